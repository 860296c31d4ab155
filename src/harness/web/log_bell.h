// Tells the browser's log streams that the worker's log has new records, through a
// descriptor that a stream polls together with its connection: one wait then covers "new
// records", "the browser went away" and "time for a ping". One thread waits on the log for
// every stream; it ends when the last listener has gone.
#pragma once

#include <memory>

namespace velmora::harness {

class LogBell {
 public:
  // Readable once records have been logged since the last `clear`.
  int fd() const { return fd_; }
  void clear();

  ~LogBell();
  LogBell(const LogBell&) = delete;
  LogBell& operator=(const LogBell&) = delete;

  // A new listener, or nothing when the system gives no descriptor or no thread.
  static std::unique_ptr<LogBell> listen();

 private:
  explicit LogBell(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace velmora::harness
