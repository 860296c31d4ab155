// Streams a reply of 10,000 two-byte text deltas from tests/peers/fake_provider.py and
// reports, per request: the time to the first text piece and the deltas per second, for
// our two clients and for `curl -N` reading the same stream (the reference: it only
// copies bytes, so its figures bound what any client can get from this server).
//
// Run: build-bench/bench/provider_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "harness/provider/anthropic.h"
#include "harness/provider/openai.h"
#include "peers/fake_provider.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora::Json;
namespace h = velmora::harness;

// The reply text is kDeltas copies of "ab" (20,000 bytes) split every 2 bytes, which gives kDeltas
// text deltas per request.
constexpr int kDeltas = 10000;

// The lambda runs once, on first call. It starts one server that is never deleted, so every
// benchmark shares it until the process exits.
velmora::testing::FakeProvider& fake() {
  static velmora::testing::FakeProvider* server = [] {
    auto* s = new velmora::testing::FakeProvider();
    std::string text;
    for (int i = 0; i < kDeltas; ++i) text += "ab";
    Json reply{{"content", Json::array({Json{{"type", "text"}, {"text", text}, {"split", 2}}})},
               {"stream", true}};
    // The reply is scripted as the default with an empty list of replies.
    s->script(Json{{"replies", Json::array()}, {"default", reply}});
    return s;
  }();
  return *server;
}

// Averages the first-text time over iterations. The rate is total deltas over total seconds: 10
// iterations taking 2 s in all give 10000 × 10 / 2 = 50,000 deltas per second.
void report(benchmark::State& state, double first_ms_total, double seconds_total) {
  double n = static_cast<double>(state.iterations());
  state.counters["first_text_ms"] = first_ms_total / n;
  state.counters["deltas_per_s"] = kDeltas * n / seconds_total;
}

void client_stream(benchmark::State& state, bool openai) {
  // A non-empty problem() means the fake server is unusable, so the benchmark is skipped before
  // any request is made.
  if (!fake().problem().empty()) {
    state.SkipWithError(fake().problem().c_str());
    return;
  }
  // The client and provider are built once, outside the timed loop, so only the requests
  // themselves are measured.
  auto client = h::ProviderClient::make();
  std::unique_ptr<velmora::harness::ModelProvider> provider;
  if (openai)
    provider = std::make_unique<h::OpenAiProvider>(fake().url(), "m", std::nullopt, client, true);
  else
    provider =
        std::make_unique<h::AnthropicProvider>("sk-bench-key", fake().url(), "m", client, true);
  std::vector<h::Message> history{Json{{"role", "user"}, {"content", "go"}}};
  double first_ms_total = 0, seconds_total = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now(), first{};
    std::size_t pieces = 0;
    // The callback fires for each text piece. Only the first stamps `first`, so the time to first
    // text is measured from just before the call.
    auto blocks = provider->complete("", Json(), history, 64, [&](std::string_view) {
      if (pieces++ == 0) first = Clock::now();
    });
    Clock::time_point end = Clock::now();
    if (!blocks) {
      state.SkipWithError(blocks.error().c_str());
      return;
    }
    first_ms_total += std::chrono::duration<double, std::milli>(first - start).count();
    double seconds = std::chrono::duration<double>(end - start).count();
    seconds_total += seconds;
    // The benchmarks use manual time, so this wall time of the whole request is what gets
    // reported.
    state.SetIterationTime(seconds);
  }
  report(state, first_ms_total, seconds_total);
}

void BM_AnthropicClientStream(benchmark::State& state) { client_stream(state, false); }
void BM_OpenAiClientStream(benchmark::State& state) { client_stream(state, true); }

// curl -N: the first text piece is the first "text_delta" (or "content") in its output.
void curl_stream(benchmark::State& state, const std::string& path, const char* marker) {
  if (!fake().problem().empty() || ::access("/usr/bin/curl", X_OK) != 0) {
    state.SkipWithError("the fake provider or /usr/bin/curl is missing");
    return;
  }
  std::string url = fake().url(path);
  double first_ms_total = 0, seconds_total = 0;
  for (auto _ : state) {
    int out[2];
    // If pipe2 fails, the function returns without reporting. The dup2 spawn action gives curl the
    // write end as its stdout.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* argv[] = {"/usr/bin/curl",
                          "-N",
                          "-s",
                          "-X",
                          "POST",
                          "-H",
                          "Content-Type: application/json",
                          "-d",
                          R"({"stream":true,"model":"m"})",
                          url.c_str(),
                          nullptr};
    // The start time is taken before the spawn, so curl's start-up counts toward both of its
    // figures.
    Clock::time_point start = Clock::now(), first{};
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string seen;
    bool found = false;
    char buffer[65536];
    for (;;) {
      // Every byte is read until EOF, so curl never blocks on a full pipe and the timing covers
      // the whole stream.
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      if (!found) {
        seen.append(buffer, static_cast<std::size_t>(n));
        // `seen` keeps every byte until the marker appears, so a marker split across two reads is
        // still found. After that, the buffer is dropped and the rest of the output is only
        // drained.
        if (seen.find(marker) != std::string::npos) {
          found = true;
          first = Clock::now();
          seen.clear();
        }
      }
    }
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    Clock::time_point end = Clock::now();
    first_ms_total += std::chrono::duration<double, std::milli>(first - start).count();
    double seconds = std::chrono::duration<double>(end - start).count();
    seconds_total += seconds;
    state.SetIterationTime(seconds);
  }
  report(state, first_ms_total, seconds_total);
}

void BM_CurlAnthropicStream(benchmark::State& state) {
  curl_stream(state, "/v1/messages", "\"text_delta\"");
}
void BM_CurlOpenAiStream(benchmark::State& state) {
  // The marker includes the text "ab", so only a chunk carrying text counts as the first piece.
  curl_stream(state, "/v1/chat/completions", "\"content\":\"ab\"");
}

// Each stream runs exactly 10 iterations, and each client is listed next to its curl reference.
BENCHMARK(BM_AnthropicClientStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CurlAnthropicStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_OpenAiClientStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CurlOpenAiStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
