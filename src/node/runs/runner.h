// One job through one worker process: the checks, the workspace, the run folder's input
// files, the worker's command line and environment, the start event and notes; then the
// worker's output turned into events and an outcome under the time limit, approvals
// answered, cancellation and the process-tree kill. Always inside the job's sandbox.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/proto/agent_spec.h"
#include "core/proto/outcome.h"
#include "core/proto/provider.h"
#include "node/process/control.h"
#include "node/runs/events.h"
#include "node/state/state.h"
#include "node/store/policy.h"
#include "platform/confinement_rules.h"

namespace velmora::node {

struct RunContext {
  std::string run_id;
  std::string home;
  proto::AgentSpec spec;
  proto::Provider provider;
  std::string task;
  std::string run_dir;
  std::shared_ptr<EventLog> log;
  std::shared_ptr<RunHandle> handle;
  std::optional<std::string> session;
  std::optional<std::string> workspace;
  bool raw_tool_output = false;
  // The node's policy as intake read it for this job; absent, the run reads it itself.
  std::optional<NodePolicy> policy;
};

// Waits the daemon allows itself; tests shorten them.
struct RunTimings {
  std::chrono::milliseconds approval_wait{900'000};
  std::chrono::milliseconds stderr_close_grace{2'000};
};
RunTimings& run_timings();

proto::Outcome run_job(const RunContext& context);
// A run that ends before its worker starts: one error event and the failed outcome.
proto::Outcome refuse_run(EventLog& log, std::string message);

// The longest worker output line the node takes; a longer line is cut to this size and
// shown as a log event with a marker, the rest of it up to its line break discarded.
inline constexpr std::size_t kMaxWorkerLine = 8 * 1024 * 1024;

std::string choose_workspace(const std::string& home, const proto::AgentSpec& spec);
std::vector<std::string> build_worker_args(const proto::AgentSpec& spec,
                                           const proto::Provider& provider,
                                           const std::string& workspace, const std::string& run_dir,
                                           const std::optional<std::string>& session);
// OpenSSL's variables that name a person's https trust (a bundle file; hashed folders
// separated by ':'): every worker the daemon starts, for a job or for a tool call, gets them
// as the daemon has them, and a sandbox shows what they name.
inline constexpr const char* kTrustVariables[] = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
// Those of them the daemon has, set and not empty, for a worker's environment.
std::vector<std::pair<std::string, std::string>> trust_environment();

// The worker's environment for a run (the child starts from nothing but this).
std::vector<std::pair<std::string, std::string>> build_worker_env(const RunContext& context,
                                                                  const std::string& workspace,
                                                                  const std::string& run_dir);

// The answer to one approval question: "yes", "always" or "no", and whether a person gave
// it. A no that the node gives itself (its policy, a wait that ran out, a closed channel, a
// cancel) is nobody's answer, and the worker tells its model so instead of saying that the
// user declined.
struct ApprovalAnswer {
  std::string reply;
  bool answered = false;
};
// The line the worker reads on its standard input: {"reply":R}, with "answered":false added
// when no person gave it. The reply stays what it is, so a worker that knows nothing of the
// member still refuses.
std::string approval_reply_line(const ApprovalAnswer& answer);

// Approval questions (answers and cancellation are in process/control.h).
ApprovalAnswer handle_approval_request(EventLog& log, RunHandle& handle, const Json& ask,
                                       const proto::AgentSpec& spec);
// The same for the run's own pump: `waiting` is up from before the question is asked until
// waited_ms has grown by the wait, so the time limit never counts the wait.
ApprovalAnswer handle_approval_request(EventLog& log, RunHandle& handle, const Json& ask,
                                       const proto::AgentSpec& spec, std::atomic<bool>* waiting);

// `path` with its links, "." and ".." resolved, or as given when that fails (it does not
// exist yet, or a folder on the way cannot be searched).
std::string canonical_or_same(const std::string& path);

// The sandbox every job's worker runs in (sandbox.cc states what it holds). Paths are
// absolute and canonical.
struct JobPlace {
  std::string node_home;
  std::string workspace;
  std::string run_dir;
  std::vector<std::string> programs;  // the worker's file, and the run shepherd's
  // The folders of the node's programs (the daemon's, the worker's), which a job may not
  // change.
  std::vector<std::string> program_folders;
  std::string temp;         // the job's own temporary folder (its TMPDIR)
  std::string known_hosts;  // the node's, for an agent with SSH servers
};
// Refuses a workspace the sandbox could not keep the node's home out of: one that holds the
// node's home, or lies inside it elsewhere than in its workspaces folder.
Status check_job_place(const JobPlace& place);
// The confinement the worker of a job with `spec` runs under at `place`.
platform::Confinement job_confinement(const proto::AgentSpec& spec, const JobPlace& place);
// The run's error where no kind of confinement works on this machine.
std::string no_sandbox_error();
// The agent's SSH servers that use the SSH agent, which the closed sandbox ("bwrap") does not
// reach: a warning each; none under any other sandbox.
std::vector<std::string> bwrap_ssh_warnings(const std::string& sandbox,
                                            const std::vector<proto::SshServer>& servers);

}  // namespace velmora::node
