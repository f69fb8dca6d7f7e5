#!/usr/bin/python3
"""Checks the probe script's HTTP layer: a redirect to another origin loses
the bearer key, one on the same origin keeps it, and non-web schemes (also
as a redirect target) are refused. argv[1] is the folder of model_probe.py;
exits 0 when every check holds.
"""
import json, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
import model_probe as mp
seen = {}
class Target(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        seen[self.path] = self.headers.get("Authorization")
        raw = json.dumps({"data": [{"id": "m1"}]}).encode()
        self.send_response(200); self.send_header("Content-Length", str(len(raw))); self.end_headers(); self.wfile.write(raw)
t = ThreadingHTTPServer(("127.0.0.1", 0), Target); threading.Thread(target=t.serve_forever, daemon=True).start()
tport = t.server_address[1]
class Redir(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path.startswith("/same"):
            self.send_response(302); self.send_header("Location", "/v1/models-same"); self.end_headers(); return
        if self.path.startswith("/file"):
            self.send_response(302); self.send_header("Location", "file:///etc/passwd"); self.end_headers(); return
        if self.path == "/v1/models-same":
            seen["same"] = self.headers.get("Authorization")
            raw = b'{"data":[]}'
            self.send_response(200); self.send_header("Content-Length", str(len(raw))); self.end_headers(); self.wfile.write(raw); return
        self.send_response(302); self.send_header("Location", "http://localhost:%d/v1/models" % tport); self.end_headers()
r = ThreadingHTTPServer(("127.0.0.1", 0), Redir); threading.Thread(target=r.serve_forever, daemon=True).start()
rport = r.server_address[1]
print(mp.http_json("GET", "http://127.0.0.1:%d/x" % rport, "sk-secret", None, 5), seen)
assert seen["/v1/models"] is None, seen
mp.http_json("GET", "http://127.0.0.1:%d/same" % rport, "sk-secret", None, 5)
assert seen["same"] == "Bearer sk-secret", seen
for bad in ("file:///etc/passwd", "http://127.0.0.1:%d/file" % rport):
    try:
        mp.http_json("GET", bad, "k", None, 5); print("NOT REFUSED", bad); sys.exit(1)
    except mp.ProbeError as e:
        print("refused:", e)
print("ok")
