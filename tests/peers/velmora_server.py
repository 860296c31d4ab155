#!/usr/bin/python3
"""A fake Velmora server for the node's tests. Run it with Debian's /usr/bin/python3
(it needs python3-websockets and python3-cryptography).

    /usr/bin/python3 velmora_server.py [--cert FILE --key FILE]

With --cert/--key every listener speaks TLS with that certificate chain.

It listens on 127.0.0.1 only, on ports chosen by the system, and first prints ONE line
to standard output:

    {"http": P1, "ws": P2, "silent": P3, "tls": true|false}

  http    enrolment and long-poll routes (http:// or https://127.0.0.1:P1)
  ws      the WebSocket gateway; any path is accepted (ws:// or wss://127.0.0.1:P2/...)
  silent  accepts TCP connections and never says a word (handshake time-outs)

CONTROL INTERFACE. The test writes one JSON object a line to standard input; the server
answers each with exactly one JSON object line on standard output, in order. Every answer
has "ok" (true, or false with "error"). Waiting commands take "timeout" in seconds
(default 5) and never wait longer. Commands:

  WebSocket gateway (connections are numbered 1, 2, ... in accepting order; "conn"
  defaults to the newest connection):
    ws_wait_connection {count}     wait until `count` connections were accepted
                                   -> {"conn": newest, "path": request target,
                                       "headers": {lower-case name: value}}
    ws_send {conn, text}           send a text message
    ws_received {conn, count, from, idle}
                                   wait until `count` text messages arrived
                                   -> {"messages": [texts in order]}, those from
                                   index `from` on (default 0); with `idle` (s)
                                   the wait goes on while bytes keep arriving on the
                                   connection and gives up once it was silent that long
                                   (still within "timeout")
    ws_binary {conn, data}         send a binary message (data as text, sent as UTF-8)
    ws_ping {conn}                 send a ping -> at once; ws_wait_pong reports the answer
    ws_wait_pong {conn}            -> {"pong": true|false}
    ws_close {conn, code, reason}  start the closing handshake (code default 1000)
    ws_stop_reading {conn}         stop reading the socket (the node's sends then stall)
    ws_reset {conn}                abort the TCP connection with a reset
    ws_state {conn}                -> {"open": bool, "close_code": int|null,
                                       "received": n, "binary_received": n}
    ws_upgrade_status {status}     answer later upgrade requests with this HTTP status
                                   (e.g. 403) instead of 101; 0 restores normal upgrades

  Long-poll (routes /node/connect, /node/send, /node/poll, /node/close; connection ids
  are "c1", "c2", ... unless lp_conn_id sets the next one):
    lp_conn_id {id}                the id handed out by the next /node/connect
    lp_push {text, conn}           queue one message text for the connection's polls
    lp_push_raw {body, conn}       queue a raw poll answer body (sent as it is)
    lp_received {count, conn, from}
                                   wait until `count` message texts arrived through
                                   connect and send (with `conn`: through that
                                   connection only) -> {"messages": [...]}, those
                                   from index `from` on (default 0)
    lp_state {conn}                -> {"received": n (of `conn`, or of all),
                                       "last_conn": id of the newest connection}
    lp_park {seconds}              how long a poll is held without messages (default:
                                   the poll's "wait"); then it gets 204
    http_script {route, status, body, content_type, count, hang}
                                   the next `count` requests (default 1; -1 = all) to
                                   `route` (e.g. "/node/send") get this answer instead;
                                   with "hang": true they are never answered
    http_clear                     drop every script
    requests {route}               -> {"requests": [{"method", "path" (with query),
                                       "authorization", "body", "content_type"}]}
    wait_requests {route, count}   wait until `count` requests reached `route`

  Enrolment (POST /node/enroll; the body must be a JSON object with exactly the string
  members "code" and "node_id", in that order, else 400 {"error": "bad enrolment request"}):
    enroll_script {status, body, raw, expect_code}
                                   answer: `body` (JSON value, serialised) or `raw` text,
                                   with `status` (default 200); with `expect_code` a
                                   different code gets 400 {"error": "unknown code"}
    (requests {route: "/node/enroll"} shows what arrived)

  Signing (Ed25519, a fresh key per server process, made on first use or by keygen):
    keygen                         -> {"public_key": base64 of the 32-byte key}
    sign {payload}                 -> {"signature": base64 of the 64-byte signature}
    signed_message {type, payload} -> {"message": '{"type": T, "payload": P,
                                       "signature": S}' as text}; `payload` may be a
                                       JSON value (serialised compactly) or a text

  echo {on}                        echo every text message back on its connection
                                   (WebSocket and long-poll sends; for benchmarks)

  quit                             stop the server (it also stops at the end of input)
"""

