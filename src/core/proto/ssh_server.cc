#include "core/proto/ssh_server.h"

#include "core/proto/read_kit.h"

namespace velmora::proto {
namespace {

constexpr std::string_view kKeys[] = {"name",     "host",          "port",     "user",
                                      "auth",     "identity_file", "password", "description"};
constexpr RecordShape kShape{"an SSH server record (object or array)", kKeys, 8, true};

}  // namespace

SshServer default_ssh_server() { return SshServer{}; }

std::size_t ssh_server_field_id(std::string_view key) { return shape_field_index(kShape, key); }

Result<SshServer> read_ssh_server(StrictValue&& value) {
  SshServer out = default_ssh_server();
  auto set = [&](std::size_t index, StrictValue& v) -> Status {
    switch (index) {
      case 0: return take_text(v, out.name);
      case 1: return take_text(v, out.host);
      case 2: return take_u16(v, out.port);
      case 3: return take_text(v, out.user);
      case 4: return take_text(v, out.auth);
      case 5: return take_text(v, out.identity_file);
      case 6: return take_text(v, out.password);
      default: return take_text(v, out.description);
    }
  };
  Result<std::uint32_t> given = read_record_fields({&value}, kShape, set);
  if (!given) return fail(std::move(given).error());
  return out;
}

Result<std::vector<SshServer>> ssh_server_from_value(StrictValue&& array) {
  if (!array.is_array()) {
    return fail(json_error_at("invalid type: " + describe_json_value(array) +
                                  ", expected an array of SSH server records",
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
