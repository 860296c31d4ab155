// A run's control block and reaching a running run from outside its own threads:
// answering its pending approval, cancelling it, and killing its worker's process tree.
// Kept apart from the runner so that the run table can cancel a run without knowing how
// runs are started, and below the table, which holds a handle for each run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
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
  Mutex mutex_;
  CondVar ready_;
  std::optional<std::string> reply_ VELMORA_GUARDED_BY(mutex_);
  bool closed_ VELMORA_GUARDED_BY(mutex_) = false;
};

// A run's control block, shared by the session, the run's threads and cancellation.
struct RunHandle {
  Mutex approval_mutex;
  // Set while an approval is pending.
  std::shared_ptr<ApprovalChannel> approval_slot VELMORA_GUARDED_BY(approval_mutex);
  // Held while a kill looks at `pid` and while the job thread clears it before reaping,
  // so a late kill can never reach a recycled process id. (`pid` is atomic and the launch
  // sets it without the lock, so it is not marked as guarded.)
  Mutex kill_mutex;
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
// Kills what is left of the worker's tree and reaps the worker, for a job thread that can no
// longer follow it; no kill reaches its id afterwards.
void end_worker_tree(RunHandle& handle);

}  // namespace velmora::node
