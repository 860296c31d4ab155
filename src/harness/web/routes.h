// The JSON routes under "/api/" that need the token: chat, stop, permission answers,
// settings, the provider test, sessions, the MCP server file, machine statistics and the
// log stream. Routes that change the agent only try its lock and answer 409 when a turn
// holds it; reading routes answer what they can without it.
#pragma once

#include <memory>
#include <string_view>

#include "harness/web/request.h"
#include "harness/web/server_state.h"

namespace velmora::harness {

// Ids the browser may name: 1 to 39 ASCII digits and "-" (the worker's own id shape), so
// no id can reach outside the sessions folder.
bool is_browser_session_id(std::string_view id);

// The text of the reply's text blocks joined with nothing between them.
std::string joined_reply_text(const std::vector<ContentBlock>& blocks);

// The MCP file's text when none exists: an empty server list.
inline constexpr std::string_view kDefaultMcpText = "{\n  \"mcpServers\": {}\n}\n";

// Answers one request that passed the access check.
void route_api(const std::shared_ptr<WebServer>& server, int connection_fd,
               const HttpRequest& request);

}  // namespace velmora::harness
