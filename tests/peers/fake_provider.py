#!/usr/bin/python3
"""A scripted model-provider server for tests.

It speaks both wire formats that the worker uses, chosen by the request path:
  POST .../v1/messages          the Anthropic-style messages API
  POST .../v1/chat/completions  the OpenAI-compatible chat-completions API
Any other path is served like the messages route, so plain HTTP tests can use the
server too. Each request takes the next reply from a queue of scripted replies (see REPLY
below) and answers it streamed (server-sent events) or whole, as the request's "stream"
member asks unless the reply says otherwise. Every request is recorded (method, path,
headers in arrival order, raw body) so tests can assert what the client sent.

Start:   /usr/bin/python3 fake_provider.py [--script FILE] [--exit-on-stdin-eof]
                                           [--tls-cert CERT.pem --tls-key KEY.pem]
It binds 127.0.0.1 on a free port and prints one line "PORT <n>" on standard output. With
--tls-cert and --tls-key it also serves the same routes and queue over TLS on a second free
port, and the line is "PORT <n> TLS <m>" (the control routes stay reachable over plain HTTP).
--script FILE queues the replies of a JSON file (a list of replies, or {"replies": [...],
"default": reply}). With --exit-on-stdin-eof it ends when its standard input closes, so
a test that dies leaves no server behind.

Control routes (JSON bodies and answers):
  POST /_control/replies   {"replies": [REPLY...], "default": REPLY?}  appends to the queue;
                           "default" answers requests once the queue is empty
  POST /_control/reset     empties the queue, the default and the records
  GET  /_control/requests  {"requests": [{"method", "path", "headers": [[name, value]...],
                           "body": text}...]}
  POST /_control/shutdown  ends the server

REPLY (every member optional):
  "status": 200              HTTP status
  "headers": {name: value}   extra response headers
  "times": 1                 how many requests this reply answers
  "stream": null             true/false forces the form; null follows the request
  "body": text|JSON          send this body as it is (no generated reply)
  "body_base64": B64         send these bytes as the body (for bytes that are not UTF-8)
  "gzip": true               with "body": send it gzip-compressed (Content-Encoding: gzip)
  "preset": name             a canned error body in the request's format:
                             "overflow" (400), "harmony" (500), "rate_limit" (429),
                             "unauthorized" (401), "overloaded" (503); "status" overrides
  "content": [BLOCK...]      the reply to generate:
      {"type": "text", "text": T, "split": k}     deltas of k characters (default: whole)
      {"type": "thinking", "thinking": T, "signature": S, "split": k}
      {"type": "tool_use", "id": I, "name": N, "input": V,
       "pieces": n,            input JSON sent in n pieces (default 3; 0: no piece)
       "name_split": k,        OpenAI: the name in fragments of k characters
       "raw_arguments": A}     OpenAI: send the arguments text A instead of JSON of V
  "events": [ITEM...]        stream these instead of generating: a JSON value is sent as
                             one "data:" event (Anthropic-style: after an "event:" line
                             naming its type); a string is written to the stream as it is
  "ping": true               ping events between the generated ones
  "junk": true               "data:" lines that are not JSON between the events
  "crlf": true               "\r\n" line ends
  "error_event": {...}       end the stream with an error event carrying this object
  "cut_after": n             end the body cleanly after n events (no closing event)
  "drop_after": n            close the connection abruptly after n events
  "stall_after": n           after n events (0: right after the headers) ...
  "stall_ms": m              ... send nothing for m milliseconds, then go on
  "delay_ms": d              pause between events
  "finish_reason": R         OpenAI: the finish reason (default "stop" / "tool_calls")
  "done": true               OpenAI: send "data: [DONE]" at the end (default true)
  "flood": {"kind": K, "bytes": n}   send n bytes of filler, generated as it goes, in a
                             status-200 answer; K is "line" (one event-stream "data:"
                             line that never ends), "deltas" (a stream of 64 KiB text
                             deltas in the request's format) or "body" (one whole JSON
                             reply with a text of n bytes)
"""

import argparse
import base64
import itertools
import gzip
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE_LOCK = threading.Lock()
QUEUE = []          # replies waiting, in order
DEFAULT = [None]    # the reply once the queue is empty
RECORDS = []        # the requests seen


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def split_text(text, k):
    if not k or k <= 0 or not text:
        return [text] if text else []
    return [text[i:i + k] for i in range(0, len(text), k)]


