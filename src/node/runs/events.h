// A run's event log: every event of the run is numbered ("seq") and stamped ("ts") here,
// then handed to the run's sink, which appends it to node-events.jsonl, shows it on the
// console and queues it for the server, all in one order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "node/record/closing.h"
#include "node/state/state.h"

namespace velmora::node {

class Node;
struct HeldRun;
class RecordHealth;

struct EventLine;

// A finished event as its sink gets it: its compact text (sorted keys) and its value. The
// value of a line numbered by splicing (event_line.h) is read from the text only when a
// sink asks for it.
class EventRecord {
 public:
  EventRecord(const std::string& text, const Json* value) : text_(text), value_(value) {}
  EventRecord(const EventRecord&) = delete;
  EventRecord& operator=(const EventRecord&) = delete;

  const std::string& text() const { return text_; }
  const Json& value() const;

 private:
  const std::string& text_;
  const Json* value_;
  mutable std::optional<Json> parsed_;
};

// Called with each finished event.
using EventSink = std::function<void(const EventRecord& event)>;
// Told where a group of appends begins and ends, and when what a group holds so far must
// be written now (before the appending thread waits for someone).
enum class GroupStep { begin, end, flush };
using SinkGrouping = std::function<void(GroupStep step)>;

// What one event may carry: a text value longer than this is cut to its first
// kEventTextLimit bytes (at a character boundary) followed by a marker naming its size,
// so that an enormous model reply or tool output cannot fill the daemon's memory.
inline constexpr std::size_t kEventTextLimit = 256 * 1024;

// Secrets that must not leave in events: each occurrence becomes "[redacted]". Values
// shorter than kMinSecretBytes are ignored (they would blank ordinary words).
inline constexpr std::size_t kMinSecretBytes = 6;
std::string redact_texts(std::string text, const std::vector<std::string>& secrets);

class EventLog {
 public:
  void set_sink(EventSink sink, SinkGrouping grouping = {});
  // Texts that are replaced by "[redacted]" in every later event.
  void set_secrets(std::vector<std::string> secrets);
  // Read without the lock: the secrets are set before the worker starts and read after it
  // ended, when no other thread appends.
  const std::vector<std::string>& secrets() const VELMORA_NO_THREAD_SAFETY_ANALYSIS {
    return secrets_;
  }
  // Where the sink tells of a failed write: before the run's end (a `done` or `error`
  // event) the log says once, in a note of its own, that its events are not all on disk.
  void set_health(std::shared_ptr<const RecordHealth> health);
  // Sets "seq" and "ts" on an object, then delivers it.
  void append(Json event);
  // The same for a worker's line read by read_event_line, numbered by splicing; false,
  // with nothing appended, when a secret or an oversized text may be in it (the caller then
  // appends its value, which is scrubbed).
  bool append_line(std::string_view line, const EventLine& read);
  // The number of events appended: the next "seq". Only the count is kept; the events
  // themselves live in the sink's file and the held run.
  std::size_t size() const;

  // The events appended while a Group lives (on any thread) reach the sink's file in one
  // write when it ends; they are numbered and delivered in order as always.
  class Group {
   public:
    explicit Group(EventLog& log);
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

   private:
    EventLog& log_;
  };
  // Writes what an open group holds so far: before a wait that the server must hear of.
  void flush();

 private:
  void group_step(GroupStep step) VELMORA_EXCLUDES(sink_mutex_);
  void deliver(Json& event) VELMORA_REQUIRES(list_mutex_) VELMORA_EXCLUDES(sink_mutex_);
  void note_unwritten_before_end() VELMORA_REQUIRES(list_mutex_) VELMORA_EXCLUDES(sink_mutex_);

  // Held while an event is numbered and delivered, then the sink's lock inside it. A thread
  // holding either takes no lock of the table or a run (node/README.md).
  mutable Mutex list_mutex_ VELMORA_ACQUIRED_AFTER(Node::table_mutex, HeldRun::lock)
      VELMORA_ACQUIRED_BEFORE(sink_mutex_);
  std::size_t count_ VELMORA_GUARDED_BY(list_mutex_) = 0;
  Mutex sink_mutex_ VELMORA_ACQUIRED_AFTER(Node::table_mutex, HeldRun::lock);
  EventSink sink_ VELMORA_GUARDED_BY(sink_mutex_);
  SinkGrouping grouping_ VELMORA_GUARDED_BY(sink_mutex_);
  std::vector<std::string> secrets_ VELMORA_GUARDED_BY(list_mutex_);
  std::shared_ptr<const RecordHealth> health_ VELMORA_GUARDED_BY(list_mutex_);
  bool noted_unwritten_ VELMORA_GUARDED_BY(list_mutex_) = false;
};

// Whether every event of a run reached its file; the text of the first failure.
class RecordHealth {
 public:
  void failed(const std::string& why);  // keeps the first failure
  std::optional<std::string> failure() const;

 private:
  mutable Mutex mutex_;
  std::optional<std::string> failure_ VELMORA_GUARDED_BY(mutex_);
};

Json note_event(const std::string& text);

// What the run is told, once, when its events could not all be written to its event file
// (`why`: the file and the system's reason).
std::string unwritten_events_note(const std::string& why);

// The run's sink: the console, and the held run's events, which are appended to the event
// file (fd, -1 for none; owned by the held run from here on), a group of them in one
// write, waking the node's sender once per write.
// A failed write is logged at ERROR once and noted in `health` (when given); the events go
// on to the server from memory (held_events.h says how much of them it keeps).
EventSink make_run_sink(const std::string& run_id, std::shared_ptr<HeldRun> run,
                        std::shared_ptr<Node> node, int file_fd,
                        std::shared_ptr<RecordHealth> health = nullptr,
                        std::string file_path = "node-events.jsonl");
// The same sink set on `log`, with its groups written together, and `health` told to the
// log so that its note of a failed write comes before the run's end.
void attach_run_sink(EventLog& log, const std::string& run_id, std::shared_ptr<HeldRun> run,
                     std::shared_ptr<Node> node, int file_fd,
                     std::shared_ptr<RecordHealth> health = nullptr,
                     std::string file_path = "node-events.jsonl");

}  // namespace velmora::node
