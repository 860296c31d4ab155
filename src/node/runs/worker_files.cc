/*
 * Turns an agent's MCP server JSON and SSH server list into the values the worker's files hold.
 * Every "${NAME}" inside a string is replaced by the daemon's environment variable of that name,
 * and names starting with VELMORA_ count as unset. Unresolved names are gathered, sorted and kept
 * once each, so a caller can fail with format_missing_names instead of writing a partial value.
 * SSH passwords go through the same expansion, and identity file paths get a leading "~/" replaced
 * by HOME. explain_model_error appends the hint of the first rule in a fixed, ordered table that
 * fits the lowercased error.
 */
#include "node/runs/worker_files.h"

#include <algorithm>
#include <optional>

#include "base/utf8.h"
#include "platform/env.h"

namespace velmora::node {
namespace {

// The daemon's own credentials live in these variables; a job must never be able to copy
// them into files its agent (and whatever the agent runs) can read.
constexpr std::string_view kReservedPrefix = "VELMORA_";

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// An empty name, from "${}" or from a "${" with no later "}", is not a reference.
bool is_reference_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_name_char);
}

// A reserved name reads as unset, so it lands in the missing list rather than in any file.
std::optional<std::string> reference_value(const std::string& name) {
  if (name.starts_with(kReservedPrefix)) return std::nullopt;
  return platform::env_text(name.c_str());
}

// Example with X=1: "a${X}b${y-z}c${" gives "a1b${y-z}c${". An unresolved reference adds nothing
// to the output and is only recorded in `missing`; callers drop the value whenever `missing` is
// not empty.
std::string expand_text(std::string_view text, std::vector<std::string>& missing) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find("${", pos);
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::size_t close = text.find('}', open + 2);
    const std::string_view name = close == std::string_view::npos
                                      ? std::string_view()
                                      : text.substr(open + 2, close - open - 2);
    // Only the "${" is copied and scanning resumes right after it, so "${a ${B}}" still expands B,
    // giving "${a " + B + "}".
    if (!is_reference_name(name)) {
      out += "${";
      pos = open + 2;
      continue;
    }
    const std::string key(name);
    if (std::optional<std::string> value = reference_value(key)) {
      out += *value;
    } else {
      missing.push_back(key);
    }
    // Resumes after the closing brace; `close` is valid here because an unclosed reference yields
    // an empty, rejected name.
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// Sorting first lets std::unique drop every repeat, not just adjacent ones.
void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// Only "password" logins get a password, expanded as a single JSON string; any other auth writes
// an empty one. On missing names the password stays empty, and build_ssh_config then discards the
// whole list.
Json ssh_server_entry(const SshServer& server, std::vector<std::string>& missing) {
  std::string password;
  if (server.auth == "password") {
    Expanded expanded = expand_mcp_servers(Json(server.password));
    if (expanded.missing.empty()) {
      password = expanded.value.get<std::string>();
    } else {
      missing.insert(missing.end(), expanded.missing.begin(), expanded.missing.end());
    }
  }
  Json entry = Json::object();
  entry["name"] = server.name;
  entry["host"] = server.host;
  entry["port"] = server.port;
  entry["user"] = server.user;
  entry["auth"] = server.auth;
  entry["identity_file"] = expand_home(server.identity_file);
  entry["password"] = password;
  entry["description"] = server.description;
  return entry;
}

// `fits` is always given the already lowercased error text.
struct HintRule {
  bool (*fits)(std::string_view lower);
  const char* hint;
};

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Order matters because the first rule that fits wins. The certificate-specific "tls failure" rule
// must stay ahead of the plain one, which would match the same text.
constexpr HintRule kHintRules[] = {
    {[](std::string_view t) { return has(t, "unexpected tokens remaining in message header"); },
     "The model server (vLLM + gpt-oss) failed to parse the model's tool call. It is a sampling "
     "glitch on the server and usually works on a retry; if it keeps happening, update vLLM or "
     "restart it with --enable-auto-tool-choice --tool-call-parser openai."},
    // A request that failed on this machine or in the TLS handshake carries the phrase
    // "error sending request" too: its own cause decides the hint, before the unreachable
    // server's.
    {[](std::string_view t) { return has(t, "the tls library") && has(t, "could not be loaded"); },
     "This node cannot load the TLS library that https needs. Install the package the error "
     "names on this machine, then run the job again."},
    {[](std::string_view t) {
       return has(t, "named by ssl_cert_file cannot be read") ||
              has(t, "named by ssl_cert_dir cannot be read");
     },
     "The certificate file or folder that SSL_CERT_FILE or SSL_CERT_DIR names in Velmora's "
     "environment cannot be read. Correct the variable or the file, then restart Velmora."},
    {[](std::string_view t) {
       return has(t, "tls failure") && (has(t, "ssl_cert_file") || has(t, "certificate problem"));
     },
     "The model server's certificate is not trusted on this node. If a private certificate "
     "authority signed it, start Velmora with SSL_CERT_FILE (the authority's certificate file) "
     "or SSL_CERT_DIR (a folder of hashed certificates) set; its jobs trust what it names."},
    {[](std::string_view t) { return has(t, "tls failure"); },
     "The secure connection to the model server failed. Check that the server speaks https at "
     "that address and that its certificate names that host."},
    {[](std::string_view t) {
       return has(t, "connection refused") || has(t, "error sending request") ||
              has(t, "dns error") || (has(t, "timed out") && has(t, "connect"));
     },
     "Cannot reach the model server. Check the provider's Base URL under Providers and that the "
     "server is running."},
    {[](std::string_view t) {
       return has(t, "401") || has(t, "403") || has(t, "invalid api key") ||
              has(t, "incorrect api key");
     },
     "The model server rejected the API key. Check the provider's key under Providers."},
    {[](std::string_view t) { return has(t, "empty reply"); },
     "The model produced no answer. Try again, use a different model, or give the agent a more "
     "specific task."},
};

}  // namespace

