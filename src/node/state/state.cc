#include "node/state/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/home.h"
#include "core/nodelog.h"
#include "node/process/control.h"
#include "node/process/run_process.h"
#include "node/record/answer.h"
#include "node/record/closing.h"
#include "node/record/run_folder.h"
#include "node/state/stop_point.h"
#include "node/store/files.h"

namespace velmora::node {

namespace {
constexpr const char* kSeenRunsFile = "seen-runs.jsonl";
constexpr const char* kSeenCallsFile = "seen-calls.jsonl";

// The signals bumped on this thread while a Gather lives on it (normally one: the node's).
struct Gathering {
  int depth = 0;
  std::vector<SendSignal*> owed;
};
thread_local Gathering gathering;
}  // namespace

void SendSignal::bump() {
  if (gathering.depth > 0) {
    if (std::find(gathering.owed.begin(), gathering.owed.end(), this) == gathering.owed.end())
      gathering.owed.push_back(this);
    return;
  }
  {
    MutexLock hold(mutex_);
    value_.fetch_add(1, std::memory_order_acq_rel);
  }
  changed_.notify_all();
}

void SendSignal::set_direct(std::shared_ptr<const Direct> direct) {
  MutexLock hold(mutex_);
  direct_ = std::move(direct);
}

void SendSignal::settle() {
  std::shared_ptr<const Direct> direct;
  {
    MutexLock hold(mutex_);
    direct = direct_;
  }
  bool sent = false;
  try {
    sent = direct && (*direct)();
  } catch (...) {
    // The sender thread tries again, and ends the session if it fails too.
  }
  if (!sent) bump();
}

SendSignal::Gather::Gather() { ++gathering.depth; }

SendSignal::Gather::~Gather() {
  if (--gathering.depth > 0) return;
  std::vector<SendSignal*> owed;
  owed.swap(gathering.owed);
  for (SendSignal* signal : owed) signal->settle();
}

std::uint32_t SendSignal::read() const { return value_.load(std::memory_order_acquire); }

void SendSignal::wait_change(std::uint32_t seen, std::chrono::milliseconds limit) const {
  MutexLock hold(mutex_);
  changed_.wait_for(hold, limit, [&] { return value_.load(std::memory_order_acquire) != seen; });
}

Node::Node(NodeConfig config, Store store) : config_(std::move(config)), store_(std::move(store)) {}

std::string Node::runs_folder() const { return core::runs_dir(store_.home); }

void Node::set_server_host(std::string host) {
  MutexLock hold(host_mutex_);
  server_host_ = std::move(host);
}

std::string Node::server_host() const {
  MutexLock hold(host_mutex_);
  return server_host_;
}

// The outcome of the end event among a run's last few events, if one is there: for a `done`,
// the answer kept for it when there is one. Only a handful are read: a node writes nothing
// after a run's end, and an older one only a note.
std::optional<proto::Outcome> outcome_of_recorded_end(HeldRun& run, int folder_fd) {
  constexpr std::uint64_t kLastEventsRead = 8;
  const std::uint64_t count = run.events.count();
  for (std::uint64_t seq = count; seq > 0 && count - seq < kLastEventsRead; --seq) {
    std::optional<proto::Outcome> told = outcome_of_end_event(run.events[seq - 1]);
    if (!told) continue;
    if (told->ok) return finished_outcome(folder_fd, told->steps);
    // The whole outcome, when the run's end kept it for want of room for its file: the
    // event holds only the message.
    if (std::optional<proto::Outcome> kept = kept_failure(folder_fd);
        kept && kept->error == told->error)
      return kept;
    return told;
  }
  return std::nullopt;
}

namespace {

std::vector<std::string> list_folder(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(dir);
  return names;
}

// Appends one line to an existing file (never creates it, never through a link); failures
// are ignored. A last line left without its end (a write cut short by a kill) is ended
// first, so that the new line stays a line of its own for the next reader.
void append_line_if_exists(int folder_fd, const std::string& name, const std::string& line) {
  int fd = ::openat(folder_fd, name.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st;
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1)
    last = '\n';
  write_all(fd, (last == '\n' ? std::string() : std::string("\n")) + line + "\n");
  ::close(fd);
}

// The receipt's record of the signed message that carried the run, when it has one.
struct ReceiptRecord {
  std::string digest;  // payload_digest of the message
  std::uint64_t expires_at = 0;
};

std::optional<ReceiptRecord> read_receipt(int folder_fd, bool& present) {
  Result<std::string> text = read_file_in(folder_fd, kReceiptFile);
  present = static_cast<bool>(text);
  if (!text) return std::nullopt;
  std::optional<Json> parsed = parse_json(receipt_record(*text));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& digest = json_member(*parsed, "digest");
  const Json& expires = json_member(*parsed, "expires_at");
  if (!digest.is_string() || !expires.is_number_unsigned()) return std::nullopt;
  return ReceiptRecord{digest.get<std::string>(), expires.get<std::uint64_t>()};
}

bool file_exists_in(int folder_fd, const char* name) {
  struct stat st;
  return ::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The run's outcome, kept where the next restart finds it.
void keep_outcome(HeldRun& run, int fd, proto::Outcome outcome) {
  (void)write_file_in_atomic(fd, run.folder, kOutcomeFile, proto::outcome_to_json(outcome));
  MutexLock hold(run.lock);  // no other thread has the run yet: for the analysis
  run.outcome = std::move(outcome);
}

// A run closed by the restart: one closing line appended to what it has, and the matching
// error outcome. A stop between the two leaves the line as the run's last: the next restart
// then writes only the outcome (see take_back_run), so that the run ends once.
void close_with_error(HeldRun& run, int fd, const char* message) {
  ClosingError closing = closing_error(message, run.events.count());
  append_line_if_exists(fd, "node-events.jsonl", closing.line);
  run.events.push_back(std::move(closing.line));
  stop_point(kStopBeforeRestartOutcome);
  keep_outcome(run, fd, std::move(closing.outcome));
}

// The outcome kept in the run folder, when there is a readable one.
std::optional<proto::Outcome> stored_outcome(int fd) {
  Result<std::string> saved = read_file_in(fd, kOutcomeFile);
  if (!saved) return std::nullopt;
  Result<proto::Outcome> outcome = proto::parse_outcome(*saved);
  if (!outcome) return std::nullopt;
  return std::move(*outcome);
}

// The end a run's outcome tells, as the event numbered `seq`: `done` for a success, else the
// closing error with its reason.
std::string end_line(const proto::Outcome& outcome, std::uint64_t seq) {
  if (!outcome.ok) return closing_error(outcome.error, seq).line;
  return to_json_text(Json{{"seq", seq}, {"steps", outcome.steps}, {"type", "done"}});
}

// The outcome of a run whose mark says it reached its end, found without its outcome: a
// `done` finished it (with its kept answer, or saying that the answer is lost), an error
// ended it (with the outcome kept in the receipt's room, or saying that its error is lost:
// the run ended, and the restart did not end it). A mark of an older node does not say which
// end: a kept answer tells a `done`. A run the restart closed ends with the restart's error.
proto::Outcome outcome_of_marked_end(int fd, const NumberingMark& mark) {
  if (mark.closed) return closing_error(kRestartError, 0).outcome;
  if (mark.end == RunEnd::done) return finished_outcome(fd, mark.steps);
  if (mark.end == RunEnd::error) return failed_outcome(fd);
  if (std::optional<proto::Outcome> kept = kept_answer(fd)) return std::move(*kept);
  return closing_error(kRestartError, 0).outcome;
}

// A run whose last events were held in memory only (a full disk) when its process ended:
// its receipt's mark says how many were numbered. Their numbers stay taken, so that the
// server, which may hold them, never gets another event under one of them; and the run ends
// once: by the end it numbered already (told again from its outcome, in case the server
// never got it; a `done` stays a `done`), or by one closing error numbered after all of
// them, which the mark keeps (the event file, short of events, gets nothing more).
void take_back_beyond_file(HeldRun& run, int fd, const std::string& name,
                           const NumberingMark& mark) {
  const bool has_end = mark.ended || mark.closed;
  const std::uint64_t end_seq = has_end ? mark.numbered - 1 : mark.numbered;
  run.events.skip_unheld(end_seq - std::min(end_seq, run.events.count()));
  std::optional<proto::Outcome> outcome = stored_outcome(fd);
  if (!has_end && !outcome) {
    end_recorded_worker(fd, name);
    ClosingError closing = closing_error(kRestartError, end_seq);
    NumberingMark closed;
    closed.numbered = end_seq + 1;
    closed.ended = closed.closed = true;
    (void)store_numbering_mark(fd, closed);
    run.events.push_back(std::move(closing.line));
    stop_point(kStopBeforeRestartOutcome);
    keep_outcome(run, fd, std::move(closing.outcome));
    return;
  }
  if (!outcome) {
    // Its end went out from memory: the outcome that end told.
    if (!mark.closed) end_recorded_worker(fd, name);
    outcome = outcome_of_marked_end(fd, mark);
    (void)write_file_in_atomic(fd, run.folder, kOutcomeFile, proto::outcome_to_json(*outcome));
  }
  if (has_end) run.events.push_back(end_line(*outcome, end_seq));
  MutexLock hold(run.lock);  // no other thread has the run yet: for the analysis
  run.outcome = std::move(*outcome);
}

// Closes a taken-back run that has no outcome: with the end its events already hold, else
// with the restart's error once its worker is stopped.
void close_taken_back_run(HeldRun& run, int fd, const std::string& name) {
  // Closed already (by a refusal or an earlier restart stopped before the outcome): the
  // outcome its closing line names is all that is missing.
  if (run.events.count() > 0) {
    if (std::optional<std::string> closed = closing_error_message(run.events.back())) {
      keep_outcome(run, fd, closing_error(*closed, 0).outcome);
      return;
    }
  }
  // The worker of an earlier daemon may still be at work: it is ended before the run is
  // reported, so that nothing goes on behind the report.
  end_recorded_worker(fd, name);
  // Stopped after the run's end reached the event file and before it wrote the outcome (or
  // with the answer a `done` keeps lost to a full disk): the server may hold that end, so the
  // restart keeps the outcome it told and adds no second one.
  if (std::optional<proto::Outcome> told = outcome_of_recorded_end(run, fd)) {
    keep_outcome(run, fd, std::move(*told));
    return;
  }
  close_with_error(run, fd, kRestartError);
}

// A run left by an earlier process: its events, and its outcome or the restart error. A
// name in the runs folder that is no folder of ours (a planted link) is no run; neither is
// a folder with neither an event file nor a receipt.
std::shared_ptr<HeldRun> take_back_run(Node& node, const std::string& runs,
                                       const std::string& name) {
  Result<FolderFd> folder = open_own_folder(runs, name, /*create=*/false);
  if (!folder) return nullptr;
  const int fd = folder->get();
  remove_leftover_temps(fd);
  auto run = std::make_shared<HeldRun>();
  run->folder = join_path(runs, name);
  bool has_receipt = false;
  std::optional<ReceiptRecord> receipt = read_receipt(fd, has_receipt);
  // A signed run received just before a crash may be missing from the replay record; its
  // receipt puts it back, so that a replay is still known once the run is confirmed.
  if (receipt) {
    (void)node.signed_jobs_seen().remember(name, receipt->expires_at, unix_now(), receipt->digest);
  }
  if (has_receipt && !file_exists_in(fd, "node-events.jsonl")) {
    // Received, never begun: the only outcome it can have is that it did not run. The
    // event file appears with its one line in one step, so that a stop before the outcome
    // leaves a run the next restart closes the same way.
    ClosingError closing = closing_error(kNeverStartedError, 0);
    (void)write_file_in_atomic(fd, run->folder, "node-events.jsonl", closing.line + "\n");
    run->events.push_back(std::move(closing.line));
    stop_point(kStopBeforeRestartOutcome);
    keep_outcome(*run, fd, std::move(closing.outcome));
    return run;
  }
  if (!run->events.take_back(fd, run->folder)) return nullptr;
  if (std::optional<NumberingMark> mark = read_numbering_mark(fd)) {
    if (mark->numbered > run->events.count()) {
      take_back_beyond_file(*run, fd, name, *mark);
      return run;
    }
  }

  if (Result<std::string> saved = read_file_in(fd, kOutcomeFile)) {
    if (Result<proto::Outcome> outcome = proto::parse_outcome(*saved)) {
      MutexLock hold(run->lock);  // no other thread has the run yet: for the analysis
      run->outcome = std::move(*outcome);
      return run;
    }
  }
  close_taken_back_run(*run, fd, name);
  return run;
}

// What a stop during a clean-up left: everything in the trash, and folders of the runs
// folder renamed away from their run's name.
void empty_trash(const std::string& home, const std::string& runs) {
  const std::string trash = join_path(home, kTrashFolder);
  for (const std::string& name : list_folder(trash)) remove_run_folder(join_path(trash, name));
  for (const std::string& name : list_folder(runs)) {
    if (name.rfind(".trash-", 0) == 0) remove_run_folder(join_path(runs, name));
  }
}

// What killed writes left in the home's own files (the replay records, the settings, the
// window's state); the run folders are swept as they are taken back. The home may be a
// link its owner made; a link in place of its app folder is not followed.
void sweep_home(const std::string& home) {
  FolderFd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home_fd.valid()) return;
  remove_leftover_temps(home_fd.get());
  FolderFd app(::openat(home_fd.get(), "app", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (app.valid()) remove_leftover_temps(app.get());
}

}  // namespace

Result<std::shared_ptr<Node>> open_node(NodeConfig config, Store store) {
  if (Status made = core::ensure_home_dirs(store.home); !made) return fail(made.error());
  auto node = std::make_shared<Node>(std::move(config), std::move(store));
  sweep_home(node->home());
  const std::uint64_t now = unix_now();
  node->signed_jobs_seen().attach(join_path(node->home(), kSeenRunsFile), now);
  node->tool_calls_seen().attach(join_path(node->home(), kSeenCallsFile), now);
  const std::string runs = node->runs_folder();
  empty_trash(node->home(), runs);
  for (const std::string& name : list_folder(runs)) {
    std::shared_ptr<HeldRun> run = take_back_run(*node, runs, name);
    MutexLock table(node->table_mutex);  // no other thread has the node yet
    if (run) node->held_runs.emplace(utf8_lossy(name), std::move(run));
  }
  return node;
}

std::shared_ptr<HeldRun> find_active_run(Node& node, const std::string& run_id) {
  MutexLock table(node.table_mutex);
  auto found = node.held_runs.find(run_id);
  return found == node.held_runs.end() ? nullptr : found->second;
}

void remove_run_folder(const std::string& folder) {
  if (folder.empty()) return;
  // The whole folder goes: what the worker left in it is of no use once the server has
  // the run, and folders left behind would pile up with every run.
  if (Status removed = remove_tree(parent_path(folder), file_name(folder)); !removed)
    core::log_warn("could not remove the run folder " + removed.error());
}

std::string move_to_trash(const std::string& home, const std::string& folder) {
  if (folder.empty()) return {};
  const std::string name = file_name(folder);
  const std::string trash = join_path(home, kTrashFolder);
  const std::string unique = new_unique_id(name);  // the same id may be trashed twice
  (void)::mkdir(trash.c_str(), 0700);
  std::string target = join_path(trash, unique);
  if (::rename(folder.c_str(), target.c_str()) == 0) return target;
  if (errno == ENOENT) return {};
  // A trash on another file system (or none at all): a dotted name in the runs folder is
  // no run either, and a rename within one folder cannot cross file systems.
  target = join_path(parent_path(folder), ".trash-" + unique);
  if (::rename(folder.c_str(), target.c_str()) == 0) return target;
  core::log_warn("could not move the run folder " + folder + " away: " + system_error_text(errno));
  return folder;
}

bool is_active(const HeldRun& run) {
  MutexLock hold(run.lock);
  return !run.outcome.has_value();
}

namespace {

// Takes a held run out of the table and its folder out of the runs folder, in one step
// while the table lock is held, so that a restart or a new job of the same id never meets
// half of it; returns where the folder went.
std::string take_out_of_table(Node& node, const std::string& run_id)
    VELMORA_REQUIRES(node.table_mutex) {
  auto found = node.held_runs.find(run_id);
  std::shared_ptr<HeldRun> run = std::move(found->second);
  node.held_runs.erase(found);
  return move_to_trash(node.home(), run->folder);
}

}  // namespace

bool forget_run(Node& node, const std::string& run_id) {
  std::shared_ptr<HeldRun> active;
  std::string moved;
  {
    MutexLock table(node.table_mutex);
    auto found = node.held_runs.find(run_id);
    if (found == node.held_runs.end()) return false;
    if (is_active(*found->second)) {
      active = found->second;
    } else {
      moved = take_out_of_table(node, run_id);
    }
  }
  if (active) {
    // A run that is still working is stopped (nothing of it would be reported any more),
    // and without the table lock: killing a process tree may take seconds, which would
    // stall every send pass and the receive loop. The run stays in the table meanwhile, so
    // that a job of the same id meets the whole held run (and is answered as one the node
    // holds), never a folder half gone; and its worker is dead before the folder leaves
    // the runs folder, so that it cannot write by path into the folder of a new run of the
    // same id.
    cancel_run(*active->handle);
    MutexLock table(node.table_mutex);
    auto found = node.held_runs.find(run_id);
    // Forgotten by another thread while this one was stopping it.
    if (found == node.held_runs.end() || found->second != active) return false;
    moved = take_out_of_table(node, run_id);
  }
  stop_point(kStopInCleanup);
  // The slow part, without the table lock.
  remove_run_folder(moved);
  return true;
}

void cancel_all_runs(Node& node) {
  // The runs to stop are taken under the table lock and stopped after it is let go: each
  // kill may take seconds, and the table must stay free for the send passes meanwhile.
  std::vector<std::shared_ptr<HeldRun>> active;
  {
    MutexLock table(node.table_mutex);
    for (const auto& [run_id, run] : node.held_runs) {
      if (is_active(*run)) active.push_back(run);
    }
  }
  for (const std::shared_ptr<HeldRun>& run : active) cancel_run(*run->handle);
}

void resend_report(Node& node, HeldRun& run) {
  {
    MutexLock hold(run.lock);
    run.send_pos = 0;
    run.finished_sent = false;
  }
  node.send_signal().bump();
}

bool acknowledge_run(Node& node, const std::string& run_id, std::uint64_t next_seq, bool finished) {
  if (finished) return forget_run(node, run_id);
  std::shared_ptr<HeldRun> run = find_active_run(node, run_id);
  if (!run) return false;
  {
    MutexLock hold(run->lock);
    const std::uint64_t pos = std::min<std::uint64_t>(next_seq, run->events.count());
    // What the server has of the events held only in memory need not be held any more.
    run->events.confirm(pos);
    // The usual confirmation, of what went out and with the end not yet sent, changes
    // nothing: the sender is not woken for it.
    if (pos == run->send_pos && !run->finished_sent) return false;
    if (run->finished_sent) {
      // The server asks for `finished` again: it goes out again, but after a pause that
      // grows with each such request, so that a server that never takes it is not flooded.
      run->finished_pause = run->finished_pause.count() == 0
                                ? kFinishedFirstPause
                                : std::min(run->finished_pause * 2, kFinishedLongestPause);
      run->finished_not_before = std::chrono::steady_clock::now() + run->finished_pause;
    }
    run->send_pos = pos;
    run->finished_sent = false;
  }
  node.send_signal().bump();
  return false;
}

void store_unstored_outcomes(Node& node) {
  // Under the table lock, so that a run confirmed meanwhile never gets a file again in a
  // folder that a new run of its id may own.
  MutexLock table(node.table_mutex);
  for (const auto& [id, run] : node.held_runs) {
    std::string text;
    {
      MutexLock hold(run->lock);
      if (!run->outcome_unstored || !run->outcome) continue;
      text = proto::outcome_to_json(*run->outcome);
    }
    Result<FolderFd> folder =
        open_own_folder(parent_path(run->folder), file_name(run->folder), /*create=*/false);
    if (!folder) continue;
    if (!write_file_in_atomic(folder->get(), run->folder, kOutcomeFile, text)) continue;
    MutexLock hold(run->lock);
    run->outcome_unstored = false;
  }
}

std::uint64_t active_run_count(Node& node) {
  MutexLock table(node.table_mutex);
  return node.held_runs.size();
}

std::uint32_t running_run_count(Node& node) {
  MutexLock table(node.table_mutex);
  std::uint32_t count = 0;
  for (const auto& [id, run] : node.held_runs) {
    if (is_active(*run)) ++count;
  }
  return count;
}

std::vector<proto::RunState> list_active_runs(Node& node) {
  std::vector<proto::RunState> states;
  MutexLock table(node.table_mutex);
  for (const auto& [id, run] : node.held_runs) {
    MutexLock hold(run->lock);
    states.push_back(
        {id, static_cast<std::int64_t>(run->events.count()), run->outcome.has_value()});
  }
  return states;
}

}  // namespace velmora::node
