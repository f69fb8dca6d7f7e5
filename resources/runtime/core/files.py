"""File helpers shared by the subcommands: the import kinds, cloud
placeholders, content digests and the quick fingerprint, canonical paths,
private folders, and placing a finished file under a name without ever
replacing what is already there."""

import errno
import os
import stat

from core.common import display_text, is_valid_text

# The file kinds the import takes, by lower-case extension.
IMPORT_EXTENSIONS = frozenset((
    "pdf", "png", "jpg", "jpeg", "webp", "tif", "tiff", "docx", "xlsx", "xlsm", "xls",
    "csv", "tsv", "txt", "md", "markdown", "json", "log", "mp3", "wav", "m4a", "aac",
    "flac", "ogg", "opus", "amr", "wma", "mp4", "mov", "mkv", "avi", "webm", "m4v",
))

# Stub files of online-only iCloud files: "." + the file's name + ".icloud".
ICLOUD_SUFFIX = ".icloud"

# Bytes read at a time when hashing or copying.
READ_BLOCK = 1024 * 1024

# Up to this many bytes are hashed by the interpreter's own SHA-256, done
# before OpenSSL's (hashlib) has even loaded, about 4 ms of a child's start;
# above it OpenSSL's, about nine times faster a byte. Both give one digest.
SMALL_DIGEST_BYTES = 512 * 1024


def sha256_for(size):
    """A new SHA-256 object for hashing about `size` bytes."""
    if size <= SMALL_DIGEST_BYTES:
        for name in ("_sha256", "_sha2"):  # CPython 3.11, 3.12 on
            try:
                return __import__(name).sha256()
            except (ImportError, AttributeError):
                pass
    import hashlib

    return hashlib.sha256()


# The quick fingerprint: "meta_" and the first 59 hex digits of a SHA-256,
# the back end's form (db::file_fingerprint); 64 characters in all, so it
# never looks like a content digest.
FINGERPRINT_PREFIX = "meta_"
FINGERPRINT_DIGITS = 59

# Numbered names tried after the name itself ("name_2.ext" ... "name_999.ext").
MAX_NAME_NUMBER = 999

# Mode of the folders this tool creates: the owner only.
PRIVATE_DIR_MODE = 0o700


def icloud_target_name(name):
    """The name of the file an iCloud stub stands for (".report.pdf.icloud"
    -> "report.pdf"), or None when `name` is no stub."""
    if len(name.encode("utf-8", "surrogateescape")) <= 8 or name[0] != "." or name[1] == ".":
        return None
    if name[-len(ICLOUD_SUFFIX):].lower() != ICLOUD_SUFFIX:
        return None
    return name[1:-len(ICLOUD_SUFFIX)]


def _lstat_or_none(path):
    try:
        return os.lstat(path)
    except OSError:
        return None


def is_cloud_only_placeholder(path):
    """Whether `path` stands for an online-only cloud file: its name is an
    iCloud stub, or it cannot be read and its stub lies beside it. Names and
    metadata only; never opens the file. (Linux has no placeholder
    attributes.)"""
    name = os.path.basename(path)
    if is_valid_text(name) and name and icloud_target_name(name):
        return True
    if _lstat_or_none(path) is not None:
        return False
    parent = os.path.dirname(path)
    if not parent or not name or not is_valid_text(name):
        return False
    return _lstat_or_none(os.path.join(parent, "." + name + ICLOUD_SUFFIX)) is not None


def split_extension(name):
    """(stem, extension) at the last "."; a name whose only "." is its first
    character has no extension."""
    dot = name.rfind(".")
    if dot <= 0:
        return name, ""
    return name[:dot], name[dot + 1:]


def ascii_lower(text):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in text)


def importable_extension(path):
    """The lower-case import kind of a regular file (links followed) or an
    online-only placeholder, or None."""
    try:
        regular = stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        regular = False
    if not regular and not is_cloud_only_placeholder(path):
        return None
    name = os.path.basename(path)
    if not name or name.startswith(".") or not is_valid_text(name):
        return None
    ext = ascii_lower(split_extension(name)[1])
    return ext if ext in IMPORT_EXTENSIONS else None


