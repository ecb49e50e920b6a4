#!/usr/bin/env python3
"""Answers the Windows end-to-end run needs and quilbo-server cannot give, on 127.0.0.1: an answer
over 8 MiB (/big), a gzip answer (/gz), a redirect to it (/moved), and a stand-in proxy: a request
for /api/me of any other host (in either request-line form) is answered as @viaproxy, so that a
client that reaches it through HTTP_PROXY shows it was sent there. Prints "listening on PORT",
then serves until its standard input closes or 300 seconds have passed."""
import gzip
import http.server
import json
import sys
import threading

ME = json.dumps({"username": "gzbot", "nickname": "压缩", "isBot": True}).encode()
VIA = json.dumps({"username": "viaproxy", "nickname": "代理", "isBot": True}).encode()
BIG = b'{"username":"' + b"x" * (9 * 1024 * 1024) + b'"}'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def send(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/big/api/me":
            self.send(200, BIG, [("Content-Type", "application/json")])
        elif self.path == "/gz/api/me":
            asked = "gzip" in self.headers.get("Accept-Encoding", "")
            body = gzip.compress(ME) if asked else ME
            enc = [("Content-Encoding", "gzip")] if asked else []
            self.send(200, body, [("Content-Type", "application/json")] + enc)
        elif self.path == "/moved/api/me":
            self.send(302, b"", [("Location", "/gz/api/me")])
        elif self.path.endswith("/api/me"):
            self.send(200, VIA, [("Content-Type", "application/json")])
        else:
            self.send(404, b"", [])

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that stops reading at its bound resets the connection


server = Server(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("listening on", server.server_address[1], flush=True)
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
done.wait(300)
server.shutdown()
