// Reaching a running run from outside its own threads: answering its pending approval,
// cancelling it, and killing its worker's process tree. Kept apart from the runner so that
// the run table can cancel a run without knowing how runs are started.
#pragma once

#include <string>

namespace velmora::node {

struct RunHandle;
class Node;

// Hands the reply ("yes", "always"; anything else counts as "no") to the pending question;
// false when none is pending.
bool reply_approval(RunHandle& handle, const std::string& reply);
bool approval_pending(RunHandle& handle);
void cancel_run(RunHandle& handle);
void cancel_all_runs(Node& node);
void kill_worker_tree(RunHandle& handle);

}  // namespace velmora::node
