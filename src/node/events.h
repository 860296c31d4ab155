// A run's event log: every event of the run is numbered ("seq") and stamped ("ts") here,
// then handed to the run's sink, which appends it to node-events.jsonl, shows it on the
// console and queues it for the server, all in one order.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace velmora::node {

class Node;
struct HeldRun;

// Called with each finished event and its compact text (sorted keys).
using EventSink = std::function<void(const Json& event, const std::string& text)>;

class EventLog {
 public:
  void set_sink(EventSink sink);
  // Sets "seq" and "ts" on an object, then delivers it.
  void append(Json event);
  // The number of events appended: the next "seq". Only the count is kept; the events
  // themselves live in the sink's file and the held run.
  std::size_t size() const;

 private:
  mutable std::mutex list_mutex_;
  std::size_t count_ = 0;
  std::mutex sink_mutex_;
  EventSink sink_;
};

// {"type": "error", "message": m} and friends.
Json error_event(const std::string& message);
Json note_event(const std::string& text);

// The run's sink: the event file (fd, -1 for none; owned), the console, the held run's
// events and the node's send signal.
EventSink make_run_sink(const std::string& run_id, std::shared_ptr<HeldRun> run,
                        std::shared_ptr<Node> node, int file_fd);

}  // namespace velmora::node
