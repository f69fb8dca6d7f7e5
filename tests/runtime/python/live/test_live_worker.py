"""The live worker as the back end runs it: strict option pairs, frames read
to the end whatever happens, and the correction of each utterance by a local
model endpoint, which must be a loopback host. The engine's stages are
tested in test_live_engine.py, suggestions in test_live_enrich.py, and the
whole path through the back end in tests/court/live_engine_test.cpp."""

import array
import http.server
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))))
WORKER = os.path.join(ROOT, "resources", "runtime", "core", "court_live_worker.py")
PACK = os.environ.get("KM_COURT_TEST_PACK", os.path.join(ROOT, "build-cache", "court_test_pack"))

sys.path.insert(0, os.path.dirname(WORKER))
import court_live_worker as worker  # noqa: E402
from core import court_enrich, court_speech  # noqa: E402


def frame(ftype, payload=b""):
    return b"KMPC" + bytes([ftype, 0, 0, 0]) + struct.pack("<I", len(payload)) + payload


def run_worker(args, stdin):
    proc = subprocess.run([sys.executable, WORKER] + args, input=stdin, capture_output=True, timeout=120)
    return proc.returncode, [json.loads(line) for line in proc.stdout.decode("utf-8").splitlines()]


def spoken_frames(tmp, text, voice=("-v", "en-us", "-p", "25")):
    """espeak-ng speech at 16 kHz (espeak's 22,050 Hz taken linearly), with
    a second of silence around it, as audio frames."""
    wav = os.path.join(tmp, "s.wav")
    subprocess.run(["espeak-ng", *voice, "-s", "140", "-w", wav, text], check=True)
    with wave.open(wav) as w:
        rate = w.getframerate()
        pcm = array.array("h")
        pcm.frombytes(w.readframes(w.getnframes()))
    out = array.array("f", [0.0] * 16000)
    pos, step = 0.0, rate / 16000.0
    while pos < len(pcm) - 1:
        i = int(pos)
        out.append((pcm[i] + (pcm[i + 1] - pcm[i]) * (pos - i)) / 32768.0)
        pos += step
    out.extend([0.0] * 16000)
    data = b""
    for k in range(0, len(out) - 1600, 1600):
        data += frame(worker.FRAME_AUDIO, out[k:k + 1600].tobytes())
    return data


class FakeModel(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        FakeModel.requests.append((self.path, body))
        content = json.dumps({"corrected_text": "The court will now hear Smith v. Jones.", "suggestion": "",
                              "basis": []})
        answer = json.dumps({"choices": [{"message": {"content": content}}]})
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer.encode())

    def log_message(self, *args):
        pass


