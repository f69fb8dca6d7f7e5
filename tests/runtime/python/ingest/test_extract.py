"""extract --mode rules after an import: the fact rules on their own (dates,
amounts, seals), then the extraction of newly imported documents only into
rows the overview and timeline readers take, leaving the lawyer's persons
alone."""

import json
import unittest

from run_fixture import block, make_run
from support import Vault, write_file

from core import fact_rules, parties

CASE = "c1"

JUDGMENT = [
    ["原告：张三，男，1980年1月1日出生，汉族。",
     "被告：北京某某科技有限公司，住所地北京市海淀区。",
     "法定代表人：王五，该公司总经理。",
     "2023年3月5日，原告张三与被告北京某某科技有限公司签订借款合同。",
     "2023年3月6日，张三向北京某某科技有限公司转账人民币壹拾万元整（¥100,000.00）。",
     "原告请求判令被告于2024年1月1日前支付借款本金100,000元。"],
    ["二〇二三年六月一日下午3点，被告出具还款承诺书。",
     "2 0 2 3 年8 月8 日 ，被告 向原告 还款 人民币 5 万元 。",
     "贷款人：北京某某科技有限公司（合同专用章）",
     block("日期\t金额\t摘要\n2023-07-01\t5000\t\n2023-07-02\t6000\t转账", section_key="table",
           block_type="table")],
]


