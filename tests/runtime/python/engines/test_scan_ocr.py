"""Scanned pages read by the high-precision engine with the real models:
pages turned sideways or upside down read upright, the page's transcript as
its first block with each line's confidence, the marks inside a number in
ASCII whatever the recogniser gave, and the faults: damaged models fall
back to tesseract once per run, a worker that dies fails only the page it
held."""

import json
import random
import unittest

from engines.harness import (SCAN, OCR_DIR_ENV, Workspace, config, needs_models, ocr_folder, page_image,
                             rotated_copy, run_engine, scanned_pdf)
from engine_common import tesseract
from engine_common.text import ascii_number_marks

# A judgment's first lines, as printed (the line widths keep each one a line).
LINES = [("民事判决书", 22), ("（2023）京0105民初12345号", 14),
         ("原告赵六与被告借款合同纠纷一案，本院依法审理。", 14),
         ("被告应偿还借款叁万元及利息捌仟元。", 14)]
EXPECTED = ["民事判决书", "（2023）京0105民初12345号", "原告赵六与被告借款合同纠纷一案，本院依法审理。",
            "被告应偿还借款叁万元及利息捌仟元。"]


def verbatim(blocks):
    return [b for b in blocks if b["section_key"] == "verbatim_text"]


class NumberMarksTest(unittest.TestCase):
    def test_a_full_width_mark_between_two_digits_is_ascii(self):
        cases = [
            # (what the recogniser gave, what is stored)
            ("（￥500，000.00）", "（￥500,000.00）"),
            ("￥1，234，567．89元", "￥1,234,567.89元"),
            ("上午9：30开庭", "上午9:30开庭"),
            # Chinese punctuation next to a number, or between words, stays.
            ("借款500元，2023年归还。", "借款500元，2023年归还。"),
            ("金额：500，利率3.6%。", "金额：500，利率3.6%。"),
            ("第1。2项", "第1。2项"),
            ("甲，乙：丙．", "甲，乙：丙．"),
            ("５００，０００", "５００，０００"),
        ]
        for given, stored in cases:
            with self.subTest(given):
                self.assertEqual(ascii_number_marks(given), stored)