class ArgvAndFrames(unittest.TestCase):
    def test_options_are_strict_pairs(self):
        base = ["--acoustic-dir", "a", "--db-path", "b", "--session-mode", "court"]
        cases = [
            (base + ["--case-id", "--session-mode"], {"--case-id": "--session-mode"}),
            (base + ["--case-id", "-x"], {"--case-id": "-x"}),
            (base + ["--case-id", "c", "--llm-base-url", "u", "--llm-model", "m"], {"--llm-model": "m"}),
        ]
        for argv, want in cases:
            got = worker.parse_argv(argv)
            for k, v in want.items():
                self.assertEqual(got[k], v)
        refused = [
            (base + ["--case-id"], "options come in pairs"),
            (base + ["--case", "c"], "unknown option: --case"),
            (base + ["--case-id", "c", "--case-id", "d"], "repeated option: --case-id"),
            (["--case-id", "c"], "missing option: --acoustic-dir"),
            (["--acoustic-dir", "a", "--db-path", "b", "--case-id", "c", "--session-mode", "trial"],
             "unknown session mode: trial"),
        ]
        for argv, text in refused:
            with self.assertRaises(worker.UsageError) as ctx:
                worker.parse_argv(argv)
            self.assertEqual(str(ctx.exception), text)

    def test_input_is_read_to_its_end_after_a_bad_frame(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        args = ["--acoustic-dir", os.path.join(tmp, "none"), "--db-path", "x", "--case-id", "c",
                "--session-mode", "court"]
        # A frame with a wrong magic, then 4 MiB the worker must still drain
        # (the back end's writer would otherwise meet a closed pipe).
        code, lines = run_worker(args, b"KMPX" + frame(worker.FRAME_MIC_PAUSED)[4:] + b"\0" * (4 << 20))
        self.assertEqual(code, 0)
        self.assertEqual([l["event"] for l in lines], ["error", "error"])
        self.assertEqual(lines[1]["message"], "语音输入帧格式错误: bad frame magic")

    def test_wipe_overwrites_in_place(self):
        b = bytearray(b"secret audio")
        a = array.array("f", [0.5, -0.25])
        court_speech.wipe(b)
        court_speech.wipe(a)
        self.assertEqual(b, bytearray(len(b)))
        self.assertEqual(list(a), [0.0, 0.0])

    def test_merged_speakers_keep_the_role_either_was_given(self):
        class Engine:
            """Reassignments recorded; the merges the voiceprint reports."""

            def __init__(self):
                self.calls, self.pairs = [], []

            def reassign(self, utterance_id, target):
                self.calls.append(("reassign", utterance_id, target))

            def merges(self, around, named=None):
                self.calls.append(("merges", around, named))
                pairs, self.pairs = self.pairs, []
                return pairs

        class Lines:
            def __init__(self):
                self.data = b""

            def write(self, b):
                self.data += b

            def flush(self):
                pass

        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        lines, engine = Lines(), Engine()
        opts = {"--db-path": os.path.join(tmp, "none.db"), "--case-id": "c", "--session-mode": "court"}
        session = worker.Session(opts, worker.Output(lines), engine)

        def control(ftype, **obj):
            session.on_control(ftype, json.dumps(obj).encode())

        control(worker.FRAME_SPEAKER_ROLE, label="审判人员", role_category="judge", speaker_id="spk_1")
        control(worker.FRAME_SPEAKER_ROLE, label="我方", role_category="our_side", speaker_id="spk_2")
        # Set back to unassigned: no role any more, so never kept apart.
        control(worker.FRAME_SPEAKER_ROLE, label="", role_category="unassigned", speaker_id="spk_1")
        control(worker.FRAME_SPEAKER_ROLE, label="x", role_category="judge", speaker_id="")
        engine.pairs = [("spk_2", "spk_1")]
        control(worker.FRAME_UTTERANCE_REASSIGN, label="", role_category="", target_speaker_id="spk_1",
                utterance_id="utt_3")
        # A target of no id is no reassignment.
        control(worker.FRAME_UTTERANCE_REASSIGN, target_speaker_id="", utterance_id="utt_4")
        self.assertEqual(engine.calls, [("reassign", "utt_3", "spk_1"),
                                        ("merges", "spk_1", {"spk_2": ("our_side", "我方")})])
        self.assertEqual([json.loads(l) for l in lines.data.decode().splitlines()], [
            {"event": "speakers_merged", "from_speaker_id": "spk_2", "into_speaker_id": "spk_1",
             "role_category": "our_side", "label": "我方"}])
        # The kept speaker holds the role from now on: its lines are our side's.
        self.assertEqual(session.roles, {"spk_1": ("our_side", "我方")})


@unittest.skipUnless(os.path.isfile(os.path.join(PACK, "engine.json")) or os.environ.get("CI") == "true",
                     "the court test pack is missing (make setup assembles it)")
class Enrichment(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        FakeModel.requests = []
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeModel)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.shutdown)
        self.audio = spoken_frames(self.tmp, "the court will now hear the case of smith against jones")

    def args(self, url):
        return ["--acoustic-dir", PACK, "--db-path", os.path.join(self.tmp, "none.db"), "--case-id", "c",
                "--session-mode", "meeting", "--llm-base-url", url, "--llm-model", "gemma-test"]

    def test_each_utterance_is_corrected_by_the_local_model(self):
        url = "http://127.0.0.1:%d/v1" % self.server.server_address[1]
        # The end of input waits briefly for the correction under way.
        code, lines = run_worker(self.args(url), self.audio + frame(worker.FRAME_MIC_PAUSED))
        self.assertEqual(code, 0)
        events = [l["event"] for l in lines]
        self.assertEqual(events[:2], ["ready", "utterance"])
        utterance = lines[1]
        self.assertEqual(utterance["text"], "the court will now hear the case of smith against jones")
        enriched = [l for l in lines if l["event"] == "utterance_enriched"]
        self.assertEqual(len(FakeModel.requests), 1)
        path, body = FakeModel.requests[0]
        self.assertEqual(path, "/v1/chat/completions")
        self.assertEqual(body["model"], "gemma-test")
        self.assertIn("发言：" + utterance["text"], body["messages"][-1]["content"])
        self.assertEqual(enriched, [{
            "event": "utterance_enriched", "utterance_id": utterance["utterance_id"],
            "corrected_text": "The court will now hear Smith v. Jones.",
            "response_suggestion": {"text": "", "basisRefs": []},
        }])

    def test_a_remote_model_host_is_never_contacted(self):
        code, lines = run_worker(self.args("http://192.0.2.1:%d/v1" % self.server.server_address[1]), self.audio)
        self.assertEqual(code, 0)
        self.assertEqual(lines[0], {"event": "error", "message": "本地模型地址不是本机地址，已停用实时校对: 192.0.2.1"})
        self.assertEqual([l["event"] for l in lines[1:]], ["ready", "utterance"])
        self.assertEqual(FakeModel.requests, [])


