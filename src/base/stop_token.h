// A request to stop work, shared by everything doing that work: the party that wants the
// work to end calls request(), the workers ask requested() between steps or watch the
// descriptor in the wait they are sleeping in, so a stop wakes them at once instead of at
// the next look. Copies share one state: hand a copy to every part that must stop (the
// agent loop, its model requests, its tools, a child being run) and keep one to request
// the stop with. Thread-safe.
//
// Work that can also stop on its own (one run of many, one connection) takes a child
// token: a request to the parent reaches every child made from it, a request to a child
// stops that child only.
//
// A signal handler may request a token that has no children (an atomic store and a
// write(2)); the process's own stop token is such a token, watched by a thread that passes
// the request on.
#pragma once

#include <chrono>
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
  // turn): call it only while no work watches the token. Children keep their requests.
  void reset() const;

  // Sleeps until the request or until `limit` has passed; returns requested().
  bool wait_for(std::chrono::milliseconds limit) const;

  // A new token that is requested when this one is (at once when it already is) and can
  // be requested on its own. The parent does not keep the child alive.
  StopToken child() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora
