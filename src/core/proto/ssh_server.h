// SshServer: one remote machine an agent may reach with the worker's ssh tool. Read only
// (inside an agent definition); every key is optional and takes the default record's
// value; object or array form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/strict_json.h"

namespace velmora::proto {

struct SshServer {
  std::string name;
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::string auth = "agent";  // "key", "agent" or "password" mean something; kept as sent
  std::string identity_file;
  std::string password;  // a secret
  std::string description;

  bool operator==(const SshServer&) const = default;
};

// Port 22, login through the SSH agent, every text empty.
SshServer default_ssh_server();

// Field index of a member name (exact bytes): name 0 ... description 7; 8 for none.
std::size_t ssh_server_field_id(std::string_view key);

// One record from a parsed value (object or array form); its texts are moved out of the
// tree, which the reader takes.
Result<SshServer> read_ssh_server(StrictValue&& value);

// The records of a parsed JSON array (taken, like every reader here), in element order;
// the first bad element fails the whole list.
Result<std::vector<SshServer>> ssh_server_from_value(StrictValue&& array);

}  // namespace velmora::proto
