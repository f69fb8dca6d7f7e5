"""unpack-zip: names, refusals, caps and placement without overwriting."""

import os
import re
import shutil
import stat
import struct
import subprocess
import unittest
import zipfile
import zlib
from pathlib import Path

from support import GIB, MIB, RawNameInfo, Vault, make_zero_bomb, make_zip, sha256_bytes, write_file

from core import zip_extract
from core.common import CliError


def member_of(entry):
    """The member an unpacked file came from: its path below its archive's
    own folder ("<stem>_<12 hex digits>")."""
    parts = Path(entry["path"]).parts
    for i, part in enumerate(parts):
        if re.search(r"_[0-9a-f]{12}$", part):
            return "/".join(parts[i + 1:])
    return None


def files_below(folder):
    return sorted(str(p.relative_to(folder)) for p in Path(folder).rglob("*") if p.is_file())


# Members with Chinese and Japanese names, in folders, as a case file holds.
NAMES = [
    ("钢材买卖合同.docx", b"contract"),
    ("证据/借条.pdf", b"iou"),
    ("证据/聊天记录（微信）.txt", b"chat"),
    ("契約書.pdf", b"japanese contract"),
]


class UnpackZipTest(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        self.staging = self.vault.root / "out" / "vault" / "zip_staging" / "c1"

    def unpack(self, zip_path, staging=None):
        return self.vault.run("unpack-zip", "--zip-path", zip_path, "--staging-dir", staging or self.staging,
                              pythonpath=True)

    def test_member_names_are_decoded_by_flag_then_gbk_then_cp437_name_by_name(self):
        cases = [
            # (raw name, flag bits, decoded name)
            ("证据/合同.pdf".encode("utf-8"), 0x800, "证据/合同.pdf"),
            ("证据/借条.pdf".encode("gbk"), 0, "证据/借条.pdf"),
            (b"caf\x82.txt", 0, "café.txt"),  # not GBK: CP437
            (b"plain.txt", 0, "plain.txt"),
        ]
        archive = make_zip(self.vault.tmp / "names.zip",
                           [(RawNameInfo(raw, flags), name.encode()) for raw, flags, name in cases])
        r = self.unpack(archive)
        self.assertEqual(r.code, 0, r)
        files = r.json["files"]
        self.assertEqual([member_of(f) for f in files], [c[2] for c in cases])
        # The import review shows which archive a file was unpacked from.
        self.assertEqual({f["zip_source"] for f in files}, {"names.zip"})
        for f, (_raw, _flags, name) in zip(files, cases):
            self.assertEqual(f["file_name"], name.split("/")[-1])
            self.assertTrue(f["path"].endswith("/" + name), f["path"])
            self.assertEqual(Path(f["path"]).read_bytes(), name.encode())
            self.assertEqual(f["sha256"], sha256_bytes(name.encode()))
            self.assertEqual(f["size_bytes"], len(name.encode()))

    def info_zip(self, name, locale):
        """An archive made by Info-ZIP's zip from a folder holding the
        members of NAMES, under `locale`."""
        src = self.vault.tmp / ("src-" + name)
        for member, data in NAMES:
            write_file(src / member, data)
        archive = self.vault.tmp / (name + ".zip")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": locale}
        subprocess.run(["zip", "-q", "-r", str(archive), "."], cwd=src, env=env, check=True, timeout=60)
        return archive

    def raw_archive(self, name, encode, flag_bits=0):
        return make_zip(self.vault.tmp / (name + ".zip"),
                        [(RawNameInfo(encode(member), flag_bits), data) for member, data in NAMES])

    def unicode_path_archive(self):
        """Names stored as CP437 stand-ins with Info-ZIP's Unicode path
        field (0x7075) holding the real name, as some Windows tools write."""
        members = []
        for member, data in NAMES:
            raw = member.encode("ascii", "replace")
            info = RawNameInfo(raw)
            utf8 = member.encode("utf-8")
            info.extra = struct.pack("<HHBL", 0x7075, 5 + len(utf8), 1, zlib.crc32(raw)) + utf8
            members.append((info, data))
        return make_zip(self.vault.tmp / "unicode-path.zip", members)

    def test_member_names_survive_every_archiver(self):
        cases = [
            ("Info-ZIP, C locale", lambda: self.info_zip("infozip-c", "C")),
            ("Info-ZIP, UTF-8 locale", lambda: self.info_zip("infozip-utf8", "C.UTF-8")),
            ("Python zipfile", lambda: make_zip(self.vault.tmp / "python.zip", NAMES)),
            ("UTF-8 flag", lambda: self.raw_archive("flag", lambda n: n.encode("utf-8"), 0x800)),
            ("UTF-8 without the flag", lambda: self.raw_archive("noflag", lambda n: n.encode("utf-8"))),
            ("Info-ZIP Unicode path field", self.unicode_path_archive),
        ]
        for what, make in cases:
            with self.subTest(what):
                if what.startswith("Info-ZIP,") and shutil.which("zip") is None:
                    self.skipTest("Info-ZIP zip is not installed (scripts/debian-packages.txt lists it)")
                r = self.unpack(make())
                self.assertEqual(r.code, 0, r)
                self.assertEqual(sorted(member_of(f) for f in r.json["files"]), sorted(n for n, _ in NAMES))
                for f in r.json["files"]:
                    self.assertEqual(Path(f["path"]).read_bytes(), dict(NAMES)[member_of(f)])

    def test_legacy_names_are_read_in_the_encoding_the_archive_was_written_in(self):
        # Bytes as a Chinese and a Japanese Windows archiver write them (no
        # flag); each name alone would also decode in the other encoding.
        cases = [
            ("GBK", [(b"\xb8\xd6\xb2\xc4\xc2\xf2\xc2\xf4\xba\xcf\xcd\xac.docx", "钢材买卖合同.docx"),
                     (b"\xd6\xa4\xbe\xdd/\xbd\xe8\xcc\xf5.pdf", "证据/借条.pdf"),
                     (b"\xd2\xf8\xd0\xd0\xc1\xf7\xcb\xae.xlsx", "银行流水.xlsx")]),
            ("Shift_JIS", [(b"\x8c\x5f\x96\xf1\x8f\x91.pdf", "契約書.pdf"),
                           (b"\x82\xaf\x82\xa2\x82\xe2\x82\xad/\x8f\xd8\x8b\x92.docx", "けいやく/証拠.docx")]),
        ]
        for what, names in cases:
            with self.subTest(what):
                for raw, text in names:
                    self.assertEqual(raw.decode("gbk" if what == "GBK" else "cp932"), text)
                archive = make_zip(self.vault.tmp / (what + ".zip"),
                                   [(RawNameInfo(raw), text.encode()) for raw, text in names])
                r = self.unpack(archive)
                self.assertEqual(r.code, 0, r)
                self.assertEqual([member_of(f) for f in r.json["files"]], [t for _, t in names])

    def test_unsafe_members_are_refused_and_the_rest_unpacked(self):
        link = RawNameInfo(b"link.pdf", external_attr=(stat.S_IFLNK | 0o777) << 16)
        refused = ["../evil.txt", "a/../../evil.txt", "..\\evil.txt", "a\\..\\..\\evil.txt", "/abs.txt",
                   "\\abs.txt", "C:/win.txt", "C:\\win.txt", "d:evil.txt"]
        members = [(RawNameInfo(n.encode()), b"bad") for n in refused]
        members += [(link, b"/etc/passwd"), ("good/ok.pdf", b"good")]
        archive = make_zip(self.vault.tmp / "slip.zip", members)
        with zipfile.ZipFile(archive, "a") as zf:
            zf.writestr("secret.pdf", b"locked")
            zf.getinfo("secret.pdf").flag_bits |= 0x1  # marked encrypted in the directory
        r = self.unpack(archive)
        self.assertEqual(r.code, 0, r)
        self.assertEqual([member_of(f) for f in r.json["files"]], ["good/ok.pdf"])
        lines = r.stderr.strip().splitlines()
        self.assertEqual(len(lines), len(refused) + 2, r.stderr)
        for name in refused + ["link.pdf", "secret.pdf"]:
            self.assertTrue(any(name in line for line in lines), name)
        # Nothing landed anywhere but the one good member.
        outside = [p for p in files_below(self.vault.tmp) if not p.startswith("vault/")]
        self.assertEqual(sorted(outside), ["slip.zip"])
        self.assertEqual([p.split("/", 1)[1] for p in files_below(self.staging)], ["good/ok.pdf"])

    def test_every_member_left_out_is_listed_with_its_reason(self):
        # The members a lawyer's archives really held: one locked with a
        # password, paths that climb out or are absolute.
        members = [(RawNameInfo(n.encode(), 0x800), b"bad") for n in
                   ("../../逃逸文件.txt", "/tmp/abs_escape.txt", "子目录/../../../上级逃逸.txt")]
        members.append(("ok.txt", b"good"))
        archive = make_zip(self.vault.tmp / "危险路径.zip", members)
        with zipfile.ZipFile(archive, "a") as zf:
            zf.writestr("secret.txt", b"locked")
            zf.getinfo("secret.txt").flag_bits |= 0x1
        r = self.unpack(archive)
        self.assertEqual(r.code, 0, r)
        self.assertEqual([member_of(f) for f in r.json["files"]], ["ok.txt"])
        self.assertEqual(r.json["skipped"], [
            {"member": "../../逃逸文件.txt", "zip_source": "危险路径.zip", "reason": "含上级目录 .."},
            {"member": "/tmp/abs_escape.txt", "zip_source": "危险路径.zip", "reason": "绝对路径"},
            {"member": "子目录/../../../上级逃逸.txt", "zip_source": "危险路径.zip", "reason": "含上级目录 .."},
            {"member": "secret.txt", "zip_source": "危险路径.zip", "reason": "已加密"},
        ])
        self.assertEqual(len(r.stderr.strip().splitlines()), 4, r.stderr)

    def nest(self, depth, leaf):
        """An archive holding `leaf` members `depth` archives deep: level i
        holds "说明<i>.txt" and "层<i+1>/内层.zip"."""
        data = make_zip(self.vault.tmp / "leaf.zip", leaf).read_bytes()
        for level in range(depth - 1, 0, -1):
            data = make_zip(self.vault.tmp / "l.zip", [("说明{}.txt".format(level), "第{}层".format(level).encode()),
                                                       ("层{}/内层.zip".format(level + 1), data)]).read_bytes()
        return write_file(self.vault.tmp / "外层.zip", data)

    def test_archives_inside_an_archive_are_unpacked_to_a_bounded_depth(self):
        leaf = [("补充协议.docx", b"inner docx"), ("内层说明.txt", b"inner text")]
        deepest = zip_extract.MAX_NEST_DEPTH
        cases = [
            # (levels, text files unpacked, skipped reasons)
            (2, ["说明1.txt", "补充协议.docx", "内层说明.txt"], []),
            (deepest, ["说明{}.txt".format(i) for i in range(1, deepest)] + ["补充协议.docx", "内层说明.txt"], []),
            (deepest + 1, ["说明{}.txt".format(i) for i in range(1, deepest + 1)],
             ["压缩包嵌套超过 {} 层，内层未解压".format(deepest)]),
        ]
        for levels, names, reasons in cases:
            with self.subTest(levels=levels):
                staging = self.vault.tmp / "s{}".format(levels)
                r = self.unpack(self.nest(levels, leaf), staging)
                self.assertEqual(r.code, 0, r)
                files = [f for f in r.json["files"] if not f["file_name"].endswith(".zip")]
                self.assertEqual([f["file_name"] for f in files], names)
                self.assertEqual([s["reason"] for s in r.json["skipped"]], reasons)
                for f in files:
                    self.assertTrue(Path(f["path"]).resolve().is_relative_to(staging.resolve()), f["path"])
                if levels == 2:
                    by_name = {f["file_name"]: f for f in files}
                    self.assertEqual(Path(by_name["补充协议.docx"]["path"]).read_bytes(), b"inner docx")
                    self.assertEqual(by_name["补充协议.docx"]["zip_source"], "外层.zip › 层2/内层.zip")
                    self.assertEqual(by_name["说明1.txt"]["zip_source"], "外层.zip")
                if reasons:
                    # The archive too deep stays packed in the staging folder.
                    self.assertTrue(r.json["skipped"][0]["member"].endswith("内层.zip"))
                    self.assertTrue(any(f["file_name"] == "内层.zip" and Path(f["path"]).is_file()
                                        for f in r.json["files"]))

    def test_an_unreadable_inner_archive_is_listed_and_the_rest_kept(self):
        archive = make_zip(self.vault.tmp / "o.zip", [("坏.zip", b"no archive"), ("a.txt", b"a")])
        r = self.unpack(archive)
        self.assertEqual(r.code, 0, r)
        self.assertEqual([f["file_name"] for f in r.json["files"]], ["坏.zip", "a.txt"])
        self.assertEqual([s["member"] for s in r.json["skipped"]], ["坏.zip"])
        self.assertIn("内层压缩包无法读取", r.json["skipped"][0]["reason"])

    def test_folder_entries_resource_forks_and_hidden_members_are_skipped_quietly(self):
        archive = make_zip(self.vault.tmp / "junk.zip", [
            ("dir/", b""), ("__MACOSX/._a.pdf", b"fork"), (".DS_Store", b"x"), ("a/.git/config", b"x"),
            ("a/b.pdf", b"b"),
        ])
        r = self.unpack(archive)
        self.assertEqual(r.code, 0, r)
        self.assertEqual([member_of(f) for f in r.json["files"]], ["a/b.pdf"])
        self.assertEqual(r.stderr, "")

    def test_same_named_archives_keep_their_own_members(self):
        first = make_zip(self.vault.tmp / "a" / "证据.zip", [("合同.pdf", b"first contract")])
        second = make_zip(self.vault.tmp / "b" / "证据.zip", [("合同.pdf", b"second contract")])
        one, two = self.unpack(first).json["files"][0], self.unpack(second).json["files"][0]
        self.assertNotEqual(one["path"], two["path"])
        self.assertEqual(Path(one["path"]).read_bytes(), b"first contract")
        self.assertEqual(Path(two["path"]).read_bytes(), b"second contract")
        digest = sha256_bytes(first.read_bytes())
        self.assertEqual(Path(one["path"]).parent, self.staging / ("证据_" + digest[:12]))

    def test_rerun_reuses_identical_members_and_never_replaces_other_content(self):
        archive = make_zip(self.vault.tmp / "case.zip", [("x/a.pdf", b"member a"), ("x/a.pdf", b"member a2"),
                                                         ("b.pdf", b"member b")])
        folder = self.staging / ("case_" + sha256_bytes(archive.read_bytes())[:12])
        # The lawyer's (or anyone's) file already holds b.pdf's place.
        write_file(folder / "b.pdf", b"someone else's b")
        first = self.unpack(archive)
        self.assertEqual(first.code, 0, first)
        paths = [f["path"] for f in first.json["files"]]
        self.assertEqual([os.path.relpath(p, folder) for p in paths], ["x/a.pdf", "x/a_2.pdf", "b_2.pdf"])
        self.assertEqual((folder / "b.pdf").read_bytes(), b"someone else's b")
        self.assertEqual([Path(p).read_bytes() for p in paths], [b"member a", b"member a2", b"member b"])

        second = self.unpack(archive)
        self.assertEqual(second.json, first.json)
        self.assertEqual(files_below(folder), ["b.pdf", "b_2.pdf", "x/a.pdf", "x/a_2.pdf"])

    def test_staging_folders_are_private(self):
        archive = make_zip(self.vault.tmp / "p.zip", [("d/e/f.pdf", b"f")])
        path = Path(self.unpack(archive).json["files"][0]["path"])
        for folder in (self.staging, path.parent, path.parent.parent):
            self.assertEqual(stat.S_IMODE(folder.stat().st_mode), 0o700, folder)

    def test_unreadable_archives_exit_2_with_one_line(self):
        os.mkfifo(self.vault.tmp / "pipe.zip")
        write_file(self.vault.tmp / "not.zip", b"this is no archive")
        (self.vault.tmp / "folder.zip").mkdir()
        for name in ("missing.zip", "pipe.zip", "not.zip", "folder.zip"):
            with self.subTest(name=name):
                r = self.unpack(self.vault.tmp / name)
                self.assertEqual(r.code, 2, r)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                self.assertIn(name, r.stderr)

    def test_the_database_is_never_opened(self):
        archive = make_zip(self.vault.tmp / "d.zip", [("a.pdf", b"a")])
        absent = self.vault.tmp / "no" / "such" / "kestrelmound.db"
        r = self.vault.run("unpack-zip", "--zip-path", archive, "--staging-dir", self.staging, db=absent,
                           pythonpath=True)
        self.assertEqual(r.code, 0, r)
        self.assertFalse(absent.parent.exists())

    def test_a_zero_bomb_member_is_stopped_and_removed(self):
        archive = make_zero_bomb(self.vault.tmp / "bomb.zip", size=5 * GIB)
        self.assertLess(archive.stat().st_size, 8 * MIB)
        r = self.unpack(archive)
        self.assertEqual(r.code, 0, r)
        self.assertEqual([member_of(f) for f in r.json["files"]], ["after.txt"])
        self.assertIn("zeros.bin", r.stderr)
        self.assertEqual([p.split("/", 1)[1] for p in files_below(self.staging)], ["after.txt"])
        hidden = [p for p in self.staging.rglob(".*")]
        self.assertEqual(hidden, [], "a partial member was left behind")

    def test_members_past_the_count_cap_stay_packed(self):
        archive = self.vault.tmp / "many.zip"
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as zf:
            for i in range(20_000):
                zf.writestr("m/{:05d}.txt".format(i), b"x")
        r = self.unpack(archive)
        self.assertEqual(r.code, 0, r)
        files = r.json["files"]
        self.assertEqual(len(files), zip_extract.MAX_MEMBERS)
        self.assertEqual(member_of(files[-1]), "m/09999.txt")
        self.assertIn("10000", r.stderr)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1)
        self.assertEqual(r.json["skipped"], [{"member": "其余 10000 个成员", "zip_source": "many.zip",
                                              "reason": "压缩包成员超过 10000 个"}])


