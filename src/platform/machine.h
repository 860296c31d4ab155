// Facts about the machine that the kernel publishes: memory and time since boot. The
// parsers take a file's text, so they are checked against fixtures; the readers read the
// file below a proc root ("/proc" unless a test points elsewhere). A fact that cannot be
// read is nothing, never a guess.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// The number of the first line that starts with `key` and whose first token after the
// key (and any colons) is an unsigned number, in the file's own unit (KiB in
// /proc/meminfo and /proc/PID/status); nothing when no line qualifies.
std::optional<std::uint64_t> proc_field(std::string_view text, std::string_view key);

// The memory figures of /proc/meminfo, in KiB.
struct MemoryKib {
  std::optional<std::uint64_t> total;       // MemTotal
  std::optional<std::uint64_t> available;   // MemAvailable
  std::optional<std::uint64_t> swap_total;  // SwapTotal
  std::optional<std::uint64_t> swap_free;   // SwapFree
};
MemoryKib parse_meminfo(std::string_view text);
MemoryKib read_meminfo(const std::string& proc_root = "/proc");

// Seconds since boot from /proc/uptime (its first field, fraction kept); nothing when the
// field is not a finite number.
std::optional<double> parse_uptime(std::string_view text);
std::optional<double> read_uptime(const std::string& proc_root = "/proc");

// Whole seconds since boot, time spent suspended included; 0 when the clock cannot be read.
std::uint64_t seconds_since_boot();

}  // namespace velmora::platform
