#!/bin/sh
# Instructions that one iteration of each hot path's benchmark runs, counted by callgrind
# inside the benchmark's own function (the process's start and the benchmark library's
# timing loop left out), for a build and, given a second build folder, for it beside:
#
#   bench/instruction_counts.sh BUILD [OLDER_BUILD]
#
# Both builds need their benches (-DVELMORA_BENCH=ON). Instruction counts, unlike times, do
# not move with the machine's load, so one run of each is enough and any difference is the
# code's. A benchmark the older build does not have shows "-" on its side.
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD [OLDER_BUILD]" >&2
  exit 2
fi
build=$1
older=${2:-}
command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 1; }

# program, benchmark (with its argument) and, where the benchmark's own function does more
# than the work it measures, the function whose calls are counted instead, one a line: the
# gate's split of an everyday line and of long ones, its decision (the decisions alone: their
# benchmarks make a workspace of 49,000 files at their first run), the protocol's reader,
# and the agent's token count and compaction.
cases='perm_bench BM_SplitRealistic/150
perm_bench BM_SplitRealistic/100000
perm_bench BM_SplitSeparators/100000
perm_bench BM_DecideSeparators/100000 velmora::perm::decide_permission
perm_bench BM_DecideRepeatedPattern/6144 velmora::perm::decide_permission
perm_bench BM_DecideRepeatedRunnerPipes/6144 velmora::perm::decide_permission
perm_bench BM_DecidePrintfFedScript/6144 velmora::perm::decide_permission
proto_bench BM_parse_to_node/1
proto_bench BM_strict_tree/1
agent_bench BM_EstimateTokens/10000
agent_bench BM_FindCut/10000
agent_bench BM_MaybeCompact/10000'

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM

# The instructions of one iteration of benchmark $2 of program $1 (of the calls of function
# $3 in it, when given), or "-" when the program lacks it.
count() {
  program=$1
  benchmark=$2
  counted=${3:-${benchmark%%/*}}
  if [ ! -x "$program" ] || ! "$program" --benchmark_list_tests 2>/dev/null |
      grep -qx "$benchmark"; then
    echo -
    return
  fi
  out="$scratch/callgrind.out"
  # A minimum time of 0 runs the benchmark's function once, with one iteration.
  valgrind --tool=callgrind --callgrind-out-file="$out" \
    --toggle-collect="*${counted}(*" \
    "$program" --benchmark_filter="^${benchmark}\$" --benchmark_min_time=0 >/dev/null 2>&1
  awk '/^summary:/ { print $2 }' "$out"
  rm -f "$out"
}

if [ -n "$older" ]; then
  printf '%-36s %15s %15s %8s\n' benchmark this older ratio
else
  printf '%-36s %15s\n' benchmark this
fi
echo "$cases" | while read -r program benchmark counted; do
  this=$(count "$build/bench/$program" "$benchmark" "$counted")
  if [ -z "$older" ]; then
    printf '%-36s %15s\n' "$benchmark" "$this"
    continue
  fi
  before=$(count "$older/bench/$program" "$benchmark" "$counted")
  ratio=-
  if [ "$this" != - ] && [ "$before" != - ]; then
    ratio=$(awk -v a="$this" -v b="$before" 'BEGIN { printf "%.3f", a / b }')
  fi
  printf '%-36s %15s %15s %8s\n' "$benchmark" "$this" "$before" "$ratio"
done
