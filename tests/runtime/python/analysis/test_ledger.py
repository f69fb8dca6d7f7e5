"""The fund ledger: transactions come from statements and receipts only,
the amounts of pleadings and judgments are figures of the dispute, and the
timeline gets the notable transactions, not every row."""

import sqlite3
import unittest

from support import Vault

from analysis import loan_case
from core import extract, fact_rules, ledger, rows

CASE = "c1"


def rows_of(blocks):
    return [(r.trans_date, r.direction, r.payer_name, r.payer_account, r.payee_name, r.payee_account, r.amount_cents,
             r.trans_ref, r.summary) for r in ledger.read_statement(blocks)]


class StatementRulesTest(unittest.TestCase):
    def test_statement_forms(self):
        head = ("b0", "户名：张三  账号：6222000011112222", False)
        cases = [
            ("Chinese headings, income and expense, a sum row and a dash",
             [head, ("b1", "日期\t摘要\t对方户名\t对方账号\t收入\t支出\t余额\n"
                           "2023-01-05\t转账\t李四\t6228\t\t50,000.00\t150,000.00\n"
                           "2023/1/6 10:00:00\t工资\t某公司\t\t8000\t-\t158000\n"
                           "合计\t\t\t\t8000\t50000\t", True)],
             [("2023-01-05", "out", "张三", "6222000011112222", "李四", "6228", 5_000_000, None, "转账"),
              ("2023-01-06", "in", "某公司", None, "张三", "6222000011112222", 800_000, None, "工资")]),
            ("the heading holds on the next page",
             [head, ("b1", "交易日期\t对方户名\t收入\t支出", True), ("b2", "20230301\t李四\t1,000.50\t", True)],
             [("2023-03-01", "in", "李四", None, "张三", "6222000011112222", 100_050, None, None)]),
            ("English headings, a signed amount and a direction column",
             [("b1", "Date\tDescription\tCounterparty\tAmount\tDr/Cr\tBalance\n"
                     "2023-04-01\tWire\tBob Ltd\t-12.34\t\t100\n2023-04-02\tRefund\tBob Ltd\t5.00\tCR\t105", True)],
             [("2023-04-01", "out", None, None, "Bob Ltd", None, 1_234, None, "Wire"),
              ("2023-04-02", "in", "Bob Ltd", None, None, None, 500, None, "Refund")]),
            ("a text layer with cells two spaces apart; a row missing a cell is skipped",
             [("b1", "交易日期  摘要  对方户名  收入  支出  余额\n2023-05-01  转账  李四  0.00  300.00  900.00\n"
                     "2023-05-02  转账  李四  300.00  900.00", False)],
             [("2023-05-01", "out", None, None, "李四", None, 30_000, None, "转账")]),
            ("a PDF's text layer spacing a table's digits one by one, read as the extraction reads it",
             [("b0", fact_rules.normalise("户名：张三  账号：6 2 2 2 0 0 0 0 1 1 1 1 2 2 2 2"), False),
              ("b1", fact_rules.normalise("交易日期\t对方户名\t对方账号\t收入\t支出\n"
                                          "2 0 2 3 - 0 3 - 0 1\t李四\t6 2 2 8 4 8 0 0\t\t1 2 , 0 0 0 . 0 0\n"
                                          "2 0 2 3 / 3 / 5   1 4 : 0 3\t李四\t6 2 2 8 4 8 0 0\t8 , 5 0 0 . 5 0\t"),
               True)],
             [("2023-03-01", "out", "张三", "6222000011112222", "李四", "62284800", 1_200_000, None, None),
              ("2023-03-05", "in", "李四", "62284800", "张三", "6222000011112222", 850_050, None, None)]),
            ("a list of payments: an expense column alone, a reference column",
             [head, ("b1", "交易日期\t对方户名\t交易流水号\t支出\n2024-03-05\t李四\tTX20240305001\t50,000.00", True)],
             [("2024-03-05", "out", "张三", "6222000011112222", "李四", None, 5_000_000, "TX20240305001", None)]),
            ("a transfer receipt",
             [("b1", "电子回单\n付款人户名：张三\n付款人账号：6222000011112222\n收款人户名：李四\n收款人账号：62284800\n"
                     "金额（小写）：¥100,000.00\n交易日期：2023年3月6日\n交易流水号：HB12345678\n用途：借款", False)],
             [("2023-03-06", None, "张三", "6222000011112222", "李四", "62284800", 10_000_000, "HB12345678", "借款")]),
            ("a remittance receipt naming its sides by 汇款人 and 转入户名",
             [("b1", "汇款人：张三\n转入户名：李四\n转入账号：62284800\n汇款金额：¥2,000.00\n日期：2023-02-01", False)],
             [("2023-02-01", None, "张三", None, "李四", "62284800", 200_000, None, None)]),
            ("no receipt: a payer and an amount but no payee",
             [("b1", "付款人户名：张三\n金额（小写）：¥100.00\n日期：2023-02-01", False)], []),
            ("a statement line that labels amount and counterparty",
             [head, ("b1", "2023-01-05 12:00:00 转出 交易金额：¥1,234.56 对方户名：王五 交易流水号：TX123456 摘要：借款",
                     False)],
             [("2023-01-05", "out", "张三", "6222000011112222", "王五", None, 123_456, "TX123456", "借款")]),
            ("no transaction: a cell that is no exact amount, both columns filled, a table without direction",
             [("b1", "日期\t对方户名\t收入\t支出\n2023-01-05\t李四\t约5万\t\n2023-01-06\t李四\t10\t20", True),
              ("b2", "日期\t金额\t摘要\n2023-07-01\t5000\t转账", True)],
             []),
            ("no transaction: prose quoting a payment",
             [("b1", "2023年3月6日，原告向被告转账支付借款人民币100,000元。", False)], []),
        ]
        for name, blocks, expected in cases:
            with self.subTest(name):
                self.assertEqual(rows_of(blocks), expected)

    def test_notable_transactions(self):
        txs = [("t{}".format(i), "2023-01-{:02d}".format(i + 1), 100 * (i + 1)) for i in range(12)]
        # The first, the last, the five largest (which holds the last) and
        # the two a pleading names, one by its day.
        got = extract.notable_transactions(txs, {(300, None), (500, "2023-01-05"), (600, "2023-02-01")})
        self.assertEqual(list(got), ["t0", "t2", "t4", "t7", "t8", "t9", "t10", "t11"])
        self.assertEqual(got["t11"], ["末笔", "大额"])
        self.assertEqual(got["t2"], ["文书所称"])
        self.assertEqual(extract.notable_transactions([], set()), {})
        # Six equal amounts on one day for five places: the rows as given
        # decide, not their random ids, so every run marks the same five.
        same = [("f", "2023-02-01", 100)] + [(t, "2023-03-01", 900) for t in "zyxwva"] + [("l", "2023-04-01", 100)]
        got = extract.notable_transactions(same, set())
        self.assertEqual([t for t, why in got.items() if "大额" in why], ["z", "y", "x", "w", "v"])


class LoanCaseLedgerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vault = Vault(cleanup=cls.addClassCleanup)
        cls.vault.add_case(CASE)
        cls.docs = loan_case.import_into(cls.vault, CASE)

    def query(self, sql, params=()):
        with self.vault.connect() as conn:
            return conn.execute(sql, params).fetchall()

    def test_the_ledger_is_the_statement(self):
        income, expense = loan_case.statement_sums()
        rows = self.query("SELECT f.doc_id, f.direction, f.amount_cents, f.trans_date, f.payer_name, f.payer_account, "
                          "f.payee_name, f.payee_account, p.seq_page_num FROM entities_finance f "
                          "JOIN blocks b ON b.id = f.block_id JOIN pages p ON p.id = b.page_id")
        self.assertEqual(len(rows), loan_case.ROWS)
        self.assertEqual({r[0] for r in rows}, {self.docs["银行流水.xlsx"]})
        self.assertEqual(sum(r[2] for r in rows if r[1] == "in"), income)
        self.assertEqual(sum(r[2] for r in rows if r[1] == "out"), expense)
        self.assertEqual(sum(r[2] for r in rows), income + expense)
        for r in rows:
            holder_side = (r[4], r[5]) if r[1] == "out" else (r[6], r[7])
            self.assertEqual(holder_side, (loan_case.HOLDER, loan_case.HOLDER_ACCOUNT))
            self.assertTrue(r[3] and r[4] and r[6], r)
        self.assertEqual(sorted({r[8] for r in rows}), [1, 2])
        self.assertIn(("out", 10_000_000, "2023-03-06", "张三", "李四", "6228480011223344"),
                      [(r[1], r[2], r[3], r[4], r[6], r[7]) for r in rows])

    def test_pleadings_and_the_judgment_give_figures_not_transactions(self):
        figures = self.query("SELECT d.doc_title, f.kind, f.amount_cents FROM case_dispute_figures f "
                             "JOIN documents d ON d.id = f.doc_id WHERE f.amount_cents = 10000000 ORDER BY 1, 2")
        kinds = {(t, k) for t, k, _c in figures}
        self.assertIn(("民事起诉状", "claim"), kinds)
        self.assertIn(("民事判决书", "award"), kinds)
        self.assertIn(("民事判决书", "finding"), kinds)
        # The court fee is no figure of the dispute.
        self.assertEqual(self.query("SELECT COUNT(*) FROM case_dispute_figures WHERE amount_cents = 230000"), [(0,)])

    def test_the_timeline_holds_only_notable_transactions(self):
        statement = self.docs["银行流水.xlsx"]
        events = self.query("SELECT event_date_sort, event_title, event_summary FROM entities_events WHERE doc_id = ? "
                            "ORDER BY event_date_sort", (statement,))
        self.assertLessEqual(len(events), 2 + extract.LARGEST_ON_TIMELINE + extract.NAMED_ON_TIMELINE)
        self.assertGreaterEqual(len(events), 3)
        named = [e for e in events if e[0] == "2023-03-06"]
        self.assertEqual(len(named), 1, events)
        self.assertEqual(named[0][1], "张三向李四转账¥100,000.00")
        self.assertIn("文书所称", named[0][2])
        self.assertEqual(events[0][0], "2023-01-01")

    def test_a_rerun_and_an_older_reading_keep_one_ledger(self):
        before = self.query("SELECT COUNT(*), SUM(amount_cents) FROM entities_finance")
        # Documents read by the rules of an older version are read again,
        # their old prose transactions replaced.
        self.vault.execute("UPDATE rules_extracted_documents SET rules_version = 1")
        self.vault.execute("INSERT INTO entities_finance (id, case_id, doc_id, amount_cents, summary) "
                           "VALUES ('fin_old', ?, ?, 10000000, '旧规则：判决书所引金额')", (CASE, self.docs["民事判决书.pdf"]))
        for _ in range(2):
            r = self.vault.run("extract", "--case-id", CASE, "--mode", "rules")
            self.assertEqual(r.code, 0, r)
        self.assertEqual(self.query("SELECT COUNT(*), SUM(amount_cents) FROM entities_finance"), before)
        self.assertEqual(self.query("SELECT COUNT(*) FROM entities_events WHERE event_date_sort = '2023-03-06' "
                                    "AND doc_id = ?", (self.docs["银行流水.xlsx"],)), [(1,)])


