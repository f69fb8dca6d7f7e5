#!/usr/bin/python3
"""A scripted stand-in for the maker's service on 127.0.0.1, for the account,
sign-in, telemetry and update tests.

Prints the port it listens on as its first line, then reads one JSON command
per line on standard input and answers each with one JSON line:

  {"op": "route", "method": "POST", "path": "/v1/auth/send-otp",
   "replies": [{"status": 200, "body": "{...}", "headers": {...},
                "delay_ms": 0, "drop": false}, ...]}
      Requests to that method and path (the query is ignored) take the
      replies in turn; the last one answers every later request. "drop"
      closes the connection without any answer. A route replaced later
      starts again at its first reply.
      A reply with "hold": NAME is sent only once the test released NAME
      (the request is in the log as soon as it was read), so a test orders
      events by its own steps rather than by delays.
  {"op": "release", "name": NAME}   lets every reply held on NAME go, now
      and later.
  {"op": "log"}     -> {"requests": [{method, target, headers, body_b64}, ...]}
  {"op": "reset"}   releases every hold, forgets every route and the log.

A request with no route is answered 404 {"ok": false, "message": "no route"}.
Closing standard input stops the server. With "--tls CERT KEY" it serves
HTTPS with that certificate.
"""

import base64
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
ROUTES = {}  # (method, path) -> {"replies": [...], "next": int}
LOG = []
HOLDS = {}  # name -> threading.Event


def hold_event(name):
    with LOCK:
        return HOLDS.setdefault(name, threading.Event())


def take_reply(method, path):
    with LOCK:
        route = ROUTES.get((method, path))
        if route is None:
            return None
        replies = route["replies"]
        index = min(route["next"], len(replies) - 1)
        route["next"] += 1
        return replies[index]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        with LOCK:
            LOG.append({
                "method": self.command,
                "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": base64.b64encode(body).decode("ascii"),
            })
        path = self.path.split("?", 1)[0]
        reply = take_reply(self.command, path)
        if reply is None:
            reply = {"status": 404, "body": json.dumps({"ok": False, "message": "no route"})}
        delay = reply.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        if reply.get("hold"):
            hold_event(reply["hold"]).wait()
        if reply.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        payload = reply.get("body", "").encode("utf-8")
        self.send_response(reply.get("status", 200))
        headers = reply.get("headers", {"Content-Type": "application/json"})
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


def release_all():
    with LOCK:
        for event in HOLDS.values():
            event.set()
        HOLDS.clear()


def command(line):
    cmd = json.loads(line)
    op = cmd.get("op")
    if op == "release":
        hold_event(cmd["name"]).set()
        return {"ok": True}
    if op == "reset":
        release_all()
    with LOCK:
        if op == "route":
            ROUTES[(cmd["method"], cmd["path"])] = {"replies": cmd["replies"] or [{}], "next": 0}
            return {"ok": True}
        if op == "log":
            return {"requests": list(LOG)}
        if op == "reset":
            ROUTES.clear()
            LOG.clear()
            return {"ok": True}
    return {"ok": False, "message": "unknown op"}


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            answer = command(line)
        except (ValueError, KeyError, TypeError) as e:
            answer = {"ok": False, "message": str(e)}
        print(json.dumps(answer), flush=True)
    release_all()
    server.shutdown()


if __name__ == "__main__":
    main()
