#include "core/proto/tool_spec.h"

#include "core/proto/read_kit.h"

namespace velmora::proto {
namespace {

constexpr std::string_view kKeys[] = {"call_id", "node_id",      "expires_at", "kind",
                                      "command", "timeout_secs", "mcp"};
constexpr RecordShape kShape{"a tool call record (object or array)", kKeys, 7, true};

}  // namespace

Result<ToolSpec> read_tool_spec(StrictValue&& value) {
  ToolSpec out;
  auto set = [&](std::size_t index, StrictValue& v) -> Status {
    switch (index) {
      case 0: return take_text(v, out.call_id);
      case 1: return take_text(v, out.node_id);
      case 2: return take_u64(v, out.expires_at);
      case 3: return take_text(v, out.kind);
      case 4: return take_text(v, out.command);
      case 5: return take_u64(v, out.timeout_secs);
      default: return take_generic(v, out.mcp);
    }
  };
  Result<std::uint32_t> given = read_record_fields({&value}, kShape, set);
  if (!given) return fail(std::move(given).error());
  return out;
}

Result<ToolSpec> parse_tool_spec(std::string_view text) {
  return read_whole_text<ToolSpec>(text, read_tool_spec);
}

}  // namespace velmora::proto
