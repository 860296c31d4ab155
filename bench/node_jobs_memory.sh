#!/usr/bin/env bash
# The daemon's memory per running job: `velmora-node run` with 16 slots against the fake
# server over a WebSocket link (or, with "longpoll", over HTTP long-polling), given jobs
# whose worker (tests/peers/fake_worker.py) writes EVENTS text events (as a model's streamed
# reply does), then one more, and then waits. With 0, 1, 8
# and 16 jobs running it prints the daemon's VmRSS, its threads, and the part of VmRSS in
# anonymous mappings the size of a thread stack (each beside the connected idle daemon,
# the reference), then the growth per job between 1 and 16 beside its target. Rounds are
# repeated with a fresh daemon and the medians shown.
# Usage: bench/node_jobs_memory.sh [build folder] [ws|longpoll] [rounds] [events]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
link=${2:-ws}
rounds=${3:-3}
events=${4:-20000}
source bench/node_fake_server.sh

welcome='{\"type\":\"welcome\",\"session_id\":\"s\",\"heartbeat_ms\":30000,\"min_version\":1,\"max_version\":1,\"acks\":[],\"forget\":[]}'
task=$(printf '{"op":"flood","rate":20000,"secs":%s}\n{"op":"emit","event":{"type":"text","text":"job-ready"}}\n{"op":"sleep","secs":120}\n{"op":"done","output":"ok","steps":1}' "$(awk -v e="$events" 'BEGIN { print e / 20000 }')" |
  python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')
conns=0
lp_seen=0

# Waits until `want` jobs of this round have written their last event into their event
# files (the server's copy is slower to ask for).
wait_ready() {
  local want=$1 home=$2 i got=0
  for ((i = 0; i < 1200; i++)); do
    got=$(grep -l job-ready "$home"/runs/*/node-events.jsonl 2>/dev/null | wc -l)
    ((got >= want)) && return 0
    sleep 0.1
  done
  echo "only $got of $want jobs started" >&2
  exit 1
}
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1"); do
    echo "$child"
    descendants "$child"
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

# One round: prints "jobs rss_kib threads stack_kib" for 0, 1, 8 and 16 running jobs.
round() {
  local run=$1
  local home=$tmp/home-$run
  mkdir -m 700 "$home"
  local gateway=
  [[ $link == ws ]] && gateway=",\"ws_url\":\"ws://127.0.0.1:$ws_port/gw\""
  printf '{"server":"http://127.0.0.1:%s"%s,"credential":"c","node_id":"mem","slots":16}' \
    "$http_port" "$gateway" >"$home/config.json"
  VELMORA_NODE_HOME=$home VELMORA_NODE_LOG=quiet HOME=$tmp VELMORA_WORKER=$PWD/tests/peers/fake_worker.py \
    "$node" run </dev/null >"$tmp/node.log" 2>&1 &
  node_pid=$!
  conns=$((conns + 1))
  if [[ $link == ws ]]; then
    conns=$(ask '{"cmd":"ws_wait_connection","count":'"$conns"',"timeout":20}' |
      sed -n 's/.*"conn": *\([0-9]*\).*/\1/p')
    ask '{"cmd":"ws_received","count":1,"timeout":20}' >/dev/null
    ask '{"cmd":"ws_send","text":"'"$welcome"'"}' >/dev/null
    ask '{"cmd":"ws_received","count":2,"timeout":20}' >/dev/null
  else
    ask '{"cmd":"lp_received","count":'"$((lp_seen + 1))"',"timeout":20}' >/dev/null
    ask '{"cmd":"lp_push","text":"'"$welcome"'"}' >/dev/null
    ask '{"cmd":"lp_received","count":'"$((lp_seen + 2))"',"timeout":20}' >/dev/null
  fi
  sleep 1
  echo "0 $(rss_kib "$node_pid") $(threads "$node_pid") $(stack_kib "$node_pid")"
  local started=0 want job
  for want in 1 8 16; do
    for (( ; started < want; started++)); do
      job=$(printf '{"type":"job","job_id":"j%s-%s","run_id":"run-mem-%s-%s","attempt":1,"spec":{"id":"bench","approval":"deny","timeout_secs":3600},"task":%s,"raw_tool_output":false,"provider":{"id":"p","kind":"anthropic","api_key":"k"}}' \
        "$run" "$started" "$run" "$started" "$task" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read().strip())[1:-1])')
      send_to_node "$job"
    done
    wait_ready "$want" "$home"
    sleep 1
    echo "$want $(rss_kib "$node_pid") $(threads "$node_pid") $(stack_kib "$node_pid")"
  done
  # The daemon's descendants (the waiting workers) are ended by their ids, then the daemon.
  local left
  left=$(descendants "$node_pid")
  kill "$node_pid"
  wait "$node_pid" 2>/dev/null || true
  node_pid=
  [[ -n $left ]] && kill $left 2>/dev/null || true
  if [[ $link == longpoll ]]; then
    lp_seen=$(received_texts | python3 -c 'import json, sys; print(len(json.load(sys.stdin)["messages"]))')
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
