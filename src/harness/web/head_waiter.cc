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
    std::lock_guard<std::mutex> lock(mutex_);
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
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake(wake_fd_);
  ended_.wait(lock, [this] { return !running_; });
}

bool HeadWaiter::take_out(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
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
// once; the calls out (ready, drop) are made without it.
void HeadWaiter::run() {
  int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.fd = wake_fd;
  bool usable = epoll_fd >= 0 && wake_fd >= 0 &&
                ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake_event) == 0;
  // A head is due at its deadline or once no byte has come for a receive wait.
  const auto head_limit = std::min(limits_.head_deadline, limits_.request_deadline);
  Clock::time_point quiet_since = Clock::now();
  bool idle_end = false;
  try {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (usable) {
        wake_fd_ = wake_fd;
        epoll_fd_ = epoll_fd;
      }
    }
    while (usable) {
      std::vector<int> ended;  // failed to be watched, or due
      int wait = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
        Clock::time_point now = Clock::now();
        // Ending is decided under the lock that add() takes, so a connection added from
        // here on starts a new thread instead of waiting for this one.
        if (incoming_.empty() && watched_.empty() && now - quiet_since >= idle_) {
          running_ = false;
          wake_fd_ = -1;
          epoll_fd_ = -1;
          idle_end = true;
          break;
        }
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
        wait = static_cast<int>(std::min<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 60000));
      }
      for (int fd : ended) calls_.drop(fd);
      if (!ended.empty()) continue;  // the clock has moved on meanwhile

      epoll_event events[64];
      int count = ::epoll_wait(epoll_fd, events, 64, wait);
      for (int i = 0; i < count; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_fd) {
          std::uint64_t value = 0;
          (void)!::read(wake_fd, &value, sizeof value);
          continue;
        }
        WaitingHead head;
        WaitingHead::Arrival arrival = WaitingHead::Arrival::kMore;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          auto at = watched_.find(fd);
          if (at == watched_.end()) continue;  // taken out meanwhile
          arrival = at->second.receive_arrived();
          if (arrival == WaitingHead::Arrival::kMore) continue;
          ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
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
  } catch (...) {
    // Nothing may escape a thread body; what is still waiting is dropped below.
  }
  if (!idle_end) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_fd_ = -1;
    epoll_fd_ = -1;
  }
  if (epoll_fd >= 0) ::close(epoll_fd);
  if (wake_fd >= 0) ::close(wake_fd);
  if (idle_end) return;
  // Stopped (or without descriptors): what waits, or was added meanwhile, is dropped.
  for (;;) {
    std::vector<int> left;
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
