#include "core/proto/node_policy.h"

#include "core/proto/read_kit.h"

namespace velmora::proto {
namespace {

constexpr std::string_view kKeys[] = {"allowed_workspace_roots", "deny_tools",
                                      "force_sandbox",           "min_approval",
                                      "max_timeout_secs",        "allowed_agents"};
constexpr RecordShape kShape{"a node policy (object or array)", kKeys, 6, true};

void write_list(JsonWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& s : list) w.string(s);
  w.end_array();
}

}  // namespace

NodePolicy default_node_policy() { return NodePolicy{}; }

Result<NodePolicy> read_node_policy(StrictValue&& value) {
  NodePolicy out = default_node_policy();
  auto set = [&](std::size_t index, StrictValue& v) -> Status {
    switch (index) {
      case 0: return take_text_list(v, out.allowed_workspace_roots);
      case 1: return take_text_list(v, out.deny_tools);
      case 2: return take_text(v, out.force_sandbox);
      case 3: return take_text(v, out.min_approval);
      case 4: return take_u64(v, out.max_timeout_secs);
      default: return take_text_list(v, out.allowed_agents);
    }
  };
  Result<std::uint32_t> given = read_record_fields({&value}, kShape, set);
  if (!given) return fail(std::move(given).error());
  return out;
}

Result<NodePolicy> parse_node_policy(std::string_view text) {
  return read_whole_text<NodePolicy>(text, read_node_policy);
}

void write_node_policy(JsonWriter& w, const NodePolicy& p) {
  w.begin_object();
  w.key("allowed_workspace_roots");
  write_list(w, p.allowed_workspace_roots);
  w.key("deny_tools");
  write_list(w, p.deny_tools);
  w.key("force_sandbox");
  w.string(p.force_sandbox);
  w.key("min_approval");
  w.string(p.min_approval);
  w.key("max_timeout_secs");
  w.unsigned_number(p.max_timeout_secs);
  w.key("allowed_agents");
  write_list(w, p.allowed_agents);
  w.end_object();
}

}  // namespace velmora::proto
