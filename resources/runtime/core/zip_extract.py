"""unpack-zip: unpacks one ZIP archive into a staging folder for the import.

    core.cli --db <db> [--vault-root <vault>] unpack-zip --zip-path <zip> --staging-dir <dir>
        [--max-total-bytes <n>]

Prints {"files": [{"path", "file_name", "size_bytes", "sha256", "zip_source"}],
"skipped": [{"member", "zip_source", "reason"}], "unpacked_bytes": n} for the
members it unpacked, in archive order, the members it left out with the
reason in words (so the import can tell the lawyer), and the bytes it wrote,
and exits 0, also when some members were refused (one line on standard
error for each as well). An archive that cannot be read (missing, not a
regular file, not a ZIP) exits 2 with one line on standard error. The
database is never opened.

An archive inside the archive (a member named .zip) is unpacked the same
way into a folder beside it, "<its stem>_<12 hex digits>/", up to
MAX_NEST_DEPTH levels; its members carry "<outer> › <member path>" as their
`zip_source`. The caps below count the outer archive and every inner one
together, so a nest of archives cannot multiply them.

Each archive gets its own folder, "<staging>/<archive stem>_<first 12 hex
digits of the archive's SHA-256>/", so two archives with the same name, or a
rescan while an earlier member is being imported, never touch each other's
members; members keep their folders inside it. A member is written to a
hidden temporary name beside its final place and then given its name
without replacing anything: a file already there with the same SHA-256 is
reused, one with other content keeps its place and the member takes the
next free "name_2.ext". Nothing in the staging folder is ever overwritten.

Refused: absolute names, drive letters, ".." components (after "\\" is read
as "/"), names holding NUL, symbolic links, encrypted members, members that
cannot be decompressed, and members that pass the caps below. Skipped
without a word: folder entries (folders are made as members need them),
"__MACOSX/" resource forks and members with a hidden component (".x"),
which the import would never offer anyway.
"""

import hashlib
import os
import re
import stat
import struct
import sys
import zipfile
import zlib
from dataclasses import dataclass

from core.common import CliError, display_text, print_json
from core.files import (
    READ_BLOCK,
    ascii_lower,
    create_temp_file,
    file_sha256,
    make_private_dirs,
    numbered_names,
    place_without_replacing,
    split_extension,
)

# Members unpacked at most from one archive (folder entries not counted);
# the rest are left packed, with one line on standard error.
MAX_MEMBERS = 10_000
# Bytes written at most by one run, counted while writing: the sizes in the
# headers can lie. The back end passes what is left of one scan's (or one
# batch's) allowance as --max-total-bytes, so many archives each just under
# the caps cannot fill the disk together; it never passes more than this,
# and sidecar::kUnpackBudgetBytes holds the same value.
MAX_TOTAL_BYTES = 4 * 1024 ** 3
# A member may grow to this many times its compressed size, plus the slack,
# before it is taken for a bomb, stopped and removed. Deflate's best is
# about 1,030 to 1; real documents stay far below 200.
MAX_RATIO = 200
RATIO_SLACK_BYTES = 1024 * 1024
# Hex digits of the archive's SHA-256 in its staging folder's name.
ARCHIVE_DIGEST_DIGITS = 12
# The archive stem in that name is cut to this many UTF-8 bytes, so the
# folder name stays well inside the file system's 255.
MAX_STEM_BYTES = 120
# The longest name component the file systems take, in bytes.
MAX_COMPONENT_BYTES = 255
# Levels of archives inside archives that are unpacked; an archive deeper
# than this stays packed in the staging folder and is listed as skipped.
MAX_NEST_DEPTH = 3
# What joins an inner archive's name to its outer one in `zip_source`.
NEST_SEPARATOR = " › "
# Exit code for an archive that cannot be read.
EXIT_UNREADABLE = 2

# ZIP flag bits: the member is encrypted; its name is UTF-8.
FLAG_ENCRYPTED = 0x1
FLAG_UTF8 = 0x800
# MS-DOS attribute bit of a folder entry.
DOS_DIRECTORY = 0x10

_DRIVE = re.compile(r"^[A-Za-z]:")


