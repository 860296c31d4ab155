// FromNode: the node's messages to the server. Each is written as one compact JSON object,
// `type` first, then the kind's fields in declaration order; generic values (the events of
// an `event` message) keep their keys in ascending byte order. Writing never fails: every
// value is a text, a number, a boolean, a list or a record of these, and invalid UTF-8 in
// a text is written as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/strict_json_writer.h"
#include "base/version.h"
#include "core/proto/outcome.h"

namespace velmora::proto {

inline constexpr std::uint32_t kProtocolVersion = 1;
// The version the hello announces: the programs' own.
inline constexpr const char* kAgentVersion = kVersion;

// One run the node holds, in `hello`.
struct RunState {
  std::string run_id;
  std::int64_t events = 0;  // events held; never negative
  bool finished = false;    // the run has ended and its outcome is held

  bool operator==(const RunState&) const = default;
};

// The machine's facts, in `hello`.
struct MachineInfo {
  std::string hostname;
  std::string os;
  std::string kernel;
  std::string arch;
  std::string cpu_model;
  std::uint32_t cpu_cores = 0;
  std::uint64_t mem_total = 0;
  std::uint64_t mem_available = 0;
  std::uint64_t disk_total = 0;
  std::uint64_t disk_free = 0;
  std::string disk_path;
  std::vector<std::string> ips;
  std::uint64_t uptime_secs = 0;
  std::string user;
  bool container = false;

  bool operator==(const MachineInfo&) const = default;
};

// The kinds, declared outside FromNode so that their default member values are usable
// before FromNode is complete.
namespace from_node {

struct Hello {
  std::string node_id;
  std::string credential;  // a secret
  std::uint32_t protocol_version = kProtocolVersion;
  std::string agent_version = kAgentVersion;
  std::vector<std::string> labels;
  std::uint32_t slots = 0;
  std::vector<RunState> runs;  // ascending byte order of run_id, by the caller
  bool signed_jobs = false;
  std::optional<MachineInfo> machine;  // written as null when absent
};
struct Heartbeat {
  std::uint32_t active = 0;
};
struct Event {
  std::string run_id;
  std::int64_t first_seq = 0;
  std::vector<Json> events;
  // Events the node already holds as compact JSON text (its event file's lines), written
  // after `events`, byte for byte.
  std::vector<std::string> event_texts;
};
struct Finished {
  std::string run_id;
  Outcome outcome;
};
struct ToolResult {
  std::string call_id;
  bool ok = false;
  std::string text;
};

}  // namespace from_node

struct FromNode {
  using Hello = from_node::Hello;
  using Heartbeat = from_node::Heartbeat;
  using Event = from_node::Event;
  using Finished = from_node::Finished;
  using ToolResult = from_node::ToolResult;

  std::variant<Hello, Heartbeat, Event, Finished, ToolResult> message;
};

void write_run_state(JsonWriter& writer, const RunState& state);
void write_machine(JsonWriter& writer, const MachineInfo& machine);

// The message's JSON text, byte for byte what write_from_node sends.
std::string encode_from_node(const FromNode& message);
// The same text written into `out` (its earlier text replaced, its memory kept).
void encode_from_node(const FromNode& message, std::string& out);

// A buffer for one message's text, kept by the calling thread between its messages, so
// that a thread sending message after message (a backlog of events goes out in messages
// of up to a megabyte) writes each into memory already at hand instead of allocating and
// growing a new one. Taking leaves the thread none, so a nested take gets a new buffer.
std::string take_message_buffer();
// Keeps `buffer` for the thread's next message, unless it has grown beyond what is worth
// keeping between messages.
void keep_message_buffer(std::string buffer);

// Writes the message and hands the text to the link's `send` (any type with a
// `send(std::string)` or `send(std::string_view)` that returns a Status); the link's
// failure, if any.
template <class Link>
Status write_from_node(Link& link, const FromNode& message) {
  std::string text = take_message_buffer();
  encode_from_node(message, text);
  Status sent = link.send(text);
  keep_message_buffer(std::move(text));
  return sent;
}

}  // namespace velmora::proto
