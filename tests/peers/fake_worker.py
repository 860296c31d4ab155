#!/usr/bin/python3
"""A scripted stand-in for velmora-worker in the daemon's run tests (python3 stdlib only).

The daemon starts it through VELMORA_WORKER exactly as it starts the real worker. It takes
the same options (only --prompt-file, --session, --mcp-call and --mcp-check matter) and
plays the script it finds in its task text.

Headless run (--json): the task file holds one JSON object per line, each a step; blank
lines and lines starting with "#" are skipped. The worker first writes
{"type": "session", "id": ID} (ID: the --session value, else "fake-session"), then plays
the steps in order, then exits with code 0 (unless a step ended it earlier). Steps:

  {"op": "emit", "event": VALUE}         write VALUE as one JSON line in the real worker's
                                         form (compact, keys sorted at every level)
  {"op": "line", "text": T}              write T and "\\n" as it is (not JSON, for example)
  {"op": "bytes", "hex": H}              write these bytes and "\\n" (invalid UTF-8 and such)
  {"op": "long", "n": N, "char": C}      write one line of N copies of C (default "x")
  {"op": "ask", "action": A, "resource": R}
                                         write an ask line, read one reply line from
                                         standard input, then write
                                         {"type": "note", "text": "reply: " + the reply line
                                         without its line break} ("reply: <eof>" at the end
                                         of input)
  {"op": "stderr", "text": T}            write T to standard error (no line break added);
                                         "hex": H instead writes those bytes
  {"op": "log", "record": OBJ}           append OBJ to KELM_LOG_FILE as one line in the same form
  {"op": "sleep", "secs": S}             sleep S seconds
  {"op": "dump", "file": F}              write {"argv", "env", "cwd", "pid"} as JSON to the file F
                                         (relative to the working folder); without "file"
                                         the same object goes out as a note line whose
                                         "text" holds it as JSON text
  {"op": "stat", "paths": [P...]}        write a note whose "text" is JSON text mapping each
                                         path to its permission bits in octal ("600"), or
                                         null when it does not exist
  {"op": "copy", "from": F, "to": T}     copy the file F to T (to keep what we were given)
  {"op": "write", "file": F, "text": T}  try to write the file; note "write F: ok" or
                                         "write F: failed"
  {"op": "spawn", "secs": S, "setsid": B, "hold": H, "pidfile": F}
                                         start a grandchild that sleeps S seconds (default
                                         60); with setsid true it first leaves our session;
                                         hold "stderr" (or "stdout", "both") lets it keep
                                         that stream of ours open, otherwise its standard
                                         streams are the null device; its process id is
                                         written to the file F (when given) and as a note
                                         {"type": "note", "text": "grandchild PID"}
  {"op": "done", "output": T, "steps": N}  write {"type": "done", "output": T, "steps": N}
  {"op": "error", "message": T, "steps": N}
                                         write {"type": "error", ...}; without "message"
                                         the line has no message member
  {"op": "exit", "code": N}              exit now with code N
  {"op": "signal", "signal": N}          kill ourselves with signal N
  {"op": "flood", "rate": R, "secs": S, "text": T}
                                         write R "text" events a second for S seconds

--mcp-call FILE prints {"ok": true, "text": the file's content} ("unreadable call file"
with ok false when it cannot be read); --mcp-check FILE prints {"servers": [], "file":
the file's content}.
"""

import json
import os
import signal
import subprocess
import sys
import time


def out_line(data):
    sys.stdout.buffer.write(data + b"\n")
    sys.stdout.buffer.flush()


