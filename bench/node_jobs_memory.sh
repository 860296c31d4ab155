#!/usr/bin/env bash
# The daemon's memory per running job: `velmora-node run` with 16 slots against the fake
# server over a WebSocket link (or, with "longpoll", over HTTP long-polling), given jobs
# whose worker (tests/peers/fake_worker.py) writes EVENTS text events (as a model's streamed
# reply does), then one more, and then waits until the bench ends it. With 0, 1, 8
# and 16 jobs running it prints the daemon's VmRSS, its threads, and the part of VmRSS in
# anonymous mappings the size of a thread stack (each beside the connected idle daemon,
# the reference), then the growth per job between 1 and 16 beside its target. Each
# figure is taken once the server has the last event of every job started, the first
# once the daemon's first heartbeat arrived. Rounds are repeated with a fresh daemon and
# the medians shown; a round that fails (the daemon ends, logs an error or connects again,
# a job's events stop coming) fails the bench.
# Usage: bench/node_jobs_memory.sh [build folder] [ws|longpoll] [rounds] [events]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
link=${2:-ws}
rounds=${3:-3}
events=${4:-20000}
source bench/node_fake_server.sh

task=$(printf '{"op":"flood","rate":20000,"secs":%s}\n{"op":"emit","event":{"type":"text","text":"job-ready"}}\n{"op":"sleep","secs":3600}\n{"op":"done","output":"ok","steps":1}' "$(awk -v e="$events" 'BEGIN { print e / 20000 }')" |
  python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')

# Waits until the server has the last event of `want` jobs of this round (the runs that
# got there so far are kept in $tmp/ready), for as long as events keep coming. A run that
# finished, or no event for 120 s while the daemon lives, fails the bench.
wait_ready() {
  local want=$1 got since=$SECONDS
  while :; do
    got=$(sort -u "$tmp/ready" | wc -l)
    ((got >= want)) && return 0
    new_messages "$got of $want jobs sent their last event"
    python3 -c '
import json, sys
for line in sys.stdin:
    message = json.loads(line)
    if message.get("type") == "event":
        print("event", message["run_id"],
              any(e.get("text") == "job-ready" for e in message["events"]))
    elif message.get("type") == "finished":
        print("finished", message["run_id"], json.dumps(message)[:200])' <"$tmp/new-messages" >"$tmp/seen"
    if grep -q '^finished' "$tmp/seen"; then
      bench_failed "a run ended before its last event: $(grep -m1 '^finished' "$tmp/seen" | cut -d' ' -f3-)"
    fi
    awk '$1 == "event" && $3 == "True" { print $2 }' "$tmp/seen" >>"$tmp/ready"
    grep -q '^event' "$tmp/seen" && since=$SECONDS
    ((SECONDS - since < 120)) || bench_failed "$got of $want jobs sent their last event: no event came for 120 s"
  done
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
# Resident KiB of anonymous mappings of 8 MiB and more (thread stacks and their guard).
stack_kib() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { anon = ($6 == "") }
       /^Size:/ { size = $2 }
       /^Rss:/ { if (anon && size >= 8 * 1024) n += $2 }
       END { print n + 0 }' "/proc/$1/smaps"
}

# Prints "jobs rss_kib threads stack_kib" of the daemon now, with $1 jobs running.
sample() {
  check_node "$1 job(s) running"
  echo "$1 $(rss_kib "$node_pid") $(threads "$node_pid") $(stack_kib "$node_pid")"
}

# One round: prints "jobs rss_kib threads stack_kib" for 0, 1, 8 and 16 running jobs.
round() {
  local run=$1
  bench_round="round $run"
  local home=$tmp/home-$run
  mkdir -m 700 "$home"
  local gateway=
  [[ $link == ws ]] && gateway=",\"ws_url\":\"ws://127.0.0.1:$ws_port/gw\""
  printf '{"server":"http://127.0.0.1:%s"%s,"credential":"c","node_id":"mem","slots":16}' \
    "$http_port" "$gateway" >"$home/config.json"
  : >"$tmp/ready"
  prepare_link "round-$run"
  VELMORA_NODE_HOME=$home VELMORA_NODE_LOG=quiet HOME=$tmp VELMORA_WORKER=$PWD/tests/peers/fake_worker.py \
    "$node" run </dev/null >"$tmp/node.log" 2>&1 &
  node_pid=$!
  welcome_node
  sample 0
  local started=0 want job
  for want in 1 8 16; do
    for (( ; started < want; started++)); do
      job=$(printf '{"type":"job","job_id":"j%s-%s","run_id":"run-mem-%s-%s","attempt":1,"spec":{"id":"bench","approval":"deny","timeout_secs":3600},"task":%s,"raw_tool_output":false,"provider":{"id":"p","kind":"anthropic","api_key":"k"}}' \
        "$run" "$started" "$run" "$started" "$task" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read().strip())[1:-1])')
      send_to_node "$job"
    done
    wait_ready "$want"
    sample "$want"
  done
  stop_node
  if grep -q ERROR "$tmp/node.log"; then
    bench_failed "the daemon logged an error as it stopped"
  fi
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$tmp/results"
for ((r = 1; r <= rounds; r++)); do
  round "$r" >>"$tmp/results"
done
echo "daemon memory with running jobs, $events events each ($link link), median of $rounds round(s); load: $(uptime | sed 's/.*load average/load average/')"
printf '%-6s %14s %10s %22s\n' "jobs" "VmRSS, MiB" "threads" "stack mappings, MiB"
for jobs in 0 1 8 16; do
  rss=$(awk -v j="$jobs" '$1 == j { print $2 }' "$tmp/results" | median)
  th=$(awk -v j="$jobs" '$1 == j { print $3 }' "$tmp/results" | median)
  st=$(awk -v j="$jobs" '$1 == j { print $4 }' "$tmp/results" | median)
  awk -v j="$jobs" -v r="$rss" -v t="$th" -v s="$st" \
    'BEGIN { printf "%-6s %14.2f %10d %22.2f%s\n", j, r / 1024, t, s / 1024, j == 0 ? "   (reference: connected, idle)" : "" }'
  eval "rss_$jobs=$rss"
done
awk -v a="$rss_1" -v b="$rss_16" \
  'BEGIN { printf "growth per running job, 1 -> 16 jobs: %.2f MiB (target <= 0.5 MiB)\n", (b - a) / 15 / 1024 }'
