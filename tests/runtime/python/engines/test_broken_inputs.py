"""Broken files through the real engines and the real ingest: each either
fails with a reason that says what is wrong (and nothing is stored), or
imports what it could with the damaged pages named in a review item. None
passes as an empty document."""

import random
import unittest

import fitz

from engines.harness import OFFICE, SCAN, Workspace, config, page_image, run_engine, scanned_pdf, text_pdf
from support import Vault

CASE = "c1"
DAMAGED = "文件已损坏或不完整，未能读出任何内容"


def _text_pages(count):
    return [[("Page {} line {}: delivery of steel coils".format(p, line), 11) for line in range(31)]
            for p in range(1, count + 1)]


def _truncate(path, keep):
    data = path.read_bytes()
    out = path.with_name("cut-" + path.name)
    out.write_bytes(data[:keep] if keep >= 1 else data[:int(len(data) * keep)])
    return out


def _one_unreadable_page(ws, pages=5, unreadable=(2,)):
    """A five-page text PDF (or of `pages`) whose second page's content
    stream (or those of the pages `unreadable`) is not Deflate data although
    it says so."""
    src = text_pdf(ws.path("whole.pdf"), _text_pages(pages))
    doc = fitz.open(str(src))
    for n in unreadable:
        xref = doc[n - 1].get_contents()[0]
        doc.update_stream(xref, b"not deflate data \x00\x01\x02", compress=False)
        doc.xref_set_key(xref, "Filter", "/FlateDecode")
    out = ws.path("one-bad-page.pdf")
    doc.save(str(out))
    return out


def _cut_at_the_end(ws):
    """A ten-page PDF, one line per page, saved without compression with its
    objects in page order and cut at three quarters: the first pages are
    whole, the last two hold nothing."""
    doc = fitz.open()
    for n in range(1, 11):
        doc.new_page(width=595, height=842).insert_text(
            (60, 80), "第{}页 证据说明：被告确认收到借款，页码标记ZX{:02d}。".format(n, n), fontsize=13, fontname="china-s")
    whole = ws.path("ten.pdf")
    doc.save(str(whole))
    return _truncate(whole, 0.75)


def _claims_more_pages(ws, pages=4, claimed=6):
    """A text PDF of `pages` pages whose page tree claims `claimed`."""
    doc = fitz.open(str(text_pdf(ws.path("true-count.pdf"), _text_pages(pages))))
    tree = int(doc.xref_get_key(doc.pdf_catalog(), "Pages")[1].split()[0])
    doc.xref_set_key(tree, "Count", str(claimed))
    out = ws.path("claims-{}-of-{}.pdf".format(claimed, pages))
    doc.save(str(out))
    return out


def _encrypted(ws):
    src = text_pdf(ws.path("plain.pdf"), _text_pages(1))
    out = ws.path("locked.pdf")
    fitz.open(str(src)).save(str(out), encryption=fitz.PDF_ENCRYPT_AES_256, user_pw="u", owner_pw="o")
    return out


def _one_pixel(ws):
    pix = fitz.Pixmap(fitz.csRGB, fitz.IRect(0, 0, 1, 1), False)
    pix.set_pixel(0, 0, (255, 255, 255))
    out = ws.path("receipt.png")
    pix.save(str(out))
    return out


def _docx(ws):
    import docx

    d = docx.Document()
    for i in range(300):
        d.add_paragraph("第{}条 买方应当按期支付货款，逾期按日万分之五支付违约金。".format(i))
    out = ws.path("contract.docx")
    d.save(str(out))
    return out


def _xlsx(ws):
    import openpyxl

    wb = openpyxl.Workbook()
    for i in range(800):
        wb.active.append(["2024-03-{:02d}".format(i % 28 + 1), "转账", i * 10.5, "对方户名{}".format(i)])
    out = ws.path("statement.xlsx")
    wb.save(str(out))
    return out


def _scan_pdf(ws):
    img = page_image(ws.path("scan.png"), [("民事起诉状 请求判令被告支付货款", 18)], dpi=150)
    return scanned_pdf(ws.path("scan.pdf"), [img, img, img])


def _noise(ws, head):
    """`head`, then 20 KB of bytes that are no PDF at all."""
    out = ws.path("noise.pdf")
    out.write_bytes(head + random.Random(7).randbytes(20_000))
    return out


def _no_pages(ws):
    """A whole PDF (its cross-reference table right) whose page tree holds
    no page."""
    objects = [b"<</Type/Catalog/Pages 2 0 R>>", b"<</Type/Pages/Kids[]/Count 0>>"]
    data, offsets = bytearray(b"%PDF-1.4\n"), []
    for number, body in enumerate(objects, 1):
        offsets.append(len(data))
        data += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(data)
    data += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    data += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    data += b"trailer\n<</Size %d/Root 1 0 R>>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    out = ws.path("no-pages.pdf")
    out.write_bytes(bytes(data))
    return out


