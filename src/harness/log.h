// The worker's process-wide event log. Every part of the worker reports what it does as a
// record {ts, lvl, kind, msg, seq, ...own fields}; the log stamps and numbers it, removes
// registered secrets from "msg" and a string "text" field, and sends it to a bounded
// in-memory buffer (the browser's live stream), an optional JSON-lines file and, in verbose
// mode, standard error. Nothing is ever written to standard output.
//
// Locks: the secrets lock, the buffer lock and the file lock are never held together.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"

namespace velmora::harness {

enum class LogLevel { kInfo, kWarn, kError };

using LogEntry = std::pair<std::uint64_t, std::string>;  // (sequence number, record text)

class WorkerLog {
 public:
  static constexpr std::size_t kMaxEntries = 4000;
  static constexpr std::size_t kMaxBytes = 2097152;
  static constexpr std::uint64_t kRotateAbove = 5242880;

  // `stderr_fd` receives the verbose echo.
  explicit WorkerLog(int stderr_fd = 2);
  ~WorkerLog();
  WorkerLog(const WorkerLog&) = delete;
  WorkerLog& operator=(const WorkerLog&) = delete;

  void log_event(LogLevel level, std::string_view kind, std::string_view message,
                 const Json& fields = Json());

  // Secrets shorter than 6 bytes are ignored; each secret is registered once.
  void register_secret(std::string_view value);
  std::string redact_secrets(std::string_view text) const;
  // A copy of `value` with the secrets of every string in it (at any depth; object keys
  // excepted) replaced as above, or nothing when no string holds one.
  std::optional<Json> redact_json_strings(const Json& value) const;

  // Rotates a file larger than 5 MiB to "<stem>.jsonl.1", then opens it for appending.
  Status open_log_file(const std::string& path);
  void set_verbose(bool on);

  // Buffered records with sequence number >= since (everything when `since` is past the
  // next number), waiting up to `timeout` for one to arrive.
  std::vector<LogEntry> wait_events_since(std::uint64_t since, std::chrono::milliseconds timeout);

 private:
  std::vector<LogEntry> collect_events_since(std::uint64_t start) const
      VELMORA_REQUIRES(buffer_mutex_);
  const std::vector<std::string>& held_secrets() const VELMORA_REQUIRES(secrets_mutex_) {
    return secrets_;
  }
  void echo_verbose(const Json& record, std::string_view message);

  const int stderr_fd_;
  const std::chrono::steady_clock::time_point start_;

  mutable Mutex secrets_mutex_;
  std::vector<std::string> secrets_ VELMORA_GUARDED_BY(secrets_mutex_);

  mutable Mutex buffer_mutex_;
  CondVar buffer_signal_;
  std::deque<LogEntry> buffer_ VELMORA_GUARDED_BY(buffer_mutex_);
  std::uint64_t next_seq_ VELMORA_GUARDED_BY(buffer_mutex_) = 0;
  std::size_t buffer_bytes_ VELMORA_GUARDED_BY(buffer_mutex_) = 0;

  Mutex file_mutex_;
  int file_fd_ VELMORA_GUARDED_BY(file_mutex_) = -1;

  bool verbose_ = false;  // set by the entry before other threads start
};

// The process's log, made on first use.
WorkerLog& worker_log();

// Shorthands for the process's log.
void log_event(LogLevel level, std::string_view kind, std::string_view message,
               const Json& fields = Json());
void register_secret(std::string_view value);
std::string redact_secrets(std::string_view text);
std::optional<Json> redact_json_strings(const Json& value);

// Appends each byte as two lower-case hexadecimal digits.
void hex_encode(std::string_view bytes, std::string& out);

}  // namespace velmora::harness
