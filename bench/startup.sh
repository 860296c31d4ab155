#!/usr/bin/env bash
# Start-up cost of the worker, side by side with a reference in one run (bench/startup_pairs.c:
# medians of alternating pairs, wall time and page faults), against the goals:
#   `velmora-worker --help` beside /bin/true: at most 2x its time (its page faults are shown:
#   a start that sends nothing is not the path to save faults on; bench/worker_pair.sh times
#   the job itself);
#   a one-shot `--json` worker job answered at once by a local fake provider over http://,
#   beside curl sending the same request to it: at most 20 ms at a machine load of about 4;
#   an empty program linked with exactly the worker's shared libraries beside /bin/true (what
#   loading them alone costs).
# Then each program's count of loaded shared libraries (the loader's own list, so libraries
# pulled in by other libraries count too). The machine's load is printed first: on a shared
# machine it moves every figure.
# Usage: bench/startup.sh [build folder] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
runs=${2:-200}
worker=$build/bin/velmora-worker
[[ -x $worker ]] || { echo "startup: $worker is missing: build it first" >&2; exit 1; }

# shellcheck source=bench/one_shot_job.sh
source bench/one_shot_job.sh

# The empty program: the worker's own list of needed libraries, nothing else.
needed=$(readelf -d "$worker" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
link_args=()
for lib in $needed; do link_args+=("-l:$lib"); done
echo 'int main() { return 0; }' > "$tmp/empty.cc"
c++ -O2 -o "$tmp/empty-with-worker-libs" "$tmp/empty.cc" -Wl,--no-as-needed "${link_args[@]}"

check_job "$worker"

# The curl reference sends the request the worker sent (the fake provider recorded it).
/usr/bin/python3 - "$port" "$tmp" <<'PY'
import json, sys, urllib.request
port, tmp = sys.argv[1], sys.argv[2]
quote = lambda text: text.replace("\\", "\\\\").replace('"', '\\"')
records = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/_control/requests"))
request = records["requests"][-1]
open(f"{tmp}/request.body", "w").write(request["body"])
with open(f"{tmp}/curl.config", "w") as config:
    config.write(f'url = "http://127.0.0.1:{port}{request["path"]}"\n')
    config.write(f'request = "{request["method"]}"\n')
    config.write(f'data-binary = "@{tmp}/request.body"\n')
    config.write('output = "/dev/null"\nsilent\nfail\n')
    for name, value in request["headers"]:
        if name.lower() not in ("host", "content-length"):
            config.write(f'header = "{quote(name)}: {quote(value)}"\n')
PY

cc -O2 -o "$tmp/startup_pairs" bench/startup_pairs.c
echo "machine load: $(uptime)"
echo "velmora-worker --help beside /bin/true:"
"$tmp/startup_pairs" "$runs" 2 0 "velmora-worker --help" "$worker" --help \
  -- /bin/true /bin/true
echo "one-shot --json job over http:// beside curl sending the same request:"
env "${job_env[@]}" "$tmp/startup_pairs" "$((runs / 4))" 20ms 0 "worker one-shot --json job" \
  "$worker" "${job_args[@]}" -- "curl, same request" "$(command -v curl)" -q -K "$tmp/curl.config"
echo "loading the worker's shared libraries alone, beside /bin/true:"
"$tmp/startup_pairs" "$runs" 0 0 "empty program, worker libraries" \
  "$tmp/empty-with-worker-libs" -- /bin/true /bin/true
echo "machine load: $(uptime)"

echo
echo "shared libraries loaded (target: the window and the installer load neither libcurl nor ICU)"
count_libs() {
  # The loader's own list (LD_TRACE_LOADED_OBJECTS), without the vDSO.
  LD_TRACE_LOADED_OBJECTS=1 "$1" 2>/dev/null | grep -vc 'linux-vdso' || true
}
for program in velmora-worker velmora-node velmora-run-shepherd velmora-node-app \
               velmora-node-setup; do
  path=$build/bin/$program
  if [[ -x $path ]]; then
    libs=$(LD_TRACE_LOADED_OBJECTS=1 "$path" 2>/dev/null)
    heavy=$( (grep -oE 'lib(curl|icu[a-z]+|pq|ssl|crypto)[^ ]*' <<<"$libs" || true) | sort -u | tr '\n' ' ')
    printf '%-28s %3s libraries  %s\n' "${program##*/}" "$(count_libs "$path")" "${heavy:-}"
  else
    printf '%-28s (not built)\n' "${program##*/}"
  fi
done
printf '%-28s %3s libraries\n' "empty, worker libraries" "$(count_libs "$tmp/empty-with-worker-libs")"
