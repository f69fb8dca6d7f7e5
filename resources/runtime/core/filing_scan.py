"""filing-scan-incremental: lists the files of a case's folder that are new
to the case, for the lawyer to confirm before they are imported.

    core.cli --db <db> --vault-root <vault> filing-scan-incremental --case-id <id> [--target-dir <dir>]

The folder is --target-dir when given, else the case's project folder when
it is there, else its offline mirror; with none of them the list is empty.
The walk applies the import's collection rules (core.import_walk). A file
is already ingested when a raw file of the case names it (stored absolute or
relative to the vault root) and it still has a size imported from there, or
when one has its content (sizes compared first, then SHA-256); it is ignored when the case's ignore list holds its path, its
digest or its quick fingerprint. A ZIP archive is offered as itself (ext
"zip"; the import worker unpacks it) until the case holds members unpacked
from it, which lie in its staging folder "<stem>_<12 hex of its SHA-256>".

Prints exactly one JSON object:
  {"candidates": [{path, file_name, ext, size_bytes, sha256, zip_source,
    cloud_status, cloud_stub_path, zone, folder_display[, detected_folder_key]}],
   "counts": {"total": N}, "skipped_ingested": N, "skipped_ignored": N,
   "filing_dir": <the case's filing folder text or null>}
`zone` is "subfolder" for a file inside a sub-folder of the filing folder
(`folder_display` and `detected_folder_key` that sub-folder's name), else
"unsorted" (`folder_display` the name of the file's folder). Candidates are
sorted by path. The database is opened read-only; a failure prints one line
on standard error and exits 1.
"""

import os
import re
import sqlite3

from core.case_folders import read_case_folders
from core.common import CliError, answer_from_readonly_db, display_text, resolve_stored_path, vault_root
from core.files import canonical_path, file_sha256, is_inside
from core.import_walk import SKIP_IGNORED, SKIP_INGESTED, CaseFacts, ImportWalk
from core.zip_extract import ARCHIVE_DIGEST_DIGITS, archive_folder_name

# Exit code of every handled failure (the back end shows the stderr line).
EXIT_FAILURE = 1

# A staging folder of an unpacked archive: "<stem>_<12 hex digits>".
_STAGED_FOLDER = re.compile(r"^(.*)_([0-9a-f]{%d})$" % ARCHIVE_DIGEST_DIGITS)


# Its standard error is shown to the lawyer: a crash is one line, no traceback.
CRASH_LABEL = "增量扫描内部错误"


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--target-dir")


def _rows(conn, sql, params):
    """The rows of a query; none when an older database lacks the table."""
    try:
        return conn.execute(sql, params).fetchall()
    except sqlite3.OperationalError as e:
        if "no such table" in str(e) or "no such column" in str(e):
            return []
        raise


def _as_int(value):
    try:
        return int(value)
    except (TypeError, ValueError):
        return None


def _add_path_forms(paths, text, root, sizes=None, size="", imports=None, imported=None):
    """Adds the stored path's absolute and canonical forms to `paths`, `size`
    to each form's entry in `sizes`, and `imported` (size, digest, import
    time) to its entry in `imports`, when given."""
    path = resolve_stored_path(text, root)
    if path is None:
        return
    for form in (path, canonical_path(path)):
        paths.add(form)
        if sizes is not None:
            sizes.setdefault(form, set()).add(size)
        if imports is not None and imported is not None:
            imports.setdefault(form, []).append(imported)


def _epoch_of(stamp):
    """Seconds since the epoch of a stored UTC time ("YYYY-MM-DD HH:MM:SS"),
    or None."""
    import calendar
    import time

    if not isinstance(stamp, str):
        return None
    try:
        return calendar.timegm(time.strptime(stamp.strip()[:19].replace("T", " "), "%Y-%m-%d %H:%M:%S"))
    except ValueError:
        return None


def _raw_file_rows(conn, case_id):
    """(stored path, project path, digest, size, import time) of the case's raw files; the
    project path is None in a database not migrated yet."""
    columns = {row[1] for row in _rows(conn, "PRAGMA table_info(raw_files)", ())}
    project = "project_path" if "project_path" in columns else "NULL"
    return _rows(conn, "SELECT file_rel_path, {}, file_hash, file_size, created_at FROM raw_files "
                 "WHERE case_id = ?".format(project), (case_id,))


