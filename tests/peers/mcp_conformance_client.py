#!/usr/bin/python3
"""Client command for the MCP conformance runner.

Usage: mcp_conformance_client.py WORKER [...] URL
The runner appends the server URL as the last argument. A call file naming that URL as a
streamable-HTTP server is written to a temporary folder and `WORKER --mcp-call FILE` runs
it; the worker's one output line is passed on and its exit code returned.
"""
import json
import os
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) < 3:
        print("usage: mcp_conformance_client.py WORKER URL", file=sys.stderr)
        return 2
    worker, url = sys.argv[1], sys.argv[-1]
    call = {
        "mcpServers": {"conformance": {"type": "http", "url": url, "connectTimeout": 10, "timeout": 10}},
        "call": {"server": "conformance", "tool": "add_numbers", "args": {"a": 2, "b": 3}},
    }
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "call.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(call, f)
        done = subprocess.run([worker, "--mcp-call", path], capture_output=True, text=True, timeout=60)
    sys.stdout.write(done.stdout)
    sys.stderr.write(done.stderr)
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
