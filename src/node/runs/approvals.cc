// Approval questions of a running worker: the ask event, the wait for a person's answer
// (which the time limit does not count) and the approval event.
#include <chrono>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/text.h"
#include "core/proto/worker_reply.h"
#include "node/runs/runner.h"

namespace velmora::node {
namespace {

// Resources are cut for the approval event; the ask event keeps them whole.
constexpr std::size_t kApprovalResourceChars = 500;

Json approval_event(const std::string& action, const std::string& resource,
                    const std::string& reply, const char* by) {
  return Json{{"type", "approval"},
              {"action", action},
              {"resource", truncate_chars(resource, kApprovalResourceChars)},
              {"reply", reply},
              {"by", by}};
}

std::string text_member(const Json& ask, const char* key) {
  return std::string(json_str(ask, key));
}

}  // namespace

std::string approval_reply_line(const ApprovalAnswer& answer) {
  Json line = {{proto::kReplyMember, answer.reply}};
  if (!answer.answered) line[proto::kAnsweredMember] = false;
  return to_json_text(line) + "\n";
}

ApprovalAnswer handle_approval_request(EventLog& log, RunHandle& handle, const Json& ask,
                                       const proto::AgentSpec& spec, std::atomic<bool>* waiting) {
  const std::string action = text_member(ask, "action");
  const std::string resource = text_member(ask, "resource");
  if (spec.approval != "ask") {
    log.append(approval_event(action, resource, "no", "policy"));
    return {"no", false};
  }

  // While this flag is up the time limit stands still. It goes down only after waited_ms
  // has grown, so the time limit never counts the wait as working time.
  if (waiting != nullptr) waiting->store(true);
  auto channel = std::make_shared<ApprovalChannel>();
  {
    MutexLock lock(handle.approval_mutex);
    handle.approval_slot = channel;  // a left-over sender is dropped
  }
  log.append(Json{{"type", "ask"}, {"action", action}, {"resource", resource}});
  // The question is in the file and on its way before the wait begins.
  log.flush();
  const auto t0 = std::chrono::steady_clock::now();
  ApprovalAnswer answer{"no", false};
  if (!handle.cancel.requested()) {
    if (std::optional<std::string> received = channel->wait(run_timings().approval_wait)) {
      answer.reply = *received;
      // A cancel is requested before it answers a waiting question no, so a no received
      // by a cancelled run may be the cancel's own: it counts as nobody's. A yes only
      // ever comes from the server.
      answer.answered = answer.reply != "no" || !handle.cancel.requested();
    }
  }
  {
    MutexLock lock(handle.approval_mutex);
    if (handle.approval_slot == channel) handle.approval_slot.reset();
  }
  channel->close();
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  handle.waited_ms.fetch_add(static_cast<std::uint64_t>(waited.count()));
  if (waiting != nullptr) waiting->store(false);
  log.append(approval_event(action, resource, answer.reply, "human"));
  return answer;
}

ApprovalAnswer handle_approval_request(EventLog& log, RunHandle& handle, const Json& ask,
                                       const proto::AgentSpec& spec) {
  return handle_approval_request(log, handle, ask, spec, nullptr);
}

}  // namespace velmora::node
