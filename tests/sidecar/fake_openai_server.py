#!/usr/bin/python3
"""A fake OpenAI-compatible model server for the model probe tests.

Listens on 127.0.0.1 on a free port, prints the port on its first output
line, and serves GET {prefix}/models and POST {prefix}/chat/completions.
With a key given (argv[1]) every request must carry it as a bearer token,
else the answer is 401 quoting what it got. Every request is appended as
one JSON line to the log file argv[2]. Ends when its standard input closes.
"""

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

    def do_GET(self):
        self._log(None)
        if not self._authorised():
            return
        if self.path.endswith("/models"):
            self._answer(200, {"object": "list", "data": [{"id": m, "object": "model"} for m in MODELS]})
        else:
            self._answer(404, {"error": {"message": "not found"}})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"null")
        self._log(body)
        if not self._authorised():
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
