#include "node/runs/events.h"

#include <unistd.h>

#include <cerrno>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/utf8.h"
#include "core/nodelog.h"
#include "node/runs/event_line.h"
#include "node/runs/render.h"
#include "node/state/state.h"

namespace velmora::node {

const Json& EventRecord::value() const {
  if (value_ != nullptr) return *value_;
  if (!parsed_) parsed_ = parse_json(text_).value_or(Json());
  return *parsed_;
}

void EventLog::set_sink(EventSink sink, SinkGrouping grouping) {
  MutexLock hold(sink_mutex_);
  sink_ = std::move(sink);
  grouping_ = std::move(grouping);
}

void EventLog::group_step(GroupStep step) {
  MutexLock hold(sink_mutex_);
  if (grouping_) grouping_(step);
}

EventLog::Group::Group(EventLog& log) : log_(log) { log_.group_step(GroupStep::begin); }

EventLog::Group::~Group() { log_.group_step(GroupStep::end); }

void EventLog::flush() { group_step(GroupStep::flush); }

namespace {

std::string cut_text(const std::string& text) {
  // The cut never splits a character.
  const std::string_view kept = cut_at_char_boundary(text, kEventTextLimit);
  return std::string(kept) + " … [cut by the node: " + std::to_string(text.size()) +
         " bytes, over its limit of " + std::to_string(kEventTextLimit) + " bytes per text]";
}

// Redacts and cuts every text value of the event (keys are left as they are).
void scrub(Json& value, const std::vector<std::string>& secrets) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    if (!secrets.empty()) text = redact_texts(std::move(text), secrets);
    if (text.size() > kEventTextLimit) text = cut_text(text);
  } else if (value.is_array() || value.is_object()) {
    for (Json& member : value) scrub(member, secrets);
  }
}

}  // namespace

std::string redact_texts(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < kMinSecretBytes) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 10))
      text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

void EventLog::set_secrets(std::vector<std::string> secrets) {
  MutexLock list(list_mutex_);
  secrets_ = std::move(secrets);
}

void EventLog::set_health(std::shared_ptr<const RecordHealth> health) {
  MutexLock list(list_mutex_);
  health_ = std::move(health);
}

namespace {

bool is_end_event(const Json& event) {
  if (!event.is_object()) return false;
  const Json& type = json_member(event, "type");
  return type.is_string() &&
         (type.get<std::string>() == "done" || type.get<std::string>() == "error");
}

}  // namespace

void EventLog::append(Json event) {
  // The list lock is held through delivery, so that the numbering, the file's lines and
  // the held run's events agree even when several threads append.
  MutexLock list(list_mutex_);
  if (is_end_event(event)) note_unwritten_before_end();
  deliver(event);
}

// A run's end is its last event: what the node has to say about its record goes before it.
// What is waiting is written first, so that a failed write among it is known.
void EventLog::note_unwritten_before_end() {
  if (!health_ || noted_unwritten_) return;
  group_step(GroupStep::flush);
  std::optional<std::string> failure = health_->failure();
  if (!failure) return;
  noted_unwritten_ = true;
  Json note = note_event(unwritten_events_note(*failure));
  deliver(note);
}

void EventLog::deliver(Json& event) {
  if (event.is_object()) {
    event["seq"] = count_;
    event["ts"] = unix_now();
  }
  // Secrets are taken out before the one serialisation; without any, only an oversized
  // text makes a second one necessary.
  if (!secrets_.empty()) scrub(event, secrets_);
  std::string text = to_json_text(event);
  if (secrets_.empty() && text.size() > kEventTextLimit) {
    scrub(event, secrets_);
    text = to_json_text(event);
  }
  {
    MutexLock hold(sink_mutex_);
    if (sink_) sink_(EventRecord(text, &event));
  }
  ++count_;
}