def is_regular_file(path):
    """A regular file, links followed; a pipe or device is never opened."""
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def file_sha256(path):
    """The lower-case hex SHA-256 of a regular file, or None. Opened without
    blocking and checked after opening, so a pipe or device put in its place
    never hangs or is read; at most the size reported at opening is read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            return None
        left = st.st_size
        h = sha256_for(left)
        while left > 0:
            chunk = os.read(fd, min(READ_BLOCK, left))
            if not chunk:
                break
            h.update(chunk)
            left -= len(chunk)
        return h.hexdigest()
    except OSError:
        return None
    finally:
        os.close(fd)


def file_fingerprint(path):
    """The quick fingerprint of a file without reading it: SHA-256 of
    "{path}|{size}|{mtime in ns}" (the link itself, not its target; 0 and 0
    when unreadable), as "meta_" + 59 hex digits. Must stay identical to the
    back end's db::file_fingerprint: ignore entries made there are matched
    against it here."""
    size = 0
    nanos = 0
    st = _lstat_or_none(path)
    if st is not None:
        size = st.st_size
        nanos = max(st.st_mtime_ns, 0)
    joined = "{}|{}|{}".format(display_text(path), size, nanos)
    h = sha256_for(0)
    h.update(joined.encode("utf-8"))
    return FINGERPRINT_PREFIX + h.hexdigest()[:FINGERPRINT_DIGITS]


def canonical_path(path):
    """The canonical form of `path` (links resolved); when that fails, the
    canonical parent joined with the name; else `path` unchanged."""
    # ValueError and UnicodeError: a NUL or a lone surrogate in a stored or
    # listed text; such a path resolves to nothing on disk.
    try:
        return os.path.realpath(path, strict=True)
    except (OSError, RuntimeError, ValueError, UnicodeError):
        pass
    parent, name = os.path.split(path)
    if parent and name:
        try:
            return os.path.join(os.path.realpath(parent, strict=True), name)
        except (OSError, RuntimeError, ValueError, UnicodeError):
            pass
    return path


def is_inside(path, folder):
    """Whether `path` is `folder` or lies below it, component by component."""
    try:
        return os.path.commonpath([path, folder]) == folder
    except ValueError:
        return False


def make_private_dirs(path):
    """Creates `path` and its missing parents with mode 0700. Raises OSError
    when a component exists and is not a folder."""
    path = os.path.abspath(path)
    missing = []
    probe = path
    while not os.path.isdir(probe):
        missing.append(probe)
        parent = os.path.dirname(probe)
        if parent == probe:
            break
        probe = parent
    for folder in reversed(missing):
        try:
            os.mkdir(folder, PRIVATE_DIR_MODE)
        except FileExistsError:
            if not os.path.isdir(folder):
                raise
    return path


def numbered_names(name):
    """The name, then "stem_2.ext" ... "stem_999.ext"."""
    yield name
    stem, ext = split_extension(name)
    for n in range(2, MAX_NAME_NUMBER + 1):
        yield "{}_{}.{}".format(stem, n, ext) if ext else "{}_{}".format(stem, n)


# Link errors meaning "this file system has no hard links": fall back to an
# exclusive create and a copy.
_NO_HARD_LINKS = {errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EXDEV, errno.EMLINK, errno.ENOSYS}


def _copy_exclusive(source, target):
    # O_EXCL also refuses a link at the name; the copy keeps the source's mode.
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        os.fchmod(fd, stat.S_IMODE(os.stat(source).st_mode))
        with open(source, "rb") as src:
            while True:
                chunk = src.read(READ_BLOCK)
                if not chunk:
                    break
                view = memoryview(chunk)
                while view:
                    written = os.write(fd, view)
                    view = view[written:]
        os.fsync(fd)
    except BaseException:
        os.close(fd)
        try:
            os.unlink(target)
        except OSError:
            pass
        raise
    os.close(fd)


def place_without_replacing(temp_path, final_path):
    """Gives the finished file `temp_path` the name `final_path` only if
    nothing is there: True when placed (the temporary name is gone), False
    when the name is taken (the temporary file stays). Atomic on file
    systems with hard links; elsewhere an exclusive create and a copy."""
    if not _link_or_copy_exclusive(lambda: os.link(temp_path, final_path), temp_path, final_path):
        return False
    os.unlink(temp_path)
    return True


def _link_or_copy_exclusive(link, source_path, final_path):
    """Runs `link` (a hard link of the finished file to `final_path`);
    where the file system has none, copies `source_path` there with an
    exclusive create. True when named, False when the name is taken."""
    try:
        link()
    except FileExistsError:
        return False
    except OSError as e:
        if e.errno not in _NO_HARD_LINKS:
            raise
        try:
            _copy_exclusive(source_path, final_path)
        except FileExistsError:
            return False
    return True


# Where the system shows a process's open files by number: an open file
# without a name is given one by linking its entry there.
_PROC = "/proc"
_proc_fd = None  # /proc, opened once it was seen to show this process's files
_proc_checked = False


def _proc_dir(fd):
    """/proc's descriptor, or None when it does not show the open file fd
    (not mounted, or mounted without it). Checked once; "self" is looked up
    at each use, so a forked child that inherits the descriptor still links
    its own files."""
    global _proc_fd, _proc_checked
    if not _proc_checked:
        _proc_checked = True
        try:
            proc = os.open(_PROC, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            return None
        try:
            os.stat("self/fd/{}".format(fd), dir_fd=proc)
        except OSError:
            os.close(proc)
            return None
        _proc_fd = proc
    return _proc_fd


# Errors of an open with O_TMPFILE meaning "no nameless files here" (an old
# kernel reads the flag as O_DIRECTORY): the caller takes a temporary name.
_NO_UNNAMED_FILES = {errno.EOPNOTSUPP, errno.ENOTSUP, errno.EISDIR, errno.EINVAL, errno.ENOSYS}


def create_unnamed_file(folder):
    """An open file in `folder` that has no name yet (0600), to be named by
    name_unnamed_file once it is complete; None where the system or the
    file system has no such files. One directory change instead of three
    (a temporary name made, linked and removed), and nothing to clean up:
    a file that fails midway, or whose writer is killed, never shows in
    the folder."""
    if not hasattr(os, "O_TMPFILE") or (_proc_checked and _proc_fd is None):
        return None
    try:
        fd = os.open(folder, os.O_WRONLY | os.O_TMPFILE | os.O_CLOEXEC, 0o600)
    except OSError as e:
        if e.errno in _NO_UNNAMED_FILES:
            return None
        raise
    if _proc_dir(fd) is None:
        os.close(fd)
        return None
    return fd


def name_unnamed_file(fd, final_path):
    """Gives the finished nameless file `fd` the name `final_path` only if
    nothing is there: True when named, False when the name is taken. Atomic
    where hard links are; elsewhere an exclusive create and a copy, as
    place_without_replacing."""
    source = "self/fd/{}".format(fd)
    return _link_or_copy_exclusive(
        lambda: os.link(source, final_path, src_dir_fd=_proc_fd, follow_symlinks=True),
        os.path.join(_PROC, source), final_path)


def temp_name_for(name):
    """A hidden temporary name beside `name`'s final place: import walks and
    the folder tools skip names beginning with "."."""
    return ".{}.{}.part".format(name[:20], os.urandom(6).hex())


def create_temp_file(folder, name):
    """Creates an empty temporary file in `folder` for the final name `name`
    (exclusive, 0600); returns (fd, path)."""
    while True:
        path = os.path.join(folder, temp_name_for(name))
        try:
            return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600), path
        except FileExistsError:
            continue
