"""redact-export: writes a redacted bundle of the case.

    core.cli --db <db> redact-export --case-id <id> --mode single_md|single_docx|folder_md --output <path>
        [--no-summary]

The bundle holds the admitted documents page by page (held and excluded
documents are left out, as the scan does not read them; so are the pages'
layout notes, which are no document text), after a redacted
summary (evidence list, timeline, funds) unless --no-summary. Every text,
titles and file names included, passes the replacement of core.redaction;
no map data is written. "single_md" and "single_docx" write one file,
"folder_md" a folder with one Markdown file per document.

Everything is written under temporary names and read back before it is
renamed: the leak check (core.redaction.LeakCheck) searches the text of
every written part (each XML part of a Word file: body, tables, headers,
footers, comments, text boxes, properties; each Markdown file with its
name) for every enabled entry's original and aliases, for every name and
number the case holds (what the scan would map), for every number
pattern, for the fragment of any of these a clip left before its "…" (a
timeline title cut to its length; the replacement gives such a fragment
the token of what it begins) and for an identity number or a known
account split by one space or line break. Any hit fails the export (exit 1) with how many of which kind and
where, never the text itself, and nothing is left behind. Only what the
lawyer disabled in the map may stay in clear, and what the bundle still
shows of it is a warning in residual_warnings (how many texts of which
kinds, from how many entries): never a silent pass. The target folder goes out
as a whole: a file of map data in it (a map backup) fails the export too.
A map older than the case's
texts (a correction or new text since the scan) is a warning in
residual_warnings. A case whose map has entries but none enabled is refused
rather than exported in clear. Every file written is listed in its folder's
export manifest, marked as a redacted bundle's. Prints RedactExportResult.
"""

import html
import io
import os
import re
import zipfile

from core.common import CliError, connect_readonly, print_json
from core.export_report import _documents, _finance, _timeline, _cell_md, refuse_protected_output
from core.redaction import (LeakCheck, Redactor, describe_counts, in_forks, load_entries, map_files_in,
                            mask_tokens, reads_apart, record_in_manifest, remove_quietly, residual_warnings,
                            write_new_file)
from core.redact_scan import ADMITTED_DOCUMENTS, case_candidates

KEPT_IN_CLEAR_WARNING = ("已停用条目保留明文：导出内容中有 {} 处明文（{}），来自 {} 个已停用的对照表条目，"
                         "请确认这些原文可以随卷宗对外提供")
STALE_MAP_WARNING = "脱敏对照表早于案件当前文本（扫描后有纠错或新增文本），建议重新扫描后再导出"

EXIT_FAILURE = 1
EXIT_USAGE = 2
MODES = ("single_md", "single_docx", "folder_md")


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--mode", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--no-summary", action="store_true")


def _read_case(conn, case_id):
    row = conn.execute("SELECT COALESCE(name, '') FROM cases WHERE id = ?", (case_id,)).fetchone()
    if row is None:
        raise CliError("案件不存在: {}".format(case_id), EXIT_USAGE)
    # One query in reading order: documents, their pages, the pages' blocks.
    # A page's layout note (how its text was read) is the product's, not the
    # document's: no page text of a bundle.
    docs = []
    doc = page = None
    for doc_id, title, page_id, page_no, text in conn.execute(
            "SELECT d.id, COALESCE(d.doc_title, ''), p.id, p.seq_page_num, b.content_text FROM documents d "
            "LEFT JOIN pages p ON p.doc_id = d.id LEFT JOIN blocks b ON b.page_id = p.id "
            "AND COALESCE(b.section_key, '') != 'layout_overview' "
            "WHERE d.id IN (" + ADMITTED_DOCUMENTS + ") "
            "ORDER BY d.semantic_order, d.created_at, d.id, p.seq_page_num, p.id, b.block_index, b.id", (case_id,)):
        if doc is None or doc[0] != doc_id:
            doc = (doc_id, title, [])
            docs.append(doc)
            page = None
        if page_id is None:
            continue
        if page is None or page[0] != page_id:
            page = (page_id, page_no, [])
            doc[2].append(page)
        if text:
            page[2].append(text)
    docs = [(title, pages) for _id, title, pages in docs]
    return row[0], docs


def _summary_sections(conn, case_id):
    return [_documents(conn, case_id), _timeline(conn, case_id), _finance(conn, case_id)]


def _sections_md(sections, r):
    lines = ["## 案件摘要", ""]
    for s in sections:
        lines += ["### " + r.redact(s.title), ""]
        if not s.rows:
            lines += ["（无）", ""]
            continue
        lines.append("| " + " | ".join(_cell_md(r.redact(h)) for h in s.headers) + " |")
        lines.append("|" + "---|" * len(s.headers))
        for row in s.rows:
            lines.append("| " + " | ".join(_cell_md(c) for c in _redacted_row(row, r)) + " |")
        lines.append("")
    return lines


