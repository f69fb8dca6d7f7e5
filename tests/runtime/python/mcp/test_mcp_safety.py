"""mcp_server under hostile local traffic: every request of a batch has its
own audit line, a document nested too deep is answered and audited instead
of ending the server, both transports answer a bare JSON value alike, no
program without the token can lock the token holder out (rate, connection
caps, a client that trickles its request), and `localhost` is our host."""

import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

from support import CHILD_TIMEOUT_SECONDS, RUNTIME

from mcp.test_mcp_http import PING, TOKEN, Service
from mcp.test_mcp_server import call, env, make_vault, rpc, server_argv

AUTH = {"Authorization": "Bearer " + TOKEN}
DEEP = b"[" * 300000 + b"]" * 300000


def audit_lines(svc):
    svc.stop()
    return [json.loads(line) for line in svc.audit.read_text(encoding="utf-8").splitlines()]


class AuditTest(unittest.TestCase):
    def test_each_request_of_a_batch_has_its_own_audit_line(self):
        vault = make_vault(self)
        svc = Service(self, vault)
        batch = "[{},{},{},{}]".format(rpc(1, "ping"), call(2, "list_documents", case_id="c_open"),
                                       call(3, "read_page", case_id="c_open", doc_id="d_open", page_no=2),
                                       call(4, "read_page", case_id="c_off", doc_id="d_c_off", page_no=1))
        status, reply = svc.request("POST", "/mcp", batch.encode("utf-8"), AUTH)
        self.assertEqual(status, 200)
        answers = json.loads(reply)
        self.assertEqual([a["id"] for a in answers], [1, 2, 3, 4])
        self.assertIn("签订借款合同", json.loads(answers[2]["result"]["content"][0]["text"])["text"])
        got = [(e["method"], e["tool_name"], e["case_id"], e["ok"], e["status_code"]) for e in audit_lines(svc)]
        self.assertEqual(got, [("ping", None, None, True, 200),
                               ("tools/call", "list_documents", "c_open", True, 200),
                               ("tools/call", "read_page", "c_open", True, 200),
                               ("tools/call", "read_page", "c_off", False, 200)])

    def test_a_document_nested_too_deep_is_answered_and_audited(self):
        vault = make_vault(self)
        svc = Service(self, vault)
        status, reply = svc.request("POST", "/mcp", DEEP, AUTH)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(reply)["error"]["code"], -32700)
        self.assertEqual(svc.request("POST", "/mcp", PING, AUTH)[0], 200)
        entries = audit_lines(svc)
        self.assertEqual([(e["method"], e["ok"], e["status_code"]) for e in entries],
                         [("invalid", False, 200), ("ping", True, 200)])
        self.assertEqual(svc.stderr, b"")


class StdioLikeHttpTest(unittest.TestCase):
    def test_both_transports_answer_alike(self):
        vault = make_vault(self)
        svc = Service(self, vault)
        bodies = [b"42", b'"text"', b"null", DEEP, b"[]", b'[1, {"jsonrpc":"2.0","id":5,"method":"ping"}]']
        over_http = []
        for body in bodies:
            status, reply = svc.request("POST", "/mcp", body, AUTH)
            self.assertEqual(status, 200, body[:20])
            over_http.append(json.loads(reply))
        proc = subprocess.run(server_argv(vault), cwd=vault.root, env=env(),
                              input=b"".join(b + b"\n" for b in bodies + [PING]), capture_output=True,
                              timeout=CHILD_TIMEOUT_SECONDS)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        over_stdio = [json.loads(line) for line in proc.stdout.splitlines()]
        self.assertEqual(over_stdio[:-1], over_http)
        self.assertEqual(over_stdio[-1], {"jsonrpc": "2.0", "id": 1, "result": {}})
        self.assertEqual([a["error"]["code"] for a in over_http[:5]], [-32600, -32600, -32600, -32700, -32600])


