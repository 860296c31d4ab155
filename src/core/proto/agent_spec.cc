/*
 * Reads an AgentSpec from a parsed strict JSON value through a table of fields, each entry tying a
 * key to a member. record_from fills a copy of the default record from the value, in object or
 * array form, so absent keys keep their defaults. Nested records in the table are read through
 * take_value overloads found by their type.
 */
#include "core/proto/agent_spec.h"

#include "core/proto/record_table.h"

namespace velmora::proto {

// The reader of the `ssh_servers` field (found by its type).
static Status take_value(StrictValue& v, std::vector<SshServer>& out) {
  // The ssh_servers list is read whole by ssh_server_from_value. On failure its error is passed on
  // and `out` is left as it was.
  Result<std::vector<SshServer>> list = ssh_server_from_value(std::move(v));
  if (!list) return fail(std::move(list).error());
  out = std::move(list).value();
  return {};
}

namespace {

// The entries' order gives the numbers agent_spec_field_id returns, from 0 for id up to 21 for
// updated.
constexpr Field<AgentSpec> kFields[] = {
    field<&AgentSpec::id>("id", Need::kOptional),
    field<&AgentSpec::name>("name", Need::kOptional),
    field<&AgentSpec::description>("description", Need::kOptional),
    field<&AgentSpec::prompt>("prompt", Need::kOptional),
    field<&AgentSpec::provider>("provider", Need::kOptional),
    field<&AgentSpec::model>("model", Need::kOptional),
    field<&AgentSpec::tools>("tools", Need::kOptional),
    field<&AgentSpec::max_steps>("max_steps", Need::kOptional),
    field<&AgentSpec::temperature>("temperature", Need::kOptional),
    field<&AgentSpec::tool_output_limit>("tool_output_limit", Need::kOptional),
    field<&AgentSpec::reasoning_effort>("reasoning_effort", Need::kOptional),
    field<&AgentSpec::timeout_secs>("timeout_secs", Need::kOptional),
    field<&AgentSpec::approval>("approval", Need::kOptional),
    field<&AgentSpec::sandbox>("sandbox", Need::kOptional),
    field<&AgentSpec::network>("network", Need::kOptional),
    field<&AgentSpec::workspace>("workspace", Need::kOptional),
    field<&AgentSpec::placement>("placement", Need::kOptional),
    field<&AgentSpec::mcp_servers>("mcp_servers", Need::kOptional),
    field<&AgentSpec::ssh_servers>("ssh_servers", Need::kOptional),
    field<&AgentSpec::use_registry>("use_registry", Need::kOptional),
    field<&AgentSpec::created>("created", Need::kOptional),
    field<&AgentSpec::updated>("updated", Need::kOptional),
};
// Compile-time check that every entry's member type has a reader.
static_assert(all_readable(kFields));
constexpr Record<AgentSpec> kRecord{"an agent definition (object or array)", kFields, true};

}  // namespace

AgentSpec default_agent_spec() { return AgentSpec{}; }

std::size_t agent_spec_field_id(std::string_view key) { return field_index(kRecord, key); }

Result<AgentSpec> read_agent_spec(StrictValue&& value) {
  // Starts from a fresh default record, so every key missing from the value keeps its default.
  return record_from(std::move(value), kRecord, default_agent_spec());
}

}  // namespace velmora::proto
