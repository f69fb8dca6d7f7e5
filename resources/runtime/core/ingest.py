"""ingest: loads one engine run folder into the case database.

    core.cli --db <db> --vault-root <vault> ingest --case-id <id> --output-dir <run>
        --source-file <file> [--replace] [--submitting-party t] [--party-reason t]
        [--material-role t] [--pinned-folder-key t]

The run folder holds blocks.jsonl (a document line, then each page line
followed by its block lines), transcript.md, qa_report.json and the page
images in _pages/ (engines/RUN_FOLDER.md). One raw file, one document, its
pages, blocks and review checks are written in one BEGIN IMMEDIATE
transaction; the full-text index follows through the schema's triggers.
blocks.jsonl is read line by line, so memory does not grow with the file.

An earlier import of the file is a raw file of the case with the same
content digest, and (with --replace, or when no document of the case has
this content) one from the same place: the same stored or project path.
The raw file keeps the source's stored path twice: file_rel_path, which
the back end's start-up repair may later point at the archived copy, and
project_path, the file as the lawyer sees it. With --replace, or for a new
version of a file at the same place, the earlier documents are deleted in
the same transaction (their pages, blocks, checks and facts go by cascade;
persons first seen there move to the new document, and so do the findings
and graph edges that cite them) and the raw file too once nothing names it;
the new document keeps the title, type and filing the case gave the old
one. Without --replace a digest the case already has a
document for is left alone: nothing is written and the answer says "skipped".

The source is also archived beside the database as
"sources/<case id>/<first 12 digest digits>/<name>" (where the back end
looks for a document's original): copied under a hidden temporary name and
given its final name just before the commit. No file is ever replaced, and
none is removed but the temporary copies killed runs left (after a day), so
a kill at any moment leaves the old rows or the new ones, and at worst an
archived copy no row names yet. After the commit the run folders of the
replaced documents go (transcript, page images, cache) when they lie in
this case's runs, are not the new run's, no stored row names a file in them
and no engine is writing them; the summary names those a row still names
("kept_run_folders").

Prints one JSON summary (the back end ignores it). A handled failure prints
one line on standard error and exits 2.
"""

import json
import math
import os
import sqlite3
import stat
import time

from core.common import (CliError, connect_for_writing, connect_readonly, display_text, print_json,
                         resolve_stored_path, vault_root)
from core.files import (READ_BLOCK, ascii_lower, canonical_path, create_temp_file, is_inside, make_private_dirs,
                        numbered_names, place_without_replacing, sha256_for, split_extension)
from core.rows import insert_with_id

# Exit code of every handled failure (the back end shows "入库失败: {stderr}").
EXIT_FAILURE = 2

# Files of the run folder (engines/RUN_FOLDER.md).
BLOCKS_FILE = "blocks.jsonl"
TRANSCRIPT_FILE = "transcript.md"

# The archive of sources beside the database; the back end's
# db::kSourcesFolderName and its original lookup read the same layout.
SOURCES_FOLDER = "sources"
ARCHIVE_HASH_DIGITS = 12

# A temporary copy this old was left by an ingest that was killed: no
# running copy goes that long without a write.
STALE_TEMP_SECONDS = 24 * 3600

# Page image kinds the reader shows.
PAGE_IMAGE_EXTENSIONS = frozenset(("png", "jpg", "jpeg", "webp"))
ORIENTATIONS = frozenset((0, 90, 180, 270))
READING_DIRECTIONS = frozenset(("ltr", "vertical_rl"))

# The check category of a page the engine asks a human to look at; the
# page view and the case counts read this word.
REVIEW_CATEGORY = "low_confidence"

# A block the engine read with a confidence (0..1, OCR and speech blocks)
# below these gets a check of its own naming the block, and so does each
# recognised line of an OCR block below them: a misread amount costs a
# case, so readings holding digits are checked from a higher mark. Clean
# print reads at 0.9 and above in both engines.
LOW_CONFIDENCE_TEXT = 0.6
LOW_CONFIDENCE_FIGURES = 0.85
# Characters of the block quoted in the check's prompt.
CHECK_EXCERPT_CHARS = 40

# raw_files.file_type by lower-case extension; "image" is the word the
# back end's page-image repair selects.
FILE_TYPES = {
    "pdf": "pdf",
    **{e: "image" for e in ("png", "jpg", "jpeg", "webp", "tif", "tiff")},
    **{e: "office" for e in ("docx", "xlsx", "xlsm", "xls")},
    **{e: "text" for e in ("csv", "tsv", "txt", "md", "markdown", "json", "log")},
    **{e: "audio" for e in ("mp3", "wav", "m4a", "aac", "flac", "ogg", "opus", "amr", "wma")},
    **{e: "video" for e in ("mp4", "mov", "mkv", "avi", "webm", "m4v")},
}

