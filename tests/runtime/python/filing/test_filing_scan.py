"""filing-scan-incremental over a project folder holding every kind of file
the collection rules decide about."""

import hashlib
import os
import unittest

from support import Vault, make_zip, sha256_bytes, write_file

from core import files as core_files

MIB = 1024 * 1024


class ProjectFolderScanTest(unittest.TestCase):
    """One project folder, one scan; each test reads one aspect of it."""

    @classmethod
    def setUpClass(cls):
        cls.vault = Vault(cleanup=cls.addClassCleanup)
        root = cls.vault.root
        proj = root / "cases" / "甲案"
        cls.proj = proj
        filing = proj / "归档卷"
        cls.outside = cls.vault.tmp / "outside"
        w = write_file

        # Offered.
        w(proj / "合同.pdf", b"contract")
        w(proj / "97_归档" / "z.pdf", b"z in 97")
        w(proj / "other" / "05_keep" / "k.pdf", b"05 outside 97")
        w(proj / "empty.txt", b"")
        w(proj / "大文件.mp4", os.urandom(5 * MIB))  # hashed: an ignore entry below is a content digest
        w(proj / "dup_a.txt", b"same words")
        w(proj / "sub" / "dup_b.txt", b"same words")  # a second copy: not offered
        w(proj / "same_size.pdf", b"y" * 11)           # size of an imported file, other content
        w(proj / "evidence.zip", b"")                  # replaced by a real archive below
        make_zip(proj / "evidence.zip", [("x.pdf", b"x")])
        w(filing / "01_起诉材料" / "起诉状.docx", b"complaint")
        w(filing / "01_起诉材料" / "deeper" / "附件.pdf", b"attachment")
        w(filing / "未归位.pdf", b"loose")
        w(cls.outside / "real.pdf", b"reached through a file link")
        os.symlink(cls.outside / "real.pdf", proj / "link.pdf")
        w(proj / ".云端.pdf.icloud", b"stub")

        # Left out by the rules.
        w(proj / "README.md", b"index")
        w(proj / "_案件索引.md", b"index")
        w(proj / "work" / "page.pdf", b"work folder")
        w(proj / "_pages" / "p1.png", b"page image")
        w(proj / "97_归档" / "05_草稿" / "draft.pdf", b"draft")
        w(proj / "report.pdf", b"report")
        w(proj / "report_转录.md", b"transcript")
        w(proj / "scan.png", b"scan")
        w(proj / "scan_VLM转录.md", b"vlm transcript")
        w(proj / "归位报告_2024.md", b"report")
        w(proj / "tool.exe", b"MZ")
        w(proj / ".hidden.pdf", b"hidden")
        w(proj / "exports" / "导出.pdf", b"exported by us")
        w(proj / "copy_of_export.pdf", b"exported digest")
        w(proj / "exports" / ".kestrelmound-manifest.json",
          '{"exports": {"导出.pdf": {}, "gone.pdf": {"sha256": "  %s "}}}' % sha256_bytes(b"exported digest").upper())
        os.mkfifo(proj / "pipe.pdf")
        os.symlink(proj, proj / "loop")                  # a cycle: never followed
        w(cls.outside / "linked_folder" / "far.pdf", b"far")
        os.symlink(cls.outside / "linked_folder", proj / "far_link")

        # Already in the case, or ignored.
        case = "c1"
        cls.vault.add_case(case, source_dir=proj, filing_dir=filing)
        w(proj / "by_abs_path.pdf", b"abs")
        cls.vault.add_raw_file("r1", case, proj / "by_abs_path.pdf", b"abs")
        w(proj / "by_rel_path.pdf", b"rel")
        cls.vault.add_raw_file("r2", case, "cases/甲案/by_rel_path.pdf", b"rel")
        w(proj / "by_hash.pdf", b"imported bytes")
        cls.vault.add_raw_file("r3", case, "out/vault/raw/elsewhere.pdf", b"imported bytes")
        cls.vault.add_raw_file("r4", case, "out/vault/raw/size11.pdf", b"x" * 11)
        unpacked_from = make_zip(proj / "已导入.zip", [("m.pdf", b"member")])
        staged = "out/vault/zip_staging/c1/已导入_{}/m.pdf".format(sha256_bytes(unpacked_from.read_bytes())[:12])
        cls.vault.add_raw_file("r5", case, staged, b"member")
        w(proj / "ignored_path.pdf", b"ignored by path")
        cls.vault.add_ignored(case, "0" * 64, proj / "ignored_path.pdf")
        w(proj / "ignored_hash.pdf", b"ignored by content")
        cls.vault.add_ignored(case, sha256_bytes(b"ignored by content"))
        w(proj / "ignored_meta.pdf", b"ignored by fingerprint")
        cls.vault.add_ignored(case, cls.fingerprint(proj / "ignored_meta.pdf"))

        cls.db_digest = sha256_bytes(cls.vault.db.read_bytes())
        cls.result = cls.vault.run("filing-scan-incremental", "--case-id", case)
        cls.answer = cls.result.json if cls.result.code == 0 else None
        cls.by_name = {c["file_name"]: c for c in cls.answer["candidates"]} if cls.answer else {}

    @staticmethod
    def fingerprint(path):
        # The back end's form, written out: SHA-256 of "path|size|mtime ns",
        # "meta_" and its first 59 hex digits.
        st = os.lstat(path)
        text = "{}|{}|{}".format(path, st.st_size, st.st_mtime_ns)
        return "meta_" + hashlib.sha256(text.encode()).hexdigest()[:59]

    def test_exit_and_output_shape(self):
        self.assertEqual(self.result.code, 0, self.result)
        self.assertEqual(self.result.stderr, "")
        self.assertEqual(set(self.answer), {"candidates", "counts", "skipped_ingested", "skipped_ignored",
                                            "filing_dir"})
        self.assertEqual(self.answer["counts"], {"total": len(self.answer["candidates"])})
        self.assertEqual(self.answer["filing_dir"], str(self.proj / "归档卷"))
        paths = [c["path"] for c in self.answer["candidates"]]
        self.assertEqual(paths, sorted(paths))
        self.assertEqual(self.db_digest, sha256_bytes(self.vault.db.read_bytes()))

    def test_offered_files(self):
        self.assertEqual(sorted(self.by_name), sorted([
            "合同.pdf", "z.pdf", "k.pdf", "empty.txt", "大文件.mp4", "dup_a.txt", "same_size.pdf", "evidence.zip",
            "起诉状.docx", "附件.pdf", "未归位.pdf", "real.pdf", "云端.pdf",
        ]))

    def test_skip_counts(self):
        # Ingested: two by stored path, one by content, one archive whose
        # members the case holds. Ignored: by path, by digest, by fingerprint.
        self.assertEqual(self.answer["skipped_ingested"], 4)
        self.assertEqual(self.answer["skipped_ignored"], 3)

    def test_candidate_fields(self):
        c = self.by_name["合同.pdf"]
        self.assertEqual(c, {
            "path": str(self.proj / "合同.pdf"), "file_name": "合同.pdf", "ext": "pdf", "size_bytes": 8,
            "sha256": sha256_bytes(b"contract"), "zip_source": None, "cloud_status": "local",
            "cloud_stub_path": None, "zone": "unsorted", "folder_display": "甲案",
        })
        self.assertEqual(self.by_name["empty.txt"]["sha256"], "")
        self.assertEqual(len(self.by_name["大文件.mp4"]["sha256"]), 64)
        self.assertEqual(self.by_name["same_size.pdf"]["sha256"], sha256_bytes(b"y" * 11))
        self.assertEqual(self.by_name["real.pdf"]["path"], str(self.outside / "real.pdf"))
        archive = self.by_name["evidence.zip"]
        self.assertEqual((archive["ext"], archive["zip_source"], archive["cloud_status"]), ("zip", None, "local"))

    def test_cloud_stub(self):
        c = self.by_name["云端.pdf"]
        stub = self.proj / ".云端.pdf.icloud"
        self.assertEqual(c["path"], str(self.proj / "云端.pdf"))
        self.assertEqual(c["cloud_status"], "cloud_only")
        self.assertEqual(c["cloud_stub_path"], str(stub))
        self.assertEqual(c["size_bytes"], 4)
        self.assertEqual(c["sha256"], self.fingerprint(stub))
        self.assertEqual(len(c["sha256"]), 64)

    def test_zones(self):
        expected = {
            "起诉状.docx": ("subfolder", "01_起诉材料"),
            "附件.pdf": ("subfolder", "01_起诉材料"),
            "未归位.pdf": ("unsorted", "归档卷"),
            "z.pdf": ("unsorted", "97_归档"),
        }
        for name, (zone, display) in expected.items():
            with self.subTest(name=name):
                c = self.by_name[name]
                self.assertEqual((c["zone"], c["folder_display"]), (zone, display))
                if zone == "subfolder":
                    self.assertEqual(c["detected_folder_key"], display)
                else:
                    self.assertNotIn("detected_folder_key", c)