import argparse
import asyncio
import base64
import http.server
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

import websockets
from websockets.legacy.server import WebSocketServerProtocol
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

LOOP = None
STATE_LOCK = threading.Condition()


def now():
    return time.monotonic()


def wait_for(predicate, timeout, progress=None, idle=None):
    """Waits on STATE_LOCK (held by the caller) until predicate() or the timeout. With
    `progress` (a function whose value changes while work is under way) and `idle`, it also
    gives up once progress() stood still for `idle` seconds, and not before: a slow machine
    makes the wait longer instead of failing it."""
    deadline = now() + timeout
    last = progress() if progress else None
    moved_at = now()
    while not predicate():
        if progress is not None:
            value = progress()
            if value != last:
                last, moved_at = value, now()
            if now() - moved_at >= idle:
                return False
        left = deadline - now()
        if left <= 0:
            return False
        STATE_LOCK.wait(min(left, 0.2))
    return True


# ---------------------------------------------------------------- WebSocket gateway

class WsConn:
    def __init__(self, number, ws, path, headers):
        self.number = number
        self.ws = ws
        self.path = path
        self.headers = headers
        self.received = []
        self.binary_received = 0
        self.pong = False
        self.close_code = None
        self.open = True


class CountingProtocol(WebSocketServerProtocol):
    """Counts the bytes that reach a connection, so that a wait can tell a message still
    on its way from one that is not coming."""

    bytes_in = 0

    def data_received(self, data):
        with STATE_LOCK:
            self.bytes_in += len(data)
            STATE_LOCK.notify_all()
        super().data_received(data)


WS_CONNS = []
WS_UPGRADE_STATUS = [0]
ECHO = [False]


async def ws_process_request(path, request_headers):
    status = WS_UPGRADE_STATUS[0]
    if status:
        return (http.HTTPStatus(status), [("Content-Type", "text/plain")],
                b"upgrade refused by the test\n")
    return None


async def ws_handler(ws, path=None):
    if path is None:
        path = ws.path
    headers = {k.lower(): v for k, v in ws.request_headers.raw_items()}
    with STATE_LOCK:
        conn = WsConn(len(WS_CONNS) + 1, ws, path, headers)
        WS_CONNS.append(conn)
        STATE_LOCK.notify_all()
    try:
        async for message in ws:
            with STATE_LOCK:
                if isinstance(message, str):
                    conn.received.append(message)
                else:
                    conn.binary_received += 1
                STATE_LOCK.notify_all()
            if ECHO[0] and isinstance(message, str):
                await ws.send(message)
    except Exception:
        pass
    finally:
        with STATE_LOCK:
            conn.open = False
            conn.close_code = ws.close_code
            STATE_LOCK.notify_all()


def ws_conn(cmd):
    # The client may finish its handshake a moment before the handler has registered the
    # connection, so commands wait for it (up to their timeout).
    number = cmd.get("conn")
    wanted = 1 if number is None else int(number)
    with STATE_LOCK:
        if not wait_for(lambda: len(WS_CONNS) >= wanted, float(cmd.get("timeout", 5))):
            raise ValueError("no WebSocket connection yet")
        return WS_CONNS[-1] if number is None else WS_CONNS[wanted - 1]


def run_in_loop(coro, timeout=10):
    return asyncio.run_coroutine_threadsafe(coro, LOOP).result(timeout)


async def do_ping(conn):
    waiter = await conn.ws.ping()

    async def wait_pong():
        try:
            await waiter
            with STATE_LOCK:
                conn.pong = True
                STATE_LOCK.notify_all()
        except Exception:
            pass

    asyncio.ensure_future(wait_pong())


async def do_close(conn, code, reason):
    asyncio.ensure_future(conn.ws.close(code, reason))


async def do_stop_reading(conn):
    conn.ws.transport.pause_reading()


async def do_reset(conn):
    sock = conn.ws.transport.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.ws.transport.abort()


