#include "node/session/session.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <variant>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/text.h"
#include "core/nodelog.h"
#include "core/proto/from_node.h"
#include "core/proto/to_node.h"
#include "node/link/wswire.h"
#include "node/record/closing.h"
#include "node/runs/runner.h"
#include "node/session/intake.h"
#include "node/session/machine.h"
#include "node/session/signing.h"
#include "node/session/toolcall.h"
#include "platform/thread.h"

namespace velmora::node {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kBatchLimit = 200;
// A batch also ends once its texts hold this much, so that a run of large events is never
// read into memory 200 at a time.
constexpr std::size_t kBatchBytes = 1024 * 1024;
constexpr const char* kMiddleDot = " \u00b7 ";

std::thread spawn_or_die(std::string_view name, auto&& body) {
  try {
    return platform::start_thread(name, std::forward<decltype(body)>(body));
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void log_machine(const proto::MachineInfo& m) {
  if (core::log_level() == core::LogLevel::quiet) return;
  core::log_info("machine: " + (m.hostname.empty() ? std::string("?") : m.hostname) + kMiddleDot +
                 (m.os.empty() ? std::string("unknown OS") : m.os) + kMiddleDot +
                 std::to_string(m.cpu_cores) + " CPU" + kMiddleDot + format_size(m.mem_total) +
                 " RAM" + kMiddleDot + format_size(m.disk_free) + " disk free" + kMiddleDot +
                 (m.ips.empty() ? std::string("no IP found") : join_texts(m.ips, ", ")));
}

proto::FromNode make_hello(Node& node) {
  proto::FromNode::Hello hello;
  const NodeConfig& config = node.config();
  hello.node_id = config.node_id;
  hello.credential = config.credential;
  hello.agent_version = config.agent_version;
  hello.labels = config.labels;
  hello.slots = config.slots;
  hello.runs = list_active_runs(node);
  std::sort(hello.runs.begin(), hello.runs.end(),
            [](const proto::RunState& a, const proto::RunState& b) { return a.run_id < b.run_id; });
  hello.signed_jobs = config.server_key.has_value();
  hello.machine = collect_machine(node.home(), node.server_host());
  log_machine(*hello.machine);
  return proto::FromNode{std::move(hello)};
}

// The session's turn lock: one send pass at a time, so that the events of a run leave in
// their order. It comes first in the daemon's lock order (node/README.md): a pass holds it
// while it takes the link's lock and then the table's.
struct SendTurn {
  Mutex mutex VELMORA_ACQUIRED_BEFORE(Node::table_mutex);
};

// What one run has to send now: at most one batch of events from the event file, and
// its end once every event has gone out.
struct RunSend {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::optional<proto::Outcome> outcome;
  bool more = false;  // events are left after this batch
  // When the run's end, held back by its pause, may go out.
  std::optional<Clock::time_point> end_due;
};

RunSend next_send(HeldRun& run) {
  RunSend next;
  MutexLock hold(run.lock);
  const std::uint64_t recorded = run.events.recorded();
  next.first = run.send_pos;
  next.end = std::min<std::uint64_t>(recorded, next.first + kBatchLimit);
  run.send_pos = std::max(next.first, next.end);
  next.more = run.send_pos < recorded;
  // The end goes out only after the last event: none may still wait for the file.
  if (run.send_pos == recorded && !run.finished_sent && run.outcome && !run.events.has_queued()) {
    if (Clock::now() < run.finished_not_before) {
      next.end_due = run.finished_not_before;
    } else {
      next.outcome = *run.outcome;
      run.finished_sent = true;
    }
  }
  return next;
}

// A batch read short by its size: the rest of it, and the run's end, go in the next ones
// (unless a confirmation has moved the run's place meanwhile).
void cut_batch(HeldRun& run, RunSend& next, std::size_t taken) {
  MutexLock hold(run.lock);
  if (run.send_pos == next.end) run.send_pos = next.first + taken;
  if (next.outcome) {
    next.outcome.reset();
    run.finished_sent = false;
  }
  next.more = true;
}

// Sends one batch of each run that has events to send through `write` (false when it
// failed); false when a send failed. `more` tells whether a run has events left beyond this
// pass, `sent` whether events went out.
template <class Write>
bool send_pending(Node& node, Write&& write, bool& more, bool& sent,
                  std::optional<Clock::time_point>* end_due = nullptr) {
  std::vector<std::pair<std::string, std::shared_ptr<HeldRun>>> snapshot;
  {
    MutexLock table(node.table_mutex);
    snapshot.assign(node.held_runs.begin(), node.held_runs.end());
  }
  more = false;
  sent = false;
  for (auto& [run_id, run] : snapshot) {
    RunSend next = next_send(*run);
    if (next.end > next.first) {
      Result<std::vector<std::string>> texts = run->events.read(next.first, next.end, kBatchBytes);
      if (texts && texts->size() < next.end - next.first) cut_batch(*run, next, texts->size());
      if (!texts) {
        core::log_error("run " + core::short_run_id(run_id) +
                        "  could not read its events: " + texts.error());
      } else if (!texts->empty()) {
        proto::FromNode::Event batch;
        batch.run_id = run_id;
        batch.first_seq = static_cast<std::int64_t>(next.first);
        batch.event_texts = std::move(*texts);
        if (!write(proto::FromNode{std::move(batch)})) return false;
        sent = true;
      }
    }
    more = more || next.more;
    if (end_due && next.end_due && (!*end_due || *next.end_due < **end_due))
      *end_due = next.end_due;
    if (next.outcome) {
      proto::FromNode::Finished finished{run_id, std::move(*next.outcome)};
      if (!write(proto::FromNode{std::move(finished)})) return false;
    }
  }
  return true;
}

bool send_pending(Node& node, core::Transport& link, bool& more, bool& sent,
                  std::optional<Clock::time_point>& end_due) {
  return send_pending(
      node,
      [&link](const proto::FromNode& message) { return proto::write_from_node(link, message); },
      more, sent, &end_due);
}

// A pass of the thread that recorded new events, on a link that lets it write without
// waiting (QuickWrite; the threads that write to the link and their lock order:
// node/README.md): it runs only while no other pass runs and the link is free, and
// says whether everything went. What the socket did not take at once, events beyond one
// batch, a link that is busy or broken: the sender thread sees to it.
bool send_directly(Node& node, core::Transport& link, QuickWrite& quick, SendTurn& turn) {
  if (!turn.mutex.try_lock()) return false;
  MutexLock held(turn.mutex, std::adopt_lock);
  if (link.is_closed()) return false;
  bool ok = false;
  bool more = false;
  const bool ran = quick.try_write_now([&](const QuickWrite::Post& post) {
    bool sent = false;
    ok = send_pending(
        node,
        [&post](const proto::FromNode& message) { return post(proto::encode_from_node(message)); },
        more, sent);
  });
  return ran && ok && !more && quick.all_written();
}

// Sends batches back to back while any run has events left; otherwise sleeps until
// events arrive or the next heartbeat is due, which is its only timer. Events that arrive
// while the link is idle go out at once (written by the thread that recorded them when the
// link allows it, see send_directly); those that arrive while a pass is sending wait only
// for its end and then go out together, so a steady stream gathers by itself into as few
// messages as the link's pace needs, and no event waits for a timer. One pass runs at a
// time (`turn`), so that the events of a run leave in their order.
void run_session_sender(std::shared_ptr<Node> node, std::shared_ptr<core::Transport> link,
                        std::shared_ptr<std::atomic<bool>> running, milliseconds interval,
                        std::shared_ptr<SendTurn> turn) {
  QuickWrite* quick = dynamic_cast<QuickWrite*>(link.get());
  Clock::time_point next_heartbeat = Clock::now();
  while (running->load()) {
    if (link->is_closed()) return;
    // Read before the pass: a wake during it makes the wait below return at once.
    std::uint32_t seen;
    bool more = false;
    std::optional<Clock::time_point> end_due;
    {
      MutexLock held(turn->mutex);
      // What a direct pass left to the socket goes first.
      if (quick && !quick->finish_writes()) return;
      if (Clock::now() >= next_heartbeat) {
        proto::FromNode::Heartbeat beat{running_run_count(*node)};
        if (!proto::write_from_node(*link, proto::FromNode{beat})) return;
        next_heartbeat = Clock::now() + interval;
        // Outcomes a full disk kept out of their folders are tried again at this pace.
        store_unstored_outcomes(*node);
      }
      seen = node->send_signal().read();
      bool sent = false;
      if (!send_pending(*node, *link, more, sent, end_due)) return;
    }
    if (more) continue;
    const Clock::time_point wake = end_due ? std::min(*end_due, next_heartbeat) : next_heartbeat;
    const auto until_wake =
        std::chrono::duration_cast<milliseconds>(wake - Clock::now()) + milliseconds(1);
    node->send_signal().wait_change(seen, std::max(until_wake, milliseconds(1)));
  }
}

// Once the node holds no run any more, the memory its runs used goes back to the system.
// The runs' threads each allocated from an arena of their own, and freed memory stays
// resident in those arenas after the threads end: without this a node that drained a few
// busy runs kept more than twice its idle size for good.
void release_memory_when_idle(Node& node) {
  if (active_run_count(node) == 0) ::malloc_trim(0);
}

// One confirmation of the server; true when it let go of a run the node held.
bool confirm_run(Node& node, const std::string& run_id, std::int64_t next_seq, bool finished) {
  return acknowledge_run(node, run_id,
                         static_cast<std::uint64_t>(std::max<std::int64_t>(0, next_seq)), finished);
}

void apply_welcome(Node& node, const proto::ToNode::Welcome& welcome) {
  bool let_go = false;
  for (const std::string& run_id : welcome.forget) let_go = forget_run(node, run_id) || let_go;
  for (const proto::RunAck& ack : welcome.acks)
    let_go = confirm_run(node, ack.run_id, ack.next_seq, ack.finished) || let_go;
  if (let_go) release_memory_when_idle(node);
}

// The run id an unverified payload names unambiguously, read strictly (what stands before
// a fault counts).
std::optional<std::string> claimed_run_id(const std::string& payload) {
  std::vector<std::string> ids;
  proto::add_named_run_ids(std::string_view(payload), ids);
  return proto::one_run_id(std::move(ids));
}

// A refusal of a message whose sender is not proven (no valid signature): told to the
// server once, but the id is neither held nor remembered, so that a forged message can
// never block the genuine run of that id. An id the node holds or has run is left alone.
void refuse_unverified(Node& node, core::Transport& link, const std::optional<std::string>& run_id,
                       const std::string& reason) {
  if (!run_id || find_active_run(node, *run_id) ||
      node.signed_jobs_seen().seen(*run_id, unix_now()))
    return;
  ClosingError closing = closing_error(reason, 0);
  proto::FromNode::Event batch;
  batch.run_id = *run_id;
  batch.first_seq = 0;
  batch.event_texts.push_back(std::move(closing.line));
  if (!proto::write_from_node(link, proto::FromNode{std::move(batch)})) return;
  (void)proto::write_from_node(
      link, proto::FromNode{proto::FromNode::Finished{*run_id, std::move(closing.outcome)}});
}

// A signed job that does not even read as one (no signature, a field of the wrong type) is
// refused like one whose signature fails, so that the server does not wait for an answer
// that would never come; any other unreadable message is dropped.
void on_unreadable(Node& node, core::Transport& link, const proto::RefusedMessage& seen,
                   const std::string& error) {
  if (!node.config().server_key || !seen.signed_job) return;
  core::log_error("received a job that failed signature or address checks: " + error);
  refuse_unverified(node, link, seen.run_id, "refused a job: " + error);
}

void on_signed_job(const std::shared_ptr<Node>& node, core::Transport& link,
                   const proto::ToNode::SignedJob& message) {
  const std::optional<std::string>& key = node->config().server_key;
  if (!key) return;
  if (Status genuine = verify_signature(*key, message.payload, message.signature); !genuine) {
    core::log_error("received a job that failed signature or address checks: " + genuine.error());
    refuse_unverified(*node, link, claimed_run_id(message.payload),
                      "refused a job: " + genuine.error());
    return;
  }
  // The signature is good: the payload is parsed once, and its expiry kept for the replay
  // record.
  std::optional<std::string> run_id;
  Result<SignedJob> job =
      check_signed_job(node->config().node_id, message.payload, unix_now(), &run_id);
  if (!job) {
    core::log_error("received a job that failed signature or address checks: " + job.error());
    // An expired copy of a run the node already ran is a replay: nothing goes out for it.
    if (run_id && !node->signed_jobs_seen().seen(*run_id, unix_now()))
      record_refusal(*node, *run_id, "refused a job: " + job.error());
    return;
  }
  const std::string digest = payload_digest(message.payload);
  // The same message again for a run the server has already confirmed: anything sent under
  // its id would overwrite what the server keeps of the real run. A run the node still
  // holds is answered by intake with its report; a new signature is a new attempt.
  if (!find_active_run(*node, job->job.run_id) &&
      node->signed_jobs_seen().seen_with(job->job.run_id, digest, unix_now())) {
    core::log_error("run " + core::short_run_id(job->job.run_id) +
                    "  ignored a replayed job: this run was already received");
    return;
  }
  SignedReceipt receipt{digest, job->expires_at};
  start_job(node, std::move(job->job), &receipt);
}

void dispatch(const std::shared_ptr<Node>& node, const std::shared_ptr<core::Transport>& link,
              proto::ToNode message) {
  using M = proto::ToNode;
  if (auto* job = std::get_if<M::Job>(&message.message)) {
    if (!node->config().server_key) {
      start_job(node, std::move(job->job));
    } else {
      core::log_error("received an UNSIGNED job for run " + core::short_run_id(job->job.run_id) +
                      ": refused (this node runs only jobs signed by its server)");
      refuse_unverified(*node, *link, job->job.run_id,
                        "refused an unsigned job: this node runs only jobs signed by its server");
    }
  } else if (auto* signed_job = std::get_if<M::SignedJob>(&message.message)) {
    on_signed_job(node, *link, *signed_job);
  } else if (auto* ack = std::get_if<M::Ack>(&message.message)) {
    if (confirm_run(*node, ack->run_id, ack->next_seq, ack->finished))
      release_memory_when_idle(*node);
  } else if (auto* approve = std::get_if<M::Approve>(&message.message)) {
    if (core::log_level() != core::LogLevel::quiet) {
      core::log_info("run " + core::short_run_id(approve->run_id) +
                     "  approval answer from the server: " + approve->reply);
    }
    if (std::shared_ptr<HeldRun> run = find_active_run(*node, approve->run_id)) {
      reply_approval(*run->handle, approve->reply);
    }
  } else if (auto* cancel = std::get_if<M::Cancel>(&message.message)) {
    core::log_warn("run " + core::short_run_id(cancel->run_id) +
                   "  the server asked to stop this run");
    if (std::shared_ptr<HeldRun> run = find_active_run(*node, cancel->run_id)) {
      cancel_run(*run->handle);
    }
  } else if (auto* tool = std::get_if<M::SignedTool>(&message.message)) {
    spawn_or_die("tool call", [node, key = node->config().server_key,
                               payload = std::move(tool->payload),
                               signature = std::move(tool->signature), link]() mutable {
      try {
        handle_tool_call(node, std::move(key), std::move(payload), std::move(signature), link);
      } catch (...) {
        std::fputs("velmora-node: a tool call failed unexpectedly\n", stderr);
      }
    }).detach();
  }
  // welcome and reject during a session change nothing.
}

// The server's welcome, or why the session ends before it: a link error, a rejection, a
// message that does not parse, or no welcome within 10 s.
Result<proto::ToNode::Welcome> wait_for_welcome(core::Transport& link) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  std::optional<proto::ToNode::Welcome> welcome;
  while (!welcome) {
    const milliseconds left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    core::Received got = link.recv(std::max(left, milliseconds(1)));
    if (got.kind == core::Received::Kind::error) return std::move(got.error);
    if (got.kind == core::Received::Kind::timeout) {
      if (Clock::now() >= deadline) return fail("no welcome from the server within 10 s");
      continue;
    }
    Result<proto::ToNode> parsed = proto::parse_to_node(got.text);
    if (!parsed) return fail(parsed.error());
    if (auto* reject = std::get_if<proto::ToNode::Reject>(&parsed->message)) {
      return fail(core::kRejected, "server rejected this node: " + reject->reason +
                                       " (server speaks protocol " +
                                       std::to_string(reject->min_version) + ".." +
                                       std::to_string(reject->max_version) + ", this node " +
                                       std::to_string(proto::kProtocolVersion) + ".." +
                                       std::to_string(proto::kProtocolVersion) + ")");
    }
    if (auto* w = std::get_if<proto::ToNode::Welcome>(&parsed->message)) welcome = std::move(*w);
  }
  return std::move(*welcome);
}

// The session's receive loop: each message the server sends is handled in turn until the
// link ends. A rejection (for example a 401 of the long-poll link) is returned, as it ends
// the daemon; any other failure only ends this session.
Status receive_until_closed(const std::shared_ptr<Node>& node,
                            const std::shared_ptr<core::Transport>& link) {
  while (true) {
    // Only a message or the link's end concerns the receiver (a close from any thread
    // wakes it), so its wait is long: a time-out only starts the next one.
    core::Received got = link->recv(std::chrono::minutes(10));
    if (got.kind == core::Received::Kind::error) {
      if (got.error.kind == core::kRejected) return std::move(got.error);
      return {};
    }
    if (got.kind == core::Received::Kind::timeout) continue;
    proto::RefusedMessage refused;
    Result<proto::ToNode> parsed = proto::parse_to_node(got.text, refused);
    if (parsed) {
      dispatch(node, link, std::move(*parsed));
    } else {
      on_unreadable(*node, *link, refused, parsed.error());
    }
  }
}

}  // namespace

Status run_node_session(std::shared_ptr<Node> node, std::shared_ptr<core::Transport> link) {
  if (Status sent = proto::write_from_node(*link, make_hello(*node)); !sent) {
    return std::move(sent).failure();
  }

  Result<proto::ToNode::Welcome> greeted = wait_for_welcome(*link);
  if (!greeted) return std::move(greeted).failure();
  const proto::ToNode::Welcome& welcome = *greeted;

  apply_welcome(*node, welcome);
  const milliseconds interval(std::max<std::uint64_t>(welcome.heartbeat_ms, 50));
  core::log_info_unfiltered("connected to the server as '" + node->config().node_id + "'" +
                            kMiddleDot + std::to_string(node->config().slots) + " slot(s)" +
                            kMiddleDot + std::to_string(active_run_count(*node)) +
                            " run(s) held from before");

  auto running = std::make_shared<std::atomic<bool>>(true);
  auto turn = std::make_shared<SendTurn>();
  if (auto* quick = dynamic_cast<QuickWrite*>(link.get())) {
    // The node keeps this while the session lasts: it holds the node by address only.
    node->send_signal().set_direct(
        std::make_shared<const SendSignal::Direct>([raw = node.get(), link, quick, turn] {
          return send_directly(*raw, *link, *quick, *turn);
        }));
  }
  std::thread sender = spawn_or_die("session sender", [node, link, running, interval, turn] {
    try {
      run_session_sender(node, link, running, interval, turn);
    } catch (...) {
      // Without its sender the session could not report anything: it ends, and the
      // daemon connects again.
      std::fputs("velmora-node: the session's sender failed; closing the link\n", stderr);
      link->close();
    }
  });

  Status ended = receive_until_closed(node, link);
  node->send_signal().set_direct(nullptr);
  running->store(false);
  node->send_signal().bump();
  sender.join();
  return ended;
}

}  // namespace velmora::node
