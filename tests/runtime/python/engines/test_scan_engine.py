"""The scan engine run as the back end runs it: text-layer PDFs, scanned
pages read by tesseract, the vision model path against a local stand-in,
its exit codes, the scope refusal, page selection and the resume cache."""

import hashlib
import json
import re
import shutil
import tempfile
import time
import unittest
from pathlib import Path

from PIL import Image

from engines.harness import (CJK_FONT, KEY, SCAN, FakeService, Workspace, assert_no_keys, chat_answer, config,
                             page_image, run_engine, scanned_pdf, text_pdf)
from engine_common import endpoints, tesseract
from core import page_render

JUDGMENT = [("民事判决书", 22), ("（2023）京0105民初12345号", 12),
            ("本院认为，原告与被告之间签订的买卖合同系双方真实意思表示，合法有效。", 12),
            ("被告应于本判决生效之日起十日内支付原告货款五万元。", 12)]

needs_tesseract = unittest.skipUnless(tesseract.usable(), "tesseract with chi_sim and eng is not installed")


def latin_pdf(path, texts):
    return text_pdf(path, [[("Page text: " + t, 12)] for t in texts])


def wrapped_pdf(path, pages, width=440, left=60):
    """A text PDF laid out as a word processor does: each paragraph wrapped
    at `width` points, one text line per insertion (so each line is a block
    of its own to MuPDF). A page is a list of items:
    ("para", text, size, indent, gap before in points), ("lines", [line], size)
    broken where given, or ("row", [(x, cell)], size)."""
    import fitz

    font = fitz.Font(fontfile=CJK_FONT)
    doc = fitz.open()
    for items in pages:
        page = doc.new_page(width=595, height=842)
        page.insert_font(fontname="zh", fontfile=CJK_FONT)
        y = 60
        for item in items:
            if item[0] == "row":
                _, cells, size = item
                y += size * 1.8
                for x, cell in cells:
                    page.insert_text((x, y), cell, fontname="zh", fontsize=size)
                continue
            if item[0] == "lines":
                for text_line in item[1]:
                    y += item[2] * 1.8
                    page.insert_text((left, y), text_line, fontname="zh", fontsize=item[2])
                continue
            _, text, size, indent, gap = item
            y += gap
            lines, line, room = [], "", width - indent
            for ch in text:
                if line and font.text_length(line + ch, fontsize=size) > room:
                    if ch == " ":
                        lines.append(line)
                        line, room = "", width
                        continue
                    if " " in line and ch != " " and text.isascii():
                        line, carry = line.rsplit(" ", 1)
                        lines.append(line)
                        line, room = carry + ch, width
                        continue
                    lines.append(line)
                    line, room = ch, width
                    continue
                line += ch
            lines.append(line)
            for i, text_line in enumerate(lines):
                y += size * 1.8
                page.insert_text((left + (indent if i == 0 else 0), y), text_line, fontname="zh", fontsize=size)
    doc.save(str(path), garbage=3, deflate=True)
    return Path(path)


def assert_image_drawn_later(test, run, src, page):
    """A text-layer page names its image without drawing it; drawn from the
    source as the reader has it drawn, it has exactly the stored size."""
    target = run.out / page["image"]
    test.assertEqual(page["image"], "_pages/page-{:04d}.png".format(page["page"]))
    test.assertFalse(target.exists(), page)
    size = page_render.render_page(str(src), page["page"], str(target))
    with Image.open(target) as im:
        test.assertEqual((page["width"], page["height"]), im.size)
    test.assertEqual(size, im.size)
    target.unlink()


class TextLayerTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)

    def test_text_pdf_becomes_pages_with_boxes_images_and_events(self):
        src = text_pdf(self.ws.path("证据/起诉状.pdf"),
                       [[("民事起诉状", 24), ("原告：张三，男，住北京市朝阳区。", 12), ("被告：李四有限公司。", 12)],
                        [("诉讼请求：判令被告支付货款人民币五万元。", 12), ("此致 北京市朝阳区人民法院", 12)]],
                       labels=[{"startpage": 0, "prefix": "A-", "style": "D", "firstpagenum": 1}],
                       cjk=True, title="起诉状")
        run = run_engine(SCAN, "证据/起诉状.pdf", "run", cwd=self.ws.root)
        self.assertEqual(run.code, 0, run)

        self.assertEqual(run.kinds, ["init", "page_started", "page_done", "page_started", "page_done",
                                     "qa_completed"])
        self.assertEqual([(e["page"], e["total"]) for e in run.events if e["event"].startswith("page_")],
                         [(1, 2), (1, 2), (2, 2), (2, 2)])

        doc = run.document()
        self.assertEqual((doc["record"], doc["file_type"], doc["page_count"], doc["title"], doc["source_name"]),
                         ("document", "pdf", 2, "起诉状", "起诉状.pdf"))
        self.assertEqual(doc["source_sha256"], hashlib.sha256(src.read_bytes()).hexdigest())
        self.assertEqual(doc["source_size"], src.stat().st_size)

        pages = run.pages()
        self.assertEqual([p["page"] for p, _ in pages], [1, 2])
        self.assertEqual([p["printed_page_label"] for p, _ in pages], ["A-1", "A-2"])
        for page, blocks in pages:
            self.assertEqual(page["method"], "text_layer")
            assert_image_drawn_later(self, run, src, page)
            self.assertEqual([b["block_index"] for b in blocks], list(range(1, len(blocks) + 1)))
            self.assertEqual(blocks[-1]["section_key"], "layout_overview")
            self.assertEqual(blocks[-1]["content_text"], page["layout_overview"])
            for b in blocks[:-1]:
                x1, y1, x2, y2 = b["bbox"]
                self.assertTrue(0 <= x1 < x2 <= 1 and 0 <= y1 < y2 <= 1, b)
        first = pages[0][1]
        self.assertEqual((first[0]["block_type"], first[0]["content_text"]), ("heading", "民事起诉状"))
        self.assertEqual(first[1]["block_type"], "paragraph")
        self.assertIn("原告：张三", first[1]["content_text"])
        # Reading order follows the page: the title's box lies above the next block.
        self.assertLess(first[0]["bbox"][3], first[1]["bbox"][3])

        self.assertIn("<!-- page 2 -->", (run.out / "transcript.md").read_text(encoding="utf-8"))
        report = run.report()
        self.assertEqual(report["run_config"]["input"], "证据/起诉状.pdf")
        self.assertEqual(report["source_sha256"], doc["source_sha256"])
        assert_no_keys(self, run)

    def test_the_lines_of_one_paragraph_are_one_block(self):
        plaintiff = ("原告：张明华，男，1975年4月12日出生，汉族，住北京市朝阳区建国路88号，公民身份号码"
                     "110105197504120031，诉请判令被告偿还借款本金人民币500000元及利息32500元。")
        latin = ("The buyer shall pay the price of the steel coils within thirty days after delivery, "
                 "failing which interest accrues at the agreed rate until payment. The seller keeps the title "
                 "to the coils until the price and the interest are paid in full.")
        src = wrapped_pdf(self.ws.path("wrapped.pdf"), [[
            ("para", "民事判决书", 20, 0, 0),
            ("para", plaintiff, 13, 0, 10),
            ("para", "委托诉讼代理人：刘洋。", 13, 0, 0),
            ("para", "本院认为，合法的借贷关系受法律保护，被告主张已归还现金三万元，仅提供收条复印件，原告不予认可。", 13, 26, 0),
            ("para", "综上，判决如下：被告于本判决生效之日起十日内偿还原告借款本金及利息。", 13, 0, 30),
            ("lines", ["张明华向本院提出诉讼请求：判令李建国偿还借款本金人民币50000", "0元及利息32500元。"], 13),
        ], [
            ("para", latin, 12, 0, 0),
            ("row", [(60, "交易日期"), (200, "对方户名"), (360, "支出")], 11),
            ("row", [(60, "2023-03-15"), (200, "李建国"), (360, "500000.00")], 11),
            ("row", [(60, "2023-03-16"), (200, "王芳"), (360, "20.00")], 11),
        ]])
        run = run_engine(SCAN, src, self.ws.path("run"))
        self.assertEqual(run.code, 0, run)
        (_, first), (_, second) = run.pages()
        body = [(b["block_type"], b["content_text"]) for b in first if b["section_key"] != "layout_overview"]
        cases = [
            # (what, block type, text of the block)
            ("a larger size is a heading of its own", "heading", "民事判决书"),
            ("a paragraph wrapped over lines, Chinese joined without a space, a number cut by the wrap whole",
             "paragraph", plaintiff),
            ("a short line ends its paragraph", "paragraph", "委托诉讼代理人：刘洋。"),
            ("a new indent begins a paragraph", "paragraph",
             "本院认为，合法的借贷关系受法律保护，被告主张已归还现金三万元，仅提供收条复印件，原告不予认可。"),
            ("a larger gap begins a paragraph", "paragraph", "综上，判决如下：被告于本判决生效之日起十日内偿还原告借款本金及利息。"),
            ("a number cut by the wrap is whole again", "paragraph",
             "张明华向本院提出诉讼请求：判令李建国偿还借款本金人民币500000元及利息32500元。"),
        ]
        self.assertEqual(len(body), len(cases), body)
        for (what, block_type, text), got in zip(cases, body):
            with self.subTest(what):
                self.assertEqual(got, (block_type, text))
        # The wrapped paragraph's box holds all its lines: from the first
        # line's top to the last line's bottom, across the text's width.
        x1, y1, x2, y2 = first[1]["bbox"]
        lines = self.layer_lines(src, 1)[1:4]
        self.assertEqual("".join(line[4] for line in lines), plaintiff)
        self.assertAlmostEqual(y1, min(l[1] for l in lines), places=3)
        self.assertAlmostEqual(y2, max(l[3] for l in lines), places=3)
        self.assertAlmostEqual(x2, max(l[2] for l in lines), places=3)

        texts = [b["content_text"] for b in second if b["section_key"] != "layout_overview"]
        with self.subTest("Latin words wrapped are joined with a space"):
            self.assertEqual(texts[0], latin)
        rows = [["交易日期", "对方户名", "支出"], ["2023-03-15", "李建国", "500000.00"], ["2023-03-16", "王芳", "20.00"]]
        with self.subTest("a table row is never joined to the next"):
            self.assertEqual(len(texts), 1 + len(rows), texts)
            for row, text in zip(rows, texts[1:]):
                self.assertRegex(text, "^" + r"\s*".join(re.escape(c) for c in row) + "$")

    def test_a_page_shown_turned_by_its_rotation_reads_as_the_upright_one(self):
        # A landscape page with /Rotate 90 showing the paragraph upright, as
        # a turned print keeps it: its lines run upwards in the page's stored
        # coordinates, and are judged as shown.
        import fitz

        paragraph = ("原告张三与被告李四民间借贷纠纷一案，本院于二〇二四年三月一日立案后，依法适用简易程序，公开开庭进行了审理。"
                     "原告张三及其委托诉讼代理人王五，被告李四到庭参加诉讼。本案现已审理终结。")
        upright = wrapped_pdf(self.ws.path("upright.pdf"), [[("para", paragraph, 12, 24, 0)]])
        turned = fitz.open()
        page = turned.new_page(width=842, height=595)
        page.show_pdf_page(page.rect, fitz.open(str(upright)), 0, rotate=90)
        page.set_rotation(90)
        turned.save(str(self.ws.path("turned.pdf")))
        for name in ("upright", "turned"):
            with self.subTest(name):
                run = run_engine(SCAN, self.ws.path(name + ".pdf"), self.ws.path("run-" + name))
                self.assertEqual(run.code, 0, run)
                ((_, blocks),) = run.pages()
                self.assertEqual([b["content_text"] for b in blocks if b["section_key"] != "layout_overview"],
                                 [paragraph])
                overview = [b["content_text"] for b in blocks if b["section_key"] == "layout_overview"]
                self.assertNotIn("竖排", "".join(overview))

    def test_a_line_never_runs_on_into_a_signature_or_date_line(self):
        short_page = ["上海市闵行区人民法院", "原告：甲某。被告：乙某。", "判决如下：驳回原告的诉讼请求。",
                      "如不服本判决，可在十五日内上诉。", "审 判 长  冯短行", "审 判 员  钱审判", "二〇二四年十月八日",
                      "书 记 员  吴书记"]
        # Lines of 33 characters fill the 440 points of the text's width.
        full = ["如不服本判决，可在判决书送达之日起十五日内，向本院递交上诉状，并按",
                "对方当事人或者代表人的人数提出副本，上诉于上海市第一中级人民法院。",
                "本判决为终审判决，自送达之日起发生法律效力，当事人应当自觉履行义务。"]
        src = wrapped_pdf(self.ws.path("judgment.pdf"), [
            [("lines", short_page, 11)],
            [("lines", [full[0], full[1], "审 判 长  郑长行", full[2], "二〇二四年十月八日", "书 记 员  吴书记"], 13)],
        ])
        run = run_engine(SCAN, src, self.ws.path("run"))
        self.assertEqual(run.code, 0, run)
        (_, first), (_, second) = run.pages()
        cases = [
            # (what, the page's blocks, the texts they must hold)
            ("on a page of short lines no line reaches the text's edge", first, short_page),
            ("a full line runs on, but never into a role and name or a date", second,
             [full[0] + full[1], "审 判 长  郑长行", full[2], "二〇二四年十月八日", "书 记 员  吴书记"]),
        ]
        for what, blocks, texts in cases:
            with self.subTest(what):
                self.assertEqual([b["content_text"] for b in blocks if b["section_key"] != "layout_overview"], texts)

    def test_numbered_items_start_blocks_and_a_comma_runs_on(self):
        # Lines of 33 characters fill the text's width at 13 points.
        item_one = "一、被告于本判决生效之日起十日内向原告支付所欠货款人民币八十万元；"
        full = "本委于二〇二四年二月一日立案受理，依法组成仲裁庭公开开庭进行了审理"
        decimal_head = "经核算，被告尚欠原告货款及逾期付款违约金共计合计人民币一百二十万零"
        self.assertEqual({len(item_one), len(full), len(decimal_head)}, {33})
        src = wrapped_pdf(self.ws.path("items.pdf"), [[("lines", [
            item_one, "二、驳回原告的其他诉讼请求。",
            "申请人月工资16,000元，", "被申请人于2024年1月5日以末位淘汰为由解除劳动合同。",
            full, "1.5万元的部分不予支持。",
            decimal_head, "3.2万元。",
        ], 13)]])
        run = run_engine(SCAN, src, self.ws.path("run"))
        self.assertEqual(run.code, 0, run)
        ((_, blocks),) = run.pages()
        self.assertEqual([b["content_text"] for b in blocks if b["section_key"] != "layout_overview"], [
            # an item after a line ending its clause is a block of its own
            item_one, "二、驳回原告的其他诉讼请求。",
            # a line ending in a comma runs on though it stops short of the edge
            "申请人月工资16,000元，被申请人于2024年1月5日以末位淘汰为由解除劳动合同。",
            # a decimal starting a line is no item
            full + "1.5万元的部分不予支持。",
            decimal_head + "3.2万元。",
        ])

    @staticmethod
    def layer_lines(src, n):
        """(x1, y1, x2, y2, text) of page n's text lines, in page fractions."""
        import fitz

        doc = fitz.open(str(src))
        page = doc[n - 1]
        w, h = page.rect.width, page.rect.height
        return [(l["bbox"][0] / w, l["bbox"][1] / h, l["bbox"][2] / w, l["bbox"][3] / h,
                 "".join(s["text"] for s in l["spans"]))
                for b in page.get_text("dict")["blocks"] if b.get("type") == 0 for l in b["lines"]]

    def test_page_selection_keeps_the_source_numbers(self):
        latin_pdf(self.ws.path("a.pdf"), ["one", "two", "three", "four"])
        cases = [("2-3", [2, 3]), ("4,1", [1, 4]), ("3-", [3, 4]), ("all", [1, 2, 3, 4]), (" ", [1, 2, 3, 4])]
        for pages, expected in cases:
            with self.subTest(pages=pages):
                run = run_engine(SCAN, self.ws.root / "a.pdf", self.ws.root / "run", extra=["--pages", pages])
                self.assertEqual(run.code, 0, run)
                self.assertEqual([p["page"] for p, _ in run.pages()], expected)
                self.assertEqual([p["image"] for p, _ in run.pages()],
                                 ["_pages/page-{:04d}.png".format(n) for n in expected])
        for pages in ("9", "x-2", "3-1"):
            with self.subTest(pages=pages):
                run = run_engine(SCAN, self.ws.root / "a.pdf", self.ws.root / "run", extra=["--pages", pages])
                self.assertEqual((run.code, run.error()["error_category"]), (3, "PAGES_INVALID"), run)
                self.assertFalse((run.out / "blocks.jsonl").exists())

    def test_files_that_are_no_pdf_or_image_or_locked(self):
        import fitz

        locked = latin_pdf(self.ws.path("locked.pdf"), ["secret"])
        doc = fitz.open(locked)
        doc.save(str(self.ws.path("locked2.pdf")), encryption=fitz.PDF_ENCRYPT_AES_256, user_pw="u", owner_pw="o")
        self.ws.path("broken.pdf").write_bytes(b"%PDF-1.7\nnot really")
        self.ws.path("notes.bin").write_bytes(b"\x00\x01 no known format")
        self.ws.path("scan.jpg").write_bytes(b"\xff\xd8\xff\xe0 cut short")
        cases = [("locked2.pdf", "PDF_ENCRYPTED"), ("broken.pdf", "PDF_OPEN_FAILED"),
                 ("notes.bin", "UNSUPPORTED_FILE"), ("scan.jpg", "IMAGE_OPEN_FAILED")]
        for name, category in cases:
            with self.subTest(name=name):
                run = run_engine(SCAN, self.ws.root / name, self.ws.root / "run")
                self.assertEqual((run.code, run.error()["error_category"]), (3, category), run)
        # A PDF without its extension is still read as one.
        shutil.copy(locked, self.ws.path("evidence"))
        run = run_engine(SCAN, self.ws.root / "evidence", self.ws.root / "run")
        self.assertEqual((run.code, run.document()["file_type"]), (0, "pdf"), run)

    def test_long_text_files_draw_no_page_images(self):
        # Pages of odd sizes and a turned one: the stored size must be what
        # drawing the page later gives.
        import fitz

        texts = ["page {}".format(n) for n in range(1, 11)]
        src = latin_pdf(self.ws.path("long.pdf"), texts)
        doc = fitz.open(src)
        box = doc[2].mediabox
        doc[2].set_mediabox(fitz.Rect(box.x0, box.y0, box.x1 + 100.3, box.y1))
        doc[4].set_rotation(90)
        doc.saveIncr()
        doc.close()
        run = run_engine(SCAN, src, self.ws.root / "run", cfg=config(workers=3))
        self.assertEqual(run.code, 0, run)
        pages = run.pages()
        self.assertEqual([p["page"] for p, _ in pages], list(range(1, 11)))
        for (page, blocks), text in zip(pages, texts):
            self.assertEqual(blocks[0]["content_text"], "Page text: " + text)
            assert_image_drawn_later(self, run, src, page)
        self.assertEqual(list((run.out / "_pages").iterdir()), [])

    def test_resume_reuses_pages_only_of_the_same_source(self):
        a = latin_pdf(self.ws.path("a/doc.pdf"), ["alpha one", "alpha two", "alpha three"])
        b = latin_pdf(self.ws.path("b/doc.pdf"), ["beta one"])
        cases = [
            # (second source, --resume, pages taken from the cache)
            (a, True, 3),
            (a, False, 0),
            (b, True, 0),
        ]
        for i, (second, resume, cached) in enumerate(cases):
            with self.subTest(second=second.parent.name, resume=resume):
                out = self.ws.root / "runs" / str(i)
                first = run_engine(SCAN, a, out, extra=["--resume"])
                self.assertEqual(first.code, 0, first)
                run = run_engine(SCAN, second, out, extra=["--resume"] if resume else [])
                self.assertEqual(run.code, 0, run)
                self.assertEqual(run.report()["pages_cached"], cached)
                self.assertEqual(sum(1 for e in run.events if e.get("cached")), cached)
                word = "alpha" if second == a else "beta"
                self.assertIn(word, run.text())
                self.assertNotIn("beta" if word == "alpha" else "alpha", run.text())
                # Page images of the other source are gone with its cache
                # (text-layer pages have none drawn yet).
                self.assertEqual(list((out / "_pages").iterdir()), [])


