"""The small case jobs: term correction, report export, case profile,
deliverable lint and the filing folder audit."""

import csv
import io
import json
import os
import unittest
import zipfile
from pathlib import Path

from support import Vault, write_file

CASE_PAGES = [["原告：张三，男。", "被告：北京某某科技有限公司。", "2023年3月5日，张叁与被告签订合同。"],
              ["张叁向被告转账支付人民币5万元。"]]


def case_vault(test):
    vault = Vault(test)
    vault.add_case("c1")
    vault.add_document("d1", "c1", title="起诉状", pages=CASE_PAGES)
    r = vault.run("extract", "--case-id", "c1", "--mode", "rules")
    test.assertEqual(r.code, 0, r)
    return vault


class CorrectTermTest(unittest.TestCase):
    def setUp(self):
        self.vault = case_vault(self)
        self.vault.execute("UPDATE blocks SET content_markdown = '**' || content_text || '**'")
        self.vault.execute("INSERT INTO entities_persons (id, case_id, name, person_role) "
                           "VALUES ('per_x', 'c1', '张叁', 'other')")
        self.vault.execute("INSERT INTO entities_stamps (id, case_id, doc_id, entity_name) "
                           "VALUES ('stp_x', 'c1', 'd1', '张叁工作室')")

    def correct(self, doc):
        return self.vault.run("correct-term", "--case-id", "c1", stdin=doc)

    def snapshot(self):
        with self.vault.connect() as conn:
            return [conn.execute("SELECT * FROM {} ORDER BY id".format(t)).fetchall()
                    for t in ("blocks", "entities_persons", "entities_events", "entities_stamps")]

    def fts(self, word):
        with self.vault.connect() as conn:
            return conn.execute("SELECT COUNT(*) FROM blocks_fts WHERE blocks_fts MATCH ?",
                                ('"{}"'.format(word),)).fetchone()[0]

    def test_a_term_changes_everywhere_and_the_index_follows(self):
        self.assertEqual(self.fts("张叁与"), 1)
        r = self.correct({"wrong_text": "张叁", "correct_text": "张三"})
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.json, {"wrong_text": "张叁", "correct_text": "张三", "blocks_updated": 2,
                                  "persons_updated": 1, "events_updated": 1, "stamps_updated": 1})
        self.assertEqual((self.fts("张叁与"), self.fts("张三与")), (0, 1))
        with self.vault.connect() as conn:
            texts = " ".join(r[0] + r[1] for r in conn.execute("SELECT content_text, content_markdown FROM blocks"))
            self.assertNotIn("张叁", texts)
            self.assertIn("**张三向被告", texts)
            self.assertEqual(conn.execute("SELECT entity_name FROM entities_stamps").fetchall(), [("张三工作室",)])

    def test_a_blank_or_missing_wrong_text_changes_nothing(self):
        before = self.snapshot()
        for doc in ({"wrong_text": "", "correct_text": "x"}, {"wrong_text": " \u3000\n", "correct_text": "x"},
                    {"correct_text": "x"}, {"wrong_text": "张叁"}, "not json", [1]):
            with self.subTest(doc=doc):
                r = self.correct(doc)
                self.assertEqual((r.code, r.stdout), (2, ""), r)
                self.assertEqual(len(r.stderr.splitlines()), 1, r)
        self.assertEqual(self.snapshot(), before)

    def test_quotes_in_the_correction_keep_the_persons_list_valid(self):
        self.vault.execute("UPDATE entities_events SET involved_persons = '[\"李四\"]'")
        r = self.correct({"wrong_text": "李四", "correct_text": '李"四'})
        self.assertEqual((r.code, r.json["events_updated"]), (0, 1), r)
        with self.vault.connect() as conn:
            (persons,) = conn.execute("SELECT involved_persons FROM entities_events").fetchone()
        self.assertEqual(json.loads(persons), ['李"四'])


    def test_a_correction_holding_the_wrong_text_leaves_what_already_reads_right(self):
        # "张三" already stands in the first block; "张" to "张三" must not make it "张三三".
        r = self.correct({"wrong_text": "张", "correct_text": "张三"})
        self.assertEqual(r.code, 0, r)
        with self.vault.connect() as conn:
            texts = [row[0] for row in conn.execute("SELECT content_text FROM blocks ORDER BY id")]
        self.assertTrue(any("原告：张三，男。" in t for t in texts), texts)
        self.assertFalse(any("张三三" in t for t in texts), texts)
        self.assertTrue(any("张三叁与被告" in t for t in texts), texts)
        # Run again: nothing left to change, and nothing is counted.
        again = self.correct({"wrong_text": "张", "correct_text": "张三"})
        self.assertEqual((again.code, again.json["blocks_updated"], again.json["persons_updated"],
                          again.json["events_updated"], again.json["stamps_updated"]), (0, 0, 0, 0, 0), again)

    def test_a_correction_onto_a_mapped_name_keeps_one_entry_per_name(self):
        # A scan's misreading and the right spelling were both mapped; after
        # the correction the right one keeps its entry, and the other keeps
        # its token so a bundle written before still restores.
        self.vault.execute("INSERT INTO case_redaction_entries (id, case_id, category, original_text, token) VALUES "
                           "('e1', 'c1', 'person', '张叁', '[人物_AAAA]'), ('e2', 'c1', 'person', '张三', '[人物_BBBB]'), "
                           "('e3', 'c1', 'org', '张叁工作室', '[单位_CCCC]')")
        r = self.correct({"wrong_text": "张叁", "correct_text": "张三"})
        self.assertEqual(r.code, 0, r)
        with self.vault.connect() as conn:
            rows = conn.execute("SELECT id, original_text, aliases_json FROM case_redaction_entries "
                                "ORDER BY id").fetchall()
        originals = [o for _i, o, _a in rows]
        self.assertEqual(len(originals), len(set(originals)), rows)
        self.assertEqual([(i, o) for i, o, _a in rows], [("e1", "张叁"), ("e2", "张三"), ("e3", "张三工作室")])
        self.assertEqual(json.loads(rows[2][2]), ["张叁工作室"])

    def test_the_correction_rule(self):
        from core.correct_term import corrected
        cases = [("李四和李", "李", "李四", "李四和李四"), ("李李四", "李", "李四", "李四李四"),
                 ("张叁张叁", "张叁", "张三", "张三张三"), ("ab", "b", "ab", "ab"), ("", "x", "xy", "")]
        for text, wrong, correct, want in cases:
            with self.subTest(text=text, wrong=wrong):
                self.assertEqual(corrected(text, wrong, correct), want)


