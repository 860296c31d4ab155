#include "base/stop_token.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/mutex.h"

namespace velmora {

struct StopToken::State {
  std::atomic<bool> requested{false};
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Only tokens made by child() are listed; a token without any never takes the lock in
  // request(), which keeps that path fit for a signal handler.
  std::atomic<bool> has_children{false};
  Mutex children_mutex;
  std::vector<std::weak_ptr<State>> children VELMORA_GUARDED_BY(children_mutex);

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

StopToken::StopToken() : state_(std::make_shared<State>()) {}

void StopToken::request() const {
  // Only the first request writes: the counter then stays readable until a reset.
  if (state_->requested.exchange(true)) return;
  if (state_->fd >= 0) {
    const std::uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(state_->fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }
  if (!state_->has_children.load()) return;
  std::vector<std::weak_ptr<State>> children;
  {
    MutexLock lock(state_->children_mutex);
    children = state_->children;
  }
  for (const std::weak_ptr<State>& weak : children) {
    StopToken token;
    if (std::shared_ptr<State> live = weak.lock()) {
      token.state_ = std::move(live);
      token.request();
    }
  }
}

bool StopToken::wait_for(std::chrono::milliseconds limit) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + limit;
  while (!requested()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    // Without a descriptor the request is looked at every few milliseconds.
    const int wait = state_->fd >= 0
                         ? static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30))
                         : static_cast<int>(std::min<std::int64_t>(left.count(), 5));
    pollfd entry{state_->fd, POLLIN, 0};
    ::poll(&entry, 1, wait);
  }
  return true;
}

StopToken StopToken::child() const {
  StopToken made;
  {
    MutexLock lock(state_->children_mutex);
    std::erase_if(state_->children, [](const std::weak_ptr<State>& c) { return c.expired(); });
    state_->children.push_back(made.state_);
    state_->has_children.store(true);
  }
  // A request that came before (or while) the child was listed may have missed it.
  if (requested()) made.request();
  return made;
}

bool StopToken::requested() const { return state_->requested.load(); }

int StopToken::fd() const { return state_->fd; }

void StopToken::reset() const {
  if (!state_->requested.exchange(false) || state_->fd < 0) return;
  std::uint64_t count = 0;
  ssize_t n;
  do {
    n = ::read(state_->fd, &count, sizeof count);
  } while (n < 0 && errno == EINTR);
}

}  // namespace velmora