def load_case_facts(conn, case_id, root):
    """What the case database says about the case's files."""
    facts = CaseFacts()
    for rel_path, project_path, file_hash, file_size, created_at in _raw_file_rows(conn, case_id):
        known_size = _as_int(file_size)
        known_size = known_size if known_size is not None and known_size > 0 else ""
        digest = file_hash.strip().lower() if isinstance(file_hash, str) else ""
        imported = (known_size, digest, _epoch_of(created_at))
        for stored in (rel_path, project_path):
            _add_path_forms(facts.raw_paths, stored, root, facts.raw_path_sizes, known_size,
                            facts.raw_path_imports, imported)
        if not digest:
            continue
        facts.raw_hashes.add(digest)
        size = _as_int(file_size)
        if size is not None and size > 0:
            facts.raw_sizes.add(size)
        else:
            facts.sizes_incomplete = True
    for file_hash, file_path in _rows(
            conn, "SELECT file_hash, file_path FROM case_ignored_files WHERE case_id = ?", (case_id,)):
        if isinstance(file_hash, str) and file_hash.strip():
            facts.ignored_hashes.add(file_hash.strip().lower())
        if isinstance(file_path, str) and file_path.strip():
            facts.ignored_paths.add(file_path.strip())
            _add_path_forms(facts.ignored_paths, file_path, root)
    return facts


def staged_archive_digests(facts):
    """Archive stem -> the 12-digit digests of the staging folders that the
    case's raw files lie in."""
    out = {}
    for path in facts.raw_paths:
        for part in path.split(os.sep):
            m = _STAGED_FOLDER.match(part)
            if m:
                out.setdefault(m.group(1), set()).add(m.group(2))
    return out


def archive_checker(facts):
    staged = staged_archive_digests(facts)

    def is_ingested_archive(path):
        # The stem alone decides whether the archive is worth hashing.
        stem = archive_folder_name(path, "0" * 64)[:-(ARCHIVE_DIGEST_DIGITS + 1)]
        digests = staged.get(stem)
        if not digests:
            return False
        digest = file_sha256(path)
        return digest is not None and digest[:ARCHIVE_DIGEST_DIGITS] in digests

    return is_ingested_archive


def zone_of(met_path, filing_folder):
    """(zone, folder_display, detected_folder_key or None) of a file."""
    if filing_folder and is_inside(met_path, filing_folder) and met_path != filing_folder:
        parts = os.path.relpath(met_path, filing_folder).split(os.sep)
        if len(parts) >= 2:
            sub = display_text(parts[0])
            return "subfolder", sub, sub
    return "unsorted", display_text(os.path.basename(os.path.dirname(met_path))), None


def scan(conn, case_id, root, target_dir):
    folders = read_case_folders(conn, case_id, EXIT_FAILURE)
    if target_dir is not None and target_dir.strip():
        folder = target_dir.strip()
        if not os.path.isdir(folder):
            raise CliError("扫描目录不存在或不是文件夹: {}".format(display_text(folder)), EXIT_FAILURE)
    else:
        folder = folders.scan_folder()
    result = {
        "candidates": [],
        "counts": {"total": 0},
        "skipped_ingested": 0,
        "skipped_ignored": 0,
        "filing_dir": folders.filing_dir,
    }
    if folder is None:
        return result
    facts = load_case_facts(conn, case_id, root)
    walk = ImportWalk(facts, archive_checker(facts))
    walk.walk(os.path.realpath(folder))
    walk.finish()
    filing = folders.filing_folder()
    candidates = []
    for f in walk.found:
        zone, display, key = zone_of(f.met_path, filing)
        item = {
            "path": f.path,
            "file_name": f.file_name,
            "ext": f.ext,
            "size_bytes": f.size_bytes,
            "sha256": f.sha256,
            "zip_source": None,
            "cloud_status": "cloud_only" if f.cloud_only else "local",
            "cloud_stub_path": f.stub_path,
            "zone": zone,
            "folder_display": display,
        }
        if key is not None:
            item["detected_folder_key"] = key
        candidates.append(item)
    candidates.sort(key=lambda c: c["path"])
    result["candidates"] = candidates
    result["counts"]["total"] = len(candidates)
    result["skipped_ingested"] = walk.skipped[SKIP_INGESTED]
    result["skipped_ignored"] = walk.skipped[SKIP_IGNORED]
    return result


def run(args):
    root = vault_root(args)
    return answer_from_readonly_db(args.db, lambda conn: scan(conn, args.case_id, root, args.target_dir), EXIT_FAILURE)
