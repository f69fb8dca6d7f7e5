"""The export's leak check at its edges: a case another writer changes
while the bundle is built, the forked process that lists the check's
terms killed, and texts the finders do not see as sensitive."""

import argparse
import os
import signal
import sqlite3
import time
import unittest
from unittest import mock

from support import Vault

from core import redact_export, redaction
from core.common import connect_readonly


class ExportTestCase(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        # The back end's mode: a reader's transaction holds no writer up.
        self.vault.execute("PRAGMA journal_mode=WAL")
        self.vault.add_case("c1")
        self.vault.add_document("d1", "c1", title="起诉状", pages=[["原告：张三，诉被告李四借款合同纠纷。"]],
                                scope="confirmed")
        self.vault.execute("INSERT INTO entities_persons (id, case_id, name, person_role) VALUES "
                           "('p1', 'c1', '张三', 'plaintiff'), ('p2', 'c1', '李四', 'defendant')")
        self.assertEqual(self.vault.run("redact-scan", "--case-id", "c1", pythonpath=True).code, 0)
        self.out = self.vault.tmp / "出"
        self.out.mkdir()

    def read_apart(self):
        """Every case is read as a large one: the terms in a forked process
        while the bundle is built."""
        if redaction.fork_shares(redaction.FORK_FROM_CHARS) < 2:
            self.skipTest("no second core to fork onto")
        saved = redaction.FORK_FROM_BLOCKS
        redaction.FORK_FROM_BLOCKS = 0
        self.addCleanup(setattr, redaction, "FORK_FROM_BLOCKS", saved)

    def export(self, name="包.md"):
        args = argparse.Namespace(db=str(self.vault.db), case_id="c1", mode="single_md", output=str(self.out / name),
                                  no_summary=True)
        conn = connect_readonly(self.vault.db)
        try:
            return redact_export.export(conn, args)
        finally:
            conn.close()


class WritesDuringTheExportTest(ExportTestCase):
    LATE = "证人钱多多出庭作证。"

    def add_late_block(self):
        with sqlite3.connect(self.vault.db) as conn:
            conn.execute("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) "
                         "VALUES ('late', 'c1', 'd1', 'd1_p1', 9, ?)", (self.LATE,))

    def test_a_block_written_after_the_terms_were_listed_and_before_the_bundle_was_read_is_in_neither(self):
        # Another writer (an import, a correction) commits a block with a
        # name the map does not hold after the forked process listed the
        # check's terms and before the bundle reads the case. The bundle is
        # read from the state the export started from, so it never holds
        # the name where the check did not look for it.
        self.read_apart()
        listed = self.vault.tmp / "listed"
        real_candidates, real_read = redact_export.case_candidates, redact_export._read_case

        def candidates(conn, case_id, *a, **kw):
            found = real_candidates(conn, case_id, *a, **kw)
            listed.touch()
            return found

        def read_case(conn, case_id):
            deadline = time.monotonic() + 10
            while not listed.exists() and time.monotonic() < deadline:
                time.sleep(0.01)
            self.add_late_block()
            return real_read(conn, case_id)

        with mock.patch.object(redact_export, "case_candidates", candidates), \
                mock.patch.object(redact_export, "_read_case", read_case):
            self.export()
        self.assertTrue(listed.exists())
        bundle = (self.out / "包.md").read_text(encoding="utf-8")
        self.assertIn("原告", bundle)
        self.assertNotIn("钱多多", bundle)
        # The block is there for the next export, which fails on it.
        with self.assertRaises(redaction.CliError) as failed:
            self.export("再.md")
        self.assertIn("1 处未替换的敏感原文（1 处人物", str(failed.exception))

    def test_the_terms_of_a_killed_process_are_listed_here(self):
        self.read_apart()
        self.add_late_block()
        parent = os.getpid()
        real = redact_export._check_terms_read_apart

        def killed(job):
            if os.getpid() != parent:
                os.kill(os.getpid(), signal.SIGKILL)
            return real(job)

        with mock.patch.object(redact_export, "_check_terms_read_apart", killed):
            with self.assertRaises(redaction.CliError) as failed:
                self.export()
        self.assertIn("1 处未替换的敏感原文（1 处人物", str(failed.exception))
        self.vault.execute("DELETE FROM blocks WHERE id = 'late'")
        with mock.patch.object(redact_export, "_check_terms_read_apart", killed):
            self.export()
        self.assertEqual((self.out / "包.md").read_text(encoding="utf-8").count("张三"), 0)

    def test_a_block_removed_after_the_bundle_was_read_and_before_the_terms_were_listed_fails_it(self):
        # A writer that removes (or excludes) a text the bundle already
        # holds: the terms are read from the bundle's state, so the name
        # is still looked for, and found.
        self.removed_while_listing()

    def test_a_block_removed_while_a_forked_process_lists_the_terms_fails_it(self):
        self.read_apart()
        self.removed_while_listing()

    def removed_while_listing(self):
        self.add_late_block()
        real_candidates = redact_export.case_candidates

        def candidates(conn, case_id, *a, **kw):
            with sqlite3.connect(self.vault.db) as writer:
                writer.execute("DELETE FROM blocks WHERE id = 'late'")
            return real_candidates(conn, case_id, *a, **kw)

        with mock.patch.object(redact_export, "case_candidates", candidates):
            with self.assertRaises(redaction.CliError):
                self.export()


class NotSeenAsSensitiveTest(ExportTestCase):
    """Texts no finder reports, so a bundle holding them in clear passes
    (before and after the faster reading alike): each is a gap of the
    finders, not of how they are read."""

    def late(self, *pages):
        self.vault.add_document("d2", "c1", title="补充", pages=pages, scope="confirmed")

    @unittest.expectedFailure
    def test_an_address_without_a_house_number(self):
        # The address pattern ends in "号": a lane, a village group or a
        # room number alone is no address to it.
        self.late(["被告现住上海市徐汇区漕溪北路某弄某室，另住浙江省杭州市西湖区某村某组。"])
        with self.assertRaises(redaction.CliError):
            self.export()

    @unittest.expectedFailure
    def test_a_name_a_page_break_cut(self):
        # Seams are read within a page only: a name the record holds, cut
        # by a page break, is neither replaced nor counted.
        self.vault.execute("INSERT INTO entities_persons (id, case_id, name, person_role) VALUES "
                           "('p3', 'c1', '钱多多', 'witness')")
        self.late(["证人钱"], ["多多出庭作证。"])
        self.assertEqual(self.vault.run("redact-scan", "--case-id", "c1", pythonpath=True).code, 0)
        with self.assertRaises(redaction.CliError):
            self.export()


if __name__ == "__main__":
    unittest.main()