def _redacted_row(row, r):
    """The cells of a summary row redacted. A cell clipped from the next
    (a timeline's title, its event's summary after it) is redacted as
    that one is, then clipped: a name the clip cut is its token whole."""
    cells = [str(c) for c in row]
    return [r.redact_clipped(c, cells[i + 1]) if i + 1 < len(cells) else r.redact(c) for i, c in enumerate(cells)]


def _document_md(n, title, pages, r):
    lines = ["## {}. {}".format(n, r.redact(title) or "未命名文书"), ""]
    for _page_id, page_no, texts in pages:
        lines += ["### 第 {} 页".format(page_no), ""]
        lines += r.redact_blocks(texts)
        lines.append("")
    return lines


def _safe_name(text):
    name = re.sub(r'[\x00-\x1f/\\:*?"<>|]', "_", text).strip(" .")
    return name[:80] or "文书"


def _docx_bytes(case_name, sections, docs, r):
    try:
        import docx
        from docx.enum.section import WD_ORIENT
        from docx.shared import Mm
    except ImportError:
        raise CliError("导出 Word 需要 python3-docx", EXIT_FAILURE)
    from core.docx_writer import word_basics

    document = docx.Document()
    for section in document.sections:
        section.orientation = WD_ORIENT.PORTRAIT
        section.page_width, section.page_height = Mm(210), Mm(297)
    # No author: a bundle leaves the firm with no name of anyone on it.
    word_basics(document, title="脱敏卷宗")
    document.add_heading(r.redact(case_name) or "案件", level=0)
    if sections is not None:
        document.add_heading("案件摘要", level=1)
        for s in sections:
            document.add_heading(r.redact(s.title), level=2)
            table = document.add_table(rows=1, cols=len(s.headers))
            for cell, h in zip(table.rows[0].cells, s.headers):
                cell.text = r.redact(h)
            for row in s.rows:
                cells = table.add_row().cells
                for cell, value in zip(cells, _redacted_row(row, r)):
                    cell.text = _xml_safe(value)
    for n, (title, pages) in enumerate(docs, start=1):
        document.add_heading("{}. {}".format(n, _xml_safe(r.redact(title)) or "未命名文书"), level=1)
        for _page_id, page_no, texts in pages:
            document.add_heading("第 {} 页".format(page_no), level=2)
            for t in r.redact_blocks(texts):
                document.add_paragraph(_xml_safe(t))
    out = io.BytesIO()
    document.save(out)
    return out.getvalue()


def _xml_safe(text):
    return re.sub(r"[\x00-\x08\x0b\x0c\x0e-\x1f]", "", text)


def docx_parts(data):
    """(part name, text) of every XML part of a Word file that can hold
    text (body, headers, footers, notes, comments, text boxes, properties),
    a line per paragraph and cell: what the leak check reads back."""
    out = []
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        for name in z.namelist():
            if not name.endswith(".xml") or name.startswith("word/theme/") or name == "[Content_Types].xml":
                continue
            xml = z.read(name).decode("utf-8", "replace")
            xml = xml.replace("</w:p>", "</w:p>\n").replace("<w:tab/>", "\t")
            text = html.unescape(re.sub(r"<[^>]+>", "", xml))
            if text.strip():
                out.append((name, text))
    return out


def docx_text(data):
    """The text of a Word file's parts, a line per paragraph."""
    return "\n".join(text for _name, text in docx_parts(data))


def _written_parts(path, data):
    """(where, text) the leak check reads of one written file."""
    name = os.path.basename(path)
    if path.endswith(".docx"):
        return [("{}（{}）".format(name, part), text) for part, text in docx_parts(data)]
    return [(name, data.decode("utf-8") + "\n" + name)]


def _map_is_stale(conn, case_id):
    row = conn.execute("SELECT redaction_scanned_at, COALESCE(redaction_scanned_blocks, 0) FROM cases WHERE id = ?",
                       (case_id,)).fetchone()
    if row is None:
        return False
    (blocks,) = conn.execute("SELECT COUNT(*) FROM blocks WHERE case_id = ?1 AND doc_id IN (" + ADMITTED_DOCUMENTS
                             + ")", (case_id,)).fetchone()
    return not (row[0] or "").strip() or row[1] != blocks


def remove_empty_folder(path):
    try:
        os.rmdir(path)
    except OSError:
        pass


