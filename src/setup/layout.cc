/*
 * Works out where the per-user install goes and reads the command line. parse_flags lower-cases
 * each argument, matches it against the option spellings and keeps any other argument unchanged.
 * user_layout takes HOME, or else the account's home folder, only when it is a plain absolute
 * path, and takes XDG_DATA_HOME only when it lies inside that folder and is not the folder itself.
 * folder_is_ours guards deletion, and path_inside is shared by both checks.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "platform/env.h"
#include "platform/user.h"
#include "setup/setup.h"

namespace velmora::setup {
namespace {

// Exact comparison, so the caller must pass the argument already lower-cased.
bool is_option(const std::string& lowered, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* name) { return lowered == name; });
}

// Lower-cases ASCII letters only: every option is ASCII, and no other character lowers
// to one of the letters the options use.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool has_control_character(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// An absolute path without empty, "." or ".." components, and without a final slash.
bool is_plain_absolute(const std::string& path) {
  // The final-slash check keeps the last component non-empty. Trace "/home/x": "home" ends at 5,
  // then find gives npos, so "x" runs to 7 and from becomes 8 and ends the loop; "/a//b" fails on
  // the empty part between the slashes.
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  std::size_t from = 1;
  while (from <= path.size()) {
    std::size_t end = path.find('/', from);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(from, end - from);
    if (part.empty() || part == "." || part == "..") return false;
    from = end + 1;
  }
  return true;
}

std::optional<std::string> home_folder() {
  std::optional<std::string> home = platform::env_text("HOME");
  // HOME wins when usable; the account's home folder is the fallback, checked the same way.
  if (home && is_plain_absolute(*home)) return home;
  if (std::optional<std::string> account = platform::account_home();
      account && is_plain_absolute(*account)) {
    return account;
  }
  return std::nullopt;
}

}  // namespace

Flags parse_flags(const std::vector<std::string>& args) {
  Flags flags;
  for (const std::string& arg : args) {
    const std::string lowered = ascii_lower(arg);
    if (is_option(lowered, {"--silent", "/s", "/silent", "/quiet"})) {
      flags.silent = true;
    } else if (is_option(lowered, {"--uninstall", "/uninstall"})) {
      flags.uninstall = true;
    } else if (is_option(lowered, {"--help", "-h"})) {
      flags.help = true;
    } else {
      // The original spelling is kept, not the lowered one.
      flags.unknown.push_back(arg);
    }
  }
  return flags;
}

std::string usage_line(const std::string& program_name) {
  return "usage: " + program_name +
         " [--silent | /s | /silent | /quiet] [--uninstall | /uninstall] [--help | -h]";
}

bool wants_uninstall(const Flags& flags, const std::string& program_path) {
  if (flags.uninstall) return true;
  std::size_t slash = program_path.rfind('/');
  // Only the last path component counts, so "/any/dir/uninstall" matches but "uninstall.bak" does
  // not.
  std::string name = slash == std::string::npos ? program_path : program_path.substr(slash + 1);
  return name == kUninstallProgram;
}

bool path_inside(const std::string& path, const std::string& folder) {
  // A prefix alone is not enough: "/home/ab" starts with "/home/a" but the next character is 'b',
  // not '/', so it is outside.
  if (path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

Result<Layout> user_layout() {
  std::optional<std::string> home = home_folder();
  if (!home) return fail("Cannot find your home folder: HOME is not an absolute path.");
  std::string data_home = *home + "/.local/share";
  std::optional<std::string> configured = platform::env_text("XDG_DATA_HOME");
  // Excluding the home folder itself keeps the install folder a subfolder below it.
  if (configured && is_plain_absolute(*configured) && path_inside(*configured, *home) &&
      *configured != *home) {
    data_home = *configured;
  }
  Layout layout{*home, data_home + "/velmora-node", data_home + "/applications/" + kLauncherFile,
                *home + "/.local/bin"};
  if (has_control_character(layout.install_dir) || has_control_character(layout.bin_dir)) {
    return fail("Cannot install into " + layout.install_dir +
                ": the path holds a control character.");
  }
  return layout;
}

bool folder_is_ours(const std::string& folder, const std::string& home) {
  if (!is_plain_absolute(folder) || !path_inside(folder, home) || folder == home) return false;
  struct stat info {};
  // lstat does not follow links, so a symbolic link is not S_ISDIR and is refused even when it
  // points at a folder.
  if (::lstat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid();
}

}  // namespace velmora::setup
