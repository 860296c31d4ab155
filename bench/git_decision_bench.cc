// The whole decision on an allowed "git status" against "git status" itself, in a small
// repository and in one with 30 populated submodules, both made in a temporary folder and
// removed at exit. Time is wall time; "cpu_ms" counts the CPU of the whole process tree
// (this process and every child and grandchild it waited for) per iteration. Run with
// --benchmark_repetitions=N for medians. The decision's first answers come from git; the
// repeated one, on a repository that has not changed, is what an agent's next git line
// costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/perm/gate.h"
#include "git_repositories.h"
#include "platform/run_child.h"

namespace velmora::perm {
namespace {

// The two repositories, made once and removed at exit.
class Repositories {
 public:
  static Repositories& get() {
    static Repositories repositories;
    return repositories;
  }
  // 0: the small one; 1: the one with 30 submodules.
  const std::string& root(int which) const { return which == 0 ? small_ : submodules_; }
  bool ok() const { return ok_; }
  ~Repositories() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

 private:
  Repositories() {
    folder_ = git_scratch_folder("velmora-gitdecision");
    if (folder_.empty()) return;
    small_ = folder_ + "/small";
    submodules_ = folder_ + "/with-submodules";
    const std::string upstream = folder_ + "/upstream";
    ok_ = make_tree(small_, 2, 5) && make_tree(upstream, 1, 20) && make_tree(submodules_, 20, 50);
    for (int i = 1; ok_ && i <= 30; ++i)
      ok_ = run_git(submodules_, {"submodule", "add", "-q", upstream, "sub" + std::to_string(i)});
    ok_ = ok_ && run_git(submodules_, {"commit", "-q", "-m", "submodules"}) &&
          run_git(small_, {"status"}) && run_git(submodules_, {"status"});
  }

  std::string folder_, small_, submodules_;
  bool ok_ = false;
};

double cpu_ms() {
  double ms = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    ms += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  }
  return ms;
}

void BM_GitStatusItself(benchmark::State& state) {
  Repositories& repositories = Repositories::get();
  if (!repositories.ok()) return state.SkipWithError("the repositories could not be made");
  const std::string& root = repositories.root(static_cast<int>(state.range(0)));
  const double start = cpu_ms();
  for (auto _ : state) {
    if (!run_git(root, {"status"})) return state.SkipWithError("git status failed");
  }
  state.counters["cpu_ms"] =
      benchmark::Counter(cpu_ms() - start, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GitStatusItself)
    ->ArgName("submodules")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AllowedGitStatusDecision(benchmark::State& state) {
  Repositories& repositories = Repositories::get();
  if (!repositories.ok()) return state.SkipWithError("the repositories could not be made");
  Permissions rules = default_permissions(false);
  rules.root = repositories.root(static_cast<int>(state.range(0)));
  const double start = cpu_ms();
  for (auto _ : state) {
    const ShellJudgement judgement = judge_shell_command(rules, "git status");
    if (judgement.effect != RuleEffect::kAllow) return state.SkipWithError(judgement.why.c_str());
  }
  state.counters["cpu_ms"] =
      benchmark::Counter(cpu_ms() - start, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AllowedGitStatusDecision)
    ->ArgName("submodules")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace velmora::perm
BENCHMARK_MAIN();
