#!/usr/bin/env bash
# A busy run through the whole daemon: `velmora-node run` against the fake server over a
# WebSocket link (or, with "longpoll", over HTTP long-polling), given one job whose worker
# (tests/peers/fake_worker.py) writes RATE events a second for SECS seconds. Printed: the
# daemon's CPU over the run (utime + stime from /proc/PID/stat, as % of one core; the
# worker's and the server's own time are not counted), its context switches per event (its
# threads sampled every half second, so that the run's own thread, which comes and goes
# within the run, counts too), the event messages it sent, and its system calls per event (a
# second run under strace, when it is installed: the daemon's threads only, not the
# worker's), each beside its target. Rounds are repeated and the median shown; a round that
# fails (the run does not finish, or the daemon logs an error) fails the bench. Given a
# reference build folder (an older commit's), its daemon runs the same rounds, alternating
# with this one's so that a change of load meets both alike, and its figures are printed
# beside.
# Usage: bench/node_events.sh [build folder] [rate] [secs] [ws|longpoll] [rounds] [reference build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
rate=${2:-1000}
secs=${3:-10}
link=${4:-ws}
rounds=${5:-3}
reference=${6:-}
source bench/node_fake_server.sh
ours=$node
if [[ -n $reference ]]; then
  [[ -x $reference/bin/velmora-node ]] || { echo "no $reference/bin/velmora-node" >&2; exit 1; }
  reference=$(cd "$reference" && pwd)/bin/velmora-node
fi

ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
# Appends "TID SWITCHES" for each thread of the daemon $1 now to file $2.
sample_switches() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 }
      END { if (n != "") print tid, n }' "$task/status" 2>/dev/null || true
  done >>"$2"
}
# The switches in the samples of file $2 since those of file $1: for each thread its last
# count minus its count in $1, or all of it for a thread started since.
switches_between() {
  awk 'NR == FNR { first[$1] = $2; next }
       { last[$1] = $2 }
       END { for (t in last) n += last[t] - ((t in first) ? first[t] : 0); print n + 0 }' "$1" "$2"
}
welcome='{\"type\":\"welcome\",\"session_id\":\"s\",\"heartbeat_ms\":30000,\"min_version\":1,\"max_version\":1,\"acks\":[],\"forget\":[]}'
task=$(printf '{"op":"flood","rate":%s,"secs":%s}\n{"op":"done","output":"ok","steps":1}' "$rate" "$secs" |
  python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))')
conns=0

# Ends the bench on a failed round: it must not enter the medians.
round_failed() {
  echo "node_events: round $1: $2" >&2
  tail -5 "$tmp/node.log" >&2
  exit 1
}