class IndexesSetAsideTest(unittest.TestCase):
    """A load at least the size of its table builds the table's plain
    indexes once at the end; unique and partial ones are kept throughout."""

    SCHEMA = ("CREATE TABLE t (id TEXT PRIMARY KEY, a TEXT, b TEXT)",
              "CREATE INDEX t_a ON t (a)",
              "CREATE INDEX t_ab ON t (a, b DESC)",
              "CREATE UNIQUE INDEX t_b ON t (b)",
              "CREATE INDEX t_part ON t (a) WHERE b IS NOT NULL")

    def table(self, existing):
        conn = sqlite3.connect(":memory:", isolation_level=None)
        for sql in self.SCHEMA:
            conn.execute(sql)
        conn.executemany("INSERT INTO t VALUES (?, ?, ?)", [("r%d" % i, "x", "y%d" % i) for i in range(existing)])
        return conn

    def indexes(self, conn):
        return dict(conn.execute("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"))

    def test_which_indexes_are_set_aside_and_made_again(self):
        for existing, new_rows, inside in [
                (0, 10, {"t_b", "t_part"}),
                (9, 10, {"t_b", "t_part"}),
                (10, 10, {"t_a", "t_ab", "t_b", "t_part"}),
                (50, 10, {"t_a", "t_ab", "t_b", "t_part"})]:
            with self.subTest(existing=existing, new_rows=new_rows):
                conn = self.table(existing)
                before = self.indexes(conn)
                conn.execute("BEGIN IMMEDIATE")
                with rows.indexes_set_aside(conn, ["t"], new_rows):
                    self.assertEqual(set(self.indexes(conn)), inside)
                    conn.executemany("INSERT INTO t VALUES (?, ?, ?)",
                                     [("n%d" % i, "z", "n%d" % i) for i in range(new_rows)])
                conn.execute("COMMIT")
                self.assertEqual(self.indexes(conn), before)
                self.assertEqual(conn.execute("PRAGMA integrity_check").fetchone(), ("ok",))
                self.assertEqual(conn.execute("SELECT COUNT(*) FROM t WHERE a = 'z'").fetchone(), (new_rows,))

    def test_a_failed_load_rolls_back_with_its_indexes(self):
        conn = self.table(0)
        before = self.indexes(conn)
        conn.execute("BEGIN IMMEDIATE")
        with self.assertRaises(sqlite3.IntegrityError):
            with rows.indexes_set_aside(conn, ["t"], 10):
                conn.executemany("INSERT INTO t VALUES (?, ?, ?)", [("n1", "z", "same"), ("n2", "z", "same")])
        conn.execute("ROLLBACK")
        self.assertEqual(self.indexes(conn), before)


if __name__ == "__main__":
    unittest.main()
