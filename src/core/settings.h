// The node's connection settings, kept in config.json of the node home. Reading never
// fails: a damaged file reads like a missing one (the node then looks unenrolled). The file
// holds the node's credential, so it is written owner-only and replaced atomically.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::core {

struct Settings {
  std::string server;      // base URL of the server
  std::string credential;  // this node's own credential; empty = not enrolled
  std::string server_key;  // the server's job-signing key; empty = not pinned
  std::string ws_url;      // comma list of WebSocket gateway URLs
  std::string ca_file;     // PEM file trusted instead of the system's CA store
  std::string node_id;     // empty = derived from the host name
  std::vector<std::string> labels;
  std::uint32_t slots = 0;  // runs at once; 0 counts as 1

  bool operator==(const Settings&) const = default;
};

// The settings of `home`, all defaults when the file is missing, unreadable or faulty in
// any way (duplicate key, wrong JSON type, trailing text, invalid UTF-8, ...).
Settings load_settings(const std::string& home);

// The pretty-printed file text: keys in declared order, two-blank indent, no final line end.
std::string settings_file_text(const Settings& settings);

// Creates the home folder when missing and replaces config.json (mode 0600).
Status save_settings(const std::string& home, const Settings& settings);

// The VELMORA_* overrides: server, credential, CA file, node id, labels, slots. Unset, empty
// or unusable values leave the field alone.
Settings apply_env(Settings settings);

// Completes the node id and slots and checks what a connection needs; the error names the
// first fault and how to mend it.
Result<Settings> validate_settings(Settings settings);

// A node id made from HOSTNAME, else the system's host name, else /etc/hostname; "node"
// when nothing usable is left. The daemon and the desktop window both propose this id.
std::string default_node_id();

// The node id and label rule: 1 to 48 bytes of a-z 0-9 _ -, not starting with "-".
bool is_valid_node_id(std::string_view id);

char32_t sanitize_id_char(char32_t c);

// Splits at ",", trims Unicode white space from each piece, drops empty pieces.
std::vector<std::string> split_labels(std::string_view text);

// The variable's value when set, valid UTF-8 and not empty.
std::optional<std::string> nonempty_env(const char* name);

// The --slots / VELMORA_NODE_SLOTS number: digits with one optional leading "+", 32 bits.
std::optional<std::uint32_t> parse_slots(std::string_view text);

}  // namespace velmora::core