class RenderPageTest(unittest.TestCase):
    """The reader's first view of a text-layer page: one page drawn from the
    source into the run's _pages folder, or a clear refusal."""

    def setUp(self):
        self.ws = Workspace(self)
        self.src = latin_pdf(self.ws.path("a.pdf"), ["one", "two", "three"])
        self.pages = self.ws.path("run/_pages/x").parent
        self.pages.mkdir(parents=True, exist_ok=True)

    def test_draws_the_page_asked_for(self):
        import fitz

        out = self.pages / "page-0002.png"
        size = page_render.render_page(str(self.src), 2, str(out),
                                       sha256=hashlib.sha256(self.src.read_bytes()).hexdigest())
        with fitz.open(self.src) as doc:
            rect = doc[1].rect
        self.assertEqual(size, (round(rect.width * 2), round(rect.height * 2)))  # 144 dpi
        self.assertEqual(sorted(p.name for p in self.pages.iterdir()), ["page-0002.png"])
        with Image.open(out) as im:
            self.assertEqual(im.size, size)
            self.assertLess(min(im.convert("L").getdata()), 128)  # ink on the page
        if tesseract.usable():
            # It is page 2, read back from the image.
            words = [w.text for w in tesseract.run_tsv(str(out), lang="eng")]
            self.assertIn("two", words)
            self.assertNotIn("one", words)

    def test_refusals_say_why_and_write_nothing(self):
        broken = self.ws.path("broken.pdf")
        broken.write_bytes(b"%PDF-1.7\nnot really")
        elsewhere = self.ws.path("run/other")
        elsewhere.mkdir(exist_ok=True)
        cases = [
            (broken, 1, self.pages / "page-0001.png", None, "无法打开原件 PDF"),
            (self.src, 4, self.pages / "page-0004.png", None, "原件没有第 4 页（共 3 页）"),
            (self.src, 1, self.pages / "page-0001.png", "0" * 64, "原件已在导入后改变"),
            (self.src, 1, elsewhere / "page-0001.png", None, "页面图像目标不在运行目录中"),
            (self.ws.path("gone.pdf"), 1, self.pages / "page-0001.png", "0" * 64, "无法读取原件"),
        ]
        for source, number, out, digest, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(page_render.CliError) as caught:
                    page_render.render_page(str(source), number, str(out), sha256=digest)
                self.assertIn(text, caught.exception.text)
        self.assertEqual(list(self.pages.iterdir()), [])
        self.assertEqual(list(elsewhere.iterdir()), [])