def _bundle_files(conn, args, output, r):
    """The bundle as written: {"docs": the documents read, "files": (final
    path, bytes, text the leak check reads) each, "made_folder": whether
    the folder of a folder_md bundle is new}."""
    case_name, docs = _read_case(conn, args.case_id)
    sections = None if args.no_summary else _summary_sections(conn, args.case_id)

    # (final path, bytes, text the leak check reads)
    files = []
    made_folder = False
    if args.mode == "folder_md":
        if os.path.lexists(output) and not os.path.isdir(output):
            raise CliError("导出目标不是文件夹: {}".format(output), EXIT_USAGE)
        made_folder = not os.path.lexists(output)
        os.makedirs(output, exist_ok=True)
        used = set(os.listdir(output))
        def name_for(stem):
            name = stem + ".md"
            k = 2
            while name in used:
                name = "{} ({}).md".format(stem, k)
                k += 1
            used.add(name)
            return name
        if sections is not None:
            text = "\n".join(["# " + (r.redact(case_name) or "案件"), ""] + _sections_md(sections, r))
            files.append((os.path.join(output, name_for("00_案件摘要")), text))
        for n, (title, pages) in enumerate(docs, start=1):
            text = "\n".join(_document_md(n, title, pages, r))
            stem = "{:02d}_{}".format(n, _safe_name(r.redact(title)))
            files.append((os.path.join(output, name_for(stem)), text))
        files = [(p, t.encode("utf-8"), t + "\n" + os.path.basename(p)) for p, t in files]
    elif args.mode == "single_md":
        lines = ["# " + (r.redact(case_name) or "案件") + "（脱敏）", ""]
        if sections is not None:
            lines += _sections_md(sections, r)
        for n, (title, pages) in enumerate(docs, start=1):
            lines += _document_md(n, title, pages, r)
        text = "\n".join(lines)
        files.append((output, text.encode("utf-8"), text))
    else:
        data = _docx_bytes(case_name, sections, docs, r)
        files.append((output, data, docx_text(data)))

    if args.mode != "folder_md":
        folder = os.path.dirname(output)
        if not os.path.isdir(folder):
            raise CliError("导出目录不存在: {}".format(folder), EXIT_USAGE)

    # What the leak check reads of each file, its tokens masked already:
    # read back, a file whose bytes are these is read the same.
    parts = {path: [(place, text, mask_tokens(text)) for place, text in _written_parts(path, data)]
             for path, data, _text in files}
    return {"docs": docs, "files": files, "made_folder": made_folder, "parts": parts}


def _check_terms(candidates):
    """The (category, text) the leak check looks for of `candidates`, each
    once, in the order first met: a pair met again changes nothing of what
    LeakCheck makes of them."""
    return list(dict.fromkeys((c, t) for c, canonical, surface in candidates for t in (canonical, surface)))


def _check_terms_read_apart(job):
    """_check_terms of case_candidates read on a connection of its own (a
    forked process never uses the one it was forked with)."""
    db, case_id = job
    conn = connect_readonly(db)
    try:
        return _check_terms(case_candidates(conn, case_id))
    finally:
        conn.close()


def export(conn, args):
    """Writes the bundle `args` asks for. The bundle and the terms its leak
    check looks for are read from one state of the case (one read
    transaction): a text another writer removes meanwhile is still looked
    for where the bundle holds it, and one it adds is in neither. A
    forked process that lists the terms reads on a connection of its own;
    `probe` tells whether anything was committed since that state was
    taken."""
    probe = connect_readonly(args.db)
    try:
        (version,) = probe.execute("PRAGMA data_version").fetchone()
        own = not conn.in_transaction
        if own:
            conn.execute("BEGIN")
        try:
            return _export(conn, args, lambda: probe.execute("PRAGMA data_version").fetchone() != (version,))
        finally:
            if own:
                conn.rollback()
    finally:
        probe.close()


