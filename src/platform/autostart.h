// Start at login: an XDG autostart entry, a Desktop Entry file in the user's autostart
// folder whose Exec line starts a program with fixed arguments. The file is written
// directly with the format's own escaping (never through a shell), and read back the same
// way, so paths with blanks, quotes, "$", "%" and backslashes survive the round trip.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::platform {

// ${XDG_CONFIG_HOME:-$HOME/.config} (an XDG_CONFIG_HOME that is not absolute is ignored;
// without HOME the account's home folder).
std::string user_config_home();

// The Exec value for an argument vector: the program always in double quotes, other
// arguments quoted when they hold a reserved character, "%" doubled, then the value
// escaping of the file format (a backslash becomes two).
std::string desktop_exec_value(const std::vector<std::string>& argv);

// The argument vector an Exec value starts; nothing when the value is malformed (an
// unclosed quote).
std::optional<std::vector<std::string>> parse_desktop_exec(std::string_view value);

// The key that marks a Desktop Entry file as written by this product. Files are only ever
// removed when they carry it (or are exactly what an earlier version wrote without it), so
// a person's own file of the same name stays.
inline constexpr std::string_view kManagedKey = "X-Velmora-Node-Managed";
inline constexpr std::string_view kManagedLine = "X-Velmora-Node-Managed=true\n";

// A whole Desktop Entry file of type Application, with the mark.
std::string desktop_entry_text(const std::string& name, const std::vector<std::string>& argv);

// True when the [Desktop Entry] group of the text carries the mark.
bool desktop_entry_is_marked(std::string_view text);

// The text with the mark's line taken out: what an earlier version wrote for the same entry.
std::string without_mark(std::string_view text);

// The value of `key` in the [Desktop Entry] group of a file's text (escapes not yet
// undone, except for the Exec parser's own); nothing when absent.
std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key);

// {user_config_home}/autostart/{file_name}.
std::string autostart_file_path(const std::string& file_name);

// Writes the autostart entry (creating the folder); the error is "{path}: {error}".
Status write_autostart_entry(const std::string& file_name, const std::string& name,
                             const std::vector<std::string>& argv);

// Removes the entry; a missing file counts as removed. The error is "{path}: {error}".
Status remove_autostart_entry(const std::string& file_name);

// True when the entry file is ours: it carries the mark, or it is exactly the text that
// desktop_entry_text gives for its own Name and Exec, less the mark.
bool autostart_entry_is_ours(std::string_view text);

// True only when the entry exists and its Exec line starts exactly `argv`.
bool autostart_entry_matches(const std::string& file_name, const std::vector<std::string>& argv);

}  // namespace velmora::platform
