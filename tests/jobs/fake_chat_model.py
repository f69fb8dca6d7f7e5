#!/usr/bin/python3
"""A fake OpenAI-compatible chat endpoint for the analysis end-to-end test.

Listens on 127.0.0.1 on a free port and prints the port on its first line.
Every POST .../chat/completions is answered with one finding on the page the
excerpt names first (for the audit) and no persons or events (for the
extraction), with 100 tokens of usage; each request's path and model are
appended as one JSON line to the log file argv[1]. Ends when its standard
input closes."""

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = sys.argv[1]
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)))
        user = body["messages"][-1]["content"]
        head = user.split("[doc_id=", 1)[1]
        doc_id, rest = head.split(" page_no=", 1)
        page_no = int(rest.split("]", 1)[0].split(" ", 1)[0])
        with LOCK, open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps({"path": self.path, "model": body.get("model")}) + "\n")
        reply = {"anomalies": [{"anomaly_type": "amount_mismatch", "severity": "high", "title": "借款金额前后不一",
                                "description": "借条与转账记录金额不同",
                                "evidence": [{"doc_id": doc_id, "page_no": page_no, "quote": "借款"}]}],
                 "persons": [], "events": []}
        doc = {"id": "c1", "object": "chat.completion", "model": body.get("model"),
               "choices": [{"index": 0, "finish_reason": "stop",
                            "message": {"role": "assistant", "content": json.dumps(reply, ensure_ascii=False)}}],
               "usage": {"prompt_tokens": 90, "completion_tokens": 10, "total_tokens": 100}}
        raw = json.dumps(doc, ensure_ascii=False).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