class ExportTest(unittest.TestCase):
    def setUp(self):
        self.vault = case_vault(self)
        self.vault.execute("INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description, "
                           "evidence_refs_json) VALUES ('ano_1', 'c1', 'amount_mismatch', '金额|不一致', "
                           "'=HYPERLINK(\"x\")', '[{\"doc_id\":\"d1\",\"doc_title\":\"起诉状\",\"page_no\":2,\"quote\":\"q\"}]')")
        # The complaint's prose payment is a figure, not a transaction: the
        # ledger's row comes from a statement.
        self.vault.execute("INSERT INTO entities_finance (id, case_id, doc_id, block_id, trans_date, payer_name, "
                           "payee_name, amount_cents, currency, summary) VALUES ('fin_1', 'c1', 'd1', 'd1_p2_b0', "
                           "'2023-03-06', '张叁', '北京某某科技有限公司', 5000000, 'CNY', '转账')")
        self.out = self.vault.tmp / "exports"
        self.out.mkdir()

    def export(self, report, fmt, name):
        return self.vault.run("export", "--case-id", "c1", "--report", report, "--format", fmt,
                              "--output", self.out / name)

    def test_every_format_writes_a_file_of_the_size_it_reports(self):
        cases = [("timeline", "md", 1, 1), ("anomalies", "csv", 1, 1), ("persons_stamps", "csv", 2, 2),
                 ("dossier", "docx", 7, None), ("finance", "md", 1, 1), ("pending", "md", 1, 0),
                 ("evidence_catalog", "csv", 1, 1)]
        for report, fmt, sections, rows in cases:
            with self.subTest(report=report, fmt=fmt):
                path = self.out / "{}.{}".format(report, fmt)
                path.write_bytes(b"an older file of that name " * 1000)
                r = self.export(report, fmt, path.name)
                self.assertEqual(r.code, 0, r)
                answer = r.json
                self.assertEqual(list(answer), ["case_id", "report", "format", "output_path", "size_bytes",
                                                "section_count", "row_count"])
                self.assertEqual(answer["output_path"], str(path))
                self.assertEqual(answer["size_bytes"], os.path.getsize(path))
                self.assertEqual(answer["section_count"], sections)
                if rows is not None:
                    self.assertEqual(answer["row_count"], rows)
                if fmt == "docx":
                    with zipfile.ZipFile(path) as z:
                        self.assertIn("张三", z.read("word/document.xml").decode("utf-8"))
        self.assertEqual(sorted(p.name for p in self.out.iterdir() if p.name.startswith(".")), [])

    def test_csv_cells_are_not_formulas_and_markdown_cells_keep_their_table(self):
        self.export("anomalies", "csv", "a.csv")
        rows = list(csv.reader(io.StringIO((self.out / "a.csv").read_text(encoding="utf-8-sig"))))
        self.assertEqual(rows[1][4], "'=HYPERLINK(\"x\")")
        self.assertEqual(rows[1][5], "《起诉状》第2页")
        self.export("anomalies", "md", "a.md")
        table = [l for l in (self.out / "a.md").read_text(encoding="utf-8").splitlines() if l.startswith("| 金额")]
        self.assertEqual(len(table), 1)
        self.assertIn("金额\\|不一致", table[0])

    def test_refusals_write_nothing(self):
        cases = [(("--report", "nope", "--format", "md", "--output", self.out / "x.md"), "不支持的报告类型"),
                 (("--report", "timeline", "--format", "pdf", "--output", self.out / "x.pdf"), "不支持的导出格式"),
                 (("--report", "timeline", "--format", "md", "--output", self.out / "no" / "x.md"), "导出文件夹不存在"),
                 (("--report", "timeline", "--format", "md", "--output", self.out), "文件夹")]
        for argv, text in cases:
            with self.subTest(text=text):
                r = self.vault.run("export", "--case-id", "c1", *argv)
                self.assertEqual((r.code, r.stdout), (2, ""), r)
                self.assertIn(text, r.stderr)
        r = self.vault.run("export", "--case-id", "无此案", "--report", "timeline", "--format", "md",
                           "--output", self.out / "x.md")
        self.assertEqual(r.code, 2, r)
        self.assertEqual(list(self.out.iterdir()), [])


