# Sourced by the daemon benches after they set `build` and `link`: checks the daemon
# program, makes the temporary folder `tmp` (removed at exit with the daemon `node_pid`, its
# descendants and the server; `stop_node` ends the daemon and its descendants before),
# starts the fake server (tests/peers/velmora_server.py) and reads its ports into
# `http_port` and `ws_port`. `ask LINE` sends the server one command line and prints
# its answer line; an answer that is not ok ends the bench with it (and the daemon log's
# tail when there is one), `try_ask LINE` prints it and fails instead. `bench_failed WHY`
# ends the bench with its name, `bench_round` when set, the reason and the daemon log's
# tail. `send_to_node TEXT` gives the daemon one message over the link, `received_texts`
# prints what the server got over it so far. On the long-poll link, `lp_new_connection
# NAME` before a daemon starts names the connection it will open: from then on
# send_to_node queues for that connection alone (a message can never go to the connection
# of a daemon that was stopped), and received_texts prints only what arrived through it;
# `lp_from` is the count of messages the server had from all connections before.
#
# The benches that keep one daemon on one connection use `prepare_link NAME` before the
# daemon `node_pid` starts (logging to $tmp/node.log) and `welcome_node` after it; then
# `link_conn` is its connection, `new_messages` waits for what it sends next and
# `check_node` fails the bench once the daemon ended, logged an error or connected again.
[[ $link == ws || $link == longpoll ]] || { echo "the link is ws or longpoll, not $link" >&2; exit 2; }
node=$build/bin/velmora-node
[[ -x $node ]] || { echo "no $node: build the velmora-node target first" >&2; exit 1; }
tmp=$(mktemp -d)
node_pid=
lp_conn=
lp_from=0
link_conn=
link_seen=0
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1"); do
    echo "$child"
    descendants "$child"
  done
}
# The daemon's descendants (the shepherds and workers of its runs) are ended by their ids
# after the daemon.
stop_node() {
  [[ -n $node_pid ]] || return 0
  local left
  left=$(descendants "$node_pid" || true)
  kill "$node_pid" 2>/dev/null || true
  wait "$node_pid" 2>/dev/null || true
  node_pid=
  [[ -n $left ]] && kill $left 2>/dev/null || true
}
cleanup() {
  stop_node
  [[ -n ${SERVER_PID:-} ]] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

coproc SERVER { exec /usr/bin/python3 tests/peers/velmora_server.py 2>/dev/null; }
server_pid=$SERVER_PID
# Copies of the coprocess's pipes that command substitutions may use too.
exec {to_server}>&"${SERVER[1]}" {from_server}<&"${SERVER[0]}"
try_ask() {
  printf '%s\n' "$1" >&"$to_server"
  local answer=
  # head reads in blocks where read takes a byte at a time: an answer may carry megabytes
  # of messages. Nothing follows the one answer line.
  answer=$(timeout 120 head -n 1 <&"$from_server") || true
  printf '%s' "$answer"
  [[ $answer == *'"ok": true'* || $answer == *'"ok":true'* ]]
}
ask() {
  local answer
  answer=$(try_ask "$1") || {
    echo "the fake server answered: ${answer:0:300}" >&2
    [[ -f $tmp/node.log ]] && tail -5 "$tmp/node.log" >&2
    exit 1
  }
  printf '%s' "$answer"
}
bench_failed() {
  echo "$(basename "$0" .sh): ${bench_round:+$bench_round: }$1" >&2
  [[ -s $tmp/node.log ]] && tail -5 "$tmp/node.log" | sed 's/^/  daemon: /' >&2
  exit 1
}
IFS= read -r -t 30 ports <&"$from_server"
port_of() { sed -n "s/.*\"$1\": *\([0-9]*\).*/\1/p" <<<"$ports"; }
http_port=$(port_of http)
ws_port=$(port_of ws)
send_to_node() {
  if [[ $link == ws ]]; then
    ask '{"cmd":"ws_send","text":"'"$1"'"}' >/dev/null
  else
    ask '{"cmd":"lp_push","text":"'"$1"'","conn":"'"$lp_conn"'"}' >/dev/null
  fi
}
received_texts() {
  if [[ $link == ws ]]; then
    ask '{"cmd":"ws_received","count":0}'
  elif [[ -n $lp_conn ]]; then
    ask '{"cmd":"lp_received","count":0,"conn":"'"$lp_conn"'"}'
  else
    ask '{"cmd":"lp_received","count":0}'
  fi
}
lp_new_connection() {
  ask '{"cmd":"lp_conn_id","id":"'"$1"'"}' >/dev/null
  lp_conn=$1
  lp_from=$(ask '{"cmd":"lp_state"}' | sed -n 's/.*"received": *\([0-9]*\).*/\1/p')
}

welcome='{\"type\":\"welcome\",\"session_id\":\"s\",\"heartbeat_ms\":30000,\"min_version\":1,\"max_version\":1,\"acks\":[],\"forget\":[]}'
ws_conns=0
# On the long-poll link the welcome waits on the named connection before the daemon
# starts: the daemon gives up on a welcome that has not come 10 s after its hello, and the
# bench cannot promise to answer that fast on a busy machine.
prepare_link() {
  link_seen=0
  if [[ $link == longpoll ]]; then
    lp_new_connection "$1"
    link_conn=$1
    send_to_node "$welcome"
  fi
}
# The daemon is gone, said it failed, or opened a connection other than `link_conn`: each
# spoils what the bench measures of this one.
check_node() {
  kill -0 "$node_pid" 2>/dev/null || bench_failed "$1: the daemon ended"
  grep -q ERROR "$tmp/node.log" && bench_failed "$1: the daemon logged an error"
  if [[ $link == ws ]]; then
    ! try_ask '{"cmd":"ws_wait_connection","count":'"$((ws_conns + 1))"',"timeout":0}' >/dev/null ||
      bench_failed "$1: the daemon connected again"
  else
    [[ $(ask '{"cmd":"lp_state"}') == *'"last_conn": "'"$link_conn"'"'* ]] ||
      bench_failed "$1: the daemon connected again"
  fi
}
# Waits until the daemon sent at least one message after the `link_seen` it sent before,
# and writes them to $tmp/new-messages, one JSON text a line; fails the bench once the
# daemon ended, logged an error or connected again, or sent nothing for `silence` seconds
# (default 120). It waits in short slices so that a failure shows at once, and for as long
# as messages come. (Not in a command substitution: it counts in `link_seen`.)
new_messages() {
  local what=$1 silence=${2:-120} answer since=$SECONDS
  while :; do
    if [[ $link == ws ]]; then
      answer=$(try_ask '{"cmd":"ws_received","conn":'"$link_conn"',"count":'"$((link_seen + 1))"',"from":'"$link_seen"',"timeout":2}')
    else
      answer=$(try_ask '{"cmd":"lp_received","conn":"'"$link_conn"'","count":'"$((link_seen + 1))"',"from":'"$link_seen"',"timeout":2}')
    fi && break
    [[ $answer == *'"messages"'* ]] || bench_failed "$what: the fake server answered: ${answer:0:300}"
    check_node "$what"
    ((SECONDS - since < silence)) || bench_failed "$what: the daemon sent nothing for $silence s"
  done
  python3 -c '
import json, sys
for text in json.loads(sys.stdin.read())["messages"]:
    print(text.replace("\n", " "))' <<<"$answer" >"$tmp/new-messages"
  link_seen=$((link_seen + $(wc -l <"$tmp/new-messages")))
}
# After `prepare_link` and the daemon's start: its connection, its hello, the welcome, and
# the first heartbeat, which the daemon sends as soon as it is welcomed.
welcome_node() {
  if [[ $link == ws ]]; then
    local answer since=$SECONDS
    until answer=$(try_ask '{"cmd":"ws_wait_connection","count":'"$((ws_conns + 1))"',"timeout":2}'); do
      kill -0 "$node_pid" 2>/dev/null || bench_failed "waiting for the daemon's connection: the daemon ended"
      grep -q ERROR "$tmp/node.log" && bench_failed "waiting for the daemon's connection: the daemon logged an error"
      ((SECONDS - since < 120)) || bench_failed "the daemon opened no connection in 120 s"
    done
    ws_conns=$(sed -n 's/.*"conn": *\([0-9]*\).*/\1/p' <<<"$answer")
    link_conn=$ws_conns
  fi
  new_messages "waiting for the daemon's hello"
  local first
  first=$(head -1 "$tmp/new-messages")
  [[ $first == *'"type":"hello"'* ]] || bench_failed "the daemon's first message is no hello: ${first:0:200}"
  [[ $link == ws ]] && ask '{"cmd":"ws_send","conn":'"$link_conn"',"text":"'"$welcome"'"}' >/dev/null
  ((link_seen >= 2)) || new_messages "waiting for the first heartbeat after the welcome"
  local beat
  beat=$(grep -v '"type":"hello"' "$tmp/new-messages" | head -1)
  [[ $beat == *'"type":"heartbeat"'* ]] ||
    bench_failed "the daemon's first message after the welcome is no heartbeat: ${beat:0:200}"
}