@dataclass(frozen=True)
class Limits:
    max_members: int = MAX_MEMBERS
    max_total_bytes: int = MAX_TOTAL_BYTES
    max_ratio: int = MAX_RATIO
    ratio_slack_bytes: int = RATIO_SLACK_BYTES


def add_arguments(parser):
    parser.add_argument("--zip-path", required=True)
    parser.add_argument("--staging-dir", required=True)
    parser.add_argument("--max-total-bytes", type=int, default=MAX_TOTAL_BYTES)


def run(args):
    limits = Limits(max_total_bytes=max(0, min(args.max_total_bytes, MAX_TOTAL_BYTES)))
    unpacked = {}
    files = unpack_zip(args.zip_path, args.staging_dir, limits, unpacked)
    print_json({"files": files, "skipped": unpacked.get("skipped", []), "unpacked_bytes": unpacked.get("bytes", 0)})
    return 0


def _warn(text):
    sys.stderr.write(text.replace("\n", " ") + "\n")


# Extra field of Info-ZIP's Unicode path: version 1, the CRC-32 of the raw
# name it stands for, then the name in UTF-8.
EXTRA_UNICODE_PATH = 0x7075

# The encodings a name without the UTF-8 flag may be in, tried in this
# order of preference when two read equally well: Chinese Windows tools
# write GBK, Japanese ones Shift_JIS (Microsoft's cp932).
LEGACY_ENCODINGS = ("gbk", "cp932")


def _unicode_path(info):
    """The name from an Info-ZIP Unicode path field that belongs to this raw
    name (its CRC matches), or None."""
    extra, raw = info.extra, _raw_name(info)
    i = 0
    while i + 4 <= len(extra):
        tag, size = struct.unpack("<HH", extra[i:i + 4])
        body = extra[i + 4:i + 4 + size]
        i += 4 + size
        if tag != EXTRA_UNICODE_PATH or len(body) < 5 or body[0] != 1:
            continue
        if struct.unpack("<L", body[1:5])[0] != zlib.crc32(raw):
            continue
        try:
            return body[5:].decode("utf-8")
        except UnicodeDecodeError:
            return None
    return None


def _raw_name(info):
    """The name's bytes as stored (zipfile read them as CP437 when the UTF-8
    flag was clear)."""
    return info.orig_filename.encode("cp437")


def _plausibility(text, encoding):
    """How much `text` looks like a real name in `encoding`: the characters
    that a writer of it uses every day. Half-width katakana and GBK's rare
    extension characters, which the other encoding's bytes turn into, score
    nothing."""
    score = 0
    for ch in text:
        o = ord(ch)
        if o < 0x80:
            continue
        if encoding == "gbk":
            try:
                ch.encode("gb2312")
                score += 1
            except UnicodeEncodeError:
                pass
        elif 0x3040 <= o <= 0x30FF or 0x4E00 <= o <= 0x9FFF or 0x3000 <= o <= 0x303F or 0xFF01 <= o <= 0xFF5E:
            score += 1
    return score


def archive_name_encodings(infos):
    """The encodings to read the archive's names in that carry neither the
    UTF-8 flag nor a Unicode path, best first: the one that decodes the
    most of them, UTF-8 before the legacy ones (Info-ZIP on Linux and most
    tools of today write UTF-8 without the flag), then the one whose
    characters read best. One archive is written by one tool, so its names
    are judged together: a short name alone is often valid in several
    encodings. Empty when no such name holds a byte above ASCII."""
    raws = [_raw_name(i) for i in infos
            if not i.flag_bits & FLAG_UTF8 and _unicode_path(i) is None and not i.orig_filename.isascii()]
    if not raws:
        return []
    ranked = []
    for order, encoding in enumerate(("utf-8",) + LEGACY_ENCODINGS):
        decoded, score = 0, 0
        for raw in raws:
            try:
                text = raw.decode(encoding)
            except UnicodeDecodeError:
                continue
            decoded += 1
            score += _plausibility(text, encoding)
        if decoded:
            ranked.append(((-decoded, order != 0, -score, order), encoding))
    return [encoding for _, encoding in sorted(ranked)]


