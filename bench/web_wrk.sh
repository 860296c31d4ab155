#!/usr/bin/env bash
# Requests per second, CPU time per request and context switches per request of the
# worker's browser interface, beside another build of the worker (REF_BUILD, e.g. a build
# of an earlier commit) and Debian's nginx (one worker process) serving the same page file,
# in one run. wrk is the client, first keeping its connections (nginx keeps them; the worker
# answers one request per connection and closes, so wrk connects again for each request),
# then with "Connection: close" on every request, so every server closes. Two addresses are
# asked: the page (all servers) and, with the token, GET /api/sessions (the workers). Each
# round runs every server once, the order turning from round to round. CPU time is what the
# started process and the processes below it spent (user and system, /proc/PID/stat) over
# the run; context switches are the voluntary and involuntary ones of all their threads
# (/proc/PID/task/*/status; a thread that ends during a run takes its count with it, which
# the idle wait of spare threads, longer than a run, makes rare). The figures are the
# medians of the rounds, and the ratios the medians of the per-round ratios against the
# reference build. The load average is printed before and after each mode.
# Usage: [REF_BUILD=folder] bench/web_wrk.sh [build folder] [rounds] [seconds per run]
# (optimised builds: build-release by default; a relative folder is taken from where the
# script is called). nginx and wrk are the benchmark's own needs, not the build's:
# apt-get install nginx-light wrk
set -euo pipefail
build=$(realpath -m "${1:-$(dirname "$0")/../build-release}")
rounds=${2:-5}
seconds=${3:-3}
threads=${WRK_THREADS:-2}
connections=${WRK_CONNECTIONS:-32}
ref_build=${REF_BUILD:+$(realpath -m "$REF_BUILD")}
cd "$(dirname "$0")/.."
for tool in nginx wrk; do
  command -v "$tool" >/dev/null || { echo "web_wrk: $tool is missing (apt-get install nginx-light wrk)" >&2; exit 1; }
done
bench=web_wrk
source bench/web_servers.sh
start_worker
ours_pid=$worker_pid
ours_port=$wport
names=(worker)
if [[ -n $ref_build ]]; then
  [[ -x $ref_build/bin/velmora-worker ]] || { echo "web_wrk: no velmora-worker in $ref_build/bin" >&2; exit 1; }
  start_worker "$ref_build/bin/velmora-worker"
  ref_pid=$worker_pid
  ref_port=$wport
  names+=(reference)
fi

# The page itself: the file every visit starts with.
mkdir -p "$work/nginx/www"
curl -sf -o "$work/nginx/www/index.html" "http://127.0.0.1:$ours_port/" ||
  { echo "web_wrk: the worker did not serve its page" >&2; exit 1; }
chmod 644 "$work/nginx/www/index.html"

start_nginx "keepalive_timeout 65; keepalive_requests 1000000;"
names+=(nginx)

