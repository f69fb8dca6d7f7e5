#!/usr/bin/python3
# A stand-in for the local inference server: parses --port and -m, writes
# its arguments, working folder and LD_LIBRARY_PATH to "started.log" in its
# working folder, and then behaves as "mode.txt" there says:
#   healthy      serve /health with 200 (after "delay" seconds, default 0)
#   never        serve /health with 503 forever
#   exit         exit with code 3 at once (unreadable weights)
# It ends when killed; a limit of 60 s keeps a leaked one from lingering.
import http.server
import json
import os
import sys
import threading
import time

args = sys.argv[1:]
port = int(args[args.index("--port") + 1])
mode = "healthy"
delay = 0.0
try:
    with open("mode.txt", encoding="utf-8") as f:
        parts = f.read().split()
        mode = parts[0]
        if len(parts) > 1:
            delay = float(parts[1])
except OSError:
    pass
with open("started.log", "a", encoding="utf-8") as f:
    f.write(json.dumps({"argv": args, "cwd": os.getcwd(), "ld": os.environ.get("LD_LIBRARY_PATH", ""),
                        "pid": os.getpid()}) + "\n")
if mode == "exit":
    sys.exit(3)
started = time.monotonic()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        ok = self.path == "/health" and mode == "healthy" and time.monotonic() - started >= delay
        self.send_response(200 if ok else 503)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *a):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
threading.Timer(60, lambda: os._exit(0)).start()
server.serve_forever()
