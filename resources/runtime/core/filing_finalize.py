"""filing-finalize-incremental: finishes an incremental sync of a case's
filing folder by writing the transcripts the new documents lack.

    core.cli --db <db> --vault-root <vault> filing-finalize-incremental --case-id <id> [--target-dir <dir>]

The filing folder is --target-dir when given, else the case's filing folder
(inside the offline mirror when only that is there). For every raw file of
the case that lies inside it and has neither "{stem}_转录.md" nor
"{stem}_VLM转录.md" beside it, the transcript "{stem}_转录.md" is written
from the text blocks of the raw file's documents (documents in page order,
a heading per page, blocks in order). A raw file whose documents hold no
text yet gets none, so a later run can still write it. The file is written
under a temporary name and then given its name only if that is still free:
a transcript the lawyer has is never replaced.

Prints {"filing_dir": <folder text or null>, "moved_files": 0,
"exported_docs": <transcripts written>, "needs_split_bundles": []}; no
filing folder gives null and zeros. Files are never moved: that needs the
filing profiles, which this tool does not have yet. The database is opened
read-only; a failure prints one line on standard error and exits 1.
"""

import os
import sys

from core.case_folders import read_case_folders
from core.common import answer_from_readonly_db, display_text, resolve_stored_path, vault_root
from core.files import canonical_path, create_temp_file, is_inside, place_without_replacing, split_extension
from core.import_walk import SIBLING_TRANSCRIPT_FORMS

# Exit code of every handled failure (the back end shows the stderr line).
EXIT_FAILURE = 1

# The transcript written, and the page heading inside it.
TRANSCRIPT_FORM = SIBLING_TRANSCRIPT_FORMS[0]
PAGE_HEADING = "## 第 {} 页"

# Its standard error is shown to the lawyer: a crash is one line, no traceback.
CRASH_LABEL = "增量归位内部错误"


_DOCUMENTS = (
    "SELECT d.id, d.doc_title, d.raw_file_id, r.file_rel_path, r.file_name "
    "FROM documents d JOIN raw_files r ON r.id = d.raw_file_id "
    "WHERE d.case_id = ? AND r.case_id = ? "
    "ORDER BY r.id, COALESCE(d.page_start, 0), d.created_at, d.id"
)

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


def finalize(conn, case_id, root, target_dir):
    folders = read_case_folders(conn, case_id, EXIT_FAILURE)
    if target_dir is not None and target_dir.strip():
        folder_text = target_dir.strip()
        filing = os.path.realpath(folder_text) if os.path.isdir(folder_text) else None
    else:
        folder_text = folders.filing_dir
        filing = folders.filing_folder()
    result = {"filing_dir": None, "moved_files": 0, "exported_docs": 0, "needs_split_bundles": []}
    if filing is None:
        return result
    result["filing_dir"] = display_text(folder_text)

    by_raw = {}
    order = []
    for doc_id, title, raw_id, rel_path, _name in conn.execute(_DOCUMENTS, (case_id, case_id)).fetchall():
        if raw_id not in by_raw:
            by_raw[raw_id] = (rel_path, [])
            order.append(raw_id)
        by_raw[raw_id][1].append((doc_id, title))

    for raw_id in order:
        rel_path, docs = by_raw[raw_id]
        path = resolve_stored_path(rel_path, root)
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
        body = transcript_body(conn, docs)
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
    return answer_from_readonly_db(args.db, lambda conn: finalize(conn, args.case_id, root, args.target_dir), EXIT_FAILURE)
