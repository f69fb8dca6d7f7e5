"""filing-finalize-incremental: missing transcripts are written beside the
raw files in the filing folder; nothing the lawyer has is replaced."""

import os
import unittest

from support import Vault, sha256_bytes, write_file

from core import filing_finalize


class FinalizeTest(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        self.proj = self.vault.root / "cases" / "甲案"
        self.filing = self.proj / "归档"

    def finalize(self, case_id="c1", *extra):
        return self.vault.run("filing-finalize-incremental", "--case-id", case_id, *extra)

    def add_ingested(self, n, path, pages, title=None):
        write_file(path, b"original " + str(n).encode())
        rel = os.path.relpath(path, self.vault.root)
        self.vault.add_raw_file("r{}".format(n), "c1", rel, path.read_bytes())
        self.vault.add_document("d{}".format(n), "c1", "r{}".format(n), title or "文书{}".format(n), pages)

    def test_writes_each_missing_transcript_once_and_never_replaces_one(self):
        self.vault.add_case("c1", source_dir=self.proj, filing_dir=self.filing)
        folder = self.filing / "01_起诉材料"
        self.add_ingested(1, folder / "起诉状.pdf", [["第一页甲", "第一页乙"], ["第二页"]], title="起诉状")
        self.add_ingested(2, self.filing / "有转录.pdf", [["新文本"]])
        write_file(self.filing / "有转录_转录.md", "律师改过的转录")
        self.add_ingested(3, self.filing / "扫描.pdf", [["文本"]])
        write_file(self.filing / "扫描_VLM转录.md", "VLM")
        self.add_ingested(4, self.proj / "归档外.pdf", [["不在归档卷"]])
        self.add_ingested(5, self.filing / "无文本.pdf", [[""]])
        db_digest = sha256_bytes(self.vault.db.read_bytes())

        r = self.finalize()
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.json, {"filing_dir": str(self.filing), "moved_files": 0, "exported_docs": 1,
                                  "needs_split_bundles": []})
        written = (folder / "起诉状_转录.md").read_text(encoding="utf-8")
        self.assertEqual(written, "# 起诉状\n\n## 第 1 页\n\n第一页甲\n\n第一页乙\n\n## 第 2 页\n\n第二页\n")
        self.assertEqual((self.filing / "有转录_转录.md").read_text(encoding="utf-8"), "律师改过的转录")
        self.assertFalse((self.filing / "扫描_转录.md").exists())
        self.assertFalse((self.proj / "归档外_转录.md").exists())
        self.assertFalse((self.filing / "无文本_转录.md").exists())
        self.assertEqual([p.name for p in self.filing.rglob(".*")], [], "a temporary file was left behind")
        self.assertEqual(db_digest, sha256_bytes(self.vault.db.read_bytes()))

        again = self.finalize()
        self.assertEqual(again.json["exported_docs"], 0)
        self.assertEqual((folder / "起诉状_转录.md").read_text(encoding="utf-8"), written)

    def test_without_a_filing_folder_nothing_is_done(self):
        self.vault.add_case("c1", source_dir=self.proj)
        self.vault.add_case("c2", source_dir=self.proj, filing_dir=self.vault.tmp / "gone")
        for case_id in ("c1", "c2"):
            with self.subTest(case=case_id):
                self.assertEqual(self.finalize(case_id).json, {"filing_dir": None, "moved_files": 0,
                                                               "exported_docs": 0, "needs_split_bundles": []})

    def test_target_dir_is_the_folder_finalised(self):
        self.vault.add_case("c1", source_dir=self.proj)
        self.add_ingested(1, self.filing / "a.pdf", [["a"]])
        r = self.finalize("c1", "--target-dir", self.filing)
        self.assertEqual(r.json["exported_docs"], 1)
        self.assertTrue((self.filing / "a_转录.md").is_file())

    def test_unknown_case_is_one_line_exit_1(self):
        r = self.finalize("无此案")
        self.assertEqual((r.code, r.stdout, r.stderr), (1, "", "案件不存在: 无此案\n"))

    def test_a_name_taken_meanwhile_is_left_alone(self):
        target = write_file(self.vault.tmp / "t" / "x_转录.md", "the lawyer's")
        self.assertFalse(filing_finalize.write_new_file(str(target.parent), target.name, "ours"))
        self.assertEqual(target.read_text(), "the lawyer's")
        self.assertEqual(sorted(p.name for p in target.parent.iterdir()), ["x_转录.md"])
        self.assertTrue(filing_finalize.write_new_file(str(target.parent), "y_转录.md", "ours"))
        self.assertEqual((target.parent / "y_转录.md").read_text(), "ours")


if __name__ == "__main__":
    unittest.main()
