"""The media engine as a real child against a local stand-in for the
transcription service: timed segments into blocks and pages, the request
it sends, every failure an item failure (exit 3, never the batch-pausing
6), and the cached answer of a resumed run."""

import shutil
import subprocess
import unittest

from engines.harness import ASR_KEY, MEDIA, FakeService, Workspace, assert_no_keys, config, run_engine

AUDIO = b"ID3\x03\x00\x00\x00\x00\x00\x00" + bytes(range(256)) * 8

SEGMENTS = {
    "text": "原告：我方已交货。被告：尚未收到。",
    "duration": 400.5,
    "segments": [
        {"id": 0, "start": 0.0, "end": 3.2, "text": " <|zh|>原告：我方已交货。"},
        {"id": 1, "start": 3.2, "end": 6.75, "text": "被告：尚未收到。"},
        {"id": 2, "start": 301.0, "end": 305.5, "text": "审判长：休庭。"},
    ],
}


def make_mp4(path):
    """Two seconds of a 440 Hz tone under a black picture, as a phone or a
    camera writes an MP4."""
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                    "-f", "lavfi", "-i", "color=c=black:s=64x64:d=2", "-shortest", "-c:v", "mpeg4", "-c:a", "aac",
                    str(path)], check=True, timeout=120, capture_output=True)
    return path


def make_amr(path, frames=100):
    """Two seconds of AMR-NB (the phone recorders' format) written frame by
    frame: this machine's ffmpeg decodes AMR but has no encoder for it. Each
    frame is mode 7 (12.2 kbit/s): a header byte and 31 bytes of speech bits."""
    import random

    rnd = random.Random(7)
    data = b"#!AMR\n" + b"".join(b"\x3c" + bytes(rnd.randrange(256) for _ in range(31)) for _ in range(frames))
    path.write_bytes(data)
    return path


class TranscriptionTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)
        self.src = self.ws.path("庭审录音.mp3")
        self.src.write_bytes(AUDIO)

    def test_segments_become_timed_blocks_on_pages_of_five_minutes(self):
        service = FakeService(self, lambda request: (200, SEGMENTS))
        run = run_engine(MEDIA, self.src, self.ws.root / "run",
                         cfg=config(level="local_only", asr_url=service.url))
        self.assertEqual(run.code, 0, run)

        (request,) = service.requests
        self.assertEqual(request["path"], "/v1/audio/transcriptions")
        self.assertEqual(request["headers"]["Authorization"], "Bearer " + ASR_KEY)
        self.assertTrue(request["headers"]["Content-Type"].startswith("multipart/form-data; boundary="))
        self.assertIn(AUDIO, request["body"])
        self.assertIn(b'name="model"\r\n\r\nspeech-model\r\n', request["body"])
        self.assertIn(b'filename="', request["body"])

        doc = run.document()
        self.assertEqual((doc["file_type"], doc["doc_type"], doc["duration_ms"]), ("audio", "audio_evidence", 400500))
        pages = run.pages()
        self.assertEqual([[(b["timestamp_start_ms"], b["timestamp_end_ms"], b["content_text"]) for b in blocks[:-1]]
                          for _, blocks in pages],
                         [[(0, 3200, "原告：我方已交货。"), (3200, 6750, "被告：尚未收到。")],
                          [(301000, 305500, "审判长：休庭。")]])
        for page, blocks in pages:
            self.assertEqual((page["method"], page["image"], page["printed_page_label"]), ("asr", None, None))
            self.assertIsNone(blocks[0]["bbox"])
        self.assertIn("00:05:01", pages[1][0]["layout_overview"])
        self.assertEqual(run.kinds, ["init", "page_started", "page_done", "page_done", "qa_completed"])
        self.assertEqual([(e["page"], e["total"]) for e in run.events if e["event"] == "page_done"], [(1, 2), (2, 2)])
        assert_no_keys(self, run)

    def test_untimed_text_answers(self):
        cases = [(200, {"text": "证人：我当时在场。"}), (200, "证人：我当时在场。".encode("utf-8"))]
        for status, body in cases:
            with self.subTest(body=type(body).__name__):
                service = FakeService(self, lambda request, body=body: (status, body))
                run = run_engine(MEDIA, self.src, self.ws.root / "run", cfg=config(asr_url=service.url))
                self.assertEqual(run.code, 0, run)
                ((_, blocks),) = run.pages()
                self.assertEqual([(b["timestamp_start_ms"], b["content_text"]) for b in blocks[:-1]],
                                 [(None, "证人：我当时在场。")])

    def test_a_service_without_timed_output_is_asked_again_for_text(self):
        def respond(request):
            if b"verbose_json" in request["body"]:
                return 400, {"error": {"message": "response_format verbose_json is not supported"}}
            return 200, {"text": "只有文字。"}

        service = FakeService(self, respond)
        run = run_engine(MEDIA, self.src, self.ws.root / "run", cfg=config(asr_url=service.url))
        self.assertEqual(run.code, 0, run)
        self.assertEqual(len(service.requests), 2)
        self.assertEqual(run.text(), "只有文字。")

    def test_failures_are_item_failures(self):
        def echo(status):
            return lambda request: (status, {"error": request["headers"].get("Authorization", "")})

        cases = [
            # (level, ASR base URL or a responder, category)
            ("byok", "", "ASR_NOT_CONFIGURED"),
            ("local_only", "https://asr.example.com/v1", "ASR_ENDPOINT_REFUSED"),
            ("local_only", "http://192.168.3.9:9000/v1", "ASR_ENDPOINT_REFUSED"),
            ("on_premise", "https://asr.example.com/v1", "ASR_ENDPOINT_REFUSED"),
            ("byok", echo(401), "ASR_AUTH_FAILED"),
            ("byok", echo(402), "ASR_QUOTA_EXHAUSTED"),
            ("byok", echo(404), "ASR_REQUEST_REFUSED"),
            ("byok", echo(503), "ASR_NETWORK_ERROR"),
        ]
        for level, endpoint, category in cases:
            with self.subTest(level=level, category=category):
                service = None
                if callable(endpoint):
                    service = FakeService(self, endpoint)
                    endpoint = service.url
                out = self.ws.root / "run"
                out.mkdir(exist_ok=True)
                (out / "blocks.jsonl").write_text("stale\n")
                run = run_engine(MEDIA, self.src, out, cfg=config(level=level, asr_url=endpoint))
                self.assertEqual((run.code, run.error()["error_category"]), (3, category), run)
                self.assertFalse((out / "blocks.jsonl").exists())
                self.assertTrue(run.stderr.strip())
                assert_no_keys(self, run)

    @unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg is not installed (scripts/debian-packages.txt lists it)")
    def test_video_and_amr_recordings_are_sent_as_mp3_extracted_by_ffmpeg(self):
        cases = [("监控录像.mp4", make_mp4, "video", "video_evidence"),
                 ("手机录音.amr", make_amr, "audio", "audio_evidence")]
        for name, make, file_type, doc_type in cases:
            with self.subTest(name):
                service = FakeService(self, lambda request: (200, SEGMENTS))
                src = make(self.ws.path(name))
                run = run_engine(MEDIA, src, self.ws.root / ("run-" + name), cfg=config(asr_url=service.url))
                self.assertEqual(run.code, 0, run)
                (request,) = service.requests
                body = request["body"]
                # What went out is the MP3 ffmpeg made, not the container.
                self.assertIn(('filename="' + src.stem + '.mp3"').encode("utf-8"), body)
                self.assertIn(b"Content-Type: audio/mpeg", body)
                self.assertNotIn(src.read_bytes()[:64], body)
                doc = run.document()
                self.assertEqual((doc["file_type"], doc["doc_type"]), (file_type, doc_type))
                self.assertIn("原告：我方已交货。", run.text())
                self.assertIn("审判长：休庭。", run.text())
                assert_no_keys(self, run)

    @unittest.skipIf(shutil.which("ffmpeg"), "ffmpeg is installed: video audio is extracted")
    def test_video_without_ffmpeg_fails_clearly(self):
        service = FakeService(self, lambda request: (200, SEGMENTS))
        src = self.ws.path("监控.mp4")
        src.write_bytes(b"\x00\x00\x00\x18ftypmp42" + bytes(64))
        run = run_engine(MEDIA, src, self.ws.root / "run", cfg=config(asr_url=service.url))
        self.assertEqual((run.code, run.error()["error_category"]), (3, "MEDIA_NEEDS_FFMPEG"), run)
        self.assertEqual(service.requests, [])

    def test_resume_reuses_the_answer_of_the_same_recording_only(self):
        service = FakeService(self, lambda request: (200, SEGMENTS))
        cfg = config(asr_url=service.url)
        out = self.ws.root / "run"
        other = self.ws.path("另一段.mp3")
        other.write_bytes(AUDIO + b"more")
        cases = [
            # (source, --resume, requests made by this run)
            (self.src, False, 1),
            (self.src, True, 0),
            (other, True, 1),
            (other, False, 1),
        ]
        for src, resume, requests in cases:
            with self.subTest(src=src.name, resume=resume):
                before = len(service.requests)
                run = run_engine(MEDIA, src, out, cfg=cfg, extra=["--resume"] if resume else [])
                self.assertEqual(run.code, 0, run)
                self.assertEqual(len(service.requests) - before, requests)
                self.assertEqual(run.report()["answer_cached"], requests == 0)
                self.assertEqual(run.document()["source_name"], src.name)


if __name__ == "__main__":
    unittest.main()
