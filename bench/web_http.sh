#!/usr/bin/env bash
# Requests per second of the worker's browser interface against Debian's nginx serving the
# same bytes with keep-alive off, in one run: `ab` at 32 and 64 concurrent connections on
# GET /api/sys and on one embedded page file. Afterwards the worker's descriptors and
# threads are counted again: 20,000 requests must leave none behind.
# Usage: bench/web_http.sh [build folder] (an optimised build: build-release by default;
# a relative folder is taken from where the script is called)
set -euo pipefail
build=$(realpath -m "${1:-$(dirname "$0")/../build-release}")
cd "$(dirname "$0")/.."
# The reference server and the load tool are the benchmark's own needs, not the build's.
for tool in nginx ab; do
  command -v "$tool" >/dev/null || { echo "web_http: $tool is missing (apt-get install nginx apache2-utils)" >&2; exit 1; }
done
worker=$build/bin/velmora-worker
[[ -x $worker ]] || { echo "web_http: no velmora-worker in $build/bin (build it with scripts/build)" >&2; exit 1; }
requests=20000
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
wait_port "$wport" || { echo "web_http: the worker did not answer on port $wport:" >&2; cat "$work/worker.err" >&2; exit 1; }

# The page file to compare: the largest one the worker carries.
asset=""
for name in app.js style.css index.html logs.js markdown.js; do
  path=/assets/$name; [[ $name == index.html ]] && path=/
  if curl -sf -o "$work/$name" "http://127.0.0.1:$wport$path"; then asset=$name; break; fi
done

nport=$(free_port)
mkdir -p "$work/nginx/www/assets"
[[ -n $asset ]] && cp "$work/$asset" "$work/nginx/www/assets/$asset"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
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
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$nport/" && break; sleep 0.05; done

counts() { echo "fds $(ls /proc/$worker_pid/fd | wc -l) threads $(ls /proc/$worker_pid/task | wc -l)"; }
# Requests per second, with the count of answers that were not 2xx (429s would flatter it).
# ab also counts answers whose length differs from the first as failed: /api/sys varies.
rps() {
  ab -q -n "$requests" -c "$1" "${@:3}" "$2" 2>/dev/null |
    awk '/Requests per second/ {r=$4} /Non-2xx responses/ {n=$3} /Failed requests/ {f=$3}
         END {printf "%s (failed %d, non-2xx %d)", r, f, n}'
}

echo "worker before: $(counts)"
for c in 32 64; do
  sys=$(rps "$c" "http://127.0.0.1:$wport/api/sys" -H "x-kelm-token: $token")
  echo "c=$c  worker GET /api/sys: $sys req/s"
  if [[ -n $asset ]]; then
    path=/assets/$asset; [[ $asset == index.html ]] && path=/
    w=$(rps "$c" "http://127.0.0.1:$wport$path")
    n=$(rps "$c" "http://127.0.0.1:$nport/assets/$asset")
    echo "c=$c  worker $path ($(stat -c %s "$work/$asset") bytes): $w req/s   nginx same file: $n req/s   ratio $(awk -v a="${w%% *}" -v b="${n%% *}" 'BEGIN{printf "%.2f", a/b}')"
  else
    n=$(ab -q -n "$requests" -c "$c" "http://127.0.0.1:$nport/" 2>/dev/null | awk '/Requests per second/ {print $4}')
    echo "c=$c  (no page file embedded in this build)  nginx 404 page: $n req/s"
  fi
done
sleep 6  # connection threads wait 5 s for another connection before they end
echo "worker after: $(counts)"
