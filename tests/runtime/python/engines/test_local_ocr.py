"""Region OCR as the reader runs it: a box on a page image as shown
(after the page's rotation), read by the high-precision engine through the
vault's shared worker (the real models), or by tesseract where the models
cannot run; always one JSON object on standard output and exit 0."""

import json
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

from engines.harness import CJK_FONT, LOCAL_OCR, OCR_DIR_ENV, PYTHON, needs_models, page_image, stop_shared_worker
from engine_common import tesseract

LINES = [("民事裁定书", 24), ("原告：张三，男，住北京市朝阳区。", 14), ("被告：李四有限公司。", 14)]

# The working folder the calls run in (the back end runs the script in the
# vault root): the shared worker's socket lives in its ".local-ocr".
_VAULT = tempfile.TemporaryDirectory(prefix="km-region-vault-")
# Where the models are missing: tesseract reads.
_NO_MODELS = tempfile.TemporaryDirectory(prefix="km-no-models-")
ENGINES = {"rapidocr": {}, "tesseract": {OCR_DIR_ENV: _NO_MODELS.name}}


def region_ocr(*args, engine="rapidocr"):
    env = dict(os.environ, **ENGINES[engine])
    proc = subprocess.run([PYTHON, str(LOCAL_OCR), *map(str, args)], capture_output=True, timeout=180,
                          stdin=subprocess.DEVNULL, cwd=_VAULT.name, env=env)
    return proc.returncode, json.loads(proc.stdout)


def tearDownModule():
    stop_shared_worker(Path(_VAULT.name) / ".local-ocr")
    _VAULT.cleanup()
    _NO_MODELS.cleanup()


def usable(engine):
    return tesseract.usable() if engine == "tesseract" else True


class RegionOcrTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="km-engines-")
        root = Path(cls._tmp.name)
        cls.page = page_image(root / "page.png", LINES, dpi=200)
        # The same page stored turned a quarter to the left: the reader shows
        # it turned back 90 degrees clockwise, and draws its box on that view.
        cls.turned = root / "turned.png"
        cls.upside_down = root / "upside_down.png"
        with Image.open(cls.page) as im:
            im.rotate(90, expand=True).save(cls.turned)
            im.rotate(180).save(cls.upside_down)
            # A 16-bit greyscale scan: converted straight to eight bits every
            # sample clips to white and the region reads empty.
            cls.sixteen_bit = root / "sixteen_bit.png"
            im.convert("L").convert("I").point(lambda v: v * 257).save(cls.sixteen_bit)
        cls.not_an_image = root / "notes.png"
        cls.not_an_image.write_text("not an image")

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    @needs_models
    def test_boxes_are_read(self):
        # The second line's baseline lies at 153 pt of the 842 pt page (0.18), the lines around it outside the box.
        cases = [
            ((self.page, "0.05000,0.14000,0.95000,0.19000", "0"), "原告：张三"),
            ((self.page, "0.95000,0.19000,0.05000,0.14000", "0"), "原告：张三"),
            ((self.turned, "0.05000,0.14000,0.95000,0.19000", "90"), "原告：张三"),
            ((self.turned, "0.05000,0.14000,0.95000,0.19000", "-270"), "原告：张三"),
            ((self.upside_down, "0.05000,0.14000,0.95000,0.19000", "180"), "原告：张三"),
            ((self.sixteen_bit, "0.05000,0.14000,0.95000,0.19000", "0"), "原告：张三"),
            # Corners beyond the page are clamped; a value may begin with "-".
            ((self.page, "-0.05000,0.14000,1.20000,0.19000", "-360"), "原告：张三"),
        ]
        for engine in [e for e in ENGINES if usable(e)]:
            for (image, crop, rotation), phrase in cases:
                with self.subTest(engine=engine, crop=crop, rotation=rotation):
                    self._box_is_read(engine, image, crop, rotation, phrase)

    def _box_is_read(self, engine, image, crop, rotation, phrase):
        code, answer = region_ocr("--image", image, "--crop", crop, "--rotation", rotation,
                                  "--direction", "ltr", "--engine", "auto", engine=engine)
        self.assertEqual(code, 0)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual((answer["engine"], answer["error"]), (engine, None))
        self.assertIn(phrase.replace("：", ""), answer["text"].replace("：", "").replace(":", ""))
        self.assertNotIn("被告", answer["text"])
        self.assertEqual(answer["char_count"], sum(1 for ch in answer["text"] if not ch.isspace()))
        self.assertTrue(0 < answer["mean_confidence"] <= 1)

    @needs_models
    def test_the_whole_page(self):
        # Upright and whole: tesseract reads the file itself; turned, the page is cut and turned here.
        for engine, image, crop, rotation in [(e, *c) for e in ENGINES if usable(e) for c in (
                (self.page, "0,0,1,1", "0"), (self.page, "1.5,1,-1,0", "360"), (self.turned, "0,0,1,1", "90"))]:
            with self.subTest(engine=engine, image=image.name, crop=crop, rotation=rotation):
                code, answer = region_ocr("--image", image, "--crop", crop, "--rotation", rotation, engine=engine)
                self.assertEqual(code, 0)
                self.assertTrue(answer["ok"], answer)
                text = answer["text"].replace("：", "").replace(":", "")
                for phrase in ("民事裁定书", "原告张三", "被告李四"):
                    self.assertIn(phrase, text)

    def test_refusals_are_answers(self):
        cases = [
            (("--image", self.page, "--crop", "0,0,1,1", "--engine", "apple_vision"), "Apple Vision"),
            (("--image", self.page, "--crop", "0.5,0.5,0.5,0.9", "--rotation", "0"), "框选区域为空"),
            (("--image", self.page, "--crop", "0,0,1"), "四个数"),
            (("--image", self.page, "--crop", "0,0,1,1", "--rotation", "abc"), "旋转角度"),
            (("--image", "/nonexistent/page.png", "--crop", "0,0,1,1"), "页面图片不存在"),
            (("--crop", "0,0,1,1"), "--image"),
            (("--image", self.page, "--rotation"), "缺少取值"),
            (("--image", self.page, "--scale", "2"), "未知参数"),
            (("--image", self.not_an_image, "--crop", "0,0,1,1"), "无法打开页面图片"),
        ]
        for engine, (args, text) in [(e, c) for e in ENGINES for c in (cases if usable(e) else cases[:1])]:
            with self.subTest(engine=engine, args=args[2:]):
                code, answer = region_ocr(*args, engine=engine)
                self.assertEqual(code, 0)
                self.assertEqual((answer["ok"], answer["text"], answer["char_count"]), (False, "", 0))
                self.assertIn(text, answer["error"])


    @needs_models
    def test_tight_boxes_and_vertical_text(self):
        root = Path(self._tmp.name)
        # A large heading and a small-print line, each boxed tight around its ink.
        sheet = Image.new("RGB", (1600, 700), "white")
        draw = ImageDraw.Draw(sheet)
        draw.text((100, 60), "借条", font=ImageFont.truetype(CJK_FONT, 260), fill="black")
        draw.text((100, 560), "今借到人民币叁万元整", font=ImageFont.truetype(CJK_FONT, 18), fill="black")
        sheet.save(root / "sheet.png")
        heading = draw.textbbox((100, 60), "借条", font=ImageFont.truetype(CJK_FONT, 260))
        small = draw.textbbox((100, 560), "今借到人民币叁万元整", font=ImageFont.truetype(CJK_FONT, 18))
        # Two columns of vertical text, read top to bottom, the right one first.
        columns = Image.new("RGB", (400, 900), "white")
        draw = ImageDraw.Draw(columns)
        font = ImageFont.truetype(CJK_FONT, 56)
        for x, text in ((260, "本院认为合同有效"), (120, "被告应当还款")):
            for i, ch in enumerate(text):
                draw.text((x, 60 + i * 96), ch, font=font, fill="black")
        columns.save(root / "columns.png")

        def crop_of(box, size):
            return "{:.5f},{:.5f},{:.5f},{:.5f}".format(box[0] / size[0], box[1] / size[1], box[2] / size[0],
                                                        box[3] / size[1])

        cases = [(root / "sheet.png", crop_of(heading, sheet.size), "ltr", "借条"),
                 (root / "sheet.png", crop_of(small, sheet.size), "ltr", "今借到人民币叁万元整"),
                 (root / "columns.png", "0,0,1,1", "vertical_rl", "本院认为合同有效\n被告应当还款")]
        for image, crop, direction, text in cases:
            with self.subTest(crop=crop, direction=direction):
                code, answer = region_ocr("--image", image, "--crop", crop, "--rotation", "0",
                                          "--direction", direction, "--engine", "rapidocr")
                self.assertTrue(answer["ok"], answer)
                self.assertEqual((answer["engine"], answer["text"]), ("rapidocr", text))
                self.assertEqual(answer["char_count"], sum(1 for ch in text if not ch.isspace()))
                self.assertTrue(0.8 < answer["mean_confidence"] <= 1, answer)

    @needs_models
    def test_one_worker_stays_loaded_between_boxes(self):
        pid_file = Path(_VAULT.name) / ".local-ocr" / "worker.pid"
        region_ocr("--image", self.page, "--crop", "0,0,1,0.2")
        first = pid_file.read_text()
        code, answer = region_ocr("--image", self.page, "--crop", "0.05000,0.14000,0.95000,0.19000")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(pid_file.read_text(), first)
        os.kill(int(first), 0)  # still running, for the next box
        # The socket's folder is the user's alone.
        self.assertEqual(os.stat(pid_file.parent).st_mode & 0o777, 0o700)

    @needs_models
    def test_the_worker_ends_with_the_program_that_started_it(self):
        import shlex
        import time

        with tempfile.TemporaryDirectory(prefix="km-region-owner-") as vault:
            # The script's parent (here a shell standing for the back end) ends right after the answer.
            command = " ".join(shlex.quote(str(a)) for a in (PYTHON, LOCAL_OCR, "--image", self.page, "--crop",
                                                             "0,0,1,0.2"))
            proc = subprocess.run(["/bin/sh", "-c", command + "; exit 0"], capture_output=True, timeout=180,
                                  cwd=vault)
            self.assertTrue(json.loads(proc.stdout)["ok"], proc.stdout)
            pid = int((Path(vault) / ".local-ocr" / "worker.pid").read_text())
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                try:  # reap it if it is ours
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass
                time.sleep(0.2)
            else:
                os.kill(pid, 15)
                self.fail("the shared worker outlived the program that started it")
            self.assertFalse((Path(vault) / ".local-ocr" / "worker.sock").exists())


