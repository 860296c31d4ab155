#!/usr/bin/env bash
# Start-up cost of each program, side by side with references, in one run (hyperfine medians):
#   /bin/true and `rg --version` (a lean native program), an empty program linked with exactly
#   the shared libraries the worker needs (what loading them alone costs), `velmora-worker
#   --help`, and a one-shot `--json` worker job answered at once by a local fake provider.
# Then each program's count of loaded shared libraries (the loader's own list, so libraries
# pulled in by other libraries count too).
# Usage: bench/startup.sh [build folder] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
runs=${2:-60}
worker=$build/bin/velmora-worker
[[ -x $worker ]] || { echo "startup: $worker is missing: build it first" >&2; exit 1; }

tmp=$(mktemp -d)
fake=""
cleanup() {
  [[ -n $fake ]] && kill "$fake" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The empty program: the worker's own list of needed libraries, nothing else.
needed=$(readelf -d "$worker" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
link_args=()
for lib in $needed; do link_args+=("-l:$lib"); done
echo 'int main() { return 0; }' > "$tmp/empty.cc"
c++ -O2 -o "$tmp/empty-with-worker-libs" "$tmp/empty.cc" -Wl,--no-as-needed "${link_args[@]}"

# A provider that answers every request at once with one short text reply.
echo '{"replies": [], "default": {"content": [{"type": "text", "text": "Done."}]}}' \
  > "$tmp/script.json"
mkfifo "$tmp/port"
/usr/bin/python3 tests/peers/fake_provider.py --script "$tmp/script.json" > "$tmp/port" &
fake=$!
read -r _ port < "$tmp/port"
mkdir "$tmp/ws"
echo "Say done." > "$tmp/task.md"
job_env="HOME=$tmp KELM_CONFIG=$tmp/none.json ANTHROPIC_API_KEY=bench-key-not-secret"
job_env+=" ANTHROPIC_BASE_URL=http://127.0.0.1:$port"
job="env $job_env $worker --json --root $tmp/ws --provider anthropic --model bench"
job+=" --prompt-file $tmp/task.md"
# One job by hand first: a failing job would otherwise be timed as if it were fast.
if ! $job > "$tmp/job.out" 2>&1; then
  echo "startup: the one-shot job failed:" >&2
  cat "$tmp/job.out" >&2
  exit 1
fi

echo "machine load: $(uptime)"
hyperfine -N --warmup 5 --runs "$runs" --export-json "$tmp/times.json" --style none \
  -n '/bin/true' '/bin/true' \
  -n 'rg --version' 'rg --version' \
  -n 'empty program, worker libraries' "$tmp/empty-with-worker-libs" \
  -n 'velmora-worker --help' "$worker --help" \
  -n 'worker one-shot --json job' "$job" > /dev/null
/usr/bin/python3 - "$tmp/times.json" <<'PY'
import json, sys
targets = {"velmora-worker --help": "<= 10 ms", "worker one-shot --json job": "<= 20 ms"}
print(f"{'what':36} {'median':>9} {'min':>9} {'max':>9}  target")
for r in json.load(open(sys.argv[1]))["results"]:
    ms = lambda s: f"{s * 1000:7.2f} ms"
    print(f"{r['command']:36} {ms(r['median'])} {ms(r['min'])} {ms(r['max'])}  "
          f"{targets.get(r['command'], '')}")
PY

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
