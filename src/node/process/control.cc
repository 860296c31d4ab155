// The approval channel, answers, cancellation and the process-tree kill shared by cancel
// and the time limit.
#include "node/process/control.h"

#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"

namespace velmora::node {

bool ApprovalChannel::send(std::string reply) {
  {
    MutexLock hold(mutex_);
    if (closed_ || reply_) return false;
    reply_ = std::move(reply);
  }
  ready_.notify_all();
  return true;
}

std::optional<std::string> ApprovalChannel::wait(std::chrono::milliseconds limit) {
  MutexLock hold(mutex_);
  ready_.wait_for(hold, limit, [&] {
    mutex_.assert_held();
    return closed_ || reply_.has_value();
  });
  return reply_;
}

void ApprovalChannel::close() {
  {
    MutexLock hold(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool reply_approval(RunHandle& handle, const std::string& reply) {
  std::string normalised = (reply == "always" || reply == "yes") ? reply : "no";
  MutexLock lock(handle.approval_mutex);
  std::shared_ptr<ApprovalChannel> sender = std::move(handle.approval_slot);
  handle.approval_slot.reset();
  if (!sender) return false;
  return sender->send(std::move(normalised));
}

bool approval_pending(RunHandle& handle) {
  MutexLock lock(handle.approval_mutex);
  return handle.approval_slot != nullptr;
}

void kill_worker_tree(RunHandle& handle) {
  // The job thread clears pid under this lock before it reaps the worker, so the id we
  // read here still names our (possibly ended, not yet reaped) child.
  MutexLock lock(handle.kill_mutex);
  const std::uint32_t pid = handle.pid.load();
  if (pid == 0) return;
  platform::kill_process_tree(static_cast<pid_t>(pid), /*reap=*/false);
}

void end_worker_tree(RunHandle& handle) {
  MutexLock lock(handle.kill_mutex);
  const std::uint32_t pid = handle.pid.exchange(0);
  if (pid != 0) platform::kill_process_tree(static_cast<pid_t>(pid), /*reap=*/true);
}

void cancel_run(RunHandle& handle) {
  handle.cancel.request();
  reply_approval(handle, "no");
  kill_worker_tree(handle);
}

}  // namespace velmora::node
