// The shared state of the browser interface: one record built by serve mode and held, by
// counted reference, by the accept loop and every connection thread.
//
// Lock order (written on the locks, checked by clang's thread-safety build): the turn of
// the MCP saves, then the agent lock (only ever tried, never waited for); the locks of
// settings, current_session, approvals, credentials, sign_ins, failed_sign_ins, unproven and
// the CPU sample are each held for one copy or one change and never two at once, except
// that a cut at the connection cap takes the head waiter's lock inside the unproven one
// (the waiter never takes the unproven lock while it holds its own).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/embedded.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/stop_token.h"
#include "harness/agent/agent.h"
#include "harness/perm/rules.h"
#include "harness/settings.h"

namespace velmora::harness {

// Time as the server sees it; tests replace the clock and the pause so that lockouts and
// expiries run without real waiting.
struct ServerClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// Waits and limits that tests shorten.
struct ServerTuning {
  std::chrono::milliseconds receive_timeout{10000};   // one receive of a request
  std::chrono::milliseconds head_deadline{10000};     // the head (all of a request without a token)
  std::chrono::milliseconds request_deadline{30000};  // the whole request with a token
  std::chrono::milliseconds send_timeout{30000};      // one send on a stream
  std::chrono::milliseconds event_ping{15000};        // quiet time before ": ping"
  std::chrono::milliseconds idle_thread_wait{5000};   // a spare accepting thread waits this long
  std::size_t max_connections = 64;
  // Connections beyond the cap that may exist while cut ones are still ending.
  std::size_t max_connections_with_cut = 128;
  std::size_t max_event_streams = 8;
};

struct SignInCredentials {
  std::string user;
  std::string password;
};

struct CpuSample {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

struct WebServer {
  // Fixed at start-up.
  std::string token;
  bool loopback = true;
  std::string root;           // canonical workspace root
  std::string settings_file;  // where a settings update is saved
  bool trust_project = false;
  // What the rule files gave when the worker started (they are read once, at start).
  std::vector<RuleFileReading> rule_files;
  std::string proc_root = "/proc";  // machine statistics read below these two
  std::string sys_root = "/sys";
  std::span<const EmbeddedFile> assets;
  ServerClock clock;
  ServerTuning tuning;

  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> event_streams{0};

  // Connections that have not shown a valid token (yet), by order of arrival. When every
  // slot is taken the oldest of them is cut to make room, so clients without a token can
  // never keep the owner out. A descriptor is listed only while it is open: its thread
  // takes it out of the list before it closes it.
  Mutex unproven_mutex;
  std::map<std::uint64_t, int> unproven VELMORA_GUARDED_BY(unproven_mutex);
  std::uint64_t next_arrival VELMORA_GUARDED_BY(unproven_mutex) = 0;

  // Saves of the MCP servers take turns: one that comes while another still connects its
  // servers waits for it, instead of finding the agent busy with it. `mcp_saves` counts the
  // saves under way, the waiting ones included. The lock guards no field: it is the turn.
  Mutex mcp_save_mutex;
  std::atomic<int> mcp_saves{0};

  // Only ever tried (try_lock): a request that finds a turn running answers "busy".
  Mutex agent_mutex VELMORA_ACQUIRED_AFTER(mcp_save_mutex);
  WorkerAgent agent VELMORA_GUARDED_BY(agent_mutex);
  // The agent's stop token (copies share one state): requested and read without the agent
  // lock, which a running turn holds. Whoever puts another agent in sets it again.
  StopToken stop = agent.context.stop;

  Mutex settings_mutex VELMORA_ACQUIRED_AFTER(agent_mutex);
  WorkerSettings settings VELMORA_GUARDED_BY(settings_mutex);

  Mutex session_mutex VELMORA_ACQUIRED_AFTER(agent_mutex);
  std::string current_session VELMORA_GUARDED_BY(session_mutex);

  Mutex credentials_mutex;
  std::optional<SignInCredentials> credentials VELMORA_GUARDED_BY(credentials_mutex);

  Mutex sign_ins_mutex;
  // token → expiry
  std::map<std::string, std::chrono::steady_clock::time_point> sign_ins
      VELMORA_GUARDED_BY(sign_ins_mutex);

  Mutex failed_mutex;
  // oldest first
  std::vector<std::chrono::steady_clock::time_point> failed_sign_ins
      VELMORA_GUARDED_BY(failed_mutex);

  Mutex approvals_mutex VELMORA_ACQUIRED_AFTER(agent_mutex);
  CondVar approval_signal;
  std::map<std::uint64_t, std::optional<Approval>> approvals VELMORA_GUARDED_BY(approvals_mutex);
  std::atomic<std::uint64_t> next_approval_id{1};

  Mutex cpu_mutex;
  CpuSample cpu VELMORA_GUARDED_BY(cpu_mutex);
};

// A copy of the settings taken under their lock.
WorkerSettings settings_copy(WebServer& server);

// The id of the active session, read under its lock.
std::string current_session_id(WebServer& server);

// Builds a provider from the settings and, only when that works, puts it and the limits
// into the server's agent.
Status apply_settings_to_agent(WebServer& server, const WorkerSettings& settings)
    VELMORA_REQUIRES(server.agent_mutex);

// Ends a running turn as a stop would: the agent's stop token and every waiting question.
void request_stop(WebServer& server);

}  // namespace velmora::harness
