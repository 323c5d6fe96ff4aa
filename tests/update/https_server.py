#!/usr/bin/python3
# The update server of the tests: HTTPS on 127.0.0.1 with the tests' own
# certificate, serving what a routes file says and recording every request.
#   https_server.py CERT KEY ROUTES LOG
# ROUTES (read again for every request) is a JSON object from request path
# to {"file": PATH} or {"status": N, "body": TEXT}, optionally with
# "location": TEXT (sent verbatim as the Location header) and "stall":
# SECONDS (send the headers and the first half of the body, then wait).
# Any other path answers 404. LOG gets one JSON line per request:
# {"method", "path", "headers": {...}}. Prints the port once listening.
import functools
import http.server
import json
import os
import ssl
import sys
import threading
import time

CERT, KEY, ROUTES, LOG = sys.argv[1:5]
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"method": self.command, "path": self.path, "headers": dict(self.headers.items())}
        with log_lock, open(LOG, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self):
        self.record()
        try:
            with open(ROUTES) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path)
        if route is None:
            route = {"status": 404, "body": "not found"}
        status = route.get("status", 200)
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        self.send_response(status)
        if "location" in route:
            self.send_header("Location", route["location"])
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        stall = route.get("stall")
        if stall:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(stall)
            return
        self.wfile.write(body)

    def do_GET(self):
        self.answer()

    def do_HEAD(self):
        self.answer()

    def do_POST(self):
        self.answer()


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
