/*
 * Reads, writes, overrides and checks the node's settings. load_settings reads the config file;
 * parse_strictly refuses invalid UTF-8, deep nesting and repeated top-level keys;
 * settings_from_json maps object keys or array positions to fields through kKeys and read_field,
 * whose indexes must stay in step. Any fault gives default Settings. settings_file_text writes
 * keys in that same order, so a saved file reads back. apply_env and validate_settings each take
 * Settings by value and return the changed copy.
 */
#include "core/settings.h"

#include <unistd.h>

#include <set>

#include "base/file_io.h"
#include "base/json.h"
#include "base/number.h"
#include "base/utf8.h"
#include "core/home.h"
#include "platform/env.h"

namespace velmora::core {
namespace {

// The outermost container opens at callback depth 0, so a container opening at depth 64 or more,
// that is beyond 64 nested levels, is refused.
constexpr int kMaxDepth = 64;

// Thrown out of the parse callback to stop parsing at once; caught below alongside parse errors.
struct Fault {};

// Parses the whole text, refusing what the lenient reader would let through: a settings
// key that occurs twice (the lenient reader keeps the last one silently) and nesting deep
// enough to matter.
std::optional<Json> parse_strictly(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // One key set per open object, pushed on object_start and popped on object_end, so back() is the
  // innermost object; arrays push nothing because they hold no keys.
  std::vector<std::set<std::string>> open_objects;
  try {
    Json value = Json::parse(
        text.begin(), text.end(), [&](int depth, Json::parse_event_t event, Json& parsed) {
          switch (event) {
            case Json::parse_event_t::object_start:
              if (depth >= kMaxDepth) throw Fault{};
              open_objects.emplace_back();
              break;
            case Json::parse_event_t::array_start:
              if (depth >= kMaxDepth) throw Fault{};
              break;
            // Top-level keys arrive at depth 1, where the innermost open object is the settings
            // object itself: {"slots":1,"slots":2} fails on the second insert.
            case Json::parse_event_t::key:
              // Only the settings' own keys count: values of unknown
              // keys are skipped whatever they hold.
              if (depth == 1 && !open_objects.back().insert(parsed.get<std::string>()).second)
                throw Fault{};
              break;
            case Json::parse_event_t::object_end:
              open_objects.pop_back();
              break;
            default:
              break;
          }
          return true;
        });
    return value;
  } catch (const Json::exception&) {
    // Malformed JSON reads exactly like a missing file.
    return std::nullopt;
  } catch (const Fault&) {
    return std::nullopt;
  }
}

// Only a JSON string is taken; null, a number or an array fails the field and so the whole load.
bool read_text(const Json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// Collects into a local vector, so `out` changes only when every item is a string: ["a",1] fails,
// [] gives no labels.
bool read_labels(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  std::vector<std::string> labels;
  for (const Json& item : value) {
    if (!item.is_string()) return false;
    labels.push_back(item.get<std::string>());
  }
  out = std::move(labels);
  return true;
}

// Only non-negative JSON integers pass: -1, 2.5 and "4" are refused, 4294967295 is kept,
// 4294967296 fails the 32-bit bound.
bool read_slots(const Json& value, std::uint32_t& out) {
  if (!value.is_number_unsigned()) return false;
  auto number = value.get<std::uint64_t>();
  if (number > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(number);
  return true;
}

// Field `index` in declared order; false on a value of the wrong type.
bool read_field(Settings& settings, std::size_t index, const Json& value) {
  // Case i must hold the field named by kKeys[i], because the array form passes element i straight
  // to case i.
  switch (index) {
    case 0:
      return read_text(value, settings.server);
    case 1:
      return read_text(value, settings.credential);
    case 2:
      return read_text(value, settings.server_key);
    case 3:
      return read_text(value, settings.ws_url);
    case 4:
      return read_text(value, settings.ca_file);
    case 5:
      return read_text(value, settings.node_id);
    case 6:
      return read_labels(value, settings.labels);
    case 7:
      return read_slots(value, settings.slots);
    default:
      return false;
  }
}

constexpr const char* kKeys[] = {"server",  "credential", "server_key", "ws_url",
                                 "ca_file", "node_id",    "labels",     "slots"};
constexpr std::size_t kFieldCount = sizeof(kKeys) / sizeof(kKeys[0]);

std::optional<Settings> settings_from_json(const Json& value) {
  Settings settings;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      auto it = value.find(kKeys[i]);
      if (it != value.end() && !read_field(settings, i, *it)) return std::nullopt;
    }
    return settings;
  }
  if (value.is_array()) {
    if (value.size() > kFieldCount) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!read_field(settings, i, value[i])) return std::nullopt;
    }
    return settings;
  }
  return std::nullopt;
}

std::string quoted(const std::string& text) { return to_json_text(Json(text)); }

}  // namespace

Settings load_settings(const std::string& home) {
  Result<std::string> text = read_file(config_path(home));
  if (!text) return {};
  std::optional<Json> value = parse_strictly(*text);
  if (!value) return {};
  return settings_from_json(*value).value_or(Settings{});
}