# Document types told by words of the file name, tried in this order (a
# "合同纠纷起诉状" is a pleading, not a contract). Only for documents the
# engine could not type itself ("other").
DOC_TYPE_WORDS = (
    ("evidence_list", ("证据目录", "证据清单", "证据材料清单")),
    ("judgment", ("判决书", "裁定书", "调解书", "裁决书")),
    ("pleading", ("起诉状", "答辩状", "上诉状", "反诉状", "申请书", "代理词", "辩护词", "起诉书", "答辩意见")),
    ("court_notice", ("传票", "通知书")),
    ("transcript", ("笔录",)),
    ("forensic_report", ("鉴定", "公证书", "评估报告")),
    # A receipt proves a payment: it is filed with the money trail, never as
    # a contract ("收款收条" names no agreement).
    ("financial_flow", ("流水", "交易明细", "对账单", "转账记录", "回单", "收据", "收条", "发票", "小票", "付款凭证",
                        "收款凭证", "转账凭证", "汇款凭证")),
    ("chat_record", ("聊天记录", "微信记录", "短信记录")),
    ("contract", ("合同", "协议", "借条", "欠条")),
)
DOC_TYPES = frozenset(("contract", "pleading", "judgment", "court_notice", "financial_flow", "chat_record",
                       "transcript", "forensic_report", "evidence_list", "audio_evidence", "video_evidence",
                       "other"))


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--output-dir", required=True)
    parser.add_argument("--source-file", required=True)
    parser.add_argument("--replace", action="store_true")
    parser.add_argument("--submitting-party", default="")
    parser.add_argument("--party-reason", default="")
    parser.add_argument("--material-role", default="")
    parser.add_argument("--pinned-folder-key", default="")


def fail(text):
    raise CliError(text, EXIT_FAILURE)


# -- Paths --------------------------------------------------------------------


def stored_path(path, canonical_root, canonical_parent=None):
    """The text stored for a file: relative to the vault root with "/" when
    it lies inside it, else absolute. Folder links are resolved, the file's
    own name is kept (a linked source keeps the name the lawyer sees).
    `canonical_parent`: the parent folder already resolved, when known."""
    path = os.path.abspath(path)
    parent, name = os.path.split(path)
    full = os.path.join(canonical_parent or canonical_path(parent), name)
    if is_inside(full, canonical_root) and full != canonical_root:
        return display_text(os.path.relpath(full, canonical_root).replace(os.sep, "/"))
    return display_text(full)


def is_plain_component(name):
    return bool(name) and name not in (".", "..") and "/" not in name and "\\" not in name and "\0" not in name


def archive_name(name):
    """The name of the archived copy: the back end's sanitize_file_name
    (characters no desktop file name may hold become "_")."""
    out = "".join("_" if c in '"*/:<>?\\|' or ord(c) <= 0x1F or 0x7F <= ord(c) <= 0x9F else c for c in name)
    return out.strip() or "source_file"


# -- The source file ----------------------------------------------------------


