#!/bin/sh
# A stand-in for `velmora-node run` under the supervisor. It prints one line in the
# daemon's frame naming its command and NO_COLOR, then acts by VELMORA_STUB_NODE_MODE:
#   exit2     one error line on standard error, exit code 2 (the default)
#   term      runs until SIGTERM, says so, exits 0
#   stubborn  ignores SIGTERM and starts a child (its id written to VELMORA_STUB_NODE_CHILD)
#   hold      on SIGTERM says so, then ends only once the file VELMORA_STUB_NODE_GATE exists
#             (at most 60 s later), so whoever stops it waits for the test
echo "$(date -u +%H:%M:%S)  INFO   stub node $* NO_COLOR=${NO_COLOR:-unset}"
case "${VELMORA_STUB_NODE_MODE:-exit2}" in
  exit2)
    echo "error: stub failure" >&2
    exit 2 ;;
  term)
    sleep 300 &
    child=$!
    trap 'echo "stub node got TERM"; kill $child; exit 0' TERM
    echo "stub node ready"
    wait $child ;;
  hold)
    sleep 300 &
    child=$!
    trap 'echo "stub node got TERM"; i=0; while [ ! -e "${VELMORA_STUB_NODE_GATE:?}" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; kill $child; exit 0' TERM
    echo "stub node ready"
    wait $child ;;
  stubborn)
    trap '' TERM
    sleep 300 &
    echo $! > "${VELMORA_STUB_NODE_CHILD:?}.tmp"
    mv "$VELMORA_STUB_NODE_CHILD.tmp" "$VELMORA_STUB_NODE_CHILD"
    echo "stub node ready"
    wait ;;
esac
