"""The leak proof on a generated case (50 persons, 20 organisations, 200
accounts over a judgment's text, scanned pages, a contract's tables and a
statement's rows): every bundle mode shows none of them, in the raw XML as
in the text, before and after a term correction; a name added after the
scan fails the export with a counted message and leaves nothing; every
restore gives the case's blocks back and reports exactly the tokens left."""

import json
import os
import unittest
import zipfile

from support import Vault
from redaction.generated_case import GeneratedCase

from core import redaction

MODES = (("single_md", "包.md"), ("single_docx", "包.docx"), ("folder_md", "包"))


def bundle_texts(path):
    """(where, text) of everything a bundle holds: for a Word file each
    member's raw XML and its paragraphs' text, for Markdown each file with
    its name."""
    import docx
    out = []
    if os.path.isdir(path):
        for name in sorted(os.listdir(path)):
            if name != redaction.MANIFEST_NAME:
                with open(os.path.join(path, name), encoding="utf-8") as f:
                    out.append((name, f.read() + "\n" + name))
    elif path.endswith(".docx"):
        with zipfile.ZipFile(path) as z:
            for name in z.namelist():
                out.append((name, z.read(name).decode("utf-8", "replace")))
        document = docx.Document(path)
        text = [p.text for p in document.paragraphs]
        text += [c.text for t in document.tables for row in t.rows for c in row.cells]
        out.append(("text", "\n".join(text)))
    else:
        with open(path, encoding="utf-8") as f:
            out.append((os.path.basename(path), f.read()))
    return out


class LeakProofTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vault = Vault(cleanup=cls.addClassCleanup)
        cls.case = GeneratedCase()
        cls.vault.add_case("c1")
        cls.case.load(cls.vault, "c1")

    def setUp(self):
        self.out = self.vault.tmp / self.id().rsplit(".", 1)[-1]
        self.out.mkdir()

    def run_ok(self, *args, **kw):
        r = self.vault.run(*args, **kw)
        self.assertEqual(r.code, 0, r)
        return r.json

    def entries(self):
        with self.vault.connect() as conn:
            return conn.execute("SELECT category, original_text, aliases_json, token FROM case_redaction_entries "
                                "WHERE case_id = 'c1'").fetchall()

    def assert_clean(self, path, extra=()):
        leaks = []
        for where, text in bundle_texts(str(path)):
            for kind, value in list(self.case.truth()) + list(extra):
                if value in text:
                    leaks.append((where, kind, value))
        self.assertEqual(leaks, [])

    def blocks(self):
        """The case's block texts as a restore gives them back: another
        spelling of an entity (an alias: "138-1234-5678", full-width
        digits, a grouped account) comes back as the entry's original."""
        with self.vault.connect() as conn:
            texts = [t for (t,) in conn.execute("SELECT content_text FROM blocks WHERE case_id = 'c1' ORDER BY id")]
        entries = [{"original_text": o, "aliases": json.loads(a), "token": o, "enabled": True}
                   for _c, o, a, _t in self.entries()]
        return [redaction.Redactor(entries).redact(t) for t in texts]

    def test_1_scan_maps_every_entity_once(self):
        result = self.run_ok("redact-scan", "--case-id", "c1", pythonpath=True)
        entries = self.entries()
        originals = {o: c for c, o, _a, _t in entries}
        for p in self.case.persons:
            self.assertEqual(originals.get(p), "person", p)
        for o in self.case.orgs:
            self.assertEqual(originals.get(o), "org", o)
        for a in self.case.accounts:
            self.assertEqual(originals.get(a), "bank_account", a)
        for a in self.case.addresses:
            self.assertEqual(originals.get(a), "address", a)
        # One entry per entity: no "住" in front, a grouped account an alias
        # of its digits, a phone however written one entry.
        self.assertEqual([o for o in originals if o.startswith(("住", "现住", "地址"))], [])
        grouped = self.case.accounts[1]
        aliases = {o: json.loads(a) for _c, o, a, _t in entries}
        self.assertIn(" ".join(grouped[i:i + 4] for i in range(0, len(grouped), 4)), aliases[grouped])
        phone = self.case.phones[1]
        self.assertIn("{}-{}-{}".format(phone[:3], phone[3:7], phone[7:]), aliases[phone])
        self.assertEqual(len(originals), len(entries))
        self.assertEqual(result["added"], len(entries))

    def test_2_every_mode_hides_everything_and_restores_the_blocks(self):
        self.run_ok("redact-scan", "--case-id", "c1", pythonpath=True)
        blocks = self.blocks()
        for mode, name in MODES:
            with self.subTest(mode=mode):
                target = self.out / name
                result = self.run_ok("redact-export", "--case-id", "c1", "--mode", mode, "--output", target)
                self.assertEqual(result["residual_warnings"], [])
                self.assert_clean(target)
                if mode == "single_docx":
                    import datetime
                    import docx
                    props = docx.Document(target).core_properties
                    # Nobody's name on the bundle, and the export's own date.
                    self.assertEqual((props.author, props.last_modified_by), ("", ""))
                    self.assertEqual(props.created.date(), datetime.datetime.now(datetime.timezone.utc).date())
                restored = []
                for path in ([target / n for n in sorted(os.listdir(target)) if n.endswith(".md")]
                             if mode == "folder_md" else [target]):
                    back = self.out / ("还原_" + path.name)
                    r = self.run_ok("redact-restore-file", "--case-id", "c1", "--input", path, "--output", back)
                    self.assertEqual(r["unresolved_tokens"], [])
                    restored.append(self.plain(back))
                text = "\n".join(restored)
                self.assertIsNone(redaction.TOKEN_RE.search(text))
                for block in blocks:
                    for line in block.split("\n"):
                        self.assertIn(line, text)

    def plain(self, path):
        if str(path).endswith(".docx"):
            import docx
            document = docx.Document(path)
            return "\n".join(p.text for p in document.paragraphs) + "\n" + "\n".join(
                c.text for t in document.tables for row in t.rows for c in row.cells)
        return path.read_text(encoding="utf-8")

    def test_3_after_a_term_correction_the_map_follows(self):
        self.run_ok("redact-scan", "--case-id", "c1", pythonpath=True)
        wrong = self.case.persons[0]
        right = wrong[0] + "民" + wrong[2:] if len(wrong) > 2 else wrong + "民"
        counts = self.run_ok("correct-term", "--case-id", "c1", stdin={"wrong_text": wrong, "correct_text": right})
        self.assertGreater(counts["blocks_updated"], 0)
        with self.vault.connect() as conn:
            (at,) = conn.execute("SELECT redaction_scanned_at FROM cases WHERE id = 'c1'").fetchone()
        self.assertIsNone(at)
        originals = {o: json.loads(a) for _c, o, a, _t in self.entries()}
        self.assertIn(right, originals)
        self.assertIn(wrong, originals[right])
        for mode, name in MODES:
            with self.subTest(mode=mode):
                target = self.out / name
                result = self.run_ok("redact-export", "--case-id", "c1", "--mode", mode, "--output", target)
                # Not rescanned yet: the export says the map is older.
                self.assertIn("脱敏对照表早于案件当前文本", "".join(result["residual_warnings"]))
                self.assert_clean(target, [("person", right)])
        self.run_ok("correct-term", "--case-id", "c1", stdin={"wrong_text": right, "correct_text": wrong})
        self.run_ok("redact-scan", "--case-id", "c1", pythonpath=True)
        result = self.run_ok("redact-export", "--case-id", "c1", "--mode", "single_md", "--output",
                             self.out / "再扫描.md")
        self.assertEqual(result["residual_warnings"], [])

    def test_4_a_name_added_after_the_scan_fails_the_export(self):
        self.run_ok("redact-scan", "--case-id", "c1", pythonpath=True)
        with self.vault.connect() as conn:
            conn.execute("INSERT INTO entities_persons (id, case_id, name, person_role) VALUES "
                         "('late', 'c1', '钱多多', 'witness')")
            conn.execute("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) VALUES "
                         "('late_b', 'c1', 'judgment', 'judgment_p2', 9, '证人钱多多称，另一账号 6222 0000 1111 2222 333。')")
        try:
            for mode, name in MODES:
                with self.subTest(mode=mode):
                    r = self.vault.run("redact-export", "--case-id", "c1", "--mode", mode, "--output",
                                       self.out / name)
                    self.assertEqual(r.code, 1, r)
                    self.assertIn("1 处人物", r.stderr)
                    self.assertIn("1 处银行账号", r.stderr)
                    self.assertNotIn("钱多多", r.stderr)
                    self.assertNotIn("6222", r.stderr)
                    self.assertEqual(os.listdir(self.out), [])
        finally:
            with self.vault.connect() as conn:
                conn.execute("DELETE FROM blocks WHERE id = 'late_b'")
                conn.execute("DELETE FROM entities_persons WHERE id = 'late'")


if __name__ == "__main__":
    unittest.main()
