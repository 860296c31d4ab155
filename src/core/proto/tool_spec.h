// ToolSpec: the signed payload of a `signed_tool` message, one tool call the server asks
// this node to run. Read only; every key is optional (empty texts, 0, `mcp` null); null is
// refused except for `mcp`, which keeps any JSON value whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/strict_json.h"

namespace velmora::proto {

struct ToolSpec {
  std::string call_id;
  std::string node_id;
  std::uint64_t expires_at = 0;  // absent (0): already expired
  std::string kind;              // "command", "mcp" or "mcp_check"; read unchecked
  std::string command;
  std::uint64_t timeout_secs = 0;
  Json mcp;  // null unless given

  bool operator==(const ToolSpec&) const = default;
};

// One record from a parsed value (object or array form); its texts are moved out of the
// tree, which the reader takes.
Result<ToolSpec> read_tool_spec(StrictValue&& value);

// The payload text exactly as signed; only white space may follow the record.
Result<ToolSpec> parse_tool_spec(std::string_view text);

}  // namespace velmora::proto
