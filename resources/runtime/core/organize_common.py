"""What the organization and filing subcommands share: the case id and the
configuration document of the command line, the case's documents and pages
as they read them, document types guessed from titles, and the folder
export that never replaces or deletes a file of the lawyer's."""

import errno
import hashlib
import itertools
import json
import os
import re
import sys

from core import filing_scheme, files
from core.common import CliError, display_text, resolve_stored_path
from core.export_manifest import update_manifest

EXIT_FAILURE = 1
EXIT_USAGE = 2

COPY_BLOCK = 1024 * 1024


def _read_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


_UMASK = _read_umask()
EXCERPT_CHARS = 120


def add_case_argument(parser):
    parser.add_argument("--case-id", required=True)


def case_id_of(args):
    """The case id as given; blank is a usage error."""
    cid = args.case_id
    if not cid or not cid.strip():
        raise CliError("缺少案件 ID (--case-id)", EXIT_USAGE)
    return cid


def read_stdin_json():
    """The JSON value on standard input (None when it is empty)."""
    raw = sys.stdin.buffer.read()
    if not raw.strip():
        return None
    try:
        return json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise CliError("输入不是有效的 JSON: {}".format(e), EXIT_USAGE)


def read_stdin_object():
    doc = read_stdin_json()
    if doc is None:
        return {}
    if not isinstance(doc, dict):
        raise CliError("输入必须是 JSON 对象", EXIT_USAGE)
    return doc


def require_case(conn, case_id):
    row = conn.execute("SELECT COALESCE(security_level, 'byok') FROM cases WHERE id = ?", (case_id,)).fetchone()
    if row is None:
        raise CliError("案件不存在: {}".format(case_id), EXIT_FAILURE)
    return row[0]


def text(value):
    return value if isinstance(value, str) else ""


# Title words -> document type, first match wins; the filing scheme maps the
# types to folders.
_TITLE_TYPES = (
    (re.compile(r"授权委托书|委托书|委托代理合同"), "power_of_attorney"),
    (re.compile(r"起诉状|起诉书|仲裁申请书"), "complaint"),
    (re.compile(r"上诉状"), "appeal"),
    (re.compile(r"答辩状|答辩书"), "defense"),
    (re.compile(r"反诉状"), "counterclaim"),
    (re.compile(r"证据目录|证据清单"), "evidence_list"),
    (re.compile(r"判决书"), "judgment"),
    (re.compile(r"裁决书"), "award"),
    (re.compile(r"调解书"), "mediation"),
    (re.compile(r"裁定书"), "ruling"),
    (re.compile(r"传票"), "summons"),
    (re.compile(r"通知书"), "notice"),
    (re.compile(r"笔录"), "hearing_record"),
    (re.compile(r"代理词|代理意见|辩护词"), "opinion"),
    (re.compile(r"律师函"), "lawyer_letter"),
    (re.compile(r"合同|协议"), "contract"),
    (re.compile(r"证据"), "evidence"),
)

TYPE_LABELS = {
    "power_of_attorney": "委托书", "complaint": "起诉状", "appeal": "上诉状", "defense": "答辩状",
    "counterclaim": "反诉状", "evidence_list": "证据目录", "judgment": "判决书", "award": "裁决书",
    "mediation": "调解书", "ruling": "裁定书", "summons": "传票", "notice": "通知书",
    "hearing_record": "笔录", "opinion": "代理意见", "lawyer_letter": "律师函", "contract": "合同",
    "evidence": "证据", "other": "材料",
}


def type_of_title(title):
    for pattern, doc_type in _TITLE_TYPES:
        if pattern.search(title or ""):
            return doc_type
    return "other"


class Doc:
    __slots__ = ("id", "title", "doc_type", "raw_file_id", "file_name", "file_rel_path", "file_hash",
                 "submitting_party", "semantic_group", "semantic_summary", "semantic_diff_note", "pinned_key",
                 "canonical_title", "proof_purpose", "created_at", "page_count", "siblings", "project_path")


