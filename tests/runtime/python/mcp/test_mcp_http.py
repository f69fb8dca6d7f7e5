"""mcp_server in HTTP mode: the bearer token on every path, the Host and
Origin rules, the body cap and the rate limit, the audit line of each
request without the token, the end of the service with its parent, and the
official TypeScript SDK over Streamable HTTP and over SSE."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

from support import CHILD_TIMEOUT_SECONDS, PYTHON, RUNTIME

from mcp.test_mcp_server import ORIGINALS, PEER, env, make_vault, server_argv

TOKEN = "km_mcp_4f3c2a1b0e9d48c7b6a5f4e3d2c1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc):
    """Bounded: the service listens within the child timeout or the test fails."""
    deadline = time.monotonic() + CHILD_TIMEOUT_SECONDS
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError("the service ended: " + proc.stderr.read().decode("utf-8", "replace"))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("the service never listened")


class Service:
    """Our server started as the back end starts it, on a free port."""

    def __init__(self, test, vault, extra=()):
        self.port = free_port()
        self.audit = vault.root / "out" / "vault" / "mcp_audit.jsonl"
        argv = server_argv(vault) + ["--transport", "http", "--host", "127.0.0.1", "--port", str(self.port),
                                     "--config-file", str(vault.root / ".mcp_http.secret.json"), "--token-stdin",
                                     "--audit-log", str(self.audit)] + list(extra)
        self.proc = subprocess.Popen(argv, cwd=vault.root, env=env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        test.addCleanup(self.stop)
        self.proc.stdin.write(json.dumps({"allow_lan": False, "token": TOKEN}, separators=(",", ":")).encode())
        self.proc.stdin.close()
        wait_listening(self.port, self.proc)

    def stop(self):
        """Ends the service; its standard error is kept in `stderr`."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=CHILD_TIMEOUT_SECONDS)
        if not self.proc.stderr.closed:
            self.stderr = self.proc.stderr.read()
            self.proc.stderr.close()

    def raw(self, data):
        """The whole reply to `data` sent on a connection of its own; the
        connection must end cleanly (no reset) after the reply."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=CHILD_TIMEOUT_SECONDS) as s:
            s.sendall(data)
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return reply
                reply += chunk

    def request(self, method, path, body=b"", headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=CHILD_TIMEOUT_SECONDS)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()


PING = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'


def ended(pid):
    """Whether the process is gone or a zombie nobody has reaped yet."""
    try:
        with open("/proc/{}/stat".format(pid)) as f:
            return f.read().rpartition(")")[2].split()[0] in ("Z", "X")
    except OSError:
        return True


class HttpTest(unittest.TestCase):
    def test_every_request_is_checked_before_it_is_answered(self):
        vault = make_vault(self)
        svc = Service(self, vault)
        auth = {"Authorization": "Bearer " + TOKEN}
        own_host = "127.0.0.1:{}".format(svc.port)
        cases = [
            ("ping with the token", "POST", "/mcp", PING, auth, 200),
            ("no token", "POST", "/mcp", PING, {}, 401),
            ("a wrong token", "POST", "/mcp", PING, {"Authorization": "Bearer " + TOKEN[:-1] + "0"}, 401),
            ("a token of another scheme", "POST", "/mcp", PING, {"Authorization": "Basic " + TOKEN}, 401),
            ("the message endpoint without the token", "POST", "/messages?session_id=x", PING, {}, 401),
            ("the SSE stream without the token", "GET", "/sse", b"", {}, 401),
            ("a DNS name as Host", "POST", "/mcp", PING, dict(auth, Host="localhost.evil:{}".format(svc.port)), 403),
            ("another port in Host", "POST", "/mcp", PING, dict(auth, Host="127.0.0.1:1"), 403),
            ("a LAN Host without the LAN switch", "POST", "/mcp", PING,
             dict(auth, Host="192.168.1.5:{}".format(svc.port)), 403),
            ("a foreign Origin", "POST", "/mcp", PING, dict(auth, Origin="http://evil.example"), 403),
            ("our own Origin", "POST", "/mcp", PING, dict(auth, Origin="http://" + own_host), 200),
            ("a body over the cap", "POST", "/mcp", b" " * ((1 << 20) + 1), auth, 413),
            ("GET on the streamable endpoint", "GET", "/mcp", b"", auth, 405),
            ("a notification", "POST", "/mcp", b'{"jsonrpc":"2.0","method":"notifications/initialized"}', auth, 202),
            ("an unknown session", "POST", "/messages?session_id=nope", PING, auth, 404),
            ("an unknown path", "POST", "/other", PING, auth, 404),
            ("HEAD", "HEAD", "/mcp", b"", auth, 405),
            ("OPTIONS without the token", "OPTIONS", "/mcp", b"", {}, 401),
        ]
        for name, method, path, body, headers, status in cases:
            with self.subTest(name):
                got, reply = svc.request(method, path, body, headers)
                self.assertEqual(got, status, reply[:200])
                if status == 200:
                    self.assertEqual(json.loads(reply), {"jsonrpc": "2.0", "id": 1, "result": {}})
        # A method we do not know and a request line that is not HTTP are
        # refused, and audited as well.
        self.assertTrue(svc.raw(b"BREW /mcp HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 501 "))
        self.assertIn(b"Error code: 400", svc.raw(b"NOT HTTP AT ALL\r\n\r\n"))
        # The audit line is written before the answer, so even a killed
        # service has logged every request it answered.
        svc.stop()
        lines = svc.audit.read_text(encoding="utf-8").splitlines()
        self.assertEqual(len(lines), len(cases) + 2)
        entries = [json.loads(line) for line in lines]
        self.assertEqual([e["status_code"] for e in entries], [c[5] for c in cases] + [501, 400])
        for e in entries:
            self.assertEqual(list(e), ["ts", "client_ip", "method", "tool_name", "case_id", "ok", "status_code",
                                       "elapsed_ms", "note"])
        self.assertEqual(entries[0]["method"], "ping")
        self.assertNotIn(TOKEN, svc.audit.read_text(encoding="utf-8"))
        self.assertEqual(oct(svc.audit.stat().st_mode & 0o777), "0o600")

    def test_tool_calls_are_audited_with_their_tool_and_case(self):
        vault = make_vault(self)
        svc = Service(self, vault)
        body = json.dumps({"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {
            "name": "search_case", "arguments": {"case_id": "c_red", "query": "张三"}}}).encode()
        status, reply = svc.request("POST", "/mcp", body, {"Authorization": "Bearer " + TOKEN,
                                                           "Content-Type": "application/json"})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(json.loads(reply)["result"]["content"][0]["text"])["hits"], [])
        svc.stop()
        entry = json.loads(svc.audit.read_text(encoding="utf-8"))
        self.assertEqual((entry["method"], entry["tool_name"], entry["case_id"], entry["ok"]),
                         ("tools/call", "search_case", "c_red", True))
        self.assertNotIn("张三", svc.audit.read_text(encoding="utf-8"))
        # Nothing of a request, the token or the case reaches standard error.
        self.assertEqual(svc.stderr, b"")

    def test_a_refused_body_gets_its_answer_not_a_reset(self):
        vault = make_vault(self)
        svc = Service(self, vault)
        big = b" " * (3 << 20)
        head = "{} /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n{}\r\n"
        cases = [("a body over the cap", "POST", "Authorization: Bearer " + TOKEN + "\r\n", b"413"),
                 ("a body without the token", "POST", "", b"401"),
                 ("a body on a method not served", "PUT", "Authorization: Bearer " + TOKEN + "\r\n", b"405")]
        for name, method, auth, status in cases:
            with self.subTest(name):
                reply = svc.raw(head.format(method, svc.port, len(big), auth).encode() + big)
                self.assertTrue(reply.startswith(b"HTTP/1.1 " + status + b" "), reply[:200])
                self.assertIn(b"\r\nConnection: close\r\n", reply)
        # The service still answers.
        self.assertEqual(svc.request("POST", "/mcp", PING, {"Authorization": "Bearer " + TOKEN})[0], 200)

    def test_the_service_ends_when_its_parent_is_gone(self):
        vault = make_vault(self)
        port = free_port()
        argv = server_argv(vault) + ["--transport", "http", "--port", str(port), "--token-stdin"]
        # A parent that starts the service, hands it the token and dies without clean-up.
        launcher = ("import json, subprocess, sys\n"
                    "p = subprocess.Popen(json.loads(sys.argv[1]), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,"
                    " stderr=subprocess.DEVNULL, start_new_session=True)\n"
                    "p.stdin.write(sys.argv[2].encode()); p.stdin.close()\n"
                    "import socket, time\n"
                    "for _ in range(1200):\n"
                    "    try:\n"
                    "        socket.create_connection(('127.0.0.1', int(sys.argv[3])), timeout=0.5).close(); break\n"
                    "    except OSError: time.sleep(0.1)\n"
                    "print(p.pid, flush=True)\n")
        out = subprocess.run([PYTHON, "-c", launcher, json.dumps(argv), json.dumps({"allow_lan": False,
                                                                                    "token": TOKEN}), str(port)],
                             cwd=vault.root, env=env(), capture_output=True, timeout=CHILD_TIMEOUT_SECONDS)
        pid = int(out.stdout.decode().strip())
        deadline = time.monotonic() + CHILD_TIMEOUT_SECONDS
        while not ended(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(ended(pid))

    def test_a_refused_start_says_why_on_one_line(self):
        vault = make_vault(self)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            cases = [([], b'{"allow_lan":false,"token":"' + TOKEN.encode() + b'"}', "无法监听 127.0.0.1:{}".format(port)),
                     ([], b'{"allow_lan":false,"token":"short"}', "标准输入中没有可用的鉴权令牌")]
            for extra, stdin, start in cases:
                with self.subTest(start):
                    proc = subprocess.run(server_argv(vault) + ["--transport", "http", "--port", str(port),
                                                                "--token-stdin"] + extra,
                                          input=stdin, cwd=vault.root, env=env(), capture_output=True,
                                          timeout=CHILD_TIMEOUT_SECONDS)
                    self.assertNotEqual(proc.returncode, 0)
                    err = proc.stderr.decode("utf-8")
                    self.assertTrue(err.startswith(start), err)
                    self.assertEqual(err.count("\n"), 1)
                    self.assertNotIn(TOKEN, err)


class HostRuleTest(unittest.TestCase):
    def test_only_ip_literals_of_our_port(self):
        sys.path.insert(0, str(RUNTIME))
        from core.mcp_server import HttpService
        cases = [("127.0.0.1:8765", True, True), ("127.0.0.2:8765", True, True), ("[::1]:8765", True, True),
                 ("192.168.1.23:8765", False, True), ("localhost:8765", True, True),
                 ("localhost:80", False, False), ("localhost.evil:8765", False, False),
                 ("kestrel.example:8765", False, False), ("127.0.0.1", False, False), ("127.0.0.1:80", False, False),
                 ("[fe80::1]:8765", False, False), ("", False, False), ("127.0.0.1:8765:1", False, False)]
        for host, loopback_only, with_lan in cases:
            with self.subTest(host):
                self.assertEqual(HttpService(None, TOKEN, 8765, False, None).host_allowed(host), loopback_only)
                self.assertEqual(HttpService(None, TOKEN, 8765, True, None).host_allowed(host), with_lan)


class LimitsTest(unittest.TestCase):
    def setUp(self):
        sys.path.insert(0, str(RUNTIME))
        import core.mcp_server as server
        self.server = server

    def test_idle_connections_are_closed_and_their_number_is_bounded(self):
        import threading
        server = self.server
        for name, value in (("REQUEST_TIMEOUT_SECONDS", 3.0), ("MAX_CONNECTIONS_PER_CLIENT", 3),
                            ("MAX_CONNECTIONS", 5)):
            self.addCleanup(setattr, server, name, getattr(server, name))
            setattr(server, name, value)
        service = server.HttpService(server.Server(os.devnull), TOKEN, 0, False, server.AuditLog(None))
        httpd = server.make_http_server(("127.0.0.1", 0), server.make_handler(service))
        service.port = httpd.server_address[1]
        threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        self.addCleanup(httpd.server_close)
        self.addCleanup(httpd.shutdown)

        def connect(source):
            s = socket.create_connection(("127.0.0.1", service.port), timeout=CHILD_TIMEOUT_SECONDS,
                                         source_address=(source, 0))
            self.addCleanup(s.close)
            s.sendall(b"POST /mcp HTTP/1.1\r\n")  # and nothing more
            return s

        # Three from one address, two more from another: the total is full.
        idle = [connect("127.0.0.1") for _ in range(3)] + [connect("127.0.0.2") for _ in range(2)]
        for name, source in (("a fourth from one address", "127.0.0.1"), ("one past the total", "127.0.0.3")):
            with self.subTest(name):
                self.assertEqual(connect(source).recv(1024), b"")  # closed unanswered
        # Silent connections are closed by the server, without an answer.
        for s in idle:
            self.assertEqual(s.recv(1024), b"")
        # Their places are free again.
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=CHILD_TIMEOUT_SECONDS)
        self.addCleanup(conn.close)
        conn.request("POST", "/mcp", body=PING, headers={"Authorization": "Bearer " + TOKEN})
        self.assertEqual(conn.getresponse().status, 200)

    def test_each_client_address_gets_its_own_bounded_rate(self):
        svc = self.server.HttpService(None, TOKEN, 8765, False, None)
        limit = self.server.RATE_LIMIT_REQUESTS
        self.assertEqual([svc.rate_ok("127.0.0.1") for _ in range(limit + 1)], [True] * limit + [False])
        self.assertTrue(svc.rate_ok("127.0.0.2"))

    def test_the_audit_log_is_rotated_at_its_size_bound(self):
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "mcp_audit.jsonl")
            log = self.server.AuditLog(path)
            entry = {"ts": "t", "client_ip": "127.0.0.1", "method": "ping", "tool_name": None, "case_id": None,
                     "ok": True, "status_code": 200, "elapsed_ms": 0, "note": None}
            old = self.server.AUDIT_ROTATE_BYTES
            self.server.AUDIT_ROTATE_BYTES = 1000
            self.addCleanup(setattr, self.server, "AUDIT_ROTATE_BYTES", old)
            for _ in range(30):
                log.write(entry)
            self.assertLessEqual(os.path.getsize(path), 1000)
            self.assertLessEqual(os.path.getsize(path + ".1"), 1000)
            self.assertEqual(json.loads(open(path).readline()), entry)


@unittest.skipUnless(shutil.which("node"), "node is needed for the SDK peer")
class SdkHttpPeerTest(unittest.TestCase):
    def test_the_sdk_calls_tools_over_streamable_http_and_sse(self):
        vault = make_vault(self)
        svc = Service(self, vault)
        calls = [{"name": "list_cases", "arguments": {}},
                 {"name": "read_page", "arguments": {"case_id": "c_red", "doc_id": "d_red", "page_no": 1}}]
        for transport, path in (("http", "/mcp"), ("sse", "/sse")):
            with self.subTest(transport):
                plan = {"transport": transport, "url": "http://127.0.0.1:{}{}".format(svc.port, path),
                        "token": TOKEN, "calls": calls}
                proc = subprocess.run(["node", str(PEER / "peer.mjs"), json.dumps(plan)], cwd=PEER,
                                      capture_output=True, timeout=CHILD_TIMEOUT_SECONDS)
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                transcript = json.loads(proc.stdout)
                self.assertEqual(transcript["tools"], ["list_cases", "list_documents", "search_case", "read_page"])
                self.assertEqual([r["isError"] for r in transcript["results"]], [False, False])
                page = json.loads(transcript["results"][1]["content"][0]["text"])
                self.assertIn("[人物_AB23]", page["text"])
                for original in ORIGINALS:
                    self.assertNotIn(original, proc.stdout.decode("utf-8"))
                # A wrong token does not connect.
                plan["token"] = "km_mcp_wrong"
                proc = subprocess.run(["node", str(PEER / "peer.mjs"), json.dumps(plan)], cwd=PEER,
                                      capture_output=True, timeout=CHILD_TIMEOUT_SECONDS)
                self.assertEqual(proc.returncode, 1, proc.stdout)


if __name__ == "__main__":
    unittest.main()