class RulesTest(unittest.TestCase):
    def test_dates(self):
        cases = [
            ("双方于2023年3月5日签订合同", [("2023年3月5日", "2023-03-05", "day", None)]),
            ("2023年3月起", [("2023年3月", "2023-03-01", "month", None)]),
            ("2023-03-05 14:30 转账", [("2023-03-05", "2023-03-05", "day", "14:30")]),
            ("2023/3/5与2023.04.01", [("2023/3/5", "2023-03-05", "day", None),
                                     ("2023.04.01", "2023-04-01", "day", None)]),
            ("二〇二三年十二月三十一日下午3点开庭", [("二〇二三年十二月三十一日", "2023-12-31", "day", "15:00")]),
            ("２０２３年３月５日", [("２０２３年３月５日", "2023-03-05", "day", None)]),
            ("2024年2月29日", [("2024年2月29日", "2024-02-29", "day", None)]),
            # Not dates, or not events.
            ("2023年2月29日", []),
            ("2023年13月", []),
            ("2023年全年", []),
            ("（2023）京01民初123号", []),
            ("男，1980年1月1日出生", []),
            ("版本1.2.3", []),
            ("金额12023.3.5", []),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual([(d.raw, d.sort, d.precision, d.time) for d in fact_rules.find_dates(text)],
                                 expected)

    def test_amounts(self):
        cases = [
            ("借款人民币10万元", [(10_000_000, "CNY")]),
            ("¥1,234.56", [(123_456, "CNY")]),
            ("10.5万元", [(10_500_000, "CNY")]),
            ("5000美元", [(500_000, "USD")]),
            ("USD 300", [(30_000, "USD")]),
            ("2亿元", [(20_000_000_000, "CNY")]),
            ("人民币壹拾万元整（¥100,000.00）", [(10_000_000, "CNY"), (10_000_000, "CNY")]),
            ("壹佰贰拾叁万肆仟伍佰陆拾柒元捌角玖分", [(123_456_789, "CNY")]),
            ("三千零五元", [(300_500, "CNY")]),
            ("一亿二千万元", [(12_000_000_000, "CNY")]),
            # No currency, or no number.
            ("电话13800000000", []),
            ("共计3000件", []),
            ("2023年", []),
            ("万元以上", []),
            ("一二万元", []),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual([(a.cents, a.currency) for a in fact_rules.find_amounts(text)], expected)

    def test_spaces_between_chinese_characters_and_digits_go(self):
        cases = [
            ("2 0 2 3 年3 月5 日", "2023年3月5日"),
            ("人民币1 0 万元", "人民币10万元"),
            ("借 款 合 同", "借款合同"),
            ("RMB 100", "RMB 100"),
            ("page 2 of 3", "page 2 of 3"),
            ("日期\t金额", "日期\t金额"),
            # A text layer spaces out every character of a sum; a date and a
            # time keep the space between them.
            ("本金人民币1 0 0 , 0 0 0 元", "本金人民币100,000元"),
            ("年利率1 5 %", "年利率15%"),
            ("2023-03-05 14:30 转账", "2023-03-05 14:30转账"),
            ("第1, 2条", "第1,2条"),
            ("A, B", "A, B"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(fact_rules.normalise(text), expected)
        # Read as it stands, a spaced sum is no sum rather than a wrong one.
        self.assertEqual(fact_rules.find_amounts("人民币1 0 万元"), [])

    def test_payment_sentences(self):
        cases = [
            ("张三向李四转账5万元", True),
            ("被告已偿还借款2万元", True),
            ("原告请求判令被告支付货款10万元", False),
            ("被告应于十日内支付10万元", False),
            ("案件受理费100元，由被告负担", False),
            ("合同总价10万元", False),
        ]
        for sentence, expected in cases:
            with self.subTest(sentence=sentence):
                self.assertEqual(fact_rules.is_payment_sentence(sentence), expected)

    def test_payer_and_payee_are_known_names(self):
        names = ["北京某某科技有限公司", "张三", "李四"]
        cases = [
            ("张三向李四转账5万元", ("张三", "李四")),
            ("原告张三向被告北京某某科技有限公司支付", ("张三", "北京某某科技有限公司")),
            ("张三转账给李四", ("张三", "李四")),
            ("赵六向李四转账", (None, None)),
            ("张三收到款项", (None, None)),
        ]
        for sentence, expected in cases:
            with self.subTest(sentence=sentence):
                self.assertEqual(fact_rules.payer_and_payee(sentence, names), expected)

    def test_seals(self):
        cases = [
            ("【印章：北京某某科技有限公司 合同专用章 红色】", [("北京某某科技有限公司", "合同专用章", "红色", 0)]),
            ("[骑缝章：上海某某贸易有限公司]", [("上海某某贸易有限公司", "骑缝章", None, 1)]),
            ("甲方：北京某某有限公司（盖章）", [("北京某某有限公司", None, None, 0)]),
            ("某某（北京）商贸有限公司（公章）", [("某某（北京）商贸有限公司", "公章", None, 0)]),
            ("红星机械厂财务专用章（财务专用章）", [("红星机械厂", "财务专用章", None, 0)]),
            ("有限公司（盖章）", []),
            ("加盖公章后生效", []),
            ("张三（签字）", []),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual([(s.entity_name, s.stamp_type, s.color, s.is_cross_page)
                                  for s in fact_rules.find_seals(text, parties.is_organisation)], expected)

    def test_event_types(self):
        cases = [
            ("公安机关对其立案侦查", "investigation"),
            ("本院立案受理", "litigation"),
            ("双方签订借款合同", "contract"),
            ("被告支付货款", "payment"),
            ("被告逾期未还", "breach"),
            ("原告向被告送达律师函", "delivery"),
            ("天气晴朗", "other"),
        ]
        for sentence, expected in cases:
            with self.subTest(sentence=sentence):
                self.assertEqual(fact_rules.event_type(sentence), expected)


class ExtractTest(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        self.vault.add_case(CASE)
        self.vault.execute("UPDATE cases SET party_rules_version = 13")
        self.runs = self.vault.db.parent / "runs" / CASE

    def import_file(self, name, pages, *extra):
        source = write_file(self.vault.root / "proj" / name, name.encode("utf-8") + bytes(len(pages)))
        r = self.vault.run("ingest", "--case-id", CASE, "--output-dir", make_run(self.runs / name, source, pages),
                           "--source-file", source, *extra)
        self.assertEqual(r.code, 0, r)
        return r.json["doc_id"]

    def extract(self, case_id=CASE, mode="rules"):
        return self.vault.run("extract", "--case-id", case_id, "--mode", mode, vault_root=False)

    def query(self, sql, params=()):
        with self.vault.connect() as conn:
            return conn.execute(sql, params).fetchall()

    def facts(self):
        return {t: self.query("SELECT * FROM {} ORDER BY id".format(t))
                for t in ("entities_events", "entities_finance", "entities_stamps", "entities_persons")}

    def test_facts_of_an_imported_document_in_the_readers_types(self):
        doc = self.import_file("民事判决书.pdf", JUDGMENT)
        r = self.extract()
        self.assertEqual(r.code, 0, r)
        self.assertEqual({k: r.json[k] for k in ("documents", "events", "transactions", "stamps", "persons_added")},
                         {"documents": 1, "events": 6, "transactions": 0, "stamps": 1, "persons_added": 3})

        events = self.query(
            "SELECT e.event_date_raw, e.event_date_sort, e.date_precision, e.event_time, e.involved_persons, "
            "e.event_type, typeof(e.id) || typeof(e.date_precision) || typeof(e.event_title) || typeof(e.block_id), "
            "e.event_title, e.event_summary, e.doc_id, e.page_id = b.page_id "
            "FROM entities_events e JOIN blocks b ON b.id = e.block_id ORDER BY e.event_date_sort")
        self.assertEqual([e[:7] for e in events], [
            ("2023年3月5日", "2023-03-05", "day", None, '["张三", "北京某某科技有限公司"]', "contract", "text" * 4),
            ("2023年3月6日", "2023-03-06", "day", None, '["张三", "北京某某科技有限公司"]', "payment", "text" * 4),
            ("二〇二三年六月一日", "2023-06-01", "day", "15:00", "[]", "payment", "text" * 4),
            ("2023-07-02", "2023-07-02", "day", None, "[]", "payment", "text" * 4),
            ("2023年8月8日", "2023-08-08", "day", None, "[]", "payment", "text" * 4),
            ("2024年1月1日", "2024-01-01", "day", None, "[]", "payment", "text" * 4),
        ])
        for e in events:
            self.assertEqual((e[9], e[10]), (doc, 1))
            self.assertLessEqual(len(e[7]), fact_rules.TITLE_CHARS)
            self.assertIn(e[0], e[8])
            self.assertEqual(json.loads(e[4]), [n for n in json.loads(e[4]) if isinstance(n, str)])

        # A judgment's amounts are figures of the dispute, not transactions:
        # the claim, and the payments it finds (the sum in words and in
        # figures once).
        self.assertEqual(self.query("SELECT COUNT(*) FROM entities_finance"), [(0,)])
        figures = self.query("SELECT kind, amount_cents, currency, figure_date, doc_id, typeof(block_id) "
                             "FROM case_dispute_figures ORDER BY amount_cents DESC, kind")
        self.assertEqual(figures, [("claim", 10_000_000, "CNY", None, doc, "text"),
                                   ("finding", 10_000_000, "CNY", "2023-03-06", doc, "text"),
                                   ("finding", 5_000_000, "CNY", "2023-08-08", doc, "text")])

        (seal,) = self.query("SELECT entity_name, stamp_type, is_cross_page, typeof(is_cross_page), doc_id "
                             "FROM entities_stamps")
        self.assertEqual(seal, ("北京某某科技有限公司", "合同专用章", 0, "integer", doc))

        persons = self.query("SELECT name, person_role, first_seen_doc_id, typeof(name) FROM entities_persons "
                             "ORDER BY name")
        self.assertEqual(persons, [("北京某某科技有限公司", "defendant", doc, "text"), ("张三", "plaintiff", doc, "text"),
                                   ("王五", "legal_rep", doc, "text")])
        self.assertEqual(self.query("SELECT party_rules_version FROM cases"), [(13,)])

        again = self.extract()
        self.assertEqual(again.code, 0, again)
        self.assertEqual(again.json["documents"], 0)

    def test_a_date_alone_in_a_court_document_is_the_day_it_was_made(self):
        # The date line above the clerk's signature says when the court
        # ruled; the same line in a contract says nothing of what happened.
        for name, expected in (("民事判决书.pdf", "litigation"), ("借款合同.pdf", "other")):
            with self.subTest(name):
                doc = self.import_file(name, [["本院认为，被告应当偿还借款。", "二〇二四年六月二十日", "书记员 陈晓"]])
                self.assertEqual(self.extract().code, 0)
                self.assertEqual(self.query("SELECT event_date_sort, event_type FROM entities_events WHERE doc_id = ?",
                                            (doc,)), [("2024-06-20", expected)])

    def test_only_documents_not_yet_extracted_are_read(self):
        first = self.import_file("a.pdf", [["2023年1月1日双方签订合同。"]])
        self.assertEqual(self.extract().code, 0)
        # Text that appears in an extracted document later (a page edit)
        # is not read again, and neither is a document whose facts came
        # from elsewhere.
        self.vault.execute("UPDATE blocks SET content_text = content_text || '2023年2月2日付款。' WHERE doc_id = ?",
                           (first,))
        other = self.import_file("b.pdf", [["2023年3月3日开庭。"]])
        with self.vault.connect() as conn:
            (block_id,) = conn.execute("SELECT id FROM blocks WHERE doc_id = ?", (other,)).fetchone()
            conn.execute("INSERT INTO entities_events (id, case_id, doc_id, block_id, date_precision, event_title) "
                         "VALUES ('evt_model', ?, ?, ?, 'day', '模型抽取')", (CASE, other, block_id))
        before = self.facts()
        third = self.import_file("c.pdf", [["2023年4月4日送达。"]])
        r = self.extract()
        self.assertEqual(r.code, 0, r)
        self.assertEqual((r.json["documents"], r.json["events"]), (1, 1))
        after = self.facts()
        self.assertEqual([e for e in after["entities_events"] if e[2] != third], before["entities_events"])
        self.assertEqual(self.query("SELECT event_date_sort FROM entities_events WHERE doc_id = ?", (third,)),
                         [("2023-04-04",)])

    def test_the_lawyers_persons_stand(self):
        with self.vault.connect() as conn:
            conn.execute("INSERT INTO documents (id, case_id, doc_title) VALUES ('d0', ?, '旧文书')", (CASE,))
            for pid, name, role, locked, first in [
                ("per_locked", "北京某某科技有限公司", "third_party", 1, None),
                ("per_tomb", "王五", "excluded", 1, "d0"),
                ("per_stale", "旧当事人", "plaintiff", 0, "d0"),
                ("per_vague", "张三", "other", 0, "d0"),
            ]:
                conn.execute("INSERT INTO entities_persons (id, case_id, name, person_role, role_locked, "
                             "first_seen_doc_id) VALUES (?, ?, ?, ?, ?, ?)", (pid, CASE, name, role, locked, first))
        doc = self.import_file("判决书.pdf", JUDGMENT)
        r = self.extract()
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.query("SELECT id, name, person_role, role_locked FROM entities_persons ORDER BY id"), [
            ("per_locked", "北京某某科技有限公司", "third_party", 1),
            ("per_stale", "旧当事人", "plaintiff", 0),      # removals wait for a whole-case reconcile
            ("per_tomb", "王五", "excluded", 1),            # never added back
            ("per_vague", "张三", "plaintiff", 0),          # "other" filled in
        ])
        self.assertNotIn(doc, [r[0] for r in self.query("SELECT first_seen_doc_id FROM entities_persons")])

    def test_an_older_party_rule_version_gets_one_whole_case_reconcile(self):
        self.vault.execute("UPDATE cases SET party_rules_version = 3")
        with self.vault.connect() as conn:
            conn.execute("INSERT INTO documents (id, case_id, doc_title) VALUES ('d0', ?, '旧文书')", (CASE,))
            conn.execute("INSERT INTO entities_persons (id, case_id, name, person_role, first_seen_doc_id) "
                         "VALUES ('per_stale', ?, '旧当事人', 'plaintiff', 'd0')", (CASE,))
        self.import_file("判决书.pdf", JUDGMENT)
        r = self.extract()
        self.assertEqual(r.code, 0, r)
        self.assertEqual((r.json["persons_added"], r.json["persons_removed"]), (3, 1))
        self.assertEqual(self.query("SELECT party_rules_version FROM cases"), [(13,)])

    def test_a_reimported_file_is_extracted_again(self):
        source_pages = [["2023年5月5日签订协议。"]]
        self.import_file("协议.pdf", source_pages)
        self.assertEqual(self.extract().code, 0)
        new_doc = self.import_file("协议.pdf", source_pages, "--replace")
        r = self.extract()
        self.assertEqual((r.code, r.json["documents"], r.json["events"]), (0, 1, 1), r)
        self.assertEqual(self.query("SELECT doc_id FROM entities_events"), [(new_doc,)])
        self.assertEqual(self.query("SELECT doc_id FROM rules_extracted_documents"), [(new_doc,)])
        # The back end deletes documents with foreign keys on: the marker goes too.
        with self.vault.connect() as conn:
            conn.execute("PRAGMA foreign_keys = ON")
            conn.execute("DELETE FROM documents WHERE id = ?", (new_doc,))
        self.assertEqual(self.query("SELECT COUNT(*) FROM rules_extracted_documents"), [(0,)])

    def test_handled_failures_exit_2_with_one_line(self):
        cases = [(dict(case_id="无此案"), "案件不存在: 无此案"), (dict(mode="llm"), "不支持的提取模式")]
        for kwargs, text in cases:
            with self.subTest(**kwargs):
                r = self.extract(**kwargs)
                self.assertEqual((r.code, r.stdout), (2, ""), r)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(text, r.stderr)


if __name__ == "__main__":
    unittest.main()
