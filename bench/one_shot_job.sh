# Sourced by the benches that time a one-shot `--json` worker job (from the repository's
# root): a temporary folder $tmp removed at exit, a fake model provider that answers every
# request at once with one short text reply, the job's arguments in job_args and its
# environment (the provider's address included) in job_env, and check_job to run one job by
# hand first: a failing job would otherwise be timed as if it were fast.

# A proxy from the environment would carry the requests elsewhere.
unset http_proxy all_proxy ALL_PROXY
tmp=$(mktemp -d)
fake=""
cleanup() {
  [[ -n $fake ]] && kill "$fake" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

echo '{"replies": [], "default": {"content": [{"type": "text", "text": "Done."}]}}' \
  > "$tmp/script.json"
mkfifo "$tmp/port"
/usr/bin/python3 tests/peers/fake_provider.py --script "$tmp/script.json" > "$tmp/port" &
fake=$!
read -r _ port < "$tmp/port"
mkdir "$tmp/ws"
echo "Say done." > "$tmp/task.md"
job_args=(--json --root "$tmp/ws" --provider anthropic --model bench --prompt-file "$tmp/task.md")
job_env=(HOME="$tmp" KELM_CONFIG="$tmp/none.json" ANTHROPIC_API_KEY=bench-key-not-secret
         ANTHROPIC_BASE_URL="http://127.0.0.1:$port")

check_job() {  # worker
  if ! env "${job_env[@]}" "$1" "${job_args[@]}" > "$tmp/job.out" 2>&1; then
    echo "$(basename "$0"): the one-shot job of $1 failed:" >&2
    cat "$tmp/job.out" >&2
    exit 1
  fi
}
