#!/usr/bin/env bash
# The desktop window's cost in a private X server (Xvfb): time until the window is shown and
# until its first frame is drawn, CPU used while it sits idle for 60 s, and its memory.
# The node home is an "online" fixture, so the first frame shows the green status dot.
# Usage: bench/window_idle.sh [build folder] [idle seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
idle=${2:-60}
app=$build/bin/velmora-node-app
[[ -x $app ]] || { echo "no velmora-node-app in $build/bin" >&2; exit 1; }
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 5 -screen 0 1024x800x24 -nolisten tcp 5>"$tmp/display" >/dev/null 2>&1 &
pids+=($!)
for ((i = 0; i < 100; i++)); do [[ -s $tmp/display ]] && break; sleep 0.1; done
export DISPLAY=:$(head -n 1 "$tmp/display")

home=$tmp/home
mkdir -p "$home/app"
printf '{"server":"https://velmora.test","credential":"c","node_id":"box-1"}' > "$home/config.json"
printf '{"runner_pid":1,"node_pid":0,"started":1,"restarts":0}' > "$home/app/state.json"
printf '10:00:00  OK     connected to the server as '"'"'box-1'"'"'\n' > "$home/node.log"
# The supervisor's lock, held for the run, makes the fixture's supervisor count as live.
exec {lock_fd}>"$home/app/lock"
flock "$lock_fd"

start=$(date +%s%N)
VELMORA_NODE_HOME=$home HOME=$tmp XDG_CONFIG_HOME=$tmp/config "$app" >/dev/null 2>&1 &
app_pid=$!
pids+=($app_pid)
window=$(timeout 30 xdotool search --sync --onlyvisible --name '^Velmora Node$' | head -n 1)
shown=$(date +%s%N)
seen=no
for ((i = 0; i < 300; i++)); do
  import -window "$window" "$tmp/shot.png"
  if convert "$tmp/shot.png" -format %c histogram:info:- | grep -q '#1A7F37'; then seen=yes; break; fi
done
drawn=$(date +%s%N)

ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$idle"
after=$(ticks)

if [[ $seen == yes ]]; then
  first="first frame seen after $(((drawn - start) / 1000000)) ms (screenshot-polled)"
else
  first="first frame NOT seen: gave up after $i screenshots, $(((drawn - start) / 1000000)) ms"
fi
echo "window shown after $(((shown - start) / 1000000)) ms; $first"
awk -v t=$((after - before)) -v hz="$hz" -v s="$idle" \
  'BEGIN { printf "idle CPU over %d s: %.2f %% of one core (%d ticks)\n", s, 100 * t / hz / s, t }'
grep -E '^(VmRSS|VmHWM)' "/proc/$app_pid/status" | tr -s ' \t' ' '
