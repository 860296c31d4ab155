# Sourced by the daemon benches after they set `build` and `link`: checks the daemon
# program, makes the temporary folder `tmp` (removed at exit with the daemon `node_pid` and
# the server), starts the fake server (tests/peers/velmora_server.py) and reads its ports
# into `http_port` and `ws_port`. `ask LINE` sends the server one command line and prints
# its answer line; an answer that is not ok ends the bench with it (and the daemon log's
# tail when there is one). `send_to_node TEXT` gives the daemon one message over the link,
# `received_texts` prints what the server got over it so far. On the long-poll link,
# `lp_new_connection NAME` before a daemon starts names the connection it will open: from
# then on send_to_node queues for that connection alone (a message can never go to the
# connection of a daemon that was stopped), and received_texts prints only what arrived
# since, whose count was `lp_from`.
[[ $link == ws || $link == longpoll ]] || { echo "the link is ws or longpoll, not $link" >&2; exit 2; }
node=$build/bin/velmora-node
[[ -x $node ]] || { echo "no $node: build the velmora-node target first" >&2; exit 1; }
tmp=$(mktemp -d)
node_pid=
lp_conn=
lp_from=0
cleanup() {
  [[ -n $node_pid ]] && kill "$node_pid" 2>/dev/null || true
  [[ -n ${SERVER_PID:-} ]] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

coproc SERVER { exec /usr/bin/python3 tests/peers/velmora_server.py 2>/dev/null; }
server_pid=$SERVER_PID
# Copies of the coprocess's pipes that command substitutions may use too.
exec {to_server}>&"${SERVER[1]}" {from_server}<&"${SERVER[0]}"
ask() {
  printf '%s\n' "$1" >&"$to_server"
  local answer=
  # head reads in blocks where read takes a byte at a time: an answer may carry every
  # message of the bench so far (megabytes). Nothing follows the one answer line.
  answer=$(timeout 120 head -n 1 <&"$from_server") || true
  [[ $answer == *'"ok": true'* || $answer == *'"ok":true'* ]] || {
    echo "the fake server answered: ${answer:0:300}" >&2
    [[ -f $tmp/node.log ]] && tail -5 "$tmp/node.log" >&2
    exit 1
  }
  printf '%s' "$answer"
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
  else
    ask '{"cmd":"lp_received","count":0}' | python3 -c '
import json, sys
answer = json.load(sys.stdin)
answer["messages"] = answer["messages"][int(sys.argv[1]):]
print(json.dumps(answer))' "$lp_from"
  fi
}
lp_new_connection() {
  ask '{"cmd":"lp_conn_id","id":"'"$1"'"}' >/dev/null
  lp_conn=$1
  lp_from=0
  lp_from=$(received_texts | python3 -c 'import json, sys; print(len(json.load(sys.stdin)["messages"]))')
}