namespace {

// Whether scrubbing may change a line: a text value may be over the limit, or a secret
// may be in one. A secret without characters that JSON escapes is in a text value only if
// it is in the line's bytes as they are (the line escapes nothing else).
bool may_need_scrub(std::string_view line, const std::vector<std::string>& secrets) {
  if (line.size() > kEventTextLimit) return true;
  for (const std::string& secret : secrets) {
    if (secret.size() < kMinSecretBytes) continue;
    for (unsigned char c : secret) {
      if (c < 0x20 || c == '"' || c == '\\') return true;
    }
    if (line.find(secret) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool EventLog::append_line(std::string_view line, const EventLine& read) {
  MutexLock list(list_mutex_);
  if (may_need_scrub(line, secrets_)) return false;
  const std::string text = numbered_event_text(read, count_, unix_now());
  {
    MutexLock hold(sink_mutex_);
    if (sink_) sink_(EventRecord(text, nullptr));
  }
  ++count_;
  return true;
}

void RecordHealth::failed(const std::string& why) {
  MutexLock hold(mutex_);
  if (!failure_) failure_ = why;
}

std::optional<std::string> RecordHealth::failure() const {
  MutexLock hold(mutex_);
  return failure_;
}

std::size_t EventLog::size() const {
  MutexLock list(list_mutex_);
  return count_;
}

Json note_event(const std::string& text) { return Json{{"type", "note"}, {"text", text}}; }

std::string unwritten_events_note(const std::string& why) {
  return "the node could not write this run's events to its disk (" + why +
         "); the server still gets every event, but a restart of the node before the server "
         "has them loses those not on disk";
}

namespace {

// The texts go to the held run, which appends them to the event file (a group in one
// write) and wakes the sender once per write; without a file they are held in memory.
struct RunSink {
  std::string run_id;
  std::shared_ptr<HeldRun> run;
  std::shared_ptr<Node> node;
  bool recording = false;
  Mutex render_mutex;
  RenderState render VELMORA_GUARDED_BY(render_mutex);

  ~RunSink() {
    // Every line is in the file before the run's end can be reported.
    if (recording) run->events.stop_recorder();
  }

  void deliver(const EventRecord& event) {
    if (core::log_level() != core::LogLevel::quiet) {
      MutexLock hold(render_mutex);
      render_worker_event(run_id, event.value(), render);
    }
    if (recording) {
      run->events.append(event.text());
      return;
    }
    run->events.push_back(event.text());
    node->send_signal().bump();
  }
};

// A failed write loses the lines on disk only, never the events: they are held in memory
// for the server, and the run's end notes it once. It is logged once. A write wakes the
// sender once its lines are in the file.
RecorderHooks recorder_hooks(const std::string& run_id, const std::shared_ptr<Node>& node,
                             std::shared_ptr<RecordHealth> health, std::string file_path,
                             const std::string& folder) {
  RecorderHooks hooks;
  hooks.recorded = [node] { node->send_signal().bump(); };
  // Events held in memory are numbered beyond the file: the receipt's room keeps how far, so
  // that a restart never numbers an event the server may hold.
  if (!folder.empty()) {
    auto keeper = std::make_shared<NumberingKeeper>(folder);
    hooks.held = [keeper](const NumberingMark& mark) { (void)keeper->store(mark); };
  }
  hooks.write_failed = [run_id, health = std::move(health),
                        file_path = std::move(file_path)](int error) {
    const std::string why = file_path + ": " + system_error_text(error);
    core::log_error("run " + core::short_run_id(run_id) + "  could not write its events to disk: " +
                    why + "; they go to the server from memory until it has them");
    if (health) health->failed(why);
  };
  return hooks;
}

}  // namespace

namespace {

std::shared_ptr<RunSink> new_run_sink(const std::string& run_id, std::shared_ptr<HeldRun> run,
                                      std::shared_ptr<Node> node, int file_fd,
                                      std::shared_ptr<RecordHealth> health, std::string file_path) {
  auto sink = std::make_shared<RunSink>();
  sink->run_id = run_id;
  sink->run = std::move(run);
  sink->node = std::move(node);
  if (file_fd >= 0) {
    sink->run->events.start_recorder(file_fd,
                                     recorder_hooks(run_id, sink->node, std::move(health),
                                                    std::move(file_path), sink->run->folder),
                                     sink->run->folder);
    sink->recording = true;
  }
  return sink;
}

}  // namespace

EventSink make_run_sink(const std::string& run_id, std::shared_ptr<HeldRun> run,
                        std::shared_ptr<Node> node, int file_fd,
                        std::shared_ptr<RecordHealth> health, std::string file_path) {
  auto sink = new_run_sink(run_id, std::move(run), std::move(node), file_fd, std::move(health),
                           std::move(file_path));
  return [sink](const EventRecord& event) { sink->deliver(event); };
}

void attach_run_sink(EventLog& log, const std::string& run_id, std::shared_ptr<HeldRun> run,
                     std::shared_ptr<Node> node, int file_fd, std::shared_ptr<RecordHealth> health,
                     std::string file_path) {
  log.set_health(health);
  auto sink = new_run_sink(run_id, std::move(run), std::move(node), file_fd, std::move(health),
                           std::move(file_path));
  // Only the sink's file groups; without one each event is held and sent as it comes.
  std::weak_ptr<RunSink> grouped = sink;
  log.set_sink([sink](const EventRecord& event) { sink->deliver(event); },
               [grouped](GroupStep step) {
                 std::shared_ptr<RunSink> live = grouped.lock();
                 if (!live || !live->recording) return;
                 HeldEvents& events = live->run->events;
                 if (step == GroupStep::begin)
                   events.begin_group();
                 else if (step == GroupStep::end)
                   events.end_group();
                 else
                   events.flush();
               });
}

}  // namespace velmora::node
