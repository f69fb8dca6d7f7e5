"""analyze: the offline rules on small cases, re-runs that keep the
lawyer's review, and the model mode against a fake endpoint."""

import gc
import json
import os
import unittest
from unittest import mock

from support import Vault

from analysis.fake_model import FakeModel, config, first_page
from core import analyze, case_text

COMPLAINT = ["原告：张三，男，身份证号码110101198001011234，住北京市。",
             "被告：北京某某科技有限公司，住所地北京市海淀区。",
             "2023年3月5日，原告与被告签订借款合同。",
             "原告通过银行转账向被告支付人民币10万元，交易流水号：TX20230305001。"]


def lines(result):
    return [json.loads(line) for line in result.stdout.splitlines()]


class RulesTest(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        self.vault.add_case("c1")

    def analyze(self, *extra):
        r = self.vault.run("analyze", "--case-id", "c1", "--mode", "rules", *extra)
        self.assertEqual(r.code, 0, r)
        return r

    def findings(self):
        with self.vault.connect() as conn:
            rows = conn.execute("SELECT anomaly_type, title, evidence_refs_json, detection_mode, status, severity "
                                "FROM case_anomalies ORDER BY anomaly_type, title").fetchall()
        return [(t, title, json.loads(refs), mode, status, sev) for t, title, refs, mode, status, sev in rows]

    def test_each_rule_on_its_smallest_case(self):
        # (pages of a second document, expected (type, title, [(doc, page)]) beside the complaint's)
        cases = [
            ("two amounts for one reference",
             [["交易流水号：TX20230305001，原告向被告转账人民币8万元。"]],
             [("amount_mismatch", "交易 TX20230305001 的金额前后不一致", [("d2", 1), ("d1", 1)])]),
            ("the same amount twice is no mismatch",
             [["流水号 TX20230305001：原告向被告转账人民币100,000元。"]], []),
            ("a sentence with two sums says nothing about which moved",
             [["交易流水号：TX20230305001，本金人民币8万元，利息人民币2000元。"]], []),
            ("two dates for one event",
             [["封面"], ["2023年3月8日，原告与被告签订借款合同。"]],
             [("date_conflict", "「原告与被告签订借款合同」的日期不一致", [("d1", 1), ("d2", 2)])]),
            ("a month and a day within it agree",
             [["2023年3月，原告与被告签订借款合同。"]], []),
            ("a span is not two dates for one event",
             [["2023年3月8日至2023年4月8日，原告与被告签订借款合同。"]], []),
        ]
        gap = ("evidence_gap", "当事人 北京某某科技有限公司 缺少统一社会信用代码", [("d1", 1)])
        for name, pages, expected in cases:
            with self.subTest(name):
                self.vault = Vault(self)
                self.vault.add_case("c1")
                self.vault.add_document("d1", "c1", title="起诉状", pages=[COMPLAINT])
                self.vault.add_document("d2", "c1", title="银行流水", pages=pages)
                self.vault.run("extract", "--case-id", "c1", "--mode", "rules")
                self.analyze()
                got = [(t, title, [(r["doc_id"], r["page_no"]) for r in refs])
                       for t, title, refs, _m, _s, _sev in self.findings()]
                self.assertEqual(sorted(got), sorted(expected + [gap]))

    def test_references_the_ledger_holds(self):
        # (ledger rows: (trans_ref, cents, block), expected amount findings: (title, description))
        cases = [
            ("the ledger and the text differ", [("TX20230305001", 8_000_000, "d2_p1_b0")],
             [("交易 TX20230305001 的金额前后不一致", "同一交易编号 TX20230305001 记载了不同金额：80,000.00元（《流水》第1页）；"
               "100,000.00元（《起诉状》第1页）。")]),
            ("the ledger agrees with the text", [(" TX20230305001 ", 10_000_000, "d2_p1_b0")], []),
            ("two rows of the ledger differ", [("HB1", 500, "d2_p1_b0"), ("HB1", 600, "d2_p2_b0")],
             [("交易 HB1 的金额前后不一致", "同一交易编号 HB1 记载了不同金额：5.00元（《流水》第1页）；6.00元（《流水》第2页）。")]),
            ("a row of an excluded document", [("TX20230305001", 8_000_000, "dx_p1_b0")], []),
            ("a row without its page", [("TX20230305001", 8_000_000, None)], []),
        ]
        for name, rows, expected in cases:
            with self.subTest(name):
                self.vault = Vault(self)
                self.vault.add_case("c1")
                self.vault.add_document("d1", "c1", title="起诉状", pages=[COMPLAINT])
                self.vault.add_document("d2", "c1", title="流水", pages=[["账户明细"], ["续页"]])
                self.vault.add_document("dx", "c1", title="排除", pages=[["已排除"]], scope="excluded")
                for i, (ref, cents, block) in enumerate(rows):
                    doc = block.split("_")[0] if block else "d2"
                    self.vault.execute("INSERT INTO entities_finance (id, case_id, doc_id, block_id, trans_ref, "
                                       "amount_cents, currency) VALUES (?, 'c1', ?, ?, ?, ?, 'CNY')",
                                       ("fin_%d" % i, doc, block, ref, cents))
                self.analyze()
                with self.vault.connect() as conn:
                    got = conn.execute("SELECT title, description FROM case_anomalies "
                                       "WHERE anomaly_type = 'amount_mismatch' ORDER BY title").fetchall()
                self.assertEqual(got, expected)

    def test_references_name_real_pages_in_the_readers_form(self):
        self.vault.add_document("d1", "c1", title="起诉状", pages=[COMPLAINT])
        self.vault.add_document("d2", "c1", title="银行流水",
                                pages=[["交易流水号：TX20230305001，原告向被告转账人民币8万元。"]])
        self.vault.run("extract", "--case-id", "c1", "--mode", "rules")
        self.analyze()
        for _t, _title, refs, mode, status, severity in self.findings():
            self.assertEqual((mode, status), ("rules", "open"))
            self.assertIn(severity, ("high", "medium", "low"))
            for ref in refs:
                self.assertEqual(sorted(ref), ["doc_id", "doc_title", "page_no", "quote"])
                self.assertIsInstance(ref["page_no"], int)
                with self.vault.connect() as conn:
                    text = conn.execute("SELECT group_concat(b.content_text, '') FROM blocks b JOIN pages p "
                                        "ON p.id = b.page_id WHERE p.doc_id = ? AND p.seq_page_num = ?",
                                        (ref["doc_id"], ref["page_no"])).fetchone()[0]
                self.assertIn(ref["quote"].rstrip("…"), text)

    def test_a_gap_names_where_the_party_was_first_seen_whatever_the_second_of_its_import(self):
        # Two documents imported in the same second; the ids sort against
        # the order they came in. (documents in import order, ...)
        ledger = ("d_a", "银行流水", [["2023-03-05,北京某某科技有限公司,张三,100000.00"]])
        complaint = ("d_z", "起诉状", [["封面"], COMPLAINT])
        cases = [("the complaint came first", [complaint, ledger]),
                 ("the ledger came first; the complaint names the party", [ledger, complaint])]
        for name, documents in cases:
            with self.subTest(name):
                self.vault = Vault(self)
                self.vault.add_case("c1")
                for doc_id, title, pages in documents:
                    self.vault.add_document(doc_id, "c1", title=title, pages=pages)
                self.vault.execute("UPDATE documents SET created_at = '2026-12-18 05:00:00'")
                self.vault.run("extract", "--case-id", "c1", "--mode", "rules")
                self.analyze()
                with self.vault.connect() as conn:
                    first_seen = conn.execute("SELECT first_seen_doc_id FROM entities_persons "
                                              "WHERE name = '北京某某科技有限公司'").fetchone()[0]
                    description, refs = conn.execute("SELECT description, evidence_refs_json FROM case_anomalies "
                                                     "WHERE anomaly_type = 'evidence_gap'").fetchone()
                self.assertEqual(first_seen, "d_z")
                self.assertEqual(description, "当事人 北京某某科技有限公司 的统一社会信用代码未见于案卷（首次出现于《起诉状》第2页）。")
                self.assertEqual([(r["doc_id"], r["page_no"], r["quote"]) for r in json.loads(refs)],
                                 [("d_z", 2, COMPLAINT[1])])

    def test_a_party_with_an_identity_number_or_an_excluded_document_gives_no_gap(self):
        self.vault.add_document("d1", "c1", title="起诉状", pages=[COMPLAINT[:1]])
        self.vault.add_document("d9", "c1", title="排除", pages=[["被告：李四，男。"]], scope="excluded")
        self.vault.run("extract", "--case-id", "c1", "--mode", "rules")
        self.vault.execute("INSERT INTO entities_persons (id, case_id, name, person_role, id_card_or_code) "
                           "VALUES ('per_w', 'c1', '王五', 'defendant', '110101199001011234')")
        self.analyze()
        self.assertEqual(self.findings(), [])

    def test_a_rerun_keeps_reviewed_findings_and_replaces_its_open_ones(self):
        self.vault.add_document("d1", "c1", title="起诉状", pages=[COMPLAINT])
        self.vault.run("extract", "--case-id", "c1", "--mode", "rules")
        self.analyze()
        self.vault.execute("UPDATE case_anomalies SET status = 'dismissed', lawyer_note = '已核实' "
                           "WHERE anomaly_type = 'evidence_gap'")
        self.vault.execute("INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description, detection_mode) "
                           "VALUES ('ano_llm', 'c1', 'factual_contradiction', '模型发现', '说明', 'llm')")
        self.vault.add_document("d2", "c1", title="合同", pages=[["2023年3月9日，原告与被告签订借款合同。"]])
        self.analyze()
        with self.vault.connect() as conn:
            rows = conn.execute("SELECT anomaly_type, status, lawyer_note, detection_mode FROM case_anomalies "
                                "ORDER BY anomaly_type").fetchall()
        self.assertEqual(rows, [("date_conflict", "open", None, "rules"),
                                ("evidence_gap", "dismissed", "已核实", "rules"),
                                ("factual_contradiction", "open", None, "llm")])
        # A note on a finding still open keeps it through the next run.
        self.vault.execute("UPDATE case_anomalies SET lawyer_note = '待补证据' WHERE anomaly_type = 'date_conflict'")
        self.analyze()
        with self.vault.connect() as conn:
            noted = conn.execute("SELECT status, lawyer_note FROM case_anomalies "
                                 "WHERE anomaly_type = 'date_conflict'").fetchall()
        self.assertEqual(noted, [("open", "待补证据")])

    def test_a_rerun_writes_only_what_changed(self):
        self.vault.add_document("d1", "c1", title="起诉状", pages=[COMPLAINT])
        self.vault.add_document("d2", "c1", title="流水", pages=[
            ["交易流水号：TX20230305001，原告向被告转账人民币8万元。"], ["2023年3月8日，原告与被告签订借款合同。"]])
        self.vault.run("extract", "--case-id", "c1", "--mode", "rules")
        self.analyze()

        def stored():
            with self.vault.connect() as conn:
                return {kind: (row_id, created, description) for row_id, kind, created, description in conn.execute(
                    "SELECT id, anomaly_type, created_at, description FROM case_anomalies")}

        before = stored()
        self.assertEqual(sorted(before), ["amount_mismatch", "date_conflict", "evidence_gap"])
        self.vault.execute("UPDATE case_anomalies SET created_at = '2020-01-01 00:00:00'")
        # One amount told differently, the second date gone, the gap as it was.
        self.vault.execute("UPDATE blocks SET content_text = replace(content_text, '8万元', '9万元') "
                           "WHERE id = 'd2_p1_b0'")
        self.vault.execute("UPDATE blocks SET content_text = '续页' WHERE id = 'd2_p2_b0'")
        self.analyze()
        after = stored()
        self.assertEqual(sorted(after), ["amount_mismatch", "evidence_gap"])
        self.assertEqual(after["evidence_gap"], (before["evidence_gap"][0], "2020-01-01 00:00:00",
                                                 before["evidence_gap"][2]))
        self.assertNotEqual(after["amount_mismatch"][0], before["amount_mismatch"][0])
        self.assertIn("90,000.00元（《流水》第1页）", after["amount_mismatch"][2])
        self.assertNotEqual(after["amount_mismatch"][1], "2020-01-01 00:00:00")
        # What stands is what a first run gives.
        kept = self.findings()
        self.vault.execute("DELETE FROM case_anomalies")
        self.analyze()
        self.assertEqual(self.findings(), kept)

    def test_event_stream_lines_and_the_summary(self):
        self.vault.add_document("d1", "c1", title="起诉状", pages=[COMPLAINT])
        self.vault.run("extract", "--case-id", "c1", "--mode", "rules")
        stream = lines(self.analyze("--event-stream"))
        self.assertGreaterEqual(len(stream), 2)
        for line in stream:
            self.assertEqual(sorted(line), ["done", "message", "total", "total_tokens"])
        self.assertIn("1", stream[-1]["message"])
        summary = self.analyze().json
        self.assertEqual((summary["mode"], summary["anomalies_written"]), ("rules", 1))

    def test_handled_failures_are_one_line(self):
        cases = [(("--case-id", "无此案", "--mode", "rules"), "案件不存在: 无此案"),
                 (("--case-id", "c1", "--mode", "magic"), "不支持的分析模式: magic"),
                 (("--case-id", "c1", "--mode", "llm", "--event-stream"), "--config-stdin")]
        for argv, text in cases:
            with self.subTest(argv=argv):
                r = self.vault.run("analyze", *argv)
                self.assertEqual((r.code, r.stdout), (2, ""), r)
                self.assertEqual(len(r.stderr.splitlines()), 1, r)
                self.assertIn(text, r.stderr)


class AdmittedPagesTest(unittest.TestCase):
    def test_reading_order_and_what_is_left_out(self):
        vault = Vault(self)
        for case in ("c1", "c2"):
            vault.add_case(case)
        vault.add_document("d_b", "c1", title="起诉状", pages=[["b1", "b2", "版面"], ["\u3000 ", "b3"]])
        vault.add_document("d_a", "c1", title="证据", pages=[["a1"]])
        vault.add_document("d_x", "c1", title="排除", pages=[["x1"]], scope="excluded")
        vault.add_document("d_j", "c1", title="判决书", pages=[["j1"]])
        vault.add_document("d_o", "c2", title="他案", pages=[["o1"]])
        # Documents read in the order they came, not by id; blocks by their
        # index, not by the order they were written.
        vault.execute("UPDATE documents SET created_at = '2020-01-01' WHERE id = 'd_b'")
        vault.execute("UPDATE documents SET created_at = '2020-01-02' WHERE id = 'd_a'")
        vault.execute("UPDATE documents SET doc_type = 'judgment' WHERE id = 'd_j'")
        vault.execute("UPDATE blocks SET block_index = 1 - block_index WHERE page_id = 'd_b_p1' AND block_index < 2")
        vault.execute("UPDATE blocks SET section_key = 'layout_overview' WHERE content_text = '版面'")
        with vault.connect() as conn:
            read = {skip: [(p.doc_id, p.doc_title, p.page_no, p.text, p.doc_type)
                           for p in case_text.admitted_pages(conn, "c1", skip)] for skip in ((), ("judgment",))}
        self.assertEqual(read[()], [("d_b", "起诉状", 1, "b2\nb1", "other"), ("d_b", "起诉状", 2, "b3", "other"),
                                    ("d_a", "证据", 1, "a1", "other"), ("d_j", "判决书", 1, "j1", "judgment")])
        self.assertEqual(read[("judgment",)], read[()][:3])


class ReadInProcessesTest(unittest.TestCase):
    def test_a_case_read_in_processes_gives_what_one_process_gives(self):
        vault = Vault(self)
        vault.add_case("c1")
        vault.add_document("d1", "c1", title="起诉状", pages=[COMPLAINT, ["被告：王五，男。"]])
        # Tellings of one reference, one event and one party on pages that
        # fall to different readers: their order shows in the findings.
        for n in range(2, 6):
            vault.add_document("d%d" % n, "c1", title="证据%d" % n, pages=[
                ["交易流水号：TX20230305001，原告向被告转账人民币{}万元。".format(7 + n)],
                ["2023年3月{}日，原告与被告签订借款合同。".format(n)], ["封面"],
                ["被告王五，身份证号码11010119900101123%d。" % n if n == 4 else "被告王五未到庭。"]])
        vault.run("extract", "--case-id", "c1", "--mode", "rules")
        vault.execute("UPDATE entities_persons SET id_card_or_code = NULL")

        def found(**bounds):
            # Readers even where this machine has one core.
            with mock.patch.multiple(analyze, **bounds), mock.patch.object(analyze, "_usable_cpus", return_value=8), \
                    mock.patch("os.fork", side_effect=os.fork) as fork, vault.connect() as conn:
                pages = case_text.admitted_pages(conn, "c1", blocks=False)
                reads = analyze.read_pages(pages, analyze.name_pattern(["王五", "张三"]))
                findings = analyze.rule_findings(conn, "c1")
            return fork.call_count, reads, [(f.anomaly_type, f.title, f.description, f.refs) for f in findings]

        forks, one_reads, one = found(PARALLEL_MIN_PAGES=10 ** 6)
        self.assertEqual(forks, 0)
        forks, many_reads, many = found(PARALLEL_MIN_PAGES=1, READ_PROCESSES=3)
        self.assertGreaterEqual(forks, 2)
        self.assertTrue(gc.isenabled())  # set aside only while the rules run
        self.assertEqual(many_reads, one_reads)
        self.assertEqual(many, one)
        self.assertEqual(sorted((kind, title) for kind, title, _d, _r in one), [
            ("amount_mismatch", "交易 TX20230305001 的金额前后不一致"),
            ("date_conflict", "「原告与被告签订借款合同」的日期不一致"),
            ("evidence_gap", "当事人 北京某某科技有限公司 缺少统一社会信用代码")])
        dates = [d for kind, _t, d, _r in one if kind == "date_conflict"][0]
        self.assertEqual(dates, "同一事件记载了不同日期：2023年3月5日（《起诉状》第1页）；2023年3月2日（《证据2》第2页）；"
                                "2023年3月3日（《证据3》第2页）；2023年3月4日（《证据4》第2页）；2023年3月5日（《证据5》第2页）。")


class ModelTest(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        self.vault.add_case("c1")
        self.vault.execute("UPDATE cases SET security_level = 'local_only'")
        self.vault.add_document("d1", "c1", title="起诉状", pages=[COMPLAINT, ["第二页"]])

    def reply(self, body):
        doc_id, page_no = first_page(body["messages"][1]["content"])
        return "```json\n" + json.dumps({"anomalies": [
            {"anomaly_type": "factual_contradiction", "severity": "high", "title": "借款金额陈述矛盾",
             "description": "起诉状与流水不一致",
             "evidence": [{"doc_id": doc_id, "page_no": page_no, "quote": "人民币10万元"},
                          {"doc_id": "d404", "page_no": 1, "quote": "不存在的文书"}]},
            {"anomaly_type": "not_a_type", "title": "丢弃"}]}, ensure_ascii=False) + "\n```"

    def analyze(self, doc):
        return self.vault.run("analyze", "--case-id", "c1", "--mode", "llm", "--event-stream", "--config-stdin",
                              stdin=doc)

    def test_findings_are_stored_as_llm_with_one_progress_line_per_request(self):
        model = FakeModel(self, self.reply, tokens=321)
        r = self.analyze(config(model.base_url))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len(model.requests), 1)
        sent = model.requests[0]
        self.assertEqual((sent["path"], sent["auth"], sent["body"]["model"]),
                         ("/v1/chat/completions", "Bearer sk-test-SECRET-4242", "deepseek-text"))
        self.assertIn("交易流水号：TX20230305001", sent["body"]["messages"][1]["content"])
        per_request = [l for l in lines(r) if l["done"] == 1 and l["total"] == 1]
        self.assertEqual(len(per_request), 1)
        self.assertEqual(per_request[0]["total_tokens"], 321)
        with self.vault.connect() as conn:
            rows = conn.execute("SELECT anomaly_type, severity, title, evidence_refs_json, detection_mode "
                                "FROM case_anomalies").fetchall()
        self.assertEqual(len(rows), 1)
        kind, severity, title, refs, mode = rows[0]
        self.assertEqual((kind, severity, title, mode), ("factual_contradiction", "high", "借款金额陈述矛盾", "llm"))
        self.assertEqual(json.loads(refs), [{"doc_id": "d1", "doc_title": "起诉状", "page_no": 1,
                                             "quote": "人民币10万元"}])

    def test_a_large_case_is_sent_in_bounded_excerpts(self):
        from core import analyze
        self.vault.add_document("d2", "c1", title="流水", pages=[["转账记录" * 1000] for _ in range(40)])
        model = FakeModel(self, self.reply)
        r = self.analyze(config(model.base_url))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len(model.requests), analyze.MAX_CHUNKS)
        for req in model.requests:
            self.assertLessEqual(len(req["body"]["messages"][1]["content"]), analyze.CHUNK_CHARS + 100)

    def test_an_endpoint_outside_the_security_level_is_refused_before_any_request(self):
        from core import llm_client
        from core.common import CliError
        cases = [("local_only", "http://127.0.0.1:8000/v1", True), ("local_only", "http://localhost/v1", True),
                 ("local_only", "http://192.168.1.20:8000/v1", False),
                 ("local_only", "https://api.example.com/v1", False),
                 ("on_premise", "http://10.0.0.5/v1", True), ("on_premise", "http://[::1]:99/v1", True),
                 ("on_premise", "https://api.example.com/v1", False),
                 ("byok", "https://api.example.com/v1", True),
                 ("byok", "file:///etc/passwd", False), ("local_only", "", False),
                 ("byok", "http://[::1/v1", False)]
        for level, url, allowed in cases:
            with self.subTest(level=level, url=url):
                if allowed:
                    llm_client.check_endpoint(url, level)
                else:
                    with self.assertRaises(CliError):
                        llm_client.check_endpoint(url, level)
        # End to end: the case's own level holds even when the document
        # claims a looser one, and nothing is sent.
        model = FakeModel(self, self.reply)
        self.vault.execute("UPDATE cases SET security_level = 'local_only'")
        r = self.analyze(config(model.base_url.replace("127.0.0.1", "10.0.0.5"), level="byok"))
        self.assertEqual((r.code, r.stdout), (2, ""), r)
        self.assertEqual(len(r.stderr.splitlines()), 1, r)
        self.assertIn("local_only", r.stderr)
        self.assertEqual(model.requests, [])

    def test_a_failing_endpoint_changes_nothing_and_never_shows_the_key(self):
        self.vault.execute("INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description, detection_mode) "
                           "VALUES ('ano_old', 'c1', 'evidence_gap', '旧的', '说明', 'llm')")
        answers = [(401, {"error": {"message": "bad key Bearer sk-test-SECRET-4242"}}),
                   (500, {"error": {"message": "boom sk-test-SECRET-4242"}}),
                   "这不是 JSON",
                   (200, {"unexpected": "sk-test-SECRET-4242"})]
        for answer in answers:
            with self.subTest(answer=answer):
                model = FakeModel(self, lambda body, a=answer: a)
                r = self.analyze(config(model.base_url))
                self.assertEqual(r.code, 2, r)
                self.assertEqual(len(r.stderr.splitlines()), 1, r)
                self.assertNotIn("SECRET", r.stderr + r.stdout)
                self.assertNotIn("Traceback", r.stderr)
                with self.vault.connect() as conn:
                    self.assertEqual(conn.execute("SELECT id FROM case_anomalies").fetchall(), [("ano_old",)])

    def test_answers_of_the_wrong_shape_are_passed_over(self):
        # Lists and objects where the model should give text: nothing
        # crashes, nothing unplaceable is stored.
        def reply(body):
            return json.dumps({"anomalies": [
                {"anomaly_type": ["factual_contradiction"], "title": "x"},
                {"anomaly_type": "factual_contradiction", "severity": {"a": 1}, "title": "形状不对",
                 "evidence": [{"doc_id": ["d1"], "page_no": 1}, {"doc_id": {"x": 1}, "page_no": [1]}]}]})
        model = FakeModel(self, reply)
        r = self.analyze(config(model.base_url))
        self.assertEqual(r.code, 0, r)
        with self.vault.connect() as conn:
            rows = conn.execute("SELECT severity, evidence_refs_json FROM case_anomalies").fetchall()
        self.assertEqual(rows, [("medium", "[]")])

    def test_a_key_with_a_line_break_is_refused_without_showing_it(self):
        model = FakeModel(self, self.reply)
        r = self.analyze(config(model.base_url, key="sk-SECRET\nnext"))
        self.assertNotEqual(r.code, 0, r)
        self.assertNotIn("SECRET", r.stderr + r.stdout)
        self.assertEqual(model.requests, [])

    def test_an_unreachable_endpoint_is_one_line(self):
        r = self.analyze(config("http://127.0.0.1:9/v1"))
        self.assertEqual(r.code, 2, r)
        self.assertIn("无法连接模型接口", r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 1, r)
        # Said in words with the address, not as the socket's errno.
        self.assertIn("127.0.0.1:9", r.stderr)
        self.assertIn("没有服务在运行", r.stderr)
        self.assertNotIn("Errno", r.stderr)

    def test_a_bad_configuration_document_is_one_line(self):
        for doc in ("not json", "[1]", {"vlm": {"model": "m"}}, {"vlm": {"base_url": "http://127.0.0.1:9/v1"}}):
            with self.subTest(doc=doc):
                r = self.analyze(doc)
                self.assertEqual((r.code, r.stdout), (2, ""), r)
                self.assertEqual(len(r.stderr.splitlines()), 1, r)


