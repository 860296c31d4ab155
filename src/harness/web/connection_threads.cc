/*
 * Reuses connection threads. dispatch hands a connection through the waiting_ queue to a thread
 * idling in next_connection, or else starts a detached thread. That thread serves connections
 * until none arrives within idle_wait_.
 */
#include "harness/web/connection_threads.h"

#include "platform/thread.h"

namespace velmora::harness {

ConnectionThreads::ConnectionThreads(Serve serve, std::chrono::milliseconds idle_wait)
    : serve_(std::move(serve)), idle_wait_(idle_wait) {}

bool ConnectionThreads::dispatch(int connection_fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A connection is queued only when idle threads outnumber queued connections, so each queued
    // one has a waiter to take it.
    if (idle_ > waiting_.size()) {
      waiting_.push_back(connection_fd);
      arrived_.notify_one();
      return true;
    }
  }
  try {
    platform::start_detached_thread(
        "web connection", [self = shared_from_this(), connection_fd] { self->run(connection_fd); });
    return true;
  } catch (...) {
    return false;
  }
}

void ConnectionThreads::run(int first_fd) {
  try {
    int fd = first_fd;
    do {
      serve_(fd);
    } while (next_connection(fd));
  } catch (...) {
    // Nothing may escape a thread body; a failing connection has already been closed.
  }
}

bool ConnectionThreads::next_connection(int& fd) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++idle_;
  bool got = arrived_.wait_for(lock, idle_wait_, [&] { return !waiting_.empty(); });
  --idle_;
  if (!got) return false;
  fd = waiting_.front();
  waiting_.pop_front();
  return true;
}

}  // namespace velmora::harness
