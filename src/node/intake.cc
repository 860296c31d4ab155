/*
 * Turns a job from the server into a running or refused run. start_job checks for a duplicate run
 * id, an unusable id, the node's policy and free slots, in that order; any refusal goes through
 * record_refusal, which holds a finished run with one error event and a failed outcome. An
 * accepted job is first registered in node->held_runs under table_mutex, then handed to a detached
 * job_thread. That thread opens the run folder and its event file, runs the job, records the
 * outcome and finally publishes it on the held run under run->lock before bumping the node's send
 * signal.
 */
#include "node/intake.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/file_io.h"
#include "base/utf8.h"
#include "core/nodelog.h"
#include "node/events.h"
#include "node/policy.h"
#include "node/render.h"
#include "node/run_folder.h"
#include "node/runner.h"
#include "node/util.h"

namespace velmora::node {
namespace {

constexpr const char* kMiddleDot = " \u00b7 ";

// Everything the detached thread needs, moved into it by value; the shared pointers keep the held
// run and the node alive for as long as the thread runs.
struct JobThreadInput {
  proto::AgentSpec spec;
  std::string run_id;
  std::string task;
  std::vector<std::string> notes;
  proto::Provider provider;
  std::optional<std::string> session;
  std::optional<std::string> workspace;
  bool raw_tool_output = false;
  std::shared_ptr<HeldRun> run;
  std::shared_ptr<Node> node;
};

// The cases are checked in order: ok first, then cancelled, then timed out, and anything else
// counts as failed. Only a success shows the answer, cut by words_cut to 300, and only when that
// cut is not empty.
std::string end_of_run_text(const std::string& short_id, const std::string& elapsed,
                            const proto::Outcome& outcome) {
  if (outcome.ok) {
    std::string answer = words_cut(outcome.output, 300);
    return "run " + short_id + "  finished OK in " + elapsed + kMiddleDot +
           std::to_string(outcome.steps) + " step(s)" +
           (answer.empty() ? std::string() : "\n  answer: " + answer);
  }
  if (outcome.cancelled) return "run " + short_id + "  cancelled after " + elapsed;
  if (outcome.timed_out) return "run " + short_id + "  TIMED OUT after " + elapsed;
  return "run " + short_id + "  FAILED after " + elapsed + kMiddleDot +
         std::to_string(outcome.steps) + " step(s)\n  reason: " + words_cut(outcome.error, 0);
}

// A success logs at OK level and a cancellation as WARN; time-outs and failures both log as ERROR.
void log_end_of_run(const std::string& short_id, const std::string& elapsed,
                    const proto::Outcome& outcome) {
  std::string text = end_of_run_text(short_id, elapsed, outcome);
  if (outcome.ok) {
    core::log_ok(text);
  } else if (outcome.cancelled) {
    core::log_warn(text);
  } else {
    core::log_error(text);
  }
}

// The run's folder, opened without following links; a run whose folder name is taken by
// anything but a folder of ours is refused.
Result<FolderFd> open_run_folder(const std::string& folder) {
  return open_own_folder(parent_path(folder), file_name(folder), /*create=*/true);
}

// The outcome as stored and sent: a run whose events or outcome could not be recorded is
// reported as failed with the reason, never as a success that the node could not keep.
void record_outcome(const JobThreadInput& input, int folder_fd, const RecordHealth& health,
                    EventLog& log, proto::Outcome& outcome) {
  // A recording failure turns even a successful job into a failure. The error event is appended
  // before the folder check, so it still reaches the held run when no file can be written.
  const std::string short_id = core::short_run_id(input.run_id);
  if (std::optional<std::string> failure = health.failure()) {
    outcome.ok = false;
    outcome.error = "the node could not record this run's events (" + *failure + ")";
    log.append(error_event(outcome.error));
  }
  // A run the server already confirmed or forgot (its folder deleted) gets no new file.
  if (folder_fd < 0 || find_active_run(*input.node, input.run_id) != input.run) return;
  // Replaced in one step: a crash mid-write must not leave a damaged file that would make
  // a finished run look interrupted after a restart.
  Status written = write_file_in_atomic(folder_fd, input.run->folder, "node-outcome.json",
                                        proto::outcome_to_json(outcome));
  if (written) return;
  core::log_error("run " + short_id + "  could not record its outcome: " + written.error());
  // Only a successful outcome is rewritten; a run that already failed keeps its own reason.
  if (outcome.ok) {
    outcome.ok = false;
    outcome.error = "the node could not record this run's outcome (" + written.error() + ")";
    log.append(error_event(outcome.error));
  }
}

void job_thread(JobThreadInput input) {
  auto log = std::make_shared<EventLog>();
  const std::string& folder = input.run->folder;
  Result<FolderFd> opened = open_run_folder(folder);
  FolderFd run_folder = opened ? std::move(*opened) : FolderFd();
  const int fd = run_folder.valid() ? open_append_in(run_folder.get(), "node-events.jsonl") : -1;
  auto health = std::make_shared<RecordHealth>();
  log->set_sink(make_run_sink(input.run_id, input.run, input.node, fd, health,
                              join_path(folder, "node-events.jsonl")));
  // Policy notes come first, so they take the lowest "seq" numbers of the run.
  for (const std::string& note : input.notes) log->append(note_event(note));

  const auto started = std::chrono::steady_clock::now();
  // Shared with the worker.log tail and set once the job has returned, so the tail knows the run
  // is over.
  auto relay_done = std::make_shared<std::atomic<bool>>(false);
  start_worker_log_tail(input.run_id, join_path(join_path(folder, "out"), "worker.log"),
                        relay_done);

  RunContext context;
  context.run_id = input.run_id;
  context.home = input.node->home();
  context.spec = std::move(input.spec);
  context.provider = std::move(input.provider);
  context.task = std::move(input.task);
  context.run_dir = folder;
  context.log = log;
  context.handle = input.run->handle;
  context.session = std::move(input.session);
  context.workspace = std::move(input.workspace);
  context.raw_tool_output = input.raw_tool_output;
  proto::Outcome outcome = opened ? run_job(context)
                                  : refuse_run(*log, "refused: " + opened.error());
  relay_done->store(true);

  // Done before the outcome is stored, so the held run never publishes a success that
  // record_outcome would have turned into a failure.
  record_outcome(input, run_folder.get(), *health, *log, outcome);
  const float seconds =
      std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
  log_end_of_run(core::short_run_id(input.run_id), format_elapsed(seconds), outcome);
  {
    std::lock_guard<std::mutex> hold(input.run->lock);
    input.run->outcome = std::move(outcome);
  }
  input.node->send_signal().bump();
}

}  // namespace

// Each refusal gets an ERROR line, even for an id that is already held; in that case the earlier
// record is kept and nothing else is done.
void record_refusal(Node& node, const std::string& run_id, const std::string& reason) {
  core::log_error("run " + core::short_run_id(run_id) + "  refused: " + reason);
  {
    std::lock_guard<std::mutex> table(node.table_mutex);
    if (node.held_runs.count(run_id)) return;
    auto run = std::make_shared<HeldRun>();
    // Built by hand with "seq" 0 rather than through an EventLog, because this error is the run's
    // only event.
    Json event = {{"type", "error"}, {"message", reason}, {"seq", 0}};
    std::string line = to_json_text(event);
    proto::Outcome outcome;
    outcome.error = reason;
    // An id that is no plain folder name would let the server write (and later delete)
    // files outside the runs folder: such a refusal is held in memory only, so the server
    // still learns why its run will never run.
    if (is_valid_run_id(run_id)) {
      run->folder = join_path(node.runs_folder(), run_id);
      // Write results are ignored: the refusal is held in memory whether or not its files could be
      // written.
      if (Result<FolderFd> folder = open_own_folder(node.runs_folder(), run_id, true)) {
        (void)write_file_in(folder->get(), run->folder, "node-events.jsonl", line + "\n");
        (void)write_file_in_atomic(folder->get(), run->folder, "node-outcome.json",
                                   proto::outcome_to_json(outcome));
      } else {
        // Not our folder (a planted link or file): nothing is written, and it is not ours
        // to delete when the server confirms the refusal.
        run->folder.clear();
      }
    }
    run->events.push_back(std::move(line));
    run->outcome = std::move(outcome);
    node.held_runs.emplace(run_id, std::move(run));
  }
  node.send_signal().bump();
}

void start_job(const std::shared_ptr<Node>& node, proto::JobSpec job) {
  {
    std::lock_guard<std::mutex> table(node->table_mutex);
    if (node->held_runs.count(job.run_id)) return;
  }
  const std::string short_id = core::short_run_id(job.run_id);
  if (!is_valid_run_id(job.run_id)) {
    // Refused without touching any file (record_refusal writes nothing for it).
    record_refusal(*node, job.run_id,
                   "the run id '" + job.run_id + "' is not usable as a folder name");
    return;
  }
  if (core::log_level() != core::LogLevel::quiet) {
    core::log_info("job received: run " + short_id + kMiddleDot + "agent '" + job.spec.id + "'" +
                   kMiddleDot + "provider " + job.provider.id + kMiddleDot + "model " +
                   (job.spec.model.empty() ? std::string("default") : job.spec.model) +
                   kMiddleDot + "attempt " + std::to_string(job.attempt) + "\n  task: " +
                   words_cut(job.task, 240));
  }
  // The policy is read from the home folder again for each job, so a changed policy applies to the
  // next job.
  Result<NodePolicy> policy = load_policy(node->home());
  if (!policy) {
    record_refusal(*node, job.run_id, "refused by this node's policy: " + policy.error());
    return;
  }
  Result<AdjustedJob> adjusted = check_job_against_policy(*policy, node->home(), job);
  if (!adjusted) {
    record_refusal(*node, job.run_id, "refused by this node's policy: " + adjusted.error());
    return;
  }

  std::shared_ptr<HeldRun> run;
  {
    std::unique_lock<std::mutex> table(node->table_mutex);
    if (node->held_runs.count(job.run_id)) return;
    // Only runs that are still active count against the slots. For example, with slots 2 and two
    // active runs, a third job is refused.
    std::uint32_t active = 0;
    for (const auto& [id, held] : node->held_runs) {
      if (is_active(*held)) ++active;
    }
    if (active >= node->config().slots) {
      // record_refusal takes table_mutex itself, and std::mutex is not recursive, so the lock must
      // be released first.
      table.unlock();
      record_refusal(*node, job.run_id,
                     "node '" + node->config().node_id + "' is at capacity (" +
                         std::to_string(node->config().slots) + " run(s) at once)");
      return;
    }
    run = std::make_shared<HeldRun>();
    run->folder = join_path(node->runs_folder(), job.run_id);
    // Registered before the thread starts, so a repeat of this job that arrives meanwhile is
    // dropped by either duplicate check.
    node->held_runs.emplace(job.run_id, run);
  }

  // From here on the job as adjusted by the policy is used, not the one the server sent.
  proto::JobSpec& accepted = adjusted->job;
  proto::Provider provider = proto::clone_provider(accepted.provider);
  provider.from_server = true;
  // A missing key only warns; the run still goes ahead.
  if (provider.api_key.empty()) {
    core::log_warn("run " + short_id + "  the server sent no API key for provider '" + provider.id +
                   "': if the model server needs one the run will fail with HTTP 401. Set the "
                   "key on the server's Providers page (Velmora sends it only to nodes enrolled "
                   "by an admin, and to your own nodes for a provider you added)");
  }
  JobThreadInput input;
  input.spec = std::move(accepted.spec);
  input.run_id = accepted.run_id;
  input.task = std::move(accepted.task);
  input.notes = std::move(adjusted->notes);
  input.provider = std::move(provider);
  input.session = std::move(accepted.session);
  input.workspace = std::move(accepted.workspace);
  input.raw_tool_output = accepted.raw_tool_output;
  input.run = std::move(run);
  input.node = node;
  // The thread is detached and owns its input; a failure to spawn it ends the process.
  try {
    std::thread(job_thread, std::move(input)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace velmora::node
