"""filing-finalize-incremental: new documents are moved into their numbered
folders, missing transcripts are written beside the raw files in the filing
folder; nothing the lawyer has is replaced or deleted."""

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
        # A filing folder without the numbered scheme: nothing is moved.
        self.vault.add_case("c1", source_dir=self.proj, filing_dir=self.filing)
        folder = self.filing / "起诉材料"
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
                                  "needs_split_bundles": [], "moved": []})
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
                                                               "exported_docs": 0, "needs_split_bundles": [],
                                                               "moved": []})

    def raw_place(self, raw_id):
        with self.vault.connect() as conn:
            return conn.execute("SELECT file_rel_path, project_path FROM raw_files WHERE id = ?", (raw_id,)).fetchone()

    def test_new_documents_move_into_their_numbered_folders_without_replacing_anything(self):
        self.vault.add_case("c1", source_dir=self.proj, filing_dir=self.filing)
        (self.filing / "05_证据材料").mkdir(parents=True)
        write_file(self.filing / "10_裁判文书" / "民事判决书.pdf", b"an earlier judgment, other bytes")
        self.add_ingested(1, self.filing / "钢材买卖合同.pdf", [["合同正文"]], title="钢材买卖合同")
        self.add_ingested(2, self.filing / "新材料" / "民事判决书.pdf", [["判决正文"]], title="民事判决书")
        write_file(self.filing / "新材料" / "民事判决书_转录.md", "律师的转录")
        self.add_ingested(3, self.filing / "10_裁判文书" / "已归位.pdf", [["已在编号文件夹"]], title="裁定书")
        self.add_ingested(4, self.filing / "改过.pdf", [["旧文本"]], title="借条")
        write_file(self.filing / "改过.pdf", b"changed after the import")
        # The same bytes as r5 already filed: the loose copy stays, nothing doubles.
        self.add_ingested(5, self.filing / "收条.pdf", [["收条"]], title="收据")
        write_file(self.filing / "05_证据材料" / "收条.pdf", (self.filing / "收条.pdf").read_bytes())

        r = self.finalize()
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.json["moved_files"], 2, r.json)
        self.assertEqual(sorted((m["raw_file_id"], m["from"], m["to"]) for m in r.json["moved"]), [
            ("r1", "钢材买卖合同.pdf", "05_证据材料/钢材买卖合同.pdf"),
            ("r2", "新材料/民事判决书.pdf", "10_裁判文书/民事判决书_2.pdf"),
        ])
        # Moved, not copied; the earlier file of the same name kept; the
        # lawyer's transcript went along under the moved file's name.
        self.assertFalse((self.filing / "钢材买卖合同.pdf").exists())
        self.assertEqual((self.filing / "10_裁判文书" / "民事判决书.pdf").read_bytes(), b"an earlier judgment, other bytes")
        self.assertEqual((self.filing / "10_裁判文书" / "民事判决书_2.pdf").read_bytes(), b"original 2")
        self.assertEqual((self.filing / "10_裁判文书" / "民事判决书_2_转录.md").read_text(encoding="utf-8"), "律师的转录")
        self.assertTrue((self.filing / "05_证据材料" / "钢材买卖合同_转录.md").is_file())
        # Not moved: already filed, changed since the import, the same bytes already filed.
        self.assertTrue((self.filing / "10_裁判文书" / "已归位.pdf").is_file())
        self.assertEqual((self.filing / "改过.pdf").read_bytes(), b"changed after the import")
        self.assertTrue((self.filing / "收条.pdf").is_file())
        # The raw files follow their files.
        rel = os.path.relpath(self.filing, self.vault.root)
        self.assertEqual(self.raw_place("r1"), (rel + "/05_证据材料/钢材买卖合同.pdf",) * 2)
        self.assertEqual(self.raw_place("r2"), (rel + "/10_裁判文书/民事判决书_2.pdf",) * 2)
        self.assertEqual([p.name for p in self.filing.rglob(".*")], [], "a temporary file was left behind")

        again = self.finalize()
        self.assertEqual((again.json["moved_files"], again.json["exported_docs"]), (0, 0))

    def test_a_file_known_by_its_project_path_moves_and_its_sources_copy_stays(self):
        self.vault.add_case("c1", source_dir=self.proj, filing_dir=self.filing)
        (self.filing / "05_证据材料").mkdir(parents=True)
        self.add_ingested(1, self.filing / "合同.pdf", [["合同正文"]], title="合同")
        project = os.path.relpath(self.filing / "合同.pdf", self.vault.root)
        copy = "out/vault/sources/c1/abcdef012345/合同.pdf"
        self.vault.execute("UPDATE raw_files SET file_rel_path = ?, project_path = ? WHERE id = 'r1'", (copy, project))
        r = self.finalize()
        self.assertEqual(r.json["moved_files"], 1, r)
        rel = os.path.relpath(self.filing, self.vault.root)
        self.assertEqual(self.raw_place("r1"), (copy, rel + "/05_证据材料/合同.pdf"))
        self.assertEqual(r.json["exported_docs"], 1)
        self.assertTrue((self.filing / "05_证据材料" / "合同_转录.md").is_file())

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
