"""filing-finalize-incremental: finishes an incremental sync of a case's
filing folder: new documents are moved into their numbered folders and the
transcripts they lack are written beside them.

    core.cli --db <db> --vault-root <vault> filing-finalize-incremental --case-id <id> [--target-dir <dir>]

The filing folder is --target-dir when given, else the case's filing folder
(inside the offline mirror when only that is there). A raw file of the case
is found there by its project path (where the lawyer put it), else by its
stored path.

Moving: only in a filing folder that holds the numbered scheme (a numbered
top folder, or the export's manifest naming a profile). A raw file lying in
it outside every numbered top folder, still holding the bytes it was
imported with, goes into the numbered folder its first document is filed
under (core.filing's proposal: pinned folder, type, title words), under its
own name, with a transcript of the lawyer's beside it. Nothing is ever
replaced or deleted: a name taken in the target is judged again (the same
bytes already there: the file stays where it is; other content: the next
free "name_2.ext"). The raw file's project path (and its stored path when
that was the same) follows the file in the same step; when the database
cannot be written the file is moved back.

Transcripts: for every raw file of the case inside the filing folder that
has neither "{stem}_转录.md" nor "{stem}_VLM转录.md" beside it,
"{stem}_转录.md" is written from the text blocks of the raw file's
documents (documents in page order, a heading per page, blocks in order). A
raw file whose documents hold no text yet gets none, so a later run can
still write it. The file is written under a temporary name and then given
its name only if that is still free: a transcript the lawyer has is never
replaced.

Prints {"filing_dir": <folder text or null>, "moved_files": <files moved>,
"exported_docs": <transcripts written>, "needs_split_bundles": [],
"moved": [{"raw_file_id", "from", "to"}]}; no filing folder gives null and
zeros. A failure prints one line on standard error and exits 1.
"""

import os
import sqlite3
import sys

from core import filing_scheme
from core.case_folders import read_case_folders
from core.common import (answer_from_readonly_db, connect_for_writing, display_text, resolve_stored_path,
                         vault_root)
from core.files import (canonical_path, create_temp_file, file_sha256, is_inside, numbered_names,
                        place_without_replacing, split_extension)
from core.filing import target_key
from core.import_walk import SIBLING_TRANSCRIPT_FORMS
from core.ingest import stored_path
from core.organize_common import case_documents

# Exit code of every handled failure (the back end shows the stderr line).
EXIT_FAILURE = 1

# The transcript written, and the page heading inside it.
TRANSCRIPT_FORM = SIBLING_TRANSCRIPT_FORMS[0]
PAGE_HEADING = "## 第 {} 页"

# Its standard error is shown to the lawyer: a crash is one line, no traceback.
CRASH_LABEL = "增量归位内部错误"


# The raw files of the case with their documents; `place` is where the
# lawyer has the file (project path, else stored path).
_DOCUMENTS = (
    "SELECT d.id, d.doc_title, d.raw_file_id, COALESCE(NULLIF(r.project_path, ''), r.file_rel_path), "
    "r.file_rel_path, r.project_path, r.file_hash "
    "FROM documents d JOIN raw_files r ON r.id = d.raw_file_id "
    "WHERE d.case_id = ? AND r.case_id = ? "
    "ORDER BY r.id, COALESCE(d.page_start, 0), d.created_at, d.id"
)
# The same for a database the back end has not migrated yet.
_DOCUMENTS_WITHOUT_PROJECT = _DOCUMENTS.replace("COALESCE(NULLIF(r.project_path, ''), r.file_rel_path)",
                                                "r.file_rel_path").replace("r.project_path,", "NULL,")


class RawFile:
    __slots__ = ("id", "place", "stored", "project", "digest", "docs")

    def __init__(self, raw_id, place, stored, project, digest):
        self.id, self.place, self.stored, self.project, self.digest = raw_id, place, stored, project, digest
        self.docs = []


# Blocks of one document in reading order; blocks without a page come last.
_BLOCKS = (
    "SELECT p.seq_page_num, b.content_text FROM blocks b LEFT JOIN pages p ON p.id = b.page_id "
    "WHERE b.doc_id = ? "
    "ORDER BY p.seq_page_num IS NULL, p.seq_page_num, b.block_index, b.rowid"
)


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--target-dir")


def document_text(conn, doc_id):
    """The document's blocks as Markdown lines, a heading before each page;
    "" when no block holds text."""
    lines = []
    page = object()
    any_text = False
    for seq, text in conn.execute(_BLOCKS, (doc_id,)):
        if not isinstance(text, str) or not text.strip():
            continue
        if seq != page:
            page = seq
            if seq is not None:
                lines.append(PAGE_HEADING.format(seq))
                lines.append("")
        lines.append(text.strip())
        lines.append("")
        any_text = True
    return "\n".join(lines) if any_text else ""


