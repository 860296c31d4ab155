// Link costs against the fake server (tests/peers/velmora_server.py, run by Debian's
// /usr/bin/python3). Reported counters: cpu_ms_per_10s for the idle link; the benchmark
// time itself for one round trip.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <optional>

#include "base/json.h"
#include "node/link/httpwire.h"
#include "node/link/process.h"
#include "node/link/wswire.h"

namespace {

using namespace std::chrono_literals;
using velmora::Json;

// Starts the fake server as a child process, reads its two ports from the first line it prints,
// and turns echo on. ok is true only when all three steps worked, so each benchmark checks it
// before using the server.
struct Server {
  velmora::test::PipedChild child;
  int http = 0;
  int ws = 0;
  bool ok = false;

  Server() {
    if (!child.start({"/usr/bin/python3",
                      std::string(VELMORA_SOURCE_DIR) + "/tests/peers/velmora_server.py"})) {
      return;
    }
    // The first stdout line must be a JSON object with "http" and "ws" ports. A missing line or
    // bad JSON leaves ok false and both ports at 0.
    auto line = child.read_line(20s);
    auto ports = line ? velmora::parse_json(*line) : std::nullopt;
    if (!ports) return;
    http = (*ports)["http"].get<int>();
    ws = (*ports)["ws"].get<int>();
    // Echo has to be on before any round trip, because round_trips waits for each sent message to
    // come back.
    ok = command({{"cmd", "echo"}, {"on", true}});
  }
  // Also runs when start failed: it asks the child to quit, then stops it within 5 s.
  ~Server() {
    child.write_line(R"({"cmd":"quit"})");
    child.stop(5s);
  }
  // Sends one command line and reads one answer line. Returns true only when the answer parses and
  // holds "ok": true.
  bool command(const Json& cmd) {
    if (!child.write_line(velmora::to_json_text(cmd))) return false;
    auto line = child.read_line(20s);
    auto answer = line ? velmora::parse_json(*line) : std::nullopt;
    return answer && answer->value("ok", false);
  }
};

// User plus system CPU of the whole process, in milliseconds. For example, 1 s and 250000 us gives
// 1250 ms.
double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_IdleWebSocketLinkCpu(benchmark::State& state) {
  Server server;
  if (!server.ok) return state.SkipWithError("the fake server did not start");
  auto link =
      velmora::node::ws_connect("ws://127.0.0.1:" + std::to_string(server.ws) + "/gw", nullptr);
  if (!link) return state.SkipWithError(link.error().c_str());
  double cpu = 0;
  for (auto _ : state) {
    double before = process_cpu_ms();
    for (int i = 0; i < 50; ++i) {  // 50 x 200 ms = 10 s
      auto got = (*link)->recv(200ms);
      benchmark::DoNotOptimize(got);
    }
    // Only the last iteration's delta is kept. Iterations(1) makes that the single 10 s window.
    cpu = process_cpu_ms() - before;
  }
  state.counters["cpu_ms_per_10s"] = cpu;
  (*link)->close();
}
BENCHMARK(BM_IdleWebSocketLinkCpu)->Iterations(1)->Unit(benchmark::kSecond);

// Each iteration sends one heartbeat and waits up to 5 s. Any result other than a message, such as
// a timeout, ends the benchmark with an error.
void round_trips(benchmark::State& state, velmora::core::Transport& link) {
  std::string message = R"({"type":"heartbeat","active":[]})";
  for (auto _ : state) {
    if (!link.send(message)) return state.SkipWithError("send failed");
    auto got = link.recv(5s);
    if (got.kind != velmora::core::Received::Kind::message) return state.SkipWithError("no echo");
  }
}

void BM_WebSocketRoundTrip(benchmark::State& state) {
  Server server;
  if (!server.ok) return state.SkipWithError("the fake server did not start");
  auto link =
      velmora::node::ws_connect("ws://127.0.0.1:" + std::to_string(server.ws) + "/gw", nullptr);
  if (!link) return state.SkipWithError(link.error().c_str());
  round_trips(state, **link);
  (*link)->close();
}
BENCHMARK(BM_WebSocketRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_LongPollRoundTrip(benchmark::State& state) {
  Server server;
  if (!server.ok) return state.SkipWithError("the fake server did not start");
  auto link = velmora::node::http_transport_new("http://127.0.0.1:" + std::to_string(server.http),
                                                "bench", nullptr);
  // The long-poll link sends a hello before timing starts. A failed send here is reported as a
  // failed connect.
  if (!link->send(R"({"type":"hello"})")) return state.SkipWithError("connect failed");
  round_trips(state, *link);
  link->close();
}
BENCHMARK(BM_LongPollRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
