// One thread per connection, without paying for a new thread on every connection: a thread
// whose connection has ended waits briefly for the next one before it exits. At most as
// many threads exist as connections were open at once (the server caps those at 64).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace velmora::harness {

class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  using Serve = std::function<void(int connection_fd)>;

  // `serve` runs once per connection on a thread of its own and must not throw.
  ConnectionThreads(Serve serve, std::chrono::milliseconds idle_wait);

  // Hands the connection to an idle thread or starts one; false when no thread could be
  // started (the connection is untouched then).
  bool dispatch(int connection_fd);

 private:
  void run(int first_fd);
  bool next_connection(int& fd);  // false when none came within the idle wait

  const Serve serve_;
  const std::chrono::milliseconds idle_wait_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<int> waiting_;
  std::size_t idle_ = 0;
};

}  // namespace velmora::harness
