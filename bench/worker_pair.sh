#!/usr/bin/env bash
# Two builds of the worker side by side in one run, on the path users feel: a one-shot `--json`
# job (the README's main job) answered at once over http:// by a local listener
# (bench/job_pairs.c): the time from exec to the first byte of its request and to its `done`
# line, the CPU time and page faults of its whole process tree, as medians of alternating
# pairs. Then each build's `--help` beside /bin/true (bench/startup_pairs.c; the goal: at most
# 1.5x its time) and whether it keeps a random load address. Where B's folder holds the node's
# run shepherd, the job is timed once more for both builds as the node starts a run's worker:
# under that shepherd, which ends the worker's tree itself. The machine's load is printed before and
# after: on a shared machine it moves every figure.
# Usage: bench/worker_pair.sh WORKER_A WORKER_B [rounds]
#   e.g. a worker of an older commit, built in a folder of its own, beside build-release's.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -ge 2 ]] || { echo "usage: bench/worker_pair.sh WORKER_A WORKER_B [rounds]" >&2; exit 2; }
a=$(realpath "$1")
b=$(realpath "$2")
runs=${3:-200}
for worker in "$a" "$b"; do
  [[ -x $worker ]] || { echo "worker_pair: $worker is missing: build it first" >&2; exit 1; }
done

# shellcheck source=bench/one_shot_job.sh
source bench/one_shot_job.sh

# Each build runs from a copy of its program folder (with whatever it opens from beside
# itself) in one temporary folder: the file system a program is mapped from changes its
# page faults and start time by more than the builds differ.
mkdir "$tmp/a" "$tmp/b"
cp -a "$(dirname "$a")"/. "$tmp/a/"
cp -a "$(dirname "$b")"/. "$tmp/b/"
a_shown=$a b_shown=$b
a=$tmp/a/$(basename "$a")
b=$tmp/b/$(basename "$b")

# The reply every request gets: what the fake provider answers the job's request, recorded
# once with its whole HTTP head.
check_job "$a"
check_job "$b"
/usr/bin/python3 - "$port" "$tmp/reply.http" <<'PY'
import json, socket, sys, urllib.request
port, out = int(sys.argv[1]), sys.argv[2]
records = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/_control/requests"))
request = records["requests"][-1]
body = request["body"].encode()
head = [f'{request["method"]} {request["path"]} HTTP/1.1']
head += [f"{name}: {value}" for name, value in request["headers"]
         if name.lower() not in ("content-length", "connection")]
head += [f"Content-Length: {len(body)}", "Connection: close", "", ""]
with socket.create_connection(("127.0.0.1", port)) as s:
    s.sendall("\r\n".join(head).encode() + body)
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
if not reply.startswith(b"HTTP/1.1 200"):
    sys.exit("worker_pair: the fake provider did not answer the recorded request")
open(out, "wb").write(reply)
PY
kill "$fake" && wait "$fake" 2>/dev/null || true
fake=""

cc -O2 -o "$tmp/job_pairs" bench/job_pairs.c
cc -O2 -o "$tmp/startup_pairs" bench/startup_pairs.c
echo "A: $a_shown"
echo "B: $b_shown"
echo "(run from copies in $(df --output=fstype "$tmp" | tail -n 1) at $tmp)"
echo "machine load: $(uptime)"
echo "one-shot --json job over http://, exec to the first request byte, to its done line and to exit:"
env "${job_env[@]}" "$tmp/job_pairs" "$((runs / 2))" ANTHROPIC_BASE_URL "$tmp/reply.http" '"type":"done"' \
  "A" "$a" "${job_args[@]}" -- "B" "$b" "${job_args[@]}"
shepherd=$tmp/b/velmora-run-shepherd
if [[ -x $shepherd ]]; then
  echo "the same job as the node starts it, both under B's run shepherd:"
  env "${job_env[@]}" JOB_PAIRS_SHEPHERD="$shepherd" "$tmp/job_pairs" "$((runs / 2))" \
    ANTHROPIC_BASE_URL "$tmp/reply.http" '"type":"done"' \
    "A" "$a" "${job_args[@]}" -- "B" "$b" "${job_args[@]}"
fi
for side in A B; do
  worker=$a
  [[ $side == B ]] && worker=$b
  echo "$side --help beside /bin/true:"
  "$tmp/startup_pairs" "$runs" 1.5 0 "$side --help" "$worker" --help -- /bin/true /bin/true
  if readelf -h "$worker" | grep -q 'DYN (Position-Independent Executable'; then
    echo "  $side is position-independent: its load address is random"
  else
    echo "  $side is NOT position-independent: its load address is fixed"
  fi
done
echo "machine load: $(uptime)"
