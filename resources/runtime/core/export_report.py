"""export: writes one report of a case as a file.

    core.cli --db <db> export --case-id <id> --report <report> --format md|csv|docx --output <path>

Reports: dossier (every section below), evidence_catalog (the documents),
timeline (events), finance (transactions), anomalies (findings with their
review), pending (checks awaiting the lawyer), persons_stamps (persons, then
seals). The file is written under a temporary name in the target folder and
renamed over the target only when complete, so a failed export never leaves
half a file, nor harms an older file of that name. Prints the
ExportReportResult {case_id, report, format, output_path, size_bytes,
section_count, row_count}; size_bytes is the size of the file written.

CSV holds one table per section: a line with the section's title, its
header line and rows, and an empty line between sections; a cell a
spreadsheet would run as a formula starts with an apostrophe, a number never
does. Word is A4 landscape, the tables fitted to the page width with their
header row repeated; the evidence catalogue names the kinds in the report's
language and leaves out files whose import failed (no page); the finance
ledger has the accounts, references, source pages and a total per
currency, amounts exact from the cents.
"""

import csv
import io
import json
import os
import re
import sqlite3
import tempfile

from core.common import CliError, connect_readonly, print_json, vault_root

# Standard error reaches the lawyer as it is: a crash is one line too,
# without a traceback and its paths (core.cli reads this).
CRASH_LABEL = "导出异常"

EXIT_FAILURE = 2

FORMATS = ("md", "csv", "docx")

# The readable names of the vocabularies the sections show.
_ROLE_NAMES = {"plaintiff": "原告", "defendant": "被告", "third_party": "第三人", "agent": "代理人",
               "legal_rep": "法定代表人", "guarantor": "担保人", "witness": "证人", "other": "其他",
               "excluded": "已排除"}
_ANOMALY_NAMES = {"amount_mismatch": "金额不一致", "date_conflict": "日期冲突",
                  "party_or_stamp_mismatch": "主体或印章不符", "evidence_gap": "举证缺口",
                  "factual_contradiction": "事实矛盾", "procedural_risk": "程序风险"}
_SEVERITY_NAMES = {"high": "高", "medium": "中", "low": "低"}
_STATUS_NAMES = {"open": "待复核", "confirmed": "已确认", "dismissed": "已排除", "pending": "待核验",
                 "ignored": "已忽略"}


# The document kinds' labels in the report's language, as the front end
# shows them (docTypeLabel); an unknown kind is a general document.
_DOC_TYPE_NAMES = {"contract": "合同协议", "pleading": "诉辩文书", "judgment": "裁判文书", "court_notice": "传票通知",
                   "financial_flow": "银行流水", "chat_record": "聊天记录", "transcript": "笔录问话",
                   "forensic_report": "鉴定公证", "evidence_list": "证据目录", "audio_evidence": "录音证据",
                   "video_evidence": "视频证据", "other": "综合材料"}


def doc_type_name(kind):
    """A document kind's label; a missing or unknown kind is a general document."""
    return _DOC_TYPE_NAMES.get((kind or "").strip(), _DOC_TYPE_NAMES["other"])


class Section:
    """One table of a report. `total` is a last row that sums the rows
    (the ledger's), written after them and not counted among them."""

    def __init__(self, title, headers, rows, total=None):
        self.title, self.headers, self.rows, self.total = title, headers, rows, total

    def all_rows(self):
        return self.rows + ([self.total] if self.total else [])


def _s(value):
    return "" if value is None else str(value)


def _documents(conn, case_id):
    # A file whose import failed (a broken PDF, an unreadable archive
    # member) left a document without a single page: no evidence to list.
    # The catalogue says what the page promises of it: page count, range,
    # the original's file name and the checks still open on it.
    rows = conn.execute(
        "SELECT COALESCE(d.evidence_no, ''), COALESCE(d.doc_title, ''), COALESCE(d.doc_type, ''), d.page_start, "
        "d.page_end, COALESCE(NULLIF(TRIM(d.submitting_party), ''), ''), "
        "COALESCE(NULLIF(TRIM(d.proof_purpose), ''), ''), (SELECT COUNT(*) FROM pages p WHERE p.doc_id = d.id), "
        "COALESCE(rf.file_name, ''), "
        "(SELECT COUNT(*) FROM pending_verifications pv WHERE pv.doc_id = d.id AND pv.status = 'pending') "
        "FROM documents d LEFT JOIN raw_files rf ON rf.id = d.raw_file_id "
        "WHERE d.case_id = ? AND COALESCE(TRIM(d.entity_scope_status), '') != 'excluded' "
        "AND EXISTS (SELECT 1 FROM pages p WHERE p.doc_id = d.id) ORDER BY d.semantic_order, d.created_at, d.id",
        (case_id,)).fetchall()
    out = []
    for n, (no, title, kind, start, end, party, purpose, count, file_name, open_checks) in enumerate(rows, start=1):
        if start is None:
            start, end = 1, count
        pages = "{}-{}".format(start, end) if end is not None and start != end else _s(start)
        out.append([no or str(n), title, doc_type_name(kind), str(count),
                    pages, file_name, party, purpose, str(open_checks)])
    return Section("证据目录", ["序号", "证据名称", "类型", "页数", "页码", "原文件名", "提交方", "证明目的", "待核瑕疵数"],
                   out)