class RegionCutTest(unittest.TestCase):
    """The region is cut from a page decoded only as far down as the box
    reaches: its pixels are those of the region cut from the whole page, for
    every kind of page and turn."""

    @classmethod
    def setUpClass(cls):
        import importlib.util
        import random

        spec = importlib.util.spec_from_file_location("local_ocr_under_test", LOCAL_OCR)
        cls.script = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(cls.script)
        cls._tmp = tempfile.TemporaryDirectory(prefix="km-region-cut-")
        root = Path(cls._tmp.name)
        noise = random.Random(7)
        page = Image.new("RGB", (301, 415))
        page.putdata([(noise.randrange(256), noise.randrange(256), noise.randrange(256)) for _ in range(301 * 415)])
        cls.pages = {"rgb.png": page}
        cls.pages["grey.png"] = page.convert("L")
        cls.pages["palette.png"] = page.convert("P")
        cls.pages["sixteen.png"] = page.convert("L").point(lambda v: v * 257, "I").convert("I;16")
        cls.pages["interlaced.png"] = page
        cls.pages["page.jpg"] = page
        for name, im in cls.pages.items():
            im.save(root / name, **({"interlace": 1} if name == "interlaced.png" else {}))
        cls.root = root

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def test_a_region_matches_the_one_cut_from_the_whole_page(self):
        boxes = [("0.1,0.1,0.5,0.3", 0), ("0.1,0.1,0.5,0.3", 90), ("0.2,0.5,0.9,0.6", 180), ("0.1,0.3,0.6,0.4", 270),
                 ("0,0,1,1", 0), ("0,0.99,1,1", 0), ("0,0,0.2,0.01", 0), ("0.2,0.2,0.8,0.3", 7)]
        for name in self.pages:
            for crop, rotation in boxes:
                with self.subTest(page=name, crop=crop, rotation=rotation):
                    region = self.script._region_image(str(self.root / name), crop, rotation)
                    with Image.open(self.root / name) as whole:
                        whole.load()
                        expected = self.script.shown_region(whole, crop, rotation)
                    self.assertEqual(region.size, expected.size)
                    from engine_common import images

                    expected = images.eight_bit(expected)
                    if expected.mode not in ("RGB", "L", "1"):
                        expected = expected.convert("RGB")
                    self.assertEqual(region.mode, expected.mode)
                    self.assertEqual(region.tobytes(), expected.tobytes())


if __name__ == "__main__":
    unittest.main()