def noisy_receipt(path, lines, seed):
    """A small-print line scan as a phone or a cheap scanner gives it:
    turned 1.3°, a speck on one pixel in a hundred, blurred, a JPEG."""
    from PIL import Image, ImageDraw, ImageFilter, ImageFont

    from engines.harness import CJK_FONT

    rnd = random.Random(seed)
    img = Image.new("L", (1700, 400), 255)
    draw = ImageDraw.Draw(img)
    font = ImageFont.truetype(CJK_FONT, 26)
    for i, line in enumerate(lines):
        draw.text((120, 120 + i * 48), line, font=font, fill=0)
    img = img.rotate(1.3, resample=Image.BICUBIC, expand=True, fillcolor=255)
    px = img.load()
    for _ in range(img.width * img.height // 100):
        px[rnd.randrange(img.width), rnd.randrange(img.height)] = rnd.choice([0, 90, 160])
    img.filter(ImageFilter.GaussianBlur(0.4)).convert("RGB").save(str(path), quality=85)
    return path


@needs_models
class HighPrecisionScanTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)

    def test_turned_pages_read_upright_as_one_transcript(self):
        upright = page_image(self.ws.path("page.png"), LINES, dpi=200)
        # Turned a quarter left, a quarter right and upside down.
        turned = [rotated_copy(upright, self.ws.path("turned-{}.png".format(d)), d) for d in (90, 270, 180)]
        src = scanned_pdf(self.ws.path("判决书（扫描）.pdf"), [upright, *turned])
        run = run_engine(SCAN, src, self.ws.root / "run", cfg=config(level="local_only", workers=2, dpi=200))
        self.assertEqual(run.code, 0, run)
        pages = run.pages()
        # The clockwise turn each page needed; its stored image is upright (portrait).
        self.assertEqual([p["orientation"] for p, _ in pages], [0, 90, 270, 180])
        for page, blocks in pages:
            with self.subTest(page=page["page"]):
                self.assertLess(page["width"], page["height"])
                self.assertEqual(page["method"], "ocr")
                (first,) = verbatim(blocks)
                self.assertEqual(first["block_index"], 1)
                # Every line, whole and in its order: the transcript is the page.
                self.assertEqual(first["content_text"].split("\n"), EXPECTED)
                self.assertEqual(first["content_markdown"], "\n\n".join(EXPECTED))
                self.assertEqual([ln["text"] for ln in first["lines"]], EXPECTED)
                for line in first["lines"]:
                    self.assertTrue(0.9 < line["confidence"] <= 1, line)
                    x1, y1, x2, y2 = line["bbox"]
                    self.assertTrue(0 <= x1 < x2 <= 1 and 0 <= y1 < y2 <= 1, line)
                # The lines' boxes come top to bottom on the upright image.
                tops = [ln["bbox"][1] for ln in first["lines"]]
                self.assertEqual(tops, sorted(tops))
                self.assertGreater(page["ocr_confidence"], 0.9)
                self.assertIsNone(page["review_note"])
                self.assertIn("PP-OCRv4", page["layout_overview"])
        qa = [e for e in run.events if e["event"] == "qa_completed"][0]["status"]
        self.assertTrue(qa.startswith("通过："), qa)
        self.assertIn("平均置信度", qa)
        report = json.loads((run.out / "qa_report.json").read_text(encoding="utf-8"))
        self.assertEqual(report["ocr_engines"], ["PP-OCRv4"])
        # A resumed run keeps the lines with their confidences.
        again = run_engine(SCAN, src, self.ws.root / "run", cfg=config(level="local_only", workers=2, dpi=200),
                           extra=("--resume",))
        self.assertEqual(again.code, 0, again)
        self.assertEqual(again.lines(), run.lines())

    def test_an_amount_keeps_its_ascii_comma(self):
        # The recogniser reads this scan's comma as a full-width one.
        src = noisy_receipt(self.ws.path("收条.jpg"), ["今收到张三交付的借款人民币伍拾万元整（￥500,000.00），",
                                                       "借款期限自2023年1月10日至2023年12月31日止。"], seed=1)
        run = run_engine(SCAN, src, self.ws.root / "run", cfg=config(level="local_only", workers=1, dpi=200))
        self.assertEqual(run.code, 0, run)
        ((_, blocks),) = run.pages()
        (first,) = verbatim(blocks)
        self.assertIn("（￥500,000.00）", first["content_text"])
        self.assertIn("（￥500,000.00）", first["lines"][0]["text"])

    def test_table_cells_are_read_without_their_borders(self):
        from PIL import Image, ImageDraw, ImageFont

        from engines.harness import CJK_FONT

        # A bank statement's table at 200 dpi: each cell's border a little
        # left of its text, where a box reaching past the text's ends meets it.
        rows = [("日期", "摘要", "金额（元）"), ("2023-01-05", "借款转账", "30000.00"),
                ("2023-06-30", "利息", "8000.00")]
        im = Image.new("RGB", (1654, 2339), "white")
        draw = ImageDraw.Draw(im)
        font = ImageFont.truetype(CJK_FONT, 34)
        for r, row in enumerate(rows):
            for c, cell in enumerate(row):
                x, y = 150 + 440 * c, 200 + 75 * r
                draw.rectangle((x - 20, y - 15, x + 400, y + 60), outline="black", width=2)
                draw.text((x, y), cell, font=font, fill="black")
        im.save(self.ws.path("table.png"))
        src = scanned_pdf(self.ws.path("流水.pdf"), [self.ws.path("table.png")])
        run = run_engine(SCAN, src, self.ws.root / "run", cfg=config(level="local_only", workers=1, dpi=200))
        self.assertEqual(run.code, 0, run)
        ((page, blocks),) = run.pages()
        self.assertEqual([ln["text"] for ln in verbatim(blocks)[0]["lines"]], [cell for row in rows for cell in row])

    def test_a_huge_photo_is_read_scaled_down(self):
        from PIL import Image, ImageDraw, ImageFont

        from engines.harness import CJK_FONT

        # 12,000 x 12,000 pixels: more than the decoder accepts whole.
        im = Image.new("L", (12000, 12000), 255)
        ImageDraw.Draw(im).text((800, 800), "借款合同", font=ImageFont.truetype(CJK_FONT, 480), fill=0)
        src = self.ws.path("合同照片.jpg")
        im.save(src, quality=80)
        del im
        run = run_engine(SCAN, src, self.ws.root / "run", cfg=config(level="local_only", workers=1))
        self.assertEqual(run.code, 0, run)
        ((page, blocks),) = run.pages()
        self.assertLessEqual(page["width"] * page["height"], 64_000_000)
        self.assertEqual(verbatim(blocks)[0]["content_text"], "借款合同")


