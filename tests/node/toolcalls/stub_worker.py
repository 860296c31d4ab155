#!/usr/bin/python3
"""A stand-in for the worker's --mcp-call / --mcp-check modes that answers badly on purpose.

Usage: stub_worker.py OPTION FILE
FILE is the request file the node wrote; its member "stub" picks the behaviour:
  {"stub": "print", "hex": "..."}      writes those bytes (hex encoded) to standard output
  {"stub": "record", "to": PATH}       writes {"argv", "env", "file", "mode"} as JSON to PATH,
                                       then answers {"ok": true, "text": "recorded"}
  {"stub": "hang", "pidfile": PATH}    starts a sleeping child (pid written to PATH), never answers
"""
import json
import os
import subprocess
import sys
import time


def main():
    path = sys.argv[2]
    with open(path, "rb") as f:
        raw = f.read()
    request = json.loads(raw)
    mode = request.get("stub")
    out = sys.stdout.buffer
    if mode == "print":
        out.write(bytes.fromhex(request["hex"]))
    elif mode == "record":
        record = {
            "argv": sys.argv[1:],
            "env": dict(os.environ),
            "file": raw.decode(),
            "mode": oct(os.stat(path).st_mode & 0o777),
        }
        with open(request["to"], "w") as f:
            json.dump(record, f)
        out.write(b'{"ok": true, "text": "recorded"}\n')
    elif mode == "hang":
        child = subprocess.Popen(["/bin/sleep", "60"], stdin=subprocess.DEVNULL)
        with open(request["pidfile"], "w") as f:
            f.write(str(child.pid))
        time.sleep(60)
    out.flush()


if __name__ == "__main__":
    main()
