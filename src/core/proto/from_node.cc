#include "core/proto/from_node.h"

#include "base/strict_json_generic.h"

namespace velmora::proto {
namespace {

void write_text_list(JsonWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& s : list) w.string(s);
  w.end_array();
}

void write_body(JsonWriter& w, const FromNode::Hello& m) {
  w.key("type");
  w.string("hello");
  w.key("node_id");
  w.string(m.node_id);
  w.key("credential");
  w.string(m.credential);
  w.key("protocol_version");
  w.unsigned_number(m.protocol_version);
  w.key("agent_version");
  w.string(m.agent_version);
  w.key("labels");
  write_text_list(w, m.labels);
  w.key("slots");
  w.unsigned_number(m.slots);
  w.key("runs");
  w.begin_array();
  for (const RunState& r : m.runs) write_run_state(w, r);
  w.end_array();
  w.key("signed_jobs");
  w.boolean(m.signed_jobs);
  w.key("machine");
  if (m.machine) {
    write_machine(w, *m.machine);
  } else {
    w.null();
  }
}

void write_body(JsonWriter& w, const FromNode::Heartbeat& m) {
  w.key("type");
  w.string("heartbeat");
  w.key("active");
  w.unsigned_number(m.active);
}

void write_body(JsonWriter& w, const FromNode::Event& m) {
  w.key("type");
  w.string("event");
  w.key("run_id");
  w.string(m.run_id);
  w.key("first_seq");
  w.signed_number(m.first_seq);
  w.key("events");
  w.begin_array();
  for (const Json& e : m.events) write_generic_json(w, e);
  for (const std::string& e : m.event_texts) w.raw_value(e);
  w.end_array();
}

void write_body(JsonWriter& w, const FromNode::Finished& m) {
  w.key("type");
  w.string("finished");
  w.key("run_id");
  w.string(m.run_id);
  w.key("outcome");
  write_outcome(w, m.outcome);
}

void write_body(JsonWriter& w, const FromNode::ToolResult& m) {
  w.key("type");
  w.string("tool_result");
  w.key("call_id");
  w.string(m.call_id);
  w.key("ok");
  w.boolean(m.ok);
  w.key("text");
  w.string(m.text);
}

}  // namespace

void write_run_state(JsonWriter& w, const RunState& r) {
  w.begin_object();
  w.key("run_id");
  w.string(r.run_id);
  w.key("events");
  w.signed_number(r.events);
  w.key("finished");
  w.boolean(r.finished);
  w.end_object();
}

void write_machine(JsonWriter& w, const MachineInfo& m) {
  w.begin_object();
  w.key("hostname");
  w.string(m.hostname);
  w.key("os");
  w.string(m.os);
  w.key("kernel");
  w.string(m.kernel);
  w.key("arch");
  w.string(m.arch);
  w.key("cpu_model");
  w.string(m.cpu_model);
  w.key("cpu_cores");
  w.unsigned_number(m.cpu_cores);
  w.key("mem_total");
  w.unsigned_number(m.mem_total);
  w.key("mem_available");
  w.unsigned_number(m.mem_available);
  w.key("disk_total");
  w.unsigned_number(m.disk_total);
  w.key("disk_free");
  w.unsigned_number(m.disk_free);
  w.key("disk_path");
  w.string(m.disk_path);
  w.key("ips");
  write_text_list(w, m.ips);
  w.key("uptime_secs");
  w.unsigned_number(m.uptime_secs);
  w.key("user");
  w.string(m.user);
  w.key("container");
  w.boolean(m.container);
  w.end_object();
}

std::string encode_from_node(const FromNode& message) {
  JsonWriter w;
  w.begin_object();
  std::visit([&](const auto& m) { write_body(w, m); }, message.message);
  w.end_object();
  return w.take();
}

}  // namespace velmora::proto
