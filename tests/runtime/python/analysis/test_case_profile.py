"""The case profile's elements read by rules: the bench, the agents' firms,
the places with their pages, the trial system with its chain of instances
and the key elements of a loan, on the loan case and on small texts."""

import contextlib
import shutil
import sqlite3
import unittest

from support import Vault

from analysis import loan_case
from core import case_elements, case_graph, case_profile
from core.case_text import Page

CASE = "c1"


def page(text, doc_type="judgment", doc_id="d1", page_no=1, title="判决书"):
    return Page(doc_id, title, doc_id + "_p", page_no, text, doc_type)


class ElementRulesTest(unittest.TestCase):
    def test_the_bench(self):
        cases = [
            ("a signature block, roles spaced out",
             page("审 判 长　陈明\n审　判　员 刘洋\n人民陪审员　孙丽\n二〇二四年三月十五日\n书 记 员　周静"),
             [("审判长", "陈明"), ("审判员", "刘洋"), ("人民陪审员", "孙丽"), ("书记员", "周静")]),
            ("a court notice", page("承办法官：王芳\n书记员：李娜 联系电话：010-12345678", "court_notice"),
             [("承办法官", "王芳"), ("书记员", "李娜")]),
            ("two-character names padded to three, as judgments print them",
             page("审　判　长　　王建国\n审　判　员　　李　娜\n二〇二四年九月二十日\n书　记　员　　陈 晓"),
             [("审判长", "王建国"), ("审判员", "李娜"), ("书记员", "陈晓")]),
            ("a transcript's speakers are no bench", page("审判长：你好\n审判长：请原告陈述", "transcript"), []),
            ("speech after a role is no name", page("审判长询问原告是否同意调解。"), []),
        ]
        for name, p, expected in cases:
            with self.subTest(name):
                self.assertEqual([(j["role"], j["name"]) for j in case_elements.bench([p])], expected)

    def test_a_figure_is_labelled_by_where_its_document_says_it(self):
        # The figures as the extraction stores them: its kinds read the
        # sentence alone, so a contract's sum reads as paid and a party's
        # story inside a judgment as agreed.
        pages = [
            page("1.判令被告偿还借款本金人民币500,000元；\n事实与理由：2023年1月10日被告向原告借款50万元，原告通过银行转账至被告账户。",
                 "pleading", "dc", title="起诉状"),
            page("第一条借款金额：人民币伍拾万元整（500,000元）。", "contract", "dk", title="借款合同"),
            page("今收到张三交付的借款人民币500,000元。", "other", "dr", title="收条"),
            page("事实和理由：2023年1月10日，被告向原告借款人民币500,000元，约定于2023年12月31日前归还。", "judgment", "dj"),
            page("李四辩称，借款属实，但已归还部分款项人民币100,000元。\n"
                 "本院经审理认定事实如下：2023年1月10日，双方签订《借款合同》，原告于当日向被告转账500,000元。\n"
                 "本院认为，合法的借贷关系受法律保护。被告尚欠原告借款本金400,000元。\n判决如下：\n"
                 "一、被告李四于本判决生效之日起十日内偿还原告张三借款本金人民币400,000元；", "judgment", "dj", 2),
        ]
        figures = [
            ("claim", 50000000, None, "1.判令被告偿还借款本金人民币500,000元；", "dc", 1),
            ("finding", 50000000, "2023-01-10", "事实与理由：2023年1月10日被告向原告借款50万元，原告通过银行转账至被告账户。", "dc", 1),
            ("finding", 50000000, None, "第一条借款金额：人民币伍拾万元整（500,000元）。", "dk", 1),
            ("finding", 50000000, None, "今收到张三交付的借款人民币500,000元。", "dr", 1),
            ("term", 50000000, None, "事实和理由：2023年1月10日，被告向原告借款人民币500,000元，约定于2023年12月31日前归还。", "dj", 1),
            ("finding", 10000000, None, "李四辩称，借款属实，但已归还部分款项人民币100,000元。", "dj", 2),
            ("term", 50000000, None, "本院经审理认定事实如下：2023年1月10日，双方签订《借款合同》，原告于当日向被告转账500,000元。",
             "dj", 2),
            ("finding", 40000000, None, "被告尚欠原告借款本金400,000元。", "dj", 2),
            ("award", 40000000, None, "一、被告李四于本判决生效之日起十日内偿还原告张三借款本金人民币400,000元；", "dj", 2),
        ]
        self.assertEqual([k for k, *_rest in case_elements.figure_sources(figures, pages)],
                         ["claim", "claim", "term", None, "claim", "claim", "finding", None, "award"])
        fields = {f["key"]: f for f in case_elements.loan_fields(pages, figures, {50000000: ("dl", 1, "2023-01-10")})}
        self.assertEqual([(t["prefix"], t["text"], t["doc_id"], t["seq_page_num"]) for t in fields["loan_principal"]["tags"]],
                         [("诉请", "¥500,000.00", "dc", 1), ("查明", "¥500,000.00", "dj", 2),
                          ("约定", "¥500,000.00", "dk", 1), ("流水", "¥500,000.00", "dl", 1)])
        self.assertEqual([(t["prefix"], t["text"], t["doc_id"], t["seq_page_num"]) for t in fields["lending_date"]["tags"]],
                         [("查明", "2023-01-10", "dj", 2), ("流水", "2023-01-10", "dl", 1)])
        # A judgment without a findings heading finds nothing.
        bare = [page("原告诉称，被告向原告借款500,000元。本院认为，借款属实。", "judgment", "dn")]
        self.assertEqual([k for k, *_rest in case_elements.figure_sources(
            [("finding", 50000000, None, "原告诉称，被告向原告借款500,000元。", "dn", 1)], bare)], ["claim"])

    def test_a_courts_findings_open_at_its_own_heading_and_end_at_its_reasoning(self):
        appeal = ("上诉人李四上诉请求：撤销一审判决。\n张三向一审法院起诉请求：判令李四偿还借款500,000元。\n"
                  "一审法院认定事实如下：李四向张三借款500,000元。\n一审法院认为，借款属实。一审法院判决：李四偿还张三500,000元。\n"
                  "本院二审期间，当事人提交了新证据。本院经审理查明：李四已于2023年5月1日归还300,000元。\n本院认为，李四已还部分款项。")
        ruling = ("申请人称被申请人欠款200,000元。\n经审理查明：双方签订借款合同。\n"
                  "本院经审查认为，申请人的主张缺乏证据，被申请人尚欠款项200,000元的主张不能成立。")
        cases = [
            # A second instance: the first instance's findings and award it quotes are neither claim nor finding.
            ("quoted first-instance finding", appeal, "一审法院认定事实如下：李四向张三借款500,000元。", None),
            ("quoted first-instance award", appeal, "一审法院判决：李四偿还张三500,000元。", None),
            ("the claim put to the first instance", appeal, "张三向一审法院起诉请求：判令李四偿还借款500,000元。", "claim"),
            ("this court's finding", appeal, "本院经审理查明：李四已于2023年5月1日归还300,000元。", "finding"),
            ("reasoning headed 本院经审查认为", ruling,
             "本院经审查认为，申请人的主张缺乏证据，被申请人尚欠款项200,000元的主张不能成立。", None),
        ] + [("heading " + head, "原告诉称，被告借款10,000元。\n" + head + "被告于2023年1月1日借款10,000元。\n本院认为，属实。",
              "被告于2023年1月1日借款10,000元。", "finding")
             for head in ("本院确认如下事实：", "经审理，本院对事实认定如下：", "本院经审理认定：", "经审理查明：")]
        for name, text, sentence, expected in cases:
            with self.subTest(name):
                self.assertEqual([k for k, *_rest in case_elements.figure_sources(
                    [("finding", 100, None, sentence, "d1", 1)], [page(text)])], [expected])

    def test_a_figure_is_placed_by_the_block_it_was_read_from(self):
        same = "2023年1月10日，被告向原告借款500,000元。"
        claim = "2023年1月10日，被告向原告借款人民币500,000元，约定月利率2%。"
        found = "2023年1月10日，被告向原告借款人民币500,000元属实。"
        cases = [
            ("the finding repeats the claim word for word", same, same),
            ("the finding shares the claim's first words", claim, found),
        ]
        for name, claim_sentence, finding_sentence in cases:
            with self.subTest(name):
                blocks = [("b1", "原告诉称：" + claim_sentence), ("b2", "经审理查明：" + finding_sentence),
                          ("b3", "本院认为，借款属实。")]
                pages = [Page("d1", "判决书", "d1_p", 1, "\n".join(t for _b, t in blocks), "judgment", blocks)]
                figures = [("claim", 50000000, None, claim_sentence, "d1", 1, "b1"),
                           ("finding", 50000000, None, finding_sentence, "d1", 1, "b2")]
                self.assertEqual([(k, block) for k, *_rest, block in case_elements.figure_sources(figures, pages)],
                                 [("claim", "b1"), ("finding", "b2")])

    def test_places_read_across_a_wrapped_line_with_their_party(self):
        p = page("原告：张三，男，1980年1月1日出生，汉族，住北京市朝阳区建国路88号。\n"
                 "被告：李四，男，1985年5月5日出生，汉族，住上海市浦东新区世纪大道100\n号。\n"
                 "2023年3月5日，原告与被告在北京市朝阳区签订《借款合同》。\n此致\n北京市朝阳区人民法院", "pleading")
        self.assertEqual([(l["category"], l["location"], l["context"]) for l in case_elements.places([p])], [
            ("court", "北京市朝阳区人民法院", "文书所致法院"),
            ("address", "北京市朝阳区建国路88号", "原告张三"),
            ("address", "上海市浦东新区世纪大道100号", "被告李四"),
            ("event_place", "北京市朝阳区", "2023年3月5日，原告与被告在北京市朝阳区签订《借款合同》。")])

    def test_case_numbers_give_stage_and_tier(self):
        cases = [
            ("（2024）京0105民初1234号", "first_instance", "基层人民法院"),
            ("(2024)京01民终567号", "second_instance", "中级人民法院"),
            ("（2023）京民申89号", "retrial", "高级人民法院"),
            ("（2023）最高法民再12号", "retrial", "最高人民法院"),
            ("（2024）沪0115执3456号", "preservation_enforcement", "基层人民法院"),
        ]
        for number, stage, tier in cases:
            with self.subTest(number):
                (found,) = case_elements.case_numbers([page("本案案号" + number + "。", "court_notice")])
                self.assertEqual(found["stage"], stage)
                self.assertEqual(case_elements.court_tier(found["court_code"], found["court_name"]), tier)
        self.assertEqual(case_elements.case_numbers([page("合同编号（2024）第3号；电话(010)12345号")]), [])

    def test_an_appeal_shows_the_chain_of_instances(self):
        appeal = page("北京市第三中级人民法院\n民事判决书\n（2024）京03民终678号\n上诉人张三因与被上诉人李四民间借贷纠纷一案，"
                      "不服北京市朝阳区人民法院（2024）京0105民初1234号民事判决，向本院提起上诉。", doc_id="d2")
        ts = case_elements.trial_system([appeal], [("d2", "二审判决书")], "first_instance", "auto", "")
        self.assertEqual([(s["stage"], s["court_name"], s["case_number"], s["is_current"]) for s in ts["instance_chain"]], [
            ("first_instance", "北京市朝阳区人民法院", "（2024）京0105民初1234号", False),
            ("second_instance", "北京市第三中级人民法院", "（2024）京03民终678号", True)])
        self.assertEqual((ts["current_stage"], ts["inferred_stage"], ts["current_court_tier_label"]),
                         ("second_instance", "second_instance", "中级人民法院"))
        self.assertTrue(ts["review_scope_summary"])
        # A stage the lawyer set stands; the documents' stage is still told.
        manual = case_elements.trial_system([appeal], [], "retrial", "manual", "")
        self.assertEqual((manual["current_stage"], manual["inferred_stage"], manual["trial_stage_source"]),
                         ("retrial", "second_instance", "manual"))


class LoanCaseProfileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vault = Vault(cleanup=cls.addClassCleanup)
        cls.vault.add_case(CASE)
        cls.docs = loan_case.import_into(cls.vault, CASE)
        r = cls.vault.run("case-profile", "--case-id", CASE, pythonpath=True)
        assert r.code == 0, r
        cls.profile = r.json["profile"]
        cls.judgment, cls.complaint = cls.docs["民事判决书.pdf"], cls.docs["民事起诉状.pdf"]

    def test_bench_agents_and_places_with_their_pages(self):
        p = self.profile
        self.assertEqual([(j["role"], j["name"], j["doc_id"], j["seq_page_num"]) for j in p["judges"]], [
            ("审判长", "陈明", self.judgment, 2), ("审判员", "刘洋", self.judgment, 2),
            ("人民陪审员", "孙丽", self.judgment, 2), ("书记员", "周静", self.judgment, 2)])
        self.assertEqual(p["agent_firms"], {"王律": "北京明理律师事务所", "赵辩": "上海正义律师事务所"})
        places = {(l["category"], l["location"]): l for l in p["locations"]}
        self.assertEqual(places[("court", "北京市朝阳区人民法院")]["seq_page_num"], 1)
        home = places[("address", "北京市朝阳区建国路88号")]
        self.assertEqual((home["context"], home["seq_page_num"]), ("原告张三", 1))
        self.assertIn(home["doc_id"], (self.judgment, self.complaint))
        self.assertEqual(places[("address", "上海市浦东新区世纪大道100号")]["context"], "被告李四")
        self.assertIn(("event_place", "北京市朝阳区"), places)

    def test_trial_stage_cause_and_court(self):
        p = self.profile
        self.assertEqual((p["cause_of_action"], p["court_name"], p["practice_area"], p["practice_area_inferred"]),
                         ("民间借贷纠纷", "北京市朝阳区人民法院", "civil", True))
        ts = p["trial_system"]
        self.assertEqual((ts["current_stage"], ts["canonical_trial_stage"], ts["current_court_tier_label"]),
                         ("first_instance", "first_instance", "基层人民法院"))
        self.assertEqual([(s["case_number"], s["doc_id"], s["is_current"]) for s in ts["instance_chain"]],
                         [("（2024）京0105民初1234号", self.judgment, True)])

    def test_the_loan_elements_count_one_debt_once(self):
        fields = {f["key"]: f for f in self.profile["domain_fields"]}
        self.assertEqual([f["key"] for f in self.profile["domain_fields"]][:3], ["cause_of_action", "court_name", "judges"])
        principal = fields["loan_principal"]
        self.assertEqual(principal["value"], "¥100,000.00")
        # The complaint claims (its "约定" is the plaintiff's story); the
        # judgment finds in its findings.
        self.assertEqual([t["prefix"] for t in principal["tags"]], ["诉请", "判决", "查明", "流水"])
        self.assertEqual(principal["tags"][2]["doc_id"], self.docs["民事判决书.pdf"])
        self.assertEqual({t["text"] for t in principal["tags"]}, {"¥100,000.00"})
        ledger_tag = principal["tags"][-1]
        self.assertEqual((ledger_tag["doc_id"], ledger_tag["seq_page_num"]), (self.docs["银行流水.xlsx"], 1))
        self.assertEqual((fields["interest_rate"]["value"], fields["loan_term"]["value"]), ("年利率15%", "六个月"))
        self.assertEqual((fields["lending_date"]["value"], fields["demand_date"]["value"]), ("2023-03-06", "2023-09-10"))
        # The debt is claimed and awarded once each, however often quoted,
        # each with a document that claims it (both do; they were imported
        # in the same second) and the one that awards it.
        claim, award = fields["dispute_amounts"]["tags"]
        self.assertEqual([(t["prefix"], t["text"]) for t in (claim, award)],
                         [("诉请", "¥100,000.00"), ("判决", "¥100,000.00")])
        self.assertIn(claim["doc_id"], (self.complaint, self.judgment))
        self.assertEqual((award["doc_id"], award["seq_page_num"]), (self.judgment, 2))
        for f in self.profile["domain_fields"]:
            for t in f["tags"]:
                self.assertIn(t["doc_id"], self.docs.values(), f)
                self.assertIsInstance(t["seq_page_num"], int)


