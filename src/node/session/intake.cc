#include "node/session/intake.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/nodelog.h"
#include "node/record/numbering.h"
#include "node/record/run_folder.h"
#include "node/runs/events.h"
#include "node/runs/render.h"
#include "node/runs/runner.h"
#include "node/state/stop_point.h"
#include "node/store/policy.h"
#include "platform/thread.h"

namespace velmora::node {

proto::Outcome end_after_failure(EventLog& log, HeldRun& run, int folder_fd,
                                 const std::string& reason) {
  end_worker_tree(*run.handle);
  log.flush();
  if (std::optional<proto::Outcome> told = outcome_of_recorded_end(run, folder_fd)) return *told;
  return refuse_run(log, reason);
}

namespace {

constexpr const char* kMiddleDot = " \u00b7 ";
constexpr const char* kJobThreadFailed = "the node's job thread failed";

// The accepted job on its way to the launch: the run's context as intake fills it (the
// job thread adds the log and the folder), the policy's notes, the run and the node.
struct JobThreadInput {
  RunContext context;
  std::vector<std::string> notes;
  std::shared_ptr<HeldRun> run;
  std::shared_ptr<Node> node;
};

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

// Stores the outcome as sent; false when it could not be stored yet. Events that could not
// be written to the run's event file are the node's loss, not the run's: the server has them
// from memory, the run's log said so before its end, and the outcome stays the worker's. On
// a full disk the outcome goes to the server from memory and is written once the disk has
// room again (store_unstored_outcomes); meanwhile it is kept in the room reserved with the
// receipt when it fits there, beside the mark of how far the run's numbering went and which
// end it reached. That room is never given up for the outcome's file: without the mark a
// restart would give numbers the server holds to new events, so that what the node reports
// after a restart is always what the worker did, under the numbers the server knows.
bool record_outcome(const JobThreadInput& input, int folder_fd, const proto::Outcome& outcome) {
  const std::string& run_id = input.context.run_id;
  const std::string short_id = core::short_run_id(run_id);
  input.run->events.flush();
  // A run the server already confirmed or forgot (its folder deleted) gets no new file.
  if (folder_fd < 0 || find_active_run(*input.node, run_id) != input.run) return true;
  stop_point(kStopBeforeOutcome);
  // Replaced in one step: a crash mid-write must not leave a damaged file that would make
  // a finished run look interrupted after a restart.
  const std::string text = proto::outcome_to_json(outcome);
  auto write = [&] {
    return write_file_in_atomic(folder_fd, input.run->folder, kOutcomeFile, text);
  };
  Status written = write();
  if (written) return true;
  const bool kept = store_receipt_answer(folder_fd, text);
  core::log_error("run " + short_id + "  could not record its outcome: " + written.error() +
                  "; the server gets it from memory, and the node writes it once the disk has " +
                  "room" +
                  (kept ? " (a restart meanwhile finds it kept in the run's receipt)" : ""));
  return false;
}

// run_job, whose run ends once even when it throws (nothing there is known to throw but
// exhausted memory).
proto::Outcome run_job_to_its_end(const JobThreadInput& input, int folder_fd) {
  std::string reason = kJobThreadFailed;
  try {
    return run_job(input.context);
  } catch (const std::exception& error) {
    reason += std::string(": ") + error.what();
  } catch (...) {
  }
  return end_after_failure(*input.context.log, *input.run, folder_fd, reason);
}

void job_thread(JobThreadInput input) {
  auto log = std::make_shared<EventLog>();
  const std::string& folder = input.run->folder;
  Result<FolderFd> opened = open_run_folder(folder);
  FolderFd run_folder = opened ? std::move(*opened) : FolderFd();
  const int fd = run_folder.valid() ? open_append_in(run_folder.get(), "node-events.jsonl") : -1;
  auto health = std::make_shared<RecordHealth>();
  const std::string& run_id = input.context.run_id;
  attach_run_sink(*log, run_id, input.run, input.node, fd, health,
                  join_path(folder, "node-events.jsonl"));
  // From here on the event file tells a restart that the run began.
  stop_point(kStopBeforeLaunch);
  for (const std::string& note : input.notes) log->append(note_event(note));

  const auto started = std::chrono::steady_clock::now();
  auto relay_done = std::make_shared<std::atomic<bool>>(false);
  start_worker_log_tail(run_id, join_path(join_path(folder, "out"), "worker.log"), relay_done);

  RunContext& context = input.context;
  context.run_dir = folder;
  context.log = log;
  context.handle = input.run->handle;
  proto::Outcome outcome = opened ? run_job_to_its_end(input, run_folder.get())
                                  : refuse_run(*log, "refused: " + opened.error());
  relay_done->store(true);

  const bool stored = record_outcome(input, run_folder.get(), outcome);
  const float seconds =
      std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
  log_end_of_run(core::short_run_id(run_id), format_elapsed(seconds), outcome);
  {
    MutexLock hold(input.run->lock);
    input.run->outcome = std::move(outcome);
    input.run->outcome_unstored = !stored;
  }
  input.node->send_signal().bump();
}

// The job thread's top: a run whose thread fails unexpectedly outside run_job (before its
// events can be written, or while its outcome is stored) still ends, with the reason as its
// error, instead of staying active for ever (or ending the daemon).
void guarded_job_thread(JobThreadInput input) {
  std::shared_ptr<HeldRun> run = input.run;
  std::shared_ptr<Node> node = input.node;
  std::string reason = kJobThreadFailed;
  try {
    job_thread(std::move(input));
    return;
  } catch (const std::exception& error) {
    reason += std::string(": ") + error.what();
  } catch (...) {
  }
  std::fputs(("velmora-node: " + reason + "\n").c_str(), stderr);
  try {
    {
      MutexLock hold(run->lock);
      if (run->outcome) return;
      proto::Outcome outcome;
      outcome.error = reason;
      run->outcome = std::move(outcome);
    }
    node->send_signal().bump();
  } catch (...) {
  }
}

void log_job_received(const proto::JobSpec& job) {
  if (core::log_level() == core::LogLevel::quiet) return;
  core::log_info("job received: run " + core::short_run_id(job.run_id) + kMiddleDot + "agent '" +
                 job.spec.id + "'" + kMiddleDot + "provider " + job.provider.id + kMiddleDot +
                 "model " + (job.spec.model.empty() ? std::string("default") : job.spec.model) +
                 kMiddleDot + "attempt " + std::to_string(job.attempt) +
                 "\n  task: " + words_cut(job.task, 240));
}

// The run entered in the table as active; nothing when it is held already or the node is
// at capacity (a refusal is then recorded).
std::shared_ptr<HeldRun> hold_run(const std::shared_ptr<Node>& node, const std::string& run_id) {
  MutexLock table(node->table_mutex);
  if (node->held_runs.count(run_id)) return nullptr;
  std::uint32_t active = 0;
  for (const auto& [id, held] : node->held_runs) {
    if (is_active(*held)) ++active;
  }
  if (active >= node->config().slots) {
    table.unlock();
    record_refusal(*node, run_id,
                   "node '" + node->config().node_id + "' is at capacity (" +
                       std::to_string(node->config().slots) + " run(s) at once)");
    return nullptr;
  }
  auto run = std::make_shared<HeldRun>();
  run->folder = join_path(node->runs_folder(), run_id);
  node->held_runs.emplace(run_id, run);
  return run;
}

// The accepted job (as the policy adjusted it) moved into the record the launch reads,
// with the policy it was checked against.
RunContext launch_context(const Node& node, proto::JobSpec accepted, NodePolicy policy) {
  proto::Provider provider = proto::clone_provider(accepted.provider);
  provider.from_server = true;
  if (provider.api_key.empty()) {
    core::log_warn("run " + core::short_run_id(accepted.run_id) +
                   "  the server sent no API key for provider '" + provider.id +
                   "': if the model server needs one the run will fail with HTTP 401. Set the "
                   "key on the server's Providers page (Velmora sends it only to nodes enrolled "
                   "by an admin, and to your own nodes for a provider you added)");
  }
  RunContext context;
  context.run_id = std::move(accepted.run_id);
  context.home = node.home();
  context.spec = std::move(accepted.spec);
  context.provider = std::move(provider);
  context.task = std::move(accepted.task);
  context.session = std::move(accepted.session);
  context.workspace = std::move(accepted.workspace);
  context.raw_tool_output = accepted.raw_tool_output;
  context.policy = std::move(policy);
  return context;
}

Status write_receipt(Node& node, const std::string& run_id, const SignedReceipt* signed_receipt) {
  Json receipt = {{"run_id", run_id}};
  if (signed_receipt) {
    receipt["digest"] = signed_receipt->digest;
    receipt["expires_at"] = signed_receipt->expires_at;
  }
  std::string text = to_json_text(receipt) + "\n";
  if (text.size() < kReceiptSize) text.append(kReceiptSize - text.size(), ' ');
  Result<FolderFd> folder = open_own_folder(node.runs_folder(), run_id, /*create=*/true);
  if (!folder) return fail(folder.error());
  // Not flushed on its own: a killed daemon loses nothing the system already has, and for a
  // signed job the replay record's flush, which follows at once, commits it on journalled
  // file systems; two more flushes per job would double the time to its start.
  return write_file_in_atomic(folder->get(), join_path(node.runs_folder(), run_id), kReceiptFile,
                              text, /*durable=*/false);
}

// A job for a run the node holds: not run twice, and not left without an answer either.
void answer_held_run(Node& node, const std::string& run_id, const std::shared_ptr<HeldRun>& run) {
  core::log_warn("run " + core::short_run_id(run_id) +
                 "  not started again: this node still holds the run; its report goes to the "
                 "server again");
  resend_report(node, *run);
}

}  // namespace

void record_refusal(Node& node, const std::string& run_id, const std::string& reason) {
  core::log_error("run " + core::short_run_id(run_id) + "  refused: " + reason);
  {
    MutexLock table(node.table_mutex);
    if (node.held_runs.count(run_id)) return;
    auto run = std::make_shared<HeldRun>();
    ClosingError closing = closing_error(reason, 0);
    // An id that is no plain folder name would let the server write (and later delete)
    // files outside the runs folder: such a refusal is held in memory only, so the server
    // still learns why its run will never run.
    if (is_valid_run_id(run_id)) {
      run->folder = join_path(node.runs_folder(), run_id);
      if (Result<FolderFd> folder = open_own_folder(node.runs_folder(), run_id, true)) {
        Status recorded =
            write_file_in(folder->get(), run->folder, "node-events.jsonl", closing.line + "\n");
        if (recorded) {
          recorded = write_file_in_atomic(folder->get(), run->folder, "node-outcome.json",
                                          proto::outcome_to_json(closing.outcome));
        }
        if (!recorded) {
          // Both files or no folder: what a full disk lets through (a receipt, an empty
          // event file) would make a restart report the run as interrupted, a second
          // outcome after this one. Without its folder the refusal is held in memory only.
          core::log_error("run " + core::short_run_id(run_id) +
                          "  could not record its refusal: " + recorded.error());
          *folder = FolderFd();
          remove_run_folder(move_to_trash(node.home(), run->folder));
          run->folder.clear();
        }
      } else {
        // Not our folder (a planted link or file): nothing is written, and it is not ours
        // to delete when the server confirms the refusal.
        run->folder.clear();
      }
    }
    run->events.push_back(std::move(closing.line));
    {
      MutexLock hold(run->lock);  // no other thread has the run yet
      run->outcome = std::move(closing.outcome);
    }
    node.held_runs.emplace(run_id, std::move(run));
  }
  node.send_signal().bump();
}

void start_job(const std::shared_ptr<Node>& node, proto::JobSpec job,
               const SignedReceipt* signed_receipt) {
  if (std::shared_ptr<HeldRun> held = find_active_run(*node, job.run_id)) {
    answer_held_run(*node, job.run_id, held);
    return;
  }
  if (!is_valid_run_id(job.run_id)) {
    // Refused without touching any file (record_refusal writes nothing for it).
    record_refusal(*node, job.run_id,
                   "the run id '" + job.run_id + "' is not usable as a folder name");
    return;
  }
  // The receipt goes first: from here on a restart reports the run whatever happens.
  if (Status received = write_receipt(*node, job.run_id, signed_receipt); !received) {
    record_refusal(*node, job.run_id,
                   "refused a job: this node cannot record its receipt (" + received.error() + ")");
    return;
  }
  stop_point(kStopAfterReceipt);
  if (signed_receipt) {
    // Remembered on disk before the job may run, so that a replay is known after a restart.
    Result<bool> first = node->signed_jobs_seen().remember(job.run_id, signed_receipt->expires_at,
                                                           unix_now(), signed_receipt->digest);
    if (!first) {
      record_refusal(*node, job.run_id,
                     "refused a job: this node cannot record the run id, so it could not "
                     "refuse a replay of it (" +
                         first.error() + ")");
      return;
    }
  }
  stop_point(kStopAfterRemember);
  log_job_received(job);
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
  std::shared_ptr<HeldRun> run = hold_run(node, job.run_id);
  if (!run) return;

  JobThreadInput input;
  input.context = launch_context(*node, std::move(adjusted->job), std::move(*policy));
  input.notes = std::move(adjusted->notes);
  input.run = std::move(run);
  input.node = node;
  try {
    auto held = std::make_shared<JobThreadInput>(std::move(input));
    platform::start_detached_thread("job", [held] { guarded_job_thread(std::move(*held)); });
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace velmora::node
