#!/usr/bin/python3
"""A misbehaving MCP server on standard input and output, one mode per run.

Usage: mcp_fake_stdio.py MODE [PIDFILE]
Modes:
  plain       well-behaved: tools "read.file" and "echo"
  banner      prints a non-JSON banner line first
  ping_first  sends a ping request (and a sampling request) before answering initialize
  string_ids  answers with the id as a string (never a usable reply)
  paging      three pages of tools through nextCursor
  single      offers one tool, "echo"
  paging_loop repeats the same cursor forever
  is_error    tools/call answers isError true (with and without text)
  image       tools/call answers a text item and an image item
  exit        exits at once
  bad_utf8    writes a line that is not valid UTF-8 before each reply
  crlf        ends its lines with CR LF
  stderr_only writes only to standard error
  grandchild  starts a sleeping grandchild (pid written to PIDFILE) holding stdout open
  huge_line   answers tools/call with 9 MiB that never end in a line break
  huge_result answers tools/call with one 9 MiB line (a valid reply)
  deep        answers tools/call with a result nested 130 levels deep
  pid         writes its own pid to PIDFILE, then serves like plain
  env_echo    tools/call answers with the value of its environment variable FAKE_SECRET
  gated       opens PIDFILE (a FIFO here) for reading and reads it to its end before it
              serves like plain, so a test holds its first start-up for as long as it
              needs; it then leaves PIDFILE.passed, and later starts serve at once
"""
import json
import os
import subprocess
import sys

MODE = sys.argv[1] if len(sys.argv) > 1 else "plain"
EOL = b"\r\n" if MODE == "crlf" else b"\n"
out = sys.stdout.buffer

TOOLS = [
    {"name": "read.file", "description": "Reads a file", "inputSchema": {"type": "object", "properties": {"path": {"type": "string"}}}},
    {"name": "echo", "description": "Echoes", "inputSchema": {"type": "object"}},
]


def send(obj):
    if MODE == "bad_utf8":
        out.write(b"\xff\xfe not utf-8 {\"id\": 0}\n")
    out.write(json.dumps(obj).encode() + EOL)
    out.flush()


def reply(msg, result):
    rid = str(msg["id"]) if MODE == "string_ids" else msg["id"]
    send({"jsonrpc": "2.0", "id": rid, "result": result})


def tools_page(msg):
    cursor = (msg.get("params") or {}).get("cursor")
    if MODE == "paging":
        pages = {None: ("a", "p2"), "p2": ("b", "p3"), "p3": ("c", None)}
        name, nxt = pages[cursor]
        result = {"tools": [{"name": name}]}
        if nxt:
            result["nextCursor"] = nxt
        return result
    if MODE == "single":
        return {"tools": TOOLS[1:]}
    if MODE == "paging_loop":
        return {"tools": [{"name": "x"}], "nextCursor": "again"}
    return {"tools": TOOLS}


def call_result(msg):
    params = msg.get("params") or {}
    args = params.get("arguments") or {}
    if MODE == "is_error":
        if args.get("empty"):
            return {"isError": True, "content": []}
        return {"isError": True, "content": [{"type": "text", "text": "it broke"}]}
    if MODE == "huge_result":
        return {"content": [{"type": "text", "text": "x" * (9 << 20)}]}
    if MODE == "deep":
        nested = []
        for _ in range(130):
            nested = [nested]
        return {"content": nested}
    if MODE == "env_echo":
        return {"content": [{"type": "text", "text": "the server sees " + os.environ.get("FAKE_SECRET", "")}]}
    if MODE == "image":
        return {"content": [{"type": "text", "text": "a"}, {"type": "image", "data": "AAAA", "mimeType": "image/png"}]}
    return {"content": [{"type": "text", "text": "called " + params.get("name", "") + " with " + json.dumps(args, sort_keys=True)}]}


def main():
    if MODE == "exit":
        return
    if MODE == "grandchild":
        child = subprocess.Popen(["/bin/sleep", "300"], stdout=sys.stdout, stdin=subprocess.DEVNULL)
        with open(sys.argv[2], "w") as f:
            f.write(str(child.pid))
    if MODE == "pid":
        with open(sys.argv[2], "w") as f:
            f.write(str(os.getpid()))
    if MODE == "gated" and not os.path.exists(sys.argv[2] + ".passed"):
        with open(sys.argv[2], "rb") as gate:
            gate.read()
        open(sys.argv[2] + ".passed", "w").close()
    if MODE == "banner":
        out.write(b"fake server 1.0 starting up" + EOL)
        out.flush()
    for raw in sys.stdin.buffer:
        if MODE == "stderr_only":
            sys.stderr.write("got " + raw.decode(errors="replace"))
            sys.stderr.flush()
            continue
        try:
            msg = json.loads(raw)
        except ValueError:
            continue
        method = msg.get("method")
        if method is None or "id" not in msg:
            continue
        if method == "initialize":
            if MODE == "ping_first":
                send({"jsonrpc": "2.0", "id": "p-1", "method": "ping"})
                answer = json.loads(sys.stdin.buffer.readline())
                send({"jsonrpc": "2.0", "id": 77, "method": "sampling/createMessage", "params": {}})
                answer2 = json.loads(sys.stdin.buffer.readline())
                ok = answer == {"jsonrpc": "2.0", "id": "p-1", "result": {}} and answer2.get("error") == {"code": -32601, "message": "not supported"} and answer2.get("id") == 77
                if not ok:
                    continue  # the handshake then times out
            reply(msg, {"protocolVersion": msg["params"]["protocolVersion"], "capabilities": {}, "serverInfo": {"name": "fake", "version": "1"}})
        elif method == "tools/list":
            reply(msg, tools_page(msg))
        elif method == "tools/call" and MODE == "huge_line":
            try:
                out.write(b"x" * (9 << 20))
                out.flush()
            except BrokenPipeError:
                return
        elif method == "tools/call":
            reply(msg, call_result(msg))
        else:
            send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32601, "message": "no such method"}})


if __name__ == "__main__":
    main()
