/*
 * Turns the text of kernel files below a proc root into optional numbers: the readers only build
 * the path and read it, an unreadable file becoming empty text, so each parser's "nothing" covers
 * both a missing file and a malformed one.
 */
#include "platform/machine.h"

#include <time.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "base/file_io.h"
#include "base/number.h"

namespace velmora::platform {
namespace {

std::string read_text(const std::string& path) {
  Result<std::string> text = read_file(path);
  return text ? std::move(text).value() : std::string();
}

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The first blank-separated token of `text`, or empty.
std::string_view first_token(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  std::size_t end = start;
  while (end < text.size() && !blank(text[end])) ++end;
  return text.substr(start, end - start);
}

}  // namespace

std::optional<std::uint64_t> proc_field(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A last line without a newline leaves the rest empty, which ends the loop after this line.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The match is a prefix only: with key "SwapTotal", a line "SwapTotalX: 5" passes here, but
    // its first token "X:" then fails to parse.
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && line.front() == ':') line.remove_prefix(1);
    const std::string_view token = first_token(line);
    if (token.empty()) continue;
    // A line that fails to parse does not end the search; a later line with the same key may still
    // qualify.
    if (auto value = parse_plus_digits<std::uint64_t>(token)) return value;
  }
  return std::nullopt;
}

MemoryKib parse_meminfo(std::string_view text) {
  MemoryKib memory;
  memory.total = proc_field(text, "MemTotal");
  memory.available = proc_field(text, "MemAvailable");
  memory.swap_total = proc_field(text, "SwapTotal");
  memory.swap_free = proc_field(text, "SwapFree");
  return memory;
}

MemoryKib read_meminfo(const std::string& proc_root) {
  return parse_meminfo(read_text(proc_root + "/meminfo"));
}

std::optional<double> parse_uptime(std::string_view text) {
  const std::string token(first_token(text));
  if (token.empty()) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(token.c_str(), &end);
  // The whole token must be consumed and finite, so "12.5x", "inf" and "nan" all give nothing.
  if (end != token.c_str() + token.size() || !std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

std::optional<double> read_uptime(const std::string& proc_root) {
  return parse_uptime(read_text(proc_root + "/uptime"));
}

std::uint64_t seconds_since_boot() {
  struct timespec ts {};
  // A negative count is treated like a clock that cannot be read.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

}  // namespace velmora::platform
