#!/usr/bin/python3
"""A small web server for the web fetch tests: plain HTTP and HTTPS on loopback.

Usage: web_fixture.py CERT KEY
Prints "PORTS <http> <https>" on one line once both listeners are ready, then serves
until killed. Routes:
  /html                  a page with markup, served as text/html; charset=utf-8
  /markup-plain          the same markup served as text/plain
  /no-type               the same markup without a Content-Type header
  /bytes/N               N bytes of "a" as text/plain
  /cut/N                 N-1 bytes of "a" followed by a two-byte character (text/plain)
  /capped                an html page whose only text sits across the 1,000,000-byte mark,
                         followed by 2 MB of padding
  /endless               an html page like /capped that never ends (until the client leaves)
  /gzip                  a gzip-encoded text/plain body
  /status/N              status N with a short body
  /redirect/N            N relative redirects, then /bytes/5
  /loop                  redirects to itself for ever
  /to-other-host         redirects to the same server under the name "localhost"
  /to-ftp                redirects to an ftp URL
  /slow-head             waits 30 s before answering
  /slow-body             sends its head and a little body, then waits 30 s
"""
import gzip
import http.server
import socketserver
import ssl
import sys
import threading
import time

PAGE = (b"<html><head><title>T</title><style>p { color: red }</style></head>"
        b"<body><p>a <b>b</b> c</p><script>if (1 < 2) {}</script>\n\n  <div>x &amp; y</div></body></html>")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def send_body(self, body, content_type="text/plain", status=200, extra=None):
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for name, value in (extra or []):
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def capped_prefix(self):
        # The single ">" closes the opening tag at byte 999,990; the digits after it
        # straddle the cap, so only "012345678" lies inside the first 1,000,000 bytes.
        head = b"<x"
        pad = b" " * (999990 - len(head))
        return head + pad + b">0123456789BEYOND"

    def do_GET(self):
        path = self.path
        agent = self.headers.get("User-Agent", "")
        try:
            if path == "/agent":
                self.send_body(agent.encode())
            elif path == "/html":
                self.send_body(PAGE, "text/html; charset=utf-8")
            elif path == "/markup-plain":
                self.send_body(PAGE, "text/plain")
            elif path == "/no-type":
                self.send_body(PAGE, None)
            elif path.startswith("/bytes/"):
                self.send_body(b"a" * int(path[7:]))
            elif path.startswith("/cut/"):
                self.send_body(b"a" * (int(path[5:]) - 1) + "é".encode())
            elif path == "/capped":
                self.send_body(self.capped_prefix() + b" more" * 400000, "text/html")
            elif path == "/endless":
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(self.capped_prefix())
                for _ in range(100000):  # about 400 MB at most, far past any cap
                    self.wfile.write(b" tail" * 800)
            elif path == "/gzip":
                body = gzip.compress(b"squeezed text\n" * 1000)
                self.send_body(body, "text/plain", extra=[("Content-Encoding", "gzip")])
            elif path.startswith("/status/"):
                self.send_body(b"no such page", "text/plain", status=int(path[8:]))
            elif path.startswith("/redirect/"):
                n = int(path[10:])
                self.redirect("/bytes/5" if n <= 1 else "/redirect/%d" % (n - 1))
            elif path == "/loop":
                self.redirect("/loop")
            elif path == "/to-other-host":
                port = self.server.server_address[1]
                self.redirect("http://localhost:%d/bytes/3" % port)
            elif path == "/to-ftp":
                self.redirect("ftp://127.0.0.1/file")
            elif path == "/slow-head":
                time.sleep(30)
                self.send_body(b"late")
            elif path == "/slow-body":
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b"start")
                self.wfile.flush()
                time.sleep(30)
            else:
                self.send_body(b"unknown route", status=404)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    cert, key = sys.argv[1], sys.argv[2]
    plain = Server(("127.0.0.1", 0), Handler)
    secure = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    for server in (plain, secure):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS %d %d" % (plain.server_address[1], secure.server_address[1]), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