def split_pieces(text, n):
    if n <= 0:
        return []
    if n == 1 or len(text) <= 1:
        return [text]
    size = max(1, -(-len(text) // n))
    return [text[i:i + size] for i in range(0, len(text), size)]


def next_reply():
    with STATE_LOCK:
        if QUEUE:
            reply = QUEUE[0]
            times = int(reply.get("times", 1))
            if times <= 1:
                QUEUE.pop(0)
            else:
                reply["times"] = times - 1
            return reply
        return DEFAULT[0]


PRESETS = {
    "anthropic": {
        "overflow": (400, {"type": "error", "error": {
            "type": "invalid_request_error",
            "message": "prompt is too long: 215000 tokens > 200000 maximum"}}),
        "harmony": (500, {"type": "error", "error": {
            "type": "api_error",
            "message": "Failed to parse Harmony message: unexpected tokens remaining in message header"}}),
        "rate_limit": (429, {"type": "error", "error": {
            "type": "rate_limit_error", "message": "Number of requests has exceeded your rate limit"}}),
        "unauthorized": (401, {"type": "error", "error": {
            "type": "authentication_error", "message": "invalid x-api-key"}}),
        "overloaded": (503, {"type": "error", "error": {
            "type": "overloaded_error", "message": "Overloaded"}}),
    },
    "openai": {
        "overflow": (400, {"error": {
            "message": "This model's maximum context length is 8192 tokens. However, your "
                       "messages resulted in 9120 tokens. Please reduce the length of the messages.",
            "type": "invalid_request_error", "param": "messages",
            "code": "context_length_exceeded"}}),
        "harmony": (500, {"error": {
            "message": "Failed to parse Harmony message: unexpected tokens remaining in message header",
            "type": "server_error", "param": None, "code": None}}),
        "rate_limit": (429, {"error": {
            "message": "Rate limit reached", "type": "requests", "param": None,
            "code": "rate_limit_exceeded"}}),
        "unauthorized": (401, {"error": {
            "message": "Incorrect API key provided", "type": "invalid_request_error",
            "param": None, "code": "invalid_api_key"}}),
        "overloaded": (503, {"error": {
            "message": "The server is overloaded", "type": "server_error", "param": None,
            "code": None}}),
    },
}


# ---- generated replies ----

def anthropic_message(reply, model):
    content = []
    has_tool = False
    for block in reply.get("content", []):
        kind = block.get("type")
        if kind == "text":
            content.append({"type": "text", "text": block.get("text", "")})
        elif kind == "thinking":
            content.append({"type": "thinking", "thinking": block.get("thinking", ""),
                            "signature": block.get("signature", "sig")})
        elif kind == "tool_use":
            has_tool = True
            content.append({"type": "tool_use", "id": block.get("id", "toolu_1"),
                            "name": block.get("name", ""), "input": block.get("input", {})})
    return {"id": "msg_fake", "type": "message", "role": "assistant", "model": model,
            "content": content, "stop_reason": "tool_use" if has_tool else "end_turn",
            "stop_sequence": None, "usage": {"input_tokens": 12, "output_tokens": 34}}


def anthropic_events(reply, model):
    events = [{"type": "message_start", "message": {
        "id": "msg_fake", "type": "message", "role": "assistant", "model": model,
        "content": [], "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": 12, "output_tokens": 1}}}]
    if reply.get("ping"):
        events.append({"type": "ping"})
    has_tool = False
    for index, block in enumerate(reply.get("content", [])):
        kind = block.get("type")
        if kind == "text":
            events.append({"type": "content_block_start", "index": index,
                           "content_block": {"type": "text", "text": ""}})
            for piece in split_text(block.get("text", ""), block.get("split")):
                events.append({"type": "content_block_delta", "index": index,
                               "delta": {"type": "text_delta", "text": piece}})
        elif kind == "thinking":
            events.append({"type": "content_block_start", "index": index,
                           "content_block": {"type": "thinking", "thinking": "", "signature": ""}})
            for piece in split_text(block.get("thinking", ""), block.get("split")):
                events.append({"type": "content_block_delta", "index": index,
                               "delta": {"type": "thinking_delta", "thinking": piece}})
            events.append({"type": "content_block_delta", "index": index,
                           "delta": {"type": "signature_delta",
                                     "signature": block.get("signature", "sig")}})
        elif kind == "tool_use":
            has_tool = True
            events.append({"type": "content_block_start", "index": index,
                           "content_block": {"type": "tool_use", "id": block.get("id", "toolu_1"),
                                             "name": block.get("name", ""), "input": {}}})
            text = compact(block.get("input", {}))
            for piece in split_pieces(text, int(block.get("pieces", 3))):
                events.append({"type": "content_block_delta", "index": index,
                               "delta": {"type": "input_json_delta", "partial_json": piece}})
        else:
            continue
        if reply.get("ping"):
            events.append({"type": "ping"})
        events.append({"type": "content_block_stop", "index": index})
    events.append({"type": "message_delta",
                   "delta": {"stop_reason": "tool_use" if has_tool else "end_turn",
                             "stop_sequence": None},
                   "usage": {"output_tokens": 34}})
    events.append({"type": "message_stop"})
    return events


def openai_arguments(block):
    if "raw_arguments" in block:
        return block["raw_arguments"]
    return compact(block.get("input", {}))


def openai_message(reply, model):
    text = ""
    reasoning = ""
    calls = []
    for block in reply.get("content", []):
        kind = block.get("type")
        if kind == "text":
            text += block.get("text", "")
        elif kind == "thinking":
            reasoning += block.get("thinking", "")
        elif kind == "tool_use":
            calls.append({"id": block.get("id", "call_1"), "type": "function",
                          "function": {"name": block.get("name", ""),
                                       "arguments": openai_arguments(block)}})
    message = {"role": "assistant", "content": text if text else None}
    if reasoning:
        message["reasoning_content"] = reasoning
    if calls:
        message["tool_calls"] = calls
    finish = reply.get("finish_reason", "tool_calls" if calls else "stop")
    return {"id": "chatcmpl-fake", "object": "chat.completion", "created": 1700000000,
            "model": model, "choices": [{"index": 0, "message": message, "logprobs": None,
                                         "finish_reason": finish}],
            "usage": {"prompt_tokens": 12, "completion_tokens": 34, "total_tokens": 46}}


def openai_events(reply, model):
    def chunk(delta, finish=None):
        return {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": 1700000000,
                "model": model, "choices": [{"index": 0, "delta": delta, "logprobs": None,
                                             "finish_reason": finish}]}

    events = [chunk({"role": "assistant", "content": ""})]
    call_index = 0
    has_tool = False
    for block in reply.get("content", []):
        kind = block.get("type")
        if kind == "text":
            for piece in split_text(block.get("text", ""), block.get("split")):
                events.append(chunk({"content": piece}))
        elif kind == "thinking":
            for piece in split_text(block.get("thinking", ""), block.get("split")):
                events.append(chunk({"reasoning_content": piece}))
        elif kind == "tool_use":
            has_tool = True
            names = split_text(block.get("name", ""), block.get("name_split")) or [""]
            events.append(chunk({"tool_calls": [{
                "index": call_index, "id": block.get("id", "call_%d" % call_index),
                "type": "function", "function": {"name": names[0], "arguments": ""}}]}))
            for part in names[1:]:
                events.append(chunk({"tool_calls": [{"index": call_index,
                                                     "function": {"name": part}}]}))
            for piece in split_pieces(openai_arguments(block), int(block.get("pieces", 3))):
                events.append(chunk({"tool_calls": [{"index": call_index,
                                                     "function": {"arguments": piece}}]}))
            call_index += 1
        if reply.get("ping"):
            events.append(": keep-alive")
    finish = reply.get("finish_reason", "tool_calls" if has_tool else "stop")
    events.append(chunk({}, finish))
    return events


# ---- the server ----

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A reply is written in pieces (head, then body or chunks): with Nagle's algorithm the
    # second piece would wait for the client's delayed acknowledgement of the first, ~40 ms
    # on every request after the first of a kept-alive connection.
    disable_nagle_algorithm = True
    server_version = "fake-provider"
    sys_version = ""

    def version_string(self):
        return "fake-provider"

    def log_message(self, *args):  # quiet: tests read their own records
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send_json(self, status, value, extra_headers=None, gzipped=False):
        data = compact(value).encode("utf-8") if not isinstance(value, (bytes, str)) else (
            value.encode("utf-8") if isinstance(value, str) else value)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if gzipped:
            data = gzip.compress(data)
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(data)))
        for name, text in (extra_headers or {}).items():
            self.send_header(name, text)
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def do_GET(self):
        if self.path == "/_control/requests":
            with STATE_LOCK:
                self.send_json(200, {"requests": list(RECORDS)})
            return
        self.serve("GET", self.read_body())

    def do_POST(self):
        raw = self.read_body()
        if self.path.startswith("/_control/"):
            self.control(raw)
            return
        self.serve("POST", raw)

    def do_PUT(self):
        self.serve("PUT", self.read_body())

    def serve(self, method, raw):
        with STATE_LOCK:
            RECORDS.append({"method": method, "path": self.path,
                            "headers": [[k, v] for k, v in self.headers.items()],
                            "body": raw.decode("utf-8", errors="replace")})
        # Any other path is answered like the messages route (plain HTTP tests use it).
        fmt = "openai" if self.path.split("?")[0].endswith("/chat/completions") else "anthropic"
        try:
            request = json.loads(raw.decode("utf-8")) if raw else {}
        except ValueError:
            request = {}
        if not isinstance(request, dict):
            request = {}
        reply = next_reply()
        if reply is None:
            self.send_json(500, {"error": {"message": "the fake provider has no scripted reply"}})
            return
        self.answer(fmt, request, reply)

    def control(self, raw):
        try:
            value = json.loads(raw.decode("utf-8")) if raw else {}
        except ValueError:
            self.send_json(400, {"error": "the control body is not JSON"})
            return
        if self.path == "/_control/replies":
            load_script(value)
            self.send_json(200, {"ok": True})
        elif self.path == "/_control/reset":
            with STATE_LOCK:
                QUEUE.clear()
                DEFAULT[0] = None
                RECORDS.clear()
            self.send_json(200, {"ok": True})
        elif self.path == "/_control/shutdown":
            self.send_json(200, {"ok": True})
            threading.Thread(target=self.server.shutdown, daemon=True).start()
        else:
            self.send_json(404, {"error": "no such control route"})

    def answer(self, fmt, request, reply):
        status = int(reply.get("status", 200))
        headers = reply.get("headers", {})
        model = request.get("model", "fake-model")
        if "preset" in reply:
            preset_status, body = PRESETS[fmt][reply["preset"]]
            self.send_json(int(reply.get("status", preset_status)), body, headers)
            return
        if "flood" in reply:
            self.flood(fmt, reply["flood"], model)
            return
        if "body_base64" in reply:
            self.send_json(status, base64.b64decode(reply["body_base64"]), headers)
            return
        if "body" in reply:
            body = reply["body"]
            self.send_json(status, body if isinstance(body, str) else compact(body), headers,
                           gzipped=bool(reply.get("gzip")))
            return
        stream = reply.get("stream")
        if stream is None:
            stream = request.get("stream") is True
        if not stream and "events" not in reply:
            message = anthropic_message(reply, model) if fmt == "anthropic" else \
                openai_message(reply, model)
            self.send_json(status, message, headers)
            return
        if "events" in reply:
            events = reply["events"]
        elif fmt == "anthropic":
            events = anthropic_events(reply, model)
        else:
            events = openai_events(reply, model)
        self.stream(fmt, status, headers, events, reply)

    def stream(self, fmt, status, headers, events, reply):
        eol = "\r\n" if reply.get("crlf") else "\n"
        self.send_response(status)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        for name, text in headers.items():
            self.send_header(name, text)
        self.end_headers()
        self.wfile.flush()

        def write(text):
            data = text.encode("utf-8")
            if data:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()

        def render(item):
            if isinstance(item, str):
                return item if item.endswith("\n") else item + eol
            lines = ""
            if fmt == "anthropic" and isinstance(item, dict) and isinstance(item.get("type"), str):
                lines += "event: " + item["type"] + eol
            return lines + "data: " + compact(item) + eol + eol

        cut_after = reply.get("cut_after")
        drop_after = reply.get("drop_after")
        stall_after = reply.get("stall_after")
        stall_ms = int(reply.get("stall_ms", 0))
        delay = float(reply.get("delay_ms", 0)) / 1000.0
        error_event = reply.get("error_event")
        tail = []
        if error_event is not None:
            # The error replaces the stream's normal close.
            events = [e for e in events if not (isinstance(e, dict) and
                                                e.get("type") in ("message_stop", "message_delta"))
                      and not (isinstance(e, dict) and fmt == "openai" and
                               e.get("choices", [{}])[0].get("finish_reason"))]
            tail = [{"type": "error", "error": error_event} if fmt == "anthropic"
                    else {"error": error_event}]
        elif fmt == "openai" and "events" not in reply and reply.get("done", True):
            tail = ["data: [DONE]" + eol + eol]
        sequence = list(events) + tail
        try:
            for count, item in enumerate(sequence):
                if stall_after is not None and count == int(stall_after) and stall_ms > 0:
                    time.sleep(stall_ms / 1000.0)
                if cut_after is not None and count >= int(cut_after):
                    break
                if drop_after is not None and count >= int(drop_after):
                    self.drop()
                    return
                if delay and count:
                    time.sleep(delay)
                write(render(item))
                if reply.get("junk") and count == 0:
                    write("data: this line is not JSON {" + eol + eol)
            else:
                if stall_after is not None and int(stall_after) >= len(sequence) and stall_ms > 0:
                    time.sleep(stall_ms / 1000.0)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def flood(self, fmt, spec, model):
        kind, total = spec["kind"], int(spec["bytes"])
        piece = "x" * 65536

        def filler():
            left = total
            while left > 0:
                yield piece[:min(left, len(piece))]
                left -= len(piece)

        def delta(text):
            if fmt == "anthropic":
                event = {"type": "content_block_delta", "index": 0,
                         "delta": {"type": "text_delta", "text": text}}
                return "event: content_block_delta\ndata: " + compact(event) + "\n\n"
            chunk = {"id": "c", "object": "chat.completion.chunk", "model": model,
                     "choices": [{"index": 0, "delta": {"content": text}}]}
            return "data: " + compact(chunk) + "\n\n"

        if kind == "line":
            parts = itertools.chain(["data: "], filler())
        elif kind == "deltas":
            start = []
            if fmt == "anthropic":
                start = ["event: content_block_start\ndata: " + compact(
                    {"type": "content_block_start", "index": 0,
                     "content_block": {"type": "text", "text": ""}}) + "\n\n"]
            parts = itertools.chain(start, (delta(t) for t in filler()))
        else:
            parts = itertools.chain(['{"content":[{"type":"text","text":"'], filler(), ['"}]}'])
        self.send_response(200)
        self.send_header("Content-Type",
                         "application/json" if kind == "body" else "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for text in parts:
                data = text.encode("utf-8")
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def drop(self):
        self.wfile.flush()
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.close_connection = True


def load_script(value):
    with STATE_LOCK:
        if isinstance(value, list):
            QUEUE.extend(value)
        elif isinstance(value, dict):
            QUEUE.extend(value.get("replies", []))
            if "default" in value:
                DEFAULT[0] = value["default"]


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class TlsServer(Server):
    """The same server behind TLS; the handshake runs on the request's own thread, so a
    client that refuses the certificate does not hold up the next one."""

    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def finish_request(self, request, client_address):
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)


def main():
    parser = argparse.ArgumentParser(description="scripted fake model provider")
    parser.add_argument("--script", help="JSON file of replies to queue")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    parser.add_argument("--tls-cert", help="certificate chain (PEM) of the TLS listener")
    parser.add_argument("--tls-key", help="private key (PEM) of the TLS listener")
    args = parser.parse_args()
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            load_script(json.load(f))
    server = Server(("127.0.0.1", 0), Handler)
    tls_server = None
    if args.tls_cert and args.tls_key:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        tls_server = TlsServer(("127.0.0.1", 0), Handler, context)
        threading.Thread(target=lambda: tls_server.serve_forever(poll_interval=0.1),
                         daemon=True).start()
        print("PORT %d TLS %d" % (server.server_address[1], tls_server.server_address[1]),
              flush=True)
    else:
        print("PORT %d" % server.server_address[1], flush=True)
    if args.exit_on_stdin_eof:
        def watch():
            sys.stdin.read()
            server.shutdown()
        threading.Thread(target=watch, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
        if tls_server is not None:
            tls_server.shutdown()
            tls_server.server_close()


if __name__ == "__main__":
    main()
