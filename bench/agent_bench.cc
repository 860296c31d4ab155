// Token estimates and compaction on long histories.
#include <benchmark/benchmark.h>

#include "harness/agent/compact.h"
#include "harness/web/silent_ui.h"

namespace velmora::harness {
namespace {

// Builds n messages that alternate: each even index is an assistant "read" call with id i, and
// each odd index is the user's result answering id i-1, so every result pairs with the call just
// before it. An odd n ends on a call with no answer. Each result holds 300 ASCII bytes plus one
// two-byte UTF-8 character.
std::vector<Message> history(std::size_t n) {
  std::vector<Message> messages;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      messages.push_back({{"role", "assistant"},
                          {"content", Json::array({{{"type", "tool_use"},
                                                    {"id", std::to_string(i)},
                                                    {"name", "read"},
                                                    {"input", {{"path", "src/file.cc"}}}}})}});
    } else {
      messages.push_back({{"role", "user"},
                          {"content", Json::array({{{"type", "tool_result"},
                                                    {"tool_use_id", std::to_string(i - 1)},
                                                    {"content", std::string(300, 'x') + "\xC3\xA9"},
                                                    {"is_error", false}}})}});
    }
  }
  return messages;
}

void BM_EstimateTokens(benchmark::State& state) {
  // The history is built outside the timed loop, so only estimate_tokens is measured.
  auto messages = history(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(estimate_tokens(messages));
}
BENCHMARK(BM_EstimateTokens)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_FindCut(benchmark::State& state) {
  auto messages = history(static_cast<std::size_t>(state.range(0)));
  // The same 10000-message history is given to find_cut with 16000, and only that call is timed.
  for (auto _ : state) benchmark::DoNotOptimize(find_cut(messages, 16000));
}
BENCHMARK(BM_FindCut)->Arg(10000)->Unit(benchmark::kMillisecond);

// A model that answers every summary request at once.
class InstantModel : public ModelProvider {
 public:
  // Ignores every argument and returns one fixed text block, so the timing holds no model cost.
  Result<std::vector<ContentBlock>> complete(const std::string&, const Json&, MessageList,
                                             std::uint32_t, const TextCallback&) override {
    return std::vector<ContentBlock>{{{"type", "text"}, {"text", "summary"}}};
  }
};

void BM_MaybeCompact(benchmark::State& state) {
  auto messages = history(static_cast<std::size_t>(state.range(0)));
  InstantModel model;
  SilentUi ui;
  for (auto _ : state) {
    // The clock is paused while a new Session is made and filled, so each timed maybe_compact call
    // starts from the same full 10000-message history.
    state.PauseTiming();
    Session session;
    session.save(messages);
    state.ResumeTiming();
    benchmark::DoNotOptimize(maybe_compact({model, ui, 32000}, session));
  }
}
BENCHMARK(BM_MaybeCompact)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::harness

BENCHMARK_MAIN();
