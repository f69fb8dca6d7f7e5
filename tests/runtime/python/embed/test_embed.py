"""The embedding job: the local vectors equal the back end's to the last bit
(the golden file made by its vectoriser), what is written and skipped, and
the remote provider's endpoint rules, key handling and model id."""

import hashlib
import json
import struct
import subprocess
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from support import PYTHON, REPO, RUNTIME, Vault

from core import semantic

GOLDEN = REPO / "tests" / "search" / "golden_vectors.json"
KEY = "sk-embed-SECRET-7731"
LOCAL = "local-legal-tfidf-256"

BLOCKS = ["甲方应于三日内付款", "借款合同 违约金 liquidated damages", "   ", "\n", "ラーメン"]


def golden():
    return json.loads(GOLDEN.read_text(encoding="utf-8"))


class GoldenVectorsTest(unittest.TestCase):
    def test_every_golden_vector_to_the_last_bit(self):
        doc = golden()
        self.assertEqual((doc["model_id"], doc["dimensions"]), (semantic.MODEL_ID, semantic.DIMENSIONS))
        self.assertGreater(len(doc["vectors"]), 20)
        for entry in doc["vectors"]:
            with self.subTest(text=entry["text"]):
                want = struct.pack("<256f", *entry["values"])
                self.assertEqual(semantic.vector_bytes(semantic.local_tfidf_vector(entry["text"])), want)

    def test_hand_worked_buckets(self):
        # The same values the back end's own tests check.
        cases = {"ab": {65: 1.0}, "中": {15: -1.0}, "中文": {160: 1.0}, "ABC": {198: -1.0},
                 "中文字": {32: 0.52057922, 51: 0.67675298, 160: 0.52057922}, "。，！": {}, "a": {}, "5": {},
                 "\u3000": {}, "": {}}
        for text, buckets in cases.items():
            with self.subTest(text=text):
                v = semantic.local_tfidf_vector(text)
                self.assertEqual({i for i, x in enumerate(v) if x != 0.0}, set(buckets))
                for i, x in buckets.items():
                    self.assertAlmostEqual(v[i], x, places=7)


def case_vault(test, level="byok"):
    vault = Vault(test)
    vault.add_case("c1")
    vault.add_case("c2")
    vault.execute("UPDATE cases SET security_level = ? WHERE id = 'c1'", (level,))
    vault.add_document("d1", "c1", title="合同", pages=[BLOCKS])
    vault.add_document("d2", "c2", title="其他", pages=[["乙方收到货款"]])
    return vault


def vectors(vault, model_id=LOCAL):
    with vault.connect() as conn:
        return {r[0]: r[1:] for r in conn.execute(
            "SELECT block_id, case_id, dimensions, vector_blob, content_hash FROM block_vectors "
            "WHERE model_id = ? ORDER BY block_id", (model_id,))}


def meta(vault):
    with vault.connect() as conn:
        return {r[0]: (r[1], r[2]) for r in conn.execute("SELECT model_id, dimensions, is_active FROM embedding_meta")}


