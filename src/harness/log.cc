/*
 * Implements the worker's event log. Each event becomes one JSON record with time, level, kind,
 * message and a sequence number. The record is kept in a bounded in-memory buffer that waiters can
 * poll, appended to an optional log file and, when verbose, echoed to stderr in a readable form.
 * Registered secrets are replaced by "[redacted]" in messages, in a record's "text" field and, on
 * request, in every string of a JSON value. Separate mutexes guard the secrets, the buffer and the
 * file, and the buffer's condition variable wakes wait_events_since when a record is added. One
 * process-wide instance is reached through worker_log and the free functions.
 */
#include "harness/log.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "base/file_io.h"

namespace velmora::harness {
namespace {

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  // Fallback for a level value outside the three names.
  return "info";
}

std::uint64_t now_millis() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before the epoch gives 0 rather than a wrapped huge value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(needle, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out += with;
    from = at + needle.size();
  }
  // No match leaves text as it was, without a copy. Example: "a-b-c" with needle "-" and with "+"
  // becomes "a+b+c".
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// Calls `visit` with each string of `value`, at any depth; `JsonRef` is `Json` or
// `const Json`. A stack rather than recursion: messages nest as deep as a model makes them.
template <class JsonRef, class F>
void for_each_string(JsonRef& value, F&& visit) {
  // Only string values are changed during a walk, never the tree's shape, so the stored pointers
  // stay valid. Children are popped in reverse of their order.
  std::vector<JsonRef*> pending{&value};
  while (!pending.empty()) {
    JsonRef* next = pending.back();
    pending.pop_back();
    if (next->is_string()) {
      visit(*next);
    } else if (next->is_structured()) {
      for (auto& child : *next) pending.push_back(&child);
    }
  }
}

}  // namespace

WorkerLog::WorkerLog(int stderr_fd)
    : stderr_fd_(stderr_fd), start_(std::chrono::steady_clock::now()) {}

WorkerLog::~WorkerLog() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

void WorkerLog::register_secret(std::string_view value) {
  // Values under 6 bytes are not kept, and a value already registered is not added twice.
  if (value.size() < 6) return;
  MutexLock lock(secrets_mutex_);
  for (const std::string& known : secrets_) {
    if (known == value) return;
  }
  secrets_.emplace_back(value);
}

std::string WorkerLog::redact_secrets(std::string_view text) const {
  std::string out(text);
  MutexLock lock(secrets_mutex_);
  for (const std::string& secret : secrets_) replace_all(out, secret, "[redacted]");
  return out;
}

std::optional<Json> WorkerLog::redact_json_strings(const Json& value) const {
  MutexLock lock(secrets_mutex_);
  // The walks below call back while the lock is held, which the analysis cannot follow
  // into their lambdas: they use the list through a reference taken under the lock.
  const std::vector<std::string>& secrets = held_secrets();
  // Nothing is returned when no secret is registered or none occurs, so callers copy only when
  // something changes.
  if (secrets.empty()) return std::nullopt;
  bool found = false;
  for_each_string(value, [&](const Json& text) {
    if (found) return;
    const std::string& s = text.get_ref<const std::string&>();
    for (const std::string& secret : secrets) {
      if (s.find(secret) != std::string::npos) found = true;
    }
  });
  if (!found) return std::nullopt;
  // The copy is made only after the read-only pass has found a match.
  Json copy = value;
  for_each_string(copy, [&](Json& text) {
    std::string& s = text.get_ref<std::string&>();
    for (const std::string& secret : secrets) replace_all(s, secret, "[redacted]");
  });
  return copy;
}

void WorkerLog::log_event(LogLevel level, std::string_view kind, std::string_view message,
                          const Json& fields) {
  std::string redacted = redact_secrets(message);
  // Fields that are not an object are replaced by an empty object.
  Json record = fields.is_object() ? fields : Json::object();
  // Of the caller's fields, only a string "text" is redacted; other fields are logged as given.
  if (auto text = record.find("text"); text != record.end() && text->is_string()) {
    *text = redact_secrets(text->get_ref<const std::string&>());
  }
  // The standard keys are set after the fields, so they overwrite fields with the same names.
  record["ts"] = now_millis();
  record["lvl"] = level_name(level);
  record["kind"] = kind;
  record["msg"] = redacted;

  std::string line;
  {
    MutexLock lock(buffer_mutex_);
    // The sequence number is taken under the buffer lock, so buffer order matches seq order.
    std::uint64_t seq = next_seq_++;
    record["seq"] = seq;
    line = to_json_text(record);
    buffer_bytes_ += line.size();
    buffer_.emplace_back(seq, line);
    // The oldest entries are dropped until both the count and byte limits hold. A single line
    // larger than kMaxBytes ends with an empty buffer.
    while (buffer_.size() > kMaxEntries || buffer_bytes_ > kMaxBytes) {
      buffer_bytes_ -= buffer_.front().second.size();
      buffer_.pop_front();
    }
  }
  // Waiters in wait_events_since are woken after the lock is released.
  buffer_signal_.notify_all();

  {
    MutexLock lock(file_mutex_);
    if (file_fd_ >= 0) {
      // Only the file copy gets the newline; the buffered line was stored before it.
      line += '\n';
      write_all(file_fd_, line);  // a failed write is not the caller's concern
    }
  }

  if (verbose_) echo_verbose(record, redacted);
}

