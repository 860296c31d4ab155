/*
 * Writes the node's levelled console log to standard error, or to a capture that a test installs.
 * log_level fixes the level once from VELMORA_NODE_LOG unless set_log_level replaced it. The log_*
 * forms filter on that level and call node_log. node_log either hands the text to the capture or
 * formats it with format_log_block and writes the block under a process-wide lock.
 */
#include "core/nodelog.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "base/file_io.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "platform/env.h"

namespace velmora::core {
namespace {

struct LabelStyle {
  const char* text;
  const char* colour;
};

// Indexed by the value of LogLabel, so the order must match the enum; each label is five
// characters wide, so the text column lines up.
constexpr LabelStyle kStyles[] = {
    {"INFO ", "36"}, {"OK   ", "32"}, {"WARN ", "33"}, {"ERROR", "1;31"}, {"     ", "2"}};

bool colour_enabled() {
  // Decided on the first call and kept, so a NO_COLOR or a redirect of standard error made later
  // goes unnoticed.
  static const bool enabled = [] {
    if (platform::env_is_set("NO_COLOR")) return false;
    return ::isatty(STDERR_FILENO) == 1;
  }();
  return enabled;
}

std::uint32_t utc_seconds_of_day() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  if (seconds < 0) return 0;
  // Dropping whole days leaves the UTC time of day: 45296 s becomes 12:34:56 in time_text.
  return static_cast<std::uint32_t>(seconds % 86400);
}

std::string two_digits(std::uint32_t n) {
  return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

std::string time_text(std::uint32_t seconds_of_day) {
  return two_digits(seconds_of_day / 3600) + ":" + two_digits(seconds_of_day / 60 % 60) + ":" +
         two_digits(seconds_of_day % 60);
}

bool is_blank(std::string_view line) { return trim(line).empty(); }

// Serialises whole blocks between threads of this process.
Mutex& stderr_lock() {
  static Mutex lock;
  return lock;
}

}  // namespace

LogLevel parse_log_level(std::string_view value) {
  std::string word = ascii_lowercase(trim(value));
  if (word == "0" || word == "quiet" || word == "error" || word == "errors") return LogLevel::quiet;
  if (word == "2" || word == "debug" || word == "trace" || word == "verbose")
    return LogLevel::verbose;
  return LogLevel::normal;
}

namespace {

// -1 until first use; then the level from VELMORA_NODE_LOG, or what a test set.
std::atomic<int> g_level{-1};

// The capture a test set, taken and read under its lock.
struct CaptureSlot {
  Mutex lock;
  LogCapture capture VELMORA_GUARDED_BY(lock);
};

CaptureSlot& capture_slot() {
  static CaptureSlot slot;
  return slot;
}

}  // namespace

LogLevel log_level() {
  int level = g_level.load(std::memory_order_acquire);
  if (level < 0) {
    level = static_cast<int>(parse_log_level(platform::env_text("VELMORA_NODE_LOG").value_or("")));
    // If another thread stored a level first, the exchange fails and loads that level into unset,
    // and this call returns it, so all callers see one value.
    int unset = -1;
    if (!g_level.compare_exchange_strong(unset, level)) level = unset;
  }
  return static_cast<LogLevel>(level);
}

void set_log_level(LogLevel level) { g_level.store(static_cast<int>(level)); }

void set_log_capture(LogCapture capture) {
  CaptureSlot& slot = capture_slot();
  MutexLock guard(slot.lock);
  slot.capture = std::move(capture);
}

std::string format_log_block(LogLabel label, std::string_view text, std::uint32_t seconds_of_day,
                             bool colour) {
  const LabelStyle& style = kStyles[static_cast<int>(label)];
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    // A trailing CR is dropped only before a newline, so CRLF text prints as plain lines.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // Blank lines are skipped; the first line written carries the label, and the lines after it
    // carry a blank label of the same width.
    if (!is_blank(line)) {
      const char* label_text = first ? style.text : "     ";
      if (colour) {
        out += "\x1b[2m" + time_text(seconds_of_day) + "\x1b[0m  \x1b[" + style.colour + "m" +
               label_text + "\x1b[0m  ";
      } else {
        out += time_text(seconds_of_day) + "  " + label_text + "  ";
      }
      out.append(line);
      out += '\n';
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

void node_log(LogLabel label, std::string_view text) {
  {
    CaptureSlot& slot = capture_slot();
    MutexLock guard(slot.lock);
    // The capture runs while the slot's lock is held and receives the raw text, neither formatted
    // nor stripped of blank lines.
    if (slot.capture) {
      slot.capture(label, text);
      return;
    }
  }
  // Formatting happens before the stderr lock is taken; only the write itself is serialised.
  std::string block = format_log_block(label, text, utc_seconds_of_day(), colour_enabled());
  if (block.empty()) return;
  MutexLock guard(stderr_lock());
  (void)write_all(STDERR_FILENO, block);
}

void log_info(std::string_view text) {
  if (log_level() != LogLevel::quiet) node_log(LogLabel::Info, text);
}
void log_ok(std::string_view text) {
  if (log_level() != LogLevel::quiet) node_log(LogLabel::Ok, text);
}
// Warnings and errors are written even at the quiet level.
void log_warn(std::string_view text) { node_log(LogLabel::Warn, text); }
void log_error(std::string_view text) { node_log(LogLabel::Error, text); }
void log_detail(std::string_view text) {
  if (log_level() == LogLevel::verbose) node_log(LogLabel::Plain, text);
}
void log_info_unfiltered(std::string_view text) { node_log(LogLabel::Info, text); }

std::string short_run_id(std::string_view run_id) {
  std::size_t dash = run_id.rfind('-');
  std::string_view tail = dash == std::string_view::npos ? run_id : run_id.substr(dash + 1);
  // For "run-ab12cd" the tail "ab12cd" is returned; for "run-ab" the tail is too short, so the
  // whole id is kept.
  return std::string(tail.size() >= 4 ? tail : run_id);
}

}  // namespace velmora::core
