/*
 * Copies settings and the session id out under their own locks, puts new settings into the agent
 * only once a provider has been built from them, and ends a turn by setting the shared stop token
 * and waking every thread that waits on an approval.
 */
#include "harness/web/server_state.h"

#include "harness/provider/select.h"

namespace velmora::harness {

WorkerSettings settings_copy(WebServer& server) {
  MutexLock lock(server.settings_mutex);
  return clone_worker_settings(server.settings);
}

std::string current_session_id(WebServer& server) {
  MutexLock lock(server.session_mutex);
  return server.current_session;
}

Status apply_settings_to_agent(WebServer& server, const WorkerSettings& settings) {
  WorkerAgent& agent = server.agent;
  ProviderTuning tuning;
  tuning.stop = agent.context.stop;
  auto provider = provider_from_settings(settings, tuning);
  // On failure the agent keeps its old provider and limits, since nothing is assigned before this
  // return.
  if (!provider) return fail(std::move(provider).error());
  agent.provider = std::move(provider).value();
  agent.max_steps = settings.max_steps;
  agent.ctx_budget = settings.ctx_budget;
  agent.max_tokens = settings.max_tokens;
  agent.context.permissions.auto_approve = settings.auto_approve;
  return {};
}

void request_stop(WebServer& server) {
  server.stop.request();
  // Taking the lock orders the request before a waiter's next check, so no wake is lost.
  { MutexLock lock(server.approvals_mutex); }
  server.approval_signal.notify_all();
}

}  // namespace velmora::harness
