"""A fake OpenAI-compatible chat endpoint on 127.0.0.1, run in the test's
own process: it records every request and answers with what the test's
`reply(request_body)` returns, either the assistant's text or
(status, body) for an error answer."""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class FakeModel:
    def __init__(self, test, reply, tokens=100):
        self.requests = []
        self.lock = threading.Lock()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)))
                with outer.lock:
                    outer.requests.append({"path": self.path, "auth": self.headers.get("Authorization"),
                                           "body": body})
                answer = reply(body)
                if isinstance(answer, tuple):
                    status, doc = answer
                else:
                    status, doc = 200, {"id": "c1", "object": "chat.completion", "model": body.get("model"),
                                        "choices": [{"index": 0, "finish_reason": "stop",
                                                     "message": {"role": "assistant", "content": answer}}],
                                        "usage": {"prompt_tokens": tokens - 10, "completion_tokens": 10,
                                                  "total_tokens": tokens}}
                raw = json.dumps(doc, ensure_ascii=False).encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(raw)))
                self.end_headers()
                self.wfile.write(raw)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)
        self.base_url = "http://127.0.0.1:{}/v1".format(self.server.server_address[1])


def config(base_url, case_id="c1", level="local_only", key="sk-test-SECRET-4242", workers=2):
    """The analysis document the back end sends a model run."""
    return {"case_id": case_id, "options": {"thinking": "disabled", "workers": workers}, "security_level": level,
            "vlm": {"api_key": key, "base_url": base_url, "model": "deepseek-text", "provider": "openai_compat"}}


def first_page(user_text):
    """(doc_id, page_no) of the first page heading in an excerpt."""
    head = user_text.split("[doc_id=", 1)[1]
    doc_id, rest = head.split(" page_no=", 1)
    return doc_id, int(rest.split("]", 1)[0].split(" ", 1)[0])
