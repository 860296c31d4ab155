/*
 * Reads, parses and writes NodePolicy through one field table. The reader starts from
 * default_node_policy(), so any key left out keeps its default (min_approval "auto",
 * max_timeout_secs 0), and so does any trailing value a short array omits. The writer walks the
 * same table, so the six keys come out in table order.
 */
#include "core/proto/node_policy.h"

#include "core/proto/record_table.h"

namespace velmora::proto {
namespace {

constexpr Field<NodePolicy> kFields[] = {
    field<&NodePolicy::allowed_workspace_roots>("allowed_workspace_roots", Need::kOptional),
    field<&NodePolicy::deny_tools>("deny_tools", Need::kOptional),
    field<&NodePolicy::force_sandbox>("force_sandbox", Need::kOptional),
    field<&NodePolicy::min_approval>("min_approval", Need::kOptional),
    field<&NodePolicy::max_timeout_secs>("max_timeout_secs", Need::kOptional),
    field<&NodePolicy::allowed_agents>("allowed_agents", Need::kOptional),
};
static_assert(all_readable(kFields) && all_writable(kFields));
// true allows a short array: [["/srv"]] sets only allowed_workspace_roots and keeps the other five
// defaults, while a seven-element array is refused at its seventh element.
constexpr Record<NodePolicy> kRecord{"a node policy (object or array)", kFields, true};

}  // namespace

NodePolicy default_node_policy() { return NodePolicy{}; }

Result<NodePolicy> read_node_policy(StrictValue&& value) {
  return record_from(std::move(value), kRecord, default_node_policy());
}

Result<NodePolicy> parse_node_policy(std::string_view text) {
  return read_whole_text<NodePolicy>(text, read_node_policy);
}

void write_node_policy(JsonWriter& w, const NodePolicy& p) { write_record(w, kRecord, p); }

}  // namespace velmora::proto
