// The daemon's node-wide state while `run` works: the settings a session sends, the home
// folder, the server's host name and the table of held runs (every run from acceptance
// until the server confirms it). The table outlives sessions; runs an earlier process
// left in the runs folder are taken back when the node is opened.
//
// Lock order: the table lock before a run lock; no path takes the table lock while it
// holds a run lock (the attributes below say so, and clang checks it: node/README.md).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "core/proto/from_node.h"
#include "core/proto/outcome.h"
#include "node/process/control.h"
#include "node/record/held_events.h"
#include "node/record/numbering.h"
#include "node/store/replay.h"

namespace velmora::core::db {
class Database;
}

namespace velmora::node {

inline constexpr const char* kRestartError =
    "the node restarted while this run was active; its work may be incomplete";
// The outcome of a run whose receipt was recorded but whose job thread never began.
inline constexpr const char* kNeverStartedError =
    "the node stopped before this run started; it did not run";

// The receipt of a job (kReceiptFile, record/numbering.h), written into its run folder
// before anything else of the run: with it, a restart accounts for every run the node
// received. A run folder holding only its receipt (no node-events.jsonl) is a run that never
// started. For a signed job it keeps the payload digest and the expiry, so that the replay
// record can be restored from it.
// The outcome of a finished run, as the server is told it.
inline constexpr const char* kOutcomeFile = "node-outcome.json";
// Where a confirmed run's folder is moved, in one step, before it is deleted: a restart
// never finds half of a deleted run in the runs folder. Emptied when the node is opened.
inline constexpr const char* kTrashFolder = "trash";

struct NodeConfig {
  std::string node_id;
  std::string credential;
  std::vector<std::string> labels;
  std::string agent_version = proto::kAgentVersion;
  std::optional<std::string> server_key;  // present only when pinned
  std::uint32_t slots = 1;
};

// The node home and an optional database handle, which the daemon never sets: with one,
// the node's provider list lives in the database instead of providers.json.
struct Store {
  std::string home;
  std::shared_ptr<core::db::Database> database = {};
};

// A change counter producers bump (once per batch of events) and the session's sender
// waits on.
class SendSignal {
 public:
  // Sends what is waiting on the calling thread without ever waiting for the server; true
  // when everything went, false when the sender thread has to see to the rest.
  using Direct = std::function<bool()>;

  void bump();
  std::uint32_t read() const;
  // Returns once the counter differs from `seen` or `limit` has passed.
  void wait_change(std::uint32_t seen, std::chrono::milliseconds limit) const;

  // The session's direct sender while it has one (nullptr: none).
  void set_direct(std::shared_ptr<const Direct> direct);

  // While one lives on a thread, that thread's bumps wake nobody; when it ends, they are
  // given to the direct sender on this thread, and the sender thread is woken only when it
  // could not send everything. A thread that holds no lock the sending takes (the pump
  // after it wrote a read of the worker's output) so saves the sender thread a wake-up per
  // message. It must not live across a wait for the server.
  class Gather {
   public:
    Gather();
    ~Gather();
    Gather(const Gather&) = delete;
    Gather& operator=(const Gather&) = delete;
  };

 private:
  void settle();

  std::atomic<std::uint32_t> value_{0};
  mutable Mutex mutex_;
  mutable CondVar changed_;
  std::shared_ptr<const Direct> direct_ VELMORA_GUARDED_BY(mutex_);
};

// One run the node holds. Its events are the compact JSON texts of their lines in
// node-events.jsonl, which is also what goes on the wire; they are read from the file
// when they are sent, never kept in memory.
struct HeldRun {
  std::string folder;  // empty for a refusal of a run id that cannot name a folder
  std::shared_ptr<RunHandle> handle = std::make_shared<RunHandle>();
  HeldEvents events;  // locks itself, below the run lock

  mutable Mutex lock;  // the run lock; the events' own locks are taken below it
  std::optional<proto::Outcome> outcome VELMORA_GUARDED_BY(lock);  // absent while active
  std::uint64_t send_pos VELMORA_GUARDED_BY(lock) = 0;
  bool finished_sent VELMORA_GUARDED_BY(lock) = false;
  // The outcome is sent but not yet in the run folder (a full disk): written when room
  // returns.
  bool outcome_unstored VELMORA_GUARDED_BY(lock) = false;
  // When `finished` may go out again after a confirmation that did not take it, and the
  // pause after that: a server that keeps asking for it gets it a few times a minute.
  std::chrono::steady_clock::time_point finished_not_before VELMORA_GUARDED_BY(lock) = {};
  std::chrono::milliseconds finished_pause VELMORA_GUARDED_BY(lock) = {};
};

// The first and the longest pause before `finished` goes out again to a server that asked
// for it again.
inline constexpr std::chrono::milliseconds kFinishedFirstPause{1000};
inline constexpr std::chrono::milliseconds kFinishedLongestPause{20000};

class Node {
 public:
  Node(NodeConfig config, Store store);

