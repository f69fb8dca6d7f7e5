#!/usr/bin/python3
"""The update commands through the browser host of the real program: the
check reaches the gateway the override variable names, a 404 is no release,
and a release signed by any key but the build's is refused by both commands
(a build without its verifying key trusts no release).

Usage: update_round.py <kestrelmound> <scratch folder>; prints "ok".
"""

import base64
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support"))
from serve_host import Failed, expect, serve_round  # noqa: E402

REPLIES = []  # (status, body) in turn; the last repeats
SEEN = []


class Gateway(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        SEEN.append(self.path)
        status, body = REPLIES[min(len(SEEN) - 1, len(REPLIES) - 1)]
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def manifest():
    payload = json.dumps({"v": 1, "platform": "linux-x86_64", "version": "9.0.0", "dmg_sha256": "a" * 64,
                          "download_urls": ["https://127.0.0.1:1/x.tar.gz"]}).encode()
    return {"payload_b64": base64.b64encode(payload).decode(), "signature_b64": base64.b64encode(b"s" * 64).decode(),
            "alg": "ed25519", "key_id": "k1"}


def steps(serve, home, base):
    REPLIES[:] = [(404, "{}")]
    kind, info = serve.call("check_app_update")
    expect("no release", kind, "ok")
    expect("current version", info["current_version"], "0.6.6")
    expect("no latest", info["latest_version"], None)
    expect("gateway", info["gateway_used"], base)
    expect("request", SEEN[0], "/v1/releases/latest?platform=linux-x86_64&current_version=0.6.6")

    REPLIES[:] = [(200, json.dumps({"has_release": True, "manifest": manifest()}))]
    kind, text = serve.call("check_app_update")
    expect("check refusal kind", kind, "err")
    if not text.startswith("内置公钥加载失败: "):
        raise Failed("check refusal: %r" % text)
    kind, started = serve.call("start_app_update", {"manifest": manifest()})
    expect("start refusal", (kind, started), ("err", text))
    expect("nothing downloaded", os.path.exists(os.path.join(home, ".kestrelmound", "updates")), False)


def main(argv):
    gateway = ThreadingHTTPServer(("127.0.0.1", 0), Gateway)
    gateway.daemon_threads = True
    threading.Thread(target=gateway.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % gateway.server_address[1]
    try:
        return serve_round(argv, lambda serve, home: steps(serve, home, base),
                           extra_env={"KM_API_BASE_URL": base, "KM_CN_API_BASE_URL": None})
    finally:
        gateway.shutdown()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
