"""The MCP conformance suite (tests/mcp/conformance, pinned by its lock file)
against our MCP HTTP service, addressed as `localhost` and as `127.0.0.1`.

The suite speaks without credentials, and our service answers nothing
without its bearer token, so the suite talks to a small forwarder here that
adds the token and passes everything else on as sent (the Host and Origin
headers included, with the service's port in place of its own). The
scenarios run are those that apply to a read-only server of four tools:
the handshake, ping, the tool list and the DNS rebinding rules. The others
exercise features we do not offer (resources, prompts, logging, completion,
sampling, elicitation, server-sent streams, the suite's own test tools)."""

import http.client
import http.server
import json
import os
import shutil
import subprocess
import threading
import unittest

from support import CHILD_TIMEOUT_SECONDS, REPO

from mcp.test_mcp_http import TOKEN, Service
from mcp.test_mcp_server import make_vault

SUITE = REPO / "tests" / "mcp" / "conformance"
SUITE_BIN = SUITE / "node_modules" / ".bin" / "conformance"
SCENARIOS = ["server-initialize", "ping", "tools-list", "dns-rebinding-protection"]


class Forwarder:
    """Forwards every request to the service's port with the bearer token."""

    def __init__(self, test, service_port):
        target = service_port

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _forward(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
                own = ":{}".format(self.server.server_address[1])
                for name in ("Host", "Origin"):
                    value = self.headers.get(name)
                    if value is not None and value.endswith(own):
                        value = value[:-len(own)] + ":{}".format(target)
                    if value is not None:
                        headers[name] = value
                headers["Authorization"] = "Bearer " + TOKEN
                conn = http.client.HTTPConnection("127.0.0.1", target, timeout=CHILD_TIMEOUT_SECONDS)
                try:
                    conn.request(self.command, self.path, body=body, headers=headers)
                    resp = conn.getresponse()
                    data = resp.read()
                    self.send_response(resp.status)
                    for k, v in resp.getheaders():
                        if k.lower() not in ("content-length", "connection", "transfer-encoding", "server", "date"):
                            self.send_header(k, v)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    if self.command != "HEAD":
                        self.wfile.write(data)
                finally:
                    conn.close()

            do_GET = do_POST = do_DELETE = do_PUT = do_OPTIONS = _forward

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a client of the suite that hangs up early

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        test.addCleanup(self.httpd.server_close)
        test.addCleanup(self.httpd.shutdown)


@unittest.skipUnless(shutil.which("node") and SUITE_BIN.exists() or os.environ.get("CI") == "true",
                     "the conformance suite is installed by scripts/setup.sh")
class ConformanceTest(unittest.TestCase):
    def test_every_applicable_scenario_passes_at_localhost_and_127_0_0_1(self):
        vault = make_vault(self)
        svc = Service(self, vault)
        forwarder = Forwarder(self, svc.port)
        for host in ("localhost", "127.0.0.1"):
            for scenario in SCENARIOS:
                with self.subTest(host=host, scenario=scenario):
                    out = os.path.join(str(vault.root), "conformance", host, scenario)
                    proc = subprocess.run([str(SUITE_BIN), "server", "--url",
                                           "http://{}:{}/mcp".format(host, forwarder.port), "--scenario", scenario,
                                           "--output-dir", out], cwd=SUITE, capture_output=True,
                                          timeout=CHILD_TIMEOUT_SECONDS)
                    report = proc.stdout.decode("utf-8", "replace") + proc.stderr.decode("utf-8", "replace")
                    self.assertEqual(proc.returncode, 0, report)
                    checks = []
                    for root, _, names in os.walk(out):
                        for name in names:
                            if name == "checks.json":
                                with open(os.path.join(root, name), encoding="utf-8") as f:
                                    checks += json.load(f)
                    self.assertTrue(checks, report)
                    failed = [c for c in checks if c.get("status") not in ("SUCCESS", "INFO")]
                    self.assertEqual(failed, [], report)


if __name__ == "__main__":
    unittest.main()
