"""The folder export itself, placing in this process and in child
processes alike: what it records and in which order, a file of the
lawyer's left alone, and the first failure raised as it happened."""

import hashlib
import json
import os
import tempfile
import unittest
from unittest import mock

from core import organize_common
from core.export_manifest import manifest_text
from core.organize_common import FolderExport


def digest(data):
    return hashlib.sha256(data).hexdigest()


class FolderExportTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.root = os.path.join(self.tmp.name, "卷宗")
        self.source = os.path.join(self.tmp.name, "原件.pdf")
        with open(self.source, "wb") as f:
            f.write(os.urandom(3 * organize_common.COPY_BLOCK + 7))  # several reads
        with open(self.source, "rb") as f:
            self.source_bytes = f.read()
        os.makedirs(os.path.join(self.root, "b"))
        with open(os.path.join(self.root, "b", "律师的.md"), "wb") as f:
            f.write(b"lawyer's own")

    def export(self, processes):
        with mock.patch.object(organize_common, "COPY_PROCESSES", processes):
            out = FolderExport(self.root)
            for i in range(6):
                out.write_bytes(os.path.join("a", "{}.md".format(i)), "第{}份".format(i).encode("utf-8"))
            out.copy_file(os.path.join("b", "原件.pdf"), self.source)
            out.write_bytes(os.path.join("b", "律师的.md"), b"ours")
            out.copy_file(os.path.join("c", "d", "原件.pdf"), self.source)
            out.finish()
            return out

    def test_what_is_placed_and_recorded_in_order(self):
        for processes in (0, 3):
            with self.subTest(processes=processes):
                self.setUp()
                out = self.export(processes)
                rels = [os.path.join("a", "{}.md".format(i)) for i in range(6)]
                rels += [os.path.join("b", "原件.pdf"), os.path.join("c", "d", "原件.pdf")]
                self.assertEqual(out.written, rels)
                self.assertEqual(out.conflicts, [{"path": "b/律师的.md", "reason": "exists_not_ours"}])
                with open(os.path.join(self.root, "b", "律师的.md"), "rb") as f:
                    self.assertEqual(f.read(), b"lawyer's own")
                with open(os.path.join(self.root, "c", "d", "原件.pdf"), "rb") as f:
                    self.assertEqual(f.read(), self.source_bytes)
                with open(os.path.join(self.root, ".kestrelmound-manifest.json"), "rb") as f:
                    exports = json.load(f)["exports"]
                expected = {"a/{}.md".format(i): digest("第{}份".format(i).encode("utf-8")) for i in range(6)}
                expected["b/原件.pdf"] = expected["c/d/原件.pdf"] = digest(self.source_bytes)
                self.assertEqual({rel: e["sha256"] for rel, e in exports.items()}, expected)
                self.assertEqual(sorted(out.created_dirs), ["a", "c", "c/d"])

    def test_the_first_failure_is_raised_and_nothing_is_recorded(self):
        # In this process the failing file raises at once; from the children
        # it is raised when the export finishes.
        for processes in (0, 3):
            with self.subTest(processes=processes):
                root = os.path.join(self.tmp.name, "失败{}".format(processes))
                with mock.patch.object(organize_common, "COPY_PROCESSES", processes):
                    out = FolderExport(root)
                    out.write_bytes("a.md", b"a")
                    with self.assertRaises(FileNotFoundError) as raised:
                        out.copy_file("missing.pdf", os.path.join(self.tmp.name, "不在了.pdf"))
                        out.write_bytes("b.md", b"b")
                        out.finish()
                self.assertEqual(raised.exception.filename, os.path.join(self.tmp.name, "不在了.pdf"))
                self.assertFalse(os.path.exists(os.path.join(root, ".kestrelmound-manifest.json")))
                self.assertFalse([n for n in os.listdir(root) if n.startswith(".")])


class ManifestTextTest(unittest.TestCase):
    def test_the_text_is_that_of_the_json_encoder(self):
        entry = {"sha256": "ab" * 32}
        manifests = [
            {},
            {"exports": {}},
            {"exports": {"01_原始卷宗/合同.pdf": entry, "a\"b\\c\n\u0001.md": entry, "z.md": {"sha256": "x"}}},
            {"case_id": "c1", "filing_minimal": False, "filing_profile": "civil", "n": 3, "ratio": 0.5, "none": None,
             "exports": {"b.md": {"sha256": "1", "note": ["x", {"y": 1}]}, "a.md": {}, "c.md": entry, "d.md": "odd",
                         "e.md": {"sha256": 7}}},
            {"exports": ["not", "a", "table"], "zz": {"nested": {"deeper": [1, 2, {}]}}},
        ]
        for manifest in manifests:
            with self.subTest(manifest=manifest):
                self.assertEqual(manifest_text(manifest),
                                 json.dumps(manifest, ensure_ascii=False, indent=2, sort_keys=True))


if __name__ == "__main__":
    unittest.main()
