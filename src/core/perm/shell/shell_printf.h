// The bytes that echo and printf write, as the builtins of dash and bash write them, so that
// the script a line pipes into a shell is read exactly. The two builtins differ (bash reads
// \x, \u, \E, \", \' and \? in a format, dash writes them as they stand; bash's echo reads
// no escape without -e, dash's echo reads them always): the gate reads both and holds the
// line to every reading. Whatever the decoder is not sure of (a conversion other than
// %s %b %c %d %i %o %u %x %X %%, a "*" width, a number that is not plain decimal, a
// multi-byte character under a width, a NUL in the output) gives nothing: the text is then
// unknown, never guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::perm {

enum class ShellDialect : std::uint8_t { kDash = 0, kBash = 1 };

// What `printf ARGS...` writes (ARGS: the words after the command word, options
// included); nothing when the decoder is not sure.
std::optional<std::string> printf_output(ShellDialect dialect,
                                         const std::vector<std::string>& args);

// What `echo ARGS...` writes; nothing when the decoder is not sure.
std::optional<std::string> echo_output(ShellDialect dialect, const std::vector<std::string>& args);

}  // namespace velmora::perm
