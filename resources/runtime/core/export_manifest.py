"""Writing a folder's export manifest, and the file steps every writer of
files into a lawyer's folder shares: a new file under a temporary name
beside its final one, renamed once it is complete. Its own module, so the
exports that record what they wrote need not load the redaction rules."""

import errno
import fcntl
import json
import os

from core.common import CliError
from core.files import READ_BLOCK, sha256_for
from core.filing_scheme import MANIFEST_NAME


def temp_beside(path, mode=0o644):
    """A new file in the folder of `path`, created exclusively (never
    through a link) with `mode` from the start; returns (fd, temp path)."""
    folder = os.path.dirname(path) or "."
    for _ in range(100):
        # os.urandom as secrets.token_hex draws it, without loading the
        # secrets module's OpenSSL-backed hmac for four bytes.
        tmp = os.path.join(folder, ".{}.{}.part".format(os.path.basename(path), os.urandom(4).hex()))
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), mode)
        except FileExistsError:
            continue
        os.fchmod(fd, mode)
        return fd, tmp
    raise CliError("无法创建临时文件: {}".format(folder), 1)


def write_new_file(path, data, mode=0o644):
    """Writes `data` under a temporary name beside `path`; returns the
    temporary path (the caller renames it once it has checked it)."""
    fd, tmp = temp_beside(path, mode)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
    except BaseException:
        remove_quietly(tmp)
        raise
    return tmp


def remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def sha256_of(path):
    """The hex SHA-256 of the file `path`."""
    with open(path, "rb") as f:
        h = sha256_for(os.fstat(f.fileno()).st_size)
        for chunk in iter(lambda: f.read(READ_BLOCK), b""):
            h.update(chunk)
    return h.hexdigest()


def record_in_manifest(folder, names, redacted=False):
    """Adds the files `names` of `folder` with their digests to the folder's
    export manifest, so the import walk leaves our own exports out;
    `redacted` marks them as a redacted bundle's."""
    def entry(name):
        e = {"sha256": sha256_of(os.path.join(folder, name))}
        if redacted:
            e["redacted"] = True
        return e
    digests = {name: entry(name) for name in names}
    update_manifest(folder, lambda manifest: manifest["exports"].update(digests))


def manifest_text(manifest):
    """json.dumps(manifest, ensure_ascii=False, indent=2, sort_keys=True),
    byte for byte, with the usual entries of "exports" ({"sha256": digest})
    written directly: the general encoder took most of the manifest's time
    on a case of thousands of files."""
    if not all(type(k) is str for k in manifest):
        return json.dumps(manifest, ensure_ascii=False, indent=2, sort_keys=True)
    quote = json.encoder.encode_basestring

    def general(value, level):
        return json.dumps(value, ensure_ascii=False, indent=2, sort_keys=True).replace("\n", "\n" + "  " * level)

    def exports(entries):
        rows = []
        for name, entry in sorted(entries.items()):
            if isinstance(entry, dict) and len(entry) == 1 and type(entry.get("sha256")) is str:
                text = '{\n      "sha256": ' + quote(entry["sha256"]) + "\n    }"
            else:
                text = general(entry, 2)
            rows.append("    " + quote(name) + ": " + text)
        return "{\n" + ",\n".join(rows) + "\n  }" if rows else "{}"

    rows = []
    for key, value in sorted(manifest.items()):
        usual = key == "exports" and isinstance(value, dict) and all(type(n) is str for n in value)
        rows.append("  " + quote(key) + ": " + (exports(value) if usual else general(value, 1)))
    return "{\n" + ",\n".join(rows) + "\n}" if rows else "{}"


def update_manifest(folder, change, mode=0o644):
    """Reads the export manifest of `folder`, lets `change` alter the dict
    and puts it back by a rename. Every writer goes through here holding an
    exclusive lock on the folder itself (the manifest is replaced, so it
    cannot carry the lock, and a lock file would be one more file in the
    lawyer's folder), so two exports into one folder at once never lose
    each other's entries."""
    path = os.path.join(folder, MANIFEST_NAME)
    lock = os.open(folder, os.O_RDONLY | os.O_CLOEXEC | getattr(os, "O_DIRECTORY", 0))
    try:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
        except OSError as e:
            # Some network shares have no locks at all: writing unlocked
            # there beats failing an export that is already on disk.
            if e.errno not in (errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOTSUP, errno.ENOSYS):
                raise
        manifest = {}
        if os.path.isfile(path) and not os.path.islink(path):
            try:
                with open(path, "rb") as f:
                    manifest = json.loads(f.read().decode("utf-8"))
            except (OSError, ValueError):
                manifest = {}
        if not isinstance(manifest, dict):
            manifest = {}
        if not isinstance(manifest.get("exports"), dict):
            manifest["exports"] = {}
        change(manifest)
        data = manifest_text(manifest).encode("utf-8")
        tmp = write_new_file(path, data, mode)
        os.replace(tmp, path)
    finally:
        os.close(lock)
