"""ingest killed with SIGKILL at random moments: the case keeps the earlier
import or holds the new one whole, never a mix; the database stays sound
and every archived copy of the source is complete."""

import hashlib
import os
import random
import signal
import sqlite3
import subprocess
import time
import unittest

from run_fixture import make_run
from support import PYTHON, Vault, write_file

CASE = "c1"
KILLS = 20
PAGES = 150
BLOCKS_PER_PAGE = 30


def page_texts(tag):
    return [["{}第{}页第{}段：原告与被告签订买卖合同，约定货款及交付期限，文本用于全文索引。".format(tag, p, b) * 3
             for b in range(BLOCKS_PER_PAGE)] for p in range(PAGES)]


class KillTest(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        self.vault.add_case(CASE)
        with sqlite3.connect(self.vault.db) as conn:
            conn.execute("PRAGMA journal_mode=WAL")  # the back end's mode
        # A source large enough that copying it into the archive takes a
        # noticeable part of the run.
        self.source = write_file(self.vault.root / "proj" / "合同.pdf", random.Random(7).randbytes(24 * 2 ** 20))
        self.digest = hashlib.sha256(self.source.read_bytes()).hexdigest()
        runs = self.vault.db.parent / "runs" / CASE
        self.old_run = self.make("old")
        self.new_run = self.make("new")
        r = self.vault.run("ingest", "--case-id", CASE, "--output-dir", self.old_run, "--source-file", self.source)
        self.assertEqual(r.code, 0, r)

    def make(self, state):
        runs = self.vault.db.parent / "runs" / CASE
        return make_run(runs / state, self.source, page_texts("旧版" if state == "old" else "新版"), images=False)

    def start(self, state):
        """Starts the --replace ingest of the run that `state` names, made
        again when an ingest of the other one removed it as replaced (as
        an engine writes it again before an import)."""
        run = self.old_run if state == "old" else self.new_run
        if not all((run / name).exists() for name in ("blocks.jsonl", "transcript.md")):
            self.make(state)
        argv = [PYTHON, "-m", "core.cli", "--db", str(self.vault.db), "--vault-root", str(self.vault.root),
                "ingest", "--case-id", CASE, "--output-dir", str(run), "--source-file", str(self.source), "--replace"]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONUTF8": "1", "PYTHONDONTWRITEBYTECODE": "1"}
        return subprocess.Popen(argv, cwd=self.vault.root, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def state(self):
        """"old" or "new" after checking that the case holds exactly one
        whole import of the file and the database is sound."""
        conn = sqlite3.connect(self.vault.db)
        try:
            q = lambda sql, *p: conn.execute(sql, p).fetchall()  # noqa: E731
            self.assertEqual(q("PRAGMA integrity_check"), [("ok",)])
            self.assertEqual(q("PRAGMA foreign_key_check"), [])
            self.assertEqual(q("SELECT COUNT(*) FROM blocks_fts f LEFT JOIN blocks b ON b.rowid = f.rowid "
                               "WHERE b.rowid IS NULL OR b.content_text IS NOT f.content_text"), [(0,)])
            self.assertEqual(q("SELECT COUNT(*) FROM blocks_fts"), q("SELECT COUNT(*) FROM blocks"))
            (doc_id,), = q("SELECT id FROM documents")
            self.assertEqual(q("SELECT COUNT(*), MIN(file_hash) FROM raw_files"), [(1, self.digest)])
            self.assertEqual(q("SELECT COUNT(*) FROM pages WHERE doc_id = ?", doc_id), [(PAGES,)])
            self.assertEqual(q("SELECT COUNT(*) FROM blocks WHERE doc_id = ?", doc_id), [(PAGES * BLOCKS_PER_PAGE,)])
            tags = q("SELECT DISTINCT substr(content_text, 1, 2) FROM blocks")
            self.assertIn(tags, ([("旧版",)], [("新版",)]))
            self.assertEqual(q('SELECT COUNT(*) FROM blocks_fts WHERE blocks_fts MATCH \'"{}第1页"\''.format(
                tags[0][0])), [(BLOCKS_PER_PAGE,)])
            return "old" if tags == [("旧版",)] else "new"
        finally:
            conn.close()

    def assert_archive_complete(self):
        folder = self.vault.db.parent / "sources" / CASE / self.digest[:12]
        for path in folder.iterdir():
            self.assertEqual(hashlib.sha256(path.read_bytes()).hexdigest(), self.digest, path.name)

    def test_a_kill_at_any_moment_leaves_old_or_new_never_a_mix(self):
        # Each run replaces the import the case holds with the other one, so
        # a kill before the commit leaves the one before and a kill after it
        # the one after; nothing in between is allowed.
        started = time.monotonic()
        proc = self.start("new")
        _out, err = proc.communicate(timeout=300)
        self.assertEqual(proc.returncode, 0, err)
        full = time.monotonic() - started
        current = self.state()
        self.assertEqual(current, "new")

        rng = random.Random(2024)
        for n in range(KILLS):
            with self.subTest(kill=n):
                target = "old" if current == "new" else "new"
                proc = self.start(target)
                time.sleep(rng.uniform(0.0, full * 1.1))
                proc.send_signal(signal.SIGKILL)
                proc.communicate(timeout=300)
                now = self.state()
                self.assertIn(now, (current, target))
                self.assert_archive_complete()
                current = now
        # A run that is left alone completes.
        target = "old" if current == "new" else "new"
        proc = self.start(target)
        _out, err = proc.communicate(timeout=300)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(self.state(), target)
        self.assert_archive_complete()
        # The run folder of the import it replaced went with it.
        replaced = self.old_run if target == "new" else self.new_run
        self.assertFalse(replaced.exists())
        self.assertTrue(((self.old_run if target == "old" else self.new_run) / "transcript.md").is_file())

if __name__ == "__main__":
    unittest.main()
