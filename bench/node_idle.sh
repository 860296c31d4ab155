#!/usr/bin/env bash
# An idle connected daemon: `velmora-node run` against the fake server over a WebSocket
# link (or, with "longpoll", over HTTP long-polling), welcomed with a 30 s heartbeat, then left alone. Over the idle window it prints the
# CPU it used (utime + stime from /proc/PID/stat, as % of one core), its wake-ups per
# second (voluntary + involuntary context switches summed over all its threads) and its
# memory (VmRSS, VmHWM), each beside its target. The Python peer holding the other end of
# the same link is measured over the same window as the reference. The window starts once
# the daemon's first heartbeat arrived; a run whose daemon ends, logs an error or connects
# again fails instead of printing figures.
# Usage: bench/node_idle.sh [build folder] [idle seconds] [ws|longpoll]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
idle=${2:-60}
link=${3:-ws}
source bench/node_fake_server.sh

home=$tmp/home
mkdir -m 700 "$home"
gateway=
[[ $link == ws ]] && gateway=",\"ws_url\":\"ws://127.0.0.1:$ws_port/gw\""
printf '{"server":"http://127.0.0.1:%s"%s,"credential":"c","node_id":"idle"}' \
  "$http_port" "$gateway" >"$home/config.json"
prepare_link idle
VELMORA_NODE_HOME=$home VELMORA_NODE_LOG=quiet HOME=$tmp "$node" run </dev/null >"$tmp/node.log" 2>&1 &
node_pid=$!
welcome_node

ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}
# Per thread: its id, name and context switches, to show which thread wakes.
thread_switches() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v id="${task##*/}" -v name="$(cat "$task/comm" 2>/dev/null)" \
      '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { printf "%s %s %d\n", id, name, n }' \
      "$task/status" 2>/dev/null || true
  done
}
# Messages the server got through the daemon's connection so far.
messages_seen() {
  if [[ $link == ws ]]; then
    ask '{"cmd":"ws_state","conn":'"$link_conn"'}' | sed -n 's/.*"received": *\([0-9]*\).*/\1/p'
  else
    ask '{"cmd":"lp_state","conn":"'"$link_conn"'"}' | sed -n 's/.*"received": *\([0-9]*\).*/\1/p'
  fi
}

hz=$(getconf CLK_TCK)
node_ticks=$(ticks "$node_pid") node_wakes=$(switches "$node_pid")
peer_ticks=$(ticks "$server_pid") peer_wakes=$(switches "$server_pid")
node_threads=$(thread_switches "$node_pid")
received=$(messages_seen)
sleep "$idle"
# Read before the full check, so that the window is the idle time alone; nothing is
# printed unless the check passes.
kill -0 "$node_pid" 2>/dev/null || check_node "over the idle window"
node_ticks=$(($(ticks "$node_pid") - node_ticks)) node_wakes=$(($(switches "$node_pid") - node_wakes))
peer_ticks=$(($(ticks "$server_pid") - peer_ticks)) peer_wakes=$(($(switches "$server_pid") - peer_wakes))
rss_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$node_pid/status")
hwm_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$node_pid/status")
received=$(($(messages_seen) - received))
check_node "over the idle window"

echo "idle connected daemon ($link link) over $idle s (heartbeat 30 s; $received message(s) reached the server meanwhile); load: $(uptime | sed 's/.*load average/load average/')"
printf '%-28s %14s %14s %14s\n' "" "velmora-node" "peer (Python)" "target"
awk -v nt="$node_ticks" -v pt="$peer_ticks" -v hz="$hz" -v s="$idle" 'BEGIN {
  printf "%-28s %13.3f%% %13.3f%% %14s\n", "CPU, % of one core", 100 * nt / hz / s, 100 * pt / hz / s, "<= 0.05%" }'
awk -v nw="$node_wakes" -v pw="$peer_wakes" -v s="$idle" 'BEGIN {
  printf "%-28s %14.2f %14.2f %14s\n", "wake-ups per second", nw / s, pw / s, "<= 2" }'
awk -v r="$rss_kib" -v h="$hwm_kib" 'BEGIN {
  printf "%-28s %14.1f %14s %14s\n", "VmRSS, MiB", r / 1024, "", "<= 8"
  printf "%-28s %14.1f %14s %14s\n", "VmHWM, MiB", h / 1024, "", "" }'
# What the resident pages are: mostly shared libraries, so the groups show where to trim.
echo "VmRSS by what is mapped (MiB): $(awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = $6 }
  /^Rss:/ {
    g = "other libraries"
    if (name ~ /velmora-node$/) g = "own program"
    else if (name ~ /\/(libc|libm|libstdc\+\+|libgcc_s|ld-linux-x86-64)\.so/) g = "C and C++ runtime"
    else if (name ~ /\/(libcrypto|libssl)\.so/) g = "OpenSSL"
    else if (name ~ /\/libicu/) g = "ICU"
    else if (name ~ /\/libpq\.so/) g = "libpq"
    else if (name ~ /\/libcurl\.so/) g = "libcurl"
    else if (name == "" || name ~ /^\[(heap|stack)/) g = "heap, stacks, anonymous"
    else if (name ~ /^\[/) g = "kernel"
    sum[g] += $2
  }
  END { for (g in sum) if (sum[g] >= 64) printf "%s %.2f; ", g, sum[g] / 1024 }' "/proc/$node_pid/smaps")"
# Which threads woke, over the window (threads started or ended meanwhile show partly).
thread_switches "$node_pid" >"$tmp/after"
printf '%s\n' "$node_threads" >"$tmp/before"
echo "wake-ups by thread over the window: $(awk 'NR == FNR { seen[$1] = $3; next }
  { printf "%s(%s) %d  ", $2, $1, $3 - seen[$1] }' "$tmp/before" "$tmp/after")"
