"""deliverable-lint: the format check of a deliverable draft.

    core.cli --db <db> deliverable-lint --case-id <id> --config-stdin
        (stdin: {"content_markdown", "doc_kind", "table_rows"})

Reads the case only to know its parties. Prints the findings as one JSON
array (the deliverable stores it as its lint_json), each {rule, severity,
message, line}: `severity` "error", "warning" or "info", `line` the 1-based
line of the draft or null. The checks: an empty draft; placeholders left in
(XXX, 【待补充】, ____, TODO); brackets opened and not closed on a line;
doubled punctuation; the sections a kind of document needs; the case's
plaintiffs and defendants named in a pleading; evidence catalogue rows
without a name or a purpose.
"""

import json
import re
import sqlite3
import sys

from core.common import CliError, connect_readonly, print_json

# Standard error reaches the lawyer as it is: a crash is one line too,
# without a traceback and its paths (core.cli reads this).
CRASH_LABEL = "格式规范体检异常"

EXIT_FAILURE = 2

DOC_KINDS = ("complaint", "defense", "evidence_catalog", "cross_exam", "attorney_opinion", "trial_outline",
             "lawyer_letter", "legal_opinion")

# Headings or words each kind of document must hold, with the name shown.
REQUIRED_SECTIONS = {
    "complaint": (("诉讼请求", "诉讼请求"), ("事实与理由", "事实与理由")),
    "defense": (("答辩", "答辩意见"),),
    "cross_exam": (("质证", "质证意见"),),
    "lawyer_letter": (("律师函", "律师函标题"),),
    "legal_opinion": (("意见", "法律意见"),),
    "attorney_opinion": (("意见", "代理意见"),),
}
# Kinds that name the parties of the case.
PLEADINGS = ("complaint", "defense", "cross_exam", "attorney_opinion")

_PLACEHOLDER = re.compile(r"X{3,}|Ｘ{3,}|×{3,}|【待补充】|\[待补充\]|待填写|TODO|_{4,}|＿{3,}")
_DOUBLED = re.compile(r"[。，、；：！？]{2,}")
_PAIRS = (("《", "》"), ("（", "）"), ("【", "】"), ("“", "”"), ("(", ")"))
# Keys an evidence catalogue row may use for its name and its purpose.
_NAME_KEYS = ("name", "title", "evidence_name", "证据名称")
_PURPOSE_KEYS = ("purpose", "proof_purpose", "证明目的", "证明内容")


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--config-stdin", action="store_true")


def _finding(rule, severity, message, line=None):
    return {"rule": rule, "severity": severity, "message": message, "line": line}


def lint(content, doc_kind, table_rows, party_names=()):
    """The findings of one draft."""
    findings = []
    lines = content.split("\n")
    if not content.strip():
        findings.append(_finding("empty", "error", "正文为空"))
    for n, line in enumerate(lines, start=1):
        for m in _PLACEHOLDER.finditer(line):
            findings.append(_finding("placeholder", "error", "存在未填写的占位内容「{}」".format(m.group(0)), n))
        for m in _DOUBLED.finditer(line):
            if m.group(0) not in ("……",):
                findings.append(_finding("punctuation", "warning", "标点重复「{}」".format(m.group(0)), n))
        for left, right in _PAIRS:
            if line.count(left) != line.count(right):
                findings.append(_finding("brackets", "warning", "「{}{}」未成对".format(left, right), n))
    if content.strip():
        for word, shown in REQUIRED_SECTIONS.get(doc_kind, ()):
            if word not in content:
                findings.append(_finding("missing_section", "error", "缺少「{}」部分".format(shown)))
        if doc_kind in PLEADINGS:
            for name in party_names:
                if name not in content:
                    findings.append(_finding("party_missing", "warning", "未提及案件当事人「{}」".format(name)))
    if doc_kind == "evidence_catalog":
        rows = table_rows if isinstance(table_rows, list) else []
        if not rows:
            findings.append(_finding("catalog_empty", "error", "证据目录没有证据条目"))
        for i, row in enumerate(rows, start=1):
            if isinstance(row, dict):
                name = any(isinstance(row.get(k), str) and row[k].strip() for k in _NAME_KEYS)
                purpose = any(isinstance(row.get(k), str) and row[k].strip() for k in _PURPOSE_KEYS)
            elif isinstance(row, list):
                cells = [c for c in row if isinstance(c, str) and c.strip()]
                name, purpose = len(cells) >= 1, len(cells) >= 2
            else:
                name = purpose = False
            if not name:
                findings.append(_finding("catalog_row", "error", "第 {} 条证据缺少证据名称".format(i)))
            elif not purpose:
                findings.append(_finding("catalog_row", "warning", "第 {} 条证据缺少证明目的".format(i)))
    return findings


def _party_names(db_path, case_id):
    conn = connect_readonly(db_path)
    try:
        if conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is None:
            raise CliError("案件不存在: {}".format(case_id), EXIT_FAILURE)
        rows = conn.execute("SELECT name FROM entities_persons WHERE case_id = ? AND person_role IN "
                            "('plaintiff', 'defendant') ORDER BY created_at, id", (case_id,)).fetchall()
    finally:
        conn.close()
    return list(dict.fromkeys(r[0].strip() for r in rows if isinstance(r[0], str) and r[0].strip()))


def run(args):
    try:
        doc = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise CliError("体检请求不是有效的 JSON: {}".format(e), EXIT_FAILURE)
    if not isinstance(doc, dict):
        raise CliError("体检请求不是 JSON 对象", EXIT_FAILURE)
    content = doc.get("content_markdown") if isinstance(doc.get("content_markdown"), str) else ""
    doc_kind = doc.get("doc_kind") if isinstance(doc.get("doc_kind"), str) else ""
    if doc_kind not in DOC_KINDS:
        raise CliError("不支持的文书类型: {}".format(doc_kind), EXIT_FAILURE)
    try:
        names = _party_names(args.db, args.case_id)
    except sqlite3.Error as e:
        raise CliError("读取案件数据库失败: {}".format(e), EXIT_FAILURE)
    print_json(lint(content, doc_kind, doc.get("table_rows"), names))
    return 0