class LocalEmbedTest(unittest.TestCase):
    def setUp(self):
        self.vault = case_vault(self)

    def embed(self, *extra):
        r = self.vault.run("embed", "--case-id", "c1", "--provider", "local_builtin", *extra)
        self.assertEqual(r.code, 0, r)
        return r.json

    def test_stores_the_back_ends_vectors_for_every_block_with_text(self):
        answer = self.embed()
        self.assertEqual(list(answer), ["case_id", "provider", "model_id", "dimensions", "total_blocks",
                                        "indexed_blocks", "skipped_cached", "elapsed_ms"])
        self.assertEqual({k: v for k, v in answer.items() if k != "elapsed_ms"},
                         {"case_id": "c1", "provider": "local_builtin", "model_id": LOCAL, "dimensions": 256,
                          "total_blocks": 4, "indexed_blocks": 4, "skipped_cached": 0})
        self.assertIsInstance(answer["elapsed_ms"], int)
        stored = vectors(self.vault)
        # Spaces only: no vector (the index status does not count it); a
        # line break counts there, so it is indexed, with a zero vector.
        self.assertEqual(sorted(stored), ["d1_p1_b0", "d1_p1_b1", "d1_p1_b3", "d1_p1_b4"])
        golden_bytes = {e["text"]: struct.pack("<256f", *e["values"]) for e in golden()["vectors"]}
        for block_id, text in (("d1_p1_b0", BLOCKS[0]), ("d1_p1_b1", BLOCKS[1]), ("d1_p1_b4", BLOCKS[4])):
            case_id, dims, blob, content_hash = stored[block_id]
            self.assertEqual((case_id, dims, len(blob)), ("c1", 256, 1024))
            self.assertEqual(blob, golden_bytes[text], text)
            self.assertEqual(content_hash, hashlib.sha256(text.encode("utf-8")).hexdigest())
        self.assertEqual(stored["d1_p1_b3"][2], bytes(1024))
        self.assertEqual(meta(self.vault), {LOCAL: (256, 1)})

    def test_unchanged_blocks_are_skipped_unless_forced(self):
        self.embed()
        self.vault.execute("UPDATE blocks SET content_text = '乙方已付清全部价款' WHERE id = 'd1_p1_b0'")
        self.vault.execute("UPDATE blocks SET content_text = '' WHERE id = 'd1_p1_b1'")
        cases = (((), {"total_blocks": 3, "indexed_blocks": 1, "skipped_cached": 2}),
                 ((), {"total_blocks": 3, "indexed_blocks": 0, "skipped_cached": 3}),
                 (("--force",), {"total_blocks": 3, "indexed_blocks": 3, "skipped_cached": 0}))
        for extra, counts in cases:
            with self.subTest(extra=extra, counts=counts):
                answer = self.embed(*extra)
                self.assertEqual({k: answer[k] for k in counts}, counts)
        stored = vectors(self.vault)
        # The emptied block's old vector is gone; the edited one is current.
        self.assertNotIn("d1_p1_b1", stored)
        self.assertEqual(stored["d1_p1_b0"][2],
                         semantic.vector_bytes(semantic.local_tfidf_vector("乙方已付清全部价款")))

    def test_only_the_named_case_is_written_and_an_unknown_case_is_refused(self):
        self.embed()
        self.assertEqual({v[0] for v in vectors(self.vault).values()}, {"c1"})
        r = self.vault.run("embed", "--case-id", "nope")
        self.assertEqual((r.code, r.stdout, r.stderr.strip()), (2, "", "案件不存在: nope"), r)

    def test_the_local_model_becomes_the_only_active_one(self):
        self.vault.execute("INSERT INTO embedding_meta (model_id, dimensions, is_active, created_at) "
                           "VALUES ('older-model', 768, 1, '2999-01-01 00:00:00')")
        self.embed()
        self.assertEqual(meta(self.vault), {LOCAL: (256, 1), "older-model": (768, 0)})

    def test_a_block_edited_while_vectors_are_made_gets_the_vector_of_its_new_text(self):
        # The vectors are made outside the write transaction; the write
        # re-reads the texts, so an edit in between is never stored under an
        # old vector (local: made again; remote: left for the next run).
        from core import embed
        cases = ((True, {"d1_p1_b0": semantic.vector_bytes(semantic.local_tfidf_vector("乙方付清价款"))}),
                 (False, {}))
        for local, want in cases:
            with self.subTest(local=local):
                model_id = LOCAL if local else "openai_compatible:m"
                _, plan = embed._plan(str(self.vault.db), "c1", model_id, True)
                for _, digest, text in plan.todo:
                    plan.vectors[digest] = embed._local_entry(text)
                self.vault.execute("UPDATE blocks SET content_text = ? WHERE id = 'd1_p1_b0'",
                                   ("乙方付清价款" if local else "乙方付清尾款",))
                total, indexed, skipped, dims = embed._write(str(self.vault.db), "c1", model_id, plan, local, True)
                self.assertEqual((total, indexed, skipped, dims), (4, 4 if local else 3, 0, 256))
                stored = vectors(self.vault, model_id)
                if local:
                    self.assertEqual(stored["d1_p1_b0"][2], want["d1_p1_b0"])
                else:
                    self.assertNotIn("d1_p1_b0", stored)

    def test_local_vectors_use_no_network_and_do_not_read_standard_input(self):
        # Every socket refused, and standard input a pipe that is never
        # written or closed: the job must finish all the same.
        script = ("import socket, sys\n"
                  "def refuse(*a, **k):\n"
                  "    raise SystemExit('network used')\n"
                  "socket.socket = refuse\nsocket.create_connection = refuse\nsocket.getaddrinfo = refuse\n"
                  "from core.cli import main\n"
                  "sys.exit(main(sys.argv[1:]))\n")
        argv = [PYTHON, "-c", script, "--db", str(self.vault.db), "embed", "--case-id", "c1"]
        env = {"PYTHONPATH": str(RUNTIME), "PYTHONUTF8": "1", "PYTHONIOENCODING": "utf-8"}
        proc = subprocess.Popen(argv, cwd=self.vault.root, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # The answer and any failure line fit in the pipes' buffers, so
            # waiting before reading cannot block the child.
            proc.wait(timeout=60)
            out, err = proc.stdout.read(), proc.stderr.read()
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.stdin.close()
            proc.stdout.close()
            proc.stderr.close()
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(json.loads(out)["indexed_blocks"], 4)


class FakeEmbeddings:
    """An OpenAI-compatible /embeddings endpoint on 127.0.0.1 in the test's
    own process: records each request and answers with `reply(body)`'s
    vectors, or (status, body) for an error answer."""

    def __init__(self, test, reply):
        self.requests = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)))
                outer.requests.append({"path": self.path, "auth": self.headers.get("Authorization"), "body": body})
                answer = reply(body)
                if isinstance(answer, tuple):
                    status, doc = answer
                else:
                    # Listed in reverse: the index puts them back in order.
                    status, doc = 200, {"object": "list", "data": [
                        {"object": "embedding", "index": i, "embedding": v} for i, v in reversed(list(enumerate(answer)))]}
                raw = json.dumps(doc).encode("utf-8")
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


