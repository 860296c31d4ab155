/*
 * Reads a ToolSpec through one field table in which all seven fields are optional; record_from
 * fills the struct from a strict JSON value in object or array form, and both entry points end in
 * that same call.
 */
#include "core/proto/tool_spec.h"

#include "core/proto/record_table.h"

namespace velmora::proto {
namespace {

constexpr Field<ToolSpec> kFields[] = {
    field<&ToolSpec::call_id>("call_id", Need::kOptional),
    field<&ToolSpec::node_id>("node_id", Need::kOptional),
    field<&ToolSpec::expires_at>("expires_at", Need::kOptional),
    field<&ToolSpec::kind>("kind", Need::kOptional),
    field<&ToolSpec::command>("command", Need::kOptional),
    field<&ToolSpec::timeout_secs>("timeout_secs", Need::kOptional),
    field<&ToolSpec::mcp>("mcp", Need::kOptional),
};
static_assert(all_readable(kFields));
constexpr Record<ToolSpec> kRecord{"a tool call record (object or array)", kFields, true};

}  // namespace

Result<ToolSpec> read_tool_spec(StrictValue&& value) {
  return record_from(std::move(value), kRecord);
}

Result<ToolSpec> parse_tool_spec(std::string_view text) {
  // The text is parsed whole first and the tree is then handed to read_tool_spec, so a payload
  // text and an already parsed value are read by identical rules.
  return read_whole_text<ToolSpec>(text, read_tool_spec);
}

}  // namespace velmora::proto