def _timeline(conn, case_id):
    rows = conn.execute(
        "SELECT COALESCE(e.event_date_raw, e.event_date_sort, ''), COALESCE(e.event_title, ''), "
        "COALESCE(e.event_summary, ''), e.involved_persons, COALESCE(d.doc_title, '') FROM entities_events e "
        "LEFT JOIN documents d ON d.id = e.doc_id WHERE e.case_id = ? "
        "ORDER BY e.event_date_sort, e.event_time, e.id", (case_id,)).fetchall()
    out = []
    for date, title, summary, persons, doc in rows:
        try:
            names = json.loads(persons) if persons else []
        except ValueError:
            names = []
        names = "、".join(n for n in names if isinstance(n, str)) if isinstance(names, list) else ""
        out.append([date, title, summary, names, doc])
    return Section("事实时间线", ["日期", "事件", "摘要", "涉及主体", "来源文书"], out)


def yuan(cents):
    """Cents as yuan with two decimals, exactly (no floating point): -5 is
    "-0.05"."""
    cents = int(cents or 0)
    sign = "-" if cents < 0 else ""
    whole, part = divmod(abs(cents), 100)
    return "{}{}.{:02d}".format(sign, whole, part)


def _finance(conn, case_id):
    rows = conn.execute(
        "SELECT COALESCE(f.trans_date, ''), COALESCE(f.payer_name, ''), COALESCE(f.payer_account, ''), "
        "COALESCE(f.payee_name, ''), COALESCE(f.payee_account, ''), f.amount_cents, COALESCE(f.currency, ''), "
        "COALESCE(f.trans_ref, ''), COALESCE(f.summary, ''), COALESCE(d.doc_title, ''), p.seq_page_num "
        "FROM entities_finance f LEFT JOIN documents d ON d.id = f.doc_id LEFT JOIN blocks b ON b.id = f.block_id "
        "LEFT JOIN pages p ON p.id = b.page_id WHERE f.case_id = ? ORDER BY f.trans_date, f.id",
        (case_id,)).fetchall()
    out = []
    totals = {}
    for date, payer, payer_acct, payee, payee_acct, cents, cur, ref, summary, doc, page in rows:
        out.append([date, payer, payer_acct, payee, payee_acct, yuan(cents), cur, ref, summary, doc,
                    "" if page is None else "第{}页".format(page)])
        totals[cur] = totals.get(cur, 0) + int(cents or 0)
    total = None
    if out:
        # One sum per currency: yuan and dollars are never added up.
        amounts = "；".join("{}{}".format(yuan(c), " " + cur if cur else "") for cur, c in sorted(totals.items()))
        total = ["合计", "", "", "", "", amounts if len(totals) > 1 else yuan(next(iter(totals.values()))),
                 next(iter(totals)) if len(totals) == 1 else "", "", "共 {} 笔".format(len(out)), "", ""]
    return Section("资金往来", ["日期", "付款方", "付款账号", "收款方", "收款账号", "金额（元）", "币种", "交易流水号",
                                "摘要", "来源文书", "出处页码"], out, total)


