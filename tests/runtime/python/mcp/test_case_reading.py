"""case_reading's search of amounts written with either width of
separator: the forms of a term and their bound, and the hits and snippets
of the assistants' search over a small case (with and without a redaction
view) whose blocks write the same amounts with ASCII and full-width
separators."""

import sys
import unittest

from support import RUNTIME, Vault

sys.path.insert(0, str(RUNTIME))
from core.case_reading import open_case_db, search_blocks, term_forms  # noqa: E402


class TermFormsTest(unittest.TestCase):
    def test_separators_between_digits_in_either_width(self):
        cases = {
            "800,000": ["800,000", "800，000"],
            "500，000": ["500，000", "500,000"],
            "1，234.56": ["1，234.56", "1,234.56", "1,234．56", "1，234．56"],
            "10:30": ["10:30", "10：30"],
            "你好，世界": ["你好，世界"],
            "800,": ["800,"],
            ",000": [",000"],
            "800,,000": ["800,,000"],
            "１,２": ["１,２"],
            "违约金": ["违约金"],
        }
        for term, forms in cases.items():
            with self.subTest(term):
                self.assertEqual(term_forms(term), forms)

    def test_every_mix_up_to_the_bound_one_width_per_kind_past_it(self):
        four = term_forms("1,234,567,890.12")
        self.assertEqual((len(four), len(set(four)), four[0]), (16, 16, "1,234,567,890.12"))
        self.assertIn("1，234,567，890．12", four)
        five = term_forms("1,234,567,890.12:34")
        self.assertEqual((len(five), five[0]), (8, "1,234,567,890.12:34"))
        self.assertIn("1，234，567，890.12：34", five)
        self.assertNotIn("1，234,567,890.12:34", five)
        self.assertEqual(term_forms("1，2,3,4,5,6,7,8"), ["1，2,3,4,5,6,7,8", "1,2,3,4,5,6,7,8", "1，2，3，4，5，6，7，8"])


class _View:
    """A redaction view replacing one name, as the MCP server's does."""

    def __init__(self, original, token):
        self.original, self.token = original, token

    def hides(self, query):
        return self.original in query

    def tokens(self):
        return [self.token]

    def originals(self, token):
        return [self.original]

    def text(self, text):
        return text.replace(self.original, self.token)

    def reads_alone(self, text):
        # Each block holds the name whole, so none reads otherwise within its page.
        return True


class SearchBlocksTest(unittest.TestCase):
    def setUp(self):
        vault = Vault(self)
        vault.execute("INSERT INTO cases (id, name) VALUES ('c1', '借款纠纷')")
        vault.add_document("d1", "c1", title="判决书", pages=[[
            "判令被告张三支付人民币800，000元及利息",
            "原告主张借款500,000元",
            "利息1，234.56元，于10：30送达",
            "本院认为,原告的请求",
        ]])
        self.conn = open_case_db(str(vault.db))
        self.addCleanup(self.conn.close)

    def hits(self, query, view=None):
        return [h["snippet"] for h in search_blocks(self.conn, "c1", query, 10, 200, view)]

    def test_either_width_finds_the_same_amount(self):
        fw, ascii_, mixed, comma = ("判令被告张三支付人民币800，000元及利息", "原告主张借款500,000元",
                                    "利息1，234.56元，于10：30送达", "本院认为,原告的请求")
        cases = [
            ("800,000", [fw]),          # ASCII query, full-width text
            ("800，000", [fw]),
            ("500，000", [ascii_]),      # full-width query, ASCII text
            ("1,234.56", [mixed]),
            ("1，234．56", [mixed]),
            ("10:30", [mixed]),
            ("800,000 利息", [fw]),
            ("本院认为，原告", []),       # a comma not between digits: as written
            ("本院认为,原告", [comma]),
            ("元,于", []),
            ("违约金", []),
            ("800,001", []),
        ]
        for query, expected in cases:
            with self.subTest(query):
                self.assertEqual(self.hits(query), expected)

    def test_the_snippet_window_finds_a_full_width_amount(self):
        self.conn.close()
        vault = Vault(self)
        vault.execute("INSERT INTO cases (id, name) VALUES ('c1', '借款纠纷')")
        vault.add_document("d1", "c1", pages=[["甲" * 300 + "人民币800，000元" + "乙" * 300]])
        self.conn = open_case_db(str(vault.db))
        self.assertEqual(self.hits("800,000"), ["甲" * 57 + "人民币800，000元" + "乙" * 132])

    def test_a_redaction_view_finds_the_amount_in_the_seen_text(self):
        view = _View("张三", "[人物_AB23]")
        self.assertEqual(self.hits("[人物_AB23]支付人民币800,000", view), ["判令被告[人物_AB23]支付人民币800，000元及利息"])
        self.assertEqual(self.hits("800,000", view), ["判令被告[人物_AB23]支付人民币800，000元及利息"])
        self.assertEqual(self.hits("500，000", view), ["原告主张借款500,000元"])


