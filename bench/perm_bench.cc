// The shell gate on long command lines: the split and the whole decision of 100 kB and 1 MB
// of "x;x;..." (a piece every two bytes, the worst case for per-piece work), and of a
// realistic line repeated to the same sizes (quotes, redirections, pipes, a -c script).
// Also the decisions that touch the file system: "ls -LR tree;" repeated 200 times in a
// workspace whose tree holds 49,000 entries (a link walk per folder, not per piece), and
// "ls *;" repeated to 64 KiB (argument patterns matched once per folder).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/perm/gate.h"
#include "core/perm/shell.h"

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

// A workspace made once for the benches that read the file system, removed at exit.
class BenchWorkspace {
 public:
  BenchWorkspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-perm-bench-XXXXXX").string();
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

}  // namespace
}  // namespace velmora::perm
BENCHMARK_MAIN();
