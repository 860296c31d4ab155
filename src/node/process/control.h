// A run's control block and reaching a running run from outside its own threads:
// answering its pending approval, cancelling it, and killing its worker's process tree.
// Kept apart from the runner so that the run table can cancel a run without knowing how
// runs are started, and below the table, which holds a handle for each run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/stop_token.h"

namespace velmora::node {

// The receiving end of one approval question: one reply text, or closed.
class ApprovalChannel {
 public:
  // False when a reply was already sent or the channel is closed.
  bool send(std::string reply);
  // The reply, or nothing when `limit` passed or the channel was closed.
  std::optional<std::string> wait(std::chrono::milliseconds limit);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<std::string> reply_;
  bool closed_ = false;
};

// A run's control block, shared by the session, the run's threads and cancellation.
struct RunHandle {
  std::mutex approval_mutex;
  std::shared_ptr<ApprovalChannel> approval_slot;  // set while an approval is pending
  // Held while a kill looks at `pid` and while the job thread clears it before reaping,
  // so a late kill can never reach a recycled process id.
  std::mutex kill_mutex;
  std::atomic<std::uint32_t> pid{0};
  StopToken cancel;  // requested once the run is cancelled
  std::atomic<std::uint64_t> waited_ms{0};
};

// Hands the reply ("yes", "always"; anything else counts as "no") to the pending question;
// false when none is pending.
bool reply_approval(RunHandle& handle, const std::string& reply);
bool approval_pending(RunHandle& handle);
void cancel_run(RunHandle& handle);
void kill_worker_tree(RunHandle& handle);

}  // namespace velmora::node