if __name__ == "__main__":
    unittest.main()


class ClientTest(unittest.TestCase):
    """The request itself, in this process: its deadline holds against an
    endpoint that trickles, and a redirect is never followed."""

    def serve(self, handle):
        import threading
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        stop = threading.Event()
        self.addCleanup(stop.set)

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                handle(self, stop)

        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return "http://127.0.0.1:{}/v1".format(server.server_address[1])

    def test_a_trickling_answer_ends_at_the_deadline(self):
        from core import llm_client

        def trickle(head):
            def handle(handler, stop):
                try:
                    handler.wfile.write(head)
                    while not stop.wait(0.05):
                        handler.wfile.write(b"x" if head.endswith(b"X-Slow: ") else b" ")
                        handler.wfile.flush()
                except OSError:
                    pass
            return handle

        heads = {"body": b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{",
                 "headers": b"HTTP/1.1 200 OK\r\nX-Slow: "}
        for where, head in heads.items():
            with self.subTest(where=where):
                cfg = llm_client.ModelConfig(config(self.serve(trickle(head))))
                with self.assertRaises(llm_client.ModelError) as caught:
                    llm_client.chat_json(cfg, "s", "u", timeout=0.5)
                self.assertEqual(str(caught.exception), "模型请求超时")

    def test_a_redirect_is_refused(self):
        from core import llm_client
        hits = []

        def redirect(handler, _stop):
            hits.append(handler.path)
            handler.send_response(307)
            handler.send_header("Location", "/elsewhere/chat/completions")
            handler.send_header("Content-Length", "0")
            handler.end_headers()

        cfg = llm_client.ModelConfig(config(self.serve(redirect)))
        with self.assertRaises(llm_client.ModelError) as caught:
            llm_client.chat_json(cfg, "s", "u")
        self.assertEqual(str(caught.exception), "模型接口返回 HTTP 307")
        self.assertEqual(hits, ["/v1/chat/completions"])

    def test_replies_in_the_forms_models_write_them(self):
        from core import llm_client
        cases = [('{"a": 1}', {"a": 1}), ('```json\n{"a": 1}\n```', {"a": 1}),
                 ('结果如下：{"a": {"b": 2}} 以上。', {"a": {"b": 2}})]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(llm_client.parse_reply(text), expected)
        for text in ("[1, 2]", "没有 JSON", "", None):
            with self.subTest(text=text):
                with self.assertRaises(llm_client.ModelError):
                    llm_client.parse_reply(text)