void WorkerLog::echo_verbose(const Json& record, std::string_view message) {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%8.3fs ", seconds);

  std::uint64_t depth = 0;
  // Depth counts when it is unsigned or a non-negative signed integer; anything else gives 0.
  if (auto it = record.find("depth"); it != record.end() && it->is_number_unsigned()) {
    depth = it->get<std::uint64_t>();
  } else if (it != record.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    depth = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  // A hostile depth must not make us allocate gigabytes of blanks.
  std::string indent(static_cast<std::size_t>(std::min<std::uint64_t>(depth, 64)) * 2, ' ');

  std::string out;
  // log_event sets kind and lvl before calling this.
  const std::string& kind = record["kind"].get_ref<const std::string&>();
  // Tool output prints each line of "text" with its own stamp and bar; a record without string
  // text prints nothing.
  if (kind == "tool_output") {
    auto text = record.find("text");
    if (text == record.end() || !text->is_string()) return;
    std::string_view rest = text->get_ref<const std::string&>();
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view piece = rest.substr(0, end);
      // A trailing "\r" is removed only from lines ended by "\n".
      if (end != std::string_view::npos && !piece.empty() && piece.back() == '\r') {
        piece.remove_suffix(1);
      }
      out += stamp;
      out += indent;
      out += "  \xE2\x94\x82 ";
      out += piece;
      out += '\n';
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  } else {
    const std::string& lvl = record["lvl"].get_ref<const std::string&>();
    const char* prefix = lvl == "warn" ? "WARN" : lvl == "error" ? "ERR " : "    ";
    out += stamp;
    out += prefix;
    out += ' ';
    out += indent;
    out += kind;
    // The kind is padded to 13 columns so messages line up.
    if (kind.size() < 13) out.append(13 - kind.size(), ' ');
    out += ' ';
    out += message;
    out += '\n';
  }
  write_all(stderr_fd_, out);
}

Status WorkerLog::open_log_file(const std::string& path) {
  std::string folder = parent_path(path);
  if (!folder.empty()) {
    Status made = create_directories(folder, 0777);
    if (!made) return made;
  }
  struct stat st;
  // A file over kRotateAbove is renamed aside with the "jsonl.1" extension before it is opened.
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kRotateAbove) {
    std::string aside = replace_extension(path, "jsonl.1");
    ::rename(path.c_str(), aside.c_str());  // on failure the old file is appended to
  }
  // Appends to a new or existing file, creates it owner-only, and is not inherited across exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("log file " + path + ": " + system_error_text(errno));
  MutexLock lock(file_mutex_);
  // Opening again swaps in the new descriptor under the file lock and closes the earlier one.
  if (file_fd_ >= 0) ::close(file_fd_);
  file_fd_ = fd;
  return {};
}

void WorkerLog::set_verbose(bool on) { verbose_ = on; }

// Reads buffer_ without locking; wait_events_since calls it with buffer_mutex_ held.
std::vector<LogEntry> WorkerLog::collect_events_since(std::uint64_t start) const {
  std::vector<LogEntry> out;
  for (const LogEntry& entry : buffer_) {
    if (entry.first >= start) out.push_back(entry);
  }
  return out;
}

std::vector<LogEntry> WorkerLog::wait_events_since(std::uint64_t since,
                                                   std::chrono::milliseconds timeout) {
  MutexLock lock(buffer_mutex_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A since beyond the next sequence number restarts from 0. Example: next_seq_ 10 and since 50
    // give start 0, so the whole buffer is returned.
    std::uint64_t start = next_seq_ < since ? 0 : since;
    std::vector<LogEntry> found = collect_events_since(start);
    if (!found.empty()) return found;
    // Wakes that find nothing loop back. Once the wait reports the deadline passed, one last
    // collect is returned, which may be empty.
    if (!buffer_signal_.wait_until(lock, deadline)) {
      start = next_seq_ < since ? 0 : since;
      return collect_events_since(start);
    }
  }
}

WorkerLog& worker_log() {
  // Never destroyed: detached threads may log while the process ends.
  static WorkerLog* log = new WorkerLog();
  return *log;
}

void log_event(LogLevel level, std::string_view kind, std::string_view message,
               const Json& fields) {
  worker_log().log_event(level, kind, message, fields);
}

void register_secret(std::string_view value) { worker_log().register_secret(value); }

std::string redact_secrets(std::string_view text) { return worker_log().redact_secrets(text); }

std::optional<Json> redact_json_strings(const Json& value) {
  return worker_log().redact_json_strings(value);
}

void hex_encode(std::string_view bytes, std::string& out) {
  const std::size_t at = out.size();
  // Two digits per byte and the terminating NUL that sodium_bin2hex writes.
  out.resize(at + bytes.size() * 2 + 1);
  // The output buffer size given includes room for the NUL.
  sodium_bin2hex(out.data() + at, bytes.size() * 2 + 1,
                 reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Removing the NUL leaves exactly two digits per byte: bytes 0x01 and 0xff append "01ff".
  out.pop_back();
}

}  // namespace velmora::harness
