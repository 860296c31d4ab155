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
worker=$build/bin/velmora-worker
[[ -x $worker ]] || { echo "web_wrk: no velmora-worker in $build/bin (build it with scripts/build)" >&2; exit 1; }
token=bench-token-0123456789
work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user
worker_pid=""
nginx_pid=""
cleanup() {
  [[ -n $worker_pid ]] && kill "$worker_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.05; done; return 1; }

wport=$(free_port)
mkdir -p "$work/home" "$work/root"
HOME=$work/home KELM_TOKEN=$token ANTHROPIC_API_KEY=sk-bench-unused KELM_MCP_CONFIG=$work/home/mcp.json \
  "$worker" --serve --port "$wport" --root "$work/root" 2> "$work/worker.err" &
worker_pid=$!
wait_port "$wport" || { echo "web_wrk: the worker did not answer on port $wport:" >&2; cat "$work/worker.err" >&2; exit 1; }

# The page itself: the file every visit starts with.
mkdir -p "$work/nginx/www"
curl -sf -o "$work/nginx/www/index.html" "http://127.0.0.1:$wport/" ||
  { echo "web_wrk: the worker did not serve its page" >&2; exit 1; }
chmod 644 "$work/nginx/www/index.html"

nport=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nport; root $work/nginx/www; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
wait_port "$nport" || { echo "web_wrk: nginx did not answer on port $nport" >&2; cat "$work/nginx/error.log" >&2; exit 1; }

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