# One round: a fresh home, the daemon welcomed, one job; prints
# "cpu_percent switches_per_event event_messages events" or, under strace, the syscall count.
round() {
  local traced=$1 run=$2
  local home=$tmp/home-$run
  mkdir -m 700 "$home"
  local gateway=
  [[ $link == ws ]] && gateway=",\"ws_url\":\"ws://127.0.0.1:$ws_port/gw\""
  printf '{"server":"http://127.0.0.1:%s"%s,"credential":"c","node_id":"events"}' \
    "$http_port" "$gateway" >"$home/config.json"
  # The daemon of the round before may have left a poll or a send behind: this round's
  # messages go to, and are read from, this round's connection only. Its welcome waits
  # there before the daemon starts: the daemon waits only 10 s for it after its hello.
  if [[ $link == longpoll ]]; then
    lp_new_connection "round-$run"
    send_to_node "$welcome"
  fi
  VELMORA_NODE_HOME=$home VELMORA_NODE_LOG=quiet HOME=$tmp VELMORA_WORKER=$PWD/tests/peers/fake_worker.py \
    "$node" run </dev/null >"$tmp/node.log" 2>&1 &
  node_pid=$!
  local strace_pid=
  if [[ $traced == 1 ]]; then
    strace -ff -qq -o "$tmp/strace-$run" -p "$node_pid" 2>/dev/null &
    strace_pid=$!
    sleep 1
  fi
  conns=$((conns + 1))
  local before=0
  if [[ $link == ws ]]; then
    conns=$(ask '{"cmd":"ws_wait_connection","count":'"$conns"',"timeout":20}' |
      sed -n 's/.*"conn": *\([0-9]*\).*/\1/p')
    ask '{"cmd":"ws_received","count":1,"timeout":20}' >/dev/null
    ask '{"cmd":"ws_send","text":"'"$welcome"'"}' >/dev/null
    ask '{"cmd":"ws_received","count":2,"timeout":20}' >/dev/null
  else
    ask '{"cmd":"lp_received","count":'"$((lp_from + 2))"',"timeout":20}' >/dev/null
  fi
  local job
  job=$(printf '{"type":"job","job_id":"j%s","run_id":"run-events-%s","attempt":1,"spec":{"id":"bench","approval":"deny","timeout_secs":3600},"task":%s,"raw_tool_output":false,"provider":{"id":"p","kind":"anthropic","api_key":"k"}}' \
    "$run" "$run" "$task" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read().strip())[1:-1])')
  local t0
  : >"$tmp/switches-0"
  : >"$tmp/switches"
  t0=$(ticks "$node_pid")
  sample_switches "$node_pid" "$tmp/switches-0"
  send_to_node "$job"
  # The run's end: its finished message reached the server.
  local texts= finished=0
  for ((i = 0; i < 20 * secs + 600; i++)); do
    sleep 0.5
    kill -0 "$node_pid" 2>/dev/null || round_failed "$run" "the daemon ended during the run"
    grep -q ERROR "$tmp/node.log" && round_failed "$run" "the daemon logged an error"
    sample_switches "$node_pid" "$tmp/switches"
    texts=$(received_texts)
    if [[ $texts == *'\"type\": \"finished\"'* || $texts == *'\"type\":\"finished\"'* ]]; then
      finished=1
      break
    fi
  done
  ((finished)) || round_failed "$run" "the run did not finish"
  local t1
  t1=$(ticks "$node_pid")
  sample_switches "$node_pid" "$tmp/switches"
  if [[ -n $strace_pid ]]; then
    kill "$node_pid"
    wait "$strace_pid" 2>/dev/null || true
  else
    kill "$node_pid"
  fi
  wait "$node_pid" 2>/dev/null || true
  node_pid=
  if grep -q ERROR "$tmp/node.log"; then
    grep ERROR "$tmp/node.log" | head -3 >&2
    round_failed "$run" "the daemon logged an error"
  fi
  local events messages
  events=$((rate * secs))
  messages=$(grep -o '\\"type\\": *\\"event\\"' <<<"$texts" | wc -l)
  if [[ $traced == 1 ]]; then
    # One file per thread or process; those of the worker and its helpers start programs.
    local file calls=0
    for file in "$tmp/strace-$run".*; do
      grep -q 'execve(' "$file" && continue
      calls=$((calls + $(grep -cv '^[-+]\{3\}' "$file")))
    done
    echo "$calls"
  else
    local hz
    hz=$(getconf CLK_TCK)
    awk -v t=$((t1 - t0)) -v hz="$hz" -v s="$secs" -v sw="$(switches_between "$tmp/switches-0" "$tmp/switches")" \
      -v n="$events" -v m="$messages" \
      'BEGIN { printf "%.2f %.2f %d %d\n", 100 * t / hz / s, sw / n, m, n }'
  fi
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Rounds run in this shell (not in a command substitution), so that the count of
# connections carries from one to the next; each leaves its line in $tmp/result.
results=()
ref_results=()
for ((r = 1; r <= rounds; r++)); do
  if [[ -n $reference ]]; then
    node=$reference
    round 0 "ref-$r" >"$tmp/result"
    ref_results+=("$(cat "$tmp/result")")
  fi
  node=$ours
  round 0 "$r" >"$tmp/result"
  results+=("$(cat "$tmp/result")")
done
column() { printf '%s\n' "${@:2}" | awk -v c="$1" '{ print $c }' | median; }
cpu=$(column 1 "${results[@]}")
sw=$(column 2 "${results[@]}")
msgs=$(column 3 "${results[@]}")
calls=
ref_calls=
if command -v strace >/dev/null; then
  if [[ -n $reference ]]; then
    node=$reference
    round 1 ref-traced >"$tmp/result"
    ref_calls=$(cat "$tmp/result")
  fi
  node=$ours
  round 1 traced >"$tmp/result"
  calls=$(cat "$tmp/result")
fi

echo "daemon at $rate events/s for $secs s over the $link link, median of $rounds round(s); load: $(uptime | sed 's/.*load average/load average/')"
echo "CPU % by round: $(printf '%s\n' "${results[@]}" | awk '{ print $1 }' | paste -sd ' ')"
if [[ -z $reference ]]; then
  printf '%-34s %14s %14s\n' "" "velmora-node" "target"
  printf '%-34s %13s%% %14s\n' "CPU over the run, % of one core" "$cpu" "<= 3%"
  printf '%-34s %14s %14s\n' "context switches per event" "$sw" ""
  printf '%-34s %14s %14s\n' "event messages for $((rate * secs)) events" "$msgs" ""
else
  echo "reference CPU % by round: $(printf '%s\n' "${ref_results[@]}" | awk '{ print $1 }' | paste -sd ' ')"
  printf '%-34s %14s %14s %14s\n' "" "velmora-node" "reference" "target"
  printf '%-34s %13s%% %13s%% %14s\n' "CPU over the run, % of one core" "$cpu" \
    "$(column 1 "${ref_results[@]}")" "<= 3%"
  printf '%-34s %14s %14s %14s\n' "context switches per event" "$sw" \
    "$(column 2 "${ref_results[@]}")" ""
  printf '%-34s %14s %14s %14s\n' "event messages for $((rate * secs)) events" "$msgs" \
    "$(column 3 "${ref_results[@]}")" ""
fi
if [[ -n $calls ]]; then
  awk -v c="$calls" -v r="$ref_calls" -v n=$((rate * secs)) 'BEGIN {
    printf "%-34s %14.2f", "system calls per event (strace)", c / n
    if (r != "") printf " %14.2f", r / n
    printf "\n" }'
else
  echo "system calls per event: strace is not installed"
fi
