"""A core.cli child started ahead of its turn (KM_CLI_HOLD_UNTIL_GO=1, as the
back end starts an import's ingest and extract): it writes nothing until
"go" arrives on its input, then does exactly what an unheld child does; an
input that ends without "go" ends it with nothing done."""

import os
import subprocess
import time
import unittest

from run_fixture import make_run
from support import CHILD_TIMEOUT_SECONDS, PYTHON, Vault, write_file

CASE = "c1"


class HeldStartTest(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        self.vault.add_case(CASE)
        self.source = write_file(self.vault.root / "proj" / "借条.txt", "借条：今借到张三人民币五万元。".encode("utf-8"))
        self.run = make_run(self.vault.db.parent / "runs" / CASE / "借条", self.source,
                            [["今借到张三人民币五万元整，2023年5月1日前归还。"]], document={"file_type": "txt"})

    def start(self, subcommand, *options, held=True):
        argv = [PYTHON, "-m", "core.cli", "--db", str(self.vault.db)]
        if subcommand == "ingest":
            argv += ["--vault-root", str(self.vault.root)]
        argv += [subcommand, "--case-id", CASE, *options]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONUTF8": "1", "PYTHONIOENCODING": "utf-8",
               "PYTHONDONTWRITEBYTECODE": "1"}
        if held:
            env["KM_CLI_HOLD_UNTIL_GO"] = "1"
        return subprocess.Popen(argv, cwd=self.vault.root, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def ingest(self, held=True):
        return self.start("ingest", "--output-dir", str(self.run), "--source-file", str(self.source), held=held)

    def rows(self):
        with self.vault.connect() as conn:
            return {t: conn.execute("SELECT COUNT(*) FROM " + t).fetchone()[0]
                    for t in ("raw_files", "documents", "blocks", "entities_events")}

    def test_a_held_step_waits_for_go_then_runs_as_an_unheld_one(self):
        child = self.ingest()
        time.sleep(0.5)  # its modules are loaded by now; it must still wait
        self.assertIsNone(child.poll())
        self.assertEqual(self.rows()["documents"], 0)
        out, err = child.communicate(b"go\n", timeout=CHILD_TIMEOUT_SECONDS)
        self.assertEqual(child.returncode, 0, err)
        self.assertEqual(self.rows(), {"raw_files": 1, "documents": 1, "blocks": 1, "entities_events": 0})
        self.assertIn(b'"blocks":1', out)

        extract = self.start("extract", "--mode", "rules")
        out, err = extract.communicate(b"go\n", timeout=CHILD_TIMEOUT_SECONDS)
        self.assertEqual(extract.returncode, 0, err)
        held_events = self.rows()["entities_events"]
        self.assertGreater(held_events, 0)

        # The same extract unheld, with no input at all, finds the same.
        again = self.start("extract", "--mode", "rules", held=False)
        out, err = again.communicate(b"", timeout=CHILD_TIMEOUT_SECONDS)
        self.assertEqual(again.returncode, 0, err)
        self.assertEqual(self.rows()["entities_events"], held_events)

    def test_an_input_that_ends_without_go_ends_the_step_with_nothing_done(self):
        for given in (b"", b"go", b"stop\n", b"gone\ngo\n"):
            with self.subTest(given=given):
                child = self.ingest()
                out, err = child.communicate(given, timeout=CHILD_TIMEOUT_SECONDS)
                self.assertEqual((child.returncode, out, err), (0, b"", b""))
                self.assertEqual(self.rows()["documents"], 0)
                self.assertFalse((self.vault.db.parent / "sources").exists())

    def test_a_usage_error_of_a_held_step_is_reported_as_before(self):
        child = self.start("ingest", "--output-dir", str(self.run), "--source-file", str(self.source),
                           "--no-such-option")
        out, err = child.communicate(b"go\n", timeout=CHILD_TIMEOUT_SECONDS)
        self.assertEqual(child.returncode, 2)
        self.assertIn("--no-such-option", err.decode("utf-8"))


if __name__ == "__main__":
    unittest.main()
