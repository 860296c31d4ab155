#include "harness/web/log_bell.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>

#include "base/mutex.h"
#include "harness/log.h"
#include "platform/thread.h"

namespace velmora::harness {
namespace {

// The listeners' descriptors and whether the waiting thread runs. The lock is held while
// the thread rings, so a listener's descriptor is never written after it was closed.
struct Bells {
  Mutex mutex;
  std::set<int> fds VELMORA_GUARDED_BY(mutex);
  bool running VELMORA_GUARDED_BY(mutex) = false;
};

Bells& bells() {
  // Never destroyed: the waiting thread may outlive everything else at exit.
  static Bells* shared = new Bells();
  return *shared;
}

// How long the thread waits on a quiet log before it looks whether anyone still listens.
constexpr std::chrono::milliseconds kQuietLook{15000};

void ring_while_listened() {
  Bells& shared = bells();
  std::uint64_t since = 0;
  for (;;) {
    {
      MutexLock lock(shared.mutex);
      if (shared.fds.empty()) {
        shared.running = false;
        return;
      }
    }
    std::vector<LogEntry> entries = worker_log().wait_events_since(since, kQuietLook);
    if (entries.empty()) continue;
    since = entries.back().first + 1;
    MutexLock lock(shared.mutex);
    const std::uint64_t one = 1;
    for (int fd : shared.fds) {
      // A full counter already reads as ringing.
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  }
}

}  // namespace

void LogBell::clear() {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
}

LogBell::~LogBell() {
  Bells& shared = bells();
  MutexLock lock(shared.mutex);
  shared.fds.erase(fd_);
  ::close(fd_);
}

std::unique_ptr<LogBell> LogBell::listen() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  Bells& shared = bells();
  MutexLock lock(shared.mutex);
  if (!shared.running) {
    try {
      platform::start_detached_thread("web log bell", [] { ring_while_listened(); });
    } catch (...) {
      ::close(fd);
      return nullptr;
    }
    shared.running = true;
  }
  shared.fds.insert(fd);
  return std::unique_ptr<LogBell>(new LogBell(fd));
}

}  // namespace velmora::harness
