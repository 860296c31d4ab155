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
requests=20000
bench=web_http
source bench/web_servers.sh
start_worker

# The page file to compare: the largest one the worker carries.
asset=""
for name in app.js style.css index.html logs.js markdown.js; do
  path=/assets/$name; [[ $name == index.html ]] && path=/
  if curl -sf -o "$work/$name" "http://127.0.0.1:$wport$path"; then asset=$name; break; fi
done

start_nginx "keepalive_timeout 0;"
mkdir -p "$work/nginx/www/assets"
[[ -n $asset ]] && cp "$work/$asset" "$work/nginx/www/assets/$asset"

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
