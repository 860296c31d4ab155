// A small strict reader of git's configuration-file syntax, for the gate's check of the
// configuration a workspace brings: sections ("[core]", "[remote \"origin\"]"), variables
// with or without "= value", quotes, the escapes git knows, line continuations and
// comments. What it reads is exactly what git reads; anything it cannot read so (the old
// "[section.sub]" header form, a backslash git would drop or refuse, a quote left open, a
// NUL byte, text outside a section) is an error, so that the caller asks rather than
// guesses. Includes are entries like any other ("include.path"); following them is the
// caller's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::perm {

struct GitConfigEntry {
  std::string key;                   // section and variable in lower case, subsection as written
  std::optional<std::string> value;  // none for a variable written without "=" (true)
};

// The entries of one configuration file's text, in order; an error names the line.
Result<std::vector<GitConfigEntry>> parse_git_config(std::string_view text);

// A key as git compares it: the section (before the first dot) and the variable (after
// the last) in lower case, the subsection between them as written.
std::string canonical_git_key(std::string_view key);

// The text of `path` when it is a regular file of at most `cap` bytes, opened without
// blocking on a planted pipe or device; nothing when there is no such file; an error when
// it is something else or larger.
Result<std::optional<std::string>> read_small_regular_file(const std::string& path,
                                                           std::size_t cap);

}  // namespace velmora::perm