class Recorder:
    def __init__(self):
        self.events = []

    def emit(self, obj):
        self.events.append(obj)

    def error(self, message):
        self.events.append({"event": "error", "message": message})


class ExitBudget(unittest.TestCase):
    """The back end kills the worker 0.4 s after the end frame: corrections
    under way are waited for only within what the last segment left."""

    def test_corrections_are_waited_for_only_within_the_exit_budget(self):
        class Enricher:
            waits = []

            def drain(self, timeout):
                self.waits.append(timeout)

        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        opts = worker.parse_argv(["--acoustic-dir", tmp, "--db-path", os.path.join(tmp, "x.db"), "--case-id", "c",
                                  "--session-mode", "court"])
        session = worker.Session(opts, Recorder(), None)
        session.enricher = Enricher()
        now = time.monotonic()
        session.finish(now - 1.0)  # the last segment took the whole budget
        session.finish(now)
        session.finish(None)  # the input ended without an end frame
        waits = session.enricher.waits
        self.assertEqual(len(waits), 2)
        self.assertLessEqual(waits[0], worker.ENRICH_DRAIN_S)
        self.assertGreater(waits[0], 0)
        self.assertEqual(waits[1], worker.ENRICH_DRAIN_S)


class RedirectsAreRefused(unittest.TestCase):
    """A loopback endpoint answering with a redirect must not carry the
    transcript anywhere else, whatever the redirect code."""

    def test_no_redirect_is_followed(self):
        hits = []

        class Other(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.answer()

            def do_POST(self):
                self.answer()

            def answer(self):
                hits.append(self.path)
                body = json.dumps({"choices": [{"message": {"content": "FROM OTHER HOST"}}]}).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        other = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Other)
        threading.Thread(target=other.serve_forever, daemon=True).start()
        self.addCleanup(other.shutdown)
        for code in (301, 302, 303, 307, 308):
            with self.subTest(code=code):
                class Redirect(http.server.BaseHTTPRequestHandler):
                    def do_POST(self):
                        self.send_response(code)
                        self.send_header("Location", "http://127.0.0.2:%d/x" % other.server_address[1])
                        self.send_header("Content-Length", "0")
                        self.end_headers()

                    def log_message(self, *args):
                        pass

                redir = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Redirect)
                threading.Thread(target=redir.serve_forever, daemon=True).start()
                self.addCleanup(redir.shutdown)
                out = Recorder()
                enricher = court_enrich.Enricher("http://127.0.0.1:%d/v1" % redir.server_address[1], "m", out)
                enricher.submit("utt_1", "hello")
                enricher.drain(5)
                self.assertEqual(hits, [])
                self.assertEqual(out.events, [])


if __name__ == "__main__":
    unittest.main()
