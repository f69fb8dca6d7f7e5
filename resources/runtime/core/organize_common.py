"""What the organization and filing subcommands share: the case id and the
configuration document of the command line, the case's documents and pages
as they read them, document types guessed from titles, and the folder
export that never replaces or deletes a file of the lawyer's."""

import hashlib
import json
import os
import re
import sys

from core import filing_scheme, files
from core.common import CliError, display_text, resolve_stored_path
from core.redaction import update_manifest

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
                 "canonical_title", "proof_purpose", "created_at", "page_count", "siblings")


_DOCS = (
    "SELECT d.id, COALESCE(d.doc_title, ''), COALESCE(d.doc_type, 'other'), COALESCE(d.raw_file_id, ''), "
    "COALESCE(r.file_name, ''), COALESCE(r.file_rel_path, ''), COALESCE(r.file_hash, ''), "
    "COALESCE(d.submitting_party, ''), COALESCE(d.semantic_group, ''), COALESCE(d.semantic_summary, ''), "
    "COALESCE(d.semantic_diff_note, ''), COALESCE(d.pinned_folder_key, ''), COALESCE(d.canonical_title, ''), "
    "COALESCE(d.proof_purpose, ''), COALESCE(d.created_at, ''), "
    "COALESCE(pc.n, 0), COALESCE(sc.n, 1) "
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
         d.proof_purpose, d.created_at, d.page_count, d.siblings) = row
        out.append(d)
    return out


def document_text(conn, case_id, doc_id, markdown=False):
    """The document's text in reading order, pages separated by blank lines."""
    column = "COALESCE(NULLIF(b.content_markdown, ''), b.content_text, '')" if markdown else "COALESCE(b.content_text, '')"
    rows = conn.execute(
        "SELECT p.seq_page_num, " + column + " FROM blocks b JOIN pages p ON p.id = b.page_id "
        "WHERE b.case_id = ?1 AND b.doc_id = ?2 AND COALESCE(b.section_key, '') != 'layout_overview' "
        "ORDER BY p.seq_page_num, b.block_index, b.rowid", (case_id, doc_id))
    pages = {}
    for page_no, content in rows:
        if content:
            pages.setdefault(page_no, []).append(content)
    return "\n\n".join("\n".join(parts) for _n, parts in sorted(pages.items()))


def excerpt(value, limit=EXCERPT_CHARS):
    return " ".join((value or "").split())[:limit]


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(COPY_BLOCK), b""):
            h.update(chunk)
    return h.hexdigest()


class FolderExport:
    """Writes files into a target folder without ever replacing one that is
    not ours: a path the folder's manifest lists with the digest the file
    still has is ours and may be rewritten; any other existing file is the
    lawyer's and is reported under `conflicts`, untouched. Every file goes
    through a temporary name and a rename; nothing is ever deleted. The
    manifest, rewritten at the end the same way, lists what was written."""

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
        self.ensure_dir("")

    def ensure_dir(self, rel):
        path = os.path.join(self.root, rel) if rel else self.root
        if os.path.isdir(path):
            return path
        if os.path.lexists(path):
            raise CliError("无法创建文件夹（同名文件已存在）: {}".format(display_text(path)), EXIT_FAILURE)
        parent = os.path.dirname(rel)
        if rel and parent:
            self.ensure_dir(parent)
        os.makedirs(path, exist_ok=True)
        self.created_dirs.append(display_text(rel) if rel else ".")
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

    def _conflict(self, rel):
        self.conflicts.append({"path": display_text(rel.replace(os.sep, "/")), "reason": "exists_not_ours"})
        return False

    def _place(self, rel, fill):
        """Writes through a temporary file filled by fill(f) -> digest, then
        gives it the name rel unless a file of the lawyer's is there."""
        final = os.path.join(self.root, rel)
        folder = self.ensure_dir(os.path.dirname(rel))
        ours = None
        if os.path.lexists(final):
            ours = self._ours(rel, final) if os.path.isfile(final) and not os.path.islink(final) else None
            if ours is None:
                return self._conflict(rel)
        fd, tmp = files.create_temp_file(folder, os.path.basename(rel))
        try:
            os.fchmod(fd, 0o666 & ~_UMASK)
            with os.fdopen(fd, "wb") as f:
                digest = fill(f)
            if ours == digest:
                os.unlink(tmp)
                self.unchanged.append(rel)
            elif ours is not None:
                # Our own earlier export, unchanged since: replaced at once.
                os.replace(tmp, final)
                self.written.append(rel)
            elif files.place_without_replacing(tmp, final):
                self.written.append(rel)
            else:
                # A file appeared meanwhile: it is never replaced.
                os.unlink(tmp)
                return self._conflict(rel)
        except BaseException:
            if os.path.lexists(tmp):
                os.unlink(tmp)
            raise
        self.exports[rel.replace(os.sep, "/")] = self.recorded[rel.replace(os.sep, "/")] = {"sha256": digest}
        return True

    def write_bytes(self, rel, data):
        def fill(f):
            f.write(data)
            return hashlib.sha256(data).hexdigest()
        return self._place(rel, fill)

    def copy_file(self, rel, source):
        def fill(f):
            h = hashlib.sha256()
            with open(source, "rb") as src:
                while True:
                    chunk = src.read(COPY_BLOCK)
                    if not chunk:
                        break
                    h.update(chunk)
                    f.write(chunk)
            return h.hexdigest()
        return self._place(rel, fill)

    def finish(self):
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
