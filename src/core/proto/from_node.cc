/*
 * Writes the node's messages as JSON through field tables. Each message kind has a Record table of
 * its keys and members; write_message puts `type` first and then writes the table's fields in
 * order. Nested records (run states, machine facts, the outcome) are reached through put_value
 * overloads chosen by type. encode_from_node dispatches on the variant, reserves room for event
 * messages up front and writes into the caller's string. A thread-local buffer, handed out by
 * take_message_buffer and kept by keep_message_buffer, lets one thread reuse memory from message
 * to message.
 */
#include "core/proto/from_node.h"

#include "base/strict_json_generic.h"
#include "core/proto/record_table.h"

namespace velmora::proto {

// The writers of the nested records (found by their types).
static void put_value(JsonWriter& w, const std::vector<RunState>& runs) {
  // Each run state is written as its own record, in the caller's order.
  w.begin_array();
  for (const RunState& r : runs) write_run_state(w, r);
  w.end_array();
}

static void put_value(JsonWriter& w, const std::optional<MachineInfo>& machine) {
  if (machine) {
    write_machine(w, *machine);
  } else {
    // An absent machine is written as JSON null, not omitted.
    w.null();
  }
}

static void put_value(JsonWriter& w, const Outcome& outcome) { write_outcome(w, outcome); }

namespace {

constexpr Field<RunState> kRunStateFields[] = {
    field<&RunState::run_id>("run_id", Need::kRequired),
    field<&RunState::events>("events", Need::kRequired),
    field<&RunState::finished>("finished", Need::kRequired),
};
// Compile-time check that every entry's member type has a writer.
static_assert(all_writable(kRunStateFields));
constexpr Record<RunState> kRunState{"a run state", kRunStateFields, false};

constexpr Field<MachineInfo> kMachineFields[] = {
    field<&MachineInfo::hostname>("hostname", Need::kRequired),
    field<&MachineInfo::os>("os", Need::kRequired),
    field<&MachineInfo::kernel>("kernel", Need::kRequired),
    field<&MachineInfo::arch>("arch", Need::kRequired),
    field<&MachineInfo::cpu_model>("cpu_model", Need::kRequired),
    field<&MachineInfo::cpu_cores>("cpu_cores", Need::kRequired),
    field<&MachineInfo::mem_total>("mem_total", Need::kRequired),
    field<&MachineInfo::mem_available>("mem_available", Need::kRequired),
    field<&MachineInfo::disk_total>("disk_total", Need::kRequired),
    field<&MachineInfo::disk_free>("disk_free", Need::kRequired),
    field<&MachineInfo::disk_path>("disk_path", Need::kRequired),
    field<&MachineInfo::ips>("ips", Need::kRequired),
    field<&MachineInfo::uptime_secs>("uptime_secs", Need::kRequired),
    field<&MachineInfo::user>("user", Need::kRequired),
    field<&MachineInfo::container>("container", Need::kRequired),
};
static_assert(all_writable(kMachineFields));
constexpr Record<MachineInfo> kMachine{"machine facts", kMachineFields, false};

using Hello = FromNode::Hello;
constexpr Field<Hello> kHelloFields[] = {
    field<&Hello::node_id>("node_id", Need::kRequired),
    field<&Hello::credential>("credential", Need::kRequired),
    field<&Hello::protocol_version>("protocol_version", Need::kRequired),
    field<&Hello::agent_version>("agent_version", Need::kRequired),
    field<&Hello::labels>("labels", Need::kRequired),
    field<&Hello::slots>("slots", Need::kRequired),
    field<&Hello::runs>("runs", Need::kRequired),
    field<&Hello::signed_jobs>("signed_jobs", Need::kRequired),
    field<&Hello::machine>("machine", Need::kRequired),
};
static_assert(all_writable(kHelloFields));
constexpr Record<Hello> kHello{"a hello message", kHelloFields, false};

using Heartbeat = FromNode::Heartbeat;
constexpr Field<Heartbeat> kHeartbeatFields[] = {
    field<&Heartbeat::active>("active", Need::kRequired),
};
static_assert(all_writable(kHeartbeatFields));
constexpr Record<Heartbeat> kHeartbeat{"a heartbeat message", kHeartbeatFields, false};

using Event = FromNode::Event;
// The generic events, then the texts already held, in one array.
void write_events(JsonWriter& w, const Event& m) {
  w.begin_array();
  for (const Json& e : m.events) write_generic_json(w, e);
  // Each held text is written byte for byte, with no parsing or re-encoding.
  for (const std::string& e : m.event_texts) w.raw_value(e);
  w.end_array();
}
constexpr Field<Event> kEventFields[] = {
    field<&Event::run_id>("run_id", Need::kRequired),
    field<&Event::first_seq>("first_seq", Need::kRequired),
    Field<Event>{"events", Need::kRequired, nullptr, write_events, false, true},
};
static_assert(all_writable(kEventFields));
constexpr Record<Event> kEvent{"an event message", kEventFields, false};

using Finished = FromNode::Finished;
constexpr Field<Finished> kFinishedFields[] = {
    field<&Finished::run_id>("run_id", Need::kRequired),
    field<&Finished::outcome>("outcome", Need::kRequired),
};
static_assert(all_writable(kFinishedFields));
constexpr Record<Finished> kFinished{"a finished message", kFinishedFields, false};

using ToolResult = FromNode::ToolResult;
constexpr Field<ToolResult> kToolResultFields[] = {
    field<&ToolResult::call_id>("call_id", Need::kRequired),
    field<&ToolResult::ok>("ok", Need::kRequired),
    field<&ToolResult::text>("text", Need::kRequired),
};
static_assert(all_writable(kToolResultFields));
constexpr Record<ToolResult> kToolResult{"a tool result message", kToolResultFields, false};

// `type` first, then the kind's fields.
template <class M>
void write_message(JsonWriter& w, const char* type, const Record<M>& record, const M& m) {
  w.begin_object();
  w.key("type");
  w.string(type);
  write_fields(w, record, m);
  w.end_object();
}

// One overload per message kind; std::visit in encode_from_node picks the one matching the
// variant.
void write_body(JsonWriter& w, const Hello& m) { write_message(w, "hello", kHello, m); }
void write_body(JsonWriter& w, const Heartbeat& m) { write_message(w, "heartbeat", kHeartbeat, m); }
void write_body(JsonWriter& w, const Event& m) { write_message(w, "event", kEvent, m); }
void write_body(JsonWriter& w, const Finished& m) { write_message(w, "finished", kFinished, m); }
void write_body(JsonWriter& w, const ToolResult& m) {
  write_message(w, "tool_result", kToolResult, m);
}

}  // namespace

// Also used by the put_value overloads above to write nested run states and machine facts.
void write_run_state(JsonWriter& w, const RunState& r) { write_record(w, kRunState, r); }

void write_machine(JsonWriter& w, const MachineInfo& m) { write_record(w, kMachine, m); }

namespace {

// What an event message's text holds beyond its events: the type, the run id, the
// sequence number and the punctuation.
constexpr std::size_t kEventMessageFrame = 96;

// The text of an event message is written at its full size at once: a batch of a backlog
// holds up to a megabyte of events, which a text grown step by step would copy over and
// over again.
std::size_t expected_size(const Event& m) {
  // Counts 64 bytes per generic event, and each held text plus one for its comma. With a 36-byte
  // run id, 2 events and 3 texts of 100 bytes, the estimate is 96 + 36 + 128 + 303 = 563.
  std::size_t bytes = kEventMessageFrame + m.run_id.size() + m.events.size() * 64;
  for (const std::string& text : m.event_texts) bytes += text.size() + 1;
  return bytes;
}

template <class M>
std::size_t expected_size(const M&) {
  // Other kinds are small and reserve nothing.
  return 0;
}

// The longest buffer a thread keeps for its next message: a batch of events holds about a
// megabyte at most, and a thread that once wrote a much longer message does not keep its
// memory.
constexpr std::size_t kKeptBufferBytes = 2 * 1024 * 1024;

// One per thread, so threads never share or race on it.
thread_local std::string message_buffer;

}  // namespace

void encode_from_node(const FromNode& message, std::string& out) {
  JsonWriter w;
  // The writer takes over `out`'s memory and gives it back through take() at the end.
  w.use_buffer(std::move(out));
  std::visit(
      [&](const auto& m) {
        w.reserve(expected_size(m));
        write_body(w, m);
      },
      message.message);
  out = w.take();
}

std::string encode_from_node(const FromNode& message) {
  std::string text;
  encode_from_node(message, text);
  return text;
}

std::string take_message_buffer() { return std::move(message_buffer); }

void keep_message_buffer(std::string buffer) {
  // A buffer over 2 MiB of capacity is dropped rather than kept.
  if (buffer.capacity() > kKeptBufferBytes) return;
  // The larger buffer is kept: holding 64 KiB and given 1 MiB, the 1 MiB one replaces it.
  if (buffer.capacity() > message_buffer.capacity()) message_buffer = std::move(buffer);
}

}  // namespace velmora::proto
