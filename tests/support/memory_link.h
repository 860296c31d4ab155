// Both ends of a link in memory, for tests and benchmarks of the node's session: what the
// node sends goes to the subclass's `on_send` (called under the link's lock, so that the
// subclass's own records share it), and what the caller pushes is received in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/transport.h"

namespace velmora::testing {

class MemoryLink : public core::Transport {
 public:
  Status send(std::string_view text) final {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_) return fail("link closed");
    on_send(text);
    changed_.notify_all();
    return {};
  }
  void interrupt() override { close(); }
  bool is_closed() const override {
    std::lock_guard<std::mutex> hold(mutex_);
    return closed_;
  }
  std::string kind() const override { return "link"; }
  std::optional<std::string> detail() const override { return std::nullopt; }
  core::Received recv(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, timeout, [&] { return closed_ || !inbox_.empty(); });
    if (!inbox_.empty()) {
      core::Received got = std::move(inbox_.front());
      inbox_.pop_front();
      return got;
    }
    if (closed_) return core::Received::failure("link closed");
    return core::Received::timeout();
  }
  void close() override {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // What the node's next recv returns: a message text, or a link failure.
  void push_text(std::string text) { push_received(core::Received::message(std::move(text))); }
  void push_received(core::Received received) {
    std::lock_guard<std::mutex> hold(mutex_);
    inbox_.push_back(std::move(received));
    changed_.notify_all();
  }

 protected:
  virtual void on_send(std::string_view text) = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // notified after every send, push and close

 private:
  std::deque<core::Received> inbox_;
  bool closed_ = false;
};

}  // namespace velmora::testing
