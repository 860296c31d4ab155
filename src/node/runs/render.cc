/*
 * Turns a run's worker events into console log lines, and at the verbose level relays the worker's
 * own log file line by line. render_worker_event is the entry point for each event: "text" events
 * only add to the RenderState, and any other event first flushes that text as one "model said"
 * line through log_model_said, then logs its own line. Log lines go out through core::node_log or
 * core::log_detail, and the quiet level suppresses event rendering entirely. start_worker_log_tail
 * runs worker_log_tail on a detached thread that polls the file until the shared `done` flag is
 * set, passing each complete line through worker_log_message.
 */
#include "node/runs/render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "base/utf8.h"
#include "core/nodelog.h"
#include "platform/thread.h"

namespace velmora::node {
namespace {

using core::LogLabel;
using core::LogLevel;

// The member when it is a string, else the default.
std::string text_member(const Json& event, const char* key, std::string_view fallback) {
  // A non-object event, a missing member or a member that is not a string all give the fallback.
  if (event.is_object()) {
    auto found = event.find(key);
    if (found != event.end() && found->is_string()) return found->get<std::string>();
  }
  return std::string(fallback);
}

// Strips only trailing ASCII whitespace; leading blanks stay.
std::string_view trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r' || text.back() == '\f' || text.back() == '\v')) {
    text.remove_suffix(1);
  }
  return text;
}

// An input sent as a JSON string is parsed first. The first key in this order that holds a string
// wins, so {"path":"a","command":"ls"} gives "ls". Otherwise the whole input is shown as JSON
// text, and every result is cut to 160 characters.
std::string tool_summary(const Json& event) {
  Json input = event.is_object() && event.contains("input") ? event["input"] : Json();
  if (input.is_string()) {
    if (std::optional<Json> parsed = parse_json(input.get<std::string>()))
      input = std::move(*parsed);
  }
  if (input.is_object()) {
    for (const char* key :
         {"command", "path", "file_path", "pattern", "url", "query", "prompt", "description"}) {
      auto found = input.find(key);
      if (found != input.end() && found->is_string()) {
        return one_line_cut(found->get<std::string>(), 160);
      }
    }
  }
  return one_line_cut(to_json_text(input), 160);
}

// Skips blank lines and returns the first line with content, cut to 200 characters; empty or
// all-blank output gives "".
std::string first_line(std::string_view output) {
  while (true) {
    std::size_t end = output.find('\n');
    std::string_view piece = output.substr(0, end);
    if (!trim(piece).empty()) return one_line_cut(piece, 200);
    if (end == std::string_view::npos) return "";
    output.remove_prefix(end + 1);
  }
}

void render_result(const std::string& prefix, const Json& event) {
  bool ok = true;
  // A missing or non-boolean "ok" counts as success.
  if (auto found = event.find("ok"); found != event.end() && found->is_boolean()) {
    ok = found->get<bool>();
  }
  std::string output = text_member(event, "output", "");
  std::string line = prefix + "  \u21b3 " + (ok ? "ok" : "FAILED") + " " + first_line(output);
  core::node_log(ok ? LogLabel::Plain : LogLabel::Error, line);
  // The full output is logged only at the verbose level and only when it spans several lines,
  // since the summary line already holds single-line output. It is cut to 3000 characters.
  if (core::log_level() == LogLevel::verbose && output.find('\n') != std::string::npos) {
    core::log_detail(prefix + "  output:\n" + std::string(trim_end(first_chars(output, 3000))));
  }
}

constexpr std::size_t kModelSaidChars = 240;

// Adds a piece of the model's text to what its line keeps: words (blanks collapsed to one)
// until one character more than the line shows, so that the line can tell it was cut.
void add_model_text(RenderState& state, std::string_view piece) {
  // model_chars counts every piece in full, even after words stop being kept, so the "[N
  // characters]" suffix stays exact. The loop stops once kept passes 240. Blank runs collapse to
  // one space, and leading blanks are dropped while nothing is kept yet, so " a \n b" keeps "a b".
  // An invalid byte counts as one character and is kept as is.
  state.model_chars += utf8_length(piece);
  std::size_t kept = utf8_length(state.model_words);
  for (std::size_t pos = 0; pos < piece.size() && kept <= kModelSaidChars;) {
    const Utf8Char decoded = decode_utf8_char(piece.substr(pos));
    const std::size_t length = decoded.valid ? decoded.length : 1;
    if (decoded.valid && is_unicode_space(decoded.code_point)) {
      state.blank_pending = !state.model_words.empty();
    } else {
      if (state.blank_pending) {
        state.model_words += ' ';
        ++kept;
        state.blank_pending = false;
      }
      state.model_words.append(piece.substr(pos, length));
      ++kept;
    }
    pos += length;
  }
}

}  // namespace

void log_model_said(const std::string& run_id, RenderState& state) {
  // The state is moved out and reset before either early return, so text collected at the quiet
  // level or on an empty run never reaches the next line.
  const std::string words = std::move(state.model_words);
  const std::size_t chars = state.model_chars;
  state = RenderState{};
  if (words.empty()) return;
  if (core::log_level() == LogLevel::quiet) return;
  std::string line =
      "run " + core::short_run_id(run_id) + "  model said: " + one_line_cut(words, kModelSaidChars);
  // The suffix appears only when the whole text is longer than the line shows: 500 characters give
  // "[500 characters]".
  if (chars > kModelSaidChars) line += "  [" + std::to_string(chars) + " characters]";
  core::node_log(LogLabel::Info, line);
}

