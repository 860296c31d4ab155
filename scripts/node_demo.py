#!/usr/bin/python3
"""The node's main job offline: the fake Velmora server and the fake model provider on this
machine, `velmora-node login` with a one-time code, then `velmora-node run` taking one signed
job through the real worker to its confirmed end. Prints what the server sees."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("VELMORA_BUILD_DIR", "build-release"))
NODE = os.path.join(BUILD, "bin/velmora-node")
WORKER = os.path.join(BUILD, "bin/velmora-worker")
PEERS = os.path.join(ROOT, "tests/peers")


class Server:
    """The fake server, driven through its control lines."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(PEERS, "velmora_server.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ports = json.loads(self.proc.stdout.readline())

    def do(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if not answer.get("ok"):
            raise SystemExit("demo: the fake server refused %s: %s" % (cmd["cmd"], answer))
        return answer

    def quit(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)

    def messages(self):
        count = self.do(cmd="ws_state")["received"]
        if not count:
            return []
        return [json.loads(m) for m in self.do(cmd="ws_received", count=count)["messages"]]


def ensure_built():
    """Makes the optimised build of both programs when one is missing (unless another build
    folder was named), so that the demo works from a fresh clone as one command."""
    missing = [p for p in (NODE, WORKER) if not os.access(p, os.X_OK)]
    if missing and "VELMORA_BUILD_DIR" not in os.environ:
        subprocess.run([os.path.join(ROOT, "scripts/build"), "--target", "velmora-node",
                        "velmora-worker"], check=True, stdout=sys.stderr)
        missing = [p for p in (NODE, WORKER) if not os.access(p, os.X_OK)]
    if missing:
        raise SystemExit("demo: missing " + ", ".join(missing) + ": build it first")


def main():
    ensure_built()
    home = tempfile.mkdtemp(prefix="velmora-node-demo-")
    # No VELMORA_WORKER: the daemon finds the worker beside itself, as it does for a user.
    env = dict(os.environ, VELMORA_NODE_HOME=home, NO_COLOR="1")
    env.pop("VELMORA_WORKER", None)
    provider = subprocess.Popen(["/usr/bin/python3", os.path.join(PEERS, "fake_provider.py"),
                                 "--exit-on-stdin-eof"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
    provider_url = "http://127.0.0.1:%s" % provider.stdout.readline().split()[1]
    server = Server()
    http = "http://127.0.0.1:%d" % server.ports["http"]
    ws = "ws://127.0.0.1:%d/gateway" % server.ports["ws"]
    node = None
    try:
        key = server.do(cmd="keygen")["public_key"]
        server.do(cmd="enroll_script", expect_code="DEMO-CODE",
                  body={"credential": "demo-credential", "server_key": key, "ws_url": ws})
        # The connection check of login needs the server to answer its hello.
        checker = subprocess.Popen([NODE, "login", "--server", http, "--enroll", "DEMO-CODE",
                                    "--id", "demo-node", "--labels", "demo", "--slots", "2"],
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True)
        server.do(cmd="ws_wait_connection", count=1, timeout=20)
        server.do(cmd="ws_received", count=1, timeout=20)
        server.do(cmd="ws_send", text=json.dumps({"type": "welcome", "session_id": "check",
                                                  "heartbeat_ms": 30000, "min_version": 1,
                                                  "max_version": 1, "acks": [], "forget": []}))
        print("$ velmora-node login --server %s --enroll DEMO-CODE --id demo-node" % http)
        print(checker.communicate(timeout=30)[0])

        node = subprocess.Popen([NODE, "run"], env=env)
        server.do(cmd="ws_wait_connection", count=2, timeout=20)
        server.do(cmd="ws_received", count=1, timeout=20)
        server.do(cmd="ws_send", text=json.dumps({"type": "welcome", "session_id": "s1",
                                                  "heartbeat_ms": 30000, "min_version": 1,
                                                  "max_version": 1, "acks": [], "forget": []}))
        reply = {"content": [{"type": "text", "text": "Hello from the demo model.", "split": 5}]}
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-X", "POST", provider_url + "/_control/replies",
                        "-d", json.dumps({"replies": [reply]})], check=True)
        job = {"job_id": "job-demo", "run_id": "run-demo-0001", "attempt": 1,
               "spec": {"id": "demo-agent", "model": "demo-model", "approval": "auto"},
               "task": "Say hello.", "raw_tool_output": False,
               "provider": {"id": "demo", "kind": "anthropic", "base_url": provider_url,
                            "api_key": "demo-key-not-secret"}}
        payload = {"job": job, "node_id": "demo-node", "expires_at": int(time.time()) + 600}
        server.do(cmd="ws_send",
                  text=server.do(cmd="signed_message", type="signed_job", payload=payload)["message"])
        finished = None
        deadline = time.time() + 60
        while finished is None and time.time() < deadline:
            time.sleep(0.2)
            finished = next((m for m in server.messages() if m.get("type") == "finished"), None)
        if finished is None:
            raise SystemExit("demo: the job did not finish within 60 s")
        print("\nthe server received:")
        for m in server.messages():
            if m["type"] == "event":
                for e in m["events"]:
                    print("  event %3d  %s" % (e["seq"], json.dumps({k: v for k, v in e.items()
                                                                    if k not in ("seq", "ts")})))
        print("  finished   %s\n" % json.dumps(finished["outcome"]))
        server.do(cmd="ws_send", text=json.dumps({"type": "ack", "run_id": "run-demo-0001",
                                                  "next_seq": 0, "finished": True}))
        time.sleep(0.5)
    finally:
        if node is not None:
            node.send_signal(signal.SIGTERM)
            node.wait(timeout=10)
        server.quit()
        provider.stdin.close()
        subprocess.run(["rm", "-rf", home])
    return 0


if __name__ == "__main__":
    sys.exit(main())
