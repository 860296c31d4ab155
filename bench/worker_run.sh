#!/usr/bin/env bash
# Wall time (whole demo, fake provider start included) and the worker's peak memory of one headless job against the fake model provider
# (the offline demo job), over several runs. Usage: bench/worker_run.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
export VELMORA_BUILD_DIR=$build
runs=10
total_ms=0
peak_kb=0
for ((i = 0; i < runs; i++)); do
  start=$(date +%s%N)
  VELMORA_DEMO_WRAP="/usr/bin/time -f %M -o /tmp/velmora-bench-rss" scripts/demo > /dev/null 2>&1
  end=$(date +%s%N)
  total_ms=$((total_ms + (end - start) / 1000000))
  kb=$(tail -n 1 /tmp/velmora-bench-rss)
  ((kb > peak_kb)) && peak_kb=$kb
done
echo "one headless job (demo script, fake provider): mean wall $((total_ms / runs)) ms over $runs runs"
echo "worker peak RSS: ${peak_kb} KiB (largest of the runs)"
