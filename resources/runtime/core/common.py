"""What every subcommand of core.cli shares: the handled-failure exception,
the one JSON document on standard output, the progress lines of
--event-stream, text made safe to print, and the case database
connections."""

import codecs
import json
import os
import sys

# Seconds a connection waits for another writer before "database is locked".
DB_TIMEOUT_SECONDS = 60


class CliError(Exception):
    """A handled failure: `text` is printed as one line on standard error and
    the process exits with `code`."""

    def __init__(self, text, code=2):
        super().__init__(text)
        self.text = text
        self.code = code


class Progress:
    """The progress lines of --event-stream: one JSON object per line with
    `message`, `done`, `total` and `total_tokens`, which the analysis runner
    turns into events. Without --event-stream it prints nothing."""

    def __init__(self, enabled):
        self.enabled = enabled
        self.total_tokens = 0

    def line(self, message, done=None, total=None, tokens=None):
        if tokens:
            self.total_tokens += tokens
        if not self.enabled:
            return
        doc = {"message": message, "done": done, "total": total, "total_tokens": self.total_tokens}
        sys.stdout.write(json.dumps(doc, ensure_ascii=False, separators=(",", ":")) + "\n")
        sys.stdout.flush()


def one_line(text):
    """`text` with its line breaks folded into spaces."""
    return " ".join(str(text).split("\n")).replace("\r", " ").strip()


def _replace_per_byte(error):
    # One U+FFFD for each byte that does not start a valid sequence, then go
    # on with the next byte: the back end's repair of invalid UTF-8 does the
    # same, so texts made from one path agree on both sides.
    return ("\ufffd", error.start + 1)


codecs.register_error("km_per_byte_replace", _replace_per_byte)


def valid_utf8_text(data):
    """Bytes as text, each byte that is not part of valid UTF-8 replaced by
    U+FFFD."""
    return data.decode("utf-8", "km_per_byte_replace")


def display_text(path):
    """The ordinary text of a path: its bytes as UTF-8, invalid bytes
    replaced by U+FFFD (a name with bytes that are not UTF-8 arrives from
    the file system with surrogate escapes)."""
    return valid_utf8_text(os.fsencode(path))