pid_of() { case $1 in worker) echo "$ours_pid" ;; reference) echo "$ref_pid" ;; nginx) pgrep -P "$nginx_pid" -n ;; esac; }
port_of() { case $1 in worker) echo "$ours_port" ;; reference) echo "$ref_port" ;; nginx) echo "$nport" ;; esac; }
clock_ticks=$(getconf CLK_TCK)
# The process and every process below it: a build may serve from a child of the started
# process, or start helpers that work for it.
tree() {
  local pid
  echo "$1"
  for pid in $(pgrep -P "$1"); do tree "$pid"; done
}
cpu_ticks() {
  local pid
  for pid in $(tree "$1"); do cat "/proc/$pid/stat" 2>/dev/null; done |
    awk '{sub(/.*\) /, ""); n += $12 + $13} END {print n + 0}'
}
switches() {
  local pid
  for pid in $(tree "$1"); do cat /proc/"$pid"/task/*/status 2>/dev/null; done |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2} END {print n + 0}'
}

# One wrk run against a server: "req/s µs-CPU-per-request switches-per-request". Fails the
# bench when any answer was not 2xx.
measure() {
  local name=$1 path=$2
  shift 2
  local pid url out c0 c1 s0 s1 requests
  pid=$(pid_of "$name")
  url="http://127.0.0.1:$(port_of "$name")$path"
  c0=$(cpu_ticks "$pid")
  s0=$(switches "$pid")
  out=$(wrk -t "$threads" -c "$connections" -d "${seconds}s" "$@" "$url" 2>&1)
  c1=$(cpu_ticks "$pid")
  s1=$(switches "$pid")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "web_wrk: answers that were not 2xx from $url:" >&2
    echo "$out" >&2
    exit 1
  fi
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" -v n="$requests" \
      -v cpu=$((c1 - c0)) -v hz="$clock_ticks" -v sw=$((s1 - s0)) \
      'BEGIN {printf "%s %.1f %.3f\n", rps, cpu * 1e6 / hz / n, sw / n}'
}

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else printf "%.3f\n", (v[NR/2]+v[NR/2+1])/2}'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "page: $(stat -c %s "$work/nginx/www/index.html") bytes; wrk -t$threads -c$connections ${seconds}s per run, $rounds rounds; $(nproc) cores"
[[ -n $ref_build ]] && echo "worker: $build   reference: $ref_build"
for path in / /api/sessions; do
  servers=("${names[@]}")
  header=()
  if [[ $path == /api/* ]]; then
    servers=("${names[@]/nginx/}")
    header=(-H "x-kelm-token: $token")
  fi
  for mode in keep-alive close; do
    extra=("${header[@]}")
    [[ $mode == close ]] && extra+=(-H "Connection: close")
    echo "== $path, $mode clients   load before: $(load)"
    declare -A rps=() cpu=() sw=()
    cpu_ratios=()
    rps_ratios=()
    for ((r = 0; r < rounds; r++)); do
      line="   round $((r + 1)):"
      count=${#servers[@]}
      for ((i = 0; i < count; i++)); do
        name=${servers[(i + r) % count]}
        [[ -z $name ]] && continue
        read -r a b c < <(measure "$name" "$path" "${extra[@]}")
        rps[$name]+="$a "
        cpu[$name]+="$b "
        sw[$name]+="$c "
        eval "last_$name=(\$a \$b)"
        line+="  $name $a req/s"
        [[ $name != nginx ]] && line+=" ${b}us/req ${c}cs/req"
      done
      if [[ -n $ref_build ]]; then
        cpu_ratios+=("$(awk -v a="${last_worker[1]}" -v b="${last_reference[1]}" 'BEGIN {printf "%.3f", a / b}')")
        rps_ratios+=("$(awk -v a="${last_worker[0]}" -v b="${last_reference[0]}" 'BEGIN {printf "%.3f", a / b}')")
        line+="  (CPU ${cpu_ratios[-1]}x, req/s ${rps_ratios[-1]}x of the reference)"
      fi
      echo "$line"
    done
    for name in "${servers[@]}"; do
      [[ -z $name ]] && continue
      summary="   median $name: $(tr ' ' '\n' <<<"${rps[$name]}" | grep . | median) req/s"
      if [[ $name != nginx ]]; then
        summary+="  $(tr ' ' '\n' <<<"${cpu[$name]}" | grep . | median) us CPU/req"
        summary+="  $(tr ' ' '\n' <<<"${sw[$name]}" | grep . | median) switches/req"
      else
        summary+="  $(tr ' ' '\n' <<<"${cpu[$name]}" | grep . | median) us CPU/req"
      fi
      echo "$summary"
    done
    if [[ -n $ref_build ]]; then
      echo "   worker against reference: CPU/req $(printf '%s\n' "${cpu_ratios[@]}" | median)x   req/s $(printf '%s\n' "${rps_ratios[@]}" | median)x   load after: $(load)"
    else
      echo "   load after: $(load)"
    fi
    unset rps cpu sw
  done
done
for name in "${names[@]}"; do
  [[ $name == nginx ]] && continue
  pid=$(pid_of "$name")
  echo "$name threads after: $(for p in $(tree "$pid"); do ls /proc/$p/task; done | wc -l)   descriptors: $(for p in $(tree "$pid"); do ls /proc/$p/fd; done | wc -l)"
done
