#!/usr/bin/python3
"""A fake OpenAI-compatible model server for the model probe tests.

Listens on 127.0.0.1 on a free port, prints the port on its first output
line, and serves GET {prefix}/models and POST {prefix}/chat/completions.
With a key given (argv[1]) every request must carry it as a bearer token,
else the answer is 401 quoting what it got. Every request is appended as
one JSON line to the log file argv[2]. Ends when its standard input closes.

Paths under these prefixes quote the Authorization header they got back, the
way a careless proxy or endpoint does:
  /echo-html     200 with an HTML page (not JSON)
  /echo-error    200 JSON whose error message quotes it where a cut falls
  /echo-refuse   403 quoting it URL-encoded, JSON-escaped and in base64
  /echo-models   a model list whose ids hold it
"""

import base64
import urllib.parse

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

KEY = sys.argv[1] if len(sys.argv) > 1 else ""
LOG = sys.argv[2] if len(sys.argv) > 2 else None
MODELS = ["qwen2.5-vl-7b-instruct", "deepseek-text", "llava:13b"]
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _log(self, body):
        if LOG:
            with LOCK, open(LOG, "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "auth": self.headers.get("Authorization"), "body": body}) + "\n")

    def _answer(self, status, doc):
        raw = json.dumps(doc).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def _authorised(self):
        if not KEY:
            return True
        got = self.headers.get("Authorization") or ""
        if got == "Bearer " + KEY:
            return True
        self._answer(401, {"error": {"message": "bad key: " + got}})
        return False

    def _echo(self):
        """Answers an echo path; returns False for every other path."""
        got = self.headers.get("Authorization") or ""
        if self.path.startswith("/echo-html"):
            raw = ("<html><body>proxy says: %s</body></html>" % got).encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(raw)))
            self.end_headers()
            self.wfile.write(raw)
        elif self.path.startswith("/echo-error"):
            # The probe cuts texts at 300 characters: here the cut falls inside the key.
            self._answer(200, {"error": {"message": "x" * 273 + " you sent " + got}})
        elif self.path.startswith("/echo-refuse"):
            key = got[len("Bearer "):]
            self._answer(403, {"error": {"message": "refused %s %s %s" % (
                urllib.parse.quote(key, safe=""), json.dumps(key), base64.b64encode(key.encode()).decode())}})
        elif self.path.startswith("/echo-models"):
            self._answer(200, {"object": "list", "data": [{"id": got}, {"id": "m-" + got[len("Bearer "):]}]})
        else:
            return False
        return True

    def do_GET(self):
        self._log(None)
        if not self._authorised() or self._echo():
            return
        if self.path.endswith("/models"):
            self._answer(200, {"object": "list", "data": [{"id": m, "object": "model"} for m in MODELS]})
        else:
            self._answer(404, {"error": {"message": "not found"}})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"null")
        self._log(body)
        if not self._authorised() or self._echo():
            return
        if not self.path.endswith("/chat/completions"):
            self._answer(404, {"error": {"message": "not found"}})
            return
        model = body.get("model")
        if model not in MODELS:
            self._answer(404, {"error": {"message": "model %s not found" % model}})
            return
        self._answer(200, {"id": "c1", "object": "chat.completion", "model": model,
                           "choices": [{"index": 0, "message": {"role": "assistant", "content": "OK"},
                                        "finish_reason": "stop"}]})


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
