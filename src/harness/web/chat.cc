#include "harness/web/chat.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "base/utf8.h"
#include "harness/agent/compact.h"
#include "harness/agent/run.h"
#include "harness/web/reply.h"
#include "harness/web/silent_ui.h"
#include "harness/web/stream.h"

namespace velmora::harness {
namespace {

// True once the browser has closed its side of the connection (or it broke).
bool peer_gone(int fd) {
  pollfd entry{fd, POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

WebUi::WebUi(int stream_fd, std::shared_ptr<WebServer> server)
    : fd_(stream_fd), server_(std::move(server)) {}

WebUi::~WebUi() { ::close(fd_); }

void WebUi::write_event(const Json& event) {
  if (closed_) return;
  std::string frame;
  append_event(frame, to_json_text(event));
  if (send_all(fd_, frame)) return;
  closed_ = true;
  request_stop(*server_);
}

void WebUi::text(std::string_view piece) { write_event(Json{{"d", piece}, {"t", "text"}}); }

void WebUi::tool(std::string_view id, std::string_view name, const Json& input) {
  noted_in_call_.clear();
  write_event(Json{{"id", id}, {"input", input}, {"name", name}, {"t", "tool"}});
}

void WebUi::result(std::string_view id, std::string_view name, bool ok, std::string_view output) {
  // A tool repeats what it told the person for the model too, as a bracketed line of its
  // result (a killed process guard, say); the page has shown it as a note already.
  std::string shown(output);
  for (const std::string& noted : noted_in_call_) {
    const std::string repeated = "\n[" + noted + "]";
    if (const std::size_t at = shown.find(repeated); at != std::string::npos)
      shown.erase(at, repeated.size());
  }
  noted_in_call_.clear();
  write_event(Json{{"id", id}, {"name", name}, {"ok", ok}, {"out", shown}, {"t", "result"}});
}

void WebUi::note(std::string_view text) {
  noted_in_call_.emplace_back(text);
  write_event(Json{{"d", text}, {"t", "note"}});
}

Approval WebUi::ask(std::string_view action, std::string_view resource, std::string_view why) {
  WebServer& server = *server_;
  std::uint64_t id = server.next_approval_id.fetch_add(1);
  {
    // The entry exists before the browser can learn the id, so no answer can come too early.
    MutexLock lock(server.approvals_mutex);
    server.approvals.emplace(id, std::nullopt);
  }
  write_event(Json{{"action", action},
                   {"id", id},
                   {"reason", why},
                   {"resource", resource},
                   {"t", "permission"}});
  auto asked = server.clock.now();
  MutexLock lock(server.approvals_mutex);
  // A question that ends unanswered (a stop, a closed tab, the wait's end) is no one's no.
  Approval answer = Approval::kNobody;
  for (;;) {
    auto entry = server.approvals.find(id);
    if (entry != server.approvals.end() && entry->second) {
      answer = *entry->second;
      break;
    }
    if (!closed_ && peer_gone(fd_)) {
      // Nothing is written while a question waits, so a closed tab is looked for here.
      closed_ = true;
      lock.unlock();
      request_stop(server);
      lock.lock();
    }
    if (closed_ || server.stop.requested()) break;
    if (server.clock.now() - asked > kApprovalWait) break;
    server.approval_signal.wait_for(lock, std::chrono::milliseconds(1000));
  }
  server.approvals.erase(id);
  return answer;
}

namespace {

// Puts an interface into the agent for one turn and the silent one back afterwards.
class InterfaceFor {
 public:
  InterfaceFor(WorkerAgent& agent, std::unique_ptr<AgentUi> ui) : agent_(agent) {
    agent_.context.ui = std::move(ui);
  }
  ~InterfaceFor() { agent_.context.ui = std::make_unique<SilentUi>(); }
  InterfaceFor(const InterfaceFor&) = delete;
  InterfaceFor& operator=(const InterfaceFor&) = delete;

 private:
  WorkerAgent& agent_;
};

// The last event of a turn: "done" with the session and its size, or the turn's error.
Json final_event(const Result<std::string>& turn, const WorkerAgent& agent) {
  if (!turn) return Json{{"d", turn.error()}, {"t", "error"}};
  return Json{{"session", session_id(agent.session)},
              {"t", "done"},
              {"tokens", agent.session.estimate_tokens()}};
}

}  // namespace

void chat_stream(const std::shared_ptr<WebServer>& server, int connection_fd, const Json& body) {
  std::string text(trim(body.is_object() ? json_str(body, "text") : std::string_view()));
  if (text.empty()) return error_json(connection_fd, 400, "empty message");
  WebServer& state = *server;
  if (!state.agent_mutex.try_lock())
    return error_json(connection_fd, 409, "agent is busy with another turn");
  MutexLock agent_lock(state.agent_mutex, std::adopt_lock);
  int stream_fd = ::fcntl(connection_fd, F_DUPFD_CLOEXEC, 0);
  if (stream_fd < 0) return error_json(connection_fd, 400, "socket error");
  // A stop stays requested until the next turn starts; the agent lock is held, so no turn
  // watches the token now.
  state.stop.reset();
  set_send_timeout(connection_fd, state.tuning.send_timeout);
  if (!send_all(connection_fd, kEventStreamHead)) {
    ::close(stream_fd);
    return;
  }
  WorkerAgent& agent = state.agent;
  Result<std::string> turn = fail("the turn did not run");
  {
    // The silent interface comes back on every way out, so no later turn or question can
    // reach this connection's descriptor after it was closed.
    InterfaceFor turn_interface(agent, std::make_unique<WebUi>(stream_fd, server));
    turn = run_turn(agent, text);
  }
  {
    // A new session's file is made with its first message, under the next free id when
    // another process took the planned one meanwhile: the list follows the file.
    MutexLock lock(state.session_mutex);
    state.current_session = session_id(agent.session);
  }
  Json last = final_event(turn, agent);
  agent_lock.unlock();
  std::string frame;
  append_event(frame, to_json_text(last));
  send_all(connection_fd, frame);
}

}  // namespace velmora::harness
