#!/usr/bin/env bash
# The whole CPU a confined start costs beside an unconfined one: confine_bench's
# BM_StartAndWait (start /bin/true, wait for its end) under perf stat, the starter, the
# child's half, bubblewrap and the program all counted, divided by the starts made (execve
# calls, two per start under bubblewrap). Rounds alternate the kinds, since on a shared
# machine the load moves every figure; the goal is at most 2 ms more for a confined start.
# Needs perf with the syscalls tracepoints (root, or perf_event_paranoid allowing them).
# Usage: bench/confine_start_cpu.sh [build folder] [rounds]
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
bench="$build/bench/confine_bench"
[ -x "$bench" ] || { echo "no $bench: build the confine_bench target first" >&2; exit 1; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  for arg in -1 1 2; do
    counts=$(perf stat -x, -e task-clock,syscalls:sys_enter_execve "$bench" \
      --benchmark_filter="BM_StartAndWait/$arg/" --benchmark_min_time=2 2>&1 >/dev/null)
    clock=$(echo "$counts" | grep task-clock | cut -d, -f1)
    execs=$(echo "$counts" | grep execve | cut -d, -f1)
    per_start=1
    [ "$arg" = 2 ] && per_start=2
    case $arg in -1) kind=unconfined ;; 1) kind=Landlock ;; *) kind=bubblewrap ;; esac
    awk -v c="$clock" -v e="$execs" -v p="$per_start" -v k="$kind" -v r="$round" \
      'BEGIN { printf "round %d %-10s %.2f ms CPU a start\n", r, k, c / ((e - 1) / p) }'
  done
done
