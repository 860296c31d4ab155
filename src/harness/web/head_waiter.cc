#include "harness/web/head_waiter.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/thread.h"

namespace velmora::harness {
namespace {

using Clock = std::chrono::steady_clock;

void wake(int wake_fd) {
  std::uint64_t one = 1;
  if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
}

}  // namespace

WaitingHead::Arrival WaitingHead::receive_arrived() {
  std::string& bytes = early.bytes;
  // Received into a buffer of the stack and appended, so that only the bytes that came are
  // copied, never a whole buffer's worth cleared for each receive.
  char chunk[RequestLimits::kBufferBytes];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    int error = errno;
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
      last_byte = Clock::now();
      if (scan.whole(bytes)) return Arrival::kWhole;
      continue;
    }
    if (n == 0) return Arrival::kEnded;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return Arrival::kMore;
    return Arrival::kFailed;
  }
}

HeadWaiter::HeadWaiter(const RequestLimits& limits, std::chrono::milliseconds idle, Calls calls)
    : limits_(limits), idle_(idle), calls_(std::move(calls)) {}

void HeadWaiter::add(WaitingHead head) {
  {
    MutexLock lock(mutex_);
    if (!stopping_) {
      incoming_.push_back(std::move(head));
      wake(wake_fd_);
      if (running_ || start_thread_locked()) return;
      head = std::move(incoming_.back());
      incoming_.pop_back();
    }
  }
  calls_.drop(head.fd);
}

void HeadWaiter::stop() {
  MutexLock lock(mutex_);
  stopping_ = true;
  wake(wake_fd_);
  while (running_) ended_.wait(lock);
}

bool HeadWaiter::take_out(int fd) {
  MutexLock lock(mutex_);
  if (auto at = watched_.find(fd); at != watched_.end()) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    watched_.erase(at);
    return true;
  }
  auto at = std::ranges::find(incoming_, fd, &WaitingHead::fd);
  if (at == incoming_.end()) return false;
  incoming_.erase(at);
  return true;
}

bool HeadWaiter::start_thread_locked() {
  running_ = true;
  try {
    platform::start_detached_thread("web head waiter",
                                    [self = shared_from_this()] { self->run(); });
    return true;
  } catch (...) {
    running_ = false;
    return false;
  }
}

// The watched connections are kept under the lock, so that take_out() can end one at
// once; the calls out (ready, drop) are made without it. The thread ends one of three
// ways: idle (nothing waits: it has already said it no longer runs, so the next add()
// starts a new thread), stopped, or without usable descriptors (or on an exception); the
// last two drop every connection still waiting and then say they no longer run.
void HeadWaiter::run() {
  const Descriptors descriptors = open_descriptors();
  Ending ending = Ending::kBroken;
  try {
    if (descriptors.usable) ending = watch(descriptors);
  } catch (...) {
    // Nothing may escape a thread body; what is still waiting is dropped below.
  }
  tear_down(descriptors, ending);
}

HeadWaiter::Descriptors HeadWaiter::open_descriptors() {
  Descriptors d;
  d.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  d.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.fd = d.wake_fd;
  d.usable = d.epoll_fd >= 0 && d.wake_fd >= 0 &&
             ::epoll_ctl(d.epoll_fd, EPOLL_CTL_ADD, d.wake_fd, &wake_event) == 0;
  return d;
}

HeadWaiter::Ending HeadWaiter::watch(const Descriptors& d) {
  {
    MutexLock lock(mutex_);
    wake_fd_ = d.wake_fd;
    epoll_fd_ = d.epoll_fd;
  }
  // A head is due at its deadline or once no byte has come for a receive wait.
  const auto head_limit = std::min(limits_.head_deadline, limits_.request_deadline);
  Clock::time_point quiet_since = Clock::now();
  for (;;) {
    std::vector<int> ended;  // failed to be watched, or due
    int wait = 0;
    {
      MutexLock lock(mutex_);
      if (stopping_) return Ending::kStopped;
      const Clock::time_point now = Clock::now();
      if (end_if_idle_locked(now, quiet_since)) return Ending::kIdle;
      adopt_incoming_locked(d.epoll_fd, ended);
      wait = scan_deadlines_locked(d.epoll_fd, head_limit, now, quiet_since, ended);
    }
    for (int fd : ended) calls_.drop(fd);
    if (!ended.empty()) continue;  // the clock has moved on meanwhile
    dispatch_events(d, wait);
  }
}

