"""Party extraction: the rules on judgment text, and the reconcile into
entities_persons that leaves the lawyer's decisions alone."""

import sqlite3
import unittest
from types import SimpleNamespace
from unittest import mock

from support import Vault

from core import common, extract, parties
from core.common import CliError

JUDGMENT = """北京市朝阳区人民法院
民事判决书
（2024）京0105民初1234号
原告：张三，男，1980年1月1日出生，汉族，住北京市朝阳区。
委托诉讼代理人：李四，北京某某律师事务所律师。
被告：北京某某科技有限公司，住所地北京市海淀区。
法定代表人：王五，该公司总经理。
原告张三与被告北京某某科技有限公司买卖合同纠纷一案，本院立案后依法审理。
原告张三诉称：被告未按约支付货款。被告辩称，不同意原告的诉讼请求。
"""


class RulesTest(unittest.TestCase):
    def test_party_lines(self):
        cases = [
            ("原告：张三，男", [("张三", "plaintiff", None, None)]),
            ("原告张三，男", [("张三", "plaintiff", None, None)]),
            ("被告: 北京某某科技有限公司，住所地", [("北京某某科技有限公司", "defendant", None, None)]),
            ("被告：某某（北京）商贸有限公司。", [("某某（北京）商贸有限公司", "defendant", None, None)]),
            ("第三人 赵六", [("赵六", "third_party", None, None)]),
            ("委托诉讼代理人李四，律师", [("李四", "agent", None, None)]),
            ("法定代表人：王五，经理", [("王五", "legal_rep", None, None)]),
            ("上诉人（原审被告）：钱七，女", [("钱七", "defendant", "appellant", None)]),
            ("被上诉人（原审原告）孙八。", [("孙八", "plaintiff", "appellee", None)]),
            ("上诉人：周九。", [("周九", "other", "appellant", None)]),
            ("原告（反诉被告）：吴十，男", [("吴十", "plaintiff", None, "counterclaim_defendant")]),
            ("被告（反诉原告）郑一、王二，", [("郑一", "defendant", None, "counterclaim_plaintiff"),
                                    ("王二", "defendant", None, "counterclaim_plaintiff")]),
            # An application's or arbitration's two sides are the case's.
            ("申请人：某某市农业银行", [("某某市农业银行", "plaintiff", "applicant", None)]),
            ("被申请人：上海星辰科技有限公司，住所地", [("上海星辰科技有限公司", "defendant", "respondent", None)]),
            ("申请人（一审被告）：钱七，女", [("钱七", "defendant", "applicant", None)]),
            ("再审申请人：周九。", [("周九", "other", "applicant", None)]),
            ("原告张三诉称：被告未付款", [("张三", "plaintiff", None, None)]),
            ("委托代理人陈律师", []),
            # A witness's record named after the witness: the witness is the name.
            ("证人王某证言：2023年我看见", [("王某", "witness", None, None)]),
            ("证人王某的证言：", [("王某", "witness", None, None)]),
            ("证人赵六笔录", [("赵六", "witness", None, None)]),
            # Sentences, not parties.
            ("原告不服，提出上诉。", []),
            ("被告辩称，不同意。", []),
            ("原告诉称：被告欠款。", []),
            ("被告向原告借款十万元。", []),
            ("原告与被告签订买卖合同。", []),
            ("原告张三与被告北京某某科技有限公司买卖合同纠纷一案", []),
            ("被告于2020年1月1日签收。", []),
            ("证人证言可以采信。", []),
            ("被告公司未到庭。", []),
            ("甲原告张三，", []),  # a label inside a word
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                found = [(p.name, p.person_role, p.appellate_role, p.counterclaim_role)
                         for p in parties.find_parties(text)]
                self.assertEqual(found, expected)

    def test_a_label_followed_by_what_the_party_does_names_no_one_but_the_party(self):
        cases = [
            # A verb phrase right after the label: no name.
            ("被告到期未还。", []),
            ("被告按期未还。", []),
            ("原告负担诉讼费。", []),
            ("被告尚未还款。", []),
            # An adverb right after the label opens the verb phrase, though
            # 多, 曾 and 于 are surnames too.
            ("原告多次催要，被告一直拖欠。", []),
            ("被告曾经催收。", []),
            ("被告于是搬离住所。", []),
            ("被告连带承担还款责任。", []),
            ("被告李四多次推脱", [("李四", "defendant")]),
            ("原告于洋诉称", [("于洋", "plaintiff")]),
            # A name followed by a verb phrase: the name.
            ("被告李四负担。", [("李四", "defendant")]),
            ("被告李四承担连带责任", [("李四", "defendant")]),
            ("被告张三丰未还借款", [("张三丰", "defendant")]),
            ("原告王五支付了货款", [("王五", "plaintiff")]),
            ("被告张三未付货款", [("张三", "defendant")]),
            # "未" also begins given names: they stay whole.
            ("原告欧阳未来，女。", [("欧阳未来", "plaintiff")]),
            ("被告欧阳未来辩称，借款已还。", [("欧阳未来", "defendant")]),
            ("被告李未央辩称，原告所述不实。", [("李未央", "defendant")]),
            ("被告司马未名未还借款", [("司马未名", "defendant")]),
            ("被告李四未经原告同意", [("李四", "defendant")]),
            # A witness in a sentence, named before what they say or do.
            ("证人证言：证人王五陈述其见证了借款交付。", [("王五", "witness")]),
            ("原告申请证人赵六出庭作证", [("赵六", "witness")]),
            ("证人欧阳小明证称，款已交付", [("欧阳小明", "witness")]),
            ("证人王五作证，", [("王五", "witness")]),
            ("见证人钱七陈述", []),
            ("原告提供的证人张某出庭作证。", [("张某", "witness")]),
            # Adverbs between 证人 and the verb name no one.
            ("两位证人同时出庭作证。", []),
            ("经证人当面陈述", []),
            ("证人随后出庭作证。", []),
            ("证人再次陈述", []),
            ("证人证言可以采信，证人未出庭。", []),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual([(p.name, p.person_role) for p in parties.find_parties(text)], expected)

    def test_an_id_number_in_a_partys_own_section_is_the_partys(self):
        cases = [
            ("原告：张三，男，汉族，公民身份号码310115198005061234。", {"张三": "310115198005061234"}),
            ("被告：李四，女，身份证号码31010419850302432x，住上海市。", {"李四": "31010419850302432X"}),
            ("原告：王五，身份证号：310115800506123，住上海市。", {"王五": "310115800506123"}),
            # Two parties: each takes the number of its own section.
            ("原告：张三，身份证号310115198005061234。被告：李四，身份证号310104198503024321。",
             {"张三": "310115198005061234", "李四": "310104198503024321"}),
            # Not 15 or 18 characters, or in another sentence: no number.
            ("原告：张三，身份证号310115198005电话13800138000。", {"张三": None}),
            ("原告：张三，男。李四出示身份证号310104198503024321。", {"张三": None}),
            ("原告：张三，身份证号3101151980050612345。", {"张三": None}),
            ("原告：张三（身份证号码310115198005061234），男。", {"张三": "310115198005061234"}),
            # Another person or role between the party and the number: it is not the party's.
            ("原告张三诉称：被告李四（身份证号码110101199001011237）向原告借款。", {"张三": None}),
            ("原告张三，男，1980年生，其委托诉讼代理人李四律师，身份证号码110101199001011234。", {"张三": None}),
            ("原告张三，男，其配偶王芳，身份证号码110101199001011236。", {"张三": None}),
            ("原告张三，男，借条载明出借人王五身份证号码110101199001011238。", {"张三": None}),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual({p.name: p.id_number for p in parties.find_parties(text)}, expected)

    def test_a_partys_section_runs_on_into_the_next_block_of_its_document(self):
        texts = [("d1", "原告：张三，男，住上海市浦东新区锦绣路1001弄8号302室，"), ("d1", "公民身份号码310115198005061234。"),
                 ("d1", "被告：李四，女，住上海市徐汇区，"), ("d2", "身份证号310104198503024321。"),
                 ("d1", "公民身份号码310104198503024321。")]
        self.assertEqual([(p.name, p.id_number) for p in parties.find_case_parties(texts)],
                         [("张三", "310115198005061234"), ("李四", None)])

    def test_a_later_mention_fills_in_what_an_earlier_one_could_not_tell(self):
        merged = parties.merge_parties(parties.find_parties("上诉人：张三。\n原告：张三，男。\n被告：李四。", "d1"))
        self.assertEqual([(p.name, p.person_role, p.appellate_role, p.doc_id) for p in merged],
                         [("张三", "plaintiff", "appellant", "d1"), ("李四", "defendant", None, "d1")])


class ReconcileTest(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        v = self.vault
        v.add_case("c1")
        v.add_document("d1", "c1", title="判决书", pages=[[JUDGMENT]])
        v.add_document("d2", "c1", title="排除的材料", pages=[["原告：排除人，男"]], scope="excluded")
        v.add_document("d3", "c1", title="证据", pages=[["付款人老客户转账"]])
        persons = [
            # id, name, role, locked, first doc, client
            ("per_locked", "北京某某科技有限公司", "third_party", 1, "d1", 0),
            ("per_tomb", "王五", "excluded", 1, "d1", 0),
            ("per_lawyer", "律师添加", "other", 0, None, 0),
            ("per_stale", "旧当事人", "plaintiff", 0, "d1", 0),
            ("per_client", "我方客户", "plaintiff", 0, "d1", 1),
            ("per_other", "老客户", "witness", 0, "d3", 0),
            ("per_agent", "李四", "other", 0, "d1", 0),
        ]
        with v.connect() as conn:
            for pid, name, role, locked, doc, client in persons:
                conn.execute("INSERT INTO entities_persons (id, case_id, name, person_role, role_locked, "
                             "first_seen_doc_id, is_our_client) VALUES (?, 'c1', ?, ?, ?, ?, ?)",
                             (pid, name, role, locked, doc, client))

    def persons(self):
        with self.vault.connect() as conn:
            return {row[0]: row[1:] for row in conn.execute(
                "SELECT name, id, person_role, role_locked, first_seen_doc_id, is_our_client, appellate_role "
                "FROM entities_persons WHERE case_id = 'c1'")}

    def extract(self, *args, case_id="c1"):
        return self.vault.run("extract", "--case-id", case_id, *args, vault_root=False, pythonpath=True)

    def test_reconcile_keeps_the_lawyers_decisions_and_is_idempotent(self):
        r = self.extract("--mode", "rules", "--parties-only", "--reconcile")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.json, {"case_id": "c1", "persons_added": 1, "persons_updated": 1, "persons_removed": 1})
        persons = self.persons()
        self.assertEqual(persons["张三"][1:4], ("plaintiff", 0, "d1"))
        self.assertTrue(persons["张三"][0].startswith("per_") and len(persons["张三"][0]) == 16)
        self.assertEqual(persons["李四"][:2], ("per_agent", "agent"))
        self.assertEqual(persons["北京某某科技有限公司"][:3], ("per_locked", "third_party", 1))
        self.assertEqual(persons["王五"][:3], ("per_tomb", "excluded", 1))
        self.assertIn("律师添加", persons)          # added by the lawyer: kept
        self.assertIn("我方客户", persons)          # the lawyer's client: kept
        self.assertIn("老客户", persons)            # still named in an admitted text
        self.assertNotIn("旧当事人", persons)       # named nowhere any more: removed
        self.assertNotIn("排除人", persons)         # only in an excluded document
        with self.vault.connect() as conn:
            self.assertEqual(conn.execute("SELECT party_rules_version FROM cases WHERE id = 'c1'").fetchone(), (parties.PARTY_RULES_VERSION,))

        again = self.extract("--mode", "rules", "--parties-only", "--reconcile")
        self.assertEqual(again.json, {"case_id": "c1", "persons_added": 0, "persons_updated": 0,
                                      "persons_removed": 0})
        self.assertEqual(self.persons(), persons)

    def test_without_reconcile_nothing_is_written(self):
        before = self.persons()
        r = self.extract("--mode", "rules", "--parties-only")
        self.assertEqual(r.code, 0, r)
        self.assertEqual([p["name"] for p in r.json["parties"]], ["张三", "李四", "北京某某科技有限公司", "王五"])
        self.assertEqual(self.persons(), before)
        with self.vault.connect() as conn:
            self.assertEqual(conn.execute("SELECT party_rules_version FROM cases").fetchone(), (0,))

    def test_handled_failures_exit_2_with_one_line(self):
        cases = [
            (("--mode", "rules", "--parties-only", "--reconcile"), "无此案", "案件不存在: 无此案"),
            (("--mode", "rules"), "无此案", "案件不存在: 无此案"),
            (("--mode", "llm", "--parties-only"), "c1", "不支持的提取模式"),
        ]
        for args, case_id, text in cases:
            with self.subTest(args=args, case_id=case_id):
                r = self.extract(*args, case_id=case_id)
                self.assertEqual((r.code, r.stdout), (2, ""), r)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(text, r.stderr)
        with self.vault.connect() as conn:
            self.assertEqual(conn.execute("SELECT party_rules_version FROM cases").fetchone(), (0,))

    def test_a_database_that_stays_locked_says_so(self):
        holder = sqlite3.connect(self.vault.db, isolation_level=None)
        self.addCleanup(holder.close)
        holder.execute("BEGIN IMMEDIATE")
        args = SimpleNamespace(db=str(self.vault.db), case_id="c1", mode="rules", parties_only=True, reconcile=True)
        with mock.patch.object(common, "DB_TIMEOUT_SECONDS", 0.2):
            with self.assertRaises(CliError) as caught:
                extract.run(args)
        self.assertEqual(caught.exception.code, 2)
        self.assertIn("database is locked", caught.exception.text)
        holder.execute("ROLLBACK")


class PhrasesAndNumbersReconcileTest(unittest.TestCase):
    """A case read under older rules: a phrase stored as a party goes, the
    witness and the parties' identity numbers are recorded, and what the
    lawyer wrote stays."""

    def setUp(self):
        self.vault = Vault(self)
        self.vault.add_case("c1")
        self.vault.add_document("d1", "c1", title="判决书", pages=[[
            "原告：张三，男，住上海市浦东新区锦绣路1001弄8号302室，", "公民身份号码310115198005061234。",
            "被告：李四，女，住上海市徐汇区，", "公民身份号码310104198503024321。",
            "被告：赵六，男，身份证号310104198001011111。", "被告到期未还。由被告李四负担。", "上海未来科技有限公司出具收据。", "原告：欧阳未来，女。",
            "原告钱七诉称：被告孙八（身份证号码110101199001011237）向原告借款。", "被告逾期未还款。",
            "第三人：周一，男。周一身份证号码110101199001011239。"]])
        self.vault.add_document("d2", "c1", title="证人证言", pages=[["证人证言：证人王五陈述其见证了借款交付。"]])
        with self.vault.connect() as conn:
            conn.execute("UPDATE cases SET party_rules_version = 9")
            for pid, name, role, code, locked, contact in (
                    ("per_old", "到期未还", "defendant", None, 0, None),
                    ("per_zhao", "赵六", "defendant", "律师填写的号码", 0, None),
                    ("per_org", "上海未来科技有限公司", "other", None, 0, None),
                    ("per_li", "李四", "other", None, 1, None),
                    # Read by older rules: a given name beginning with 未, and another's number.
                    ("per_ouyang", "欧阳未来", "plaintiff", None, 0, "13800000000"),
                    ("per_qian", "钱七", "plaintiff", "110101199001011237", 0, None),
                    # A number the lawyer took from the text, where it follows the name.
                    ("per_zhou", "周一", "third_party", "110101199001011239", 0, None),
                    # A phrase the lawyer wrote a note into: the lawyer's row.
                    ("per_noted", "逾期未还", "other", None, 0, "见庭审笔录")):
                conn.execute("INSERT INTO entities_persons (id, case_id, name, person_role, id_card_or_code, "
                             "role_locked, first_seen_doc_id, is_our_client, contact_info) "
                             "VALUES (?, 'c1', ?, ?, ?, ?, 'd1', 0, ?)", (pid, name, role, code, locked, contact))

    def test_reconcile(self):
        r = self.vault.run("extract", "--case-id", "c1", "--mode", "rules", "--parties-only", "--reconcile",
                           vault_root=False, pythonpath=True)
        self.assertEqual(r.code, 0, r)
        self.assertEqual((r.json["persons_added"], r.json["persons_removed"]), (2, 1))
        with self.vault.connect() as conn:
            persons = conn.execute("SELECT name, person_role, id_card_or_code FROM entities_persons "
                                   "WHERE case_id = 'c1' ORDER BY name").fetchall()
            version = conn.execute("SELECT party_rules_version FROM cases").fetchone()[0]
        self.assertEqual(persons, [("上海未来科技有限公司", "other", None),  # found before, still in the text
                                   ("周一", "third_party", "110101199001011239"),
                                   ("张三", "plaintiff", "310115198005061234"),
                                   ("李四", "other", None),                  # locked: left as the lawyer set it
                                   ("欧阳未来", "plaintiff", None),          # kept whole, not cut to 欧阳
                                   ("王五", "witness", None),
                                   ("赵六", "defendant", "律师填写的号码"),   # a number already there stays
                                   ("逾期未还", "other", None),              # holds what the lawyer wrote
                                   ("钱七", "plaintiff", None)])             # 孙八's number taken off
        self.assertEqual(version, parties.PARTY_RULES_VERSION)
        self.assertGreater(version, 9)


class AdverbPhraseReconcileTest(unittest.TestCase):
    """A phrase that opens with an adverb goes on a reconcile, though it
    ends like an organisation ("于是搬离住所" ends in 所)."""

    def test_reconcile(self):
        vault = Vault(self)
        vault.add_case("c1")
        vault.add_document("d1", "c1", title="庭审笔录", pages=[["原告：张三。被告于是搬离住所。原告多次催要。"]])
        with vault.connect() as conn:
            conn.execute("UPDATE cases SET party_rules_version = 10")
            for pid, name in (("per_move", "于是搬离住所"), ("per_ask", "多次催要")):
                conn.execute("INSERT INTO entities_persons (id, case_id, name, person_role, role_locked, "
                             "first_seen_doc_id, is_our_client) VALUES (?, 'c1', ?, 'defendant', 0, 'd1', 0)",
                             (pid, name))
        r = vault.run("extract", "--case-id", "c1", "--mode", "rules", "--parties-only", "--reconcile",
                      vault_root=False, pythonpath=True)
        self.assertEqual(r.code, 0, r)
        with vault.connect() as conn:
            names = [n for (n,) in conn.execute("SELECT name FROM entities_persons ORDER BY name")]
        self.assertEqual(names, ["张三"])


if __name__ == "__main__":
    unittest.main()
