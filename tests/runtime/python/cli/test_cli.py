"""core.cli itself: the subcommand table, option values beginning with "-",
and the exit codes and stderr lines of failures."""

import contextlib
import io
import sys
import types
import unittest
from unittest import mock

from support import Vault, make_zip, write_file

from core import cli


class OptionValuesTest(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)

    def test_values_beginning_with_a_dash_are_values(self):
        archive = make_zip(self.vault.root / "-证据.zip", [("a.pdf", b"a")])
        for zip_arg, staging_arg in ((["--zip-path", "-证据.zip"], ["--staging-dir", "-staging"]),
                                     (["--zip-path=-证据.zip"], ["--staging-dir=-staging"])):
            with self.subTest(form=zip_arg):
                r = self.vault.run("unpack-zip", *zip_arg, *staging_arg, pythonpath=True)
                self.assertEqual(r.code, 0, r)
                (f,) = r.json["files"]
                self.assertTrue(f["path"].startswith(str(self.vault.root / "-staging") + "/"), f["path"])
        self.assertTrue(archive.is_file())

    def test_a_case_id_and_a_database_beginning_with_a_dash(self):
        proj = write_file(self.vault.tmp / "proj" / "a.pdf", b"a").parent
        self.vault.add_case("-c1", source_dir=proj)
        db_copy = self.vault.root / "-k.db"
        db_copy.write_bytes(self.vault.db.read_bytes())
        for args in (["--case-id", "-c1"], ["--case-id=-c1"]):
            with self.subTest(args=args):
                r = self.vault.run("filing-scan-incremental", *args, db="-k.db")
                self.assertEqual(r.code, 0, r)
                self.assertEqual(r.json["counts"], {"total": 1})

    def test_joining_stops_at_a_double_dash(self):
        self.assertEqual(cli.join_option_values(["--a", "-x", "--", "--a", "-y"], {"--a"}),
                         ["--a=-x", "--", "--a", "-y"])


class FailureLinesTest(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)

    def test_usage_errors_are_one_line_exit_2(self):
        cases = [
            ((), "缺少子命令"),
            (("no-such-command",), "未知子命令: no-such-command"),
            (("unpack-zip", "--zip-path", "a.zip"), "--staging-dir"),
            (("filing-scan-incremental", "--case-id"), "--case-id"),
            (("filing-finalize-incremental", "--case-id", "c1", "--bogus"), "--bogus"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = self.vault.run(*args)
                self.assertEqual((r.code, r.stdout), (2, ""), r)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(text, r.stderr)

    def test_a_missing_db_option_is_a_usage_error(self):
        r = self.vault.run("unpack-zip", "--zip-path", "a.zip", "--staging-dir", "s", db=False, vault_root=False)
        self.assertEqual((r.code, r.stdout), (2, ""), r)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn("--db", r.stderr)

    def test_an_unreadable_database_is_a_handled_failure(self):
        self.vault.add_case("c1")
        for sub in ("filing-scan-incremental", "filing-finalize-incremental"):
            with self.subTest(sub=sub):
                r = self.vault.run(sub, "--case-id", "c1", db=self.vault.tmp / "none.db")
                self.assertEqual((r.code, r.stdout), (1, ""), r)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)


class CrashTest(unittest.TestCase):
    """A subcommand that fails unexpectedly exits 3 with its traceback, and
    standard output stays empty."""

    def run_main(self, module):
        sys.modules["km_test_fake_subcommand"] = module
        self.addCleanup(sys.modules.pop, "km_test_fake_subcommand", None)
        out, err = io.StringIO(), io.StringIO()
        with mock.patch.dict(cli.SUBCOMMANDS, {"fake": "km_test_fake_subcommand"}), \
                contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            code = cli.main(["--db", "x.db", "fake"])
        return code, out.getvalue(), err.getvalue()

    def fake(self, run):
        return types.SimpleNamespace(add_arguments=lambda parser: None, run=run)

    def test_a_crash_exits_3_never_1(self):
        def boom(args):
            raise KeyError("unexpected")
        code, out, err = self.run_main(self.fake(boom))
        self.assertEqual((code, out), (3, ""))
        self.assertIn("Traceback", err)
        self.assertIn("KeyError", err)

    def test_the_subcommand_sees_the_global_options(self):
        seen = {}

        def run(args):
            seen.update(db=args.db, vault_root=args.vault_root, subcommand=args.subcommand)
            return 0
        code, _out, _err = self.run_main(self.fake(run))
        self.assertEqual(code, 0)
        self.assertEqual(seen, {"db": "x.db", "vault_root": None, "subcommand": "fake"})


if __name__ == "__main__":
    unittest.main()


class DatabaseUriTest(unittest.TestCase):
    def test_a_database_path_is_quoted_as_urllib_quotes_it(self):
        import urllib.parse

        from core import common

        for name in ("kestrelmound.db", "案件 数据.db", "a#b?c%d&e=f.db", "~user/x-y_z.db", "é+;,'()!*.db"):
            with self.subTest(name=name):
                path = "/tmp/库/" + name
                self.assertEqual(common._db_uri(path, "ro"), "file:{}?mode=ro".format(urllib.parse.quote(path)))

    def test_a_database_under_such_a_name_opens(self):
        import sqlite3
        import tempfile
        from pathlib import Path

        from core import common

        with tempfile.TemporaryDirectory() as tmp:
            for name in ("案件 #1?.db", "100%.db"):
                with self.subTest(name=name):
                    path = Path(tmp) / name
                    with sqlite3.connect(path) as conn:
                        conn.execute("CREATE TABLE t (v TEXT)")
                        conn.execute("INSERT INTO t VALUES ('甲')")
                    conn.close()
                    for connect in (common.connect_readonly, common.connect_for_writing):
                        opened = connect(str(path))
                        try:
                            self.assertEqual(opened.execute("SELECT v FROM t").fetchall(), [("甲",)])
                        finally:
                            opened.close()