def transcript_body(conn, docs):
    parts = []
    for doc_id, title in docs:
        text = document_text(conn, doc_id)
        if not text:
            continue
        heading = title.strip() if isinstance(title, str) and title.strip() else doc_id
        parts.append("# {}\n\n{}".format(heading, text))
    return "\n".join(parts).rstrip("\n") + "\n" if parts else ""


def write_new_file(folder, name, body):
    """Writes `body` as `folder/name` only if no entry of that name exists;
    returns whether it was written."""
    fd, temp = create_temp_file(folder, name)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(body.encode("utf-8"))
            f.flush()
            os.fsync(f.fileno())
        placed = place_without_replacing(temp, os.path.join(folder, name))
    finally:
        if os.path.lexists(temp):
            os.unlink(temp)
    return placed


def _has_transcript(folder, stem):
    return any(os.path.lexists(os.path.join(folder, form.format(stem))) for form in SIBLING_TRANSCRIPT_FORMS)


def raw_files(conn, case_id):
    """The case's raw files in id order, each with its (doc id, title)."""
    columns = {row[1] for row in conn.execute("PRAGMA table_info(raw_files)")}
    sql = _DOCUMENTS if "project_path" in columns else _DOCUMENTS_WITHOUT_PROJECT
    by_raw, order = {}, []
    for doc_id, title, raw_id, place, stored, project, digest in conn.execute(sql, (case_id, case_id)).fetchall():
        if raw_id not in by_raw:
            by_raw[raw_id] = RawFile(raw_id, place, stored, project, digest)
            order.append(by_raw[raw_id])
        by_raw[raw_id].docs.append((doc_id, title))
    return order, "project_path" in columns


# -- Moving new documents into their numbered folders ---------------------------


class Scheme:
    """The numbered folders of a filing folder: the ones there, and the
    names of the template's folders that are missing."""

    def __init__(self, filing, profile, lang):
        self.filing = filing
        self.names = dict(filing_scheme.folders(profile, lang))
        self.present = {}
        try:
            entries = sorted(os.listdir(filing))
        except OSError:
            entries = []
        for key, names in filing_scheme.numbered(entries).items():
            dirs = [n for n in names if os.path.isdir(os.path.join(filing, n)) and not os.path.islink(
                os.path.join(filing, n))]
            if dirs:
                self.present[key] = dirs[0]

    def holds_scheme(self, manifest):
        return bool(self.present) or bool(manifest.get("filing_profile"))

    def top_folder_is_numbered(self, path):
        first = os.path.relpath(path, self.filing).split(os.sep)[0]
        return first in self.present.values() or bool(filing_scheme.numbered([first]))

    def folder(self, key):
        """The folder for `key`, made when the filing folder lacks it."""
        key = key if key in self.names else filing_scheme.OTHER_FOLDER
        name = self.present.get(key) or self.names[key]
        path = os.path.join(self.filing, name)
        if not os.path.isdir(path):
            os.mkdir(path, 0o755)
            self.present[key] = name
        return path


def _move_without_replacing(source, folder, name, digest):
    """Moves `source` into `folder` under `name`, or the first free numbered
    name; returns the new path, or None when the same bytes are already
    there under one of those names (the file is left where it is)."""
    for candidate in numbered_names(name):
        target = os.path.join(folder, candidate)
        if os.path.lexists(target):
            if os.path.isfile(target) and not os.path.islink(target) and file_sha256(target) == digest:
                return None
            continue
        if place_without_replacing(source, target):
            return target
    return None


def _sibling_transcripts(folder, stem):
    return [form.format(stem) for form in SIBLING_TRANSCRIPT_FORMS
            if os.path.isfile(os.path.join(folder, form.format(stem)))]