async def silent_handler(reader, writer):
    try:
        await asyncio.sleep(3600)
    finally:
        writer.close()


# ---------------------------------------------------------------- HTTP routes

REQUESTS = []          # every request: dict
SCRIPTS = {}           # route -> list of [answer dict, remaining count]
LP = {
    "next_id": None,
    "counter": 0,
    "queues": {},      # conn id -> list of raw bodies (each one poll answer part)
    "received": [],
    "received_by_conn": {},  # conn id -> its texts, in order
    "park": None,
    "last_conn": None,
}
ENROLL = {"status": 200, "body": {"credential": "cred-1"}, "raw": None, "expect_code": None}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # small answers go out at once, as a real server's do

    def log_message(self, *args):
        pass

    def _answer(self, status, body=b"", content_type="application/json"):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204 and body:
            self.wfile.write(body)

    def _route_and_query(self):
        path, _, query = self.path.partition("?")
        params = {}
        for part in query.split("&") if query else []:
            key, _, value = part.partition("=")
            params[key] = value
        return path, params

    def _scripted(self, route):
        with STATE_LOCK:
            entries = SCRIPTS.get(route)
            if not entries:
                return None
            answer, remaining = entries[0]
            if remaining > 0:
                entries[0][1] -= 1
                if entries[0][1] == 0:
                    entries.pop(0)
            return answer

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def _handle(self, method):
        route, params = self._route_and_query()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with STATE_LOCK:
            REQUESTS.append({
                "method": method,
                "path": self.path,
                "route": route,
                "authorization": self.headers.get("Authorization"),
                "content_type": self.headers.get("Content-Type"),
                "body": body.decode("utf-8", "replace"),
            })
            STATE_LOCK.notify_all()
        script = self._scripted(route)
        if script is not None:
            if script.get("hang"):
                time.sleep(3600)
                return
            self._answer(script.get("status", 200), script.get("body", ""),
                         script.get("content_type", "application/json"))
            return
        if route == "/node/enroll" and method == "POST":
            return self._enroll(body)
        if route == "/node/connect" and method == "POST":
            return self._connect(body)
        if route == "/node/send" and method == "POST":
            return self._send(params, body)
        if route == "/node/poll" and method == "GET":
            return self._poll(params)
        if route == "/node/close" and method == "POST":
            return self._answer(200, "{}")
        self._answer(404, json.dumps({"error": "no such route"}))

    def _enroll(self, body):
        try:
            value = json.loads(body.decode("utf-8"), object_pairs_hook=list)
            ok = (isinstance(value, list) and [k for k, _ in value] == ["code", "node_id"]
                  and all(isinstance(v, str) for _, v in value))
        except Exception:
            ok = False
        if not ok:
            return self._answer(400, json.dumps({"error": "bad enrolment request"}))
        code = value[0][1]
        with STATE_LOCK:
            script = dict(ENROLL)
        if script["expect_code"] is not None and code != script["expect_code"]:
            return self._answer(400, json.dumps({"error": "unknown code"}))
        if script["raw"] is not None:
            return self._answer(script["status"], script["raw"])
        return self._answer(script["status"], json.dumps(script["body"]))

    def _connect(self, body):
        with STATE_LOCK:
            LP["counter"] += 1
            conn = LP["next_id"] or "c%d" % LP["counter"]
            LP["next_id"] = None
            LP["queues"].setdefault(conn, [])
            LP["last_conn"] = conn
            lp_keep(conn, body.decode("utf-8", "replace"))
            STATE_LOCK.notify_all()
        self._answer(200, json.dumps({"conn": conn, "poll": "/node/poll"}))

    def _send(self, params, body):
        text = body.decode("utf-8", "replace")
        conn = urldecode(params.get("conn", ""))
        with STATE_LOCK:
            lp_keep(conn, text)
            if ECHO[0]:
                LP["queues"].setdefault(conn, []).append(text + "\n")
            STATE_LOCK.notify_all()
        self._answer(200, "{}")

    def _poll(self, params):
        conn = urldecode(params.get("conn", ""))
        try:
            wait = float(params.get("wait", "20"))
        except ValueError:
            wait = 20.0
        start = now()

        def park_over():
            # Re-read on every wake-up, so that lp_park also ends polls already parked.
            park = LP["park"] if LP["park"] is not None else wait
            return now() - start >= park

        with STATE_LOCK:
            queue = LP["queues"].setdefault(conn, [])
            wait_for(lambda: queue or park_over(), wait)
            parts = list(queue)
            queue.clear()
        if not parts:
            return self._answer(204)
        self._answer(200, "".join(parts), "text/plain")


