"""Fixtures for the engine tests: the engines run as real child processes
the way the back end runs them (configuration on standard input, event
lines read back), their run folders read back, a local HTTP server that
plays the vision or speech service, and generated source files (PDFs with
and without a text layer, page images, Word files, workbooks)."""

import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[4]
ENGINES = REPO / "resources" / "runtime" / "engines"
SCAN = ENGINES / "vlm-scan-transcription" / "scripts" / "runner.py"
LOCAL_OCR = ENGINES / "vlm-scan-transcription" / "scripts" / "local_ocr.py"
OFFICE = ENGINES / "office-parsing" / "scripts" / "office_runner.py"
MEDIA = ENGINES / "media-transcription" / "scripts" / "media_runner.py"
PYTHON = sys.executable
CJK_FONT = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"

# A key that must never leave standard input.
KEY = "sk-test-4f9d2c7e1a8b"
ASR_KEY = "asr-test-93be01c6d2"

# Every child is bounded; a hang fails the test instead of blocking CTest.
CHILD_TIMEOUT_SECONDS = 240

if str(ENGINES) not in sys.path:
    sys.path.insert(0, str(ENGINES))


def config(level="byok", vlm_url="", asr_url="", local_ocr="auto", workers=2, dpi=300, **vlm):
    """A run configuration as the back end writes it (every key present)."""
    return {
        "asr": {"api_key": ASR_KEY, "base_url": asr_url, "model": "speech-model", "provider": "auto"},
        "case_id": "case_0123456789ab",
        "options": {"dpi": dpi, "local_ocr": local_ocr, "max_tokens": 4096, "thinking": "disabled",
                    "tile_grid": "2x3", "tile_overlap": 0.06, "workers": workers},
        "security_level": level,
        "vlm": {"api_key": vlm.get("api_key", KEY), "base_url": vlm_url, "model": vlm.get("model", "vision-model"),
                "provider": "byok"},
    }


def config_bytes(cfg):
    return json.dumps(cfg, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode("utf-8")


class EngineRun:
    def __init__(self, proc, out):
        self.code = proc.returncode
        self.stdout_bytes = proc.stdout
        self.stderr_bytes = proc.stderr
        self.stdout = proc.stdout.decode("utf-8")
        self.stderr = proc.stderr.decode("utf-8", "replace")
        self.out = Path(out)
        self.events = [json.loads(line) for line in self.stdout.splitlines() if line.strip()]

    @property
    def kinds(self):
        return [e["event"] for e in self.events]

    def error(self):
        errors = [e for e in self.events if e["event"] == "error"]
        return errors[-1] if errors else None

    def lines(self):
        with open(self.out / "blocks.jsonl", encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def document(self):
        return self.lines()[0]

    def pages(self):
        """[(page line, [block lines])] in file order."""
        out = []
        for line in self.lines()[1:]:
            if line["record"] == "page":
                out.append((line, []))
            else:
                out[-1][1].append(line)
        return out

    def text(self):
        """All verbatim and table text of the run, joined."""
        return "\n".join(b["content_text"] for _, blocks in self.pages() for b in blocks
                         if b["section_key"] != "layout_overview")

    def report(self):
        return json.loads((self.out / "qa_report.json").read_text(encoding="utf-8"))

    def __repr__(self):
        return "exit {}\nstdout: {}\nstderr: {}".format(self.code, self.stdout[-3000:], self.stderr[-3000:])


def run_engine(script, src, out, cfg=None, extra=(), cwd=None, stdin=None, args=None, env=None):
    """Runs an engine as the back end does; `args` replaces the whole
    command line after the script, `env` adds variables."""
    argv = [PYTHON, str(script)]
    if args is None:
        argv += ["--input", str(src), "--output", str(out), "--config-stdin", "--event-stream", *extra]
    else:
        argv += list(args)
    data = stdin if stdin is not None else config_bytes(cfg if cfg is not None else config())
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONUTF8": "1", "PYTHONIOENCODING": "utf-8",
           "PYTHONDONTWRITEBYTECODE": "1", "HOME": os.environ.get("HOME", "/tmp"), **(env or {})}
    proc = subprocess.run(argv, input=data, capture_output=True, cwd=cwd, env=env, timeout=CHILD_TIMEOUT_SECONDS)
    return EngineRun(proc, Path(cwd or ".") / out if not os.path.isabs(str(out)) else out)


def files_holding(root, needle):
    """Paths under `root` whose bytes contain `needle`."""
    found = []
    needle = needle.encode("utf-8")
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                if needle in f.read():
                    found.append(path)
    return found


def assert_no_keys(test, run):
    for key in (KEY, ASR_KEY):
        test.assertNotIn(key, run.stdout, "key on standard output")
        test.assertNotIn(key, run.stderr, "key on standard error")
        if run.out.exists():
            test.assertEqual(files_holding(run.out, key), [], "key in a run folder file")


class Workspace:
    """A temporary folder for one test; `path(name)` inside it."""

    def __init__(self, test):
        tmp = tempfile.TemporaryDirectory(prefix="km-engines-")
        test.addCleanup(tmp.cleanup)
        self.root = Path(tmp.name)

    def path(self, name):
        p = self.root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        return p


# -- a stand-in model service -----------------------------------------------------


class FakeService:
    """An HTTP server on a loopback port. `respond(request)` returns
    (status, body); body a dict (sent as JSON) or bytes. Every request is
    kept in `requests` as a dict with path, headers and body."""

    def __init__(self, test, respond):
        self.requests = []
        self.respond = respond
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                request = {"path": self.path, "headers": dict(self.headers), "body": self.rfile.read(length)}
                service.requests.append(request)
                status, body = service.respond(request)
                data = json.dumps(body, ensure_ascii=False).encode("utf-8") if isinstance(body, (dict, list)) else body
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        test.addCleanup(self.close)
        self.url = "http://127.0.0.1:{}/v1".format(self.server.server_address[1])

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def chat_answer(content, tokens=120, finish="stop"):
    return {"choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": finish}],
            "usage": {"prompt_tokens": tokens - 20, "completion_tokens": 20, "total_tokens": tokens}}