class UnpackLimitsTest(unittest.TestCase):
    """The byte caps, with small limits, in process."""

    def setUp(self):
        self.vault = Vault(self)
        self.staging = self.vault.tmp / "staging"

    def test_total_bytes_written_stop_the_archive_and_inner_ones_draw_on_the_same_cap(self):
        inner = make_zip(self.vault.tmp / "inner.zip", [("x.bin", os.urandom(3000)), ("y.bin", os.urandom(10))])
        cases = [
            # (members, unpacked, skipped (member, reason start))
            ([("a.bin", os.urandom(3000)), ("b.bin", os.urandom(3000)), ("c.bin", os.urandom(10))],
             ["a.bin"], [("b.bin", "本次解压总量已达上限 4000 字节"), ("其余 1 个成员", "本次解压总量已达上限")]),
            ([("in.zip", inner.read_bytes()), ("d.bin", os.urandom(10))],
             ["in.zip"], [("x.bin", "本次解压总量已达上限"), ("其余 1 个成员", "本次解压总量已达上限"),
                          ("其余 1 个成员", "本次解压总量已达上限")]),
        ]
        for i, (members, unpacked_names, skipped) in enumerate(cases):
            with self.subTest(case=i):
                staging = self.staging / str(i)
                archive = make_zip(self.vault.tmp / "t{}.zip".format(i), members)
                unpacked = {}
                files = zip_extract.unpack_zip(str(archive), str(staging), zip_extract.Limits(max_total_bytes=4000),
                                               unpacked)
                self.assertEqual([member_of(f) for f in files], unpacked_names)
                self.assertEqual([p.split("/", 1)[1] for p in files_below(staging)], unpacked_names)
                self.assertLessEqual(unpacked["bytes"], 4000)
                self.assertEqual(len(unpacked["skipped"]), len(skipped), unpacked["skipped"])
                for got, (member, reason) in zip(unpacked["skipped"], skipped):
                    self.assertEqual(got["member"], member)
                    self.assertTrue(got["reason"].startswith(reason), got)

    def test_the_allowance_given_on_the_command_line_caps_the_run_and_what_was_written_is_reported(self):
        vault = Vault(self)
        archive = make_zip(vault.tmp / "b.zip", [("a.bin", os.urandom(3000)), ("b.bin", os.urandom(3000))])
        staging = vault.root / "staging"
        r = vault.run("unpack-zip", "--zip-path", archive, "--staging-dir", staging, "--max-total-bytes", "4000",
                      pythonpath=True)
        self.assertEqual(r.code, 0, r)
        self.assertEqual([member_of(f) for f in r.json["files"]], ["a.bin"])
        self.assertLessEqual(r.json["unpacked_bytes"], 4000)
        self.assertGreaterEqual(r.json["unpacked_bytes"], 3000)
        self.assertIn("b.bin", r.stderr)
        # A spent allowance unpacks nothing; more than the tool's own cap is not granted.
        r = vault.run("unpack-zip", "--zip-path", archive, "--staging-dir", vault.root / "s2", "--max-total-bytes",
                      "0", pythonpath=True)
        self.assertEqual((r.code, r.json["files"], r.json["unpacked_bytes"]), (0, [], 0))

    def test_a_member_past_the_ratio_cap_is_stopped_and_the_others_kept(self):
        archive = make_zip(self.vault.tmp / "r.zip", [("zeros.bin", bytes(200_000)), ("rand.bin", os.urandom(5000))])
        limits = zip_extract.Limits(max_ratio=10, ratio_slack_bytes=0)
        files = zip_extract.unpack_zip(str(archive), str(self.staging), limits)
        self.assertEqual([member_of(f) for f in files], ["rand.bin"])
        self.assertEqual([p.split("/", 1)[1] for p in files_below(self.staging)], ["rand.bin"])

    def test_refusal_reasons(self):
        cases = {
            "a/b.pdf": (["a", "b.pdf"], None),
            "./a//b.pdf": (["a", "b.pdf"], None),
            "a/": (None, None),
            "../x": (None, "含上级目录 .."),
            "a\\..\\x": (None, "含上级目录 .."),
            "/x": (None, "绝对路径"),
            "\\x": (None, "绝对路径"),
            "C:x": (None, "含盘符"),
            "a\x00b": (None, "名称含空字符"),
            "{}.pdf".format("长" * 90): (None, "名称过长"),
        }
        for name, expected in cases.items():
            with self.subTest(name=name):
                self.assertEqual(zip_extract.member_parts(name), expected)

    def test_unreadable_archive_is_a_handled_failure(self):
        with self.assertRaises(CliError) as caught:
            zip_extract.unpack_zip(str(self.vault.tmp / "none.zip"), str(self.staging))
        self.assertEqual(caught.exception.code, 2)


if __name__ == "__main__":
    unittest.main()
