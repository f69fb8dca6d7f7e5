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
