#!/usr/bin/env bash
# The daemon's memory through a server stall: `velmora-node run` (its console at the usual
# level) against the fake server over a WebSocket link, given one job whose worker
# (tests/peers/fake_worker.py) writes RATE text events of about BYTES bytes a second for
# SECS seconds. From the job on, the server stalls for STALL seconds: it stops reading the
# connection, and every connection the daemon opens meanwhile is accepted and then neither
# read nor answered. Then it welcomes the next connection with what it has of the run and
# takes the rest, welcoming any later connection the same way, as a server does. Printed:
# the daemon's peak RSS (VmHWM) before the job, at the stall's end and after the run's end,
# beside the target, the time and the daemon's CPU to send the rest, and whether every event
# arrived once and in order. The run fails when the daemon sends nothing for 10 minutes while
# events are missing; the daemon's log of a failed run is kept and its path printed.
# Usage: bench/node_backlog.sh [build folder] [rate] [secs] [stall secs] [bytes]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
node=$build/bin/velmora-node
[[ -x $node ]] || { echo "no $node: build the velmora-node target first" >&2; exit 1; }
exec /usr/bin/python3 - "$node" "${2:-5000}" "${3:-60}" "${4:-60}" "${5:-1000}" <<'EOF'
import json, os, shutil, signal, subprocess, sys, tempfile, time