class Source:
    """The source's digest and size, read once. With a staging folder the
    same read writes a hidden temporary copy there, which `archive` then
    moves into the digest's folder and `place_archive` names."""

    def __init__(self, path, staging_dir):
        self.path = path
        self.name = display_text(os.path.basename(os.path.abspath(path)))
        self.temp_copy = None
        self.archive_dir = None
        if staging_dir is not None:
            remove_stale_temps(staging_dir)
        self.sha256, self.size = self._read(path, staging_dir)

    def _read(self, path, staging_dir):
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            fail("无法读取源文件 {}: {}".format(display_text(path), e.strerror or e))
        out = None
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                fail("源文件不是普通文件: {}".format(display_text(path)))
            if st.st_size <= 0:
                fail("源文件为空: {}".format(display_text(path)))
            if staging_dir is not None:
                try:
                    make_private_dirs(staging_dir)
                    out, self.temp_copy = create_temp_file(staging_dir, archive_name(self.name))
                except OSError:
                    out = None  # no archived copy this time; the import itself goes on
            h = sha256_for(st.st_size)
            left, size = st.st_size, 0
            while left > 0:
                chunk = os.read(fd, min(READ_BLOCK, left))
                if not chunk:
                    break
                h.update(chunk)
                size += len(chunk)
                left -= len(chunk)
                if out is not None:
                    view = memoryview(chunk)
                    while view:
                        view = view[os.write(out, view):]
            if out is not None:
                os.fsync(out)
            return h.hexdigest(), size
        except OSError as e:
            self.discard()
            fail("读取源文件失败 {}: {}".format(display_text(path), e.strerror or e))
        except BaseException:
            self.discard()
            raise
        finally:
            if out is not None:
                os.close(out)
            os.close(fd)

    def archive(self, archive_root):
        """Moves the temporary copy into "<archive_root>/<12 digest digits>";
        without a copy, or when that fails, nothing is archived."""
        if self.temp_copy is None:
            return
        folder = os.path.join(archive_root, self.sha256[:ARCHIVE_HASH_DIGITS])
        try:
            make_private_dirs(folder)
            remove_stale_temps(folder)
            moved = os.path.join(folder, os.path.basename(self.temp_copy))
            os.rename(self.temp_copy, moved)
            self.temp_copy, self.archive_dir = moved, folder
        except OSError:
            self.discard()

    def place_archive(self):
        """Gives the temporary copy its archive name, never replacing a
        file: an existing copy with the same bytes is kept instead."""
        if self.temp_copy is None or self.archive_dir is None:
            return
        try:
            for name in numbered_names(archive_name(self.name)):
                final = os.path.join(self.archive_dir, name)
                if os.path.lexists(final):
                    if _same_content(final, self.sha256):
                        return
                    continue
                if place_without_replacing(self.temp_copy, final):
                    self.temp_copy = None
                    return
        except OSError:
            pass  # the archive is a convenience; the original stays where it is

    def discard(self):
        if self.temp_copy is not None:
            try:
                os.unlink(self.temp_copy)
            except OSError:
                pass
            self.temp_copy = None


def remove_stale_temps(folder):
    """Removes the hidden temporary copies (files.temp_name_for) that
    killed runs left in `folder`, once they are old enough."""
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    cutoff = time.time() - STALE_TEMP_SECONDS
    for entry in entries:
        try:
            if (entry.name.startswith(".") and entry.name.endswith(".part") and entry.is_file(follow_symlinks=False)
                    and entry.stat(follow_symlinks=False).st_mtime < cutoff):
                os.unlink(entry.path)
        except OSError:
            pass


def _same_content(path, sha256):
    try:
        st = os.lstat(path)
        if not stat.S_ISREG(st.st_mode):
            return False
        h = sha256_for(st.st_size)
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(READ_BLOCK), b""):
                h.update(chunk)
        return h.hexdigest() == sha256
    except OSError:
        return False


# -- blocks.jsonl ---------------------------------------------------------------


class BadLine(Exception):
    pass


def _int(value, minimum=None):
    if isinstance(value, bool) or not isinstance(value, int):
        return None
    if minimum is not None and value < minimum:
        return None
    return value


def _text(value):
    return value if isinstance(value, str) else None


def _bbox(value):
    """Four finite numbers, or None."""
    if not isinstance(value, list) or len(value) != 4:
        return None
    out = []
    for v in value:
        if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
            return None
        out.append(float(v))
    return out


