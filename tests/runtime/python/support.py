"""Fixtures for the runtime script tests: a temporary vault holding a copy
of core/ and a case database made from the shipped schema, the subcommands
run as child processes the way the back end runs them, and ZIP archives
with hand-made names, flags and sizes."""

import hashlib
import json
import os
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
RUNTIME = REPO / "resources" / "runtime"
SCHEMA = RUNTIME / "core" / "schema.sql"
PYTHON = sys.executable

# Every child is bounded; a hang fails the test instead of blocking CTest.
CHILD_TIMEOUT_SECONDS = 120


def sha256_bytes(data):
    return hashlib.sha256(data).hexdigest()


class Result:
    def __init__(self, proc):
        self.code = proc.returncode
        self.stdout = proc.stdout.decode("utf-8")
        self.stderr = proc.stderr.decode("utf-8", "replace")

    @property
    def json(self):
        return json.loads(self.stdout)

    def __repr__(self):
        return "exit {}\nstdout: {}\nstderr: {}".format(self.code, self.stdout[:2000], self.stderr[:2000])


class Vault:
    """A vault in a temporary folder: core/ copied in, the case database at
    out/vault/kestrelmound.db."""

    def __init__(self, test=None, cleanup=None):
        """`test` an instance whose cleanup removes the vault, or `cleanup`
        the registering function (a class's addClassCleanup)."""
        tmp = tempfile.TemporaryDirectory(prefix="km-runtime-")
        (cleanup or test.addCleanup)(tmp.cleanup)
        self.tmp = Path(tmp.name)
        self.root = self.tmp / "vault"
        shutil.copytree(RUNTIME / "core", self.root / "core",
                        ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
        self.db = self.root / "out" / "vault" / "kestrelmound.db"
        self.db.parent.mkdir(parents=True)
        with sqlite3.connect(self.db) as conn:
            conn.executescript(SCHEMA.read_text(encoding="utf-8"))

    def run(self, *args, db=None, vault_root=True, pythonpath=False, cwd=None, stdin=None):
        """Runs `python -m core.cli --db <db> [--vault-root <vault>] <args>`
        from the vault with the back end's environment (`db=False`: no
        --db at all; `stdin`: bytes, text or a JSON value for standard
        input, else none)."""
        argv = [PYTHON, "-m", "core.cli"]
        if db is not False:
            argv += ["--db", str(db if db is not None else self.db)]
        if vault_root:
            argv += ["--vault-root", str(self.root)]
        argv += [str(a) for a in args]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONUTF8": "1",
               "PYTHONIOENCODING": "utf-8", "PYTHONDONTWRITEBYTECODE": "1"}
        if pythonpath:
            env["PYTHONPATH"] = str(self.root)
        feed = {"stdin": subprocess.DEVNULL}
        if stdin is not None:
            if not isinstance(stdin, (bytes, str)):
                stdin = json.dumps(stdin, ensure_ascii=False)
            feed = {"input": stdin.encode("utf-8") if isinstance(stdin, str) else stdin}
        proc = subprocess.run(argv, cwd=cwd or self.root, env=env, capture_output=True,
                              timeout=CHILD_TIMEOUT_SECONDS, **feed)
        return Result(proc)

    def connect(self):
        return sqlite3.connect(self.db)

    def execute(self, sql, params=()):
        with self.connect() as conn:
            conn.execute(sql, params)

    def add_case(self, case_id, source_dir=None, filing_dir=None, mirror_dir=None):
        self.execute("INSERT INTO cases (id, name, source_dir, filing_dir, local_mirror_dir) VALUES (?, ?, ?, ?, ?)",
                     (case_id, "案件 " + case_id, _text(source_dir), _text(filing_dir), _text(mirror_dir)))

    def add_raw_file(self, raw_id, case_id, rel_path, content=None, file_hash=None, size=None):
        if content is not None:
            file_hash = file_hash or sha256_bytes(content)
            size = len(content) if size is None else size
        self.execute("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size) "
                     "VALUES (?, ?, ?, ?, ?, ?)",
                     (raw_id, case_id, os.path.basename(str(rel_path)), _text(rel_path), file_hash, size))

    def add_document(self, doc_id, case_id, raw_id=None, title=None, pages=(), scope="auto"):
        """A document with pages, each a list of block texts."""
        with self.connect() as conn:
            conn.execute("INSERT INTO documents (id, case_id, raw_file_id, doc_title, entity_scope_status) "
                         "VALUES (?, ?, ?, ?, ?)", (doc_id, case_id, raw_id, title, scope))
            for n, blocks in enumerate(pages, start=1):
                page_id = "{}_p{}".format(doc_id, n)
                conn.execute("INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES (?, ?, ?, ?)",
                             (page_id, case_id, doc_id, n))
                for i, text in enumerate(blocks):
                    conn.execute("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) "
                                 "VALUES (?, ?, ?, ?, ?, ?)", ("{}_b{}".format(page_id, i), case_id, doc_id,
                                                               page_id, i, text))

    def add_ignored(self, case_id, file_hash, file_path=""):
        self.execute("INSERT INTO case_ignored_files (case_id, file_hash, file_name, file_path) VALUES (?, ?, ?, ?)",
                     (case_id, file_hash, os.path.basename(str(file_path)) or "ignored_file", _text(file_path)))


