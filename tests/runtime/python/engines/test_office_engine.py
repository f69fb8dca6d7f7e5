"""The office engine as a real child: Word files paged at breaks and by
size, workbooks 200 rows a page with their row labels, .xls through xlrd
or the back end's sheets file, and text files in the encodings lawyers
receive them in."""

import codecs
import datetime
import json
import unittest

from engines.harness import OFFICE, Workspace, assert_no_keys, run_engine


def _docx(path):
    import docx
    from docx.enum.text import WD_BREAK

    d = docx.Document()
    d.core_properties.title = "借款合同"
    d.add_heading("借款合同", level=1)
    d.add_paragraph("出借人：王五。借款人：赵六。")
    p = d.add_paragraph("第一条 借款金额为人民币十万元。")
    p.add_run().add_break(WD_BREAK.PAGE)
    p.add_run("第二条 借款期限一年。")
    table = d.add_table(rows=3, cols=2)
    for r, (a, b) in enumerate([("日期", "金额"), ("2023-01-01", "100000"), ("2023-02-01", "5|000")]):
        table.cell(r, 0).text, table.cell(r, 1).text = a, b
    d.add_heading("附则", level=2)
    for i in range(12):
        d.add_paragraph("第{}款：".format(i + 3) + "双方应当按照约定全面履行各自的义务。" * 8)
    d.save(str(path))
    return path


class WordTest(unittest.TestCase):
    def test_paragraphs_tables_headings_and_pages(self):
        ws = Workspace(self)
        src = _docx(ws.path("借款合同.docx"))
        run = run_engine(OFFICE, src, ws.root / "run")
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.kinds[0], "init")
        self.assertEqual(run.kinds[-1], "qa_completed")

        doc = run.document()
        self.assertEqual((doc["file_type"], doc["title"]), ("office", "借款合同"))
        pages = run.pages()
        self.assertEqual([p["printed_page_label"] for p, _ in pages],
                         ["Word 第 {} 页".format(n) for n in range(1, len(pages) + 1)])
        # Lines are held back until the total is known: each shows "n / total".
        self.assertEqual([(e["page"], e["total"]) for e in run.events if e["event"] == "page_done"],
                         [(p["page"], len(pages)) for p, _ in pages])
        for page, blocks in pages:
            self.assertEqual((page["method"], page["image"], page["width"]), ("docx", None, 0))
            # Pages close near 1,500 characters; a block is never split.
            self.assertLessEqual(page["char_count"], 1500 + 200)

        # The explicit page break splits the third paragraph between pages 1 and 2.
        first, second = pages[0][1], pages[1][1]
        self.assertEqual([(b["block_type"], b["content_text"]) for b in first[:-1]],
                         [("heading", "借款合同"), ("paragraph", "出借人：王五。借款人：赵六。"),
                          ("paragraph", "第一条 借款金额为人民币十万元。")])
        self.assertEqual(first[0]["content_markdown"], "# 借款合同")
        self.assertEqual(second[0]["content_text"], "第二条 借款期限一年。")
        table = second[1]
        self.assertEqual((table["section_key"], table["block_type"]), ("table", "table"))
        self.assertEqual(table["content_text"], "日期\t金额\n2023-01-01\t100000\n2023-02-01\t5|000")
        self.assertEqual(table["content_markdown"].splitlines()[0], "| 日期 | 金额 |")
        self.assertIn("| 2023-02-01 | 5\\|000 |", table["content_markdown"])
        self.assertEqual((second[2]["block_type"], second[2]["content_markdown"]), ("heading", "## 附则"))
        self.assertGreaterEqual(len(pages), 3)
        assert_no_keys(self, run)


class SheetTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)

    def test_xlsx_pages_of_200_rows_labelled_with_sheet_rows(self):
        import openpyxl

        wb = openpyxl.Workbook()
        ws = wb.active
        ws.title = "银行流水"
        ws.append(["日期", "金额", "摘要"])
        for i in range(449):
            ws.append([datetime.date(2023, 1, 1) + datetime.timedelta(days=i), 100.5 + i, "转账 {}".format(i)])
        ws.append([None, None, None])
        ws.append(["合计", 112274.5, None])
        other = wb.create_sheet("说明")
        other["B2"] = "仅供诉讼使用"
        wb.create_sheet("空表")
        src = self.ws.path("流水.xlsx")
        wb.save(str(src))

        run = run_engine(OFFICE, src, self.ws.root / "run")
        self.assertEqual(run.code, 0, run)
        pages = run.pages()
        self.assertEqual([p["printed_page_label"] for p, _ in pages],
                         ["银行流水第 1-200 行", "银行流水第 201-400 行", "银行流水第 401-452 行", "说明第 2-2 行"])
        self.assertEqual([p["page"] for p, _ in pages], [1, 2, 3, 4])
        # Streamed sheets report the total their dimensions promise; the last line the true one.
        done = [e for e in run.events if e["event"] == "page_done"]
        self.assertEqual([e["page"] for e in done], [1, 2, 3, 4])
        self.assertTrue(all(e["total"] >= e["page"] for e in done), done)
        self.assertEqual(run.events[-1]["total"], 4)
        first = pages[0][1]
        self.assertEqual((first[0]["block_type"], first[0]["content_text"]), ("heading", "工作表：银行流水"))
        table = first[1]
        self.assertEqual(table["section_key"], "table")
        self.assertEqual(table["content_text"].splitlines()[:2], ["日期\t金额\t摘要", "2023-01-01\t100.5\t转账 0"])
        self.assertEqual(table["content_markdown"].splitlines()[0], "| 行 | A | B | C |")
        self.assertEqual(table["content_markdown"].splitlines()[3], "| 2 | 2023-01-01 | 100.5 | 转账 0 |")
        # Later pages of a sheet carry no heading; the empty row 451 is left out.
        self.assertEqual([b["block_type"] for b in pages[2][1]], ["table", "paragraph"])
        self.assertEqual(pages[2][1][0]["content_text"].splitlines()[-1], "合计\t112274.5")
        self.assertEqual(pages[3][1][1]["content_text"], "\t仅供诉讼使用")

    def test_xls_read_by_xlrd_or_from_the_sheets_file(self):
        import xlwt

        book = xlwt.Workbook()
        sheet = book.add_sheet("明细")
        for r, row in enumerate([("姓名", "金额", "日期"), ("张三", 300, 45000.0), ("李四", 12.5, None)]):
            for c, v in enumerate(row):
                if v is not None:
                    sheet.write(r, c, v, xlwt.easyxf(num_format_str="YYYY-MM-DD") if c == 2 and r else xlwt.Style.default_style)
        src = self.ws.path("明细.XLS")
        book.save(str(src))

        run = run_engine(OFFICE, src, self.ws.root / "run")
        self.assertEqual(run.code, 0, run)
        ((page, blocks),) = run.pages()
        self.assertEqual(page["printed_page_label"], "明细第 1-3 行")
        self.assertEqual(blocks[1]["content_text"], "姓名\t金额\t日期\n张三\t300\t2023-03-15\n李四\t12.5")

        sheets = [{"name": "预读", "total_rows": 2, "total_cols": 1, "truncated": False, "header_row_idx": 0,
                   "rows": [["标题"], ["后端已读"]], "merges": [], "col_widths_px": [84]}]
        sheets_file = self.ws.path("run2/_xls_sheets.json")
        sheets_file.write_text(json.dumps(sheets, ensure_ascii=False), encoding="utf-8")
        cases = [(str(sheets_file), "预读第 1-2 行", "标题\n后端已读"),
                 (str(self.ws.path("none.json")), "明细第 1-3 行", None)]
        for path, label, text in cases:
            with self.subTest(sheets_json=path):
                run = run_engine(OFFICE, src, self.ws.root / "run2", extra=["--sheets-json", path])
                self.assertEqual(run.code, 0, run)
                ((page, blocks),) = run.pages()
                self.assertEqual(page["printed_page_label"], label)
                if text:
                    self.assertEqual(blocks[1]["content_text"], text)
                else:
                    self.assertEqual(len(run.report()["warnings"]), 1)


class TextFileTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)

    def test_encodings(self):
        phrase = "证人证言：当晚十点我看见被告离开。"
        cases = [
            ("utf8.txt", phrase.encode("utf-8"), "UTF-8"),
            ("bom.txt", codecs.BOM_UTF8 + phrase.encode("utf-8"), "UTF-8-BOM"),
            ("gbk.txt", phrase.encode("gb18030"), "GB18030"),
            ("le.txt", codecs.BOM_UTF16_LE + phrase.encode("utf-16-le"), "UTF-16LE"),
            ("be.log", codecs.BOM_UTF16_BE + phrase.encode("utf-16-be"), "UTF-16BE"),
        ]
        for name, data, label in cases:
            with self.subTest(name=name):
                src = self.ws.path(name)
                src.write_bytes(data)
                run = run_engine(OFFICE, src, self.ws.root / name.replace(".", "_"))
                self.assertEqual(run.code, 0, run)
                self.assertEqual(run.text(), phrase)
                ((page, _),) = run.pages()
                self.assertIn("（{}）".format(label), page["layout_overview"])
                self.assertEqual((page["printed_page_label"], run.document()["file_type"]), ("文本第 1 页", "text"))

    def test_undecodable_bytes_are_replaced(self):
        # Neither UTF-8 nor GB18030: a lone 0xFF byte.
        src = self.ws.path("bad.txt")
        src.write_bytes("前文".encode("utf-8") + b"\xff" + "后文".encode("utf-8"))
        run = run_engine(OFFICE, src, self.ws.root / "run")
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.text(), "前文\ufffd后文")
        self.assertIn("容错", run.pages()[0][0]["layout_overview"])

    def test_text_pages_of_80_lines_and_paragraphs(self):
        lines = []
        for i in range(1, 201):
            lines.append("第{}行".format(i))
            if i % 10 == 0:
                lines.append("")
        src = self.ws.path("笔录.txt")
        src.write_text("\r\n".join(lines), encoding="utf-8")
        run = run_engine(OFFICE, src, self.ws.root / "run")
        self.assertEqual(run.code, 0, run)
        pages = run.pages()
        self.assertEqual([p["printed_page_label"] for p, _ in pages], ["文本第 1 页", "文本第 2 页", "文本第 3 页"])
        first_blocks = pages[0][1][:-1]
        self.assertEqual(first_blocks[0]["content_text"], "\n".join("第{}行".format(i) for i in range(1, 11)))
        self.assertTrue(all(b["block_type"] == "paragraph" for b in first_blocks))
        self.assertIn("第200行", pages[-1][1][-2]["content_text"])

    def test_csv_markdown_and_json(self):
        cases = [
            ("a.csv", "姓名,金额\n张三,100\n李四,\"2,000\"\n",
             [("table", "table", "姓名\t金额\n张三\t100\n李四\t2,000")]),
            ("a.tsv", "姓名\t金额\n张三\t100\n", [("table", "table", "姓名\t金额\n张三\t100")]),
            ("a.md", "# 代理意见\n\n**一、**事实清楚。\n\n| 证据 | 页码 |\n|---|---|\n| 合同 | 3 |\n",
             [("verbatim_text", "heading", "代理意见"), ("verbatim_text", "paragraph", "一、事实清楚。"),
              ("table", "table", "证据\t页码\n合同\t3")]),
            ("a.json", '{"当事人":"张三","金额":[1,2]}',
             [("verbatim_text", "paragraph", '{\n  "当事人": "张三",\n  "金额": [\n    1,\n    2\n  ]\n}')]),
        ]
        for name, content, expected in cases:
            with self.subTest(name=name):
                src = self.ws.path(name)
                src.write_text(content, encoding="utf-8")
                run = run_engine(OFFICE, src, self.ws.root / name.replace(".", "_"))
                self.assertEqual(run.code, 0, run)
                ((_, blocks),) = run.pages()
                self.assertEqual([(b["section_key"], b["block_type"], b["content_text"]) for b in blocks[:-1]],
                                 expected)

    def test_unsupported_or_broken_files_fail_the_item(self):
        cases = [("a.pdf", b"%PDF-1.4", "UNSUPPORTED_FILE"), ("a.docx", b"not a zip", "DOCX_OPEN_FAILED"),
                 ("a.xlsx", b"not a zip", "XLSX_OPEN_FAILED"), ("a.xls", b"not a workbook", "XLS_OPEN_FAILED")]
        for name, data, category in cases:
            with self.subTest(name=name):
                src = self.ws.path(name)
                src.write_bytes(data)
                run = run_engine(OFFICE, src, self.ws.root / "run")
                self.assertEqual((run.code, run.error()["error_category"]), (3, category), run)
                self.assertFalse((run.out / "blocks.jsonl").exists())


if __name__ == "__main__":
    unittest.main()