_DOCS = (
    "SELECT d.id, COALESCE(d.doc_title, ''), COALESCE(d.doc_type, 'other'), COALESCE(d.raw_file_id, ''), "
    "COALESCE(r.file_name, ''), COALESCE(r.file_rel_path, ''), COALESCE(r.file_hash, ''), "
    "COALESCE(d.submitting_party, ''), COALESCE(d.semantic_group, ''), COALESCE(d.semantic_summary, ''), "
    "COALESCE(d.semantic_diff_note, ''), COALESCE(d.pinned_folder_key, ''), COALESCE(d.canonical_title, ''), "
    "COALESCE(d.proof_purpose, ''), COALESCE(d.created_at, ''), "
    "COALESCE(pc.n, 0), COALESCE(sc.n, 1), COALESCE(NULLIF(r.project_path, ''), r.file_rel_path, '') "
    "FROM documents d LEFT JOIN raw_files r ON r.id = d.raw_file_id AND r.case_id = d.case_id "
    # Counted once per case, not once per document: a case of thousands.
    "LEFT JOIN (SELECT doc_id, COUNT(*) AS n FROM pages WHERE case_id = ?1 GROUP BY doc_id) pc ON pc.doc_id = d.id "
    "LEFT JOIN (SELECT raw_file_id, COUNT(*) AS n FROM documents WHERE case_id = ?1 GROUP BY raw_file_id) sc "
    "ON sc.raw_file_id = d.raw_file_id "
    "WHERE d.case_id = ?1 ORDER BY d.created_at, d.id"
)


def case_documents(conn, case_id):
    out = []
    for row in conn.execute(_DOCS, (case_id,)):
        d = Doc()
        (d.id, d.title, d.doc_type, d.raw_file_id, d.file_name, d.file_rel_path, d.file_hash, d.submitting_party,
         d.semantic_group, d.semantic_summary, d.semantic_diff_note, d.pinned_key, d.canonical_title,
         d.proof_purpose, d.created_at, d.page_count, d.siblings, d.project_path) = row
        out.append(d)
    return out


_TEXT_COLUMN = {False: "COALESCE(b.content_text, '')",
                True: "COALESCE(NULLIF(b.content_markdown, ''), b.content_text, '')"}
# The blocks documents' texts are made of; reading order is
# p.seq_page_num, b.block_index, b.rowid.
_TEXT_FROM = "FROM blocks b JOIN pages p ON p.id = b.page_id "
_TEXT_WHERE = "WHERE b.case_id = ?1 AND COALESCE(b.section_key, '') != 'layout_overview' "


def _pages_text(rows):
    """The text of (page number, block text) rows: a page's blocks one per
    line, pages separated by blank lines."""
    pages = {}
    for page_no, content in rows:
        if content:
            pages.setdefault(page_no, []).append(content)
    return "\n\n".join("\n".join(parts) for _n, parts in sorted(pages.items()))


def document_text(conn, case_id, doc_id, markdown=False):
    """The document's text in reading order, pages separated by blank lines."""
    rows = conn.execute(
        "SELECT p.seq_page_num, " + _TEXT_COLUMN[markdown] + " " + _TEXT_FROM + _TEXT_WHERE +
        "AND b.doc_id = ?2 ORDER BY p.seq_page_num, b.block_index, b.rowid", (case_id, doc_id))
    return _pages_text(rows)


def document_texts(conn, case_id, markdown=False):
    """Yields (doc_id, text) of every document of the case that has blocks,
    as document_text makes it, in the order of case_documents: one statement
    for the whole case instead of one per document, and only one document's
    text held at a time."""
    rows = conn.execute(
        "SELECT b.doc_id, p.seq_page_num, " + _TEXT_COLUMN[markdown] + " " + _TEXT_FROM +
        "JOIN documents d ON d.id = b.doc_id AND d.case_id = ?1 " + _TEXT_WHERE +
        "ORDER BY d.created_at, d.id, p.seq_page_num, b.block_index, b.rowid", (case_id,))
    for doc_id, group in itertools.groupby(rows, key=lambda r: r[0]):
        yield doc_id, _pages_text((r[1], r[2]) for r in group)


class CaseTexts:
    """The texts of a case's documents asked for in the order of
    case_documents, read through document_texts; a document asked for out of
    that order (or without blocks) is read by itself."""

    def __init__(self, conn, case_id, markdown=False):
        self._conn, self._case_id, self._markdown = conn, case_id, markdown
        self._rows = document_texts(conn, case_id, markdown)
        self._next = next(self._rows, None)

    def text(self, doc_id):
        if self._next is not None and self._next[0] == doc_id:
            body = self._next[1]
            self._next = next(self._rows, None)
            return body
        return document_text(self._conn, self._case_id, doc_id, self._markdown)


