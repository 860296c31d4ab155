// Session and restart costs of the node. Counters: open_node's time and memory growth for
// 1,000 held runs of 1,000 events; receipt-to-start and line-to-link latencies in
// microseconds (p50, p99); the idle daemon's CPU milliseconds and RSS over 60 s.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/clock.h"
#include "base/file_io.h"
#include "base/json.h"
#include "core/nodelog.h"
#include "core/settings.h"
#include "node/link/process.h"
#include "node/session/session.h"
#include "node/session/signing.h"
#include "node/state/state.h"
#include "platform/process.h"
#include "support/memory_link.h"

namespace {

using namespace std::chrono_literals;
using velmora::Json;
namespace fs = std::filesystem;
namespace node = velmora::node;

// Creates a unique folder under the system temporary path; mkdtemp rewrites the XXXXXX in the
// string's own buffer, and any failure aborts the process, so callers never get an empty or unmade
// path.
std::string make_temp() {
  std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// Gives the resident set in KiB of the process `pid`, or of this process when `pid` is 0, from the
// VmRSS line of its /proc status file; 0 when the file or the line is missing, for example once
// the process has exited.
long rss_kib(pid_t pid = 0) {
  std::ifstream status(pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmRSS:" is six characters long; stol skips the padding that follows and stops at the " kB"
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Writes 1,000 run folders, each with a 1,000-line event file and a finished outcome, then opens
// the node over them once per iteration, so the timing covers loading every held run.
void BM_OpenNodeWithHeldRuns(benchmark::State& state) {
  const std::string home = make_temp();
  std::string events;
  for (int i = 0; i < 1000; ++i) {
    events +=
        R"({"seq":)" + std::to_string(i) +
        R"(,"text":"a line of worker output of ordinary length","ts":1765650000,"type":"text"})" +
        "\n";
  }
  const std::string outcome =
      R"({"ok":true,"cancelled":false,"timed_out":false,"output":"done","error":"","session":"s","steps":3})";
  for (int r = 0; r < 1000; ++r) {
    const std::string folder = home + "/runs/run-" + std::to_string(r);
    fs::create_directories(folder);
    (void)velmora::write_file_atomic(folder + "/node-events.jsonl", events);
    (void)velmora::write_file_atomic(folder + "/node-outcome.json", outcome);
  }
  node::NodeConfig config;
  config.node_id = "bench";
  long grown = 0;
  for (auto _ : state) {
    const long before = rss_kib();
    auto opened = node::open_node(config, node::Store{home});
    // Each of the 1,000 folders must come back as a held run, or the time and memory would
    // describe a smaller load.
    if (!opened || (*opened)->held_runs.size() != 1000)
      return state.SkipWithError("open_node failed");
    // The growth is current RSS against current RSS, not the peak, and the largest of the three
    // iterations is kept.
    grown = std::max(grown, rss_kib() - before);
    benchmark::DoNotOptimize(opened);
  }
  state.counters["rss_growth_mib"] = grown / 1024.0;
  fs::remove_all(home);
}
BENCHMARK(BM_OpenNodeWithHeldRuns)->Unit(benchmark::kMillisecond)->Iterations(3);

// An in-memory link that stamps every message the node sends.
class StampingLink : public velmora::testing::MemoryLink {
 public:
  // Returns a copy taken under the lock, so the caller can walk it while the session thread keeps
  // sending.
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> sent() {
    std::lock_guard<std::mutex> hold(mutex_);
    return sent_;
  }

 private:
  // Stamps with the system clock, not the steady one, so that each stamp can be compared with the
  // worker's EPOCHREALTIME wall-clock stamps.
  void on_send(std::string_view text) override {
    sent_.emplace_back(std::chrono::system_clock::now(), std::string(text));
  }

  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> sent_;
};

// Nearest rank: the value at index floor(p·n), clamped to the last. With 10 values, p 0.5 picks
// index 5 (the upper middle) and p 0.99 picks min(9, 9) = 9. Works on a copy; an empty series
// gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// A worker that stamps its start and each of its lines with the wall clock (bash's
// EPOCHREALTIME, seconds with microseconds, read without starting a process).
const char* kStampingWorker = R"(#!/bin/bash
echo "{\"type\":\"note\",\"text\":\"start $EPOCHREALTIME\"}"
echo "{\"type\":\"session\",\"id\":\"s\"}"
for ((i = 0; i < 100; i++)); do
  echo "{\"type\":\"note\",\"text\":\"line $EPOCHREALTIME\"}"
  sleep 0.01
done
echo '{"type":"done","output":"ok","steps":1}'
)";

void BM_JobStartAndLineLatency(benchmark::State& state) {
  velmora::core::set_log_level(velmora::core::LogLevel::quiet);
  const std::string home = make_temp();
  const std::string worker = home + "/worker.sh";
  (void)velmora::write_file_atomic(worker, kStampingWorker, {.mode = 0700});
  ::setenv("VELMORA_WORKER", worker.c_str(), 1);
  // The key pair is made fresh for each run; its public half becomes the node's server_key, so
  // only jobs signed below with `sk` pass.
  if (sodium_init() < 0) return state.SkipWithError("libsodium");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);

  node::NodeConfig config;
  config.node_id = "bench";
  config.slots = 4;
  config.server_key = velmora::base64_encode(std::string(reinterpret_cast<char*>(pk), sizeof pk));
  auto opened = node::open_node(config, node::Store{home});
  if (!opened) return state.SkipWithError("open_node failed");
  auto link = std::make_shared<StampingLink>();
  // The session runs on its own thread until the link is closed after the loop; `opened` and
  // `link` outlive it because the join comes before any return.
  std::thread session([&] { (void)node::run_node_session(*opened, link); });
  // Pushed once, before the loop, so every job in the loop goes through this one session.
  link->push_text(
      R"({"type":"welcome","session_id":"s","heartbeat_ms":30000,"min_version":1,"max_version":1,"acks":[],"forget":[]})");

  std::vector<double> start_us, line_us;
  int round = 0;
  for (auto _ : state) {
    // A new run id each round, so the search for "finished" and for event batches picks out this
    // round's messages.
    const std::string run_id = "run-bench-" + std::to_string(round++);
    Json job = {{"job_id", "j"},
                {"run_id", run_id},
                {"attempt", 1},
                {"spec", {{"id", "bench"}, {"approval", "auto"}}},
                {"task", "t"},
                {"raw_tool_output", false},
                {"provider", {{"id", "p"}, {"kind", "anthropic"}, {"api_key", "k"}}}};
    // The signature covers these exact bytes, which is why the payload travels as a string inside
    // the message and is not nested as an object.
    std::string payload = velmora::to_json_text(
        {{"job", job}, {"node_id", "bench"}, {"expires_at", velmora::unix_now() + 600}});
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                         payload.size(), sk);
    const std::string message = velmora::to_json_text(
        {{"type", "signed_job"},
         {"payload", payload},
         {"signature",
          velmora::base64_encode(std::string(reinterpret_cast<char*>(sig), sizeof sig))}});
    // Taken just before the push: receipt-to-start runs from here to the worker's first stamp.
    const auto sent_at = std::chrono::system_clock::now();
    link->push_text(message);
    // Wait for this run's finished message.
    while (true) {
      bool done = false;
      for (const auto& [at, text] : link->sent()) {
        if (text.find("\"finished\"") != std::string::npos &&
            text.find(run_id) != std::string::npos)
          done = true;
      }
      if (done) break;
      std::this_thread::sleep_for(5ms);
    }
    // Every event batch sent for this run is read once it has finished, so the stamps can be
    // paired with the link's send times.
    for (const auto& [at, text] : link->sent()) {
      if (text.find(run_id) == std::string::npos ||
          text.find("\"type\":\"event\"") == std::string::npos)
        continue;
      Json batch = Json::parse(text);
      for (const Json& e : batch["events"]) {
        if (e.value("type", "") != "note") continue;
        const std::string note = e["text"];
        if (note.rfind("start ", 0) != 0 && note.rfind("line ", 0) != 0) continue;
        const double stamp_ns = std::stod(note.substr(note.find(' ') + 1)) * 1e9;
        const double at_ns =
            std::chrono::duration<double, std::nano>(at.time_since_epoch()).count();
        // Start is the worker's stamp minus the send time; a line is the link's send time minus
        // the worker's stamp, i.e. how long the node took to forward it.
        if (note.rfind("start ", 0) == 0) {
          start_us.push_back(
              (stamp_ns -
               std::chrono::duration<double, std::nano>(sent_at.time_since_epoch()).count()) /
              1000);
        } else if (note.rfind("line ", 0) == 0) {
          line_us.push_back((at_ns - stamp_ns) / 1000);
        }
      }
    }
  }
  // Closing the link ends run_node_session, so the join can return.
  link->close();
  session.join();
  // Samples from every round are pooled: 10 rounds of 100 lines give 1,000 line samples and 10
  // start samples.
  state.counters["receipt_to_start_p50_us"] = percentile(start_us, 0.5);
  state.counters["receipt_to_start_p99_us"] = percentile(start_us, 0.99);
  state.counters["line_to_link_p50_us"] = percentile(line_us, 0.5);
  state.counters["line_to_link_p99_us"] = percentile(line_us, 0.99);
  fs::remove_all(home);
}
BENCHMARK(BM_JobStartAndLineLatency)->Unit(benchmark::kMillisecond)->Iterations(10);

// velmora-node run, connected and idle for 60 s.
void BM_IdleDaemon(benchmark::State& state) {
  velmora::test::PipedChild server;
  if (!server.start({"/usr/bin/python3",
                     std::string(VELMORA_SOURCE_DIR) + "/tests/peers/velmora_server.py"})) {
    return state.SkipWithError("the fake server did not start");
  }
  // The fake server's first line is a JSON object with its "http" and "ws" ports.
  auto ports = velmora::parse_json(server.read_line(20s).value_or(""));
  if (!ports) return state.SkipWithError("the fake server did not start");
  // Sends one JSON command and reads one JSON reply; a timeout or a bad line gives an empty Json,
  // not a failure.
  auto command = [&](const Json& cmd) {
    server.write_line(velmora::to_json_text(cmd));
    return velmora::parse_json(server.read_line(30s).value_or("")).value_or(Json());
  };
  const std::string home = make_temp();
  velmora::core::Settings settings;
  settings.server = "http://127.0.0.1:" + std::to_string((*ports)["http"].get<int>());
  settings.ws_url = "ws://127.0.0.1:" + std::to_string((*ports)["ws"].get<int>()) + "/gw";
  settings.credential = "c";
  settings.node_id = "idle";
  (void)velmora::core::save_settings(home, settings);

  velmora::platform::ProcessSpec spec;
  spec.argv = {std::string(VELMORA_PROGRAM_DIR) + "/velmora-node", "run"};
  // The daemon reads the settings saved in `home`, which point it at the fake server's ports.
  spec.set_environment = {{"VELMORA_NODE_HOME", home}, {"VELMORA_NODE_LOG", "quiet"}};
  spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = velmora::platform::Stream::kNull;
  auto child = velmora::platform::spawn_process(spec);
  if (!child) return state.SkipWithError("velmora-node did not start");
  // Waits for the daemon's connection and its first message, then sends the welcome, so the window
  // that follows is the connected, idle state.
  command({{"cmd", "ws_wait_connection"}, {"count", 1}, {"timeout", 20}});
  command({{"cmd", "ws_received"}, {"count", 1}, {"timeout", 20}});
  command(
      {{"cmd", "ws_send"},
       {"text",
        R"({"type":"welcome","session_id":"s","heartbeat_ms":30000,"min_version":1,"max_version":1,"acks":[],"forget":[]})"}});
  auto cpu_ms = [&] {
    std::ifstream stat("/proc/" + std::to_string(child->pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Fields are read after the last ')', since the command name in parentheses may hold spaces or
    // ')'; skipping 11 fields from the state field lands on utime and stime, which are in clock
    // ticks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    long utime = 0, stime = 0;
    for (int i = 0; i < 11; ++i) fields >> skip;
    fields >> utime >> stime;
    return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
  };
  // A 2 s pause after the welcome keeps start-up work out of the measured window.
  std::this_thread::sleep_for(2s);
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_ms();
    std::this_thread::sleep_for(60s);
    cpu = cpu_ms() - before;
  }
  state.counters["idle_cpu_ms_per_60s"] = cpu;
  // Read once the 60 s window is over, while the daemon is still running.
  state.counters["idle_rss_mib"] = rss_kib(child->pid) / 1024.0;
  // The daemon's process tree is killed before the fake server is told to quit.
  velmora::platform::kill_process_tree(child->pid);
  command({{"cmd", "quit"}});
  server.stop(5s);
  fs::remove_all(home);
}
BENCHMARK(BM_IdleDaemon)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
