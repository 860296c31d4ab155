// The cost of a busy run in the daemon: the fake worker (tests/peers/fake_worker.py) writes
// 20,000 text events a second for 10 s; the run goes through run_job with the daemon's own
// event sink (event file, console at the quiet level, the held run's events). Reported
// counters: the daemon's CPU milliseconds (the worker's own time is not included), its peak
// resident memory before and after, the events seen and the event file's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "core/nodelog.h"
#include "node/runs/events.h"
#include "node/runs/runner.h"
#include "node/state/state.h"

namespace {

using velmora::Json;
namespace node = velmora::node;

double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double max_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

void BM_FloodedRun(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int secs = static_cast<int>(state.range(1));
  char pattern[] = "/tmp/velmora-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return state.SkipWithError("no temporary folder");
  const std::string home = pattern;
  ::setenv("VELMORA_WORKER",
           (std::string(VELMORA_SOURCE_DIR) + "/tests/peers/fake_worker.py").c_str(), 1);
  velmora::core::set_log_level(velmora::core::LogLevel::quiet);

  auto opened = node::open_node(node::NodeConfig{}, node::Store{home});
  if (!opened) return state.SkipWithError(opened.error().c_str());
  std::shared_ptr<node::Node> owner = *opened;

  for (auto _ : state) {
    auto run = std::make_shared<node::HeldRun>();
    run->folder = home + "/runs/run-flood";
    std::filesystem::create_directories(run->folder);
    {
      velmora::MutexLock lock(owner->table_mutex);
      owner->held_runs["run-flood"] = run;
    }
    const std::string events_path = run->folder + "/node-events.jsonl";
    int fd = ::open(events_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    auto log = std::make_shared<node::EventLog>();
    node::attach_run_sink(*log, "run-flood", run, owner, fd);

    node::RunContext context;
    context.run_id = "run-flood";
    context.home = home;
    context.spec.id = "bench";
    context.spec.approval = "deny";
    context.provider.id = "p";
    context.provider.kind = "anthropic";
    context.task = velmora::to_json_text(Json{{"op", "flood"}, {"rate", rate}, {"secs", secs}}) +
                   "\n" + velmora::to_json_text(Json{{"op", "done"}, {"output", "ok"}}) + "\n";
    context.run_dir = run->folder;
    context.log = log;
    context.handle = run->handle;

    const double rss_before = max_rss_mib();
    const double cpu_before = process_cpu_ms();
    velmora::proto::Outcome outcome = node::run_job(context);
    const double cpu = process_cpu_ms() - cpu_before;
    if (!outcome.ok) state.SkipWithError(outcome.error.c_str());

    struct stat st {};
    ::stat(events_path.c_str(), &st);
    state.counters["daemon_cpu_ms"] = cpu;
    state.counters["max_rss_mib_before"] = rss_before;
    state.counters["max_rss_mib_after"] = max_rss_mib();
    state.counters["events"] = static_cast<double>(log->size());
    state.counters["event_file_mib"] = st.st_size / (1024.0 * 1024.0);
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_FloodedRun)->Args({20000, 10})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
