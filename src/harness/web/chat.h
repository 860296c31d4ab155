// One browser chat message: the agent's whole turn runs on the connection's own thread
// and is streamed back as events ("text", "tool", "result", "note", "permission" with the
// action, the resource and the reason it asks, then "done" or "error"). While it runs, the agent's
// interface is a WebUi that writes those events and carries permission questions to the browser.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "harness/agent_api.h"
#include "harness/web/server_state.h"

namespace velmora::harness {

// Questions the browser leaves unanswered this long are refused.
inline constexpr std::chrono::seconds kApprovalWait{600};

class WebUi final : public AgentUi {
 public:
  // Owns `stream_fd` (a second handle on the chat connection) and closes it when dropped.
  WebUi(int stream_fd, std::shared_ptr<WebServer> server);
  ~WebUi() override;
  WebUi(const WebUi&) = delete;
  WebUi& operator=(const WebUi&) = delete;

  void text(std::string_view piece) override;
  void text_done() override {}
  void tool(std::string_view id, std::string_view name, const Json& input) override;
  void result(std::string_view id, std::string_view name, bool ok,
              std::string_view output) override;
  void note(std::string_view text) override;
  Approval ask(std::string_view action, std::string_view resource, std::string_view why) override;

 private:
  // A failed write means the browser went away: the turn is stopped as a stop would.
  void write_event(const Json& event);

  int fd_;
  std::shared_ptr<WebServer> server_;
  bool closed_ = false;
  // The notes since the last tool event: its result does not show them a second time.
  std::vector<std::string> noted_in_call_;
};

// POST /api/chat with its parsed body: a JSON refusal, or the whole event stream.
void chat_stream(const std::shared_ptr<WebServer>& server, int connection_fd, const Json& body);

}  // namespace velmora::harness