// Recurses through arrays and objects but expands only string values; object keys, numbers,
// booleans and null come back unchanged.
Json expand_env_refs(const Json& value, std::vector<std::string>& missing) {
  if (value.is_string()) return expand_text(value.get_ref<const std::string&>(), missing);
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(expand_env_refs(element, missing));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) out[key] = expand_env_refs(member, missing);
    return out;
  }
  return value;
}

// On any missing name, `value` stays default-constructed and `missing` holds each name once in
// sorted order.
Expanded expand_mcp_servers(const Json& servers) {
  Expanded result;
  Json value = expand_env_refs(servers, result.missing);
  if (result.missing.empty()) {
    result.value = std::move(value);
  } else {
    sort_unique(result.missing);
  }
  return result;
}

Json build_mcp_json(Json servers) {
  Json out = Json::object();
  out["mcpServers"] = std::move(servers);
  return out;
}

// ["A", "B"] gives "${A}, ${B}", and an empty list gives an empty string.
std::string format_missing_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += "${" + name + "}";
  }
  return out;
}

// Only a "~/" prefix is expanded: "~" alone or "~user/x" stays as is, as does any path when HOME
// is unset or consists only of slashes. Trailing slashes are trimmed, so HOME="/home/u/" turns
// "~/.ssh/k" into "/home/u/.ssh/k".
std::string expand_home(std::string_view path) {
  if (!path.starts_with("~/")) return std::string(path);
  std::optional<std::string> home = platform::env_text("HOME");
  if (!home) return std::string(path);
  std::string_view trimmed = *home;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::string(path);
  return std::string(trimmed) + "/" + std::string(path.substr(2));
}

// Every server is expanded before checking, so one failure reports the missing names of all
// servers together rather than only the first.
Expanded build_ssh_config(const std::vector<SshServer>& servers, const std::string& known_hosts) {
  Expanded result;
  Json list = Json::array();
  for (const SshServer& server : servers) list.push_back(ssh_server_entry(server, result.missing));
  if (!result.missing.empty()) {
    sort_unique(result.missing);
    return result;
  }
  result.value = Json::object();
  result.value["servers"] = std::move(list);
  result.value["known_hosts"] = known_hosts;
  return result;
}

// Uses the same expand_home as the config, so these paths match the identity_file entries written
// there.
std::vector<std::string> ssh_key_files(const std::vector<SshServer>& servers) {
  std::vector<std::string> files;
  for (const SshServer& server : servers) {
    if (server.auth == "key") files.push_back(expand_home(server.identity_file));
  }
  return files;
}

// Each pair holds the server's name and a message, and only "agent" logins produce one.
std::vector<std::pair<std::string, std::string>> ssh_agent_sandbox_warnings(
    const std::vector<SshServer>& servers) {
  std::vector<std::pair<std::string, std::string>> warnings;
  for (const SshServer& server : servers) {
    if (server.auth != "agent") continue;
    warnings.emplace_back(
        server.name,
        "SSH server '" + server.name +
            "' uses ssh-agent / default-key login, which is not available inside the sandbox (it "
            "hides your home folder and agent). Choose \"SSH key file\" (e.g. "
            "/home/you/.ssh/id_ed25519) or password login, or set Sandbox to none.");
  }
  return warnings;
}

bool any_ssh_agent_auth(const std::vector<SshServer>& servers) {
  return std::any_of(servers.begin(), servers.end(),
                     [](const SshServer& s) { return s.auth == "agent"; });
}

// Matching runs on the lowercased copy, but the returned text keeps the original error as given.
std::string explain_model_error(std::string_view error) {
  const std::string lower = unicode_lowercase(error);
  for (const HintRule& rule : kHintRules) {
    if (rule.fits(lower)) return std::string(error) + "\n\nHint: " + rule.hint;
  }
  return std::string(error);
}

}  // namespace velmora::node