def three_dims(body):
    return [[float(len(t)), 1.0, 0.5] for t in body["input"]]


class RemoteEmbedTest(unittest.TestCase):
    def setUp(self):
        self.vault = case_vault(self, level="local_only")

    def remote(self, base_url, *extra, key=KEY, model="bge-m3"):
        args = ["embed", "--case-id", "c1", "--provider", "openai_compatible", "--model", model,
                "--base-url", base_url, *extra]
        if key is None:
            return self.vault.run(*args)
        return self.vault.run(*args, "--config-stdin", stdin={"api_key": key})

    def test_remote_vectors_keep_their_own_model_id_and_never_replace_the_local_index(self):
        local = self.vault.run("embed", "--case-id", "c1")
        self.assertEqual(local.code, 0, local)
        fake = FakeEmbeddings(self, three_dims)
        r = self.remote(fake.base_url)
        self.assertEqual(r.code, 0, r)
        self.assertEqual({k: v for k, v in r.json.items() if k != "elapsed_ms"},
                         {"case_id": "c1", "provider": "openai_compatible", "model_id": "openai_compatible:bge-m3",
                          "dimensions": 3, "total_blocks": 4, "indexed_blocks": 4, "skipped_cached": 0})
        self.assertNotIn(KEY, r.stdout + r.stderr)
        (request,) = fake.requests
        self.assertEqual((request["path"], request["auth"]), ("/v1/embeddings", "Bearer " + KEY))
        self.assertEqual(request["body"], {"model": "bge-m3", "input": [BLOCKS[0], BLOCKS[1], BLOCKS[3], BLOCKS[4]]})
        stored = vectors(self.vault, "openai_compatible:bge-m3")
        self.assertEqual(stored["d1_p1_b0"][1:3], (3, struct.pack("<3f", 9.0, 1.0, 0.5)))
        self.assertEqual(meta(self.vault), {LOCAL: (256, 1), "openai_compatible:bge-m3": (3, 0)})
        self.assertEqual(len(vectors(self.vault)), 4, "the local vectors stay")
        again = self.remote(fake.base_url)
        self.assertEqual((again.json["indexed_blocks"], again.json["skipped_cached"], len(fake.requests)), (0, 4, 1))

    def test_a_remote_run_on_a_case_never_indexed_leaves_the_local_model_named(self):
        # The index status falls back to the first stored vector's model when
        # no model is active; a remote-only run must not make it report an
        # index the search never reads.
        fake = FakeEmbeddings(self, three_dims)
        r = self.remote(fake.base_url)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(meta(self.vault), {LOCAL: (256, 1), "openai_compatible:bge-m3": (3, 0)})
        self.assertEqual(vectors(self.vault), {}, "no local vector was made")
        local = self.vault.run("embed", "--case-id", "c1")
        self.assertEqual((local.code, local.json["indexed_blocks"]), (0, 4), local)
        self.assertEqual(meta(self.vault), {LOCAL: (256, 1), "openai_compatible:bge-m3": (3, 0)})

    def test_endpoints_the_case_level_forbids_are_refused_before_any_request(self):
        fake = FakeEmbeddings(self, three_dims)
        cases = (("local_only", "http://models.example.invalid/v1"),
                 ("on_premise", "https://models.example.invalid/v1"),
                 ("local_only", "ftp://127.0.0.1/v1"))
        for level, url in cases:
            with self.subTest(level=level, url=url):
                self.vault.execute("UPDATE cases SET security_level = ? WHERE id = 'c1'", (level,))
                r = self.remote(url)
                self.assertEqual((r.code, r.stdout), (2, ""), r)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r)
                self.assertNotIn(KEY, r.stderr)
        self.assertEqual(fake.requests, [])
        self.assertEqual(vectors(self.vault, "openai_compatible:bge-m3"), {})

    def test_failures_write_nothing_and_never_show_the_key(self):
        cases = (("HTTP 500", lambda body: (500, {"error": "echo " + KEY})),
                 ("wrong count", lambda body: three_dims(body)[:1]),
                 ("not finite", lambda body: (200, {"data": [{"index": i, "embedding": [1.0, "x"]}
                                                             for i in range(len(body["input"]))]})),
                 ("too large for a float", lambda body: [[1e39, 0.0] for _ in body["input"]]),
                 ("uneven dims", lambda body: [[1.0] * (i + 1) for i in range(len(body["input"]))]))
        for label, reply in cases:
            with self.subTest(label):
                fake = FakeEmbeddings(self, reply)
                r = self.remote(fake.base_url)
                self.assertEqual((r.code, r.stdout), (2, ""), r)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r)
                self.assertNotIn(KEY, r.stderr)
        self.assertEqual(vectors(self.vault, "openai_compatible:bge-m3"), {})
        self.assertEqual(meta(self.vault), {})

    def test_refused_arguments_and_configuration(self):
        fake = FakeEmbeddings(self, three_dims)
        runs = (
            ("unknown provider", self.vault.run("embed", "--case-id", "c1", "--provider", "other")),
            ("empty provider", self.vault.run("embed", "--case-id", "c1", "--provider", "")),
            ("no base url", self.vault.run("embed", "--case-id", "c1", "--provider", "openai_compatible",
                                           "--model", "m")),
            ("no model", self.vault.run("embed", "--case-id", "c1", "--provider", "openai_compatible",
                                        "--base-url", fake.base_url)),
            ("stdin not JSON", self.vault.run("embed", "--case-id", "c1", "--config-stdin", stdin=KEY)),
            ("key not text", self.vault.run("embed", "--case-id", "c1", "--config-stdin", stdin={"api_key": 5})),
            ("key with a line break", self.remote(fake.base_url, key=KEY + "\nX-Evil: 1")),
        )
        for label, r in runs:
            with self.subTest(label):
                self.assertEqual((r.code, r.stdout), (2, ""), r)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r)
                self.assertNotIn(KEY, r.stderr)
        self.assertEqual(fake.requests, [])


if __name__ == "__main__":
    unittest.main()