def _zero(ws):
    out = ws.path("empty.pdf")
    out.write_bytes(b"")
    return out


class BrokenInputsTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)
        self.vault = Vault(self)
        self.vault.add_case(CASE)

    def ingest(self, source, run):
        return self.vault.run("ingest", "--case-id", CASE, "--output-dir", run, "--source-file", source)

    def stored(self):
        with self.vault.connect() as conn:
            return {t: conn.execute("SELECT COUNT(*) FROM " + t).fetchone()[0]
                    for t in ("raw_files", "documents", "pages", "blocks", "pending_verifications")}

    def test_a_file_that_cannot_be_read_fails_with_its_reason_and_stores_nothing(self):
        cases = [
            # (what, make, engine, error category, words of the message)
            ("truncated scanned PDF", lambda ws: _truncate(_scan_pdf(ws), 3000), SCAN, "INPUT_DAMAGED", DAMAGED),
            ("truncated DOCX", lambda ws: _truncate(_docx(ws), 0.5), OFFICE, "DOCX_OPEN_FAILED",
             "无法打开 Word 文件: 文件已损坏或不完整"),
            ("truncated XLSX", lambda ws: _truncate(_xlsx(ws), 0.5), OFFICE, "XLSX_OPEN_FAILED",
             "无法打开电子表格: 文件已损坏或不完整"),
            ("zero-byte file", _zero, SCAN, "INPUT_EMPTY", "源文件为空"),
            # MuPDF rebuilds this one and finds no page in it.
            ("PDF header and catalog, then noise",
             lambda ws: _noise(ws, b"%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\n"), SCAN,
             "INPUT_DAMAGED", DAMAGED),
            # This one MuPDF cannot open at all.
            ("PDF header, then noise", lambda ws: _noise(ws, b"%PDF-1.7\n"), SCAN, "PDF_OPEN_FAILED",
             "无法打开 PDF: 文件已损坏或不完整"),
            ("whole PDF without a page", _no_pages, SCAN, "PDF_EMPTY", "PDF 没有页面"),
            ("encrypted PDF", _encrypted, SCAN, "PDF_ENCRYPTED", "PDF 已加密，需要密码才能打开"),
            ("image of 1 x 1 pixel", _one_pixel, SCAN, "IMAGE_TOO_SMALL", "图片只有 1×1 像素，读不出任何内容"),
        ]
        for what, make, engine, category, words in cases:
            with self.subTest(what):
                src = make(self.ws)
                out = self.ws.path("run-" + src.stem)
                r = run_engine(engine, src, out)
                self.assertEqual(r.code, 3, r)
                self.assertEqual(r.error()["error_category"], category, r)
                self.assertIn(words, r.error()["message"])
                # The one line the back end shows the failed file by.
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                self.assertNotIn("qa_completed", r.kinds)
                self.assertFalse((out / "blocks.jsonl").exists())
                # What the back end does next: ingest of a run that failed.
                self.assertEqual(self.ingest(src, out).code, 2)
                self.assertEqual(set(self.stored().values()), {0})

    def test_a_truncated_text_pdf_keeps_what_it_could_read_and_names_the_damaged_pages(self):
        src = _truncate(text_pdf(self.ws.path("judgment.pdf"), _text_pages(30)), 3000)
        r = run_engine(SCAN, src, self.ws.path("run-cut"))
        self.assertEqual(r.code, 0, r)
        pages = r.pages()
        self.assertEqual(len(pages), 30)
        self.assertGreater(pages[0][0]["char_count"], 0)
        self.assertIn("Page 1 line 0", r.text())
        self.assertEqual([p["char_count"] for p, _ in pages[1:]], [0] * 29)
        self.assertEqual(self.ingest(src, r.out).code, 0)
        with self.vault.connect() as conn:
            checks = conn.execute("SELECT p.seq_page_num, v.item_category, v.prompt_message FROM pending_verifications v "
                                  "JOIN pages p ON p.id = v.page_id").fetchall()
        self.assertEqual(len(checks), 1, checks)
        self.assertEqual(checks[0][:2], (1, "low_confidence"))
        self.assertIn("第 1–30 页未能完整读出", checks[0][2])

    def test_a_pdf_with_one_unreadable_page_imports_the_others_and_names_that_page(self):
        src = _one_unreadable_page(self.ws)
        r = run_engine(SCAN, src, self.ws.path("run-one-bad"))
        self.assertEqual(r.code, 0, r)
        chars = [p["char_count"] for p, _ in r.pages()]
        self.assertEqual(chars[1], 0)
        self.assertTrue(all(c > 0 for i, c in enumerate(chars) if i != 1), chars)
        self.assertIn("Page 5 line 30", r.text())
        self.assertEqual(self.ingest(src, r.out).code, 0)
        with self.vault.connect() as conn:
            checks = conn.execute("SELECT p.seq_page_num, v.prompt_message FROM pending_verifications v "
                                  "JOIN pages p ON p.id = v.page_id").fetchall()
        self.assertEqual(len(checks), 1, checks)
        self.assertEqual(checks[0][0], 2)
        self.assertIn("第 2 页未能完整读出", checks[0][1])

    def test_the_verdict_and_the_report_name_the_pages_that_could_not_be_read(self):
        cases = [
            # (what, make, pages read in full, pages holding nothing, how they are named)
            ("a PDF cut at three quarters", _cut_at_the_end, list(range(1, 9)), [9, 10], "第 9–10 页"),
            ("one page whose stream cannot be decoded", _one_unreadable_page, [1, 3, 4, 5], [2], "第 2 页"),
            ("a page count that claims more pages than the file has", _claims_more_pages, [1, 2, 3, 4], [5, 6],
             "第 5–6 页"),
        ]
        for what, make, whole, unread, named in cases:
            with self.subTest(what):
                src = make(self.ws)
                r = run_engine(SCAN, src, self.ws.path("run-" + src.stem))
                self.assertEqual(r.code, 0, r)
                chars = {p["page"]: p["char_count"] for p, _ in r.pages()}
                self.assertEqual([n for n, c in chars.items() if c == 0], unread)
                self.assertTrue(all(chars[n] > 0 for n in whole), chars)
                verdict = [e for e in r.events if e["event"] == "qa_completed"][0]["status"]
                self.assertTrue(verdict.startswith("需复核："), verdict)
                self.assertNotIn("通过", verdict)
                self.assertIn(named + "已损坏，未能读出", verdict)
                report = r.report()
                self.assertEqual(report["failed_pages"], unread)
                self.assertTrue(any(named + "未能完整读出" in w for w in report["warnings"]), report["warnings"])

    def test_a_long_pdf_read_in_reader_processes_reads_as_in_one_process(self):
        # Long enough for its text layers to be read in processes when the
        # run may use more than one worker; two pages cannot be decoded.
        src = _one_unreadable_page(self.ws, pages=48, unreadable=(2, 40))
        runs = [run_engine(SCAN, src, self.ws.path("run-{}".format(w)), cfg=config(workers=w)) for w in (1, 4)]
        for r in runs:
            self.assertEqual(r.code, 0, r)
        one, many = runs
        self.assertEqual(many.lines(), one.lines())
        self.assertEqual((many.out / "transcript.md").read_bytes(), (one.out / "transcript.md").read_bytes())
        verdicts = [[e["status"] for e in r.events if e["event"] == "qa_completed"] for r in runs]
        self.assertEqual(verdicts[0], verdicts[1])
        self.assertIn("第 2、40 页已损坏，未能读出", verdicts[1][0])
        self.assertEqual([r.report()["failed_pages"] for r in runs], [[2, 40], [2, 40]])
        self.assertEqual(runs[1].report()["warnings"], runs[0].report()["warnings"])
        chars = [p["char_count"] for p, _ in many.pages()]
        self.assertEqual([n for n, c in enumerate(chars, start=1) if c == 0], [2, 40])
        self.assertIn("Page 48 line 30", many.text())

    def test_a_long_pdf_that_claims_more_pages_reads_alike_in_one_process_and_in_several(self):
        # Long enough for the layers to be read and the missing pages drawn
        # in processes with four workers.
        src = _claims_more_pages(self.ws, pages=40, claimed=48)
        for workers in (1, 4):
            with self.subTest(workers=workers):
                r = run_engine(SCAN, src, self.ws.path("run-claims-{}".format(workers)), cfg=config(workers=workers))
                self.assertEqual(r.code, 0, r)
                self.assertEqual(r.report()["failed_pages"], list(range(41, 49)))
                chars = [p["char_count"] for p, _ in r.pages()]
                self.assertEqual([n for n, c in enumerate(chars, start=1) if c == 0], list(range(41, 49)))
                self.assertIn("Page 40 line 30", r.text())

    def test_a_whole_pdf_raises_no_damage_item(self):
        src = text_pdf(self.ws.path("whole.pdf"), _text_pages(3))
        r = run_engine(SCAN, src, self.ws.path("run-whole"))
        self.assertEqual(r.code, 0, r)
        self.assertEqual([p["review_note"] for p, _ in r.pages()], [None] * 3)
        verdict = [e for e in r.events if e["event"] == "qa_completed"][0]["status"]
        self.assertTrue(verdict.startswith("通过："), verdict)
        self.assertEqual((r.report()["failed_pages"], r.report()["warnings"]), ([], []))


if __name__ == "__main__":
    unittest.main()
