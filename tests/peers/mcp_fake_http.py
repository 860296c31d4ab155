#!/usr/bin/python3
"""Fake MCP servers over HTTP on 127.0.0.1 (legacy SSE and streamable HTTP).

Prints its port as the first line of standard output, then serves until killed.
Legacy SSE streams (GET):
  /sse            endpoint "/messages?sid=1" (origin path with a query)
  /sub/rel/sse    endpoint "post?sid=2" (relative: replaces the last path segment)
  /foreign/sse    endpoint on another host (must be refused)
  /split/sse      message data split over several data lines
  /quiet/sse      never sends an endpoint
Streamable HTTP (POST):
  /mcp            session id on initialize, tools/list as an event stream with content
                  type "Text/Event-Stream", tools/call as a batch [ping request, reply]
  /missing        404 with a long HTML body
  /mcp/KIND       as /mcp, but tools/call gets a hostile reply: KIND "huge" (a 9 MiB
                  JSON body), "huge-sse" (one 9 MiB event), "deep" (a result nested 130
                  levels deep as a JSON body), "deep-sse" (the same as an event)
Legacy SSE streams whose tools/call reply is hostile: /huge/sse (one 9 MiB event) and
/deep/sse (nested 130 levels deep).
GET /log returns every POST seen as JSON [{"path", "session", "version", "body"}].
"""
import json
import queue
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

streams = {}  # sid -> queue of SSE texts
seen = []
lock = threading.Lock()

TOOLS = [{"name": "echo", "description": "Echoes", "inputSchema": {"type": "object"}}]


HUGE_BYTES = 9 << 20
DEEP_LEVELS = 130


def hostile_result(kind):
    if kind.startswith("huge"):
        return {"content": [{"type": "text", "text": "x" * HUGE_BYTES}]}
    nested = []
    for _ in range(DEEP_LEVELS):
        nested = [nested]
    return {"content": nested}


def answer(msg, hostile=None):
    method = msg.get("method")
    if hostile and method == "tools/call":
        return hostile_result(hostile)
    if method == "initialize":
        return {"protocolVersion": msg["params"]["protocolVersion"], "capabilities": {}, "serverInfo": {"name": "fake-http", "version": "1"}}
    if method == "tools/list":
        return {"tools": TOOLS}
    if method == "tools/call":
        return {"content": [{"type": "text", "text": "echo " + json.dumps(msg["params"].get("arguments"), sort_keys=True)}]}
    return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode()

    def send_plain(self, code, ctype, text, extra=None):
        data = text.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/log":
            with lock:
                self.send_plain(200, "application/json", json.dumps(seen))
            return
        endpoints = {"/sse": ("1", "/messages?sid=1"), "/sub/rel/sse": ("2", "post?sid=2"),
                     "/foreign/sse": ("3", "http://127.0.0.2:1/messages?sid=3"),
                     "/split/sse": ("4", "/messages?sid=4"), "/quiet/sse": ("5", None),
                     "/huge/sse": ("6", "/messages?sid=6"), "/deep/sse": ("7", "/messages?sid=7")}
        if self.path not in endpoints:
            self.send_plain(404, "text/plain", "no such stream")
            return
        sid, endpoint = endpoints[self.path]
        q = queue.Queue()
        with lock:
            streams[sid] = q
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        try:
            self.wfile.write(b": comment line\n\nevent: other\ndata: dropped\n\n")
            if endpoint:
                self.wfile.write(("event: endpoint\ndata: " + endpoint + "\n\n").encode())
            self.wfile.flush()
            while True:
                try:
                    text = q.get(timeout=1)
                except queue.Empty:
                    self.wfile.write(b": keep-alive\n\n")
                    self.wfile.flush()
                    continue
                if sid == "4":
                    # Split after the first comma: the two data lines join with "\n",
                    # which JSON reads as white space.
                    cut = text.index(",") + 1
                    frame = "event: message\ndata: " + text[:cut] + "\ndata: " + text[cut:] + "\n\n"
                else:
                    frame = "event: message\ndata: " + text + "\n\n"
                self.wfile.write(frame.encode())
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            return

    def do_POST(self):
        raw = self.body()
        with lock:
            seen.append({"path": self.path, "session": self.headers.get("Mcp-Session-Id"),
                         "version": self.headers.get("MCP-Protocol-Version"),
                         "auth": self.headers.get("Authorization"), "body": raw})
        if self.path.startswith("/messages") or self.path.startswith("/sub/rel/post"):
            sid = self.path.split("sid=")[-1]
            msg = json.loads(raw)
            if "id" in msg and "method" in msg:
                hostile = {"6": "huge", "7": "deep"}.get(sid)
                reply = {"jsonrpc": "2.0", "id": msg["id"], "result": answer(msg, hostile)}
                with lock:
                    q = streams.get(sid)
                if q:
                    q.put(json.dumps(reply))
            self.send_plain(202, "text/plain", "Accepted")
            return
        if self.path == "/missing":
            self.send_plain(404, "text/html", "<html>" + "x" * 1000 + "</html>")
            return
        hostile = self.path[len("/mcp/"):] if self.path.startswith("/mcp/") else None
        if self.path != "/mcp" and hostile not in ("huge", "huge-sse", "deep", "deep-sse"):
            self.send_plain(404, "text/plain", "no")
            return
        msg = json.loads(raw)
        if "method" in msg and "id" not in msg:
            self.send_plain(202, "text/plain", "")
            return
        if "method" not in msg:  # an answer to our ping
            self.send_plain(202, "text/plain", "")
            return
        reply = {"jsonrpc": "2.0", "id": msg["id"], "result": answer(msg)}
        if msg["method"] == "initialize":
            self.send_plain(200, "application/json", json.dumps(reply), {"Mcp-Session-Id": "sess-42"})
        elif msg["method"] == "tools/list":
            text = "event: message\ndata: " + json.dumps({"jsonrpc": "2.0", "method": "notifications/message", "params": {}}) + "\n\n"
            text += "event: message\ndata: " + json.dumps(reply) + "\n\n"
            self.send_plain(200, "Text/Event-Stream; charset=utf-8", text)
        elif hostile:
            text = json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": answer(msg, hostile)})
            if hostile.endswith("-sse"):
                self.send_plain(200, "text/event-stream", "event: message\ndata: " + text + "\n\n")
            else:
                self.send_plain(200, "application/json", text)
        else:
            batch = [{"jsonrpc": "2.0", "id": "srv-ping", "method": "ping"}, reply]
            self.send_plain(200, "application/json", json.dumps(batch))


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