def excerpt(value, limit=EXCERPT_CHARS):
    return " ".join((value or "").split())[:limit]


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(COPY_BLOCK), b""):
            h.update(chunk)
    return h.hexdigest()


# Files are placed by a few child processes while the export goes on
# through the case: copying and hashing the originals and writing every
# transcript are most of an export's work, and one process does it one file
# at a time (threads would wait on each other for the interpreter). Six and
# the export's own process: on a case of 1,000 originals of 256 KiB, four
# took 200 ms in all and six 180 ms; eight gained little more.
COPY_PROCESSES = min(6, os.cpu_count() or 1) if hasattr(os, "fork") else 0

# A transcript longer than this is written by the export's own process: a
# job must fit whole into one message of the job socket, whose send buffer
# the system bounds (about 208 KiB by default on Linux).
WRITE_JOB_BYTES = 64 * 1024


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


_BUFFER = bytearray(COPY_BLOCK)


def _copy_hashed(source, fd):
    """Copies `source` into `fd` through one buffer, hashing the very bytes
    it writes; returns their SHA-256."""
    view = memoryview(_BUFFER)
    h = hashlib.sha256()
    src = os.open(source, os.O_RDONLY | os.O_CLOEXEC)
    try:
        while True:
            n = os.readv(src, [_BUFFER])
            if not n:
                break
            h.update(view[:n])
            _write_all(fd, view[:n])
    finally:
        os.close(src)
    return h.hexdigest()


def _write_hashed(data, fd):
    _write_all(fd, data)
    return hashlib.sha256(data).hexdigest()


def _filler(source, data):
    """fill(fd) -> digest of a job: the copy of `source`, or else `data`."""
    if source is None:
        return lambda fd: _write_hashed(data, fd)
    return lambda fd: _copy_hashed(source, fd)


def _digest_of(source, data):
    """The SHA-256 of what a job would write, writing nothing."""
    return hashlib.sha256(data).hexdigest() if source is None else sha256_file(source)


def _holds(path, source, data):
    """Whether the file at `path` holds what a job would write (the copy of
    `source`, else `data`): same size, then same digest."""
    try:
        size = len(data) if source is None else os.path.getsize(source)
        return os.path.getsize(path) == size and sha256_file(path) == _digest_of(source, data)
    except OSError:
        return False


# A job as the parent sends it: six NUL-ended fields (index, rel, folder,
# source, "1" when the folder is new or "", the length of the bytes to
# write), then those bytes. A job with a source copies it and carries no
# bytes; one without writes its bytes. Paths hold no NUL. A message of the
# job socket holds a few whole jobs.
_JOB_FIELDS = 6
# Jobs sent in one message: each message wakes a child, which costs the
# export about as much as placing a small file; a few jobs are still a
# small share of an export, so the children stay evenly busy.
JOBS_PER_MESSAGE = 8
# The longest message: a full batch of jobs, or one job of a transcript as
# long as a job may carry and three paths.
_JOB_MESSAGE_BYTES = 2 * WRITE_JOB_BYTES + 3 * 4096 + 64


def _job(index, rel, folder, source, fresh, data):
    fields = (str(index), rel, folder, source or "", "1" if fresh else "", str(len(data)))
    return b"".join(os.fsencode(f) + b"\0" for f in fields) + data


def _parse_jobs(message):
    """Yields (index, rel, folder, source or None, fresh, data) of each job
    of one message."""
    at = 0
    while at < len(message):
        fields = []
        for _ in range(_JOB_FIELDS):
            end = message.index(b"\0", at)
            fields.append(os.fsdecode(message[at:end]))
            at = end + 1
        index, rel, folder, source, fresh, size = fields
        data = message[at:at + int(size)]
        at += int(size)
        yield int(index), rel, folder, source or None, fresh == "1", data


