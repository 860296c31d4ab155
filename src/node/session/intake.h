// Job intake: whether this node runs a job the session hands over. A job already held is
// not started again: the held run's report goes to the server again instead. Every other
// job first gets its receipt in its run folder, so that a restart can account for it
// whatever happens next; one the policy refuses, or that finds the node full, becomes a
// refused run (one error event, an error outcome) that is reported like any finished run;
// an accepted one becomes an active held run with a job thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/proto/job.h"
#include "node/runs/events.h"
#include "node/state/state.h"

namespace velmora::node {

// What a signed job's receipt keeps besides the run id: the message's signature and expiry,
// which also go into the node's replay record once the receipt is on disk.
struct SignedReceipt {
  std::string digest;  // payload_digest of the message
  std::uint64_t expires_at = 0;
};

void start_job(const std::shared_ptr<Node>& node, proto::JobSpec job,
               const SignedReceipt* signed_receipt = nullptr);
void record_refusal(Node& node, const std::string& run_id, const std::string& reason);

// The end of a run whose job thread failed while following it (`log` writes the run's
// events): what is left of its worker is stopped, and an end its events hold already stays
// its outcome, since the server may have it; otherwise `reason` becomes its one error event.
proto::Outcome end_after_failure(EventLog& log, HeldRun& run, int folder_fd,
                                 const std::string& reason);

}  // namespace velmora::node