def _anomalies(conn, case_id):
    rows = conn.execute(
        "SELECT anomaly_type, severity, status, title, description, evidence_refs_json, COALESCE(lawyer_note, '') "
        "FROM case_anomalies WHERE case_id = ? ORDER BY CASE severity WHEN 'high' THEN 0 WHEN 'medium' THEN 1 "
        "ELSE 2 END, created_at, id", (case_id,)).fetchall()
    out = []
    for kind, severity, status, title, description, refs, note in rows:
        try:
            refs = json.loads(refs or "[]")
        except ValueError:
            refs = []
        where = "；".join("《{}》第{}页".format(r.get("doc_title") or r.get("doc_id"), r.get("page_no"))
                         for r in refs if isinstance(r, dict)) if isinstance(refs, list) else ""
        out.append([_ANOMALY_NAMES.get(kind, _s(kind)), _SEVERITY_NAMES.get(severity, _s(severity)),
                    _STATUS_NAMES.get(status, _s(status)), _s(title), _s(description), where, note])
    return Section("疑点清单", ["类型", "严重程度", "状态", "标题", "说明", "证据位置", "律师备注"], out)


def _pending(conn, case_id):
    rows = conn.execute(
        "SELECT COALESCE(v.item_category, ''), COALESCE(v.prompt_message, ''), v.status, COALESCE(v.lawyer_note, ''), "
        "COALESCE(d.doc_title, '') FROM pending_verifications v LEFT JOIN documents d ON d.id = v.doc_id "
        "WHERE v.case_id = ? ORDER BY v.created_at, v.id", (case_id,)).fetchall()
    out = [[cat, prompt, _STATUS_NAMES.get(status, _s(status)), note, doc] for cat, prompt, status, note, doc in rows]
    return Section("待核验事项", ["类别", "提示", "状态", "律师备注", "来源文书"], out)


def _persons(conn, case_id):
    rows = conn.execute(
        "SELECT COALESCE(name, ''), person_role, COALESCE(id_card_or_code, ''), COALESCE(contact_info, ''), "
        "is_our_client FROM entities_persons WHERE case_id = ? AND COALESCE(person_role, '') != 'excluded' "
        "ORDER BY created_at, id", (case_id,)).fetchall()
    out = [[name, _ROLE_NAMES.get(role, _s(role)), code, contact, "是" if client == 1 else ""]
           for name, role, code, contact, client in rows]
    return Section("涉案主体", ["名称", "诉讼地位", "身份证号/信用代码", "联系方式", "我方当事人"], out)


def _stamps(conn, case_id):
    rows = conn.execute(
        "SELECT COALESCE(s.entity_name, ''), COALESCE(s.stamp_type, ''), COALESCE(s.color, ''), "
        "COALESCE(d.doc_title, '') FROM entities_stamps s LEFT JOIN documents d ON d.id = s.doc_id "
        "WHERE s.case_id = ? ORDER BY s.created_at, s.id", (case_id,)).fetchall()
    return Section("印章", ["印章主体", "类型", "颜色", "来源文书"], [list(r) for r in rows])


REPORTS = {
    "dossier": (_documents, _persons, _stamps, _timeline, _finance, _anomalies, _pending),
    "evidence_catalog": (_documents,),
    "timeline": (_timeline,),
    "finance": (_finance,),
    "anomalies": (_anomalies,),
    "pending": (_pending,),
    "persons_stamps": (_persons, _stamps),
}


def _cell_md(text):
    return _s(text).replace("\\", "\\\\").replace("|", "\\|").replace("\r", " ").replace("\n", "<br>")


def render_md(case_name, sections):
    out = ["# {}".format(case_name), ""]
    for s in sections:
        out += ["## {}".format(s.title), ""]
        if not s.rows:
            out += ["（无）", ""]
            continue
        out.append("| " + " | ".join(s.headers) + " |")
        out.append("|" + "---|" * len(s.headers))
        out += ["| " + " | ".join(_cell_md(c) for c in row) + " |" for row in s.all_rows()]
        out.append("")
    return "\n".join(out).encode("utf-8")


_NUMBER = re.compile(r"^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?$")


def _cell_csv(text):
    # A cell a spreadsheet would run as a formula is written as text; a
    # number ("-0.05") stays a number, so a sum over the column counts it.
    text = _s(text)
    if text[:1] in ("=", "+", "-", "@", "\t", "\r") and not _NUMBER.match(text):
        return "'" + text
    return text


def render_csv(_case_name, sections):
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\r\n")
    for i, s in enumerate(sections):
        if i:
            writer.writerow([])
        if len(sections) > 1:
            writer.writerow([s.title])
        writer.writerow(s.headers)
        writer.writerows([_cell_csv(c) for c in row] for row in s.all_rows())
    # With a byte-order mark so spreadsheet programs read the Chinese text.
    return "\ufeff".encode("utf-8") + buf.getvalue().encode("utf-8")