void render_worker_event(const std::string& run_id, const Json& event, RenderState& state) {
  // At the quiet level even "text" events are not collected.
  if (core::log_level() == LogLevel::quiet) return;
  const std::string type = text_member(event, "type", "");
  if (type == "text") {
    add_model_text(state, text_member(event, "text", ""));
    return;
  }
  // Flushing before the other event keeps the "model said" line ahead of the event that followed
  // the text.
  log_model_said(run_id, state);
  const std::string prefix = "run " + core::short_run_id(run_id);
  if (type == "start") {
    std::string model = text_member(event, "model", "default");
    // An explicit empty model is also shown as "default".
    if (model.empty()) model = "default";
    core::node_log(LogLabel::Info, prefix + "  started: agent " + text_member(event, "agent", "?") +
                                       " \u00b7 model " + model + " \u00b7 provider " +
                                       text_member(event, "provider", "?") + " \u00b7 approval " +
                                       text_member(event, "approval", "?") + " \u00b7 sandbox " +
                                       text_member(event, "sandbox", "none"));
  } else if (type == "note") {
    core::node_log(LogLabel::Warn,
                   prefix + "  note: " + one_line_cut(text_member(event, "text", ""), 300));
  } else if (type == "tool") {
    core::node_log(LogLabel::Info, prefix + "  tool " + text_member(event, "name", "?") + ": " +
                                       tool_summary(event));
  } else if (type == "ask") {
    core::node_log(LogLabel::Warn,
                   prefix + "  waiting for approval: " + text_member(event, "action", "") + " " +
                       one_line_cut(text_member(event, "resource", ""), 200));
  } else if (type == "result") {
    render_result(prefix, event);
  } else if (type == "approval") {
    core::node_log(LogLabel::Info,
                   prefix + "  approval answered: " + text_member(event, "reply", "?"));
  } else if (type == "error") {
    core::node_log(LogLabel::Error, prefix + "  " + text_member(event, "message", "error"));
  } else if (type == "session" || type == "done") {
    // Nothing to say: the end-of-run entry reports the outcome.
  } else {
    // Unknown event types go only to the detail log.
    core::log_detail(prefix + "  event " + type);
  }
}

// A line that is not JSON is relayed as is, and a JSON value that is not an object is dropped. For
// example, {"lvl":"warn","msg":"x"} gives "[warn] x", while an empty msg gives nothing.
std::optional<std::string> worker_log_message(std::string_view raw) {
  std::string_view line = trim(raw);
  if (line.empty()) return std::nullopt;
  std::optional<Json> parsed = parse_json(line);
  if (!parsed) return std::string(line);
  if (!parsed->is_object()) return std::nullopt;
  if (text_member(*parsed, "kind", "") == "tool_output") {
    std::string text = text_member(*parsed, "text", "");
    std::string_view kept = trim_end(text);
    if (kept.empty()) return std::nullopt;
    return "  | " + std::string(kept);
  }
  std::string msg(trim(text_member(*parsed, "msg", "")));
  if (msg.empty()) return std::nullopt;
  std::string lvl = text_member(*parsed, "lvl", "info");
  if (lvl == "warn" || lvl == "error") return "[" + lvl + "] " + msg;
  return msg;
}

namespace {

void worker_log_tail(std::string run_id, std::string path,
                     std::shared_ptr<std::atomic<bool>> done) {
  const std::string prefix = "run " + core::short_run_id(run_id) + "  worker: ";
  std::uint64_t offset = 0;
  std::string carried;
  while (true) {
    // The flag is read before the round, so once `done` is seen, one more full read still picks up
    // what the worker wrote before it ended.
    const bool finished = done->load();
    // The file is reopened every round; if it does not exist yet, the round is skipped and retried
    // after the sleep.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::string bytes;
      char buffer[8192];
      ssize_t got;
      // pread at an absolute position needs no shared file offset, and offset advances by exactly
      // the bytes read.
      while ((got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset + bytes.size()))) >
             0) {
        bytes.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(fd);
      if (!bytes.empty()) {
        offset += bytes.size();
        // Raw bytes are carried and decoded per whole line, so a character split between
        // two reads is not turned into replacement characters.
        carried += bytes;
        std::size_t end;
        // A line without its newline yet stays in `carried` until a later round brings the rest.
        while ((end = carried.find('\n')) != std::string::npos) {
          std::string line = utf8_lossy(std::string_view(carried).substr(0, end));
          carried.erase(0, end + 1);
          if (std::optional<std::string> message = worker_log_message(line)) {
            core::node_log(LogLabel::Plain, prefix + *message);
          }
        }
      }
    }
    if (finished) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

}  // namespace

void start_worker_log_tail(const std::string& run_id, const std::string& path,
                           std::shared_ptr<std::atomic<bool>> done) {
  // The tail runs only at the verbose level.
  if (core::log_level() != LogLevel::verbose) return;
  // Should it fail, only the verbose echo of the worker's log stops; the run goes on.
  platform::start_detached_thread("worker log", [run_id, path, done = std::move(done)] {
    worker_log_tail(run_id, path, done);
  });
}

std::string format_elapsed(float seconds) {
  std::array<char, 48> text{};
  // %.1f rounds to one decimal, e.g. 12.34 gives "12.3s".
  std::snprintf(text.data(), text.size(), "%.1fs", static_cast<double>(seconds));
  return text.data();
}

}  // namespace velmora::node