class ScanChoicesTest(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)

    def scan(self, case_id, *extra):
        return self.vault.run("filing-scan-incremental", "--case-id", case_id, *extra)

    def test_unknown_case_is_one_line_exit_1(self):
        r = self.scan("无此案")
        self.assertEqual((r.code, r.stdout, r.stderr), (1, "", "案件不存在: 无此案\n"))

    def test_no_folder_gives_an_empty_list(self):
        self.vault.add_case("c1", source_dir=self.vault.tmp / "gone", filing_dir="  ")
        self.assertEqual(self.scan("c1").json, {"candidates": [], "counts": {"total": 0}, "skipped_ingested": 0,
                                                "skipped_ignored": 0, "filing_dir": None})

    def test_the_mirror_stands_in_for_an_unreachable_project_folder(self):
        source = self.vault.tmp / "nas" / "案卷"
        mirror = self.vault.tmp / "mirror"
        write_file(mirror / "归档" / "02_证据" / "e.pdf", b"e")
        self.vault.add_case("c1", source_dir=source, filing_dir=source / "归档", mirror_dir=mirror)
        r = self.scan("c1")
        self.assertEqual(r.code, 0, r)
        (c,) = r.json["candidates"]
        self.assertEqual((c["path"], c["zone"], c["detected_folder_key"]),
                         (str(mirror / "归档" / "02_证据" / "e.pdf"), "subfolder", "02_证据"))
        self.assertEqual(r.json["filing_dir"], str(source / "归档"))

    def test_target_dir_replaces_the_case_folders(self):
        proj = self.vault.tmp / "proj"
        write_file(proj / "a.pdf", b"a")
        target = self.vault.tmp / "-其他"
        write_file(target / "b.pdf", b"b")
        self.vault.add_case("c1", source_dir=proj)
        r = self.scan("c1", "--target-dir", target)
        self.assertEqual([c["file_name"] for c in r.json["candidates"]], ["b.pdf"])
        missing = self.scan("c1", "--target-dir", self.vault.tmp / "none")
        self.assertEqual(missing.code, 1)
        self.assertEqual(len(missing.stderr.splitlines()), 1)

    def test_a_file_changed_at_a_place_the_case_knows_is_offered_again(self):
        # After a restart the stored path names the archived copy and the
        # project path the lawyer's file: a new version saved over that file
        # is offered, an untouched one is not.
        proj = self.vault.tmp / "proj"
        changed = write_file(proj / "03_起诉材料" / "起诉状扫描.png", b"complaint v2, longer")
        same = write_file(proj / "借条.pdf", b"iou")
        # The incremental filing wrote their transcripts beside both.
        write_file(proj / "03_起诉材料" / "起诉状扫描_转录.md", "旧的转录".encode("utf-8"))
        write_file(proj / "借条_转录.md", "借条".encode("utf-8"))
        self.vault.add_case("c1", source_dir=proj)
        self.vault.add_raw_file("raw_1", "c1", "out/vault/sources/c1/0123456789ab/起诉状扫描.png", b"complaint v1")
        self.vault.add_raw_file("raw_2", "c1", str(same), b"iou")
        self.vault.execute("UPDATE raw_files SET project_path = ? WHERE id = 'raw_1'", (str(changed),))
        r = self.scan("c1")
        self.assertEqual(r.code, 0, r)
        self.assertEqual([(c["path"], c["sha256"]) for c in r.json["candidates"]],
                         [(str(changed), sha256_bytes(b"complaint v2, longer"))])

    def test_a_same_size_edit_after_the_import_is_offered_again(self):
        # "叁万元" → "肆万元" keeps the byte count: the digest tells, read
        # only for a file written or modified after its import. Writing the
        # fixture sets its inode change time to now, which no copy tool can
        # carry over (cp -p, rsync -t and unzip keep only the mtime).
        import os
        import time
        past = 1780300800  # 2026-06-01 08:00:00 UTC, before the fixture is written
        future = int(time.time()) + 86400  # an import after the fixture was written
        cases = (
            # (what, bytes now, import time, mtime relative to it, offered)
            ("edited after the import", "借款金额肆万元".encode("utf-8"), past, 3600, True),
            ("untouched since the import", "借款金额叁万元".encode("utf-8"), past, -3600, False),
            ("same bytes saved again later", "借款金额叁万元".encode("utf-8"), past, 3600, False),
            ("edited after the import, its old mtime put back", "借款金额肆万元".encode("utf-8"), past, -3600, True),
            ("neither written nor modified since the import: not read", "借款金额肆万元".encode("utf-8"), future,
             -3600, False),
        )
        for label, now, imported, mtime_shift, offered in cases:
            with self.subTest(label):
                proj = self.vault.tmp / ("proj-" + str(abs(hash(label))))
                path = write_file(proj / "起诉状.txt", now)
                self.vault.add_case("c_" + str(abs(hash(label))), source_dir=proj)
                case = "c_" + str(abs(hash(label)))
                self.vault.add_raw_file("raw_" + case, case, "out/vault/sources/x/起诉状.txt",
                                        "借款金额叁万元".encode("utf-8"))
                self.vault.execute("UPDATE raw_files SET project_path = ?, created_at = ? WHERE id = ?",
                                   (str(path), time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(imported)),
                                    "raw_" + case))
                os.utime(path, (imported + mtime_shift, imported + mtime_shift))
                r = self.scan(case)
                self.assertEqual(r.code, 0, r)
                self.assertEqual([c["path"] for c in r.json["candidates"]], [str(path)] if offered else [])

    def test_hostile_manifests_are_not_manifests(self):
        proj = self.vault.tmp / "proj"
        write_file(proj / "a.pdf", b"a")
        self.vault.add_case("c1", source_dir=proj)
        for body in (b"[" * 200000, rb'{"exports":{"a\u0000b":{}}}', rb'{"exports":{"\ud800.pdf":{}}}'):
            write_file(proj / ".kestrelmound-manifest.json", body)
            r = self.scan("c1")
            self.assertEqual(r.code, 0, r)
            self.assertEqual([c["file_name"] for c in r.json["candidates"]], ["a.pdf"])

    def test_unhashed_files_of_one_size_are_hashed_after_the_walk(self):
        proj = self.vault.tmp / "proj"
        big = os.urandom(5 * MIB)
        write_file(proj / "a" / "big.mp4", big)
        write_file(proj / "b" / "big_copy.mp4", big)
        write_file(proj / "c" / "big_other.mp4", os.urandom(5 * MIB + 1))
        self.vault.add_case("c1", source_dir=proj)
        found = {c["file_name"]: c["sha256"] for c in self.scan("c1").json["candidates"]}
        self.assertEqual(sorted(found), ["big.mp4", "big_other.mp4"])
        self.assertEqual(found["big.mp4"], sha256_bytes(big))
        self.assertEqual(found["big_other.mp4"], "")  # over 4 MiB, its size shared by nothing

    def test_a_content_ignore_entry_makes_every_file_hashed(self):
        proj = self.vault.tmp / "proj"
        big = os.urandom(5 * MIB)
        write_file(proj / "big.mp4", big)
        write_file(proj / "other.mp4", os.urandom(5 * MIB))
        self.vault.add_case("c1", source_dir=proj)
        self.vault.add_ignored("c1", sha256_bytes(big).upper())
        r = self.scan("c1").json
        self.assertEqual([c["file_name"] for c in r["candidates"]], ["other.mp4"])
        self.assertEqual(r["skipped_ignored"], 1)


class FingerprintTest(unittest.TestCase):
    def test_matches_the_back_end_form(self):
        vault = Vault(self)
        path = write_file(vault.tmp / "证据 \udcff.pdf".encode("utf-8", "surrogateescape").decode("utf-8", "surrogateescape"),
                          b"12345")
        os.utime(path, ns=(1_700_000_000_123_456_789, 1_700_000_000_123_456_789))
        shown = str(path).encode("utf-8", "surrogateescape").decode("utf-8", "replace")
        expected = "meta_" + hashlib.sha256("{}|5|1700000000123456789".format(shown).encode()).hexdigest()[:59]
        self.assertEqual(core_files.file_fingerprint(str(path)), expected)
        missing = str(vault.tmp / "none.pdf")
        self.assertEqual(core_files.file_fingerprint(missing),
                         "meta_" + hashlib.sha256("{}|0|0".format(missing).encode()).hexdigest()[:59])


if __name__ == "__main__":
    unittest.main()
