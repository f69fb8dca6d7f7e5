"""Lines a paragraph was wrapped into, joined again: a number, an ID or an
account cut by the line end is whole in the stored block (and so for the
search, the parties and everything reading the blocks), Latin words keep
their space, figures standing apart stay apart."""

import sys
import unittest

import fitz

from engines.harness import CJK_FONT, ENGINES, SCAN, Workspace, run_engine
from engine_common.runfolder import Page
from engine_common.text import join_wrapped_lines
from core import case_reading, parties
from support import Vault

if str(ENGINES / "vlm-scan-transcription" / "scripts") not in sys.path:
    sys.path.insert(0, str(ENGINES / "vlm-scan-transcription" / "scripts"))

import scan_pipeline  # noqa: E402

CASE = "c1"

# A statement of claim set as a justified paragraph breaks it: each
# paragraph's lines close together, so MuPDF reads each as one block.
PLAINTIFF = ["原告：周杰，男，1979年4月4日出生，汉族，身份证号1101011979", "04041234，住北京市西城区金融街9号。"]
DEFENDANT = ["被告：吴芳，女，身份证号110105198806", "061268，住北京市丰台区丽泽路2号。"]
TRANSFER = ["2021年4月1日，原告通过账户62220202000", "99988877向被告吴芳转账借款人民币12", "0,000元。"]
ENGLISH = ["The borrower shall repay the principal of the loan in full within thirty",
           "days after the due date, together with the interest accrued at the agreed",
           "rate of 4.35 percent a year until the day of payment."]


def paragraphs_pdf(path, paragraphs, size=11, leading=16, gap=36):
    """One text page: each paragraph a list of lines `leading` points apart,
    `gap` more points between paragraphs."""
    doc = fitz.open()
    page = doc.new_page(width=595, height=842)
    y = 60
    for lines in paragraphs:
        for line in lines:
            page.insert_text((40, y), line, fontname="zh", fontfile=CJK_FONT, fontsize=size)
            y += leading
        y += gap
    doc.save(str(path), garbage=3, deflate=True)
    return path


class WrapJoinTest(unittest.TestCase):
    def test_a_break_joins_as_the_text_it_cuts_is_written(self):
        cases = [
            # (what, the lines, the paragraph)
            ("an ID number cut between two digits", ["身份证号1101011979", "04041234，住北京市"],
             "身份证号110101197904041234，住北京市"),
            ("an account cut between two digits", ["通过账户62220202000", "99988877向被告转账"],
             "通过账户6222020200099988877向被告转账"),
            ("an amount cut before its separator", ["借款金额人民币80", "0,000元"], "借款金额人民币800,000元"),
            ("an amount cut after its separator", ["借款金额人民币800,", "000元"], "借款金额人民币800,000元"),
            ("an amount cut after a full-width comma", ["借款金额人民币800，", "000元"], "借款金额人民币800，000元"),
            ("a decimal cut at its point", ["年利率为3.", "85%，按月计息"], "年利率为3.85%，按月计息"),
            ("Chinese cut between two characters", ["原告张三与被", "告李四"], "原告张三与被告李四"),
            ("Chinese cut before a number", ["借款本金人民币", "500000元"], "借款本金人民币500000元"),
            ("Latin words in Chinese text", ["被告系Apple", "Inc.的子公司"], "被告系Apple Inc.的子公司"),
            ("English prose", ["shall repay the loan within", "thirty days"], "shall repay the loan within thirty days"),
            ("a number in English prose", ["the sum of USD 12", "000 was paid"], "the sum of USD 12 000 was paid"),
            ("figures standing apart, no words around them", ["100.00", "200.00"], "100.00 200.00"),
            ("a numbered item after a line ending in a digit", ["见证据1", "2、借条原件一份"], "见证据1 2、借条原件一份"),
            ("empty lines left out", ["账户6222", "  ", "0202000向"], "账户62220202000向"),
        ]
        for what, lines, joined in cases:
            with self.subTest(what):
                self.assertEqual(join_wrapped_lines(lines), joined)


class WrappedTextLayerTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)
        self.vault = Vault(self)
        self.vault.add_case(CASE)

    def test_a_number_cut_by_the_line_end_is_whole_in_the_blocks_and_the_search(self):
        src = paragraphs_pdf(self.ws.path("换行证件号.pdf"), [["民事起诉状"], PLAINTIFF, DEFENDANT, TRANSFER, ENGLISH])
        # The fixture holds what it should: a paragraph's lines are one block.
        doc = fitz.open(str(src))
        blocks = [b for b in doc[0].get_text("dict")["blocks"] if b.get("type") == 0]
        self.assertEqual([len(b["lines"]) for b in blocks], [1, 2, 2, 3, 3])
        run = run_engine(SCAN, src, self.ws.path("run"))
        self.assertEqual(run.code, 0, run)
        r = self.vault.run("ingest", "--case-id", CASE, "--output-dir", run.out, "--source-file", src)
        self.assertEqual(r.code, 0, r)
        with self.vault.connect() as conn:
            stored = [row[0] for row in conn.execute(
                "SELECT content_text FROM blocks WHERE case_id = ? AND section_key IS NOT 'layout_overview' "
                "ORDER BY block_index", (CASE,))]
            self.assertEqual(stored, [
                "民事起诉状",
                "原告：周杰，男，1979年4月4日出生，汉族，身份证号110101197904041234，住北京市西城区金融街9号。",
                "被告：吴芳，女，身份证号110105198806061268，住北京市丰台区丽泽路2号。",
                "2021年4月1日，原告通过账户6222020200099988877向被告吴芳转账借款人民币120,000元。",
                " ".join(ENGLISH),
            ])
        conn = case_reading.open_case_db(str(self.vault.db))
        self.addCleanup(conn.close)
        for term, block in [("6222020200099988877", 3), ("110101197904041234", 1), ("110105198806061268", 2),
                            ("120,000", 3), ("within thirty days", 4)]:
            with self.subTest(term):
                # Each paragraph is shorter than a snippet: a hit shows its block whole.
                hits = case_reading.search_blocks(conn, CASE, term, 10, 200)
                self.assertEqual([h["snippet"] for h in hits], [stored[block]])
        people = {p.name: p.id_number for p in parties.find_parties("\n".join(stored))}
        self.assertEqual((people.get("周杰"), people.get("吴芳")), ("110101197904041234", "110105198806061268"))


    def test_cells_of_one_row_keep_their_space(self):
        # A statement's rows: MuPDF reads each row as one block of two
        # lines side by side, which are cells, not a wrapped line.
        doc = fitz.open()
        page = doc.new_page(width=595, height=842)
        rows = [("转入账号6222020200012345678", "20.00"), ("2023-03-16", "500000.00")]
        for i, (left, right) in enumerate(rows):
            page.insert_text((40, 60 + 16 * i), left, fontname="zh", fontfile=CJK_FONT, fontsize=11)
            page.insert_text((320, 60 + 16 * i), right, fontname="zh", fontfile=CJK_FONT, fontsize=11)
        src = self.ws.path("流水.pdf")
        doc.save(str(src))
        run = run_engine(SCAN, src, self.ws.path("run"))
        self.assertEqual(run.code, 0, run)
        ((_, blocks),) = run.pages()
        self.assertEqual([b["content_text"] for b in blocks if b["section_key"] != "layout_overview"],
                         ["转入账号6222020200012345678 20.00", "2023-03-16 500000.00"])


class WrappedScanLinesTest(unittest.TestCase):
    def test_a_number_cut_by_the_line_end_of_a_scan_is_whole(self):
        # Lines as a local OCR engine gives them (pixels of a 1000-wide
        # page): a paragraph of two full lines and a short one, then one of
        # its own after a gap.
        def line(text, y, right):
            return {"text": text, "score": 0.97, "box": [[50, y], [right, y], [right, y + 30], [50, y + 30]]}

        page = Page(1, "ocr")
        page.width, page.height = 1000, 1400
        scan_pipeline.fill_ocr_page(page, [
            line("2021年4月1日，原告通过账户62220202000", 100, 950),
            line("99988877向被告吴芳转账借款人民币12", 140, 948),
            line("0,000元。", 180, 300),
            line("借款期限一年。", 260, 400),
        ], "测试")
        self.assertEqual(page.blocks[0]["content_text"],
                         "2021年4月1日，原告通过账户6222020200099988877向被告吴芳转账借款人民币120,000元。\n借款期限一年。")


if __name__ == "__main__":
    unittest.main()