// Written by hand in kKeys order; labels go one per line, the last without a comma. Slots is a
// bare unsigned number, so read_slots accepts it back.
std::string settings_file_text(const Settings& s) {
  std::string out;
  out.reserve(128);
  out += "{\n";
  out += "  \"server\": " + quoted(s.server) + ",\n";
  out += "  \"credential\": " + quoted(s.credential) + ",\n";
  out += "  \"server_key\": " + quoted(s.server_key) + ",\n";
  out += "  \"ws_url\": " + quoted(s.ws_url) + ",\n";
  out += "  \"ca_file\": " + quoted(s.ca_file) + ",\n";
  out += "  \"node_id\": " + quoted(s.node_id) + ",\n";
  if (s.labels.empty()) {
    out += "  \"labels\": [],\n";
  } else {
    out += "  \"labels\": [\n";
    for (std::size_t i = 0; i < s.labels.size(); ++i) {
      out += "    " + quoted(s.labels[i]) + (i + 1 < s.labels.size() ? ",\n" : "\n");
    }
    out += "  ],\n";
  }
  out += "  \"slots\": " + std::to_string(s.slots) + "\n";
  out += "}";
  return out;
}

// The folder is made first because the file write needs it; each error text is prefixed with the
// path that failed.
Status save_settings(const std::string& home, const Settings& settings) {
  Status made = create_directories(home, 0700);
  if (!made) return fail(home + ": " + made.error());
  std::string path = config_path(home);
  Status written =
      write_file_atomic(path, settings_file_text(settings), AtomicWriteOptions{.mode = 0600});
  if (!written) return fail(path + ": " + written.error());
  return {};
}

// An empty variable counts as unset, so VELMORA_SERVER="" keeps the saved server instead of
// blanking it.
std::optional<std::string> nonempty_env(const char* name) {
  std::optional<std::string> value = platform::env_text(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_slots(std::string_view text) {
  return parse_plus_digits<std::uint32_t>(text);
}

// server_key and ws_url have no variable. VELMORA_NODE_SLOTS="x" keeps the old slots, while
// VELMORA_NODE_LABELS="," is non-empty yet splits to no labels, so it clears them.
Settings apply_env(Settings settings) {
  if (auto v = nonempty_env("VELMORA_SERVER")) settings.server = *v;
  if (auto v = nonempty_env("VELMORA_NODE_CREDENTIAL")) settings.credential = *v;
  if (auto v = nonempty_env("VELMORA_NODE_CA")) settings.ca_file = *v;
  if (auto v = nonempty_env("VELMORA_NODE_ID")) settings.node_id = *v;
  if (auto v = nonempty_env("VELMORA_NODE_LABELS")) settings.labels = split_labels(*v);
  if (auto v = nonempty_env("VELMORA_NODE_SLOTS")) {
    if (auto slots = parse_slots(*v)) settings.slots = *slots;
  }
  return settings;
}

// Compares bytes, so upper case and any non-ASCII byte fail; "-a" fails on its first character
// while "a-" passes.
bool is_valid_node_id(std::string_view id) {
  if (id.empty() || id.size() > 48 || id.front() == '-') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<Settings> validate_settings(Settings settings) {
  if (settings.node_id.empty()) settings.node_id = default_node_id();
  if (settings.slots == 0) settings.slots = 1;
  if (settings.server.empty()) {
    return fail(
        "no server: pass --server URL, set VELMORA_SERVER, or run `velmora-node login "
        "--server URL --enroll CODE`");
  }
  if (settings.server.rfind("http://", 0) != 0 && settings.server.rfind("https://", 0) != 0) {
    return fail("the server must be a URL starting with http:// or https://");
  }
  if (settings.credential.empty()) {
    return fail(
        "this node has no credential: run `velmora-node login --server URL --enroll CODE` "
        "(get the code with `velmora node enroll NAME` on the server)");
  }
  if (!is_valid_node_id(settings.node_id)) {
    return fail("node id '" + settings.node_id + "' must be 1-48 chars of a-z 0-9 - _");
  }
  for (const std::string& label : settings.labels) {
    if (!is_valid_node_id(label)) return fail("label '" + label + "' must be a-z 0-9 - _");
  }
  return settings;
}

// Every code point outside ASCII letters, digits, _ and - becomes one '-', so "my.host" gives
// "my-host".
char32_t sanitize_id_char(char32_t c) {
  bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
  return keep ? c : U'-';
}

std::string default_node_id() {
  std::string source;
  // The buffer starts zeroed and gethostname gets one byte less, so the name stays terminated even
  // when cut short.
  char system_name[256] = {};
  if (auto host = nonempty_env("HOSTNAME")) {
    source = *host;
  } else if (::gethostname(system_name, sizeof system_name - 1) == 0 && system_name[0] != 0) {
    // HOSTNAME is a shell variable that desktop sessions rarely export; the kernel's name
    // is what both the daemon and the desktop window then propose.
    source = utf8_lossy(system_name);
  } else if (Result<std::string> file = read_file("/etc/hostname")) {
    source = utf8_lossy(*file);
  }
  // Lowercases, turns each other code point into '-', strips leading dashes and cuts to 48:
  // "Éva.local" becomes "éva.local", then "-va-local", then "va-local".
  std::string lowered;
  for (char32_t c : utf8_code_points(trim(source))) append_unicode_lowercase(lowered, c);
  std::string id;
  for (char32_t c : utf8_code_points(lowered)) append_utf8(id, sanitize_id_char(c));
  std::size_t first = id.find_first_not_of('-');
  id = first == std::string::npos ? "" : id.substr(first);
  if (id.size() > 48) id.resize(48);  // only ASCII is left, so bytes are characters
  // An id that is empty after stripping, as one made only of dots, falls back to "node".
  return is_valid_node_id(id) ? id : "node";
}

std::vector<std::string> split_labels(std::string_view text) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  // Looping while start <= size reads the piece after the last comma even when it is empty: "a, b
  // ,,c," gives a, b, c, and an empty text gives no labels.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view piece = trim(text.substr(start, end - start));
    if (!piece.empty()) labels.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return labels;
}

}  // namespace velmora::core
