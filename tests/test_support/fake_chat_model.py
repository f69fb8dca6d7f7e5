"""A scripted OpenAI-compatible chat endpoint on 127.0.0.1 for the chat agent.

Round 1 asks for `search_case` with QUERY, round 2 for `read_page` of the
first hit the tool answered, round 3 answers citing that page. It answers
as server-sent events when STREAM, else as one JSON document; with
STATUS set every request gets that status and a body quoting the
Authorization header it got (the careless endpoint). Every request is
kept in `requests`. With PAUSE set each streamed piece of the final
answer waits that many seconds (a slow model a test can stop mid-answer).
Run as a program it prints its port on the first line and serves until
standard input closes (for the back-end and browser tests; "slow" streams
with a pause of one second):
    fake_chat_model.py <query> [stream|json|slow] [status]
"""

import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class FakeChatModel:
    def __init__(self, query="借款合同", stream=True, status=None, pause=0):
        self.query, self.stream, self.status, self.pause = query, stream, status, pause
        self.requests = []
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(length) or b"null")
                fake.requests.append({"path": self.path, "auth": self.headers.get("Authorization"), "body": body})
                if fake.status:
                    raw = json.dumps({"error": {"message": "refused " + str(self.headers.get("Authorization"))}})
                    self._send(fake.status, "application/json", raw.encode())
                    return
                message = fake.reply(body)
                if fake.stream:
                    self._send_stream(message)
                else:
                    doc = {"choices": [{"index": 0, "message": message}],
                           "usage": {"total_tokens": 10, "prompt_tokens_details": {"cached_tokens": 2}}}
                    self._send(200, "application/json", json.dumps(doc, ensure_ascii=False).encode())

            def _send(self, status, kind, raw):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(raw)))
                self.end_headers()
                self.wfile.write(raw)

            def _send_stream(self, message):
                chunks = []
                if message.get("reasoning_content"):
                    chunks.append({"reasoning_content": message["reasoning_content"]})
                text = message.get("content") or ""
                for i in range(0, len(text), 4):
                    chunks.append({"content": text[i:i + 4]})
                for i, call in enumerate(message.get("tool_calls") or []):
                    args = call["function"]["arguments"]
                    half = len(args) // 2
                    chunks.append({"tool_calls": [{"index": i, "id": call["id"], "type": "function",
                                                   "function": {"name": call["function"]["name"],
                                                                "arguments": args[:half]}}]})
                    chunks.append({"tool_calls": [{"index": i, "function": {"arguments": args[half:]}}]})
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.end_headers()
                for delta in chunks:
                    if fake.pause and delta.get("content"):
                        time.sleep(fake.pause)
                    self._event({"choices": [{"index": 0, "delta": delta}]})
                self._event({"choices": [], "usage": {"total_tokens": 10, "prompt_tokens_details": {"cached_tokens": 2}}})
                self.wfile.write(b"data: [DONE]\n\n")
                self.wfile.flush()

            def _event(self, doc):
                self.wfile.write(("data: " + json.dumps(doc, ensure_ascii=False) + "\n\n").encode())
                self.wfile.flush()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base_url = "http://127.0.0.1:{}/v1".format(self.server.server_address[1])

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def reply(self, body):
        tool_answers = [m for m in body.get("messages", []) if m.get("role") == "tool"]
        if not tool_answers:
            return {"role": "assistant", "content": "",
                    "tool_calls": [self._call("call_1", "search_case", {"query": self.query})]}
        if len(tool_answers) == 1:
            hits = json.loads(tool_answers[0]["content"]).get("hits") or []
            if hits:
                return {"role": "assistant", "content": "",
                        "tool_calls": [self._call("call_2", "read_page",
                                                  {"doc_id": hits[0]["doc_id"], "page_no": hits[0]["page_no"]})]}
            return {"role": "assistant", "content": "卷宗中未找到相关内容。"}
        page = json.loads(tool_answers[-1]["content"])
        return {"role": "assistant", "reasoning_content": "先检索，再阅读。",
                "content": "根据《{}》第{}页：{}".format(page.get("doc_title"), page.get("page_no"),
                                                  (page.get("text") or "")[:20])}

    @staticmethod
    def _call(call_id, name, args):
        return {"id": call_id, "type": "function",
                "function": {"name": name, "arguments": json.dumps(args, ensure_ascii=False)}}


def main():
    query = sys.argv[1] if len(sys.argv) > 1 else "借款合同"
    status = int(sys.argv[3]) if len(sys.argv) > 3 else None
    mode = sys.argv[2] if len(sys.argv) > 2 else "stream"
    fake = FakeChatModel(query=query, stream=(mode != "json"), status=status, pause=(1 if mode == "slow" else 0))
    print(fake.server.server_address[1], flush=True)
    sys.stdin.read()
    fake.close()


if __name__ == "__main__":
    main()