def worker_json(value):
    """VALUE in the form the real worker writes its JSON lines: compact, the members of
    every object in ascending order of their keys, characters beyond ASCII as they are.
    The daemon takes lines of exactly this form on its fast path, so a bench run through
    this worker times what a real worker costs the daemon."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def emit(value):
    out_line(worker_json(value).encode("utf-8"))


def option(args, name):
    if name in args:
        at = args.index(name)
        if at + 1 < len(args):
            return args[at + 1]
    return None


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def describe():
    return {"argv": sys.argv, "env": dict(os.environ), "cwd": os.getcwd(), "pid": os.getpid()}


def spawn(step):
    secs = str(step.get("secs", 60))
    hold = step.get("hold", "")
    code = "import os,sys,time\n"
    if step.get("setsid"):
        code += "os.setsid()\n"
    code += "time.sleep(float(sys.argv[1]))\n"
    null = subprocess.DEVNULL
    child = subprocess.Popen(
        [sys.executable, "-c", code, secs],
        stdin=null,
        stdout=None if hold in ("stdout", "both") else null,
        stderr=None if hold in ("stderr", "both") else null,
        close_fds=True,
    )
    if step.get("pidfile"):
        with open(step["pidfile"], "w") as f:
            f.write(str(child.pid))
    emit({"type": "note", "text": "grandchild %d" % child.pid})


def flood(step):
    rate = int(step.get("rate", 1000))
    secs = float(step.get("secs", 1))
    text = step.get("text", "x" * 60)
    line = worker_json({"type": "text", "text": text}).encode("utf-8") + b"\n"
    start = time.monotonic()
    sent = 0
    total = int(rate * secs)
    while sent < total:
        due = int((time.monotonic() - start) * rate) + 1
        batch = min(due - sent, total - sent)
        if batch > 0:
            sys.stdout.buffer.write(line * batch)
            sys.stdout.buffer.flush()
            sent += batch
        else:
            time.sleep(0.001)


def play(step):
    op = step.get("op")
    if op == "emit":
        emit(step["event"])
    elif op == "line":
        out_line(step["text"].encode("utf-8"))
    elif op == "bytes":
        out_line(bytes.fromhex(step["hex"]))
    elif op == "long":
        out_line((step.get("char", "x") * int(step["n"])).encode("utf-8"))
    elif op == "ask":
        emit({"type": "ask", "action": step.get("action", ""), "resource": step.get("resource", "")})
        reply = sys.stdin.buffer.readline()
        text = reply.decode("utf-8", "replace").rstrip("\n") if reply else "<eof>"
        emit({"type": "note", "text": "reply: " + text})
    elif op == "stderr":
        data = bytes.fromhex(step["hex"]) if "hex" in step else step["text"].encode("utf-8")
        sys.stderr.buffer.write(data)
        sys.stderr.buffer.flush()
    elif op == "log":
        with open(os.environ["KELM_LOG_FILE"], "a") as f:
            f.write(worker_json(step["record"]) + "\n")
    elif op == "sleep":
        time.sleep(float(step["secs"]))
    elif op == "dump":
        if "file" in step:
            with open(step["file"], "w") as f:
                json.dump(describe(), f)
        else:
            emit({"type": "note", "text": json.dumps(describe())})
    elif op == "stat":
        modes = {}
        for path in step["paths"]:
            try:
                modes[path] = "%o" % (os.stat(path).st_mode & 0o777)
            except OSError:
                modes[path] = None
        emit({"type": "note", "text": json.dumps(modes)})
    elif op == "copy":
        with open(step["from"], "rb") as src, open(step["to"], "wb") as dst:
            dst.write(src.read())
    elif op == "write":
        try:
            with open(step["file"], "w") as f:
                f.write(step.get("text", ""))
            result = "ok"
        except OSError:
            result = "failed"
        emit({"type": "note", "text": "write %s: %s" % (step["file"], result)})
    elif op == "read":
        # Whether a file can be read from here; what it holds stays out of the events.
        try:
            with open(step["file"], "rb") as f:
                f.read()
            result = "ok"
        except OSError:
            result = "failed"
        emit({"type": "note", "text": "read %s: %s" % (step["file"], result)})
    elif op == "kill":
        # Whether a signal reaches a process from here (signal 0 delivers nothing).
        try:
            os.kill(int(step["pid"]), int(step.get("signal", 0)))
            result = "ok"
        except OSError:
            result = "failed"
        emit({"type": "note", "text": "kill %s: %s" % (step["pid"], result)})
    elif op == "spawn":
        spawn(step)
    elif op == "done":
        emit({"type": "done", "output": step.get("output", ""), "steps": step.get("steps", 1)})
    elif op == "error":
        line = {"type": "error", "steps": step.get("steps", 1)}
        if "message" in step:
            line["message"] = step["message"]
        emit(line)
    elif op == "exit":
        sys.stdout.flush()
        os._exit(int(step.get("code", 0)))
    elif op == "signal":
        sys.stdout.flush()
        os.kill(os.getpid(), int(step.get("signal", 9)))
        time.sleep(5)
    elif op == "flood":
        flood(step)
    else:
        sys.stderr.write("fake worker: unknown step %r\n" % (op,))
        os._exit(3)


def main():
    args = sys.argv[1:]
    for mode in ("--mcp-call", "--mcp-check"):
        path = option(args, mode)
        if path is None:
            continue
        try:
            content = read_text(path)
        except OSError:
            emit({"ok": False, "text": "unreadable call file"})
            return 0
        if mode == "--mcp-call":
            emit({"ok": True, "text": content})
        else:
            emit({"servers": [], "file": content})
        return 0

    prompt = option(args, "--prompt-file")
    if prompt is None:
        sys.stderr.write("error: fake worker needs --prompt-file\n")
        return 2
    script = read_text(prompt)
    emit({"type": "session", "id": option(args, "--session") or "fake-session"})
    for raw in script.splitlines():
        raw = raw.strip()
        if not raw or raw.startswith("#"):
            continue
        play(json.loads(raw))
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