def move_new_documents(db_path, raws, has_project_column, filing, root, docs_by_id, profile):
    """Moves the raw files lying outside the numbered folders into them;
    returns the list of moves."""
    manifest = filing_scheme.read_manifest(filing)
    profile = manifest.get("filing_profile") or profile
    scheme = Scheme(filing, profile, manifest.get("filing_lang"))
    if not scheme.holds_scheme(manifest):
        return []
    canonical_root = canonical_path(root)
    moved = []
    for raw in raws:
        path = resolve_stored_path(raw.place, root)
        if path is None:
            continue
        path = canonical_path(path)
        if not is_inside(path, filing) or path == filing or scheme.top_folder_is_numbered(path):
            continue
        if not os.path.isfile(path) or os.path.islink(path):
            continue
        if not raw.digest or file_sha256(path) != raw.digest.strip().lower():
            continue  # changed since it was imported: the next import judges it
        doc = docs_by_id.get(raw.docs[0][0])
        if doc is None:
            continue
        try:
            folder = scheme.folder(target_key(doc, profile, None))
            folder_now, name = os.path.split(path)
            target = _move_without_replacing(path, folder, name, raw.digest.strip().lower())
        except OSError as e:
            sys.stderr.write("归位文件失败 {}: {}\n".format(display_text(path), e.strerror or e))
            continue
        if target is None:
            continue
        new_place = stored_path(target, canonical_root)
        if not _record_move(db_path, raw, new_place, has_project_column):
            # The database still names the old place: the file goes back there.
            try:
                place_without_replacing(target, path)
            except OSError:
                pass
            sys.stderr.write("归位文件失败 {}: 无法更新案件数据库\n".format(display_text(path)))
            continue
        stem = split_extension(name)[0]
        new_stem = split_extension(os.path.basename(target))[0]
        for transcript in _sibling_transcripts(folder_now, stem):
            try:
                _move_without_replacing(os.path.join(folder_now, transcript), folder,
                                        transcript.replace(stem, new_stem, 1), file_sha256(
                                            os.path.join(folder_now, transcript)))
            except OSError:
                pass  # the document moved; its transcript stays and is found by the audit
        moved.append({"raw_file_id": raw.id, "from": display_text(os.path.relpath(path, filing)),
                      "to": display_text(os.path.relpath(target, filing))})
        raw.place = new_place
    return moved


def _record_move(db_path, raw, new_place, has_project_column):
    """Points the raw file's project path (and its stored path when that was
    the project file too) at the new place; False when that failed."""
    try:
        conn = connect_for_writing(db_path)
    except sqlite3.Error:
        return False
    try:
        conn.execute("BEGIN IMMEDIATE")
        if has_project_column:
            conn.execute("UPDATE raw_files SET project_path = ?1, "
                         "file_rel_path = CASE WHEN file_rel_path = ?2 THEN ?1 ELSE file_rel_path END WHERE id = ?3", (new_place, raw.place, raw.id))
        else:
            conn.execute("UPDATE raw_files SET file_rel_path = ?1 WHERE id = ?2", (new_place, raw.id))
        conn.execute("COMMIT")
        return True
    except sqlite3.Error:
        if conn.in_transaction:
            conn.execute("ROLLBACK")
        return False
    finally:
        conn.close()


# -- The run ----------------------------------------------------------------------


def finalize(conn, db_path, case_id, root, target_dir):
    """The finalisation's answer; `conn` reads, each move writes through a
    connection of its own."""
    folders = read_case_folders(conn, case_id, EXIT_FAILURE)
    if target_dir is not None and target_dir.strip():
        folder_text = target_dir.strip()
        filing = os.path.realpath(folder_text) if os.path.isdir(folder_text) else None
    else:
        folder_text = folders.filing_dir
        filing = folders.filing_folder()
    result = {"filing_dir": None, "moved_files": 0, "exported_docs": 0, "needs_split_bundles": [], "moved": []}
    if filing is None:
        return result
    result["filing_dir"] = display_text(folder_text)

    raws, has_project_column = raw_files(conn, case_id)
    docs_by_id = {d.id: d for d in case_documents(conn, case_id)}
    profile_row = conn.execute("SELECT filing_profile FROM cases WHERE id = ?", (case_id,)).fetchone()
    profile = profile_row[0] if profile_row else None

    result["moved"] = move_new_documents(db_path, raws, has_project_column, filing, root, docs_by_id, profile)
    result["moved_files"] = len(result["moved"])

    for raw in raws:
        path = resolve_stored_path(raw.place, root)
        if path is None:
            continue
        path = canonical_path(path)
        if not is_inside(path, filing) or path == filing:
            continue
        folder, name = os.path.split(path)
        if not os.path.isdir(folder):
            continue
        stem = split_extension(name)[0]
        if _has_transcript(folder, stem):
            continue
        body = transcript_body(conn, raw.docs)
        if not body:
            continue
        target = os.path.join(folder, TRANSCRIPT_FORM.format(stem))
        try:
            if write_new_file(folder, TRANSCRIPT_FORM.format(stem), body):
                result["exported_docs"] += 1
        except OSError as e:
            # One folder that cannot be written does not stop the others.
            sys.stderr.write("写入转录文件失败 {}: {}\n".format(display_text(target), e.strerror or e))
    return result


def run(args):
    root = vault_root(args)
    return answer_from_readonly_db(
        args.db, lambda conn: finalize(conn, args.db, args.case_id, root, args.target_dir), EXIT_FAILURE)
