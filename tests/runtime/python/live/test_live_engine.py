"""The live worker's engine over the real speech library: the configuration
records land where the library reads them (checked against the library's
own dump of what it read), the product path (silero, SenseVoice, CAM++) runs
whole with small models in the product's formats, and the voiceprint keeps
speakers apart and learns from the lawyer's reassignments."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(HERE))))
RUNTIME = os.path.join(ROOT, "resources", "runtime")
PACK = os.environ.get("KM_COURT_TEST_PACK", os.path.join(ROOT, "build-cache", "court_test_pack"))
FIXTURES = os.path.join(ROOT, "tests", "court", "fixture_models.py")

sys.path.insert(0, os.path.join(RUNTIME, "core"))
import court_live_worker as worker  # noqa: E402,F401 - sets the package path
from core import court_speech  # noqa: E402
from live.test_live_worker import frame, run_worker, spoken_frames  # noqa: E402

def read_lines(stream, n, timeout=60):
    """Up to `n` JSON lines from `stream`, fewer when it ends or stays quiet
    past the deadline (so a worker that says less fails the test, never
    hangs it)."""
    got = []

    def read():
        for _ in range(n):
            line = stream.readline()
            if not line:
                return
            got.append(json.loads(line))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout)
    return list(got)


HAVE_PACK = os.path.isfile(os.path.join(PACK, "engine.json"))
needs_pack = unittest.skipUnless(HAVE_PACK or os.environ.get("CI") == "true",
                                 "the court test pack is missing (make setup assembles it)")


def product_pack(tmp, text="好", threshold=0.8, merge_threshold=None):
    """The test pack's library and detector with the fixture recogniser and
    speaker model at the product's places, engine.json naming no stage."""
    pack = os.path.join(tmp, "acoustic_v2")
    shutil.copytree(os.path.join(PACK, "lib"), os.path.join(pack, "lib"))
    os.makedirs(os.path.join(pack, "models"))
    shutil.copy(os.path.join(PACK, "models", "silero_vad.onnx"), os.path.join(pack, "models"))
    subprocess.run([sys.executable, FIXTURES, "sense_voice", os.path.join(pack, "models", "sense_voice"), text],
                   check=True)
    subprocess.run([sys.executable, FIXTURES, "speaker", os.path.join(pack, "models", "campplus_zh_en.onnx")],
                   check=True)
    if threshold is not None:
        manifest = {"voiceprint_threshold": threshold}
        if merge_threshold is not None:
            manifest["voiceprint_merge_threshold"] = merge_threshold
        with open(os.path.join(pack, "engine.json"), "w") as f:
            json.dump(manifest, f)
    return pack