class ReportFileTest(unittest.TestCase):
    """The report files as the export dialog describes them: Word on A4
    landscape with tables that fit, Chinese fonts and no library author;
    the catalogue in words, without failed imports; the ledger exact, with
    its accounts, references, pages and total; CSV numbers that add up."""

    @classmethod
    def setUpClass(cls):
        cls.vault = Vault(cleanup=cls.addClassCleanup)
        cls.vault.add_case("c1")
        cls.vault.add_document("d1", "c1", title="银行流水", pages=[["流水第一页"], ["流水第二页"]], scope="confirmed")
        cls.vault.add_document("d2", "c1", title="聊天记录截图", pages=[["聊天"]], scope="confirmed")
        cls.vault.add_document("broken", "c1", title="损坏.pdf", scope="confirmed")
        with cls.vault.connect() as conn:
            conn.execute("UPDATE documents SET doc_type = 'financial_flow', submitting_party = '原告', "
                         "proof_purpose = '证明借款已交付' WHERE id = 'd1'")
            conn.execute("UPDATE documents SET doc_type = 'chat_record' WHERE id = 'd2'")
            conn.execute("INSERT INTO raw_files (id, case_id, file_name) VALUES ('rf1', 'c1', '工行流水2023.pdf')")
            conn.execute("UPDATE documents SET raw_file_id = 'rf1' WHERE id = 'd1'")
            # Two checks open on the statement, one already done.
            for pid, status in (("pv1", "pending"), ("pv2", "pending"), ("pv3", "confirmed")):
                conn.execute("INSERT INTO pending_verifications (id, case_id, doc_id, item_category, status) "
                             "VALUES (?, 'c1', 'd1', 'low_confidence', ?)", (pid, status))
            rows = [("f1", "2023-01-05", "REF0001", "张三", "6222021234567890123", "李四", "31050161393600001234",
                     1234567, "CNY", "d1_p2_b0"),
                    ("f2", "2023-01-06", "REF0002", "李四", "31050161393600001234", "张三", "6222021234567890123",
                     -5, "CNY", "d1_p1_b0")]
            for fid, date, ref, payer, pa, payee, pe, cents, cur, block in rows:
                conn.execute("INSERT INTO entities_finance (id, case_id, doc_id, block_id, trans_date, trans_ref, "
                             "payer_name, payer_account, payee_name, payee_account, amount_cents, currency, summary) "
                             "VALUES (?, 'c1', 'd1', ?, ?, ?, ?, ?, ?, ?, ?, ?, '借款')",
                             (fid, block, date, ref, payer, pa, payee, pe, cents, cur))
        cls.out = cls.vault.tmp / "报告"
        cls.out.mkdir()

    def export(self, report, fmt):
        path = self.out / "{}.{}".format(report, fmt)
        r = self.vault.run("export", "--case-id", "c1", "--report", report, "--format", fmt, "--output", path)
        self.assertEqual(r.code, 0, r)
        return path

    def test_word_reports_are_a4_landscape_with_tables_that_fit(self):
        import docx
        from docx.shared import Mm
        for report in ("dossier", "evidence_catalog", "timeline", "finance", "anomalies", "pending",
                       "persons_stamps"):
            with self.subTest(report=report):
                path = self.export(report, "docx")
                document = docx.Document(path)
                for section in document.sections:
                    self.assertEqual((round(section.page_width.mm), round(section.page_height.mm)), (297, 210))
                    self.assertEqual(section.orientation, 1)  # landscape
                    usable = section.page_width - section.left_margin - section.right_margin
                for table in document.tables:
                    self.assertLessEqual(sum(c.width for c in table.columns), usable + Mm(1))
                props = document.core_properties
                self.assertNotEqual(props.author, "python-docx")
                self.assertEqual(props.created.year, __import__("datetime").date.today().year)
                with zipfile.ZipFile(path) as z:
                    styles = z.read("word/styles.xml").decode("utf-8")
                    theme = z.read("word/theme/theme1.xml").decode("utf-8")
                self.assertNotIn("eastAsiaTheme", styles)
                self.assertIn('w:eastAsia="宋体"', styles)
                self.assertNotIn("ＭＳ", theme)

    def test_the_catalogue_speaks_chinese_and_leaves_failed_imports_out(self):
        import docx
        document = docx.Document(self.export("evidence_catalog", "docx"))
        rows = [[c.text for c in row.cells] for row in document.tables[0].rows]
        self.assertEqual(rows[0], ["序号", "证据名称", "类型", "页数", "页码", "原文件名", "提交方", "证明目的", "待核瑕疵数"])
        self.assertEqual(rows[1:], [["1", "银行流水", "银行流水", "2", "1-2", "工行流水2023.pdf", "原告", "证明借款已交付", "2"],
                                    ["2", "聊天记录截图", "聊天记录", "1", "1", "", "", "", "0"]])

    def test_the_ledger_is_exact_with_accounts_pages_and_a_total(self):
        import docx
        document = docx.Document(self.export("finance", "docx"))
        rows = [[c.text for c in row.cells] for row in document.tables[0].rows]
        self.assertEqual(rows[0], ["日期", "付款方", "付款账号", "收款方", "收款账号", "金额（元）", "币种", "交易流水号",
                                   "摘要", "来源文书", "出处页码"])
        self.assertEqual(rows[1], ["2023-01-05", "张三", "6222021234567890123", "李四", "31050161393600001234",
                                   "12345.67", "CNY", "REF0001", "借款", "银行流水", "第2页"])
        self.assertEqual(rows[2][5], "-0.05")
        self.assertEqual(rows[3], ["合计", "", "", "", "", "12345.62", "CNY", "", "共 2 笔", "", ""])
        # Dates, amounts and accounts get a column they fit in on one line
        # (9 pt figures are about 1.6 mm, a cell pads 4 mm).
        table = document.tables[0]
        for i, column in enumerate(table.columns):
            for row in rows[1:]:
                if row[i].isascii() and " " not in row[i]:
                    self.assertGreaterEqual(column.width.mm, len(row[i]) * 1.6 + 3.9, (rows[0][i], row[i]))

    def test_csv_numbers_stay_numbers_and_formulas_stay_text(self):
        path = self.export("finance", "csv")
        rows = list(csv.reader(io.StringIO(path.read_text(encoding="utf-8-sig"))))
        amounts = [r[5] for r in rows[1:]]
        self.assertEqual(amounts, ["12345.67", "-0.05", "12345.62"])
        self.assertEqual(round(sum(float(a) for a in amounts[:-1]), 2), 12345.62)
        from core.export_report import _cell_csv
        cases = [("-0.05", "-0.05"), ("+3", "+3"), ("-1e3", "-1e3"), ("=SUM(A1)", "'=SUM(A1)"),
                 ("-2+3", "'-2+3"), ("+86 138", "'+86 138"), ("@x", "'@x"), ("-", "'-")]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(_cell_csv(text), want)


