// The worker's CPU per step of a long session, with the default compaction, in process:
// each step checks the budget, builds the request to the model as the Anthropic-format
// provider does (nothing is sent), and appends a tool call and its result of ~300 bytes.
// bench/worker_steps.py measures the whole path, HTTP and tools included. The cost per step once
// the session has taken 800 steps is printed beside the cost at 10 steps (the reference), each the
// median of alternating rounds, with the load.
//
// Usage: agent_steps_bench [rounds]   (default 7)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "harness/agent/agent.h"
#include "harness/agent/compact.h"
#include "harness/agent/model.h"
#include "harness/provider/anthropic.h"
#include "harness/web/silent_ui.h"

namespace velmora::harness {
namespace {

constexpr int kTimedSteps = 40;

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Builds each request with the real Anthropic-format provider (nothing is sent), and
// answers with one tool call.
class BuildingModel : public ModelProvider {
 public:
  Result<std::vector<ContentBlock>> complete(const std::string& system, const Json& tools,
                                             MessageList messages, std::uint32_t max_tokens,
                                             const TextCallback&) override {
    sent_bytes += wire_.build_request(system, tools, messages, max_tokens).body.size();
    ++calls;
    return std::vector<ContentBlock>{
        {{"type", "tool_use"},
         {"id", "t" + std::to_string(calls)},
         {"name", "read"},
         {"input", {{"path", "src/file" + std::to_string(calls % 50) + ".cc"}}}}};
  }
  std::uint64_t sent_bytes = 0;
  std::uint64_t calls = 0;

 private:
  AnthropicProvider wire_{"bench-key", "http://127.0.0.1:9", "m", ProviderClient::make(), true};
};

double g_compact_ms = 0, g_model_ms = 0;

// One step of the loop's own work around the model and the tool.
void step(WorkerAgent& agent, Session& history) {
  const double a = cpu_ms();
  if (!maybe_compact({*agent.provider, *agent.context.ui, agent.ctx_budget}, history)) std::abort();
  const double b = cpu_ms();
  auto reply = call_model(agent, history, AgentKind::kMain, agent.system_prompt, false, 0);
  g_compact_ms += b - a;
  g_model_ms += cpu_ms() - b;
  if (!reply) std::abort();
  const std::string id(json_str(reply->front(), "id"));
  history.append_message({{"role", "assistant"}, {"content", *reply}});
  history.append_message(
      {{"role", "user"},
       {"content", Json::array({{{"type", "tool_result"},
                                 {"tool_use_id", id},
                                 {"content", std::string(300, 'x') + "\xC3\xA9 " + id},
                                 {"is_error", false}}})}});
}

// CPU milliseconds per step once `steps` steps were taken.
double cost_at(std::uint64_t steps) {
  WorkerAgent agent;
  agent.provider = std::make_unique<BuildingModel>();
  agent.context.ui = std::make_unique<SilentUi>();
  agent.system_prompt = std::string(4000, 's');
  Session& history = agent.session;
  history.append_message({{"role", "user"}, {"content", "Work through the files."}});
  for (std::uint64_t i = 0; i < steps; ++i) step(agent, history);
  g_compact_ms = g_model_ms = 0;
  const double start = cpu_ms();
  for (int i = 0; i < kTimedSteps; ++i) step(agent, history);
  const double per_step = (cpu_ms() - start) / kTimedSteps;
  std::fprintf(stderr, "at %llu: %zu messages, compaction %.3f ms, model call %.3f ms per step\n",
               static_cast<unsigned long long>(steps), history.messages().size(),
               g_compact_ms / kTimedSteps, g_model_ms / kTimedSteps);
  return per_step;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
}  // namespace velmora::harness

int main(int argc, char** argv) {
  using namespace velmora::harness;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  std::vector<double> at10, at800;
  for (int r = 0; r < rounds; ++r) {
    at10.push_back(cost_at(10));
    at800.push_back(cost_at(800));
  }
  const std::string load = velmora::read_file("/proc/loadavg").value_or("?");
  std::printf(
      "worker CPU per step, default compaction (budget 32000), median of %d rounds; load %s",
      rounds, load.c_str());
  std::printf("%-28s %10s\n", "", "ms/step");
  std::printf("%-28s %10.3f   (reference)\n", "after 10 steps", median(at10));
  // Only what the history costs is here: the ratio the whole step keeps is worker_steps.py's.
  std::printf("%-28s %10.3f   %+.3f ms per step over the reference\n", "after 800 steps",
              median(at800), median(at800) - median(at10));
  return 0;
}
