"""A large load's documents are read by forked processes while the
extraction writes: the rows are those one process writes, the case-wide
rules (a transfer two documents show, the notable transactions, the names
the facts mention) still see the whole case, and a reader's failure fails
the whole extraction."""

import os
import shutil
import sqlite3
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from support import Vault

from analysis import loan_case
from core import extract, parties

CASE = "c1"
# Columns that are random or the time of the run.
UNSTABLE = {"id", "created_at", "extracted_at"}
WRITTEN = ("entities_events", "entities_finance", "entities_stamps", "case_dispute_figures", "entities_persons",
           "rules_extracted_documents", "cases")
# The first day of the second statement: several transfers, told apart only
# by the order they were read in.
FIRST_DAY = "2022-12-01"
FIRST_DAY_PAYEES = ("甲一", "乙二", "丙三", "丁四", "戊五", "己六", "庚七", "辛八")


def texts(pages):
    return [[b["content_text"] if isinstance(b, dict) else b for b in page] for page in pages]


def second_statement():
    lines = ["户名：张三  账号：6222020200112233", "交易日期\t摘要\t对方户名\t对方账号\t收入\t支出\t余额"]
    lines += ["{}\t转账\t{}\t6217{:04d}\t\t{},000.00\t".format(FIRST_DAY, who, i, i + 1)
              for i, who in enumerate(FIRST_DAY_PAYEES)]
    lines += ["2023-0{}-15\t还款\t李四\t6228480011223344\t2,000.00\t\t".format(m) for m in range(4, 10)]
    return [["中国建设银行账户明细", "\n".join(lines)]]


# The statement's named transfer again, as its receipt shows it.
RECEIPT = [["电子回单\n付款人户名：张三\n付款人账号：6222020200112233\n收款人户名：李四\n收款人账号：6228480011223344\n"
            "金额（小写）：¥100,000.00\n交易日期：2023年3月6日\n交易流水号：HB20230306\n用途：借款",
            "【印章：中国工商银行股份有限公司北京朝阳支行业务专用章】"]]


