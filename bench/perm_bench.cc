// The shell gate on long command lines: the split and the whole decision of 100 kB and 1 MB
// of "x;x;..." (a piece every two bytes, the worst case for per-piece work), and of a
// realistic line repeated to the same sizes (quotes, redirections, pipes, a -c script).
#include <benchmark/benchmark.h>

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

}  // namespace
}  // namespace velmora::perm
BENCHMARK_MAIN();
