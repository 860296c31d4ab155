// The shell gate on long command lines: the split and the whole decision of 100 kB and 1 MB
// of "x;x;..." (a piece every two bytes, the worst case for per-piece work), and of a
// realistic line repeated to the same sizes (quotes, redirections, pipes, a -c script).
// And the git check before an allowed "git status" against "git status" itself, in a
// repository of 20,000 files with 30 populated submodules built in a temporary folder (the
// check should take a small part of the command's time), and the check against a
// configuration whose includes fan out (its listing names more inclusions than are
// judged, and the check asks).
// Also the decisions that touch the file system: "ls -LR tree;" repeated 200 times in a
// workspace whose tree holds 49,000 entries (a link walk per folder, not per piece), and
// "ls *;" repeated to 64 KiB (argument patterns matched once per folder), writers and git
// pieces taking turns, a runner's output searched, and a script printf feeds a shell.
// And lines of 64 KiB of the shapes that once made a decision grow faster than its line.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/perm/gate.h"
#include "core/perm/git/repository_check.h"
#include "core/perm/shell/shell.h"
#include "git_repositories.h"
#include "platform/run_child.h"
#include "platform/tree_guard.h"

namespace velmora::perm {
namespace {

std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

const std::string kRealistic =
    "git log -5 --format='%h %s' -- src/a.c 2>/dev/null | ls -la \"src dir\" && "
    "sh -c 'git status --short; pwd' >/dev/null; git diff --stat HEAD~1 README.md\n";

void BM_SplitSeparators(benchmark::State& state) {
  std::string line = repeated("x;", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(split_shell(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_SplitSeparators)->Arg(100 * 1000)->Arg(1000 * 1000)->Unit(benchmark::kMillisecond);

void BM_SplitRealistic(benchmark::State& state) {
  std::string line = repeated(kRealistic, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(split_shell(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_SplitRealistic)
    ->Arg(static_cast<std::int64_t>(kRealistic.size()))
    ->Arg(100 * 1000)
    ->Arg(1000 * 1000)
    ->Unit(benchmark::kMicrosecond);

void BM_DecideSeparators(benchmark::State& state) {
  std::string line = repeated("x;", static_cast<std::size_t>(state.range(0)));
  Permissions rules = default_permissions(false);
  rules.root = "/tmp";
  for (auto _ : state) benchmark::DoNotOptimize(decide_permission(rules, line));
}
BENCHMARK(BM_DecideSeparators)->Arg(100 * 1000)->Arg(1000 * 1000)->Unit(benchmark::kMillisecond);

// The repository, made once for both benchmarks and removed at exit.
class BigRepository {
 public:
  static BigRepository& get() {
    static BigRepository repository;
    return repository;
  }
  const std::string& root() const { return root_; }
  bool ok() const { return ok_; }
  ~BigRepository() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

 private:
  BigRepository() {
    folder_ = git_scratch_folder("velmora-gitbench");
    if (folder_.empty()) return;
    const std::string upstream = folder_ + "/upstream";
    root_ = folder_ + "/ws";
    ok_ = make_tree(upstream, 1, 20) && make_tree(root_, 200, 100);
    for (int i = 1; ok_ && i <= 30; ++i)
      ok_ = run_git(root_, {"submodule", "add", "-q", upstream, "sub" + std::to_string(i)});
    ok_ = ok_ && run_git(root_, {"commit", "-q", "-m", "submodules"}) && run_git(root_, {"status"});
  }

  std::string folder_, root_;
  bool ok_ = false;
};

void BM_GitStatus(benchmark::State& state) {
  BigRepository& repository = BigRepository::get();
  if (!repository.ok()) return state.SkipWithError("the repository could not be made");
  for (auto _ : state) {
    if (!run_git(repository.root(), {"status"})) return state.SkipWithError("git status failed");
  }
}
BENCHMARK(BM_GitStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitCheckBeforeStatus(benchmark::State& state) {
  BigRepository& repository = BigRepository::get();
  if (!repository.ok()) return state.SkipWithError("the repository could not be made");
  // Timed with a deadline of its own, so that a figure is had even where git hangs.
  const std::vector<ShellPiece> pieces = split_shell_pieces("git status");
  const std::vector<std::vector<std::string>> folders = {{repository.root()}};
  for (auto _ : state) {
    const platform::SteadyTime deadline =
        platform::saturating_deadline(std::chrono::steady_clock::now(), 60000);
    if (std::optional<std::string> why =
            find_git_command_risk(repository.root(), pieces, folders, std::nullopt, deadline))
      return state.SkipWithError(why->c_str());
  }
}
BENCHMARK(BM_GitCheckBeforeStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same as the worker runs it: its children (these git runs too) started by the tree
// guard. Last of the git benches, since the guard stays for the rest of the process.
void BM_GitCheckBeforeStatusGuarded(benchmark::State& state) {
  platform::guard_children();
  BM_GitCheckBeforeStatus(state);
}
BENCHMARK(BM_GitCheckBeforeStatusGuarded)->Unit(benchmark::kMillisecond)->UseRealTime();

// A repository whose configuration includes 10 files, each of which includes the same 10
// files of the next level, 5 levels deep: 100,000 reads for git from 50 small files. Git
// reads them all before it lists anything; its listing then names more inclusions than
// any repository uses, and the check asks once it does.
void BM_GitCheckIncludeFanOut(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-gitfan-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return state.SkipWithError("no temporary folder");
  const std::string folder = pattern;
  ::setenv("HOME", folder.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CEILING_DIRECTORIES", folder.c_str(), 1);
  const std::string root = folder + "/ws";
  std::filesystem::create_directories(root);
  bool ok = run_git(root, {"init", "-q"});
  for (int level = 1; level <= 5; ++level) {
    for (int i = 0; i < 10; ++i) {
      std::ofstream file(root + "/l" + std::to_string(level) + "-" + std::to_string(i) + ".cfg");
      if (level == 5) file << "[color]\n\tui = never\n";
      for (int j = 0; level < 5 && j < 10; ++j)
        file << "[include]\n\tpath = l" << level + 1 << "-" << j << ".cfg\n";
    }
  }
  {
    std::ofstream config(root + "/.git/config", std::ios::app);
    for (int j = 0; j < 10; ++j) config << "[include]\n\tpath = ../l1-" << j << ".cfg\n";
  }
  for (auto _ : state) {
    if (!ok ||
        !find_git_command_risk(root, split_shell_pieces("git status"), {{root}}, std::nullopt))
      return state.SkipWithError("the check did not ask");
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_GitCheckIncludeFanOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A workspace made once for the benches that read the file system, removed at exit.
class BenchWorkspace {
 public:
  BenchWorkspace() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmora-perm-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = std::filesystem::canonical(pattern).string();
    // 49 folders of 999 files: 49,000 entries below tree/.
    for (int d = 0; d < 49; ++d) {
      const std::string folder = root_ + "/tree/d" + std::to_string(d);
      std::filesystem::create_directories(folder);
      for (int f = 0; f < 999; ++f) std::ofstream(folder + "/f" + std::to_string(f));
    }
    for (int f = 0; f < 50; ++f) std::ofstream(root_ + "/file" + std::to_string(f) + ".md");
  }
  ~BenchWorkspace() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

const BenchWorkspace& bench_workspace() {
  static BenchWorkspace workspace;
  return workspace;
}

void BM_DecideRepeatedLinkWalk(benchmark::State& state) {
  std::string line;
  for (int i = 0; i < state.range(0); ++i) line += "ls -LR tree;";
  Permissions rules = default_permissions(false);
  rules.root = bench_workspace().root();
  for (auto _ : state) benchmark::DoNotOptimize(decide_permission(rules, line));
}
BENCHMARK(BM_DecideRepeatedLinkWalk)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_DecideRepeatedPattern(benchmark::State& state) {
  std::string line = repeated("ls *;", static_cast<std::size_t>(state.range(0)));
  Permissions rules = default_permissions(false);
  rules.root = bench_workspace().root();
  for (auto _ : state) benchmark::DoNotOptimize(decide_permission(rules, line));
}
BENCHMARK(BM_DecideRepeatedPattern)->Arg(6 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

// What earlier pieces may write before later ones read: writers and git pieces taking
// turns, and a runner a person allowed followed by readers of patterns, to 64 KiB.
void BM_DecideRepeatedWritersAndGit(benchmark::State& state) {
  std::string line =
      repeated("touch a;cp a b;git status;", static_cast<std::size_t>(state.range(0)));
  Permissions rules = default_permissions(false);
  rules.root = bench_workspace().root();
  for (const char* pattern : {"touch *", "cp *"})
    rules.rules.push_back({"shell", pattern, RuleEffect::kAllow});
  for (auto _ : state) benchmark::DoNotOptimize(decide_permission(rules, line));
}
BENCHMARK(BM_DecideRepeatedWritersAndGit)
    ->Arg(6 * 1024)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMillisecond);

void BM_DecideRepeatedRunnerPipes(benchmark::State& state) {
  std::string line = repeated("make 2>&1 | grep -i error | sort | uniq -c;",
                              static_cast<std::size_t>(state.range(0)));
  Permissions rules = default_permissions(false);
  rules.root = bench_workspace().root();
  for (const char* pattern : {"make", "grep *", "sort", "uniq *"})
    rules.rules.push_back({"shell", pattern, RuleEffect::kAllow});
  for (auto _ : state) benchmark::DoNotOptimize(decide_permission(rules, line));
}
BENCHMARK(BM_DecideRepeatedRunnerPipes)
    ->Arg(6 * 1024)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMillisecond);

// A script printf feeds a shell, its format used again and again: 64 KiB of arguments.
void BM_DecidePrintfFedScript(benchmark::State& state) {
  std::string line =
      "printf '%s\\n' " + repeated("'ls -la' ", static_cast<std::size_t>(state.range(0))) + "| sh";
  Permissions rules = default_permissions(false);
  rules.root = bench_workspace().root();
  rules.rules.push_back({"shell", "printf *", RuleEffect::kAllow});
  for (auto _ : state) benchmark::DoNotOptimize(decide_permission(rules, line));
}
BENCHMARK(BM_DecidePrintfFedScript)->Arg(6 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

// Lines built to make the reader's or the rules' work grow faster than the line: every line
// of the splitter fuzzer's corpus and the shapes found costly (evals in expansions in
// substitutions, finds running finds, long chains of cds, nested substitutions), each
// repeated to the benchmark's size. A decision must stay linear in its length: at 64 KiB,
// well under a second for each.
const std::vector<std::string>& long_line_shapes() {
  static const std::vector<std::string> shapes = [] {
    std::vector<std::string> out = {
        "(eval ${cfi;-$(d",
        "find . -exec ",
        "cd x && ",
        "$(",
        "\"$(",
        "<(",
        "$(eval ",
        "eval $(eval ",
        "eval eval ",
        "`eval \\`eval ",
        "sh -c 'sh -c \"",
        "${x:-${y:-",
        "x;",
        "x|",
        "(cd x && ls) && ",
        "cd x && git status && ",
    };
    const std::filesystem::path corpus =
        std::filesystem::path(VELMORA_SOURCE_DIR) / "fuzz" / "corpus" / "splitter";
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(corpus, failed)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line + "\n");
    }
    return out;
  }();
  return shapes;
}

void BM_DecideLongLineShape(benchmark::State& state) {
  const std::string& unit = long_line_shapes()[static_cast<std::size_t>(state.range(0))];
  std::string line = repeated(unit, static_cast<std::size_t>(state.range(1)));
  line.resize(static_cast<std::size_t>(state.range(1)));
  Permissions rules = default_permissions(false);
  rules.root = bench_workspace().root();
  std::string label = unit.substr(0, 24);
  std::replace(label.begin(), label.end(), '\n', ' ');
  state.SetLabel(label);
  for (auto _ : state) benchmark::DoNotOptimize(judge_shell_command(rules, line));
}
BENCHMARK(BM_DecideLongLineShape)
    ->ArgNames({"shape", "bytes"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (std::size_t i = 0; i < long_line_shapes().size(); ++i)
        b->Args({static_cast<std::int64_t>(i), 64 * 1024});
    })
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::perm
BENCHMARK_MAIN();
