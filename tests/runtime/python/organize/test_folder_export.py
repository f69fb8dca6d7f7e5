"""The folder export itself, placing in this process and in child
processes alike: what it records and in which order, a file of the
lawyer's left alone, and the first failure raised as it happened."""

import contextlib
import errno
import hashlib
import json
import os
import stat
import tempfile
import time
import unittest
from unittest import mock

from core import files, organize_common
from core.export_manifest import manifest_text
from core.organize_common import FolderExport


# A transcript longer than a job of the children carries: placed by the
# export's own process among the children's files.
LONG = "长文书".encode("utf-8") * (organize_common.WRITE_JOB_BYTES // 9 + 1)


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
            out.write_bytes(os.path.join("c", "长.md"), LONG)
            out.finish()
            return out

    def test_what_is_placed_and_recorded_in_order(self):
        # Children or not, and nameless files or temporary names.
        for processes, unnamed in ((0, True), (3, True), (0, False), (3, False)):
            with self.subTest(processes=processes, unnamed=unnamed), self.nameless_files(unnamed):
                self.setUp()
                out = self.export(processes)
                rels = [os.path.join("a", "{}.md".format(i)) for i in range(6)]
                rels += [os.path.join("b", "原件.pdf"), os.path.join("c", "d", "原件.pdf"), os.path.join("c", "长.md")]
                self.assertEqual(out.written, rels)
                self.assertEqual(out.conflicts, [{"path": "b/律师的.md", "reason": "exists_not_ours"}])
                with open(os.path.join(self.root, "b", "律师的.md"), "rb") as f:
                    self.assertEqual(f.read(), b"lawyer's own")
                with open(os.path.join(self.root, "c", "d", "原件.pdf"), "rb") as f:
                    self.assertEqual(f.read(), self.source_bytes)
                with open(os.path.join(self.root, "c", "长.md"), "rb") as f:
                    self.assertEqual(f.read(), LONG)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, "a", "0.md")).st_mode),
                                 0o666 & ~organize_common._UMASK)
                with open(os.path.join(self.root, ".kestrelmound-manifest.json"), "rb") as f:
                    exports = json.load(f)["exports"]
                expected = {"a/{}.md".format(i): digest("第{}份".format(i).encode("utf-8")) for i in range(6)}
                expected["b/原件.pdf"] = expected["c/d/原件.pdf"] = digest(self.source_bytes)
                expected["c/长.md"] = digest(LONG)
                self.assertEqual({rel: e["sha256"] for rel, e in exports.items()}, expected)
                self.assertEqual(sorted(out.created_dirs), ["a", "c", "c/d"])
                self.assertFalse([n for n in os.listdir(os.path.join(self.root, "a")) if n.startswith(".")])

    def test_a_second_export_rewrites_only_what_changed(self):
        # (rel, first content, second content, the lawyer edits it between, outcome)
        rows = [
            ("同.md", b"same", b"same", False, "unchanged"),
            ("改.md", b"old", b"new", False, "written"),
            ("律师改.md", b"ours", b"ours again", True, "conflict"),
            ("同原件.pdf", b"%PDF same", b"%PDF same", False, "unchanged"),
            ("改原件.pdf", b"%PDF old", b"%PDF new", False, "written"),
        ]
        for processes in (0, 3):
            with self.subTest(processes=processes), mock.patch.object(organize_common, "COPY_PROCESSES", processes):
                root = os.path.join(self.tmp.name, "再次{}".format(processes))
                for round_ in (1, 2):
                    out = FolderExport(root)
                    for rel, first, second, _edited, _outcome in rows:
                        body = first if round_ == 1 else second
                        if rel.endswith(".pdf"):
                            source = os.path.join(self.tmp.name, "{}-{}".format(processes, rel))
                            with open(source, "wb") as f:
                                f.write(body)
                            out.copy_file(rel, source)
                        else:
                            out.write_bytes(rel, body)
                    out.finish()
                    if round_ == 1:
                        with open(os.path.join(root, "律师改.md"), "wb") as f:
                            f.write(b"lawyer's")
                got = {rel: "written" for rel in out.written}
                got.update({rel: "unchanged" for rel in out.unchanged})
                got.update({c["path"]: "conflict" for c in out.conflicts})
                self.assertEqual(got, {row[0]: row[4] for row in rows})
                with open(os.path.join(root, ".kestrelmound-manifest.json"), "rb") as f:
                    exports = json.load(f)["exports"]
                for rel, _first, second, edited, _outcome in rows:
                    with open(os.path.join(root, rel), "rb") as f:
                        self.assertEqual(f.read(), b"lawyer's" if edited else second, rel)
                    if not edited:
                        self.assertEqual(exports[rel]["sha256"], digest(second), rel)
                self.assertFalse([n for n in os.listdir(root) if n.startswith(".") and "manifest" not in n])

    def test_files_an_export_left_without_its_manifest_are_taken_up(self):
        # A killed export leaves its files but no manifest. Run again, a file
        # holding exactly what it writes is unchanged and recorded; one with
        # other bytes (of the same size too) stays the lawyer's.
        for processes in (0, 3):
            with self.subTest(processes=processes), mock.patch.object(organize_common, "COPY_PROCESSES", processes):
                root = os.path.join(self.tmp.name, "中断{}".format(processes))
                os.makedirs(root)
                left = {"同.md": b"same", "同原件.pdf": self.source_bytes, "异.md": b"xxxx", "另.md": b"other"}
                for rel, body in left.items():
                    with open(os.path.join(root, rel), "wb") as f:
                        f.write(body)
                out = FolderExport(root)
                out.write_bytes("同.md", b"same")
                out.copy_file("同原件.pdf", self.source)
                out.write_bytes("异.md", b"yyyy")
                out.write_bytes("另.md", b"ours")
                out.write_bytes("新.md", b"new")
                out.finish()
                self.assertEqual((sorted(out.unchanged), out.written), (["同.md", "同原件.pdf"], ["新.md"]))
                self.assertEqual(sorted(c["path"] for c in out.conflicts), sorted(["另.md", "异.md"]))
                for rel, body in left.items():
                    with open(os.path.join(root, rel), "rb") as f:
                        self.assertEqual(f.read(), body, rel)
                with open(os.path.join(root, ".kestrelmound-manifest.json"), "rb") as f:
                    exports = json.load(f)["exports"]
                self.assertEqual({rel: e["sha256"] for rel, e in exports.items()},
                                 {"同.md": digest(b"same"), "同原件.pdf": digest(self.source_bytes),
                                  "新.md": digest(b"new")})

    @staticmethod
    def nameless_files(available):
        if available:
            return contextlib.nullcontext()
        return mock.patch.object(files, "create_unnamed_file", return_value=None)

    def test_more_jobs_than_the_queue_holds_are_all_placed_and_recorded(self):
        # Far more bytes than the job socket buffers: the export waits for
        # room while the children work, and records every file in order.
        with mock.patch.object(organize_common, "COPY_PROCESSES", 2):
            out = FolderExport(self.root)
            bodies = []
            for i in range(600):
                if i % 10 == 0:
                    out.copy_file(os.path.join("原件", "{}.pdf".format(i)), self.source)
                    bodies.append(self.source_bytes)
                else:
                    body = (str(i) * 4000).encode("utf-8")[:4000 + i]
                    out.write_bytes(os.path.join("文书", "{}.md".format(i)), body)
                    bodies.append(body)
            out.finish()
        self.assertEqual(len(out.written), 600)
        with open(os.path.join(self.root, ".kestrelmound-manifest.json"), "rb") as f:
            exports = json.load(f)["exports"]
        for rel, body in zip(out.written, bodies):
            with open(os.path.join(self.root, rel), "rb") as f:
                self.assertEqual(f.read(), body, rel)
            self.assertEqual(exports[rel.replace(os.sep, "/")]["sha256"], digest(body), rel)

    def test_a_child_that_dies_fails_the_export(self):
        settle = FolderExport._settle
        parent = os.getpid()

        def dying(export, rel, *args):
            if rel == "死.pdf" and os.getpid() != parent:
                os._exit(9)
            return settle(export, rel, *args)

        # Every job to the children: the export's own process takes none
        # from the queue at the end (a short queue is never full).
        with mock.patch.object(organize_common, "COPY_PROCESSES", 2), \
                mock.patch.object(FolderExport, "_settle", dying), \
                mock.patch.object(organize_common._Copiers, "_help", return_value=None):
            out = FolderExport(self.root)
            out.copy_file("死.pdf", self.source)
            for i in range(20):
                out.write_bytes("{}.md".format(i), b"x")
            with self.assertRaises(OSError) as raised:
                out.finish()
        self.assertEqual(raised.exception.errno, errno.EIO)
        self.assertFalse(os.path.exists(os.path.join(self.root, ".kestrelmound-manifest.json")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "死.pdf")))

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


    def test_a_failure_in_this_process_ends_the_children_before_it_is_raised(self):
        # Children slowed down, so the queue fills and the export's own
        # process places jobs, which fail there. When the error reaches the
        # caller no child may be left placing files.
        copy = organize_common._copy_hashed
        settle = FolderExport._settle
        parent = os.getpid()

        def slow(source, fd):
            time.sleep(0.005)
            return copy(source, fd)

        def failing_here(export, *args):
            if os.getpid() == parent:
                raise OSError(errno.ENOSPC, "no room")
            return settle(export, *args)

        with mock.patch.object(organize_common, "COPY_PROCESSES", 3), \
                mock.patch.object(organize_common, "_copy_hashed", slow), \
                mock.patch.object(FolderExport, "_settle", failing_here):
            out = FolderExport(self.root)
            finishing = False
            with self.assertRaises(OSError) as raised:
                for i in range(20000):
                    out.copy_file(os.path.join("原件", "{}.pdf".format(i)), self.source)
                finishing = True
                out.finish()
        self.assertFalse(finishing)  # raised where the queue was full
        self.assertEqual(raised.exception.errno, errno.ENOSPC)
        with self.assertRaises(ChildProcessError):
            os.waitpid(-1, os.WNOHANG)  # every child ended and was waited for
        before = sorted(os.listdir(os.path.join(self.root, "原件")))
        time.sleep(0.3)
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "原件"))), before)
        # A transcript too long for the queue is placed here as well.
        with mock.patch.object(organize_common, "COPY_PROCESSES", 3), \
                mock.patch.object(organize_common, "_copy_hashed", slow), \
                mock.patch.object(FolderExport, "_settle", failing_here):
            out = FolderExport(os.path.join(self.tmp.name, "长"))
            for i in range(200):
                out.copy_file("{}.pdf".format(i), self.source)
            with self.assertRaises(OSError):
                out.write_bytes("长.md", LONG)
        with self.assertRaises(ChildProcessError):
            os.waitpid(-1, os.WNOHANG)