def read_lines(path):
    """(line number, record) for each line of blocks.jsonl, read one at a
    time. Bytes that are not UTF-8 are replaced; a line that is not a JSON
    object fails with its number."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        fail("运行目录中没有 {}: {}".format(BLOCKS_FILE, display_text(os.path.dirname(path))))
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        fail("{} 不是普通文件: {}".format(BLOCKS_FILE, display_text(path)))
    with os.fdopen(fd, "rb") as f:
        for number, raw in enumerate(f, start=1):
            if not raw.strip():
                continue
            try:
                record = json.loads(raw.decode("utf-8", "replace"))
            except ValueError:
                raise BadLine(number, "不是 JSON")
            if not isinstance(record, dict):
                raise BadLine(number, "不是 JSON 对象")
            yield number, record


# -- Writing --------------------------------------------------------------------


_INSERT_RAW = ("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size, file_type, "
               "project_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
# A database the back end has not migrated yet lacks project_path.
_INSERT_RAW_WITHOUT_PROJECT = ("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size, "
                               "file_type) VALUES (?, ?, ?, ?, ?, ?, ?)")
_INSERT_DOCUMENT = ("INSERT INTO documents (id, case_id, raw_file_id, doc_title, doc_type, page_start, page_end, "
                    "markdown_rel_path, submitting_party, party_reason, material_role, pinned_folder_key) "
                    "VALUES (?, ?, ?, ?, ?, 1, 1, ?, ?, ?, ?, ?)")
_INSERT_PAGE = ("INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, printed_page_label, "
                "image_rel_path, width, height, orientation, layout_overview, reading_direction) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
_INSERT_BLOCK = ("INSERT INTO blocks (id, raw_file_id, page_id, doc_id, case_id, block_index, section_key, "
                 "block_type, content_text, content_markdown, bbox_x1, bbox_y1, bbox_x2, bbox_y2, "
                 "timestamp_start_ms, timestamp_end_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
_INSERT_CHECK = ("INSERT INTO pending_verifications (id, case_id, doc_id, page_id, item_category, prompt_message, "
                 "status) VALUES (?, ?, ?, ?, ?, ?, 'pending')")
_INSERT_BLOCK_CHECK = ("INSERT INTO pending_verifications (id, case_id, doc_id, page_id, block_id, item_category, "
                       "prompt_message, status) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending')")


class Run:
    """Where the run folder's files are and how their paths are stored."""

    def __init__(self, run_dir, canonical_root):
        self.dir = os.path.abspath(run_dir)
        self.canonical_dir = canonical_path(self.dir)
        self.canonical_root = canonical_root
        self.blocks = os.path.join(self.dir, BLOCKS_FILE)
        self.transcript_stored = stored_path(os.path.join(self.dir, TRANSCRIPT_FILE), canonical_root)
        # Folders of page images, resolved once: every page of a run has
        # its image in the same one.
        self._canonical_folders = {}

    def _canonical_folder(self, folder):
        found = self._canonical_folders.get(folder)
        if found is None:
            found = self._canonical_folders[folder] = canonical_path(folder)
        return found

    def page_image(self, text, drawn_later=False):
        """(stored path, found) of a page image named relative to the run
        folder; ("", False) for none, one outside the run folder or one of
        a kind the reader cannot show. With `drawn_later` (a text-layer
        page, whose image the back end renders on first view) a PNG not
        there yet in the run's own "_pages" folder is kept too."""
        if not text or "\0" in text or text.startswith("/") or "\\" in text:
            return "", False
        full = os.path.normpath(os.path.join(self.dir, text))
        folder, name = os.path.split(full)
        canonical_folder = self._canonical_folder(folder)
        try:
            st = os.lstat(full)
            # A link is judged by where it ends, anything else by its folder.
            if stat.S_ISLNK(st.st_mode):
                canonical, st = canonical_path(full), os.stat(full)
            else:
                canonical = os.path.join(canonical_folder, name)
        except FileNotFoundError:
            canonical, st = os.path.join(canonical_folder, name), None
        except OSError:
            return "", False
        if not is_inside(canonical, self.canonical_dir):
            return "", False
        extension = ascii_lower(split_extension(name)[1])
        if extension not in PAGE_IMAGE_EXTENSIONS:
            return "", False
        if st is None:
            if not (drawn_later and extension == "png" and folder == os.path.join(self.dir, "_pages")):
                return "", False
        elif not stat.S_ISREG(st.st_mode):
            return "", False
        return stored_path(full, self.canonical_root, canonical_folder), True