  const NodeConfig& config() const { return config_; }
  const Store& store() const { return store_; }
  const std::string& home() const { return store_.home; }
  std::string runs_folder() const;

  void set_server_host(std::string host);
  std::string server_host() const;

  SendSignal& send_signal() { return send_signal_; }
  ReplayGuard& signed_jobs_seen() { return jobs_seen_; }
  ReplayGuard& tool_calls_seen() { return calls_seen_; }

  // The table and its lock, for the operations of this module, job intake and the
  // session; hold `table_mutex` while touching `held_runs` (its place in the lock order:
  // node/README.md).
  Mutex table_mutex VELMORA_ACQUIRED_BEFORE(HeldRun::lock);
  std::unordered_map<std::string, std::shared_ptr<HeldRun>> held_runs
      VELMORA_GUARDED_BY(table_mutex);

 private:
  NodeConfig config_;
  Store store_;
  mutable Mutex host_mutex_;
  std::string server_host_ VELMORA_GUARDED_BY(host_mutex_);
  SendSignal send_signal_;
  ReplayGuard jobs_seen_;
  ReplayGuard calls_seen_;
};

// Prepares the home folders and takes back the runs left in the runs folder; runs without
// a readable outcome are closed with the restart error.
Result<std::shared_ptr<Node>> open_node(NodeConfig config, Store store);

// A held run is active (its worker may still run) until it has an outcome.
bool is_active(const HeldRun& run) VELMORA_EXCLUDES(run.lock);

// The outcome of the end event among a run's last few events, if one is there: for a `done`,
// the answer kept for it when there is one (folder_fd: the run's folder).
std::optional<proto::Outcome> outcome_of_recorded_end(HeldRun& run, int folder_fd);

// The functions that take the table lock themselves say so (VELMORA_EXCLUDES), so that the
// analysis refuses a call from a thread that holds it.
std::shared_ptr<HeldRun> find_active_run(Node& node, const std::string& run_id)
    VELMORA_EXCLUDES(node.table_mutex);
// One confirmation of the server for a run: true when it let go of a run the node held.
bool acknowledge_run(Node& node, const std::string& run_id, std::uint64_t next_seq, bool finished)
    VELMORA_EXCLUDES(node.table_mutex);
// Removes the run from the table and deletes its folder, which first leaves the runs folder
// in one rename; an active run is cancelled first, without the table lock, and leaves the
// table once its worker's tree is killed. False when it was not held.
bool forget_run(Node& node, const std::string& run_id) VELMORA_EXCLUDES(node.table_mutex);
// Cancels every active run (the daemon's stop); the kills happen after the table lock is
// let go.
void cancel_all_runs(Node& node) VELMORA_EXCLUDES(node.table_mutex);
// Moves a run folder out of the runs folder into the trash of `home` in one step and
// returns where it went (empty when there was nothing to move). When the trash cannot
// take it, the folder is renamed in place to a name that is no run id.
std::string move_to_trash(const std::string& home, const std::string& folder);
// Deletes a run folder with everything in it (nothing for an empty path).
void remove_run_folder(const std::string& folder);
// Makes the server get a held run's whole report again (its events from the first one,
// then its outcome once it has one): the answer to a job the node already holds.
void resend_report(Node& node, HeldRun& run) VELMORA_EXCLUDES(run.lock);
// Writes the outcomes that a full disk kept out of their run folders, where there is room
// now.
void store_unstored_outcomes(Node& node) VELMORA_EXCLUDES(node.table_mutex);
// Every held run, finished or not.
std::uint64_t active_run_count(Node& node) VELMORA_EXCLUDES(node.table_mutex);
// Held runs without an outcome.
std::uint32_t running_run_count(Node& node) VELMORA_EXCLUDES(node.table_mutex);
std::vector<proto::RunState> list_active_runs(Node& node) VELMORA_EXCLUDES(node.table_mutex);

}  // namespace velmora::node
