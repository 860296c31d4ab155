// Starting /bin/true and waiting for its end through spawn_process (the whole process:
// fork, the child's half, exec, exit, reap), unconfined and confined by each kind this
// machine offers; the confined start should cost at most 2 ms more. Then the same through
// run_program with the pipes read, where a confined run also looks for what the command
// left (a /proc scan) before it reaps it.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  spec.confinement = Confinement{.readable = {"/tmp"}, .writable = {tmp.path()}};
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
// filter) for one command, without starting it. Arg 1: the kind; arg 2: 0 for a read-only
// profile, 1 for a wide one (a writable workspace with kept paths, a folder of programs,
// an opened folder, the network).
void BM_Prepare(benchmark::State& state) {
  const ConfinementKind kind = kind_of(state.range(0));
  if (!testing::confinement_works(kind)) {
    state.SkipWithError("this kind cannot confine a child here");
    return;
  }
  state.SetLabel(std::string(kind == ConfinementKind::kLandlock ? "Landlock" : "bubblewrap") +
                 (state.range(1) != 0 ? ", wide" : ", read-only"));
  PrivateTempFolder tmp = std::move(PrivateTempFolder::make()).value();
  Confinement confinement{.readable = {VELMORA_SOURCE_DIR}, .writable = {tmp.path()}};
  if (state.range(1) != 0) {
    confinement.readable.clear();
    confinement.writable.push_back(VELMORA_SOURCE_DIR);
    confinement.executable = {VELMORA_PROGRAM_DIR};
    confinement.kept_read_only = {VELMORA_SOURCE_DIR "/.git/hooks",
                                  VELMORA_SOURCE_DIR "/.git/config"};
    confinement.network = true;
  }
  for (auto _ : state) {
    PreparedChild child;
    child.program = "/bin/true";
    child.argv = {"/bin/true"};
    benchmark::DoNotOptimize(prepare_confined_start(confinement, kind, child));
  }
}
BENCHMARK(BM_Prepare)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Unit(benchmark::kMicrosecond);

// The private temporary folder of one command: made and removed.
void BM_PrivateTempFolder(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PrivateTempFolder::make());
}
BENCHMARK(BM_PrivateTempFolder)->Unit(benchmark::kMicrosecond);

// "git status" in a repository of 20000 files and 30 submodules, as the worker's shell tool
// runs an allowed line: through /bin/sh, unconfined, or confined with its private temporary
// folder made and dropped each time (the permission decision before it is perm_bench's
// BM_GitCheckBeforeStatus).
bool quiet_run(const std::string& folder, std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.working_dir = folder;
  spec.stdin_mode = Stream::kNull;
  spec.stdout_mode = Stream::kPipe;
  spec.merge_stderr = true;
  RunChildOptions options;
  options.capture_cap = 1 << 20;
  Result<RunChildResult> ran = run_program(spec, options);
  return ran && ran->status && !ran->status->signaled && ran->status->code == 0;
}

class SubmoduleRepository {
 public:
  static SubmoduleRepository& get() {
    static SubmoduleRepository repository;
    return repository;
  }
  const std::string& root() const { return root_; }
  bool ok() const { return ok_; }
  ~SubmoduleRepository() {
    if (!folder_.empty()) quiet_run("/", {"rm", "-rf", folder_});
  }

 private:
  SubmoduleRepository() {
    std::string pattern = "/tmp/velmora-confine-git-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    ::setenv("HOME", folder_.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CEILING_DIRECTORIES", folder_.c_str(), 1);
    root_ = folder_ + "/ws";
    const std::string script =
        "set -e; make_tree() { mkdir -p \"$1\"; cd \"$1\"; for d in $(seq 1 $2); do mkdir d$d; "
        "for f in $(seq 1 $3); do echo $f > d$d/f$f; done; done; git init -q; git add .; "
        "git -c user.name=b -c user.email=b@example.com commit -q -m files; cd /; }; "
        "make_tree \"$0/upstream\" 1 20; make_tree \"$0/ws\" 200 100; cd \"$0/ws\"; "
        "for i in $(seq 1 30); do git -c protocol.file.allow=always submodule add -q "
        "\"$0/upstream\" sub$i; done; git -c user.name=b -c user.email=b@example.com commit -q "
        "-m submodules; git status >/dev/null";
    ok_ = quiet_run(folder_, {"/bin/sh", "-c", script, folder_});
  }
  std::string folder_, root_;
  bool ok_ = false;
};

void BM_GitStatusSubmodules(benchmark::State& state) {
  SubmoduleRepository& repository = SubmoduleRepository::get();
  if (!repository.ok()) return state.SkipWithError("the repository could not be made");
  const std::int64_t arg = state.range(0);
  if (arg >= 0) {
    if (!testing::confinement_works(kind_of(arg)))
      return state.SkipWithError("this kind cannot confine a child here");
    testing::force_confinement_kind(kind_of(arg));
  }
  state.SetLabel(arg < 0                                      ? "unconfined"
                 : kind_of(arg) == ConfinementKind::kLandlock ? "Landlock"
                                                              : "bubblewrap");
  for (auto _ : state) {
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", "git status"};
    spec.working_dir = repository.root();
    spec.stdin_mode = Stream::kNull;
    spec.stdout_mode = Stream::kPipe;
    spec.merge_stderr = true;
    std::optional<PrivateTempFolder> tmp;
    if (arg >= 0) {
      tmp = std::move(PrivateTempFolder::make()).value();
      spec.confinement = Confinement{.readable = {repository.root()}, .writable = {tmp->path()}};
      spec.set_environment = {{"TMPDIR", tmp->path()}};
    }
    Result<RunChildResult> ran = run_program(spec, RunChildOptions{});
    if (!ran || !ran->status || ran->status->code != 0)
      return state.SkipWithError("git status failed");
  }
}
BENCHMARK(BM_GitStatusSubmodules)
    ->Arg(-1)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::platform
BENCHMARK_MAIN();
