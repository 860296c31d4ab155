# Sourced by the benches that set the worker's browser interface beside Debian's nginx
# (from the repository's root, with $bench naming the bench for its messages and $build the
# build folder): a temporary folder $work removed at exit with both servers stopped,
# free_port and wait_port, start_worker [PROGRAM] (the worker's --serve on $wport, token
# $token; the process that serves is $worker_pid, the one to read threads, descriptors and
# memory of; PROGRAM is $build's worker unless given, so that two builds can be set side by
# side, each in a folder of its own under $work) and start_nginx KEEPALIVE_LINES (one nginx worker process on $nport serving
# $work/nginx/www). nginx workers run as another user: $work is readable by all.
worker=$build/bin/velmora-worker
[[ -x $worker ]] || { echo "$bench: no velmora-worker in $build/bin (build it with scripts/build)" >&2; exit 1; }
token=bench-token-0123456789
work=$(mktemp -d)
chmod 755 "$work"
started_pids=()
worker_pid=""
nginx_pid=""
cleanup() {
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.05; done; return 1; }

start_worker() {
  local program=${1:-$worker}
  local at=$work/worker-${#started_pids[@]}
  wport=$(free_port)
  mkdir -p "$at/home" "$at/root"
  HOME=$at/home KELM_TOKEN=$token ANTHROPIC_API_KEY=sk-bench-unused KELM_MCP_CONFIG=$at/home/mcp.json \
    "$program" --serve --port "$wport" --root "$at/root" 2> "$at/worker.err" &
  started_pids+=($!)
  wait_port "$wport" || { echo "$bench: the worker did not answer on port $wport:" >&2; cat "$at/worker.err" >&2; exit 1; }
  # The started process is the one that serves; its tree guard, once it has started a
  # child (an MCP server), runs below it and is not counted.
  worker_pid=${started_pids[-1]}
}

start_nginx() {
  nport=$(free_port)
  mkdir -p "$work/nginx/www"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  $1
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
  wait_port "$nport" || { echo "$bench: nginx did not answer on port $nport" >&2; cat "$work/nginx/error.log" >&2; exit 1; }
}