def _confidence(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return None
    return float(value) if 0.0 <= value <= 1.0 else None


def check_prompt(where, text, confidence):
    """The prompt of a low-confidence reading's check ("第 1 页第 2 段" in
    `where`), or None when its confidence is above the mark for what it
    holds."""
    figures = any(ch.isdigit() for ch in text) or any(w in text for w in ("元", "万", "￥", "¥"))
    if confidence >= (LOW_CONFIDENCE_FIGURES if figures else LOW_CONFIDENCE_TEXT):
        return None
    excerpt = " ".join(text.split())
    if len(excerpt) > CHECK_EXCERPT_CHARS:
        excerpt = excerpt[:CHECK_EXCERPT_CHARS] + "…"
    what = "其中的金额、日期与数字" if figures else "文字"
    return "{}识别置信度 {:.0%}，请对照原件核对{}：「{}」".format(where, confidence, what, excerpt)


def block_check_prompts(seq, index, text, confidence, lines, first_line):
    """The prompts of a block's checks. A block carrying its recognised
    lines (an OCR page's transcript, whose own confidence is the page's
    mean) is judged line by line, numbered on the page from `first_line`:
    one misread amount among clean lines is what the lawyer must see.
    Other blocks are judged by their own confidence."""
    if not isinstance(lines, list):
        if confidence is None:
            return []
        prompt = check_prompt("第 {} 页第 {} 段".format(seq, index), text, confidence)
        return [prompt] if prompt else []
    prompts = []
    for number, line in enumerate(lines, start=first_line):
        line_text = _text(line.get("text")) if isinstance(line, dict) else None
        line_confidence = _confidence(line.get("confidence")) if isinstance(line, dict) else None
        if not line_text or not line_text.strip() or line_confidence is None:
            continue
        prompt = check_prompt("第 {} 页第 {} 行".format(seq, number), line_text, line_confidence)
        if prompt:
            prompts.append(prompt)
    return prompts


def document_type(engine_type, title):
    if engine_type in DOC_TYPES and engine_type != "other":
        return engine_type
    for doc_type, words in DOC_TYPE_WORDS:
        if any(w in title for w in words):
            return doc_type
    return "other"


def write_pages(conn, lines, run, case_id, doc_id, raw_id):
    """Inserts the pages, blocks and checks of the lines after the document
    line; returns (first page, last page, pages, blocks)."""
    first = last = None
    pages = blocks = page_blocks = page_lines = 0
    page_id = None
    for number, rec in lines:
        kind = rec.get("record")
        if kind == "page":
            seq = _int(rec.get("page"), 1)
            if seq is None:
                raise BadLine(number, "页码无效")
            if last is not None and seq <= last:
                raise BadLine(number, "页码 {} 不在升序中".format(seq))
            image, found = run.page_image(_text(rec.get("image")), drawn_later=rec.get("method") == "text_layer")
            width = _int(rec.get("width"), 0) if found else 0
            height = _int(rec.get("height"), 0) if found else 0
            orientation = _int(rec.get("orientation"))
            direction = _text(rec.get("reading_direction"))
            page_id = insert_with_id(conn, "page_", _INSERT_PAGE, (
                case_id, doc_id, raw_id, seq, _text(rec.get("printed_page_label")), image,
                width or 0, height or 0, orientation if orientation in ORIENTATIONS else 0,
                _text(rec.get("layout_overview")), direction if direction in READING_DIRECTIONS else "ltr"))
            note = _text(rec.get("review_note"))
            if note and note.strip():
                insert_with_id(conn, "pv_", _INSERT_CHECK, (case_id, doc_id, page_id, REVIEW_CATEGORY, note.strip()))
            first = seq if first is None else first
            last = seq
            pages += 1
            page_blocks = page_lines = 0
        elif kind == "block":
            if page_id is None or _int(rec.get("page")) != last:
                raise BadLine(number, "文本块不属于前一页")
            content = _text(rec.get("content_text"))
            if content is None:
                raise BadLine(number, "缺少 content_text")
            blocks += 1
            page_blocks += 1
            index = _int(rec.get("block_index"), 1)
            box = _bbox(rec.get("bbox")) or [None] * 4
            block_id = insert_with_id(conn, "blk_", _INSERT_BLOCK, (
                raw_id, page_id, doc_id, case_id, index if index is not None else page_blocks,
                _text(rec.get("section_key")) or "verbatim_text", _text(rec.get("block_type")) or "paragraph",
                content, _text(rec.get("content_markdown")), *box,
                _int(rec.get("timestamp_start_ms"), 0), _int(rec.get("timestamp_end_ms"), 0)))
            lines_read = rec.get("lines")
            for prompt in block_check_prompts(last, index if index is not None else page_blocks, content,
                                              _confidence(rec.get("confidence")), lines_read, page_lines + 1):
                insert_with_id(conn, "pv_", _INSERT_BLOCK_CHECK, (
                    case_id, doc_id, page_id, block_id, REVIEW_CATEGORY, prompt))
            if isinstance(lines_read, list):
                page_lines += len(lines_read)
        elif kind == "document":
            raise BadLine(number, "多于一个文书记录")
        # Records of kinds added later are skipped.
    if pages == 0:
        fail("{} 中没有页面: {}".format(BLOCKS_FILE, display_text(run.dir)))
    return first, last, pages, blocks


def has_project_path(conn):
    return any(row[1] == "project_path" for row in conn.execute("PRAGMA table_info(raw_files)"))


def earlier_imports(conn, case_id, file_hash, rel_path, replace):
    """(raw files of the case that stand for this file, the documents naming
    them, whether one of those holds this content). With --replace, or when
    the case has no document of this content, that is also the file imported
    from the same place (its project path, or its stored path where the
    start-up repair has not pointed it at the sources copy): a new version
    saved over the file replaces the old one, never stands beside it."""
    by_digest = [r[0] for r in conn.execute("SELECT id FROM raw_files WHERE case_id = ? AND file_hash = ?",
                                            (case_id, file_hash))]
    same_content = any(_documents_of(conn, case_id, raw_id) for raw_id in by_digest)
    raw_ids = list(by_digest)
    if replace or not same_content:
        by_place = "file_rel_path = ?2 OR project_path = ?2" if has_project_path(conn) else "file_rel_path = ?2"
        for (raw_id,) in conn.execute("SELECT id FROM raw_files WHERE case_id = ?1 AND ({})".format(by_place),
                                      (case_id, rel_path)):
            if raw_id not in raw_ids:
                raw_ids.append(raw_id)
    doc_ids = []
    for raw_id in raw_ids:
        doc_ids += _documents_of(conn, case_id, raw_id)
    return raw_ids, doc_ids, same_content


def _documents_of(conn, case_id, raw_id):
    return [r[0] for r in conn.execute("SELECT id FROM documents WHERE case_id = ? AND raw_file_id = ?",
                                       (case_id, raw_id))]


def remove_earlier(conn, case_id, raw_ids, doc_ids, new_doc_id):
    """Deletes the earlier documents and the raw files nothing names any
    more. Persons first seen in a deleted document move to the new one, so
    the party rules still know them as found, not as added by hand."""
    for doc_id in doc_ids:
        conn.execute("UPDATE entities_persons SET first_seen_doc_id = ? WHERE case_id = ? AND first_seen_doc_id = ?",
                     (new_doc_id, case_id, doc_id))
        conn.execute("DELETE FROM documents WHERE id = ? AND case_id = ?", (doc_id, case_id))
    for raw_id in raw_ids:
        used = conn.execute(
            "SELECT EXISTS (SELECT 1 FROM documents WHERE raw_file_id = ?1) "
            "OR EXISTS (SELECT 1 FROM pages WHERE raw_file_id = ?1) "
            "OR EXISTS (SELECT 1 FROM blocks WHERE raw_file_id = ?1)", (raw_id,)).fetchone()[0]
        if not used:
            conn.execute("DELETE FROM raw_files WHERE id = ?", (raw_id,))


# What a new version of a file keeps of the document it replaces, each
# with the value that means "not set": the filing the lawyer gave it (who
# submitted it, its role, exhibit number, bundle, folder, purpose of proof,
# whether its names are admitted). What was read from the old content (the
# organiser's summary, group, title proposal and order, the entity counts)
# goes with it, to be found again in the new one.
KEPT_ON_REPLACE = (("submitting_party", ""), ("party_reason", ""), ("material_role", ""), ("evidence_no", ""),
                   ("bundle_parent", ""), ("pinned_folder_key", ""), ("proof_purpose", ""),
                   ("entity_scope_status", "auto"))


def file_title(name, engine_title=None):
    """The title an import gives the file `name`: its name without the
    extension, else the engine's title, else the whole name."""
    return split_extension(name)[0].strip() or engine_title or name


def keep_what_was_set(conn, case_id, old_doc_ids, new_doc_id, engine_type):
    """Gives the new document what the case set on the one it replaces:
    the title and type, where the lawyer set them (not the import's title
    for the old file nor the organiser's, both read from the old content),
    and the filing the new one was not given; other documents' links to
    any of the old ones point at it. When the organiser had split the file
    into several documents, none of them stands for the whole new version:
    it keeps no part's title, type or filing."""
    columns = {row[1] for row in conn.execute("PRAGMA table_info(documents)")}
    if len(old_doc_ids) == 1:
        _keep_settings(conn, columns, old_doc_ids[0], new_doc_id, engine_type)
    for column in ("parent_doc_id", "semantic_rel_target_id"):
        if column in columns:
            for old_doc_id in old_doc_ids:
                conn.execute("UPDATE documents SET {0} = ? WHERE case_id = ? AND {0} = ?".format(column),
                             (new_doc_id, case_id, old_doc_id))


def follow_new_version(conn, case_id, old_doc_ids, new_doc_id):
    """The case's findings, its stored graph and its saved folder plan that
    cite a replaced document cite the new one (their own modules say how), so
    none names a document that is gone."""
    if not old_doc_ids:
        return
    # Loaded only when a file replaces another: most imports replace nothing.
    from core import analyze, case_graph, organize_dossier
    analyze.follow_replaced_document(conn, case_id, old_doc_ids, new_doc_id)
    case_graph.follow_replaced_document(conn, case_id, old_doc_ids, new_doc_id)
    organize_dossier.follow_plan_items(conn, case_id, {old: new_doc_id for old in old_doc_ids})


def _keep_settings(conn, columns, old_doc_id, new_doc_id, engine_type):
    kept = [(c, unset) for c, unset in KEPT_ON_REPLACE if c in columns]
    canonical = ", d.canonical_title" if "canonical_title" in columns else ", ''"
    old = conn.execute("SELECT d.doc_title, d.doc_type, r.file_name{}{} FROM documents d "
                       "LEFT JOIN raw_files r ON r.id = d.raw_file_id WHERE d.id = ?".format(
                           canonical, "".join(", d." + c for c, _ in kept)), (old_doc_id,)).fetchone()
    new = conn.execute("SELECT {} FROM documents WHERE id = ?".format(
        ", ".join(["doc_title"] + [c for c, _ in kept])), (new_doc_id,)).fetchone()
    title, doc_type, name, organiser_title = old[:4]
    values = {}
    auto_title = file_title(name) if name else None
    if title and title != auto_title and title.strip() != (organiser_title or "").strip():
        values["doc_title"] = title
    if doc_type and doc_type != document_type(engine_type, auto_title or title or ""):
        values["doc_type"] = doc_type
    for (column, unset), was, now in zip(kept, old[4:], new[1:]):
        if was not in (None, unset) and now in (None, unset):
            values[column] = was
    if values:
        conn.execute("UPDATE documents SET {} WHERE id = ?".format(", ".join(c + " = ?" for c in values)),
                     (*values.values(), new_doc_id))


# The folder beside the database that holds the run folders, one folder
# per case (the back end's runs_root).
RUNS_FOLDER = "runs"
# The run folder's lock file an engine holds while it writes (engine.py).
RUN_LOCK_FILE = ".lock"


def run_folders_of(conn, doc_ids, root):
    """The run folders the documents were ingested from: the folders of
    their transcripts."""
    folders = set()
    for doc_id in doc_ids:
        row = conn.execute("SELECT markdown_rel_path FROM documents WHERE id = ?", (doc_id,)).fetchone()
        path = resolve_stored_path(row[0] if row else None, root)
        if path:
            folders.add(os.path.dirname(path))
    return folders


def _named_by_rows(conn, stored_folder):
    """Whether a stored row names a file in the folder (a transcript or a
    page image, of any case)."""
    prefix = stored_folder + "/"
    return conn.execute(
        "SELECT EXISTS (SELECT 1 FROM documents WHERE substr(markdown_rel_path, 1, length(?1)) = ?1) "
        "OR EXISTS (SELECT 1 FROM pages WHERE substr(image_rel_path, 1, length(?1)) = ?1)",
        (prefix,)).fetchone()[0]


def remove_replaced_run_folders(db_path, case_id, folders, new_run, canonical_root):
    """Deletes the run folders of replaced documents, after the commit, so
    a kill leaves at worst a folder nothing names. Only a folder of this
    case's runs that is not the new run's, that no stored row names and
    that no engine is writing (its lock is free) goes; returns the stored
    paths of those kept because a row still names them."""
    runs = canonical_path(os.path.join(os.path.dirname(os.path.abspath(db_path)), RUNS_FOLDER, case_id))
    kept = []
    for folder in sorted(folders):
        folder = canonical_path(folder)
        if folder == new_run.canonical_dir or os.path.dirname(folder) != runs or not os.path.isdir(folder):
            continue
        stored = stored_path(folder, canonical_root)
        conn = connect_readonly(db_path)
        try:
            named = _named_by_rows(conn, stored)
        finally:
            conn.close()
        if named:
            kept.append(stored)
            continue
        _remove_unless_locked(folder)
    return kept


def _remove_unless_locked(folder):
    import fcntl
    import shutil  # only a replaced run is removed; shutil pulls in the compressors

    try:
        fd = os.open(os.path.join(folder, RUN_LOCK_FILE), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW,
                     0o600)
    except OSError:
        return
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return  # an engine is writing it: a run of this content again
        shutil.rmtree(folder, ignore_errors=True)
    finally:
        os.close(fd)


def _case_exists(conn, case_id):
    return conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is not None


def ingest(args):
    root = vault_root(args)
    canonical_root = canonical_path(root)
    case_id = args.case_id
    run = Run(args.output_dir, canonical_root)
    if not os.path.isdir(run.dir):
        fail("运行目录不存在: {}".format(display_text(run.dir)))
    if not os.path.exists(run.blocks):
        fail("运行目录中没有 {}: {}".format(BLOCKS_FILE, display_text(run.dir)))
    if not os.path.isfile(args.db):
        fail("案件数据库不存在: {}".format(display_text(args.db)))

    # A cheap look first, so an unknown case copies nothing.
    conn = connect_readonly(args.db)
    try:
        if not _case_exists(conn, case_id):
            fail("案件不存在: {}".format(case_id))
    finally:
        conn.close()

    # The case id becomes a folder name: one that could leave the sources
    # folder gets no archived copy.
    archive_root = None
    if is_plain_component(case_id):
        archive_root = os.path.join(os.path.dirname(os.path.abspath(args.db)), SOURCES_FOLDER, case_id)
    source = Source(args.source_file, archive_root)
    try:
        source.archive(archive_root)
        return _write(args, case_id, run, source, canonical_root)
    finally:
        source.discard()


def _write(args, case_id, run, source, canonical_root):
    rel_path = stored_path(source.path, canonical_root)
    lines = read_lines(run.blocks)
    try:
        number, head = next(lines, (None, None))
        if head is None or head.get("record") != "document":
            raise BadLine(number or 1, "第一行不是文书记录")
        run_hash = _text(head.get("source_sha256"))
        if run_hash is not None and run_hash.lower() != source.sha256:
            fail("运行结果不属于该源文件（内容摘要不同）: {}".format(display_text(run.dir)))

        ext = ascii_lower(split_extension(source.name)[1])
        file_type = FILE_TYPES.get(ext) or _text(head.get("file_type")) or "other"
        engine_type = _text(head.get("doc_type"))
        title = file_title(source.name, _text(head.get("title")))
        doc_type = document_type(engine_type, title)

        conn = connect_for_writing(args.db)
        try:
            conn.execute("BEGIN IMMEDIATE")
            try:
                if not _case_exists(conn, case_id):
                    fail("案件不存在: {}".format(case_id))
                raw_ids, doc_ids, same_content = earlier_imports(conn, case_id, source.sha256, rel_path,
                                                                 args.replace)
                if same_content and not args.replace:
                    conn.execute("ROLLBACK")
                    return {"case_id": case_id, "skipped": True, "doc_id": doc_ids[0], "raw_file_id": None,
                            "pages": 0, "blocks": 0, "replaced_documents": 0}
                raw_row = (case_id, source.name, rel_path, source.sha256, source.size, file_type)
                if has_project_path(conn):
                    raw_id = insert_with_id(conn, "raw_", _INSERT_RAW, raw_row + (rel_path,))
                else:
                    raw_id = insert_with_id(conn, "raw_", _INSERT_RAW_WITHOUT_PROJECT, raw_row)
                doc_id = insert_with_id(conn, "doc_", _INSERT_DOCUMENT, (
                    case_id, raw_id, title, doc_type, run.transcript_stored,
                    args.submitting_party.strip(), args.party_reason.strip(), args.material_role.strip(),
                    args.pinned_folder_key.strip()))
                first, last, pages, blocks = write_pages(conn, lines, run, case_id, doc_id, raw_id)
                conn.execute("UPDATE documents SET page_start = ?, page_end = ? WHERE id = ?", (first, last, doc_id))
                keep_what_was_set(conn, case_id, doc_ids, doc_id, engine_type)
                follow_new_version(conn, case_id, doc_ids, doc_id)
                old_runs = run_folders_of(conn, doc_ids, canonical_root)
                remove_earlier(conn, case_id, raw_ids, doc_ids, doc_id)
                source.place_archive()
                conn.execute("COMMIT")
            except BaseException:
                if conn.in_transaction:
                    conn.execute("ROLLBACK")
                raise
        finally:
            conn.close()
    except BadLine as e:
        fail("{} 第 {} 行无效: {}".format(BLOCKS_FILE, e.args[0], e.args[1]))
    except sqlite3.Error as e:
        fail("写入案件数据库失败: {}".format(e))
    finally:
        lines.close()
    kept = remove_replaced_run_folders(args.db, case_id, old_runs, run, canonical_root) if old_runs else []
    return {"case_id": case_id, "skipped": False, "doc_id": doc_id, "raw_file_id": raw_id, "pages": pages,
            "blocks": blocks, "replaced_documents": len(doc_ids), "kept_run_folders": kept}


def run(args):
    print_json(ingest(args))
    return 0