@needs_models
@unittest.skipUnless(tesseract.usable(), "tesseract with chi_sim and eng is not installed")
class EngineFaultTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)
        image = page_image(self.ws.path("page.png"), LINES, dpi=200)
        self.src = scanned_pdf(self.ws.path("scan.pdf"), [image, image])

    def test_damaged_models_fall_back_to_tesseract_once(self):
        cases = [("missing", "ch_PP-OCRv4_det_infer.onnx", "模型文件缺失"),
                 ("truncated", "ch_PP-OCRv4_rec_infer.onnx", "模型文件不完整"),
                 ("altered", "ppocr_keys_v1.txt", "模型文件校验失败")]
        for how, name, reason in cases:
            with self.subTest(how=how):
                folder = ocr_folder(self.ws.path("ocr-" + how), damage=(how, name))
                run = run_engine(SCAN, self.src, self.ws.root / ("run-" + how),
                                 cfg=config(level="local_only", workers=2, dpi=200), env={OCR_DIR_ENV: str(folder)})
                self.assertEqual(run.code, 0, run)
                # Said once for the run, naming the file and the engine used instead.
                self.assertEqual(run.stderr.count(reason), 1, run.stderr)
                self.assertIn(name, run.stderr)
                self.assertIn("tesseract", run.stderr)
                report = json.loads((run.out / "qa_report.json").read_text(encoding="utf-8"))
                self.assertEqual(report["ocr_engines"], ["tesseract"])
                self.assertEqual(sum(reason in w for w in report["warnings"]), 1)
                for page, blocks in run.pages():
                    self.assertIn("tesseract", page["layout_overview"])
                    self.assertIn("民事判决书", verbatim(blocks)[0]["content_text"])

    def test_a_dying_worker_fails_only_the_page_it_held(self):
        # The first worker dies on its first page; the one started after it is the real worker.
        worker = """
import fs from 'node:fs';
const marker = new URL('./died', import.meta.url);
if (!fs.existsSync(marker)) {
  process.stdout.write(JSON.stringify({ ready: true }) + '\\n');
  process.stdin.once('data', () => { fs.writeFileSync(marker, ''); process.exit(9); });
} else {
  await import('REAL_WORKER');
}
"""
        folder = ocr_folder(self.ws.path("ocr"), worker=worker)
        run = run_engine(SCAN, self.src, self.ws.root / "run", cfg=config(level="local_only", workers=1, dpi=200),
                         env={OCR_DIR_ENV: str(folder)})
        self.assertEqual(run.code, 0, run)
        (first, first_blocks), (second, second_blocks) = run.pages()
        self.assertEqual(verbatim(first_blocks), [])
        self.assertIn("中断", first["review_note"])
        self.assertIn("退出码 9", first["layout_overview"])
        self.assertEqual(verbatim(second_blocks)[0]["content_text"].split("\n"), EXPECTED)
        qa = [e for e in run.events if e["event"] == "qa_completed"][0]["status"]
        self.assertTrue(qa.startswith("需复核："), qa)
        self.assertIn("第 1 页未能识别", qa)
        # The failed page is not cached: a resumed run reads it again.
        self.assertFalse((run.out / "_cache" / "page-0001.json").exists())
        self.assertTrue((run.out / "_cache" / "page-0002.json").exists())


if __name__ == "__main__":
    unittest.main()
