// The daemon's console log: levelled lines on standard error, "HH:MM:SS  LABEL  text" in
// UTC, coloured only on a terminal without NO_COLOR. The desktop window reads the same
// lines back from node.log, so the format is fixed. Any thread may log; one call is one
// write, so blocks of different threads never interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::core {

enum class LogLevel { quiet = 0, normal = 1, verbose = 2 };
enum class LogLabel { Info = 0, Ok = 1, Warn = 2, Error = 3, Plain = 4 };

// VELMORA_NODE_LOG, decided once per process: 0/quiet/error/errors, 2/debug/trace/verbose,
// anything else normal.
LogLevel log_level();
// Replaces the level for the rest of the process (tests, and the desktop window's jobs).
void set_log_level(LogLevel level);

// Tests: when set, every block goes to the capture (label and text as given) instead of
// standard error; an empty function restores the normal output.
using LogCapture = std::function<void(LogLabel label, std::string_view text)>;
void set_log_capture(LogCapture capture);
LogLevel parse_log_level(std::string_view value);

// Writes at every level; the level-filtered forms below decide for the caller.
void node_log(LogLabel label, std::string_view text);

void log_info(std::string_view text);
void log_ok(std::string_view text);
void log_warn(std::string_view text);
void log_error(std::string_view text);
void log_detail(std::string_view text);
void log_info_unfiltered(std::string_view text);

// The block node_log would write for `seconds_of_day` (UTC), with or without colour;
// empty when the text has no non-blank line.
std::string format_log_block(LogLabel label, std::string_view text, std::uint32_t seconds_of_day,
                             bool colour);

// The part after the last "-" when it has at least 4 bytes, else the whole id.
std::string short_run_id(std::string_view run_id);

}  // namespace velmora::core
