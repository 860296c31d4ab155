// A request to stop work, shared by everything doing that work: the party that wants the
// work to end calls request(), the workers ask requested() between steps or watch the
// descriptor in the wait they are sleeping in, so a stop wakes them at once instead of at
// the next look. Copies share one state: hand a copy to every part that must stop (the
// agent loop, its model requests, its tools, a child being run) and keep one to request
// the stop with. Thread-safe.
#pragma once

#include <memory>

namespace velmora {

class StopToken {
 public:
  // A new token of its own, not requested.
  StopToken();
  // A move copies: a token moved from still shares the state, so no handle is ever empty.
  StopToken(const StopToken&) = default;
  StopToken(StopToken&& other) noexcept : state_(other.state_) {}
  StopToken& operator=(const StopToken&) = default;
  StopToken& operator=(StopToken&& other) noexcept {
    state_ = other.state_;
    return *this;
  }

  // Asks the work to stop; any thread, any number of times.
  void request() const;
  // Whether the stop was asked for.
  bool requested() const;
  // A close-on-exec descriptor that polls readable from the request on (until reset);
  // owned by the token, never closed or read by the caller. -1 when the system gave none:
  // requested() must then be asked instead.
  int fd() const;
  // Takes a request back, for a token that lives across several pieces of work (one per
  // turn): call it only while no work watches the token.
  void reset() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora
