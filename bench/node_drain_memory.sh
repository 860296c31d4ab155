#!/usr/bin/env bash
# The daemon's memory after a drain: `velmora-node run` (its console quiet) against the fake
# server over a WebSocket link. Once the daemon is connected and idle its RSS is read (the
# reference). Then it gets JOBS jobs at once, whose workers (tests/peers/fake_worker.py)
# each write EVENTS text events and end, while the server stalls: it stops reading the
# connection, and every connection the daemon opens meanwhile is accepted and then neither
# read nor answered. Once every run has ended (its outcome is in its run folder) the server
# welcomes the next connection with what it has of each run, takes the rest and confirms
# every run as finished. Printed: the daemon's VmRSS idle, at the stall's end and 5 s after
# the last confirmation, beside the target (within 2x of idle), its peak (VmHWM), and
# whether every event arrived once and in order. Rounds are repeated with a fresh daemon
# and the medians shown; the daemon's log of a failed round is kept and its path printed.
# Usage: bench/node_drain_memory.sh [build folder] [jobs] [events per job] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
node=$build/bin/velmora-node
[[ -x $node ]] || { echo "no $node: build the velmora-node target first" >&2; exit 1; }
exec /usr/bin/python3 - "$node" "${2:-8}" "${3:-20000}" "${4:-3}" <<'EOF'
import json, os, shutil, statistics, subprocess, sys, tempfile, time

node, jobs, events, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
RATE = 10000  # events a second per worker: a backlog builds quickly during the stall


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Round:
    def __init__(self, number):
        self.number = number
        self.tmp = tempfile.mkdtemp()
        self.server = subprocess.Popen(["/usr/bin/python3", "tests/peers/velmora_server.py"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
        self.daemon = None
        self.conns = 0
        self.books = {}      # run id -> events the server took, in order
        self.finished = set()
        self.faults = 0      # batches that skipped or repeated events

    def ask(self, cmd, must=True):
        self.server.stdin.write(json.dumps(cmd) + "\n")
        self.server.stdin.flush()
        answer = json.loads(self.server.stdout.readline())
        if must and not answer.get("ok"):
            self.fail("the fake server answered: " + json.dumps(answer)[:300])
        return answer

    def fail(self, why):
        kept = os.path.join(tempfile.gettempdir(), f"node_drain_memory-{os.getpid()}.log")
        if os.path.exists(os.path.join(self.tmp, "node.log")):
            shutil.copy(os.path.join(self.tmp, "node.log"), kept)
            why += f" (the daemon's log is kept in {kept})"
        sys.exit(f"node_drain_memory: round {self.number}: {why}")

    def alive(self):
        if self.daemon.poll() is not None:
            self.fail("the daemon ended")

    def welcome(self, acks):
        return json.dumps({"type": "welcome", "session_id": "s", "heartbeat_ms": 30000,
                           "min_version": 1, "max_version": 1, "acks": acks, "forget": []})

    def take(self, message):
        m = json.loads(message)
        run = m.get("run_id")
        if run not in self.books:
            return
        if m["type"] == "finished":
            self.finished.add(run)
        elif m["type"] == "event":
            books = self.books[run]
            # A batch may start before the end of what the server has (a resend), never
            # beyond it.
            if m["first_seq"] > len(books):
                self.faults += 1
                return
            for i, event in enumerate(m["events"]):
                if m["first_seq"] + i >= len(books):
                    books.append(event)

    def run(self):
        ports = json.loads(self.server.stdout.readline())
        home = os.path.join(self.tmp, "home")
        os.mkdir(home, 0o700)
        with open(os.path.join(home, "config.json"), "w") as config:
            json.dump({"server": f"http://127.0.0.1:{ports['http']}",
                       "ws_url": f"ws://127.0.0.1:{ports['ws']}/gw", "credential": "c",
                       "node_id": "drain", "slots": jobs}, config)
        env = dict(os.environ, VELMORA_NODE_HOME=home, VELMORA_NODE_LOG="quiet", HOME=self.tmp,
                   VELMORA_WORKER=os.path.abspath("tests/peers/fake_worker.py"))
        with open(os.path.join(self.tmp, "node.log"), "w") as log:
            self.daemon = subprocess.Popen([node, "run"], stdin=subprocess.DEVNULL, stdout=log,
                                           stderr=log, env=env)
        self.ask({"cmd": "ws_wait_connection", "count": 1, "timeout": 20})
        self.conns = 1
        self.ask({"cmd": "ws_received", "conn": 1, "count": 1, "timeout": 20})
        self.ask({"cmd": "ws_send", "conn": 1, "text": self.welcome([])})
        self.ask({"cmd": "ws_received", "conn": 1, "count": 2, "timeout": 20})
        # Idle: the welcome handled and its first heartbeat sent; a moment for the start's
        # own work to settle.
        time.sleep(2)
        self.alive()
        idle = status_kib(self.daemon.pid, "VmRSS")

        task = "\n".join(json.dumps(step) for step in [
            {"op": "flood", "rate": RATE, "secs": events / RATE},
            {"op": "done", "output": "ok", "steps": 1}])
        for j in range(jobs):
            run_id = f"run-drain-{j}"
            self.books[run_id] = []
            job = {"type": "job", "job_id": f"j{j}", "run_id": run_id, "attempt": 1,
                   "spec": {"id": "bench", "approval": "deny", "timeout_secs": 3600},
                   "task": task, "raw_tool_output": False,
                   "provider": {"id": "p", "kind": "anthropic", "api_key": "k"}}
            self.ask({"cmd": "ws_send", "conn": 1, "text": json.dumps(job)})
        self.ask({"cmd": "ws_stop_reading", "conn": 1})

        # The stall lasts until every run has ended; connections opened meanwhile stall too.
        runs = os.path.join(home, "runs")
        deadline = time.monotonic() + 600
        while sum(os.path.exists(os.path.join(runs, r, "node-outcome.json")) for r in self.books) < jobs:
            self.alive()
            if time.monotonic() > deadline:
                self.fail("the runs did not end within 10 minutes")
            if self.ask({"cmd": "ws_wait_connection", "count": self.conns + 1, "timeout": 0.5},
                        must=False).get("ok"):
                self.conns += 1
                self.ask({"cmd": "ws_stop_reading", "conn": self.conns})
        stalled = status_kib(self.daemon.pid, "VmRSS")
        for conn in range(1, self.conns + 1):
            for message in self.ask({"cmd": "ws_received", "conn": conn, "count": 0})["messages"]:
                self.take(message)

        self.release()
        # Every run confirmed: the daemon holds nothing any more.
        for run in self.books:
            self.ask({"cmd": "ws_send", "conn": self.conns, "text": json.dumps(
                {"type": "ack", "run_id": run, "next_seq": len(self.books[run]), "finished": True})})
        deadline = time.monotonic() + 60
        while any(os.path.exists(os.path.join(runs, r, "node-events.jsonl")) for r in self.books):
            self.alive()
            if time.monotonic() > deadline:
                self.fail("the confirmed runs' files were still there after 60 s")
            time.sleep(0.1)
        time.sleep(5)
        self.alive()
        after = status_kib(self.daemon.pid, "VmRSS")
        peak = status_kib(self.daemon.pid, "VmHWM")
        with open(os.path.join(self.tmp, "node.log")) as log:
            errors = [line.rstrip() for line in log if "ERROR" in line]
        if errors:
            self.fail("the daemon logged an error: " + errors[0])
        complete = all(sum(e.get("type") == "text" for e in b) == events for b in self.books.values())
        in_order = all(e.get("seq") == i for b in self.books.values() for i, e in enumerate(b))
        if not (complete and in_order and self.faults == 0):
            self.fail(f"events lost or out of order: {[len(b) for b in self.books.values()]}, "
                      f"{self.faults} batch(es) with a gap")
        return idle, stalled, after, peak

    # The next connection is welcomed with what the server has of each run, as a server
    # does; the daemon then sends the rest. A connection it gave up before its welcome is
    # passed over; one that fails during the drain is followed by the next.
    def release(self):
        deadline = time.monotonic() + 600
        seen = None
        while len(self.finished) < jobs:
            self.alive()
            if time.monotonic() > deadline:
                self.fail("the drain did not end within 10 minutes")
            if seen is None or self.ask({"cmd": "ws_wait_connection", "count": self.conns + 1,
                                         "timeout": 0}, must=False).get("ok"):
                if seen is not None:
                    for message in self.ask({"cmd": "ws_received", "conn": self.conns, "count": 0,
                                             "from": seen})["messages"]:
                        self.take(message)
                self.ask({"cmd": "ws_wait_connection", "count": self.conns + 1, "timeout": 180})
                self.conns += 1
                if not self.ask({"cmd": "ws_received", "conn": self.conns, "count": 1,
                                 "timeout": 20}, must=False).get("ok"):
                    seen = None
                    continue
                acks = [{"run_id": r, "next_seq": len(b), "finished": False}
                        for r, b in self.books.items()]
                if not self.ask({"cmd": "ws_send", "conn": self.conns, "text": self.welcome(acks)},
                                must=False).get("ok"):
                    seen = None
                    continue
                seen = 1
            got = self.ask({"cmd": "ws_received", "conn": self.conns, "count": seen + 1,
                            "from": seen, "timeout": 2}, must=False)
            for message in got.get("messages", []):
                self.take(message)
            seen += len(got.get("messages", []))

    def close(self):
        if self.daemon is not None and self.daemon.poll() is None:
            self.daemon.terminate()
            try:
                self.daemon.wait(30)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
        self.server.kill()
        self.server.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


results = []
for number in range(1, rounds + 1):
    r = Round(number)
    try:
        results.append(r.run())
    finally:
        r.close()

idle, stalled, after, peak = (statistics.median(column) / 1024 for column in zip(*results))
print(f"daemon memory after a drain: {jobs} runs of {events} events, the server stalled until "
      f"they ended (WebSocket link), median of {rounds} round(s); load: {os.getloadavg()[0]:.1f}")
print("VmRSS MiB by round (idle, stall end, 5 s after the drain): " +
      "; ".join(f"{a / 1024:.1f} {b / 1024:.1f} {c / 1024:.1f}" for a, b, c, _ in results))
print(f"{'':40} {'velmora-node':>14} {'target':>14}")
print(f"{'VmRSS connected and idle, MiB':40} {idle:14.1f}")
print(f"{'VmRSS at the stall end, MiB':40} {stalled:14.1f}")
print(f"{'VmRSS 5 s after the drain, MiB':40} {after:14.1f} {'<= ' + format(2 * idle, '.1f'):>14}")
print(f"{'after the drain / idle':40} {after / idle:14.2f} {'<= 2':>14}")
print(f"{'peak RSS (VmHWM), MiB':40} {peak:14.1f}")
EOF