class ExportTargetTest(unittest.TestCase):
    """What an export may never replace: the case database and its journals,
    the program's own folders in the vault; a relative path names a file in
    the vault, so it is refused too."""

    def setUp(self):
        self.vault = case_vault(self)

    def test_protected_targets_are_refused_and_left_alone(self):
        db = Path(self.vault.db)
        before = db.read_bytes()
        for target in (str(db), str(db) + "-wal", "case.db", str(self.vault.root / "core" / "cli.py"),
                       str(self.vault.root / "out" / "vault" / "report.md")):
            with self.subTest(target=target):
                r = self.vault.run("export", "--case-id", "c1", "--report", "timeline", "--format", "md",
                                   "--output", target)
                self.assertEqual((r.code, r.stdout), (2, ""), r)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertEqual(db.read_bytes(), before)

    def test_a_case_name_with_control_characters_still_exports_to_word(self):
        self.vault.execute("UPDATE cases SET name = '案\x01件\ufffe'")
        out = self.vault.tmp / "名.docx"
        r = self.vault.run("export", "--case-id", "c1", "--report", "timeline", "--format", "docx", "--output", out)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.json["size_bytes"], os.path.getsize(out))


class CaseProfileTest(unittest.TestCase):
    def test_readiness_follows_what_the_case_holds(self):
        vault = Vault(self)
        vault.add_case("c0")
        r = vault.run("case-profile", "--case-id", "c0", pythonpath=True)
        self.assertEqual(r.code, 0, r)
        empty = r.json
        self.assertEqual(list(empty), ["profile", "readiness", "graph", "is_stale"])
        self.assertEqual(list(empty["readiness"]), ["can_generate", "reasons", "hints", "score", "doc_count",
                                                    "person_count", "core_doc_count"])
        self.assertFalse(empty["readiness"]["can_generate"])
        self.assertEqual(len(empty["readiness"]["reasons"]), 3)
        self.assertTrue(empty["is_stale"])

        vault = case_vault(self)
        vault.execute("UPDATE documents SET doc_type = 'pleading'")
        profile = vault.run("case-profile", "--case-id", "c1", pythonpath=True).json
        self.assertTrue(profile["readiness"]["can_generate"], profile)
        self.assertEqual((profile["readiness"]["doc_count"], profile["readiness"]["core_doc_count"]), (1, 1))
        self.assertEqual(profile["profile"]["parties"], {"plaintiff": ["张三"], "defendant": ["北京某某科技有限公司"]})
        self.assertFalse(profile["is_stale"])
        self.assertIsNone(profile["graph"])
        self.assertGreater(profile["readiness"]["score"], empty["readiness"]["score"])

    def test_an_unknown_case_is_one_line(self):
        vault = Vault(self)
        r = vault.run("case-profile", "--case-id", "无此案")
        self.assertEqual((r.code, r.stdout), (2, ""), r)
        self.assertIn("案件不存在: 无此案", r.stderr)