class LockOutTest(unittest.TestCase):
    """The service in this process with small limits, so a test sends a
    handful of requests instead of hundreds."""

    def start(self, **limits):
        sys.path.insert(0, str(RUNTIME))
        import core.mcp_server as server
        for name, value in limits.items():
            self.addCleanup(setattr, server, name, getattr(server, name))
            setattr(server, name, value)
        service = server.HttpService(server.Server(os.devnull), TOKEN, 0, False, server.AuditLog(None))
        httpd = server.make_http_server(("127.0.0.1", 0), server.make_handler(service))
        service.port = httpd.server_address[1]
        threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        self.addCleanup(httpd.server_close)
        self.addCleanup(httpd.shutdown)
        return service.port

    def post(self, port, headers):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=CHILD_TIMEOUT_SECONDS)
        try:
            conn.request("POST", "/mcp", body=PING, headers=headers)
            return conn.getresponse().status
        except OSError:
            return None
        finally:
            conn.close()

    def test_requests_without_the_token_use_up_no_budget_of_the_token_holder(self):
        port = self.start(RATE_LIMIT_REQUESTS=10)
        statuses = [self.post(port, {}) for _ in range(15)]
        self.assertEqual(statuses, [401] * 10 + [429] * 5)
        self.assertEqual([self.post(port, AUTH) for _ in range(10)], [200] * 10)
        self.assertEqual(self.post(port, AUTH), 429)

    def test_idle_connections_without_the_token_make_room_for_the_token_holder(self):
        port = self.start(MAX_CONNECTIONS_PER_CLIENT=3, MAX_CONNECTIONS=5, UNAUTHORIZED_GRACE_SECONDS=0.2)
        idle = []
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", port), timeout=CHILD_TIMEOUT_SECONDS)
            self.addCleanup(s.close)
            s.sendall(b"POST /mcp HTTP/1.1\r\n")
            idle.append(s)
        time.sleep(0.4)
        self.assertEqual(self.post(port, AUTH), 200)
        # The oldest idle one was dropped for it.
        self.assertEqual(idle[0].recv(1024), b"")

    def test_a_request_trickled_byte_by_byte_is_cut_off_at_the_deadline(self):
        port = self.start(REQUEST_TIMEOUT_SECONDS=2.0, REQUEST_DEADLINE_SECONDS=1.5)
        s = socket.create_connection(("127.0.0.1", port), timeout=CHILD_TIMEOUT_SECONDS)
        self.addCleanup(s.close)
        started = time.monotonic()
        closed_after = None
        for byte in b"POST /mcp HTTP/1.1\r\nX-Slow: " + b"a" * 40:
            try:
                s.sendall(bytes([byte]))
            except OSError:
                closed_after = time.monotonic() - started
                break
            time.sleep(0.25)
            s.setblocking(False)
            try:
                if s.recv(1024) == b"":
                    closed_after = time.monotonic() - started
                    break
            except BlockingIOError:
                pass
            finally:
                s.setblocking(True)
        self.assertIsNotNone(closed_after, "the trickling client was never cut off")
        self.assertLess(closed_after, 4.0)
        self.assertEqual(self.post(port, AUTH), 200)


class LocalhostTest(unittest.TestCase):
    def test_localhost_is_our_host_and_other_names_are_not(self):
        vault = make_vault(self)
        svc = Service(self, vault)
        cases = [("localhost", 200), ("LocalHost", 200), ("127.0.0.1", 200), ("[::1]", 200),
                 ("localhost.evil", 403), ("evil.localhost", 403), ("localhost.", 403)]
        for name, status in cases:
            with self.subTest(name):
                host = "{}:{}".format(name, svc.port)
                self.assertEqual(svc.request("POST", "/mcp", PING, dict(AUTH, Host=host))[0], status)
        origin = "http://localhost:{}".format(svc.port)
        self.assertEqual(svc.request("POST", "/mcp", PING, dict(AUTH, Host=origin[7:], Origin=origin))[0], 200)


if __name__ == "__main__":
    unittest.main()
