"""The collection rules of the import: which files below a folder the
import review offers, and which it leaves out.

Left out: the program's own files (Tables A, B and C below), a file whose
transcript lies beside it ("{stem}_转录.md" or "{stem}_VLM转录.md"), hidden
names, kinds the import cannot take, files listed in an export manifest
(".kestrelmound-manifest.json", by path and by digest), files the lawyer
ignored, files already imported into the case, and second copies of a file
met earlier in the same walk. Online-only iCloud files (stub
".name.icloud") are offered as "cloud_only" without being downloaded, with
their quick fingerprint as digest.

Folder links are never followed (a link back to an ancestor cannot make the
walk endless, and a link to "/" cannot pull in the whole disk); file links
are followed to their target. Pipes, sockets and devices are never opened.
"""

import json
import os
import stat
from dataclasses import dataclass, field

from core.common import display_text, is_valid_text
from core.files import (
    ascii_lower,
    canonical_path,
    file_fingerprint,
    file_sha256,
    icloud_target_name,
    importable_extension,
    is_cloud_only_placeholder,
    is_regular_file,
    split_extension,
)

# Table A: folders skipped with everything inside them (work folders, page
# images, caches, deliverables, the organiser's work folder).
SKIPPED_FOLDERS = frozenset(("work", "_pages", "__pycache__", "隼丘交付", "_分类工作"))
# ... and any "05_*" folder directly inside a "97_*" folder.
SKIPPED_CHILD_PREFIX = "05_"
SKIPPED_PARENT_PREFIX = "97_"

# Table B: the program's index and log files, never offered from a folder.
SKIPPED_FILE_NAMES = frozenset((
    "README.md", "_Case_Index.md", "_Filing_Log.md", "_案件索引.md", "_事件索引.md",
    "_归位记录.md", "_整理記録.md",
))
# Table C: transcripts and reports, by ending and by beginning.
SKIPPED_NAME_ENDINGS = ("_转录.md", "_VLM转录.md")
SKIPPED_NAME_BEGINNINGS = ("归位报告_", "体检报告_", "案卷体检报告_")

# The transcripts that, lying beside a file, mark it as already transcribed.
SIBLING_TRANSCRIPT_FORMS = ("{}_转录.md", "{}_VLM转录.md")

# The export manifest the case-processing jobs leave in folders they export
# into, and the most of it that is read.
MANIFEST_NAME = ".kestrelmound-manifest.json"
MAX_MANIFEST_BYTES = 16 * 1024 * 1024

# Hashing during the walk: files up to this size are hashed until this many
# bytes in all have been hashed; a file whose size equals an imported file's
# is always hashed, and every file is when an ignore entry is a content
# digest (any file could be that one).
SMALL_FILE_BYTES = 4 * 1024 * 1024
HASH_BUDGET_BYTES = 64 * 1024 * 1024
# Files the back end's ignore list identifies by fingerprint instead of
# content (db::kMaxHashedFileBytes).
MAX_CONTENT_HASHED_BYTES = 64 * 1024 * 1024

# Why a file was left out, as the scan counts it.
SKIP_INGESTED = "ingested"
SKIP_IGNORED = "ignored"
SKIP_OWN_EXPORT = "own_export"
SKIP_DUPLICATE = "duplicate"


@dataclass
class CaseFacts:
    """What the case database says about files."""
    raw_hashes: set = field(default_factory=set)      # lower-case digests and fingerprints
    raw_sizes: set = field(default_factory=set)       # positive sizes of hashed raw files
    raw_paths: set = field(default_factory=set)       # stored paths, absolute, and their canonical forms
    # The sizes each of those paths was imported with ("" where unknown): a
    # file at a known place whose size is none of them was changed since.
    raw_path_sizes: dict = field(default_factory=dict)
    # (size, digest, import time) of each import from each of those paths.
    raw_path_imports: dict = field(default_factory=dict)
    sizes_incomplete: bool = False                    # a hashed raw file without a positive size
    ignored_hashes: set = field(default_factory=set)  # lower-case
    ignored_paths: set = field(default_factory=set)   # stored paths and their canonical forms

    @property
    def ignored_content_hash(self):
        return any(not h.startswith("meta_") for h in self.ignored_hashes)