@needs_tesseract
class LocalOcrTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)

    def test_scanned_chinese_pdf_is_read_by_tesseract(self):
        image = page_image(self.ws.path("page.png"), JUDGMENT)
        src = scanned_pdf(self.ws.path("判决书（扫描）.pdf"), [image])
        run = run_engine(SCAN, src, self.ws.root / "run", cfg=config(level="local_only", workers=2))
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.kinds, ["init", "page_started", "page_done", "local_ocr_done", "qa_completed"])
        ((page, blocks),) = run.pages()
        self.assertEqual(page["method"], "ocr")
        self.assertGreater(page["ocr_confidence"], 0.6)
        self.assertEqual(page["width"], 2480)  # A4 at the configured 300 dpi
        text = run.text()
        for phrase in ("民事判决书", "买卖合同系双方真实意思表示", "支付原告货款五万元"):
            self.assertIn(phrase, text)
        # tesseract's spaces between Chinese characters are not kept.
        self.assertIsNone(re.search(r"[\u4e00-\u9fff] +[\u4e00-\u9fff]", text))
        for b in blocks[:-1]:
            self.assertIsNotNone(b["bbox"])
            self.assertGreater(b["confidence"], 0)
        assert_no_keys(self, run)

    def test_image_file_is_one_page(self):
        src = page_image(self.ws.path("收据.png"), [("收据：今收到货款人民币五万元整。", 20)], dpi=200)
        run = run_engine(SCAN, src, self.ws.root / "run")
        self.assertEqual(run.code, 0, run)
        doc = run.document()
        self.assertEqual((doc["file_type"], doc["page_count"]), ("image", 1))
        self.assertIn("今收到货款人民币五万元整", run.text())