class StoredProfileTest(unittest.TestCase):
    """The profile's elements are stored and answered again; after every kind
    of change, made as the back end or another tool makes it, the answer is
    the one a database without any stored profile gives."""

    def setUp(self):
        self.vault = Vault(self)
        self.vault.add_case(CASE)
        self.docs = loan_case.import_into(self.vault, CASE)

    def profile(self, db=None):
        r = self.vault.run("case-profile", "--case-id", CASE, db=db, pythonpath=True)
        self.assertEqual(r.code, 0, r)
        return r.json

    def read_afresh(self):
        """The answer of a copy of the database that holds no stored profile."""
        copy = self.vault.tmp / "afresh.db"
        with self.vault.connect() as conn:
            conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        shutil.copyfile(self.vault.db, copy)
        with contextlib.closing(sqlite3.connect(copy, isolation_level=None)) as conn:
            conn.execute("DROP TABLE IF EXISTS case_profile_results")
        return self.profile(db=copy)

    def test_a_stored_profile_is_answered_again(self):
        first = self.profile()
        self.assertEqual(self.profile(), first)  # the first load stored what it read
        with self.vault.connect() as conn:
            conn.execute("UPDATE case_profile_results SET value_json = json_set(value_json, '$.court_name', "
                         "'stored') WHERE case_id = ? AND name = 'elements'", (CASE,))
        self.assertEqual(self.profile()["profile"]["court_name"], "stored")

    def test_a_large_load_tells_the_profile_once(self):
        # (rows the load inserts, whether the case's mark is gone after it)
        self.profile()
        with self.vault.connect() as conn:
            triggers = sorted(conn.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'"))
            (mark,) = conn.execute("SELECT mark FROM case_profile_marks WHERE case_id = ?", (CASE,)).fetchone()
        for inserted, unmarked in ((0, False), (2, True)):
            with self.subTest(inserted=inserted):
                with contextlib.closing(sqlite3.connect(self.vault.db, isolation_level=None)) as conn:
                    conn.execute("INSERT OR REPLACE INTO case_profile_marks (case_id, mark) VALUES (?, ?)",
                                 (CASE, mark))
                    conn.execute("BEGIN IMMEDIATE")
                    with case_profile.inserts_watched_once(conn, CASE, ("entities_events", "entities_finance")):
                        self.assertNotIn("case_mark_entities_finance_insert",
                                         {n for (n,) in conn.execute("SELECT name FROM sqlite_master")})
                        for i in range(inserted):
                            conn.execute("INSERT INTO entities_finance (id, case_id, amount_cents) VALUES (?, ?, 1)",
                                         ("fin_new%d" % i, CASE))
                        # Until the load ends the case's mark stands.
                        self.assertEqual(conn.execute("SELECT COUNT(*) FROM case_profile_marks").fetchone(), (1,))
                    conn.execute("COMMIT")
                    self.assertEqual(sorted(conn.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'")),
                                     triggers)
                    self.assertEqual(conn.execute("SELECT COUNT(*) FROM case_profile_marks WHERE case_id = ?",
                                                  (CASE,)).fetchone(), (0 if unmarked else 1,))
        self.assertEqual(self.profile(), self.read_afresh())

    def test_a_result_read_before_a_change_is_not_kept(self):
        for name, change, kept in [
                ("nothing changed", None, 1),
                ("a page corrected while it was read",
                 "UPDATE blocks SET content_text = content_text || '。' WHERE rowid = (SELECT MIN(rowid) FROM blocks)", 0)]:
            with self.subTest(name):
                case_profile.set_mark(self.vault.db, CASE)
                with contextlib.closing(sqlite3.connect(self.vault.db)) as conn:
                    stored = case_profile.StoredResults(conn, CASE)
                    stored.get("probe", name, lambda: {"read": True})
                if change:
                    self.vault.execute(change)
                stored.store(self.vault.db)
                with contextlib.closing(sqlite3.connect(self.vault.db)) as conn:
                    self.assertEqual(conn.execute("SELECT COUNT(*) FROM case_profile_results WHERE name = 'probe' "
                                                  "AND inputs = ?", (name,)).fetchone()[0], kept)

    def test_a_drawn_graph_is_stale_once_its_records_change(self):
        def draw():
            with contextlib.closing(sqlite3.connect(self.vault.db)) as conn:
                conn.execute("INSERT OR REPLACE INTO case_graphs (case_id, graph_json, data_fingerprint) "
                             "VALUES (?, '{\"status\": \"ready\"}', ?)", (CASE, case_graph.fingerprint(conn, CASE)))
                conn.commit()

        changes = [
            ("a transaction corrected", "UPDATE entities_finance SET amount_cents = amount_cents + 1 "
                                        "WHERE rowid = (SELECT MIN(rowid) FROM entities_finance)"),
            ("a party renamed", "UPDATE entities_persons SET name = '张三丰' WHERE name = '张三'"),
            ("a seal found", "INSERT INTO entities_stamps (id, case_id, entity_name) VALUES ('s1', 'c1', '某公司')"),
        ]
        for name, statement in changes:
            with self.subTest(name):
                draw()
                self.assertEqual([self.profile()["is_stale"] for _ in range(2)], [False, False])
                self.vault.execute(statement)
                self.assertEqual([self.profile()["is_stale"] for _ in range(2)], [True, True])

    def test_every_change_is_seen_on_the_next_load(self):
        judgment = self.docs["民事判决书.pdf"]

        def sql(*statements):
            def apply():
                with self.vault.connect() as conn:
                    for statement in statements:
                        conn.execute(statement)
            return apply

        def judges(p):
            return [j["name"] for j in p["judges"]]

        def principal_sources(p):
            fields = {f["key"]: f for f in p["domain_fields"]}
            return [t["prefix"] for t in fields["loan_principal"]["tags"]] if "loan_principal" in fields else []

        def add_notice():
            self.vault.add_document("d_notice", CASE, title="开庭传票", pages=[["承办法官：王芳\n书记员：李娜"]])

        changes = [
            ("a corrected page", sql("UPDATE blocks SET content_text = replace(content_text, '陈明', '陈亮') "
                                     "WHERE content_text LIKE '%审判长%'"),
             lambda p: self.assertIn("陈亮", judges(p))),
            ("a document left out", sql("UPDATE documents SET entity_scope_status = 'excluded' WHERE id = '{}'"
                                        .format(judgment)),
             lambda p: self.assertEqual(judges(p), [])),
            ("the document taken in again", sql("UPDATE documents SET entity_scope_status = 'auto' WHERE id = '{}'"
                                                .format(judgment)),
             lambda p: self.assertIn("陈亮", judges(p))),
            ("a newly imported notice", add_notice, lambda p: self.assertIn("王芳", judges(p))),
            ("a renumbered page", sql("UPDATE pages SET seq_page_num = 7 WHERE doc_id = 'd_notice'"),
             lambda p: self.assertIn(7, [j["seq_page_num"] for j in p["judges"] if j["name"] == "王芳"])),
            ("the stage set by hand", sql("UPDATE cases SET trial_stage = 'retrial', trial_stage_source = 'manual'"),
             lambda p: self.assertEqual(p["trial_system"]["current_stage"], "retrial")),
            ("a party renamed", sql("UPDATE entities_persons SET name = '张三丰' WHERE name = '张三'"), None),
            ("claims read again without the claim", sql("DELETE FROM case_dispute_figures WHERE kind = 'claim' OR "
                                                        "doc_id = '{}'".format(self.docs["民事起诉状.pdf"])),
             lambda p: self.assertNotIn("诉请", principal_sources(p))),
            ("the ledger emptied", sql("DELETE FROM entities_finance"),
             lambda p: self.assertNotIn("流水", principal_sources(p))),
            ("a trigger lost to a rebuilt table",
             sql("DROP TRIGGER case_mark_blocks_update",
                 "UPDATE blocks SET content_text = replace(content_text, '陈亮', '陈光') WHERE content_text LIKE '%审判长%'"),
             lambda p: self.assertIn("陈光", judges(p))),
            ("the document deleted", sql("DELETE FROM documents WHERE id = '{}'".format(judgment)),
             lambda p: self.assertNotIn("陈光", judges(p))),
        ]
        self.profile()
        self.profile()  # stored
        for name, change, check in changes:
            with self.subTest(name):
                change()
                expected = self.read_afresh()
                for load in ("read again", "stored"):
                    answer = self.profile()
                    self.assertEqual(answer, expected, load)
                if check:
                    check(answer["profile"])


if __name__ == "__main__":
    unittest.main()