def table_rows(conn):
    """Every row the extraction writes, ids left out, sorted; the
    transactions also in the order stored. The tables the extraction makes
    are missing before its first run."""
    tables = {row[0] for row in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    out = {}
    for table in WRITTEN:
        columns = [r[1] for r in conn.execute("PRAGMA table_info({})".format(table)) if r[1] not in UNSTABLE]
        out[table] = sorted(conn.execute("SELECT {} FROM {}".format(", ".join(columns), table)).fetchall(),
                            key=repr) if table in tables else None
    out["timeline transactions"] = sorted(conn.execute(
        "SELECT e.event_date_sort, e.event_title, e.event_summary, e.involved_persons, e.block_id FROM "
        "ledger_timeline_events l JOIN entities_events e ON e.id = l.event_id").fetchall()) \
        if "ledger_timeline_events" in tables else None
    out["transactions in stored order"] = conn.execute(
        "SELECT doc_id, block_id, trans_date, amount_cents, payee_name FROM entities_finance ORDER BY rowid").fetchall()
    return out


class ForkedReadersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vault = Vault(cleanup=cls.addClassCleanup)
        cls.vault.add_case(CASE)
        # Parties, prose dates and amounts, a ledger, a seal, one transfer two
        # documents show: every kind of row, spread over the readers.
        for n, (title, pages) in enumerate((("民事起诉状", loan_case.COMPLAINT), ("民事判决书", loan_case.JUDGMENT),
                                            ("银行流水", texts(loan_case.statement_pages())),
                                            ("建设银行流水", second_statement()), ("转账回单", RECEIPT))):
            cls.vault.add_document("doc_{}".format(n), CASE, title=title, pages=pages)
        # The time order of the documents is the order they were added.
        cls.vault.execute("UPDATE documents SET created_at = datetime('2026-01-01', '+' || substr(id, 5) || ' seconds')")
        cls.scratch = Path(tempfile.mkdtemp(prefix="km-readers-"))
        cls.addClassCleanup(shutil.rmtree, cls.scratch)

    def extracted(self, name, forked, read_document=None, party_rules_version=0):
        """The rows after extracting a copy of the case, in this process or
        by three forked readers of one document at a time (in WAL mode, as
        the back end keeps the database); and the ids of the processes that
        read. The case's recorded party rule version
        tells whether its parties are reconciled as a whole (0: none yet)
        or added document by document (the current one)."""
        db = self.scratch / (name + ".db")
        shutil.copy(self.vault.db, db)
        conn = sqlite3.connect(db, isolation_level=None)
        conn.execute("UPDATE cases SET party_rules_version = ?", (party_rules_version,))
        if forked:
            conn.execute("PRAGMA journal_mode = WAL")
        conn.close()
        pids = self.scratch / (name + ".pids")
        pids.mkdir()
        original = read_document or extract.read_document

        def reading(*args):
            (pids / str(os.getpid())).touch()
            return original(*args)

        patches = [mock.patch.object(extract, "read_document", reading)]
        if forked:
            patches += [mock.patch.object(extract, "PARALLEL_MIN_BLOCKS", 0),
                        mock.patch.object(extract, "CHUNK_BLOCKS", 1),
                        mock.patch.object(extract, "_reader_count", lambda: 3)]
        for patch in patches:
            patch.start()
            self.addCleanup(patch.stop)
        try:
            summary = extract.extract_new_documents(str(db), CASE)
        finally:
            for patch in reversed(patches):
                patch.stop()
            with sqlite3.connect(db) as conn:
                rows = table_rows(conn)
        return summary, rows, {int(p.name) for p in pids.iterdir()}

    def test_the_forked_readers_write_what_one_process_writes(self):
        for version in (0, parties.PARTY_RULES_VERSION):
            one_summary, one, one_pids = self.extracted("serial-{}".format(version), False,
                                                        party_rules_version=version)
            forked_summary, forked, forked_pids = self.extracted("forked-{}".format(version), True,
                                                                 party_rules_version=version)
            self.assertEqual(one_pids, {os.getpid()})
            self.assertTrue(forked_pids)
            self.assertNotIn(os.getpid(), forked_pids)
            self.assertEqual(forked_summary, one_summary)
            for table, rows in one.items():
                with self.subTest(party_rules_version=version, table=table):
                    self.assertEqual(forked[table], rows)
        # What the comparison covers: both statements and the receipt's
        # transfer once, facts naming the parties, the seal, the figures.
        self.assertEqual(one_summary["transactions"], loan_case.ROWS + len(FIRST_DAY_PAYEES) + 6)
        self.assertEqual(one_summary["stamps"], 1)
        self.assertEqual([r for r in one["entities_finance"] if r[3] == "2023-03-06" and r[10] == 10_000_000][0][1],
                         "doc_2")
        self.assertTrue(any("张三" in (r[9] or "") for r in one["entities_events"]))
        self.assertTrue(one["case_dispute_figures"])

    def test_the_first_transfer_of_a_day_is_the_first_read(self):
        for forked in (False, True):
            with self.subTest(forked=forked):
                _summary, rows, _pids = self.extracted("first-day-{}".format(forked), forked)
                first = [r for r in rows["timeline transactions"] if "首笔" in r[2]]
                self.assertEqual([(r[0], r[1]) for r in first], [(FIRST_DAY, "张三向甲一转账¥1,000.00")])
                stored = [r[4] for r in rows["transactions in stored order"] if r[2] == FIRST_DAY]
                self.assertEqual(stored, list(FIRST_DAY_PAYEES))

    def test_a_reader_that_fails_fails_the_extraction(self):
        read_document = extract.read_document

        def failing(case_id, doc_id, *args):
            if doc_id == "doc_3":
                raise RuntimeError("读不出")
            return read_document(case_id, doc_id, *args)

        before = table_rows(self.vault.connect())
        with self.assertRaisesRegex(RuntimeError, "读不出"):
            self.extracted("failing", forked=True, read_document=failing)
        with sqlite3.connect(self.scratch / "failing.db") as conn:
            self.assertEqual(table_rows(conn), before)
            self.assertEqual(conn.execute("PRAGMA integrity_check").fetchone(), ("ok",))


if __name__ == "__main__":
    unittest.main()
