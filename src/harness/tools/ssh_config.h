// The machines an agent may reach over SSH, read from the machines file given with
// --ssh-config (empty without it), and the two entry points the worker's modes use: the
// reader of that file and the one-shot check of its machines (--ssh-check).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace velmora::harness {

struct SshServer {
  std::string name;           // what the model passes as `server`; not empty
  std::string host;           // host name or address given to ssh
  std::string user;           // login name given to ssh with -l
  std::string auth;           // "key", "agent" or "password"
  std::string identity_file;  // private key file, used with auth "key"; may be empty
  std::string password;       // login password, used with auth "password"; may be empty
  std::string description;    // free text for the system prompt; may be empty
  std::uint16_t port = 22;
};

struct SshConfig {
  std::vector<SshServer> servers;  // file order
  std::string known_hosts;         // known-hosts file to use; may be empty
  bool sandboxed = false;
};

// Reads the machines file. A file that is not a JSON object gives no machines; an
// unreadable or unparsable file, or the first entry with a bad name, host, user, port or
// auth, gives the error. Every password read is registered as a secret of the log.
// (Implemented with the ssh tool, in ssh.cc.)
Result<SshConfig> load_ssh_config(const std::string& path);

// Logs in to every machine once, in file order, and reports each as
// {"info","message","name","state"} under "servers". (Implemented in ssh_check.cc.)
Json ssh_check_report(const SshConfig& config);

}  // namespace velmora::harness