def _export(conn, args, changed_since_start):
    if args.mode not in MODES:
        raise CliError("不支持的导出模式: {}".format(args.mode), EXIT_USAGE)
    # A link at the target is refused before the path is resolved: the
    # bundle never lands where a link points.
    if os.path.islink(args.output.rstrip("/") or args.output):
        raise CliError("导出目标是符号链接，已拒绝: {}".format(args.output), EXIT_USAGE)
    output = refuse_protected_output(args.output, args.db, os.getcwd())
    entries = load_entries(conn, args.case_id)
    enabled = [e for e in entries if e["enabled"]]
    if entries and not enabled:
        raise CliError("没有启用的脱敏规则", EXIT_FAILURE)
    r = Redactor(enabled)
    if conn.execute("SELECT 1 FROM cases WHERE id = ?", (args.case_id,)).fetchone() is None:
        raise CliError("案件不存在: {}".format(args.case_id), EXIT_USAGE)
    # On a large case the bundle is built while a forked process reads the
    # case again and lists what the leak check looks for (its finders in
    # forked processes of their own); else one after the other.
    built = {}
    build = lambda: built.update(_bundle_files(conn, args, output, r))  # noqa: E731
    (blocks,) = conn.execute("SELECT COUNT(*) FROM blocks WHERE case_id = ?", (args.case_id,)).fetchone()
    if reads_apart(blocks):
        ((_fn, terms),) = in_forks([(_check_terms_read_apart, (args.db, args.case_id))], meanwhile=build)
        # The forked process read the case on a connection of its own: when
        # another connection committed anything since this export's state
        # was taken (an import, a correction, a delete), what it read may
        # not be what the bundle holds. The terms are then listed again
        # here, from the bundle's own state.
        if changed_since_start():
            terms = _check_terms(case_candidates(conn, args.case_id))
    else:
        build()
        terms = _check_terms(case_candidates(conn, args.case_id))
    docs, files, made_folder = built["docs"], built["files"], built["made_folder"]

    warnings = []
    if entries and _map_is_stale(conn, args.case_id):
        warnings.append(STALE_MAP_WARNING)
    for _p, _d, text in files:
        for w in residual_warnings(text):
            if w not in warnings:
                warnings.append(w)
    check = LeakCheck(enabled, terms, kept_entries=[e for e in entries if not e["enabled"]], forks=True)

    # The folder goes out as a whole: a map file lying in it would hand
    # out the key with the bundle.
    target_folder = output if args.mode == "folder_md" else os.path.dirname(output)
    map_files = [n for n in map_files_in(target_folder)
                 if os.path.join(target_folder, n) not in {p for p, _d, _t in files}]
    if map_files:
        if made_folder:
            remove_empty_folder(output)
        raise CliError("导出泄露自检未通过：目标文件夹中有脱敏对照表文件（{}），对照表含全部敏感原文，不能与脱敏卷宗放在"
                       "同一文件夹。已取消导出，未留下任何文件。请将对照表移到仅内部留存的位置，或另选导出文件夹"
                       .format("、".join(map_files[:5]) + ("等 {} 个文件".format(len(map_files))
                                                          if len(map_files) > 5 else "")), EXIT_FAILURE)

    temps = []
    try:
        for path, data, _text in files:
            temps.append((write_new_file(path, data), path))
        # The leak check reads back what was written, before anything gets
        # its final name.
        totals, where = {}, []
        kept_totals, kept_entries = {}, set()
        for (tmp, path), (_path, data, _text) in zip(temps, files):
            with open(tmp, "rb") as f:
                written = f.read()
            if written == data:
                parts = built["parts"][path]
            else:
                parts = [(place, text, mask_tokens(text)) for place, text in _written_parts(path, written)]
            for place, text, masked in parts:
                counts = check.count(text, masked)
                for category, n in counts.items():
                    totals[category] = totals.get(category, 0) + n
                if counts and place not in where:
                    where.append(place)
                counts, found = check.kept(text, masked)
                for category, n in counts.items():
                    kept_totals[category] = kept_totals.get(category, 0) + n
                kept_entries |= found
        if totals:
            shown = "、".join(where[:5]) + ("等 {} 处位置".format(len(where)) if len(where) > 5 else "")
            raise CliError("导出泄露自检未通过：导出内容仍含有 {} 处未替换的敏感原文（{}；位于 {}），已取消导出，"
                           "未留下任何文件。请重新扫描敏感词后再导出；需保留明文的条目请在对照表中停用而非删除"
                           .format(sum(totals.values()), describe_counts(totals), shown), EXIT_FAILURE)
        # The lawyer may keep a text in clear on purpose, but the bundle
        # then holds it: the check says so rather than pass as clean.
        if kept_totals:
            warnings.append(KEPT_IN_CLEAR_WARNING.format(sum(kept_totals.values()), describe_counts(kept_totals),
                                                         len(kept_entries)))
        for tmp, path in temps:
            os.replace(tmp, path)
    except BaseException:
        for tmp, _path in temps:
            remove_quietly(tmp)
        if made_folder:
            remove_empty_folder(output)
        raise
    by_folder = {}
    for path, _d, _t in files:
        by_folder.setdefault(os.path.dirname(path), []).append(os.path.basename(path))
    for folder, names in by_folder.items():
        record_in_manifest(folder, names, redacted=True)

    return {"case_id": args.case_id, "export_mode": args.mode, "output_path": output,
            "size_bytes": sum(len(d) for _p, d, _t in files), "docs_exported": len(docs),
            "pages_exported": sum(len(pages) for _t, pages in docs), "total_replacements": r.replacements,
            "unique_tokens_used": len(r.tokens_used), "enabled_rules": len(enabled),
            "residual_warnings": warnings}


def run(args):
    conn = connect_readonly(args.db)
    try:
        result = export(conn, args)
    finally:
        conn.close()
    print_json(result)
    return 0