def member_name(info, encodings=()):
    """The member's name as text: UTF-8 when the archive says so (the flag
    or Info-ZIP's Unicode path field), else in the first of the archive's
    `encodings` (archive_name_encodings) it decodes in, else CP437 (the ZIP
    default, which decodes any bytes)."""
    if info.flag_bits & FLAG_UTF8:
        return info.orig_filename
    unicode_path = _unicode_path(info)
    if unicode_path is not None:
        return unicode_path
    raw = _raw_name(info)
    for encoding in encodings:
        try:
            return raw.decode(encoding)
        except UnicodeDecodeError:
            pass
    return info.orig_filename


def member_parts(name):
    """(components, refusal): the member's relative path components, or a
    refusal text; (None, None) for a folder entry."""
    if "\x00" in name:
        return None, "名称含空字符"
    normal = name.replace("\\", "/")
    if normal.startswith("/"):
        return None, "绝对路径"
    if _DRIVE.match(normal):
        return None, "含盘符"
    parts = [p for p in normal.split("/") if p not in ("", ".")]
    if ".." in parts:
        return None, "含上级目录 .."
    if not parts or normal.endswith("/"):
        return None, None
    if any(len(p.encode("utf-8", "surrogateescape")) > MAX_COMPONENT_BYTES for p in parts):
        return None, "名称过长"
    return parts, None


def _is_folder_entry(info):
    mode = info.external_attr >> 16
    return info.filename.endswith("/") or stat.S_ISDIR(mode) or bool(info.external_attr & DOS_DIRECTORY)


def _is_junk(parts):
    return parts[0] == "__MACOSX" or any(p.startswith(".") for p in parts)


def _cut_utf8(text, limit):
    data = text.encode("utf-8")
    if len(data) <= limit:
        return text
    return data[:limit].decode("utf-8", "ignore")


def archive_folder_name(zip_path, sha256_hex):
    """The name of an archive's own staging folder: its stem (no leading
    dots, invalid bytes replaced, cut to MAX_STEM_BYTES) and the first 12
    hex digits of its SHA-256."""
    stem = split_extension(display_text(os.path.basename(zip_path)))[0]
    stem = _cut_utf8(stem.lstrip(". ").rstrip(), MAX_STEM_BYTES).rstrip()
    return "{}_{}".format(stem or "archive", sha256_hex[:ARCHIVE_DIGEST_DIGITS])


