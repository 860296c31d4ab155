/*
 * Reads SshServer records through a table of eight optional keys, starting from
 * default_ssh_server, so omitted keys keep port 22 and auth "agent". Only readability is asserted,
 * because nothing here writes the record. ssh_server_from_value reads a top-level array one
 * element at a time, and ssh_server_field_id exposes the table's key index.
 */
#include "core/proto/ssh_server.h"

#include "core/proto/record_table.h"

namespace velmora::proto {
namespace {

constexpr Field<SshServer> kFields[] = {
    field<&SshServer::name>("name", Need::kOptional),
    field<&SshServer::host>("host", Need::kOptional),
    field<&SshServer::port>("port", Need::kOptional),
    field<&SshServer::user>("user", Need::kOptional),
    field<&SshServer::auth>("auth", Need::kOptional),
    field<&SshServer::identity_file>("identity_file", Need::kOptional),
    field<&SshServer::password>("password", Need::kOptional),
    field<&SshServer::description>("description", Need::kOptional),
};
static_assert(all_readable(kFields));
constexpr Record<SshServer> kRecord{"an SSH server record (object or array)", kFields, true};

}  // namespace

SshServer default_ssh_server() { return SshServer{}; }

std::size_t ssh_server_field_id(std::string_view key) { return field_index(kRecord, key); }

Result<SshServer> read_ssh_server(StrictValue&& value) {
  return record_from(std::move(value), kRecord, default_ssh_server());
}

Result<std::vector<SshServer>> ssh_server_from_value(StrictValue&& array) {
  if (!array.is_array()) {
    return fail(json_error_at(
        "invalid type: " + describe_json_value(array) + ", expected an array of SSH server records",
        array.position));
  }
  std::vector<SshServer> out;
  out.reserve(array.items.size());
  for (StrictValue& item : array.items) {
    Result<SshServer> server = read_ssh_server(std::move(item));
    if (!server) return fail(std::move(server).error());
    out.push_back(std::move(server).value());
  }
  return out;
}

}  // namespace velmora::proto