class DeliverableLintTest(unittest.TestCase):
    def setUp(self):
        self.vault = case_vault(self)

    def lint(self, doc_kind, content, table_rows=None):
        r = self.vault.run("deliverable-lint", "--case-id", "c1", "--config-stdin",
                           stdin={"content_markdown": content, "doc_kind": doc_kind, "table_rows": table_rows})
        self.assertEqual(r.code, 0, r)
        return sorted((f["rule"], f["line"]) for f in r.json)

    def test_findings_by_draft(self):
        good = "# 民事起诉状\n原告：张三\n被告：北京某某科技有限公司\n## 诉讼请求\n1. 返还借款。\n## 事实与理由\n见证据。"
        cases = [
            ("complaint", good, None, []),
            ("complaint", "", None, [("empty", None)]),
            ("complaint", good + "\n金额 XXX 元，日期____。", None, [("placeholder", 8), ("placeholder", 8)]),
            ("complaint", good.replace("## 诉讼请求", "## 请求"), None, [("missing_section", None)]),
            ("complaint", good.replace("张三", "王五"), None, [("party_missing", None)]),
            ("complaint", good + "\n依据《民法典第五百条。。", None, [("brackets", 8), ("punctuation", 8)]),
            ("evidence_catalog", "证据目录", [{"name": "借条", "purpose": "借款事实"}, {"name": "流水"}, {}],
             [("catalog_row", None), ("catalog_row", None)]),
            ("evidence_catalog", "证据目录", None, [("catalog_empty", None)]),
            ("trial_outline", "提纲", None, []),
        ]
        for kind, content, rows, expected in cases:
            with self.subTest(kind=kind, content=content[-12:]):
                self.assertEqual(self.lint(kind, content, rows), sorted(expected))

    def test_refusals_are_one_line(self):
        for doc in ({"content_markdown": "x", "doc_kind": "novel"}, "not json"):
            r = self.vault.run("deliverable-lint", "--case-id", "c1", "--config-stdin", stdin=doc)
            self.assertEqual((r.code, r.stdout), (2, ""), r)
            self.assertEqual(len(r.stderr.splitlines()), 1, r)


