"""Region OCR as the reader runs it: a box on a page image as shown
(after the page's rotation), read by tesseract; always one JSON object on
standard output and exit 0."""

import json
import subprocess
import tempfile
import unittest
from pathlib import Path

from PIL import Image

from engines.harness import LOCAL_OCR, PYTHON, page_image
from engine_common import tesseract

LINES = [("民事裁定书", 24), ("原告：张三，男，住北京市朝阳区。", 14), ("被告：李四有限公司。", 14)]


def region_ocr(*args):
    proc = subprocess.run([PYTHON, str(LOCAL_OCR), *map(str, args)], capture_output=True, timeout=120,
                          stdin=subprocess.DEVNULL)
    return proc.returncode, json.loads(proc.stdout)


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

    @unittest.skipUnless(tesseract.usable(), "tesseract with chi_sim and eng is not installed")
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
        for (image, crop, rotation), phrase in cases:
            with self.subTest(crop=crop, rotation=rotation):
                code, answer = region_ocr("--image", image, "--crop", crop, "--rotation", rotation,
                                          "--direction", "ltr", "--engine", "auto")
                self.assertEqual(code, 0)
                self.assertTrue(answer["ok"], answer)
                self.assertEqual((answer["engine"], answer["error"]), ("tesseract", None))
                self.assertIn(phrase.replace("：", ""), answer["text"].replace("：", "").replace(":", ""))
                self.assertNotIn("被告", answer["text"])
                self.assertEqual(answer["char_count"], sum(1 for ch in answer["text"] if not ch.isspace()))
                self.assertTrue(0 < answer["mean_confidence"] <= 1)

    @unittest.skipUnless(tesseract.usable(), "tesseract with chi_sim and eng is not installed")
    def test_the_whole_page(self):
        # Upright and whole: tesseract reads the file itself; turned, the page is cut and turned here.
        for image, crop, rotation in ((self.page, "0,0,1,1", "0"), (self.page, "1.5,1,-1,0", "360"),
                                      (self.turned, "0,0,1,1", "90")):
            with self.subTest(image=image.name, crop=crop, rotation=rotation):
                code, answer = region_ocr("--image", image, "--crop", crop, "--rotation", rotation)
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
        if not tesseract.usable():
            cases = cases[:1]
        for args, text in cases:
            with self.subTest(args=args[2:]):
                code, answer = region_ocr(*args)
                self.assertEqual(code, 0)
                self.assertEqual((answer["ok"], answer["text"], answer["char_count"]), (False, "", 0))
                self.assertIn(text, answer["error"])


if __name__ == "__main__":
    unittest.main()
