// The process's standard streams as the worker's front ends use them: whole writes under a
// process-wide lock (so lines of different threads never interleave) and line reads from
// standard input under its own lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::harness {

// Writes all of the text; errors (a closed pipe included) are ignored.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// The bytes up to and including the next "\n", or up to the end of input. Nothing when no
// byte could be read (end of input or a read error).
std::optional<std::string> read_stdin_line();

}  // namespace velmora::harness
