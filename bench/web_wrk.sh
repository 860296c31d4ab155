#!/usr/bin/env bash
# Requests per second of the worker's browser interface beside Debian's nginx (one worker
# process) serving the same page file, in one run: wrk as a client that keeps its
# connections (nginx keeps them; the worker answers one request per connection and closes,
# so wrk connects again for each request), then with "Connection: close" on every request,
# so both servers close. Each round runs both servers back to back, the order alternating
# from round to round; the figures are the medians of the rounds and of the per-round
# ratios. The load average is printed before and after each mode.
# Usage: bench/web_wrk.sh [build folder] [rounds] [seconds per run]
# (an optimised build: build-release by default; a relative folder is taken from where the
# script is called). nginx and wrk are the benchmark's own needs, not the build's:
# apt-get install nginx-light wrk
set -euo pipefail
build=$(realpath -m "${1:-$(dirname "$0")/../build-release}")
rounds=${2:-5}
seconds=${3:-3}
threads=${WRK_THREADS:-2}
connections=${WRK_CONNECTIONS:-32}
cd "$(dirname "$0")/.."
for tool in nginx wrk; do
  command -v "$tool" >/dev/null || { echo "web_wrk: $tool is missing (apt-get install nginx-light wrk)" >&2; exit 1; }
done
bench=web_wrk
source bench/web_servers.sh
start_worker

# The page itself: the file every visit starts with.
mkdir -p "$work/nginx/www"
curl -sf -o "$work/nginx/www/index.html" "http://127.0.0.1:$wport/" ||
  { echo "web_wrk: the worker did not serve its page" >&2; exit 1; }
chmod 644 "$work/nginx/www/index.html"

start_nginx "keepalive_timeout 65; keepalive_requests 1000000;"

# Requests per second of one wrk run; fails the bench when any answer was not 2xx or a
# socket error other than the connects and reads that "close" runs make by design.
rps() {
  local out
  out=$(wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency "${@:2}" "$1" 2>&1)
  if grep -q "Non-2xx" <<<"$out"; then
    echo "web_wrk: answers that were not 2xx from $1:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else printf "%.2f\n", (v[NR/2]+v[NR/2+1])/2}'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "page: $(stat -c %s "$work/nginx/www/index.html") bytes; wrk -t$threads -c$connections ${seconds}s per run, $rounds rounds; $(nproc) cores"
ours_url="http://127.0.0.1:$wport/"
nginx_url="http://127.0.0.1:$nport/"
for mode in keep-alive close; do
  extra=()
  [[ $mode == close ]] && extra=(-H "Connection: close")
  echo "== $mode clients   load before: $(load)"
  ours=()
  theirs=()
  ratios=()
  for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then
      a=$(rps "$ours_url" "${extra[@]}")
      b=$(rps "$nginx_url" "${extra[@]}")
    else
      b=$(rps "$nginx_url" "${extra[@]}")
      a=$(rps "$ours_url" "${extra[@]}")
    fi
    ours+=("$a")
    theirs+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f", a / b}')")
    echo "   round $((r + 1)): worker $a req/s   nginx $b req/s   ratio ${ratios[-1]}"
  done
  echo "   median: worker $(printf '%s\n' "${ours[@]}" | median) req/s   nginx $(printf '%s\n' "${theirs[@]}" | median) req/s   ratio $(printf '%s\n' "${ratios[@]}" | median)   load after: $(load)"
done
echo "worker threads after: $(ls /proc/$worker_pid/task | wc -l)   descriptors: $(ls /proc/$worker_pid/fd | wc -l)"