def _open_archive(zip_path):
    """Opens the archive as a regular file (never a pipe or device) and
    returns (file object, SHA-256 of its bytes)."""
    try:
        fd = os.open(zip_path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise CliError("压缩包不存在: {}".format(display_text(zip_path)), EXIT_UNREADABLE)
    except OSError as e:
        raise CliError("无法打开压缩包 {}: {}".format(display_text(zip_path), e.strerror), EXIT_UNREADABLE)
    try:
        regular = stat.S_ISREG(os.fstat(fd).st_mode)
    except OSError:
        regular = False
    if not regular:
        os.close(fd)
        raise CliError("压缩包不是普通文件: {}".format(display_text(zip_path)), EXIT_UNREADABLE)
    fobj = os.fdopen(fd, "rb")
    try:
        h = hashlib.sha256()
        while True:
            chunk = fobj.read(READ_BLOCK)
            if not chunk:
                break
            h.update(chunk)
        fobj.seek(0)
        return fobj, h.hexdigest()
    except OSError as e:
        fobj.close()
        raise CliError("无法读取压缩包 {}: {}".format(display_text(zip_path), e.strerror), EXIT_UNREADABLE)
    except BaseException:
        fobj.close()
        raise


class _Run:
    """What one run counts over the outer archive and every inner one: the
    bytes written, the members met, and what it unpacked or left out."""

    def __init__(self):
        self.total_written = 0
        self.total_reached = False
        self.counted = 0
        self.files = []
        self.skipped = []


class _Unpacker:
    """One archive's unpacking: folders checked once, bytes counted."""

    def __init__(self, zf, archive_dir, limits, archive_name, run=None, depth=0):
        self.zf = zf
        self.archive_dir = archive_dir
        # What each file reports as its `zip_source`: the archive's own file
        # name, which the import review shows ("unpacked from …"); for an
        # inner archive, its outer one's and its own member path.
        self.archive_name = archive_name
        self.limits = limits
        self.run_state = run or _Run()
        self.depth = depth
        self.known_dirs = {archive_dir}

    @property
    def files(self):
        return self.run_state.files

    @property
    def total_written(self):
        return self.run_state.total_written

    def skip(self, shown, reason, verb="跳过", line=None):
        """Leaves a member out: one line on standard error and one entry
        of the listing's `skipped`."""
        _warn(line or "{}压缩包成员 {}: {}".format(verb, shown, reason))
        self.run_state.skipped.append({"member": shown, "zip_source": self.archive_name, "reason": reason})

    def folder_for(self, parts):
        """The member's folder inside the archive folder, made when missing;
        a component that exists as anything but a real folder (a link, a
        file) refuses the member."""
        current = self.archive_dir
        for part in parts:
            current = os.path.join(current, part)
            if current in self.known_dirs:
                continue
            try:
                st = os.lstat(current)
            except FileNotFoundError:
                os.mkdir(current, 0o700)
            else:
                if not stat.S_ISDIR(st.st_mode):
                    raise OSError("目标位置已有同名文件或链接: {}".format(display_text(current)))
            self.known_dirs.add(current)
        return current

    def write_member(self, info, folder, file_name, shown):
        """Streams the member into a temporary file; returns (temp path,
        size, sha256), or None when a cap stopped it (the partial file is
        removed)."""
        ratio_cap = self.limits.max_ratio * info.compress_size + self.limits.ratio_slack_bytes
        totals = self.run_state
        fd, temp = create_temp_file(folder, file_name)
        h = hashlib.sha256()
        written = 0
        stopped = None
        try:
            with self.zf.open(info) as src:
                while True:
                    chunk = src.read(READ_BLOCK)
                    if not chunk:
                        break
                    if written + len(chunk) > ratio_cap:
                        stopped = "解压后大小超过压缩大小的 {} 倍，疑似压缩炸弹，已停止".format(self.limits.max_ratio)
                        break
                    if totals.total_written + len(chunk) > self.limits.max_total_bytes:
                        stopped = "本次解压总量已达上限 {} 字节，其余成员不再解压".format(self.limits.max_total_bytes)
                        totals.total_reached = True
                        break
                    view = memoryview(chunk)
                    while view:
                        view = view[os.write(fd, view):]
                    h.update(chunk)
                    written += len(chunk)
                    totals.total_written += len(chunk)
        except BaseException:
            os.close(fd)
            _unlink_quietly(temp)
            raise
        os.close(fd)
        if stopped:
            _unlink_quietly(temp)
            self.skip(shown, stopped)
            return None
        return temp, written, h.hexdigest()

    def place(self, temp, folder, file_name, size, digest):
        """The member's final path: its own name when free, else the first
        numbered name that is free or already holds the same content."""
        for candidate in numbered_names(file_name):
            final = os.path.join(folder, candidate)
            if place_without_replacing(temp, final):
                return final
            st = _lstat_or_none(final)
            if st is not None and stat.S_ISREG(st.st_mode) and st.st_size == size and file_sha256(final) == digest:
                _unlink_quietly(temp)
                return final
        _unlink_quietly(temp)
        return None

    def unpack_member(self, info, name, parts):
        folder = self.folder_for(parts[:-1])
        file_name = parts[-1]
        written = self.write_member(info, folder, file_name, name)
        if written is None:
            return
        temp, size, digest = written
        try:
            final = self.place(temp, folder, file_name, size, digest)
        except BaseException:
            _unlink_quietly(temp)
            raise
        if final is None:
            self.skip(name, "同名文件过多")
            return
        self.files.append({
            "path": display_text(final),
            "file_name": file_name,
            "size_bytes": size,
            "sha256": digest,
            "zip_source": self.archive_name,
        })
        if ascii_lower(split_extension(file_name)[1]) == "zip":
            self.unpack_inner(final, name, digest)

    def unpack_inner(self, path, name, digest):
        """Unpacks an archive member like its outer archive, into its own
        folder beside it, drawing on the same caps; one too deep or
        unreadable stays packed and is listed as skipped."""
        if self.depth + 1 >= MAX_NEST_DEPTH:
            self.skip(name, "压缩包嵌套超过 {} 层，内层未解压".format(MAX_NEST_DEPTH))
            return
        folder = os.path.join(os.path.dirname(path), archive_folder_name(path, digest))
        try:
            with open(path, "rb") as fobj, zipfile.ZipFile(fobj) as inner:
                make_private_dirs(folder)
                if not stat.S_ISDIR(os.lstat(folder).st_mode):
                    raise OSError("不是文件夹")
                _Unpacker(inner, folder, self.limits, self.archive_name + NEST_SEPARATOR + name,
                          self.run_state, self.depth + 1).run()
        except (zipfile.BadZipFile, zipfile.LargeZipFile, OSError, EOFError, ValueError, struct.error,
                NotImplementedError, UnicodeDecodeError) as e:
            self.skip(name, "内层压缩包无法读取: {}".format(e))

    def skip_rest(self, infos, reason):
        """Names, as one entry, the members the run did not come to."""
        left = sum(1 for i in infos if not _is_folder_entry(i))
        if left:
            self.skip("其余 {} 个成员".format(left), reason,
                      line="{}，《{}》其余 {} 个成员未解压".format(reason, self.archive_name, left))

    def run(self):
        totals = self.run_state
        infos = self.zf.infolist()
        encodings = archive_name_encodings(infos)
        for at, info in enumerate(infos):
            if totals.total_reached:
                self.skip_rest(infos[at:], "本次解压总量已达上限 {} 字节".format(self.limits.max_total_bytes))
                break
            if _is_folder_entry(info):
                continue
            totals.counted += 1
            if totals.counted > self.limits.max_members:
                self.skip_rest(infos[at:], "压缩包成员超过 {} 个".format(self.limits.max_members))
                break
            name = member_name(info, encodings)
            parts, refusal = member_parts(name)
            if refusal is None and parts is not None:
                if info.flag_bits & FLAG_ENCRYPTED:
                    refusal = "已加密"
                elif stat.S_ISLNK(info.external_attr >> 16):
                    refusal = "符号链接"
            if refusal:
                self.skip(name, refusal, verb="拒绝")
                continue
            if parts is None or _is_junk(parts):
                continue
            try:
                self.unpack_member(info, name, parts)
            except (OSError, zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError,
                    RuntimeError, ValueError, struct.error) as e:
                self.skip(name, str(e))
        return self.files


def _lstat_or_none(path):
    try:
        return os.lstat(path)
    except OSError:
        return None


def _unlink_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def unpack_zip(zip_path, staging_dir, limits=Limits(), unpacked=None):
    """Unpacks the archive into its own folder under `staging_dir` and
    returns the unpacked files' entries (see the module text); `unpacked`,
    a dict, gets the bytes written under "bytes" and the members left out
    under "skipped"."""
    fobj, digest = _open_archive(zip_path)
    with fobj:
        try:
            zf = zipfile.ZipFile(fobj)
        except (zipfile.BadZipFile, zipfile.LargeZipFile, OSError, EOFError, ValueError,
                struct.error, NotImplementedError, UnicodeDecodeError) as e:
            raise CliError("无法读取压缩包 {}: {}".format(display_text(zip_path), e), EXIT_UNREADABLE)
        with zf:
            staging = os.path.abspath(staging_dir)
            archive_dir = os.path.join(staging, archive_folder_name(zip_path, digest))
            try:
                make_private_dirs(archive_dir)
                if not stat.S_ISDIR(os.lstat(archive_dir).st_mode):
                    raise OSError("不是文件夹")
            except OSError as e:
                raise CliError("无法创建暂存目录 {}: {}".format(display_text(archive_dir), e.strerror or e),
                               EXIT_UNREADABLE)
            unpacker = _Unpacker(zf, archive_dir, limits, display_text(os.path.basename(zip_path)))
            try:
                return unpacker.run()
            finally:
                if unpacked is not None:
                    unpacked["bytes"] = unpacker.total_written
                    unpacked["skipped"] = unpacker.run_state.skipped
