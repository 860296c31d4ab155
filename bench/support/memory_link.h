// An in-memory link for the node's benchmarks: the session under test sends into the
// subclass's `on_send` (called under the link's lock, so the subclass's own counters share
// it), and receives what the benchmark pushes, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/transport.h"

namespace velmora::bench {

class MemoryLink : public core::Transport {
 public:
  core::LinkStatus send(std::string_view text) final {
    std::lock_guard<std::mutex> hold(mutex_);
    on_send(text);
    changed_.notify_all();
    return std::nullopt;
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
      std::string text = std::move(inbox_.front());
      inbox_.pop_front();
      return core::Received::message(std::move(text));
    }
    if (closed_) return core::Received::failure("closed");
    return core::Received::timeout();
  }
  void close() override {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  void push(std::string text) {
    std::lock_guard<std::mutex> hold(mutex_);
    inbox_.push_back(std::move(text));
    changed_.notify_all();
  }

 protected:
  virtual void on_send(std::string_view text) = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // notified after every send, push and close

 private:
  std::deque<std::string> inbox_;
  bool closed_ = false;
};

}  // namespace velmora::bench