class VisionModelTest(unittest.TestCase):
    """local_ocr "off": pages go to the vision model, whose failures exit
    with the back end's codes and never fall back to OCR."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="km-engines-")
        root = Path(cls._tmp.name)
        image = page_image(root / "page.png", JUDGMENT[:2], dpi=72)
        cls.scan = scanned_pdf(root / "scan.pdf", [image, image])

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def setUp(self):
        self.ws = Workspace(self)

    def test_pages_are_transcribed_by_the_model(self):
        markdown = "# 民事判决书\n\n本院认为，合同合法有效。\n\n| 项目 | 金额 |\n|---|---|\n| 货款 | 50000 |\n"
        service = FakeService(self, lambda request: (200, chat_answer(markdown, tokens=120)))
        cfg = config(level="local_only", vlm_url=service.url, local_ocr="off", dpi=72)
        run = run_engine(SCAN, self.scan, self.ws.root / "run", cfg=cfg)
        self.assertEqual(run.code, 0, run)

        self.assertEqual(len(service.requests), 2)
        request = service.requests[0]
        self.assertEqual(request["path"], "/v1/chat/completions")
        self.assertEqual(request["headers"]["Authorization"], "Bearer " + KEY)
        body = json.loads(request["body"])
        self.assertEqual(body["model"], "vision-model")
        self.assertEqual(body["max_tokens"], 4096)
        image = [p for p in body["messages"][-1]["content"] if p["type"] == "image_url"][0]
        self.assertTrue(image["image_url"]["url"].startswith("data:image/png;base64,"))

        done = [e for e in run.events if e["event"] == "page_done"]
        self.assertEqual([e["total_tokens"] for e in done], [120, 120])
        self.assertEqual(run.report()["total_tokens"], 240)
        for page, blocks in run.pages():
            self.assertEqual(page["method"], "vlm")
            self.assertEqual([(b["section_key"], b["block_type"]) for b in blocks],
                             [("verbatim_text", "heading"), ("verbatim_text", "paragraph"), ("table", "table"),
                              ("layout_overview", "paragraph")])
            self.assertEqual(blocks[2]["content_text"], "项目\t金额\n货款\t50000")
            self.assertTrue(blocks[2]["content_markdown"].startswith("| 项目 | 金额 |"))
            self.assertIsNone(blocks[0]["bbox"])
        assert_no_keys(self, run)

    def test_failures_exit_with_their_codes_and_no_output(self):
        def echo_key(status, text):
            # A service that quotes the request's key back must not get it printed.
            return lambda request: (status, {"error": {"message": text + " " + request["headers"].get(
                "Authorization", "")}})

        cases = [
            ("key refused", echo_key(401, "invalid api key"), 6, "AUTH_OR_MODEL_ERROR"),
            ("model missing", echo_key(404, "model not found"), 6, "AUTH_OR_MODEL_ERROR"),
            ("text-only model", echo_key(400, "image input is not supported"), 6, "AUTH_OR_MODEL_ERROR"),
            ("not an API", lambda request: (200, b"<html>hello</html>"), 6, "AUTH_OR_MODEL_ERROR"),
            ("payment", echo_key(402, "payment required"), 4, "QUOTA_EXHAUSTED"),
            ("quota", echo_key(429, "insufficient_quota: 余额不足"), 4, "QUOTA_EXHAUSTED"),
            ("server down", echo_key(503, "overloaded"), 5, "NETWORK_ERROR"),
        ]
        for name, respond, code, category in cases:
            with self.subTest(name):
                service = FakeService(self, respond)
                out = self.ws.root / name
                out.mkdir()
                (out / "blocks.jsonl").write_text("stale\n")
                run = run_engine(SCAN, self.scan, out,
                                 cfg=config(vlm_url=service.url, local_ocr="off", dpi=72, workers=1))
                self.assertEqual((run.code, run.error()["error_category"]), (code, category), run)
                self.assertFalse((out / "blocks.jsonl").exists())
                self.assertNotIn("local_ocr_done", run.kinds)
                self.assertTrue(run.stderr.strip())
                assert_no_keys(self, run)
                # One page at a time: the first page's failure ends the run.
                self.assertEqual(len(service.requests), 3 if code == 5 else 1)
                self.assertEqual(run.kinds.count("page_retry"), 2 if code == 5 else 0)

    def test_pages_read_before_a_quota_stop_are_kept_for_the_resume(self):
        answers = iter([(402, {"error": "quota"})])

        def respond(request):
            answer = next(answers, None)
            if answer is None:
                # The other page is still being read when the quota stop arrives.
                time.sleep(0.3)
                answer = (200, chat_answer("第二页正文"))
            return answer

        service = FakeService(self, respond)
        cfg = config(vlm_url=service.url, local_ocr="off", dpi=72, workers=2)
        out = self.ws.root / "run"
        run = run_engine(SCAN, self.scan, out, cfg=cfg, extra=["--resume"])
        self.assertEqual(run.code, 4, run)
        self.assertEqual(len(service.requests), 2)

        run = run_engine(SCAN, self.scan, out, cfg=cfg, extra=["--resume"])
        self.assertEqual(run.code, 0, run)
        self.assertEqual(len(service.requests), 3)
        self.assertEqual(run.report()["pages_cached"], 1)

    def test_unreachable_or_missing_endpoint(self):
        closed = FakeService(self, lambda request: (200, {}))
        url = closed.url
        closed.close()
        cases = [(url, 5, "NETWORK_ERROR"), ("", 6, "AUTH_OR_MODEL_ERROR")]
        for vlm_url, code, category in cases:
            with self.subTest(url=vlm_url):
                run = run_engine(SCAN, self.scan, self.ws.root / "run",
                                 cfg=config(vlm_url=vlm_url, local_ocr="off", dpi=72))
                self.assertEqual((run.code, run.error()["error_category"]), (code, category), run)

    def test_endpoint_outside_the_case_scope_is_refused_before_any_request(self):
        cases = [
            ("local_only", "http://192.168.1.20:8000/v1", "192.168.1.20"),
            ("local_only", "https://api.example.com/v1", "api.example.com"),
            ("on_premise", "https://user:pw@api.example.com/v1", "api.example.com"),
            ("unknown-level", "http://127.0.0.1:9/v1", "127.0.0.1"),
        ]
        for level, url, host in cases:
            with self.subTest(level=level, url=url):
                run = run_engine(SCAN, self.scan, self.ws.root / "run",
                                 cfg=config(level=level, vlm_url=url, local_ocr="off", dpi=72))
                self.assertEqual((run.code, run.error()["error_category"]), (3, "VLM_ENDPOINT_REFUSED"), run)
                self.assertIn(host, run.error()["message"])
                self.assertNotIn("pw@", run.stdout + run.stderr)
                self.assertNotIn("page_started", run.kinds)

    def test_text_layer_pages_need_no_model(self):
        # A forbidden endpoint does not matter when no page needs it.
        src = latin_pdf(self.ws.path("a.pdf"), ["typed"])
        run = run_engine(SCAN, src, self.ws.root / "run",
                         cfg=config(level="local_only", vlm_url="https://api.example.com/v1", local_ocr="off"))
        self.assertEqual(run.code, 0, run)

    def test_a_scan_with_a_stamped_header_is_still_a_scan(self):
        import fitz

        doc = fitz.open(self.scan)
        for number, page in enumerate(doc, start=1):
            page.insert_text((300, 30), "Page {} of 2, case (2023) 0105-12345".format(number), fontsize=9)
            if number == 2:
                page.set_rotation(90)
        src = self.ws.path("stamped.pdf")
        doc.save(str(src))
        service = FakeService(self, lambda request: (200, chat_answer("第一页正文")))
        run = run_engine(SCAN, src, self.ws.root / "run",
                         cfg=config(level="local_only", vlm_url=service.url, local_ocr="off", dpi=72))
        self.assertEqual(run.code, 0, run)
        self.assertEqual([p["method"] for p, _ in run.pages()], ["vlm", "vlm"])

    @needs_tesseract
    def test_moderation_refusal_reads_the_page_locally(self):
        image = page_image(self.ws.path("p.png"), [("证人证言：当晚我在现场。", 20)], dpi=200)
        src = scanned_pdf(self.ws.path("s.pdf"), [image])
        service = FakeService(self, lambda request: (400, {"error": {"code": "data_inspection_failed",
                                                                    "message": "inappropriate content"}}))
        run = run_engine(SCAN, src, self.ws.root / "run",
                         cfg=config(level="local_only", vlm_url=service.url, local_ocr="off", dpi=200))
        self.assertEqual(run.code, 0, run)
        fallback = [e for e in run.events if e["event"] == "page_moderation_ocr_fallback"]
        self.assertEqual([e["page"] for e in fallback], [1])
        self.assertGreater(fallback[0]["chars"], 5)
        done = [e for e in run.events if e["event"] == "page_done"]
        self.assertTrue(done[0]["moderation_fallback"])
        ((page, _),) = run.pages()
        self.assertEqual(page["method"], "ocr")
        self.assertIsNotNone(page["review_note"])
        self.assertIn("当晚我在现场", run.text())


class EndpointScopeTest(unittest.TestCase):
    def test_scope_of_base_urls(self):
        cases = [
            ("http://127.0.0.1:11434/v1", "loopback"),
            ("http://localhost:8000", "loopback"),
            ("http://[::1]:8080/v1", "loopback"),
            ("http://10.2.3.4/v1", "private"),
            ("http://172.20.0.1/v1", "private"),
            ("http://172.32.0.1/v1", "public"),
            ("http://gpu.lan:8000/v1", "private"),
            ("https://localhost.example.com/v1", "public"),
            ("https://api.example.com/v1?x=.local", "public"),
            ("ftp://127.0.0.1/v1", "invalid"),
            ("http://127.0.0.1\\@evil.example/v1", "invalid"),
            ("http://127.0.0.1:99999/v1", "invalid"),
            ("", "invalid"),
        ]
        for url, scope in cases:
            with self.subTest(url=url):
                self.assertEqual(endpoints.network_scope(url), scope)

    def test_levels(self):
        cases = [
            ("local_only", "http://127.0.0.1/v1", True), ("local_only", "http://10.0.0.1/v1", False),
            ("on_premise", "http://10.0.0.1/v1", True), ("on_premise", "https://api.example.com", False),
            ("byok", "https://api.example.com", True), ("saas", "https://api.example.com", True),
            ("byok", "not a url", False), ("", "http://127.0.0.1/v1", False),
        ]
        for level, url, allowed in cases:
            with self.subTest(level=level, url=url):
                self.assertEqual(endpoints.allowed_for_level(url, level), allowed)


if __name__ == "__main__":
    unittest.main()