node, rate, secs, stall, size = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
tmp = tempfile.mkdtemp()
server = subprocess.Popen(["/usr/bin/python3", "tests/peers/velmora_server.py"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
daemon = None


def ask(cmd, must=True):
    server.stdin.write(json.dumps(cmd) + "\n")
    server.stdin.flush()
    answer = json.loads(server.stdout.readline())
    if must and not answer.get("ok"):
        sys.exit("the fake server answered: " + json.dumps(answer)[:300])
    return answer


def peak_mib():
    with open(f"/proc/{daemon.pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def cpu_secs(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def received(conn, start):
    return ask({"cmd": "ws_received", "conn": conn, "count": 0, "from": start})["messages"]


ok = False
try:
    ports = json.loads(server.stdout.readline())
    home = os.path.join(tmp, "home")
    os.mkdir(home, 0o700)
    with open(os.path.join(home, "config.json"), "w") as config:
        json.dump({"server": f"http://127.0.0.1:{ports['http']}", "ws_url": f"ws://127.0.0.1:{ports['ws']}/gw",
                   "credential": "c", "node_id": "backlog"}, config)
    env = dict(os.environ, VELMORA_NODE_HOME=home, HOME=tmp, VELMORA_WORKER=os.path.abspath("tests/peers/fake_worker.py"))
    env.pop("VELMORA_NODE_LOG", None)
    with open(os.path.join(tmp, "node.log"), "w") as log:
        daemon = subprocess.Popen([node, "run"], stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)

    def welcome(acks):
        return json.dumps({"type": "welcome", "session_id": "s", "heartbeat_ms": 30000, "min_version": 1,
                           "max_version": 1, "acks": acks, "forget": []})

    ask({"cmd": "ws_wait_connection", "count": 1, "timeout": 20})
    ask({"cmd": "ws_received", "conn": 1, "count": 1, "timeout": 20})
    ask({"cmd": "ws_send", "conn": 1, "text": welcome([])})
    ask({"cmd": "ws_received", "conn": 1, "count": 2, "timeout": 20})
    before = peak_mib()
    run_id = "run-backlog-1"
    text = "x" * max(1, size - 60)
    task = "\n".join(json.dumps(step) for step in [
        {"op": "flood", "rate": rate, "secs": secs, "text": text}, {"op": "done", "output": "ok", "steps": 1}])
    job = {"type": "job", "job_id": "j1", "run_id": run_id, "attempt": 1,
           "spec": {"id": "bench", "approval": "deny", "timeout_secs": 3600}, "task": task,
           "raw_tool_output": False, "provider": {"id": "p", "kind": "anthropic", "api_key": "k"}}
    ask({"cmd": "ws_send", "conn": 1, "text": json.dumps(job)})
    ask({"cmd": "ws_stop_reading", "conn": 1})
    stall_end = time.monotonic() + stall
    conns = 1
    while time.monotonic() < stall_end:
        left = max(0.1, stall_end - time.monotonic())
        if ask({"cmd": "ws_wait_connection", "count": conns + 1, "timeout": left}, must=False).get("ok"):
            conns += 1
            ask({"cmd": "ws_stop_reading", "conn": conns})
    at_stall_end = peak_mib()

    # The server's books: every event it took, in order; a batch must continue where they end.
    books, gaps, repeats, finished = [], 0, 0, None

    def take(message):
        global gaps, repeats, finished
        m = json.loads(message)
        if m.get("run_id") != run_id:
            return
        if m["type"] == "finished":
            finished = m
        elif m["type"] == "event":
            first = m["first_seq"]
            if first > len(books):
                gaps += 1
                return
            for i, event in enumerate(m["events"]):
                if first + i < len(books):
                    repeats += 1
                else:
                    books.append(event)

    for conn in range(1, conns + 1):
        for message in received(conn, 0):
            take(message)
    def welcome_next():
        # The daemon opens a connection once its back-off has passed; it is welcomed with
        # what the server has of the run, as a server welcomes every connection.
        # A connection the daemon gave up before its welcome (this script was slow) is
        # passed over for the next one.
        global conns
        while True:
            ask({"cmd": "ws_wait_connection", "count": conns + 1, "timeout": 180})
            conns += 1
            if not ask({"cmd": "ws_received", "conn": conns, "count": 1, "timeout": 20}, must=False).get("ok"):
                continue
            if ask({"cmd": "ws_send", "conn": conns, "text": welcome(
                    [{"run_id": run_id, "next_seq": len(books), "finished": finished is not None}])},
                   must=False).get("ok"):
                return

    welcome_next()
    held_at_welcome = len(books)
    welcomed = 1
    seen = 1
    resend_start = time.monotonic()
    cpu_start = cpu_secs(daemon.pid)
    last_news = time.monotonic()
    while finished is None:
        # Only the messages not taken yet come back, so that a long resend costs the fake
        # server and this script what it sends, not that many times over.
        got = ask({"cmd": "ws_received", "conn": conns, "count": seen + 1, "from": seen, "timeout": 5}, must=False)
        if got.get("messages"):
            last_news = time.monotonic()
            seen += len(got["messages"])
            for message in got["messages"]:
                take(message)
            continue
        if ask({"cmd": "ws_wait_connection", "count": conns + 1, "timeout": 0.1}, must=False).get("ok"):
            for message in received(conns, seen):  # what the old one still got
                take(message)
            welcome_next()
            welcomed += 1
            seen = 1
            last_news = time.monotonic()
        elif time.monotonic() - last_news > 600:
            sys.exit(f"the daemon sent nothing for 10 minutes with {len(books)} events at the server")
    resend_secs = time.monotonic() - resend_start
    resend_cpu = cpu_secs(daemon.pid) - cpu_start
    ask({"cmd": "ws_send", "conn": conns, "text": json.dumps(
        {"type": "ack", "run_id": run_id, "next_seq": len(books), "finished": True})})
    after = peak_mib()

    texts = sum(1 for event in books if event.get("type") == "text")
    in_order = all(event.get("seq") == i for i, event in enumerate(books))
    expected = int(rate * secs)
    with open(os.path.join(tmp, "node.log")) as log:
        errors = [line.rstrip() for line in log if "ERROR" in line]
    print(f"daemon, {rate} events/s of {size} bytes for {secs:g} s, server stalled {stall:g} s "
          f"({conns - 2} connection(s) opened in the stall); load: {os.getloadavg()[0]:.1f}")
    print(f"{'':44} {'velmora-node':>14} {'target':>10}")
    print(f"{'peak RSS before the job, MiB':44} {before:14.1f}")
    print(f"{'peak RSS at the stall end, MiB':44} {at_stall_end:14.1f} {'< 32':>10}")
    print(f"{'peak RSS after the backlog went out, MiB':44} {after:14.1f} {'< 32':>10}")
    print(f"{'events the server had at the stall end':44} {held_at_welcome:14d}")
    print(f"{'seconds to send the rest after the welcome':44} {resend_secs:14.1f}")
    print(f"{'daemon CPU seconds meanwhile':44} {resend_cpu:14.1f}")
    print(f"{'connections welcomed after the stall':44} {welcomed:14d} {'1':>10}")
    print(f"{'text events received (of ' + str(expected) + ')':44} {texts:14d} {expected:>10}")
    print(f"{'events received twice, gaps':44} {str(repeats) + ', ' + str(gaps):>14} {'0, 0':>10}")
    print(f"{'every event in order (seq = place)':44} {str(in_order):>14} {'True':>10}")
    for line in errors[:3]:
        print("daemon: " + line)
    ok = texts == expected and repeats == 0 and gaps == 0 and in_order
    sys.exit(0 if ok else 1)
finally:
    if not ok and os.path.exists(os.path.join(tmp, "node.log")):
        kept = os.path.join(tempfile.gettempdir(), f"node_backlog-{os.getpid()}.log")
        shutil.copy(os.path.join(tmp, "node.log"), kept)
        print(f"the daemon's log is kept in {kept}", file=sys.stderr)
    if daemon is not None:
        daemon.terminate()
        try:
            daemon.wait(30)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
    try:
        server.stdin.close()
        server.wait(10)
    except Exception:
        server.kill()
    shutil.rmtree(tmp, ignore_errors=True)
EOF