# The Word report's page: A4 landscape, as the export dialog says, with
# margins that leave the tables 267 mm.
PAGE_WIDTH_MM, PAGE_HEIGHT_MM, MARGIN_MM = 297, 210, 15
TABLE_PT = 9
# Word pads a cell by about 2 mm on either side; a little more keeps a
# value clear of the border in every reader.
CELL_PADDING_MM = 5
# Texts up to this wide (five Chinese characters: a person's name) are
# never broken.
SHORT_TEXT_MM = 16
# The narrowest a column of running text is made to give way to.
MIN_TEXT_COLUMN_MM = 22


# How wide a character prints at TABLE_PT: an ideograph its full 9 pt, a
# figure of the table font half of that (1.6 mm).
IDEOGRAPH_MM = 3.4
LATIN_MM = 1.6


def _text_mm(text):
    """How wide `text` prints on one line, in millimetres."""
    return sum(IDEOGRAPH_MM if ord(ch) > 0x2E7F else LATIN_MM for ch in text)


def _unbreakable(text):
    """A value that must stay on one line: a date, an amount, an account
    number (no space, no ideograph), or a short text such as a name."""
    return (text.isascii() and " " not in text) or _text_mm(text) <= SHORT_TEXT_MM


def column_widths_mm(headers, rows, width_mm):
    """The columns' share of `width_mm`, by what they hold: a column gets
    its header or its widest value up to a cap, and the space left goes to
    the columns whose texts are longer. When that is too wide, the columns
    of unbreakable values keep their width and the text columns give way."""
    cap = 26 * LATIN_MM * 2
    widest = [max((_text_mm(_s(r[i])) for r in rows if i < len(r)), default=0.0) for i in range(len(headers))]
    fixed = [max(_text_mm(h), min(w, cap), 4 * LATIN_MM) + CELL_PADDING_MM for h, w in zip(headers, widest)]
    if sum(fixed) >= width_mm:
        rigid = [all(_unbreakable(_s(r[i])) for r in rows if i < len(r)) for i in range(len(headers))]
        kept = sum(f for f, r in zip(fixed, rigid) if r)
        flexible = sum(f for f, r in zip(fixed, rigid) if not r)
        if flexible and kept + MIN_TEXT_COLUMN_MM * rigid.count(False) <= width_mm:
            scale = (width_mm - kept) / flexible
            return [f if r else f * scale for f, r in zip(fixed, rigid)]
        return [width_mm * f / sum(fixed) for f in fixed]
    spare = [max(0.0, w + CELL_PADDING_MM - f) for w, f in zip(widest, fixed)]
    extra = width_mm - sum(fixed)
    total_spare = sum(spare)
    return [f + (extra * sp / total_spare if total_spare else extra / len(fixed)) for f, sp in zip(fixed, spare)]


def render_docx(case_name, sections, author=""):
    try:
        import docx
        from docx.enum.section import WD_ORIENT
        from docx.oxml import OxmlElement
        from docx.oxml.ns import qn
        from docx.shared import Mm, Pt
    except ImportError:
        raise CliError("导出 Word 需要 python3-docx", EXIT_FAILURE)
    from core.docx_writer import word_basics

    document = docx.Document()
    for section in document.sections:
        section.orientation = WD_ORIENT.LANDSCAPE
        section.page_width, section.page_height = Mm(PAGE_WIDTH_MM), Mm(PAGE_HEIGHT_MM)
        for side in ("left_margin", "right_margin", "top_margin", "bottom_margin"):
            setattr(section, side, Mm(MARGIN_MM))
    word_basics(document, title=_xml_safe(case_name), author=author)
    usable = PAGE_WIDTH_MM - 2 * MARGIN_MM
    document.add_heading(_xml_safe(case_name), level=0)
    for s in sections:
        document.add_heading(s.title, level=1)
        if not s.rows:
            document.add_paragraph("（无）")
            continue
        rows = s.all_rows()
        widths = column_widths_mm(s.headers, rows, usable)
        table = document.add_table(rows=1 + len(rows), cols=len(s.headers))
        table.style = "Table Grid"
        table.autofit = False
        layout = OxmlElement("w:tblLayout")
        layout.set(qn("w:type"), "fixed")
        table._tbl.tblPr.append(layout)
        # The header row repeats on every page.
        header_props = table.rows[0]._tr.get_or_add_trPr()
        repeat = OxmlElement("w:tblHeader")
        repeat.set(qn("w:val"), "true")
        header_props.append(repeat)
        for i, column in enumerate(table.columns):
            column.width = Mm(widths[i])
        for r, values in enumerate([s.headers] + rows):
            for i, cell in enumerate(table.rows[r].cells):
                cell.width = Mm(widths[i])
                text = _xml_safe(_s(values[i])) if i < len(values) else ""
                paragraph = cell.paragraphs[0]
                run = paragraph.add_run(text)
                run.font.size = Pt(TABLE_PT)
                if r == 0 or (s.total is not None and r == len(rows)):
                    run.bold = True
    buf = io.BytesIO()
    document.save(buf)
    return buf.getvalue()