class FilingAuditTest(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        self.root = self.vault.tmp / "卷宗"
        for rel, data in [("01_委托手续/委托书.pdf", b"a"), ("02_起诉与答辩/起诉状.docx", b"same"),
                          ("03_证据材料/证据1.pdf", b"same"), ("03_证据/副本 (1).pdf", b"b"),
                          ("04_法院文书/传票.pdf", b"c"), ("97_工作底稿/01_检索资料/检索.md", b"d"),
                          ("随手放的.txt", b"e"), ("_案件索引.md", b"f"), ("杂项/空/.keep", b""),
                          (".legal-case.json", b"{}")]:
            write_file(self.root / rel, data)
        (self.root / "06_结案材料").mkdir()

    def audit(self, *extra):
        r = self.vault.run("filing-audit", "--target-dir", self.root, *extra)
        self.assertEqual(r.code, 0, r)
        return r.json

    def test_the_audit_lists_each_kind_of_issue(self):
        a = self.audit()
        self.assertEqual(list(a), ["target_dir", "report_path", "issue_total", "profile_name", "lang",
                                   "total_files_scanned", "conflicts", "missing_folders", "missing_work_subdirs",
                                   "loose_files", "duplicate_groups", "naming_issues", "empty_folders"])
        self.assertEqual(a["total_files_scanned"], 8)
        # Numbers count, whatever the name after them: 01-04 and 06 are there.
        self.assertEqual([m["folder"] for m in a["missing_folders"]],
                         ["00_案件总览", "05_我方证据", "07_程序文书", "08_庭审材料", "09_代理意见", "10_裁判文书",
                          "11_执行材料", "12_往来函件", "13_其他材料"])
        self.assertEqual([m["folder"] for m in a["missing_work_subdirs"]],
                         ["97_工作底稿/02_文书草稿", "97_工作底稿/03_体检报告"])
        self.assertEqual(a["loose_files"], [{"path": "随手放的.txt"}])
        self.assertEqual([d["paths"] for d in a["duplicate_groups"]],
                         [["02_起诉与答辩/起诉状.docx", "03_证据材料/证据1.pdf"]])
        self.assertEqual(sorted(c["kind"] for c in a["conflicts"]), ["conflict_copy", "same_number"])
        self.assertEqual(a["naming_issues"], [{"kind": "unnumbered_folder", "path": "杂项"}])
        # An empty folder of the scheme is a fresh dossier's; others are issues.
        self.assertEqual(sorted(e["path"] for e in a["empty_folders"]), ["杂项", "杂项/空"])
        self.assertEqual(a["issue_total"], sum(len(a[k]) for k in list(a)[6:]))
        self.assertIsNone(a["report_path"])
        self.assertFalse((self.root / "97_工作底稿" / "03_体检报告").exists())

    def test_a_written_report_never_replaces_another(self):
        first = self.audit("--write-report", "--lang", "en")
        second = self.audit("--write-report")
        self.assertNotEqual(first["report_path"], second["report_path"])
        for answer in (first, second):
            path = answer["report_path"]
            self.assertTrue(path.startswith(str(self.root / "97_工作底稿" / "03_体检报告" / "案卷体检报告_")), path)
            self.assertTrue(os.path.isfile(path))
        self.assertIn("Dossier audit report", Path(first["report_path"]).read_text(encoding="utf-8"))
        self.assertEqual(first["lang"], "en")

    def test_a_missing_folder_is_one_line(self):
        r = self.vault.run("filing-audit", "--target-dir", self.vault.tmp / "无")
        self.assertEqual((r.code, r.stdout), (2, ""), r)
        self.assertIn("目标文件夹不存在", r.stderr)


if __name__ == "__main__":
    unittest.main()