class RedactedCandidatesTest(unittest.TestCase):
    """Through a view, candidates whose seen text no longer holds the query
    are passed over and the search reads on: whatever the limit, the hits
    are the first of those the whole ranked list of candidates gives."""

    def setUp(self):
        vault = Vault(self)
        vault.execute("INSERT INTO cases (id, name) VALUES ('c1', '合同纠纷')")
        # The query runs into the name in these and is gone once it is
        # replaced; they come first, between the others and last.
        lost, kept = "张三合同第{}条", "三合同村第{}号"
        vault.add_document("d1", "c1", pages=[[lost.format(i) for i in range(4)] + [kept.format(0)]])
        vault.add_document("d2", "c1", pages=[[kept.format(1), lost.format(4), kept.format(2)],
                                              [kept.format(3), lost.format(5)]])
        self.conn = open_case_db(str(vault.db))
        self.addCleanup(self.conn.close)
        self.view = _View("张三", "[人物_AB23]")

    def test_every_limit_gives_the_first_hits_of_the_whole_list(self):
        for query in ("三合同", "三合"):  # the trigram index and LIKE
            everything = [h["snippet"] for h in search_blocks(self.conn, "c1", query, 50, 200, self.view)]
            self.assertEqual(sorted(everything), sorted("三合同村第{}号".format(i) for i in range(4)))
            for limit in range(1, 6):
                with self.subTest(query=query, limit=limit):
                    hits = search_blocks(self.conn, "c1", query, limit, 200, self.view)
                    self.assertEqual([h["snippet"] for h in hits], everything[:limit])
            # Left as it was found: no transaction held open.
            self.assertFalse(self.conn.in_transaction)

    def test_a_writer_between_the_two_reads_changes_nothing_of_the_hits(self):
        # The back end writes beside us (WAL): the first-ranked hits taken
        # away and a new first one put in once the first read is done must
        # neither shift the second read (hits skipped) nor show in it.
        import sqlite3
        vault = Vault(self)
        with vault.connect() as conn:
            conn.execute("PRAGMA journal_mode = WAL")
        vault.execute("INSERT INTO cases (id, name) VALUES ('c1', '合同纠纷')")
        lost, kept = "张三合同第{}条", "三合同村第{}号"
        vault.add_document("d1", "c1", pages=[[lost.format(i) for i in range(3)] + [kept.format(i) for i in range(6)]])
        writes = []

        class Between(sqlite3.Connection):
            def execute(self, sql, *args):
                if "OFFSET" in sql and not writes:
                    with vault.connect() as writer:
                        writer.execute("DELETE FROM blocks WHERE content_text IN ('三合同村第0号', '三合同村第1号')")
                        writer.execute("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) "
                                       "VALUES ('new', 'c1', 'd1', 'd1_p1', -1, '三合同村新')")
                    writes.append(sql)
                return super().execute(sql, *args)

        conn = sqlite3.connect("file:{}?mode=ro".format(vault.db), uri=True, factory=Between)
        conn.row_factory = sqlite3.Row
        self.addCleanup(conn.close)
        for query in ("三合同", "三合"):  # the trigram index and LIKE
            with self.subTest(query=query):
                writes.clear()
                vault.execute("DELETE FROM blocks WHERE id = 'new'")
                vault.add_document("d" + query, "c1", pages=[[kept.format(0), kept.format(1)]])
                before = [h["snippet"] for h in search_blocks(conn, "c1", query, 50, 200, self.view)]
                hits = search_blocks(conn, "c1", query, 3, 200, self.view)
                self.assertEqual(len(writes), 1)
                self.assertEqual([h["snippet"] for h in hits], before[:3])
                after = [h["snippet"] for h in search_blocks(conn, "c1", query, 50, 200, self.view)]
                self.assertEqual(after[0], "三合同村新")


if __name__ == "__main__":
    unittest.main()