def lp_keep(conn, text):
    """Keeps a text that arrived through the long-poll connection `conn` (STATE_LOCK held)."""
    LP["received"].append(text)
    LP["received_by_conn"].setdefault(conn, []).append(text)


def lp_texts(conn):
    """The texts of connection `conn`, or of all connections when it is None (STATE_LOCK
    held)."""
    return LP["received"] if conn is None else LP["received_by_conn"].get(conn, [])


def urldecode(text):
    from urllib.parse import unquote
    return unquote(text)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


# ---------------------------------------------------------------- signing

KEY = [None]


def signing_key():
    if KEY[0] is None:
        KEY[0] = Ed25519PrivateKey.generate()
    return KEY[0]


def public_key_b64():
    raw = signing_key().public_key().public_bytes(serialization.Encoding.Raw,
                                                  serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


def sign_b64(text):
    return base64.b64encode(signing_key().sign(text.encode("utf-8"))).decode()


# ---------------------------------------------------------------- control

def control(cmd):
    name = cmd.get("cmd")
    timeout = float(cmd.get("timeout", 5))
    if name == "ws_wait_connection":
        count = int(cmd.get("count", 1))
        with STATE_LOCK:
            if not wait_for(lambda: len(WS_CONNS) >= count, timeout):
                return {"ok": False, "error": "no WebSocket connection"}
            conn = WS_CONNS[-1]
            return {"ok": True, "conn": conn.number, "path": conn.path, "headers": conn.headers}
    if name == "ws_send":
        conn = ws_conn(cmd)
        run_in_loop(conn.ws.send(cmd["text"]))
        return {"ok": True}
    if name == "ws_binary":
        conn = ws_conn(cmd)
        run_in_loop(conn.ws.send(cmd.get("data", "").encode("utf-8")))
        return {"ok": True}
    if name == "ws_received":
        conn = ws_conn(cmd)
        count = int(cmd.get("count", 1))
        idle = cmd.get("idle")
        progress = None
        if idle is not None:
            # Bytes arriving and messages handed on both show the sender still at work.
            progress = lambda: (conn.ws.bytes_in, len(conn.received))
        with STATE_LOCK:
            got = wait_for(lambda: len(conn.received) >= count, timeout, progress,
                           None if idle is None else float(idle))
            return {"ok": got, "messages": conn.received[int(cmd.get("from", 0)):],
                    **({} if got else {"error": "too few messages"})}
    if name == "ws_ping":
        run_in_loop(do_ping(ws_conn(cmd)))
        return {"ok": True}
    if name == "ws_wait_pong":
        conn = ws_conn(cmd)
        with STATE_LOCK:
            return {"ok": True, "pong": wait_for(lambda: conn.pong, timeout)}
    if name == "ws_close":
        run_in_loop(do_close(ws_conn(cmd), int(cmd.get("code", 1000)), cmd.get("reason", "")))
        return {"ok": True}
    if name == "ws_stop_reading":
        run_in_loop(do_stop_reading(ws_conn(cmd)))
        return {"ok": True}
    if name == "ws_reset":
        run_in_loop(do_reset(ws_conn(cmd)))
        return {"ok": True}
    if name == "ws_state":
        conn = ws_conn(cmd)
        if "wait_closed" in cmd:
            with STATE_LOCK:
                wait_for(lambda: not conn.open, timeout)
        with STATE_LOCK:
            return {"ok": True, "open": conn.open, "close_code": conn.close_code,
                    "received": len(conn.received), "binary_received": conn.binary_received}
    if name == "ws_upgrade_status":
        WS_UPGRADE_STATUS[0] = int(cmd.get("status", 0))
        return {"ok": True}
    if name == "echo":
        ECHO[0] = bool(cmd.get("on", True))
        return {"ok": True}
    if name == "lp_conn_id":
        with STATE_LOCK:
            LP["next_id"] = cmd["id"]
        return {"ok": True}
    if name in ("lp_push", "lp_push_raw"):
        with STATE_LOCK:
            conn = cmd.get("conn") or LP["last_conn"]
            if conn is None:
                return {"ok": False, "error": "no long-poll connection yet"}
            part = cmd["text"] + "\n" if name == "lp_push" else cmd["body"]
            LP["queues"].setdefault(conn, []).append(part)
            STATE_LOCK.notify_all()
        return {"ok": True}
    if name == "lp_received":
        count = int(cmd.get("count", 1))
        conn = cmd.get("conn")
        with STATE_LOCK:
            got = wait_for(lambda: len(lp_texts(conn)) >= count, timeout)
            return {"ok": got, "messages": lp_texts(conn)[int(cmd.get("from", 0)):],
                    **({} if got else {"error": "too few messages"})}
    if name == "lp_state":
        with STATE_LOCK:
            return {"ok": True, "received": len(lp_texts(cmd.get("conn"))),
                    "last_conn": LP["last_conn"]}
    if name == "lp_park":
        with STATE_LOCK:
            LP["park"] = cmd.get("seconds")
            STATE_LOCK.notify_all()
        return {"ok": True}
    if name == "http_script":
        answer = {k: cmd[k] for k in ("status", "body", "content_type", "hang") if k in cmd}
        if isinstance(answer.get("body"), (dict, list)):
            answer["body"] = json.dumps(answer["body"])
        with STATE_LOCK:
            SCRIPTS.setdefault(cmd["route"], []).append([answer, int(cmd.get("count", 1))])
        return {"ok": True}
    if name == "http_clear":
        with STATE_LOCK:
            SCRIPTS.clear()
        return {"ok": True}
    if name in ("requests", "wait_requests"):
        route = cmd.get("route")
        count = int(cmd.get("count", 0))
        with STATE_LOCK:
            pick = lambda: [r for r in REQUESTS if route is None or r["route"] == route]
            got = wait_for(lambda: len(pick()) >= count, timeout)
            return {"ok": got, "requests": pick(), **({} if got else {"error": "too few requests"})}
    if name == "enroll_script":
        with STATE_LOCK:
            ENROLL["status"] = int(cmd.get("status", 200))
            ENROLL["body"] = cmd.get("body", {"credential": "cred-1"})
            ENROLL["raw"] = cmd.get("raw")
            ENROLL["expect_code"] = cmd.get("expect_code")
        return {"ok": True}
    if name == "keygen":
        KEY[0] = Ed25519PrivateKey.generate()
        return {"ok": True, "public_key": public_key_b64()}
    if name == "sign":
        return {"ok": True, "signature": sign_b64(cmd["payload"])}
    if name == "signed_message":
        payload = cmd["payload"]
        if not isinstance(payload, str):
            payload = json.dumps(payload, separators=(",", ":"))
        message = {"type": cmd.get("type", "signed_job"), "payload": payload,
                   "signature": sign_b64(payload)}
        return {"ok": True, "message": json.dumps(message, separators=(",", ":"))}
    if name == "quit":
        return None
    return {"ok": False, "error": "unknown command %r" % name}


def control_loop(stop):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            answer = control(json.loads(line))
        except Exception as error:  # the test sees the fault instead of a hang
            answer = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
        if answer is None:
            break
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()
    # Parked polls and held connections would only delay the exit; nothing is left to save.
    sys.stdout.flush()
    os._exit(0)


async def main():
    global LOOP
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    LOOP = asyncio.get_running_loop()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    httpd = Server(("127.0.0.1", 0), Handler)
    if context is not None:
        httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()

    ws_server = await websockets.serve(ws_handler, "127.0.0.1", 0, ssl=context,
                                       process_request=ws_process_request,
                                       create_protocol=CountingProtocol,
                                       max_size=None, ping_interval=None,
                                       close_timeout=2)
    silent = await asyncio.start_server(silent_handler, "127.0.0.1", 0)

    ports = {
        "http": httpd.server_address[1],
        "ws": ws_server.sockets[0].getsockname()[1],
        "silent": silent.sockets[0].getsockname()[1],
        "tls": context is not None,
    }
    sys.stdout.write(json.dumps(ports) + "\n")
    sys.stdout.flush()

    stop = LOOP.create_future()
    threading.Thread(target=control_loop, args=(stop,), daemon=True).start()
    await stop
    ws_server.close()
    silent.close()
    httpd.shutdown()


if __name__ == "__main__":
    asyncio.run(main())
