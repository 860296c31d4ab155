#include "base/stop_token.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace velmora {

struct StopToken::State {
  std::atomic<bool> requested{false};
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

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
  if (state_->requested.exchange(true) || state_->fd < 0) return;
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(state_->fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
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