bool HeadWaiter::end_if_idle_locked(Clock::time_point now, Clock::time_point quiet_since) {
  // Ending is decided under the lock that add() takes, so a connection added from here on
  // starts a new thread instead of waiting for this one.
  if (!incoming_.empty() || !watched_.empty() || now - quiet_since < idle_) return false;
  running_ = false;
  wake_fd_ = -1;
  epoll_fd_ = -1;
  return true;
}

void HeadWaiter::adopt_incoming_locked(int epoll_fd, std::vector<int>& ended) {
  for (WaitingHead& head : incoming_) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = head.fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, head.fd, &event) != 0) {
      ended.push_back(head.fd);
      continue;
    }
    int fd = head.fd;
    watched_.emplace(fd, std::move(head));
    head.fd = -1;  // watched now: never dropped a second time from here
  }
  incoming_.clear();
}

int HeadWaiter::scan_deadlines_locked(int epoll_fd, std::chrono::milliseconds head_limit,
                                      Clock::time_point now, Clock::time_point& quiet_since,
                                      std::vector<int>& ended) {
  Clock::time_point next = Clock::time_point::max();
  for (auto at = watched_.begin(); at != watched_.end();) {
    const WaitingHead& head = at->second;
    Clock::time_point due =
        std::min(head.early.since + head_limit, head.last_byte + limits_.receive_timeout);
    if (due > now) {
      next = std::min(next, due);
      ++at;
      continue;
    }
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, at->first, nullptr);
    ended.push_back(at->first);
    at = watched_.erase(at);
  }
  if (!watched_.empty()) quiet_since = now;
  if (watched_.empty()) next = std::max(now, quiet_since + idle_);
  return static_cast<int>(std::min<std::int64_t>(
      std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 60000));
}

void HeadWaiter::dispatch_events(const Descriptors& d, int wait) {
  epoll_event events[64];
  int count = ::epoll_wait(d.epoll_fd, events, 64, wait);
  for (int i = 0; i < count; ++i) {
    int fd = events[i].data.fd;
    if (fd == d.wake_fd) {
      std::uint64_t value = 0;
      (void)!::read(d.wake_fd, &value, sizeof value);
      continue;
    }
    WaitingHead head;
    WaitingHead::Arrival arrival = WaitingHead::Arrival::kMore;
    {
      MutexLock lock(mutex_);
      auto at = watched_.find(fd);
      if (at == watched_.end()) continue;  // taken out meanwhile
      arrival = at->second.receive_arrived();
      if (arrival == WaitingHead::Arrival::kMore) continue;
      ::epoll_ctl(d.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
      head = std::move(at->second);
      watched_.erase(at);
    }
    if (arrival == WaitingHead::Arrival::kFailed) {
      calls_.drop(fd);
    } else {
      calls_.ready(std::move(head));
    }
  }
}

void HeadWaiter::tear_down(const Descriptors& d, Ending ending) {
  // An idle end withdrew the descriptors (and the running mark) under the lock already.
  if (ending != Ending::kIdle) {
    MutexLock lock(mutex_);
    wake_fd_ = -1;
    epoll_fd_ = -1;
  }
  if (d.epoll_fd >= 0) ::close(d.epoll_fd);
  if (d.wake_fd >= 0) ::close(d.wake_fd);
  if (ending == Ending::kIdle) return;  // nothing waited, and stop() has nothing to wait for
  drop_all_and_end();
}

void HeadWaiter::drop_all_and_end() {
  // What waits, or was added meanwhile, is dropped until nothing is left; only then does
  // the thread say it has ended, which is what stop() waits for.
  for (;;) {
    std::vector<int> left;
    {
      MutexLock lock(mutex_);
      if (incoming_.empty() && watched_.empty()) {
        running_ = false;
        ended_.notify_all();
        return;
      }
      for (const WaitingHead& head : incoming_) {
        if (head.fd >= 0) left.push_back(head.fd);
      }
      for (const auto& entry : watched_) left.push_back(entry.first);
      incoming_.clear();
      watched_.clear();
    }
    for (int fd : left) {
      try {
        calls_.drop(fd);
      } catch (...) {
      }
    }
  }
}

}  // namespace velmora::harness
