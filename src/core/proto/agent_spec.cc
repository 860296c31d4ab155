#include "core/proto/agent_spec.h"

#include "core/proto/read_kit.h"

namespace velmora::proto {
namespace {

constexpr std::string_view kKeys[] = {
    "id",          "name",         "description",  "prompt",
    "provider",    "model",        "tools",        "max_steps",
    "temperature", "tool_output_limit", "reasoning_effort", "timeout_secs",
    "approval",    "sandbox",      "network",      "workspace",
    "placement",   "mcp_servers",  "ssh_servers",  "use_registry",
    "created",     "updated"};
constexpr RecordShape kShape{"an agent definition (object or array)", kKeys, 22, true};

Status take_temperature(StrictValue& v, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  Result<double> d = json_take_double(v);
  if (!d) return fail(std::move(d).error());
  out = *d;
  return {};
}

Status take_optional_u32(StrictValue& v, std::optional<std::uint32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::uint32_t n = 0;
  if (Status s = take_u32(v, n); !s) return s;
  out = n;
  return {};
}

Status take_ssh_servers(StrictValue& v, std::vector<SshServer>& out) {
  Result<std::vector<SshServer>> list = ssh_server_from_value(std::move(v));
  if (!list) return fail(std::move(list).error());
  out = std::move(list).value();
  return {};
}

}  // namespace

AgentSpec default_agent_spec() { return AgentSpec{}; }

std::size_t agent_spec_field_id(std::string_view key) { return shape_field_index(kShape, key); }

Result<AgentSpec> read_agent_spec(StrictValue&& value) {
  AgentSpec out = default_agent_spec();
  auto set = [&](std::size_t index, StrictValue& v) -> Status {
    switch (index) {
      case 0: return take_text(v, out.id);
      case 1: return take_text(v, out.name);
      case 2: return take_text(v, out.description);
      case 3: return take_text(v, out.prompt);
      case 4: return take_text(v, out.provider);
      case 5: return take_text(v, out.model);
      case 6: return take_text_list(v, out.tools);
      case 7: return take_u32(v, out.max_steps);
      case 8: return take_temperature(v, out.temperature);
      case 9: return take_optional_u32(v, out.tool_output_limit);
      case 10: return take_text(v, out.reasoning_effort);
      case 11: return take_u64(v, out.timeout_secs);
      case 12: return take_text(v, out.approval);
      case 13: return take_text(v, out.sandbox);
      case 14: return take_flag(v, out.network);
      case 15: return take_text(v, out.workspace);
      case 16: return take_text(v, out.placement);
      case 17: return take_generic(v, out.mcp_servers);
      case 18: return take_ssh_servers(v, out.ssh_servers);
      case 19: return take_flag(v, out.use_registry);
      case 20: return take_u64(v, out.created);
      default: return take_u64(v, out.updated);
    }
  };
  Result<std::uint32_t> given = read_record_fields({&value}, kShape, set);
  if (!given) return fail(std::move(given).error());
  return out;
}

}  // namespace velmora::proto
