#!/usr/bin/env bash
# The CPU a one-line headless job costs, its whole process tree counted (the worker, its
# tree guard, the shell and what it runs; perf stat's task-clock follows every child),
# with the line confined and unconfined, for one or two builds side by side: the job lists
# the workspace with the shell tool, as the offline demo does. The confined line is `ls`,
# which only the built-in rules allow; the unconfined one is `ls; true` under --yes
# (the same programs started, but a line that asks, and the answer lifts the confinement).
# Rounds alternate builds and lines, so that drift in the machine's load falls on all alike.
# Prints each figure's median. Needs perf and /usr/bin/python3 (the fake model provider).
# With BENCH_REPO=1 the workspace is a git repository and the confined line is `touch made`
# under a person's rule `touch *` (the program profile, with its git folder's binds and the
# list of its control state taken before and compared after); unconfined, `touch made; true`.
# Usage: [BENCH_REPO=1] bench/confined_job_cpu.sh BUILD [OTHER_BUILD] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$1")
if [[ $# -ge 2 && -d $2 ]]; then builds+=("$2"); fi
rounds=${3:-${2:-15}}
[[ $rounds =~ ^[0-9]+$ ]] || rounds=15

work=$(mktemp -d)
fakes=()
trap 'for f in "${fakes[@]}"; do kill "$f" 2>/dev/null || true; done; rm -rf "$work"' EXIT
mkdir "$work/ws"
echo "hello" > "$work/ws/README.txt"
echo "List the workspace." > "$work/task.md"
confined_line="ls"
unconfined_line="ls; true"
if [[ ${BENCH_REPO:-0} == 1 ]]; then
  git -C "$work/ws" init -q -b main
  git -C "$work/ws" add README.txt
  git -C "$work/ws" -c user.name=b -c user.email=b@example.com commit -q -m first
  echo '{"permission": {"shell": {"touch *": "allow"}}}' > "$work/permissions.json"
  confined_line="touch made"
  unconfined_line="touch made; true"
fi

mkfifo "$work/port"
/usr/bin/python3 tests/peers/fake_provider.py > "$work/port" &
fakes+=($!)
read -r _ port < "$work/port"

# Queues the two replies of one job: the line, then the answer.
queue_job() {
  curl -sS -o /dev/null -X POST "http://127.0.0.1:$port/_control/replies" -d @- <<JSON
{"replies": [
  {"content": [{"type": "tool_use", "id": "call-1", "name": "shell", "input": {"command": "$1"}}]},
  {"content": [{"type": "text", "text": "Done."}]}
]}
JSON
}

# CPU milliseconds of one job: the worker and every process it started.
job_cpu() {
  local build=$1 command=$2
  shift 2
  queue_job "$command"
  HOME=$work KELM_CONFIG=$work/none.json ANTHROPIC_API_KEY=bench ANTHROPIC_BASE_URL=http://127.0.0.1:$port \
    perf stat -x, -e task-clock "$build/bin/velmora-worker" --json --root "$work/ws" \
    --provider anthropic --model bench --prompt-file "$work/task.md" "$@" 2>&1 >/dev/null |
    grep task-clock | cut -d, -f1
}

declare -A figures
for ((round = 0; round < rounds; round++)); do
  for build in "${builds[@]}"; do
    figures["$build confined"]+="$(job_cpu "$build" "$confined_line") "
    figures["$build unconfined"]+="$(job_cpu "$build" "$unconfined_line" --yes) "
  done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds; median CPU ms of a one-line job"
for build in "${builds[@]}"; do
  c=$(echo "${figures["$build confined"]}" | median)
  u=$(echo "${figures["$build unconfined"]}" | median)
  awk -v b="$build" -v c="$c" -v u="$u" \
    'BEGIN { printf "%-28s confined %.2f  unconfined %.2f  difference %.2f\n", b, c, u, c - u }'
done