@dataclass
class Found:
    """One file the walk offers."""
    path: str             # canonical path
    met_path: str         # the path as met in the walk (the target's name for a stub)
    file_name: str
    ext: str
    size_bytes: int
    sha256: str           # content digest, fingerprint, or ""
    cloud_only: bool
    stub_path: str = None


class ImportWalk:
    """One walk over one folder; `found` and `skipped` fill as it goes."""

    def __init__(self, facts, is_ingested_archive=None):
        self.facts = facts
        # Callback: (canonical path of a local .zip) -> bool, whether the
        # case already holds its members. Asked only for archives.
        self.is_ingested_archive = is_ingested_archive
        self.visited = set()
        self.visited_dirs = set()
        self.manifest_paths = set()
        self.manifest_hashes = set()
        self.manifests_read = set()
        self.offered_hashes = set()
        self.hashed_bytes = 0
        self.found = []
        self.skipped = {SKIP_INGESTED: 0, SKIP_IGNORED: 0, SKIP_OWN_EXPORT: 0, SKIP_DUPLICATE: 0}

    # -- the folder walk --------------------------------------------------

    def walk(self, root):
        """Walks the folder `root` (itself subject to Table A), depth first
        in listing order: a sub-folder's files are met before the next entry
        of its parent."""
        stack = [("dir", root)]
        while stack:
            kind, path = stack.pop()
            if kind == "file":
                self._file(path)
                continue
            children = []
            for entry in self._enter_folder(path):
                entry_kind = self._entry_kind(entry)
                if entry_kind is not None:
                    children.append((entry_kind, entry))
            stack.extend(reversed(children))

    def _enter_folder(self, folder):
        """The ordered entries of a folder to look at, or [] when the folder
        is skipped or cannot be listed."""
        name = os.path.basename(folder)
        parent_name = os.path.basename(os.path.dirname(folder))
        if is_valid_text(name):
            if name in SKIPPED_FOLDERS:
                return []
            if (name.startswith(SKIPPED_CHILD_PREFIX) and is_valid_text(parent_name)
                    and len(parent_name.encode("utf-8")) >= 3 and parent_name.startswith(SKIPPED_PARENT_PREFIX)):
                return []
        try:
            st = os.stat(folder)
        except OSError:
            return []
        key = (st.st_dev, st.st_ino)
        if key in self.visited_dirs:
            return []
        self.visited_dirs.add(key)
        self._read_manifest(folder)
        try:
            with os.scandir(folder) as it:
                names = []
                for entry in it:
                    n = entry.name
                    if not is_valid_text(n):
                        continue
                    if n.startswith(".") and not icloud_target_name(n):
                        continue
                    names.append(n)
        except OSError:
            return []
        # Local files before iCloud stubs, each group by name bytes.
        names.sort(key=lambda n: (icloud_target_name(n) is not None, n.encode("utf-8")))
        return [os.path.join(folder, n) for n in names]

    def _entry_kind(self, path):
        """"dir" for a real folder, "file" for anything the file steps look
        at, None for what is passed over (a link to a folder)."""
        try:
            lst = os.lstat(path)
        except OSError:
            return None
        if stat.S_ISDIR(lst.st_mode):
            return "dir"
        if stat.S_ISLNK(lst.st_mode):
            try:
                if stat.S_ISDIR(os.stat(path).st_mode):
                    return None  # folder links are not followed
            except OSError:
                pass  # a dangling link: the file steps decide
        return "file"

    # -- export manifests -------------------------------------------------

    def _read_manifest(self, folder):
        if folder in self.manifests_read:
            return
        self.manifests_read.add(folder)
        path = os.path.join(folder, MANIFEST_NAME)
        if not is_regular_file(path) or is_cloud_only_placeholder(path):
            return
        try:
            with open(path, "rb") as f:
                body = f.read(MAX_MANIFEST_BYTES + 1)
            if len(body) > MAX_MANIFEST_BYTES:
                return
            doc = json.loads(body.decode("utf-8"))
        except (OSError, ValueError, RecursionError):
            # Unreadable, not UTF-8, not JSON or nested beyond the parser:
            # not a manifest of ours.
            return
        exports = doc.get("exports") if isinstance(doc, dict) else None
        if not isinstance(exports, dict):
            return
        for rel, entry in exports.items():
            joined = os.path.join(folder, rel)
            try:
                self.manifest_paths.add(os.path.realpath(joined, strict=True))
            except (OSError, RuntimeError, ValueError, UnicodeError):
                # A name with a NUL or a lone surrogate names no file here.
                self.manifest_paths.add(joined)
            digest = entry.get("sha256") if isinstance(entry, dict) else None
            if isinstance(digest, str) and digest.strip():
                self.manifest_hashes.add(ascii_lower(digest.strip()))

    # -- the file steps ---------------------------------------------------

    def _file(self, path):
        name = os.path.basename(path)
        stub = None
        cloud_only = False
        target = icloud_target_name(name) if is_valid_text(name) else None
        if target is not None:
            stub = path
            path = os.path.join(os.path.dirname(path), target)
            cloud_only = True
            name = target
        else:
            try:
                st = os.stat(path)
            except OSError:
                st = None
            if st is None and not is_cloud_only_placeholder(path):
                return
            if st is not None and not stat.S_ISREG(st.st_mode):
                return  # a pipe, socket or device: never opened
            cloud_only = st is None

        ext = split_extension(name)[1]
        is_archive = is_valid_text(ext) and ascii_lower(ext) == "zip"
        if is_archive:
            kind = "zip"
        else:
            kind = importable_extension(path)
            if kind is None:
                return
        if name in SKIPPED_FILE_NAMES or name.endswith(SKIPPED_NAME_ENDINGS) or name.startswith(SKIPPED_NAME_BEGINNINGS):
            return
        parent = os.path.dirname(path)
        self._read_manifest(parent)

        # The walk starts from a canonical folder and never enters a folder
        # link, so only a file that is itself a link has another canonical
        # form.
        own = _lstat_or_none(path)
        canonical = path if own is not None and stat.S_ISREG(own.st_mode) else canonical_path(path)
        changed = canonical in self.facts.raw_paths and self._changed_since_import(canonical, stub)
        # A transcript beside the file marks it as transcribed, unless the
        # case imported the file from here and it has changed since: then
        # the transcript is of the old version.
        stem = split_extension(name)[0]
        if not changed:
            for form in SIBLING_TRANSCRIPT_FORMS:
                if is_regular_file(os.path.join(parent, form.format(stem))):
                    return
        if canonical in self.manifest_paths:
            self.skipped[SKIP_OWN_EXPORT] += 1
            return
        facts = self.facts
        if canonical in facts.ignored_paths or (stub is not None and stub in facts.ignored_paths):
            self.skipped[SKIP_IGNORED] += 1
            return
        if canonical in facts.raw_paths and not changed:
            self.skipped[SKIP_INGESTED] += 1
            return
        if canonical in self.visited:
            return
        self.visited.add(canonical)

        st = _lstat_or_none(stub if stub is not None else canonical)
        size = st.st_size if st is not None else 0
        shown = display_text(canonical)
        fingerprint = file_fingerprint(stub if stub is not None else shown)
        if cloud_only:
            digest = fingerprint
        elif st is None or size == 0:
            digest = ""
        elif self._should_hash(size):
            self.hashed_bytes += size
            digest = file_sha256(canonical) or ""
        else:
            digest = ""

        # The ignore list and imported files may know the file by its quick
        # fingerprint (large or unreadable files) rather than its content.
        if fingerprint in facts.ignored_hashes or (digest and digest in facts.ignored_hashes):
            self.skipped[SKIP_IGNORED] += 1
            return
        if fingerprint in facts.raw_hashes:
            self.skipped[SKIP_INGESTED] += 1
            return
        if is_archive and not cloud_only and self.is_ingested_archive and self.is_ingested_archive(canonical):
            self.skipped[SKIP_INGESTED] += 1
            return
        if digest and not self.classify_digest(digest):
            return

        self.found.append(Found(
            path=shown,
            met_path=path,
            file_name=display_text(os.path.basename(canonical)) or ("archive.zip" if is_archive else "evidence"),
            ext=kind,
            size_bytes=size,
            sha256=digest,
            cloud_only=cloud_only,
            stub_path=display_text(stub) if stub is not None else None,
        ))

    def _changed_since_import(self, canonical, stub):
        """Whether the file at a place the case knows is another version than
        every import from that place: a new version the lawyer saved over
        it, offered again so its document is replaced. Another size is
        enough; at the same size (an edit of one character for another) the
        file is read and its digest compared, but only when it was written
        or modified after its last import, so an unchanged folder is never
        read. Written: its inode change time, which every write and every
        copy sets and no copy tool carries over (cp -p, rsync -t and unzip
        put back the old mtime)."""
        sizes = self.facts.raw_path_sizes.get(canonical)
        if not sizes or "" in sizes or stub is not None:
            return False
        st = _lstat_or_none(canonical)
        if st is None or not stat.S_ISREG(st.st_mode):
            return False
        if st.st_size not in sizes:
            return True
        same_size = [i for i in self.facts.raw_path_imports.get(canonical, ()) if i[0] == st.st_size]
        digests = {d for _, d, _ in same_size if d}
        last_import = max((t for _, _, t in same_size if t is not None), default=None)
        if not digests or (last_import is not None and max(st.st_mtime, st.st_ctime) <= last_import + 1):
            return False
        digest = (file_sha256(canonical) or "").lower()
        return bool(digest) and digest not in digests

    def classify_digest(self, digest):
        """Whether a file with this digest may be offered; counts it when it
        may not, and remembers it when it may."""
        if digest in self.facts.ignored_hashes:
            self.skipped[SKIP_IGNORED] += 1
            return False
        if digest in self.facts.raw_hashes:
            self.skipped[SKIP_INGESTED] += 1
            return False
        if digest in self.manifest_hashes:
            self.skipped[SKIP_OWN_EXPORT] += 1
            return False
        if digest in self.offered_hashes:
            self.skipped[SKIP_DUPLICATE] += 1
            return False
        self.offered_hashes.add(digest)
        return True

    def _should_hash(self, size):
        facts = self.facts
        if size in facts.raw_sizes:
            return True
        known = facts.raw_hashes or facts.ignored_hashes or self.manifest_hashes or self.offered_hashes
        if known and facts.sizes_incomplete:
            return True
        if facts.ignored_content_hash:
            # Larger files are ignored by fingerprint, compared anyway.
            return size <= MAX_CONTENT_HASHED_BYTES
        if size > SMALL_FILE_BYTES:
            return False
        return self.hashed_bytes + size <= HASH_BUDGET_BYTES

    # -- after the walk ---------------------------------------------------

    def finish(self):
        """After the walk: hashes the files left unhashed that share their
        size with another unhashed file and drops the later copies (two
        equal files are never both offered), and drops files whose digest a
        manifest met later in the walk lists."""
        by_size = {}
        for f in self.found:
            if not f.sha256 and not f.cloud_only and f.size_bytes > 0:
                by_size.setdefault(f.size_bytes, []).append(f)
        shared = {id(f) for group in by_size.values() if len(group) > 1 for f in group}
        kept = []
        for f in self.found:
            if id(f) in shared:
                f.sha256 = file_sha256(f.path) or ""
                if f.sha256 and not self.classify_digest(f.sha256):
                    continue
            elif f.sha256 and f.sha256 in self.manifest_hashes:
                self.skipped[SKIP_OWN_EXPORT] += 1
                continue
            kept.append(f)
        self.found = kept


def _lstat_or_none(path):
    try:
        return os.lstat(path)
    except OSError:
        return None
