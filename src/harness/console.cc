/*
 * Serializes use of the process's standard streams. Each write to stdout or stderr holds that
 * stream's own mutex for the whole write. Standard-input lines are cut from a shared buffer under
 * a third mutex, so concurrent readers each get whole lines. The mutexes and the buffer live on
 * the heap and are never freed.
 */
#include "harness/console.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/file_io.h"
#include "base/mutex.h"

namespace velmora::harness {
namespace {

Mutex& stdout_mutex() {
  static auto* m = new Mutex;  // never destroyed: detached threads may still write
  return *m;
}

Mutex& stderr_mutex() {
  static auto* m = new Mutex;
  return *m;
}

// State shared by every caller of read_stdin_line: unread bytes and whether input has ended.
struct StdinBuffer {
  Mutex mutex;
  std::string pending VELMORA_GUARDED_BY(mutex);  // bytes read past the last line handed out
  bool ended VELMORA_GUARDED_BY(mutex) = false;
};

StdinBuffer& stdin_buffer() {
  static auto* b = new StdinBuffer;
  return *b;
}

}  // namespace

void write_stdout(std::string_view text) {
  MutexLock lock(stdout_mutex());
  write_all(STDOUT_FILENO, text);
}

void write_stderr(std::string_view text) {
  MutexLock lock(stderr_mutex());
  write_all(STDERR_FILENO, text);
}

std::optional<std::string> read_stdin_line() {
  StdinBuffer& in = stdin_buffer();
  MutexLock lock(in.mutex);
  for (;;) {
    std::size_t newline = in.pending.find('\n');
    if (newline != std::string::npos) {
      // The returned line keeps its "\n"; the rest stays pending for the next call.
      std::string line = in.pending.substr(0, newline + 1);
      in.pending.erase(0, newline + 1);
      return line;
    }
    // After end of input, any leftover bytes without a newline come out once as a last line, and
    // later calls get nothing.
    if (in.ended) {
      if (in.pending.empty()) return std::nullopt;
      return std::exchange(in.pending, std::string());
    }
    char buffer[4096];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // An interrupted read is retried; any other error, or zero bytes, marks input as ended for
    // good.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      in.ended = true;
      continue;
    }
    in.pending.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace velmora::harness
