// Starting /bin/true and waiting for its end through spawn_process (the whole process:
// fork, the child's half, exec, exit, reap), unconfined and confined by each kind this
// machine offers; the confined start should cost at most 2 ms more. Then the same through
// run_program with the pipes read, where a confined run also looks for what the command
// left (a /proc scan) before it reaps it.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "platform/confine_start.h"
#include "platform/confinement.h"
#include "platform/process.h"
#include "platform/run_child.h"

namespace velmora::platform {
namespace {

// -1: unconfined; else the kind forced.
ConfinementKind kind_of(std::int64_t arg) { return static_cast<ConfinementKind>(arg); }

bool prepare(benchmark::State& state, std::int64_t arg, PrivateTempFolder& tmp, ProcessSpec& spec) {
  spec.argv = {"/bin/true"};
  spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = Stream::kNull;
  if (arg < 0) {
    state.SetLabel("unconfined");
    return true;
  }
  if (!testing::confinement_works(kind_of(arg))) {
    state.SkipWithError("this kind cannot confine a child here");
    return false;
  }
  testing::force_confinement_kind(kind_of(arg));
  state.SetLabel(kind_of(arg) == ConfinementKind::kLandlock ? "Landlock" : "bubblewrap");
  spec.confinement = read_only_confinement("/tmp", tmp.path(), "");
  spec.set_environment = {{"TMPDIR", tmp.path()}};
  return true;
}

void BM_StartAndWait(benchmark::State& state) {
  PrivateTempFolder tmp = std::move(PrivateTempFolder::make()).value();
  ProcessSpec spec;
  if (!prepare(state, state.range(0), tmp, spec)) return;
  for (auto _ : state) {
    Result<Child> child = spawn_process(spec);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    const int watch = open_exit_watch(child->pid);
    pollfd ended{watch, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0) {
    }
    ::close(watch);
    benchmark::DoNotOptimize(wait_exit(child->pid, std::chrono::milliseconds(0)));
  }
}
BENCHMARK(BM_StartAndWait)->Arg(-1)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RunProgram(benchmark::State& state) {
  PrivateTempFolder tmp = std::move(PrivateTempFolder::make()).value();
  ProcessSpec spec;
  if (!prepare(state, state.range(0), tmp, spec)) return;
  spec.stdout_mode = Stream::kPipe;
  spec.merge_stderr = true;
  RunChildOptions options;
  for (auto _ : state) benchmark::DoNotOptimize(run_program(spec, options));
}
BENCHMARK(BM_RunProgram)->Arg(-1)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The starter's own part of a confined start: the ruleset (or bubblewrap's arguments and
// filter) for one command, without starting it.
void BM_Prepare(benchmark::State& state) {
  const ConfinementKind kind = kind_of(state.range(0));
  if (!testing::confinement_works(kind)) {
    state.SkipWithError("this kind cannot confine a child here");
    return;
  }
  state.SetLabel(kind == ConfinementKind::kLandlock ? "Landlock" : "bubblewrap");
  PrivateTempFolder tmp = std::move(PrivateTempFolder::make()).value();
  const Confinement confinement = read_only_confinement("/tmp", tmp.path(), "");
  for (auto _ : state) {
    PreparedChild child;
    child.program = "/bin/true";
    child.argv = {"/bin/true"};
    benchmark::DoNotOptimize(prepare_confined_start(confinement, kind, child));
  }
}
BENCHMARK(BM_Prepare)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The private temporary folder of one command: made and removed.
void BM_PrivateTempFolder(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PrivateTempFolder::make());
}
BENCHMARK(BM_PrivateTempFolder)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora::platform
BENCHMARK_MAIN();
