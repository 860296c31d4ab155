// Connections whose request head has not all come yet, watched together by one thread so
// that a client trickling its head holds no thread the owner needs. A connection is handed
// on once its head is whole (or the client has closed its side), and dropped when the head
// deadline or a receive wait passes first, or taken out to be closed at once (the cap
// making room). The thread starts with the first waiting connection and ends after a
// while without any, with its descriptors; stopping drops every connection still waiting.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "harness/web/request.h"

namespace velmora::harness {

// A connection taken from the listener, with what it has sent so far.
struct WaitingHead {
  enum class Arrival { kMore, kWhole, kEnded, kFailed };

  int fd = -1;
  EarlyBytes early;
  std::chrono::steady_clock::time_point last_byte = early.since;
  HeadScan scan;

  // Takes what has arrived without waiting: kWhole once the head is, kEnded when the
  // client closed before it was, kFailed when the connection failed, else kMore.
  Arrival receive_arrived();
};

class HeadWaiter : public std::enable_shared_from_this<HeadWaiter> {
 public:
  struct Calls {
    std::function<void(WaitingHead)> ready;  // whole or ended; on the waiter's thread, brief
    std::function<void(int fd)> drop;        // timed out, failed or stopped: to be closed
  };

  // The waits are the reader's (the head deadline counts from the connection's `since`);
  // `idle` is how long the thread stays without connections.
  HeadWaiter(const RequestLimits& limits, std::chrono::milliseconds idle, Calls calls);

  // Watches the connection; after stop(), or when no thread can watch it, it is dropped.
  void add(WaitingHead head);

  // Takes the connection out when it is waiting here: true then, and the caller closes it
  // (nothing here will). False when it is not waiting (any more).
  bool take_out(int fd);

  // Drops every waiting connection and returns once the thread has ended.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;

  // The thread's own epoll set and wake-up event; usable when both exist and the wake-up
  // is in the set.
  struct Descriptors {
    int epoll_fd = -1;
    int wake_fd = -1;
    bool usable = false;
  };
  // How the thread's watch ended: idle (nothing left waiting), stopped, or broken (no
  // usable descriptors, or an exception).
  enum class Ending { kIdle, kStopped, kBroken };

  // The thread body: set-up, the watch, teardown.
  void run();
  static Descriptors open_descriptors();
  // Adopts added connections, drops due ones and hands on whole heads until stopped or
  // idle.
  Ending watch(const Descriptors& descriptors);
  // With nothing waiting for an idle while, says the thread no longer runs (so that the
  // next add() starts one) and withdraws its descriptors: true then.
  bool end_if_idle_locked(Clock::time_point now, Clock::time_point quiet_since)
      VELMORA_REQUIRES(mutex_);
  // Moves the added connections into the epoll set; those it refuses go to `ended`.
  void adopt_incoming_locked(int epoll_fd, std::vector<int>& ended) VELMORA_REQUIRES(mutex_);
  // Takes the due connections out into `ended`; returns how long to wait for the next
  // deadline (or the idle end), in milliseconds.
  int scan_deadlines_locked(int epoll_fd, std::chrono::milliseconds head_limit,
                            Clock::time_point now, Clock::time_point& quiet_since,
                            std::vector<int>& ended) VELMORA_REQUIRES(mutex_);
  // Waits up to `wait` ms and hands on or drops each connection whose head is settled.
  void dispatch_events(const Descriptors& descriptors, int wait);
  // Closes the descriptors; after a stop or a break, drops what still waits and ends.
  void tear_down(const Descriptors& descriptors, Ending ending);
  void drop_all_and_end();
  bool start_thread_locked() VELMORA_REQUIRES(mutex_);

  const RequestLimits limits_;
  const std::chrono::milliseconds idle_;
  const Calls calls_;
  // Taken inside the server's unproven lock (a cut at the connection cap), never around it.
  Mutex mutex_;
  CondVar ended_;
  // added, not yet watched
  std::vector<WaitingHead> incoming_ VELMORA_GUARDED_BY(mutex_);
  // by descriptor, in the thread's epoll set
  std::map<int, WaitingHead> watched_ VELMORA_GUARDED_BY(mutex_);
  bool running_ VELMORA_GUARDED_BY(mutex_) = false;
  bool stopping_ VELMORA_GUARDED_BY(mutex_) = false;
  int wake_fd_ VELMORA_GUARDED_BY(mutex_) = -1;   // the running thread's, while it runs
  int epoll_fd_ VELMORA_GUARDED_BY(mutex_) = -1;  // likewise
};

}  // namespace velmora::harness