class NamelessFileTest(unittest.TestCase):
    def test_a_nameless_file_takes_only_a_free_name(self):
        # (name already taken, file system with hard links)
        rows = [(False, True, True), (True, True, False), (False, False, True), (True, False, False)]
        for taken, hard_links, placed in rows:
            with self.subTest(taken=taken, hard_links=hard_links), tempfile.TemporaryDirectory() as folder:
                final = os.path.join(folder, "证据.pdf")
                if taken:
                    with open(final, "wb") as f:
                        f.write(b"lawyer's own")
                fd = files.create_unnamed_file(folder)
                if fd is None:
                    self.skipTest("no nameless files on this file system")
                no_links = mock.patch.object(os, "link", side_effect=OSError(errno.EXDEV, "no hard links"))
                try:
                    os.write(fd, b"exported")
                    os.fchmod(fd, 0o640)
                    with contextlib.nullcontext() if hard_links else no_links:
                        got = files.name_unnamed_file(fd, final)
                finally:
                    os.close(fd)
                self.assertEqual(got, placed)
                with open(final, "rb") as f:
                    self.assertEqual(f.read(), b"exported" if placed else b"lawyer's own")
                if placed:
                    self.assertEqual(stat.S_IMODE(os.stat(final).st_mode), 0o640)
                self.assertEqual(os.listdir(folder), ["证据.pdf"])


    def test_no_nameless_files_where_the_system_cannot_name_them(self):
        # /proc missing, or a /proc that does not show this process's files.
        with tempfile.TemporaryDirectory() as folder:
            for proc in (os.path.join(folder, "没有"), folder):
                with self.subTest(proc=proc), \
                        mock.patch.multiple(files, _PROC=proc, _proc_checked=False, _proc_fd=None):
                    self.assertIsNone(files.create_unnamed_file(folder))
                    self.assertIsNone(files.create_unnamed_file(folder))
            self.assertEqual(os.listdir(folder), [])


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
