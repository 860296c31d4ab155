#include "harness/web/routes.h"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/file_io.h"
#include "base/url.h"
#include "base/utf8.h"
#include "harness/log.h"
#include "harness/provider/select.h"
#include "harness/web/auth.h"
#include "harness/web/chat.h"
#include "harness/web/events.h"
#include "harness/web/reply.h"
#include "harness/web/sysstats.h"

namespace velmora::harness {
namespace {

struct RouteCall {
  const std::shared_ptr<WebServer>& server;
  int fd;
  const HttpRequest& request;
  const Json& body;
};

Json sessions_json(WebServer& server) {
  std::string current = current_session_id(server);
  Json list = session_list_json(server.root, current);
  // A new chat has no file until its first message, yet it is the one the page shows: it
  // heads the list (its id is the newest) and goes away unsaved when the user moves on.
  bool listed = false;
  for (const Json& entry : list) listed = listed || json_str(entry, "id") == current;
  if (!listed && is_browser_session_id(current)) {
    list.insert(list.begin(), Json{{"current", true}, {"id", current}, {"preview", ""}});
  }
  return list;
}

// The rule files as the worker read them at start, user file first, then the workspace's,
// which is read only with --trust-project: where each is, whether it is there, how many
// rules it added, and the sentence saying why one that is there was ignored.
Json rule_files_json(const WebServer& server) {
  Json files = Json::array();
  for (const RuleFileReading& reading : server.rule_files) {
    files.push_back(Json{{"found", reading.found},
                         {"no_rules_object", reading.no_rules_object},
                         {"path", reading.path},
                         {"problem", rule_file_problem_sentence(reading)},
                         {"read", true},
                         {"rules", reading.rules.size()}});
  }
  if (!server.trust_project) {
    const std::string project = project_rule_file_path(server.root);
    files.push_back(Json{{"found", ::access(project.c_str(), F_OK) == 0},
                         {"no_rules_object", false},
                         {"path", project},
                         {"problem", ""},
                         {"read", false},
                         {"rules", 0}});
  }
  return files;
}

// The settings as the page edits them, and beside them what the worker actually uses for
// each wire format when a field is left empty (a variable of the environment or the
// default), so an empty field never hides the address requests go to. A value from the
// environment is shown without user information, query and fragment, which may hold
// credentials. The rule files come with them: the settings page names them.
Json config_view(const WebServer& server, const WorkerSettings& settings) {
  Json view = settings_view(settings);
  view["rule_files"] = rule_files_json(server);
  Json in_use = Json::object();
  for (const char* provider : {"anthropic", "openai"}) {
    ModelEndpoint endpoint = model_endpoint(settings, provider);
    bool from_settings = endpoint.base_url_from == "settings";
    in_use[provider] =
        Json{{"base_url", from_settings ? endpoint.base_url : url_for_logs(endpoint.base_url)},
             {"base_url_from", endpoint.base_url_from},
             {"model", endpoint.model},
             {"model_from", endpoint.model_from}};
  }
  view["in_use"] = std::move(in_use);
  return view;
}

void route_stop(const RouteCall& call) {
  log_event(LogLevel::kWarn, "stop", "stop requested from the web UI");
  request_stop(*call.server);
  json_response(call.fd, 200, Json{{"ok", true}});
}

void route_permission(const RouteCall& call) {
  std::string_view reply = json_str(call.body, "reply");
  Approval answer = reply == "yes"      ? Approval::kYes
                    : reply == "always" ? Approval::kAlways
                                        : Approval::kNo;
  const Json& id_value = json_member(call.body, "id");
  std::uint64_t id = 0;
  if (id_value.is_number_unsigned()) {
    id = id_value.get<std::uint64_t>();
  } else if (id_value.is_number_integer() && id_value.get<std::int64_t>() >= 0) {
    id = static_cast<std::uint64_t>(id_value.get<std::int64_t>());
  }
  WebServer& server = *call.server;
  {
    MutexLock lock(server.approvals_mutex);
    auto entry = server.approvals.find(id);
    if (entry != server.approvals.end()) entry->second = answer;
  }
  server.approval_signal.notify_all();
  json_response(call.fd, 200, Json{{"ok", true}});
}

// A stop stays requested until the next chat starts; with no turn running it would only
// make this test fail with "Stopped by user", so it is cleared. A running turn keeps it.
void clear_stale_stop(WebServer& server) {
  if (server.agent_mutex.try_lock()) {
    MutexLock agent_lock(server.agent_mutex, std::adopt_lock);
    server.stop.reset();
  }
}

void route_test(const RouteCall& call) {
  auto updated = apply_settings_update(settings_copy(*call.server), call.body);
  if (!updated) return error_json(call.fd, 400, updated.error());
  if (!updated->api_key.empty()) register_secret(updated->api_key);
  // The agent's stop ends this request too, as it would a turn's.
  ProviderTuning tuning;
  tuning.stop = call.server->stop;
  auto provider = provider_from_settings(*updated, tuning);
  if (!provider)
    return json_response(call.fd, 200, Json{{"error", provider.error()}, {"ok", false}});
  clear_stale_stop(*call.server);
  std::vector<Message> messages{
      Json{{"role", "user"}, {"content", "Reply with the single word OK."}}};
  auto reply = (*provider)->complete("You are a connectivity test.", Json::array(), messages, 16,
                                     [](std::string_view) {});
  if (!reply) return json_response(call.fd, 200, Json{{"error", reply.error()}, {"ok", false}});
  json_response(call.fd, 200, Json{{"ok", true}, {"reply", joined_reply_text(*reply)}});
}

void log_settings_change(const WorkerSettings& s) {
  log_event(LogLevel::kInfo, "config", settings_change_message(s));
}

void route_config_save(const RouteCall& call) {
  WebServer& server = *call.server;
  if (!server.agent_mutex.try_lock())
    return error_json(call.fd, 409, "agent is busy; stop or wait for the current turn");
  MutexLock agent_lock(server.agent_mutex, std::adopt_lock);
  auto updated = apply_settings_update(settings_copy(server), call.body);
  if (!updated) return error_json(call.fd, 400, updated.error());
  register_secret(updated->api_key);
  if (Status applied = apply_settings_to_agent(server, *updated); !applied) {
    return error_json(call.fd, 400, applied.error());
  }
  log_settings_change(*updated);
  Status saved = save_worker_settings(*updated, server.settings_file);
  {
    MutexLock lock(server.settings_mutex);
    server.settings = clone_worker_settings(*updated);
  }
  json_response(call.fd, 200,
                Json{{"save_error", saved ? Json(nullptr) : Json(saved.error())},
                     {"saved", static_cast<bool>(saved)},
                     {"settings", config_view(server, *updated)}});
}

void route_config_read(const RouteCall& call) {
  WebServer& server = *call.server;
  MutexLock lock(server.settings_mutex);
  json_response(call.fd, 200, config_view(server, server.settings));
}

// Puts the loaded (or new) session into the agent and answers with its history.
void switch_session(WebServer& server, const RouteCall& call, Result<Session> loaded)
    VELMORA_REQUIRES(server.agent_mutex) {
  if (!loaded) return error_json(call.fd, 400, loaded.error());
  std::string id = session_id(*loaded);
  log_event(LogLevel::kInfo, "session",
            "switched to session " + id + " (" + std::to_string(loaded->messages().size()) +
                (loaded->messages().size() == 1 ? " message)" : " messages)"));
  {
    MutexLock lock(server.session_mutex);
    server.current_session = id;
  }
  server.agent.session = std::move(loaded).value();
  json_response(call.fd, 200,
                Json{{"messages", server.agent.session.messages()},
                     {"session", id},
                     {"sessions", sessions_json(server)}});
}

void route_session(const RouteCall& call) {
  WebServer& server = *call.server;
  if (!server.agent_mutex.try_lock()) return error_json(call.fd, 409, "agent is busy");
  MutexLock agent_lock(server.agent_mutex, std::adopt_lock);
  const Json& body = call.body;
  const Json& remove = json_member(body, "delete");
  if (remove.is_string()) {
    const std::string& id = remove.get_ref<const std::string&>();
    if (!is_browser_session_id(id) || id == current_session_id(server)) {
      return error_json(call.fd, 400, "cannot delete that session");
    }
    ::unlink(session_file_path(server.root, id).c_str());
    return json_response(call.fd, 200, Json{{"sessions", sessions_json(server)}});
  }
  const Json& fresh = json_member(body, "new");
  // The new session's file is made with its first message, so a chat left empty leaves
  // nothing behind for the session lists.
  if (fresh.is_boolean() && fresh.get<bool>())
    return switch_session(server, call, new_session(server.root));
  std::string_view id = json_str(body, "id");
  if (is_browser_session_id(id)) {
    std::string path = session_file_path(server.root, id);
    if (::access(path.c_str(), F_OK) == 0)
      return switch_session(server, call, load_session_file(path));
  }
  error_json(call.fd, 400, "unknown session");
}

void route_mcp_save(const RouteCall& call) {
  const Json& text_value = json_member(call.body, "text");
  if (!text_value.is_string()) return error_json(call.fd, 400, "missing text");
  const std::string& text = text_value.get_ref<const std::string&>();
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) {
    return error_json(call.fd, 400, "config must be a JSON object like {\"mcpServers\": {...}}");
  }
  WebServer& server = *call.server;
  // A save that comes while another connects its servers (a second "Add" in a row) waits
  // for it and is then applied; only a chat turn makes the agent busy for a save.
  server.mcp_saves.fetch_add(1);
  struct Counted {
    std::atomic<int>& saves;
    ~Counted() { saves.fetch_sub(1); }
  } counted{server.mcp_saves};
  MutexLock turn(server.mcp_save_mutex);
  if (!server.agent_mutex.try_lock()) return error_json(call.fd, 409, "agent is busy");
  MutexLock agent_lock(server.agent_mutex, std::adopt_lock);
  std::string path = mcp_config_path();
  // The file can name programs to start and carry their keys: owner-only, replaced whole.
  if (Status written = write_file_atomic(path, text); !written) {
    return error_json(call.fd, 400, "cannot write " + path + ": " + written.error());
  }
  McpRegistry fresh_servers =
      load_mcp_servers(mcp_config_sources(server.root, server.trust_project));
  Json log = fresh_servers.notes;
  Json status = fresh_servers.reports;
  {
    // The old servers end here, and the agent is free again, before the answer leaves: a
    // request sent the moment it arrives never finds the agent busy with them.
    McpRegistry old_servers = std::exchange(server.agent.mcp, std::move(fresh_servers));
  }
  log_event(LogLevel::kInfo, "mcp", "MCP servers reloaded");
  agent_lock.unlock();
  json_response(call.fd, 200, Json{{"log", log}, {"ok", true}, {"status", status}});
}

void route_mcp_read(const RouteCall& call) {
  std::string path = mcp_config_path();
  auto file = read_file(path);
  std::string text =
      file && is_valid_utf8(*file) ? std::move(file).value() : std::string(kDefaultMcpText);
  Json log = Json::array();
  Json status = Json::array();
  WebServer& server = *call.server;
  if (server.agent_mutex.try_lock()) {
    MutexLock agent_lock(server.agent_mutex, std::adopt_lock);
    log = server.agent.mcp.notes;
    status = server.agent.mcp.reports;
  }
  json_response(call.fd, 200,
                Json{{"log", log}, {"path", path}, {"status", status}, {"text", text}});
}

void route_state(const RouteCall& call) {
  WebServer& server = *call.server;
  bool busy = true;
  Json messages = Json::array();
  if (server.agent_mutex.try_lock()) {
    MutexLock agent_lock(server.agent_mutex, std::adopt_lock);
    busy = false;
    messages = server.agent.session.messages();
  }
  json_response(call.fd, 200,
                Json{{"busy", busy},
                     {"messages", std::move(messages)},
                     {"root", server.root},
                     {"session", current_session_id(server)},
                     {"sessions", sessions_json(server)},
                     {"settings", config_view(server, settings_copy(server))}});
}

using Route = void (*)(const RouteCall&);

const std::map<std::pair<std::string_view, std::string_view>, Route>& route_table() {
  static const std::map<std::pair<std::string_view, std::string_view>, Route> table{
      {{"POST", "/api/chat"}, [](const RouteCall& c) { chat_stream(c.server, c.fd, c.body); }},
      {{"POST", "/api/stop"}, route_stop},
      {{"POST", "/api/permission"}, route_permission},
      {{"POST", "/api/test"}, route_test},
      {{"POST", "/api/config"}, route_config_save},
      {{"POST", "/api/session"}, route_session},
      {{"POST", "/api/mcp"}, route_mcp_save},
      {{"POST", "/api/logout"},
       [](const RouteCall& c) { handle_logout(*c.server, c.fd, c.request); }},
      {{"GET", "/api/state"}, route_state},
      {{"GET", "/api/config"}, route_config_read},
      {{"GET", "/api/sessions"},
       [](const RouteCall& c) { json_response(c.fd, 200, sessions_json(*c.server)); }},
      {{"GET", "/api/mcp"}, route_mcp_read},
      {{"GET", "/api/sys"},
       [](const RouteCall& c) { json_response(c.fd, 200, machine_stats_json(*c.server)); }},
      {{"GET", "/api/events"},
       [](const RouteCall& c) { serve_event_stream(*c.server, c.fd, c.request); }},
  };
  return table;
}

}  // namespace

bool is_browser_session_id(std::string_view id) {
  if (id.empty() || id.size() > 39) return false;
  for (char c : id) {
    if (!(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

std::string joined_reply_text(const std::vector<ContentBlock>& blocks) {
  std::string text;
  for (const ContentBlock& block : blocks) text += json_str(block, "text");
  return text;
}

void route_api(const std::shared_ptr<WebServer>& server, int connection_fd,
               const HttpRequest& request) {
  auto body = parse_json_body(request);
  if (!body) return error_json(connection_fd, 400, body.error());
  const auto& table = route_table();
  auto route = table.find({request.method, request.path});
  if (route == table.end()) return error_json(connection_fd, 404, "not found");
  route->second(RouteCall{server, connection_fd, request, *body});
}

}  // namespace velmora::harness