def is_valid_text(text):
    """Whether a name from the file system is valid Unicode (no surrogate
    escapes of undecodable bytes)."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def print_json(value):
    """Writes `value` as the one JSON document on standard output."""
    data = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    out = sys.stdout.buffer if hasattr(sys.stdout, "buffer") else None
    if out is None:
        sys.stdout.write(data + "\n")
    else:
        out.write(data.encode("utf-8", "replace") + b"\n")
    sys.stdout.flush()


def vault_root(args):
    """The vault root: --vault-root, else the working folder (the back end
    runs every subcommand from the vault root)."""
    root = getattr(args, "vault_root", None)
    return os.path.abspath(root if root else os.getcwd())


# sqlite3 is imported where a connection is made: an engine child imports
# this module for its texts alone and never opens a database.

# Bytes a database path keeps as they are in its URI (urllib.parse.quote's
# default safe set); every other byte is written %XX.
_URI_SAFE_BYTES = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-~/")


def tie_worker_to_parent(parent_pid):
    """Run first in a forked worker of a side process. Its standard streams
    go to /dev/null: the back end reads the parent's output to its end, and a
    worker holding the pipe would keep that read waiting after the parent
    died. On Linux the worker is killed when the parent dies (an orphan
    waits on its task queue for ever, holding a connection to the case
    database); one whose parent is already gone leaves at once."""
    devnull = os.open(os.devnull, os.O_RDWR)
    try:
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
    finally:
        os.close(devnull)
    if sys.platform.startswith("linux"):
        import ctypes
        import signal

        try:
            ctypes.CDLL(None, use_errno=True).prctl(1, int(signal.SIGKILL), 0, 0, 0)  # PR_SET_PDEATHSIG
        except (OSError, AttributeError):
            pass
    if os.getppid() != parent_pid:
        os._exit(1)


def _db_uri(db_path, mode):
    # Quoted here rather than by urllib.parse, whose import (with ipaddress)
    # cost every child that opens the database a few milliseconds.
    path = "".join(chr(b) if b in _URI_SAFE_BYTES else "%{:02X}".format(b)
                   for b in os.fsencode(os.path.abspath(db_path)))
    return "file:{}?mode={}".format(path, mode)


def connect_readonly(db_path):
    """A read-only connection: this process can never change the database."""
    import sqlite3

    return sqlite3.connect(_db_uri(db_path, "ro"), uri=True, timeout=DB_TIMEOUT_SECONDS)


def answer_from_readonly_db(db_path, work, exit_code):
    """Runs work(conn) on a read-only connection, closes it, and prints the
    result as the one JSON answer; a database error becomes one line
    "读取案件数据库失败: {e}" with `exit_code`."""
    import sqlite3

    try:
        conn = connect_readonly(db_path)
        try:
            result = work(conn)
        finally:
            conn.close()
    except sqlite3.Error as e:
        raise CliError("读取案件数据库失败: {}".format(e), exit_code)
    print_json(result)
    return 0


def connect_for_writing(db_path):
    """A connection in autocommit mode (the caller issues BEGIN IMMEDIATE
    itself), with foreign keys on and the synchronous level of every
    back-end connection: in the case database's WAL mode NORMAL commits
    without waiting for the disk (a commit survives any crash of a process;
    only a power cut can take the last ones back), where the default FULL
    made each child's commit wait for a sync behind whatever else the disk
    was writing. The file must exist: a wrong path never creates an empty
    database."""
    import sqlite3

    conn = sqlite3.connect(
        _db_uri(db_path, "rw"), uri=True, timeout=DB_TIMEOUT_SECONDS, isolation_level=None
    )
    conn.execute("PRAGMA foreign_keys = ON")
    conn.execute("PRAGMA synchronous = NORMAL")
    return conn


def in_write_transaction(db_path, work):
    """Runs work(conn) in one IMMEDIATE transaction on a writing connection
    and returns its result; anything it raises rolls everything back."""
    conn = connect_for_writing(db_path)
    try:
        conn.execute("BEGIN IMMEDIATE")
        try:
            result = work(conn)
            conn.execute("COMMIT")
        except BaseException:
            conn.execute("ROLLBACK")
            raise
    finally:
        conn.close()
    return result


def resolve_stored_path(text, root):
    """An absolute path for a stored file path: absolute as stored, else
    relative to the vault root ("/" or "\\" between components). None for
    an empty text."""
    if not isinstance(text, str):
        return None
    text = text.strip()
    if not text:
        return None
    if os.path.isabs(text):
        return os.path.normpath(text)
    return os.path.normpath(os.path.join(root, text.replace("\\", "/")))


# -- regular expressions compiled once ------------------------------------------
#
# The rule modules compile their module-level patterns at every start of a
# child, 15-20 ms of a text file's extraction. compiled() keeps what the
# regular expression compiler makes of each pattern (the engine's code list
# and its group tables) in one file beside this package's bytecode, so a later
# start only hands that code to the engine, a fraction of a millisecond.
#
# This leans on CPython's internals (re._parser, re._compiler._code and
# _sre.compile's arguments, all as of 3.11): the file is keyed by the exact
# interpreter version and the engine's magic and sizes, each entry by its
# pattern text and flags, and an entry is written only when the pattern it
# rebuilds equals the one re.compile gave (a Pattern compares its flags, text
# and code). Any mismatch, damage (a checksum guards the file) or missing
# internal falls back to re.compile, so results never depend on the cache.

# Named for the interpreter's bytecode tag; the placement test looks for
# "re-patterns." in the vault's core/__pycache__.
PATTERN_CACHE_NAME = "re-patterns.{}.bin"
_PATTERN_CACHE_MAGIC = b"KMRE1\n"
# A file holding more entries than this (patterns since changed) is started
# afresh with this process's own.
PATTERN_CACHE_LIMIT = 4000

# (pattern, flags) -> (flags, code, groups, groupindex, indexgroup); None
# until first used, {} when no file could be read.
_pattern_entries = None
# Entries this process used (looked up or made), and whether any is new.
_patterns_used = {}
_patterns_new = False


def pattern_cache_path():
    """The cache file beside this package's bytecode, named for the running
    interpreter; None for an interpreter without a bytecode tag."""
    tag = sys.implementation.cache_tag
    if tag is None:
        return None
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "__pycache__", PATTERN_CACHE_NAME.format(tag))


def _pattern_cache_key():
    import _sre

    return (1, sys.version, sys.hexversion, _sre.MAGIC, _sre.CODESIZE, _sre.MAXREPEAT, _sre.MAXGROUPS)


def _read_pattern_cache(path):
    """The entries of a sound cache file for this interpreter, else {}."""
    import binascii
    import marshal

    try:
        with open(path, "rb") as f:
            data = f.read()
        head = len(_PATTERN_CACHE_MAGIC)
        if data[:head] != _PATTERN_CACHE_MAGIC or len(data) < head + 4:
            return {}
        payload = data[head + 4:]
        if int.from_bytes(data[head:head + 4], "little") != binascii.crc32(payload):
            return {}
        key, entries = marshal.loads(payload)
        if key != _pattern_cache_key() or not isinstance(entries, dict):
            return {}
        return entries
    except Exception:  # noqa: BLE001 - any unreadable cache is no cache
        return {}


def _write_pattern_cache(even_without_bytecode=False):
    """Writes this process's new entries (with what the file holds now)
    under a temporary name and renames it into place; a folder that cannot
    be written keeps no cache."""
    import binascii
    import marshal

    path = pattern_cache_path()
    # Written where Python would write bytecode, and only then.
    if path is None or not _patterns_new or (sys.dont_write_bytecode and not even_without_bytecode):
        return
    entries = _read_pattern_cache(path)
    if len(entries) + len(_patterns_used) > PATTERN_CACHE_LIMIT:
        entries = {}
    entries.update(_patterns_used)
    temp = "{}.{}.tmp".format(path, os.getpid())
    try:
        payload = marshal.dumps((_pattern_cache_key(), entries))
        # Only into a bytecode folder that exists: never makes one (nor,
        # for a vault removed meanwhile, the folders above it).
        with open(temp, "wb") as f:
            f.write(_PATTERN_CACHE_MAGIC + binascii.crc32(payload).to_bytes(4, "little") + payload)
        os.replace(temp, path)
    except Exception:  # noqa: BLE001 - best effort: the next start compiles again
        try:
            os.unlink(temp)
        except OSError:
            pass


def _pattern_from_entry(pattern, entry):
    import _sre

    final_flags, code, groups, groupindex, indexgroup = entry
    return _sre.compile(pattern, final_flags, code, groups, groupindex, indexgroup)


def _pattern_entry(pattern, flags, fresh):
    """The cache entry of `pattern`, or None when the rebuilt pattern would
    not equal `fresh` (what re.compile made)."""
    from re import _compiler, _parser

    p = _parser.parse(pattern, flags)
    # Opcodes come as int subclasses, which marshal does not write.
    code = [int(c) for c in _compiler._code(p, flags)]
    groupindex = dict(p.state.groupdict)
    indexgroup = [None] * p.state.groups
    for name, i in groupindex.items():
        indexgroup[i] = name
    entry = (flags | p.state.flags, code, p.state.groups - 1, groupindex, tuple(indexgroup))
    rebuilt = _pattern_from_entry(pattern, entry)
    if rebuilt != fresh or rebuilt.groupindex != fresh.groupindex or rebuilt.groups != fresh.groups:
        return None
    return entry


def compiled(pattern, flags=0):
    """re.compile(pattern, flags) for a module-level pattern, taken from the
    cache file when an earlier start compiled it; a new pattern is compiled
    by re.compile and stored when the process exits."""
    global _pattern_entries, _patterns_new
    import re

    flags = int(flags)
    key = (pattern, flags)
    if _pattern_entries is None:
        path = pattern_cache_path()
        _pattern_entries = _read_pattern_cache(path) if path else {}
    entry = _pattern_entries.get(key)
    if entry is not None:
        try:
            made = _pattern_from_entry(pattern, entry)
            _patterns_used[key] = entry
            return made
        except Exception:  # noqa: BLE001 - a bad entry is compiled afresh
            _pattern_entries.pop(key, None)
    fresh = re.compile(pattern, flags)
    try:
        entry = _pattern_entry(pattern, flags, fresh)
    except Exception:  # noqa: BLE001 - internals unlike 3.11's: no cache
        entry = None
    if entry is not None:
        if not _patterns_new:
            import atexit

            atexit.register(_write_pattern_cache)
        _patterns_new = True
        _patterns_used[key] = entry
        _pattern_entries[key] = entry
    return fresh


# The modules whose patterns a child compiles at its start.
START_MODULES = ("core.cli", "core.ingest", "core.extract")


def keep_patterns_of(modules):
    """Imports `modules` and writes the cache of the patterns they compiled,
    whether or not this interpreter writes bytecode."""
    import importlib

    for name in modules:
        importlib.import_module(name)
    _write_pattern_cache(even_without_bytecode=True)


if __name__ == "__main__":
    # `python <vault>/core/common.py --keep-patterns`: started by the back end
    # when it has placed a new copy of this package in the vault; the copy is
    # imported as `core` from where it lies.
    if sys.argv[1:] != ["--keep-patterns"]:
        sys.exit("usage: common.py --keep-patterns")
    import importlib.util

    here = os.path.dirname(os.path.abspath(__file__))
    # This folder is no place for top-level imports (its files would shadow
    # nothing today, but they are the package's modules).
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != here]
    spec = importlib.util.spec_from_file_location("core", os.path.join(here, "__init__.py"),
                                                  submodule_search_locations=[here])
    package = importlib.util.module_from_spec(spec)
    sys.modules["core"] = package
    spec.loader.exec_module(package)
    importlib.import_module("core.common").keep_patterns_of(START_MODULES)