@needs_pack
class LibraryLayouts(unittest.TestCase):
    """With debug on, the library prints each configuration as it read it:
    every value we set must come back in its own field."""

    def test_the_library_reads_every_field_where_we_wrote_it(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        pack = product_pack(tmp, threshold=None)
        with open(os.path.join(pack, "engine.json"), "w") as f:
            f.write('{"num_threads": 3, "asr_language": "zh"}')
        script = (
            "import sys; sys.path.insert(0, %r)\n"
            "from core import court_speech as s\n"
            "p = %r; m = s.read_manifest(p); lib = s.load_speech_library(p)\n"
            "s.SileroVad(lib, p + '/models/silero_vad.onnx', debug=True)\n"
            "s.SenseVoiceRecognizer(lib, p, m, debug=True)\n"
            "s.CampplusVoiceprint(lib, p, m, debug=True)\n" % (RUNTIME, pack))
        proc = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace")[-2000:])
        dump = proc.stderr.decode("utf-8", "replace")
        models = os.path.join(pack, "models")
        for expected in [
            'silero_vad=SileroVadModelConfig(model="%s/silero_vad.onnx", threshold=0.5, min_silence_duration=0.5, '
            'min_speech_duration=0.25, max_speech_duration=20, window_size=512' % models,
            'sample_rate=16000, num_threads=1, provider="cpu", debug=True)',
            'feat_config=FeatureExtractorConfig(sampling_rate=16000, feature_dim=80',
            'sense_voice=OfflineSenseVoiceModelConfig(model="%s/sense_voice/model.int8.onnx", language="zh", '
            'use_itn=True)' % models,
            'tokens="%s/sense_voice/tokens.txt", num_threads=3, debug=True, provider="cpu", model_type=""' % models,
            'paraformer=OfflineParaformerModelConfig(model="")',
            'decoding_method="greedy_search"',
            'SpeakerEmbeddingExtractorConfig(model="%s/campplus_zh_en.onnx", num_threads=3, debug=True, '
            'provider="cpu")' % models,
        ]:
            self.assertIn(expected, dump)


@needs_pack
class ProductEngine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def args(self, pack):
        return ["--acoustic-dir", pack, "--db-path", os.path.join(self.tmp, "none.db"), "--case-id", "c",
                "--session-mode", "court"]

    def test_speech_in_two_voices_comes_back_through_sense_voice_and_campplus(self):
        pack = product_pack(self.tmp)
        low = ["-v", "en-us", "-p", "25"]
        high = ["-v", "en-us+f3", "-p", "80"]
        audio = (spoken_frames(self.tmp, "the court will now hear the case of smith against jones", low)
                 + spoken_frames(self.tmp, "the witness may step down", high)
                 + spoken_frames(self.tmp, "please state your name for the record", low))
        code, lines = run_worker(self.args(pack), audio + frame(worker.FRAME_END))
        self.assertEqual(code, 0)
        self.assertEqual(lines[0], {"event": "ready"})
        got = [(l["utterance_id"].rsplit("_", 1)[1], l["text"], l["speaker_id"], l["cluster_index"]) for l in lines[1:]]
        self.assertEqual(got, [("1", "好", "spk_1", 1), ("2", "好", "spk_2", 2), ("3", "好", "spk_1", 1)])
        # A worker started later never gives the same ids.
        _, again = run_worker(self.args(pack), spoken_frames(self.tmp, "the witness may step down", low)
                              + frame(worker.FRAME_END))
        self.assertNotIn(again[1]["utterance_id"], [l["utterance_id"] for l in lines[1:]])

    def test_offsets_count_from_the_session_start_across_pauses(self):
        pack = product_pack(self.tmp)
        first = spoken_frames(self.tmp, "the witness may step down")
        audio = first + frame(worker.FRAME_MIC_PAUSED) + spoken_frames(self.tmp, "the court is adjourned")
        code, lines = run_worker(self.args(pack), audio + frame(worker.FRAME_END))
        self.assertEqual(code, 0)
        offsets = [l["offset_sec"] for l in lines if l["event"] == "utterance"]
        self.assertEqual(len(offsets), 2)
        # The second sentence starts a second after the first frame past the
        # pause (the voice detector may open a little before the speech).
        first_seconds = first.count(b"KMPC") * 0.1
        self.assertGreater(offsets[1], first_seconds + 0.5)
        self.assertLess(offsets[1], first_seconds + 1.3)

    def test_an_engine_that_dies_mid_session_says_so_and_the_worker_ends(self):
        pack = product_pack(self.tmp)
        proc = subprocess.Popen([sys.executable, worker.__file__] + self.args(pack), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.kill)
        self.assertEqual(json.loads(proc.stdout.readline()), {"event": "ready"})
        children = subprocess.run(["ps", "-o", "pid=", "--ppid", str(proc.pid)], capture_output=True, text=True)
        engine = int(children.stdout.split()[0])
        os.kill(engine, signal.SIGSEGV)
        out, _ = proc.communicate(timeout=30)
        self.assertEqual([json.loads(l) for l in out.decode().splitlines()],
                         [{"event": "error", "message": "本地语音引擎异常退出 (signal 11)"}])
        self.assertNotEqual(proc.returncode, 0)

    def test_a_reassignment_that_makes_two_voices_one_merges_them_with_the_role_given(self):
        # The two voices stay apart at the pack's threshold (cosine ~0.5),
        # but a mean holding both lies within it of either (~0.87).
        pack = product_pack(self.tmp, merge_threshold=0.8)
        low = ["-v", "en-us", "-p", "25"]
        high = ["-v", "en-us+f3", "-p", "80"]
        role = json.dumps({"label": "我方", "role_category": "our_side", "speaker_id": "spk_1"},
                          ensure_ascii=False, separators=(",", ":")).encode()
        proc = subprocess.Popen([sys.executable, worker.__file__] + self.args(pack), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.kill)
        proc.stdin.write(spoken_frames(self.tmp, "the court will now hear the case of smith against jones", low)
                         + spoken_frames(self.tmp, "the witness may step down", high)
                         + spoken_frames(self.tmp, "please state your name for the record", high))
        proc.stdin.flush()
        lines = read_lines(proc.stdout, 4)
        self.assertEqual(len(lines), 4, lines)
        # The page reassigns the second line, by the id the worker gave it.
        move = json.dumps({"label": "我方", "role_category": "our_side", "target_speaker_id": "spk_1",
                           "utterance_id": lines[2]["utterance_id"]},
                          ensure_ascii=False, separators=(",", ":")).encode()
        out, _ = proc.communicate(frame(worker.FRAME_SPEAKER_ROLE, role) + frame(worker.FRAME_UTTERANCE_REASSIGN, move)
                                  + spoken_frames(self.tmp, "the witness may step down", high)
                                  + frame(worker.FRAME_END), timeout=120)
        self.assertEqual(proc.returncode, 0)
        lines += [json.loads(l) for l in out.decode().splitlines()]
        got = [(l["event"], l.get("speaker_id") or l.get("from_speaker_id"), l.get("into_speaker_id"), l.get("label"))
               for l in lines[1:]]
        self.assertEqual(got, [
            ("utterance", "spk_1", None, None), ("utterance", "spk_2", None, None), ("utterance", "spk_2", None, None),
            # The second line told to be our side's: the rest of that voice follows.
            ("speakers_merged", "spk_2", "spk_1", "我方"),
            ("utterance", "spk_1", None, None)])
        self.assertEqual(lines[4]["role_category"], "our_side")

    def test_a_model_that_cannot_load_is_named_and_the_input_still_drained(self):
        # The library aborts the process on a file that is no model at all:
        # the loading runs in a child, so the worker lives on to say which.
        aborted = "the speech library ended the worker while loading {} (signal 6)"
        cases = [
            ("asr", "sense_voice/model.int8.onnx", "placeholder", aborted),
            ("voiceprint", "campplus_zh_en.onnx", "placeholder", aborted),
            ("asr", "sense_voice/tokens.txt", None, "model file missing: {}"),
        ]
        for stage, name, content, reason in cases:
            with self.subTest(name=name):
                tmp = tempfile.mkdtemp(dir=self.tmp)
                pack = product_pack(tmp)
                path = os.path.join(pack, "models", name)
                if content is None:
                    os.remove(path)
                else:
                    with open(path, "w") as f:
                        f.write(content)
                audio = frame(worker.FRAME_AUDIO, bytes(6400)) * 200
                code, lines = run_worker(self.args(pack), audio + frame(worker.FRAME_END))
                self.assertEqual(code, 0)
                self.assertEqual(lines, [{"event": "error",
                                          "message": "本地语音引擎加载失败 (%s): %s" % (stage, reason.format(path))}])


class Clusters(unittest.TestCase):
    def test_voices_are_told_apart_and_reassignments_teach_them(self):
        c = court_speech.SpeakerClusters(0.8)
        a, a2, b = [1.0, 0.1, 0.0], [0.9, 0.2, 0.0], [0.0, 0.2, 1.0]
        self.assertEqual(c.identify(a)[:2], ("spk_1", 1))
        self.assertEqual(c.identify(b)[:2], ("spk_2", 2))
        sid, _, unit = c.identify(a2)
        self.assertEqual(sid, "spk_1")
        # The lawyer says that line was another speaker's: that voice now
        # finds the speaker named, also one the worker never made.
        c.remember("utt_3", sid, unit)
        c.reassign("utt_3", "spk_7")
        self.assertEqual(c.identify([0.9, 0.2, 0.0])[0], "spk_7")
        self.assertEqual(c.identify([1.0, 0.0, 0.0])[0], "spk_1")
        # Unknown utterances, an empty target and no embedding change nothing.
        c.reassign("utt_99", "spk_2")
        c.reassign("utt_3", "")
        self.assertIsNone(c.identify([0.0, 0.0, 0.0]))
        self.assertIsNone(c.identify(None))

    def test_speakers_whose_voices_come_to_match_are_merged(self):
        c = court_speech.SpeakerClusters(0.8, 0.8)
        a, b, b2 = [1.0, 0.0, 0.0], [0.6, 0.8, 0.0], [0.62, 0.78, 0.0]
        c.identify(a)
        c.identify(b)
        sid, _, unit = c.identify(b2)
        c.remember("utt_1", "spk_1", c._unit(a))
        c.remember("utt_3", sid, unit)
        self.assertEqual((sid, c.merges("spk_1")), ("spk_2", []))
        # One of the second voice's lines taught to the first: the first's
        # mean now lies within the threshold of the second, which is merged
        # into it with its remembered lines.
        c.reassign("utt_3", "spk_1")
        self.assertEqual(c.merges("spk_1"), [("spk_2", "spk_1")])
        self.assertEqual(c.merges("spk_1"), [])
        self.assertEqual(c.identify(b)[:2], ("spk_1", 1))
        self.assertEqual(c._utterances["utt_3"][0], "spk_1")
        # The merged speaker's id and index are never given again.
        self.assertEqual(c.identify([0.0, 0.0, 1.0])[:2], ("spk_3", 3))

    def test_what_a_merge_leaves_alone(self):
        a, b, b2 = [1.0, 0.0, 0.0], [0.6, 0.8, 0.0], [0.62, 0.78, 0.0]
        judge, ours = ("judge", "审判人员"), ("our_side", "我方")
        cases = [
            # Two speakers the lawyer gave different roles stay two.
            ("named apart", {"spk_1": judge, "spk_2": ours}, "spk_1", []),
            # The same role and label is one person to the page: merged.
            ("named alike", {"spk_1": ours, "spk_2": ours}, "spk_1", [("spk_2", "spk_1")]),
            ("one named", {"spk_1": judge}, "spk_1", [("spk_2", "spk_1")]),
            # Only speakers that match the one just taught are looked at.
            ("another taught", {}, "spk_3", []),
        ]
        for what, named, around, want in cases:
            with self.subTest(what):
                c = court_speech.SpeakerClusters(0.8, 0.8)
                c.identify(a)
                c.identify(b)
                sid, _, unit = c.identify(b2)
                c.identify([0.0, 0.0, 1.0])
                c.remember("utt_3", sid, unit)
                c.reassign("utt_3", "spk_1")
                self.assertEqual(c.merges(around, named), want)

    def test_a_chain_of_merges_keeps_the_roles_apart(self):
        # An unnamed speaker takes in our side's, then meets the judge's: the
        # judge stays apart, as our side's would have.
        c = court_speech.SpeakerClusters(0.95, 0.8)
        for v in ([1.0, 0.0, 0.0], [0.9, 0.3, 0.0], [0.9, -0.3, 0.0]):
            c.identify(v)
        self.assertEqual(len(c._speakers), 3)
        _, _, unit = c.identify([0.88, 0.35, 0.0])
        c.remember("utt_4", "spk_2", unit)
        c.reassign("utt_4", "spk_1")
        named = {"spk_2": ("our_side", "我方"), "spk_3": ("judge", "审判人员")}
        merged = c.merges("spk_1", named)
        self.assertEqual(merged[:1], [("spk_2", "spk_1")])
        self.assertNotIn("spk_3", [p[0] for p in merged])
        self.assertEqual(named["spk_2"], ("our_side", "我方"), "the caller's map is left as it was")

    def test_merging_asks_for_more_than_telling_by_default(self):
        # A speaker of one line taught one line of a voice 0.6 away: its mean
        # lies 0.89 from that voice, past 0.8 but short of the default 0.9.
        c = court_speech.SpeakerClusters(0.8)
        c.identify([1.0, 0.0, 0.0])
        c.identify([0.6, 0.8, 0.0])
        _, _, unit = c.identify([0.6, 0.8, 0.0])
        c.remember("utt_3", "spk_2", unit)
        c.reassign("utt_3", "spk_1")
        self.assertEqual(c.merges("spk_1"), [])

    def test_a_speaker_the_page_made_keeps_its_id_to_itself(self):
        c = court_speech.SpeakerClusters(0.8)
        c.identify([1.0, 0.0, 0.0])
        _, _, unit = c.identify([0.0, 1.0, 0.0])
        c.remember("utt_2", "spk_2", unit)
        c.reassign("utt_2", "spk_4")
        # A new voice is never given the id the page chose.
        self.assertEqual(c.identify([0.0, 0.0, 1.0])[0], "spk_5")
        self.assertEqual(c.identify([0.0, 1.0, 0.0])[0], "spk_4")

    def test_only_the_latest_utterances_are_remembered(self):
        c = court_speech.SpeakerClusters(0.5)
        for n in range(court_speech.REMEMBERED_UTTERANCES + 10):
            c.remember("utt_%d" % n, "spk_1", [1.0])
        self.assertEqual(len(c._utterances), court_speech.REMEMBERED_UTTERANCES)
        self.assertNotIn("utt_0", c._utterances)


if __name__ == "__main__":
    unittest.main()