# -- generated sources -----------------------------------------------------------


def text_pdf(path, pages, labels=None, cjk=False, title=None):
    """A PDF with a text layer: `pages` a list of pages, each a list of
    (text, font size) lines. Without `cjk` the base font keeps it small."""
    import fitz

    doc = fitz.open()
    for lines in pages:
        page = doc.new_page(width=595, height=842)
        font = "helv"
        if cjk:
            page.insert_font(fontname="zh", fontfile=CJK_FONT)
            font = "zh"
        y = 90
        for text, size in lines:
            page.insert_text((72, y), text, fontname=font, fontsize=size)
            y += size * 2.2
    if labels:
        doc.set_page_labels(labels)
    if title:
        doc.set_metadata({"title": title})
    doc.save(str(path), garbage=3, deflate=True)
    return Path(path)


def page_image(path, lines, dpi=300):
    """A PNG of an A4 page with Chinese lines, as a scanner would give."""
    import fitz

    doc = fitz.open()
    page = doc.new_page(width=595, height=842)
    page.insert_font(fontname="zh", fontfile=CJK_FONT)
    y = 100
    for text, size in lines:
        page.insert_text((72, y), text, fontname="zh", fontsize=size)
        y += size * 2.2
    page.get_pixmap(dpi=dpi, alpha=False).save(str(path))
    return Path(path)


def scanned_pdf(path, images):
    """A PDF whose pages are only images (no text layer), each page 595 pt
    wide and as tall as its image's proportions make it."""
    import fitz
    from PIL import Image

    doc = fitz.open()
    for image in images:
        with Image.open(image) as im:
            height = 595 * im.height / im.width
        page = doc.new_page(width=595, height=height)
        page.insert_image(page.rect, filename=str(image))
    doc.save(str(path), deflate=True)
    return Path(path)


# -- the high-precision OCR engine ---------------------------------------------

OCR_DIR = REPO / "resources" / "runtime" / "local-ocr"
OCR_DIR_ENV = "KESTRELMOUND_LOCAL_OCR_DIR"


def models_ready():
    """Why the engine's models cannot run here, or None. Under CI they must
    run: the tests then fail with this reason instead of being skipped."""
    from engine_common import ppocr

    return ppocr._check(str(OCR_DIR))


needs_models = unittest.skipIf(models_ready() is not None and not os.environ.get("CI"),
                               "the local OCR models are not installed (make setup)")


def ocr_folder(root, damage=None, worker=None):
    """A worker folder like the installed one, its files linked to the
    real ones, with one model damaged: "missing", "truncated" or "altered"
    (damage is (how, file name)); `worker` replaces worker.mjs's text."""
    from engine_common import ppocr

    root = Path(root)
    models = root / ppocr.MODEL_SUBDIR
    models.mkdir(parents=True)
    binding = root / ppocr.RUNTIME_BINDING
    binding.parent.mkdir(parents=True)
    os.symlink(OCR_DIR / ppocr.RUNTIME_BINDING, binding)
    if worker is None:
        os.symlink(OCR_DIR / ppocr.WORKER_SCRIPT, root / ppocr.WORKER_SCRIPT)
    else:
        (root / ppocr.WORKER_SCRIPT).write_text(worker.replace("REAL_WORKER", (OCR_DIR / ppocr.WORKER_SCRIPT).as_uri()))
    how, name = damage or (None, None)
    for model, size, _ in ppocr.MODELS:
        real = OCR_DIR / ppocr.MODEL_SUBDIR / model
        if model != name:
            os.symlink(real, models / model)
        elif how == "truncated":
            (models / model).write_bytes(real.read_bytes()[: size // 2])
        elif how == "altered":
            data = bytearray(real.read_bytes())
            data[size // 2] ^= 0xFF
            (models / model).write_bytes(bytes(data))
    return root


def stop_shared_worker(state_dir):
    """Ends the shared worker a region OCR call left running in `state_dir`."""
    import signal

    pid_file = Path(state_dir) / "worker.pid"
    try:
        os.kill(int(pid_file.read_text()), signal.SIGTERM)
    except (OSError, ValueError):
        pass


def rotated_copy(src, dst, degrees):
    """The image turned counter-clockwise by a right angle, as a scanner
    fed the sheet sideways or upside down gives it."""
    from PIL import Image

    with Image.open(src) as im:
        im.rotate(degrees, expand=True).save(dst)
    return Path(dst)
