// One git configuration file's text read into its entries the way git reads it, without
// starting git: sections, subsections (quoted, with escapes, or the old dotted form), keys
// in git's case rules, values with quotes, escapes, comments and continued lines, and keys
// without "=" (no value). Whatever the reader is not sure git reads the same way (a line git
// refuses, a NUL byte, a partial byte-order mark, an entry before any section) is an error:
// the caller then asks git itself, never guesses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::perm {

// One entry as git hands it on: the key in git's canonical form (section and key in lower
// case, the subsection as written) and its value (none for a key without "=").
struct ConfigEntry {
  std::string key;
  std::optional<std::string> value;
};

// The entries of a configuration file's bytes, in order; an error when git would refuse
// the file or the reader cannot tell what git makes of it.
Result<std::vector<ConfigEntry>> parse_config_text(std::string_view text);

// A key as git takes it from "-c key=value" or GIT_CONFIG_KEY_n: its canonical form, or an
// error where git refuses it (no section, no key name, a character git does not allow).
Result<std::string> canonical_command_key(std::string_view key);

// A value read as git reads a boolean: nothing when the reader is not sure (git accepts
// numbers with unit suffixes, the reader only plain ones). No value is true.
std::optional<bool> config_bool(const std::optional<std::string>& value);

}  // namespace velmora::perm