def _text(value):
    return None if value is None else str(value)


def write_file(path, data=b""):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
    return path


# -- ZIP archives ------------------------------------------------------------


class RawNameInfo(zipfile.ZipInfo):
    """A member whose name bytes and flags are written exactly as given
    (zipfile itself would set the UTF-8 flag for any non-ASCII name)."""

    def __init__(self, raw_name, flag_bits=0, external_attr=0):
        super().__init__(raw_name.decode("cp437"))
        self.raw_name = raw_name
        self.extra_flags = flag_bits
        self.external_attr = external_attr

    def _encodeFilenameFlags(self):
        return self.raw_name, self.flag_bits | self.extra_flags


def make_zip(path, members, compression=zipfile.ZIP_DEFLATED):
    """`members`: (name, data) with a text name, or (RawNameInfo, data)."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(path, "w", compression) as zf:
        for name, data in members:
            zf.writestr(name, data)
    return path


MIB = 1024 * 1024
GIB = 1024 * MIB


def make_zero_bomb(path, size=5 * GIB, tail_member=(b"after.txt", b"still here")):
    """A zip64 archive whose first member inflates to `size` zero bytes from
    a few MiB: one deflate block of a MiB of zeros, ended with a full flush so
    it does not depend on what came before, repeated. A small stored member
    follows it."""
    co = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = co.compress(bytes(MIB)) + co.flush(zlib.Z_FULL_FLUSH)
    assert block == co.compress(bytes(MIB)) + co.flush(zlib.Z_FULL_FLUSH)
    final = zlib.compressobj(9, zlib.DEFLATED, -15).flush()
    count = size // MIB
    csize = len(block) * count + len(final)
    crc = 0
    zeros = bytes(MIB)
    for _ in range(count):
        crc = zlib.crc32(zeros, crc)

    tail_name, tail_data = tail_member
    entries = []
    with open(path, "wb") as f:
        # The bomb, sizes in the zip64 extra field.
        name = b"zeros.bin"
        offset = f.tell()
        extra = struct.pack("<HHQQ", 1, 16, size, csize)
        f.write(struct.pack("<4s5H3L2H", b"PK\x03\x04", 45, 0, 8, 0, 0x21, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                            len(name), len(extra)) + name + extra)
        for _ in range(count):
            f.write(block)
        f.write(final)
        entries.append((name, 8, crc, csize, size, offset, struct.pack("<HHQQ", 1, 16, size, csize)))
        # A small stored member after it.
        offset = f.tell()
        tcrc = zlib.crc32(tail_data)
        f.write(struct.pack("<4s5H3L2H", b"PK\x03\x04", 20, 0, 0, 0, 0x21, tcrc, len(tail_data), len(tail_data),
                            len(tail_name), 0) + tail_name + tail_data)
        entries.append((tail_name, 0, tcrc, len(tail_data), len(tail_data), offset, b""))
        cd_start = f.tell()
        for name, method, c, cs, us, off, extra in entries:
            zip64 = bool(extra)
            f.write(struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 45 | (3 << 8), 45 if zip64 else 20, 0, method, 0,
                                0x21, c, 0xFFFFFFFF if zip64 else cs, 0xFFFFFFFF if zip64 else us, len(name),
                                len(extra), 0, 0, 0, 0o100644 << 16, off) + name + extra)
        cd_size = f.tell() - cd_start
        f.write(struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, len(entries), len(entries), cd_size, cd_start, 0))
    return Path(path)