class _Copiers:
    """Child processes placing files for a FolderExport. The jobs go out on
    one datagram socket that every child receives from, a few whole jobs
    per message, so whichever child is free takes the next ones: a child
    the machine holds back delays only the jobs it has, not a fixed share
    of the export. When the queue is full the export's own process places
    the jobs it was about to send, instead of waiting. Each child answers
    one JSON line per job on its own pipe. A child that fails a job skips
    every job it receives after it, so the queue empties soon; `outcomes`
    waits for every child and raises the error of the first failed job."""

    def __init__(self, export, processes):
        self._export = export
        self._processes = processes
        self._children = []  # [pid, answer pipe, answers read]
        self._jobs = None  # (the parent's end, the children's end)
        self._sent = 0
        self._batch = []  # [(message bytes, job)] not sent yet
        self._batch_bytes = 0

    def submit(self, slot, rel, folder, source, fresh, data=b""):
        """Queues placing rel as job `slot`; False when the job is too long
        for a message (the caller places it itself)."""
        job = (slot, rel, folder, source, fresh, data)
        message = _job(*job)
        if len(message) > _JOB_MESSAGE_BYTES:
            return False
        if self._batch_bytes + len(message) > _JOB_MESSAGE_BYTES:
            self._flush()
        self._batch.append((message, job))
        self._batch_bytes += len(message)
        if len(self._batch) >= JOBS_PER_MESSAGE:
            self._flush()
        return True

    def _flush(self):
        if not self._batch:
            return
        batch, self._batch, self._batch_bytes = self._batch, [], 0
        if self._jobs is None:
            import socket  # only an export with children needs it

            self._jobs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            self._jobs[0].setblocking(False)
        if len(self._children) < self._processes:
            self._start()
        try:
            self._jobs[0].send(b"".join(message for message, _job in batch))
            self._sent += len(batch)
            return
        except BlockingIOError:
            pass
        # The children have enough to do: read their answers so far (so
        # none waits on a full pipe) and place these here.
        for child in self._children:
            self._drain(child)
        for _message, job in batch:
            try:
                self._export._place_at(*job)
            except BaseException:
                # The export fails here: the children are stopped and waited
                # for first, so none goes on placing files after the error.
                self._end_children()
                raise

    def _end_children(self):
        """Drops the jobs still queued, ends the queue and waits for every
        child, after a failure in this process."""
        import socket

        if self._jobs is not None:
            while True:
                try:
                    self._jobs[1].recv(_JOB_MESSAGE_BYTES, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
            for end in self._jobs:
                end.close()
            self._jobs = None
        for pid, answers_r, _got in self._children:
            os.set_blocking(answers_r, True)
            while os.read(answers_r, 65536):
                pass
            os.close(answers_r)
            os.waitpid(pid, 0)
        self._children = []
        self._sent = 0

    def _start(self):
        answers_r, answers_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                os.close(answers_r)
                self._jobs[0].close()
                for other in self._children:
                    os.close(other[1])
                self._serve(self._jobs[1], answers_w)
                status = 0
            finally:
                os._exit(status)
        os.close(answers_w)
        os.set_blocking(answers_r, False)
        self._children.append([pid, answers_r, bytearray()])

    def _serve(self, jobs, answers_fd):
        failed = False
        while True:
            message = jobs.recv(_JOB_MESSAGE_BYTES)
            if not message:
                break
            answers = []
            for index, rel, folder, source, fresh, data in _parse_jobs(message):
                if failed:
                    break
                try:
                    outcome, digest = self._export._settle(rel, folder, source, data, fresh)
                    answers.append([index, outcome, digest])
                except OSError as e:
                    failed = True
                    answers.append([index, "error", e.errno, e.strerror, e.filename, e.filename2])
            if answers:
                _write_all(answers_fd, "".join(json.dumps(a) + "\n" for a in answers).encode("utf-8"))
        jobs.close()
        os.close(answers_fd)

    @staticmethod
    def _drain(child):
        # Read as the answers come, so a child never waits on a full pipe.
        while True:
            try:
                chunk = os.read(child[1], 65536)
            except BlockingIOError:
                return
            if not chunk:
                return
            child[2].extend(chunk)

    def outcomes(self):
        """{slot: (outcome, digest)} of every job the children placed."""
        answers = {}
        broken = False
        failure = None  # (slot, error) of a job this process took from the queue
        self._flush()
        if self._jobs is not None:
            failure = self._help()
            # The children see the end of the queue once both ends the
            # parent holds are closed.
            for end in self._jobs:
                end.close()
            self._jobs = None
        for pid, answers_r, got in self._children:
            os.set_blocking(answers_r, True)
            while True:
                chunk = os.read(answers_r, 65536)
                if not chunk:
                    break
                got.extend(chunk)
            os.close(answers_r)
            _pid, status = os.waitpid(pid, 0)
            broken = broken or status != 0
            for line in got.decode("utf-8").splitlines():
                answer = json.loads(line)
                answers[answer[0]] = answer[1:]
        self._children = []
        failed = sorted(i for i, a in answers.items() if a[0] == "error")
        if failure is not None and (not failed or failure[0] < failed[0]):
            raise failure[1]
        if failed:
            _error, code, message, filename, filename2 = answers[failed[0]]
            raise OSError(code, message, filename, None, filename2)
        sent, self._sent = self._sent, 0
        if broken or len(answers) != sent:
            raise OSError(errno.EIO, "复制原件的子进程意外退出")
        return {slot: (a[0], a[1]) for slot, a in answers.items()}

    def _help(self):
        """Places jobs still queued in this process until the queue is empty
        (the children go on with theirs), instead of waiting for the last
        child; returns (slot, error) of the first that failed, or None."""
        import socket

        while True:
            try:
                message = self._jobs[1].recv(_JOB_MESSAGE_BYTES, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return None
            for job in _parse_jobs(message):
                self._sent -= 1
                try:
                    self._export._place_at(*job)
                except OSError as e:
                    return job[0], e


class FolderExport:
    """Writes files into a target folder without ever replacing one that is
    not ours: a path the folder's manifest lists with the digest the file
    still has is ours and may be rewritten; any other existing file is the
    lawyer's and is reported under `conflicts`, untouched. Every file is
    written without a name (or under a temporary one) and named once it is
    complete; nothing is ever deleted. The manifest, rewritten at the end
    through a temporary name and a rename, lists what was written.
    Files are placed by child processes (_Copiers); `finish` waits for them
    and records every file in the order it was given."""

    def __init__(self, target, manifest_extra=None):
        if not target or not target.strip() or "\x00" in target:
            raise CliError("目标文件夹无效", EXIT_USAGE)
        if not os.path.isabs(target):
            raise CliError("目标文件夹必须是绝对路径: {}".format(display_text(target)), EXIT_USAGE)
        self.root = os.path.normpath(target)
        if os.path.exists(self.root) and not os.path.isdir(self.root):
            raise CliError("目标不是文件夹: {}".format(display_text(self.root)), EXIT_FAILURE)
        self.created_dirs = []
        self.conflicts = []
        self.written = []
        self.unchanged = []
        self.manifest = filing_scheme.read_manifest(self.root)
        exports = self.manifest.get("exports")
        self.exports = dict(exports) if isinstance(exports, dict) else {}
        self.recorded = {}
        self.manifest_extra = manifest_extra or {}
        self.taken = set()
        self._dirs = set()  # folders known to be there
        self._made = set()  # folders this export made
        # The files given, in order, and (outcome, digest) of each placed
        # here; a copy's is None until its copier answers.
        self._placed = []
        self._settled = []
        self._copiers = _Copiers(self, COPY_PROCESSES) if COPY_PROCESSES > 1 else None
        self.ensure_dir("")

    def ensure_dir(self, rel):
        path = os.path.join(self.root, rel) if rel else self.root
        if rel in self._dirs:
            return path
        if os.path.isdir(path):
            self._dirs.add(rel)
            return path
        if os.path.lexists(path):
            raise CliError("无法创建文件夹（同名文件已存在）: {}".format(display_text(path)), EXIT_FAILURE)
        parent = os.path.dirname(rel)
        if rel and parent:
            self.ensure_dir(parent)
        os.makedirs(path, exist_ok=True)
        self.created_dirs.append(display_text(rel) if rel else ".")
        self._dirs.add(rel)
        self._made.add(rel)
        return path

    def unique_rel(self, folder, name):
        """`folder/name`, or `folder/stem_2.ext`… when another file of this
        export already took that name."""
        stem, ext = os.path.splitext(name)
        n = 1
        while True:
            candidate = os.path.join(folder, name if n == 1 else "{}_{}{}".format(stem, n, ext))
            if candidate not in self.taken:
                self.taken.add(candidate)
                return candidate
            n += 1

    def _ours(self, rel, path):
        entry = self.exports.get(rel.replace(os.sep, "/"))
        if not isinstance(entry, dict) or not isinstance(entry.get("sha256"), str):
            return None
        try:
            current = sha256_file(path)
        except OSError:
            return None
        return current if current == entry["sha256"].strip().lower() else None

    def _settle(self, rel, folder, source, data, fresh):
        """Writes rel, the copy of `source` or else `data`, through a
        nameless file (where the file system has none, or to replace our
        own file, a temporary name) and gives it its name unless a file of
        the lawyer's is there; returns ("written" | "unchanged" |
        "conflict", digest). In a `fresh` folder (made by this export)
        nothing of the lawyer's can be there but what appears meanwhile,
        which the placing refuses anyway."""
        final = os.path.join(self.root, rel)
        ours = None
        if not fresh and os.path.lexists(final):
            plain = os.path.isfile(final) and not os.path.islink(final)
            ours = self._ours(rel, final) if plain else None
            if ours is None:
                # A file holding exactly these bytes is no conflict: it is what
                # an export killed before its manifest left, or the lawyer's
                # copy of the same file; it is taken as this export's own.
                if plain and _holds(final, source, data):
                    return "unchanged", _digest_of(source, data)
                return "conflict", None
            if _digest_of(source, data) == ours:
                # Our own file, already holding these bytes: nothing to write.
                return "unchanged", ours
        fill = _filler(source, data)
        if ours is None:
            unnamed = files.create_unnamed_file(folder)
            if unnamed is not None:
                try:
                    os.fchmod(unnamed, 0o666 & ~_UMASK)
                    digest = fill(unnamed)
                    # A file that appeared meanwhile is never replaced.
                    placed = files.name_unnamed_file(unnamed, final)
                finally:
                    os.close(unnamed)
                return ("written", digest) if placed else ("conflict", None)
        fd, tmp = files.create_temp_file(folder, os.path.basename(rel))
        try:
            try:
                os.fchmod(fd, 0o666 & ~_UMASK)
                digest = fill(fd)
            finally:
                os.close(fd)
            if ours == digest:
                os.unlink(tmp)
                return "unchanged", digest
            if ours is not None:
                # Our own earlier export, unchanged since: replaced at once.
                os.replace(tmp, final)
                return "written", digest
            if files.place_without_replacing(tmp, final):
                return "written", digest
            # A file appeared meanwhile: it is never replaced.
            os.unlink(tmp)
            return "conflict", None
        except BaseException:
            if os.path.lexists(tmp):
                os.unlink(tmp)
            raise

    def write_bytes(self, rel, data):
        self._place(rel, None, data)

    def copy_file(self, rel, source):
        self._place(rel, source, b"")

    def _place(self, rel, source, data):
        folder = self.ensure_dir(os.path.dirname(rel))
        fresh = os.path.dirname(rel) in self._made
        slot = len(self._placed)
        self._placed.append(rel)
        self._settled.append(None)
        if (self._copiers is not None and (source is not None or len(data) <= WRITE_JOB_BYTES) and
                self._copiers.submit(slot, rel, folder, source, fresh, b"" if source is not None else data)):
            return
        try:
            self._place_at(slot, rel, folder, source, fresh, data)
        except BaseException:
            # As for a job placed here when the queue is full: no child
            # goes on placing files once the error is raised.
            if self._copiers is not None:
                self._copiers._end_children()
            raise

    def _place_at(self, slot, rel, folder, source, fresh, data):
        self._settled[slot] = self._settle(rel, folder, source, data, fresh)

    def _record_placements(self):
        copied = self._copiers.outcomes() if self._copiers is not None else {}
        for slot, (rel, settled) in enumerate(zip(self._placed, self._settled)):
            outcome, digest = settled if settled is not None else copied[slot]
            key = rel.replace(os.sep, "/")
            if outcome == "conflict":
                self.conflicts.append({"path": display_text(key), "reason": "exists_not_ours"})
                continue
            (self.unchanged if outcome == "unchanged" else self.written).append(rel)
            self.exports[key] = self.recorded[key] = {"sha256": digest}
        self._placed = []
        self._settled = []

    def finish(self):
        self._record_placements()
        # Merged into the manifest as it is now, under its lock: entries
        # another export added into this folder meanwhile stay listed.
        def change(doc):
            doc.update(self.manifest_extra)
            doc["exports"].update(self.recorded)
        update_manifest(self.root, change, 0o666 & ~_UMASK)

    def answer(self, exported_docs, **extra):
        out = {"status": "conflicts" if self.conflicts else "ok", "target_dir": display_text(self.root),
               "created_dirs": self.created_dirs, "exported_docs": exported_docs, "conflicts": self.conflicts,
               "written_files": len(self.written), "unchanged_files": len(self.unchanged),
               "manifest_path": display_text(os.path.join(self.root, filing_scheme.MANIFEST_NAME))}
        out.update(extra)
        return out


def source_path(doc, vault):
    """The original file of a document, when it is a regular file."""
    path = resolve_stored_path(doc.file_rel_path, vault)
    return path if path and os.path.isfile(path) else None
