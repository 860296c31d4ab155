#!/usr/bin/env bash
# The owner of the worker's browser interface while other clients churn connections: each
# churner opens a connection and drops it at once, in turn closed plainly, reset, or after
# half a request head, as fast as it can. Meanwhile the owner asks for its state with its
# token (a new connection each time, as the page does) every 20 ms and signs in every 200 ms.
# Printed per build and per number of churners: the owner's longest wait and its 99th
# percentile, the sign-ins cut (a disconnect instead of an answer) out of those made, the
# churners' connections, and the server's CPU time (user and system) per thousand of them. With REF_BUILD (e.g. a build of an earlier commit) the same
# runs are made against it, the two builds taking turns.
# Usage: [REF_BUILD=folder] bench/web_churn.sh [build folder] [seconds per run] [churners...]
# (optimised builds: build-release by default; a relative folder is taken from where the
# script is called).
set -euo pipefail
build=$(realpath -m "${1:-$(dirname "$0")/../build-release}")
seconds=${2:-5}
shift $(($# > 2 ? 2 : $#))
churners=("$@")
((${#churners[@]})) || churners=(8 32)
ref_build=${REF_BUILD:+$(realpath -m "$REF_BUILD")}
cd "$(dirname "$0")/.."
bench=web_churn
export KELM_USER=owner KELM_PASSWORD=bench-password-0123
source bench/web_servers.sh
start_worker
ours_port=$wport
ours_pid=$worker_pid
names=(worker)
if [[ -n $ref_build ]]; then
  [[ -x $ref_build/bin/velmora-worker ]] || { echo "$bench: no velmora-worker in $ref_build/bin" >&2; exit 1; }
  start_worker "$ref_build/bin/velmora-worker"
  ref_port=$wport
  ref_pid=$worker_pid
  names+=(reference)
fi
port_of() { case $1 in worker) echo "$ours_port" ;; reference) echo "$ref_port" ;; esac; }
pid_of() { case $1 in worker) echo "$ours_pid" ;; reference) echo "$ref_pid" ;; esac; }
clock_ticks=$(getconf CLK_TCK)
# User and system CPU time of the serving process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

cat > "$work/churn.py" <<'PY'
import json, socket, struct, sys, threading, time

port, churners, seconds, token, user, password = (
    int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6])
host = "127.0.0.1:%d" % port
stop = threading.Event()
made = [0]

def churn(kind):
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            if kind % 3 == 1:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif kind % 3 == 2:
                s.sendall(b"GET / HTTP/1.1\r\nHost: " + host.encode() + b"\r\n")
            s.close()
            made[0] += 1
        except OSError:
            pass
        kind += 1

def ask(request):
    """The whole answer and the seconds it took, or None for a cut connection."""
    began = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(request)
        answer = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            answer += piece
        s.close()
    except OSError:
        return None, time.monotonic() - began
    return (answer if answer.startswith(b"HTTP/1.1 ") else None), time.monotonic() - began

state = ("GET /api/state HTTP/1.1\r\nHost: %s\r\nX-Kelm-Token: %s\r\nConnection: close\r\n\r\n"
         % (host, token)).encode()
body = json.dumps({"username": user, "password": password}).encode()
login = ("POST /api/login HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
         "Content-Length: %d\r\nConnection: close\r\n\r\n" % (host, len(body))).encode() + body

threads = [threading.Thread(target=churn, args=(i,), daemon=True) for i in range(churners)]
for t in threads:
    t.start()
waits, sign_ins, cut, failed = [], 0, 0, 0
end = time.monotonic() + seconds
turn = 0
while time.monotonic() < end:
    answer, took = ask(state)
    waits.append(took)
    if answer is None or not answer.startswith(b"HTTP/1.1 200"):
        failed += 1
    if turn % 10 == 0:
        answer, _ = ask(login)
        sign_ins += 1
        if answer is None:
            cut += 1
    turn += 1
    time.sleep(0.02)
stop.set()
for t in threads:
    t.join()
waits.sort()
p99 = waits[min(len(waits) - 1, int(len(waits) * 0.99))]
print("%.3f %.3f %d %d %d %d" % (waits[-1], p99, cut, sign_ins, failed, made[0]))
PY

printf '%-10s %9s %13s %10s %14s %12s %19s %14s\n' build churners "longest wait" "p99 wait" \
  "sign-ins cut" "state failed" "churner connections" "CPU ms/1000"
for count in "${churners[@]}"; do
  for name in "${names[@]}"; do
    pid=$(pid_of "$name")
    before=$(cpu_ticks "$pid")
    read -r longest p99 cut sign_ins failed made < <(/usr/bin/python3 "$work/churn.py" \
      "$(port_of "$name")" "$count" "$seconds" "$token" "$KELM_USER" "$KELM_PASSWORD")
    spent=$(($(cpu_ticks "$pid") - before))
    per_thousand=$(awk -v t="$spent" -v hz="$clock_ticks" -v n="$made" \
      'BEGIN { printf "%.1f", n ? t * 1000 / hz * 1000 / n : 0 }')
    printf '%-10s %9s %11s s %8s s %9s/%-4s %12s %19s %14s\n' "$name" "$count" "$longest" "$p99" \
      "$cut" "$sign_ins" "$failed" "$made" "$per_thousand"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