def _xml_safe(text):
    # Word files cannot hold control characters other than tab and line
    # breaks, the two non-characters U+FFFE/U+FFFF or lone surrogates.
    return "".join(c for c in text if (c in "\t\n\r" or ord(c) >= 0x20)
                   and c not in "\ufffe\uffff" and not 0xD800 <= ord(c) <= 0xDFFF)


RENDERERS = {"md": render_md, "csv": render_csv, "docx": render_docx}


def write_replacing(path, data):
    """Writes `data` to a temporary file beside `path`, flushes it to disk
    and renames it over `path`; returns the size of the file."""
    folder = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(prefix=".{}.".format(os.path.basename(path)), suffix=".part", dir=folder)
    try:
        # mkstemp makes the file private; an export gets the ordinary mode.
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    return os.stat(path).st_size


def refuse_protected_output(text, db_path, root):
    """The absolute export path, unless it would replace the case database
    (or its journal files), the program's own data or scripts in the vault,
    or something that is not a regular file."""
    if not os.path.isabs(text):
        raise CliError("导出路径必须是绝对路径: {}".format(text), EXIT_FAILURE)
    output = os.path.realpath(text)
    db = os.path.realpath(db_path)
    if output in (db, db + "-wal", db + "-shm", db + "-journal"):
        raise CliError("不能导出到案件数据库文件: {}".format(text), EXIT_FAILURE)
    for protected in (os.path.join(root, "out", "vault"), os.path.join(root, "core"), os.path.join(root, "engines"),
                      os.path.dirname(db)):
        protected = os.path.realpath(protected)
        if output == protected or output.startswith(protected + os.sep):
            raise CliError("不能导出到程序自己的数据文件夹: {}".format(text), EXIT_FAILURE)
    if os.path.lexists(output) and not os.path.isdir(output) and not os.path.isfile(output):
        raise CliError("导出路径不是普通文件: {}".format(text), EXIT_FAILURE)
    return output


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--report", required=True)
    parser.add_argument("--format", required=True)
    parser.add_argument("--output", required=True)


def run(args):
    if args.report not in REPORTS:
        raise CliError("不支持的报告类型: {}".format(args.report), EXIT_FAILURE)
    if args.format not in FORMATS:
        raise CliError("不支持的导出格式: {}".format(args.format), EXIT_FAILURE)
    output = refuse_protected_output(args.output, args.db, vault_root(args))
    if os.path.isdir(output):
        raise CliError("导出路径是一个文件夹: {}".format(output), EXIT_FAILURE)
    if not os.path.isdir(os.path.dirname(output)):
        raise CliError("导出文件夹不存在: {}".format(os.path.dirname(output)), EXIT_FAILURE)
    try:
        conn = connect_readonly(args.db)
        try:
            row = conn.execute("SELECT COALESCE(NULLIF(TRIM(name), ''), id) FROM cases WHERE id = ?",
                               (args.case_id,)).fetchone()
            if row is None:
                raise CliError("案件不存在: {}".format(args.case_id), EXIT_FAILURE)
            sections = [build(conn, args.case_id) for build in REPORTS[args.report]]
        finally:
            conn.close()
    except sqlite3.Error as e:
        raise CliError("读取案件数据库失败: {}".format(e), EXIT_FAILURE)
    data = RENDERERS[args.format](row[0], sections)
    try:
        size = write_replacing(output, data)
    except OSError as e:
        raise CliError("写入导出文件失败: {}".format(e), EXIT_FAILURE)
    print_json({"case_id": args.case_id, "report": args.report, "format": args.format, "output_path": output,
                "size_bytes": size, "section_count": len(sections),
                "row_count": sum(len(s.rows) for s in sections)})
    return 0
