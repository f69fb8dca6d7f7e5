"""Deliverable subcommands: outline, draft, revise and the two Word exports.

    core.cli --db <db> deliverable-outline --case-id C --config-stdin
    core.cli --db <db> deliverable-draft --case-id C --deliverable-id D --config-stdin
    core.cli --db <db> deliverable-revise --case-id C --deliverable-id D --config-stdin
        stdin: {lawyer_profile, options: {thinking}, params, vlm}
    core.cli --db <db> deliverable-export-docx --deliverable-id D --output O --config-stdin
        stdin: {lawyer_profile}
    core.cli --db <db> deliverable-export-markdown --case-id C --output O --config-stdin
        stdin: {content_markdown, doc_kind, lawyer_profile, title}

`params` (outline and draft) may hold the texts doc_kind, title, stance,
client_party, opposing_party, court_stage and strategy_note; the revision's
holds `instruction`. Anything else in it is ignored.

Answers, one JSON object each:
- outline: {outline: {title, sections: [{heading, points}]}, evidence_refs:
  [{doc_id, doc_title, page_no}], model_id, total_tokens}; nothing is stored
  (the front end saves it with the deliverable);
- draft and revise: {deliverable_id, status, content_markdown, model_id,
  total_tokens}, after the row of that case was updated in one transaction;
- the exports: {output_path, size_bytes} (and deliverable_id for the stored
  one). The Markdown export never overwrites a file: the back end picked a
  free name, so an existing one means another export got there first.

The model sees the case only at an endpoint its security level allows.
"""

import json
import sqlite3
import sys

from core import docx_writer
from core.common import CliError, connect_readonly, in_write_transaction, print_json

CRASH_LABEL = "交付文书处理异常"
EXIT_FAILURE = 2

DOC_KIND_NAMES = {
    "complaint": "民事起诉状", "defense": "民事答辩状", "evidence_catalog": "证据目录", "cross_exam": "质证意见",
    "attorney_opinion": "代理词", "trial_outline": "庭审提纲", "lawyer_letter": "律师函", "legal_opinion": "法律意见书",
}
PARAM_KEYS = ("doc_kind", "title", "stance", "client_party", "opposing_party", "court_stage", "strategy_note")
# What the prompt carries of the case at most; the answer says when more was left out.
MAX_PERSONS = 60
MAX_EVENTS = 120
MAX_DOCUMENTS = 120


def add_arguments(parser):
    parser.add_argument("--case-id")
    parser.add_argument("--deliverable-id")
    parser.add_argument("--output")
    parser.add_argument("--config-stdin", action="store_true")


def _require(args, name, option):
    value = getattr(args, name, None)
    if value is None:
        raise CliError("缺少参数 {}".format(option), EXIT_FAILURE)
    return value


def _read_stdin():
    raw = sys.stdin.buffer.read()
    try:
        doc = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise CliError("配置不是有效的 JSON: {}".format(e), EXIT_FAILURE)
    if not isinstance(doc, dict):
        raise CliError("配置不是 JSON 对象", EXIT_FAILURE)
    return doc


def _text(value):
    return value if isinstance(value, str) else ""


def _params(doc):
    params = doc.get("params")
    params = params if isinstance(params, dict) else {}
    return {k: _text(params.get(k)).strip() for k in PARAM_KEYS}


def _case(conn, case_id):
    row = conn.execute("SELECT name, case_number, security_level FROM cases WHERE id = ?", (case_id,)).fetchone()
    if row is None:
        raise CliError("案件不存在: {}".format(case_id), EXIT_FAILURE)
    return {"name": row[0] or "", "case_number": row[1] or "", "security_level": row[2] or ""}


def case_material(conn, case_id):
    """The case as the model sees it: parties, events and document titles."""
    case = _case(conn, case_id)
    persons = conn.execute(
        "SELECT name, person_role FROM entities_persons WHERE case_id = ? AND COALESCE(person_role, '') != 'excluded' "
        "ORDER BY created_at, id", (case_id,)).fetchall()
    events = conn.execute(
        "SELECT event_date_raw, event_title, event_summary FROM entities_events WHERE case_id = ? "
        "ORDER BY event_date_sort, created_at, id", (case_id,)).fetchall()
    docs = conn.execute(
        "SELECT d.id, d.doc_title, (SELECT MIN(p.seq_page_num) FROM pages p WHERE p.doc_id = d.id) FROM documents d "
        "WHERE d.case_id = ? ORDER BY d.created_at, d.id", (case_id,)).fetchall()
    case["parties"] = [{"name": n, "role": r or "other"} for n, r in persons[:MAX_PERSONS] if _text(n).strip()]
    case["events"] = [{"date": d or "", "title": t or "", "summary": s or ""} for d, t, s in events[:MAX_EVENTS]]
    case["documents"] = [{"doc_id": i, "doc_title": t or "", "page_no": p} for i, t, p in docs[:MAX_DOCUMENTS]]
    case["left_out"] = {"parties": max(0, len(persons) - MAX_PERSONS), "events": max(0, len(events) - MAX_EVENTS),
                        "documents": max(0, len(docs) - MAX_DOCUMENTS)}
    return case


def _read_case(db, case_id, work):
    try:
        conn = connect_readonly(db)
        try:
            return work(conn)
        finally:
            conn.close()
    except sqlite3.Error as e:
        raise CliError("读取案件数据库失败: {}".format(e), EXIT_FAILURE)


def _deliverable(conn, deliverable_id, case_id=None):
    sql = ("SELECT id, case_id, doc_kind, title, stance, client_party, opposing_party, court_stage, strategy_note, "
           "outline_json, content_markdown FROM case_deliverables WHERE id = ?")
    values = (deliverable_id,)
    if case_id is not None:
        sql += " AND case_id = ?"
        values = (deliverable_id, case_id)
    row = conn.execute(sql, values).fetchone()
    if row is None:
        raise CliError("未找到交付文书: {}".format(deliverable_id), EXIT_FAILURE)
    keys = ("id", "case_id", "doc_kind", "title", "stance", "client_party", "opposing_party", "court_stage",
            "strategy_note", "outline_json", "content_markdown")
    return dict(zip(keys, row))


def _model(doc, level):
    # Imported here: the exports never reach a model and start faster without it.
    from core import llm_client

    config = llm_client.ModelConfig(doc)
    llm_client.check_endpoint(config.base_url, level)
    return config


def _ask(config, system, user):
    from core import llm_client

    try:
        return llm_client.chat_json(config, system, user)
    except llm_client.ModelError as e:
        raise CliError("模型调用失败: {}".format(e), EXIT_FAILURE)


def _dump(value):
    return json.dumps(value, ensure_ascii=False)


def outline(args):
    case_id = _require(args, "case_id", "--case-id")
    doc = _read_stdin()
    material = _read_case(args.db, case_id, lambda conn: case_material(conn, case_id))
    config = _model(doc, material["security_level"])
    params = _params(doc)
    kind = DOC_KIND_NAMES.get(params["doc_kind"], params["doc_kind"] or "法律文书")
    system = ("你是中国执业律师的文书助手。根据案件材料为{}拟定大纲。只回答一个 JSON 对象："
              '{{"title": 文书标题, "sections": [{{"heading": 小标题, "points": [要点]}}], '
              '"evidence_refs": [{{"doc_id": 材料中的 doc_id}}]}}。不要编造材料中没有的事实。').format(kind)
    user = _dump({"params": params, "case": material})
    answer, tokens = _ask(config, system, user)
    sections = answer.get("sections")
    if not isinstance(sections, list) or not all(isinstance(s, dict) for s in sections):
        raise CliError("模型回答缺少大纲 sections", EXIT_FAILURE)
    clean = [{"heading": _text(s.get("heading")),
              "points": [p for p in s.get("points", []) if isinstance(p, str)] if isinstance(s.get("points"), list)
              else []} for s in sections]
    by_id = {d["doc_id"]: d for d in material["documents"]}
    refs = []
    for ref in answer.get("evidence_refs") or []:
        ref_id = ref.get("doc_id") if isinstance(ref, dict) else ref
        if ref_id in by_id and by_id[ref_id] not in refs:
            refs.append(by_id[ref_id])
    title = _text(answer.get("title")).strip() or params["title"] or kind
    print_json({"outline": {"title": title, "sections": clean}, "evidence_refs": refs, "model_id": config.model,
                "total_tokens": tokens, "prompt_chars": len(system) + len(user), "left_out": material["left_out"]})
    return 0


def _store_text(db, case_id, deliverable_id, markdown, model_id, tokens):
    def work(conn):
        cur = conn.execute(
            "UPDATE case_deliverables SET content_markdown = ?, status = 'draft', model_id = ?, "
            "total_tokens = COALESCE(total_tokens, 0) + ?, version_no = version_no + 1, "
            "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND case_id = ?",
            (markdown, model_id, tokens, deliverable_id, case_id))
        if cur.rowcount != 1:
            raise CliError("未找到交付文书: {}".format(deliverable_id), EXIT_FAILURE)

    try:
        in_write_transaction(db, work)
    except sqlite3.Error as e:
        raise CliError("写入交付文书失败: {}".format(e), EXIT_FAILURE)


def _markdown_answer(answer):
    text = answer.get("content_markdown")
    if not isinstance(text, str) or not text.strip():
        raise CliError("模型回答缺少 content_markdown", EXIT_FAILURE)
    return text.strip() + "\n"


def draft(args, revise=False):
    case_id = _require(args, "case_id", "--case-id")
    deliverable_id = _require(args, "deliverable_id", "--deliverable-id")
    doc = _read_stdin()

    def gather(conn):
        row = _deliverable(conn, deliverable_id, case_id)
        return row, case_material(conn, case_id)

    row, material = _read_case(args.db, case_id, gather)
    config = _model(doc, material["security_level"])
    if revise:
        params = doc.get("params") if isinstance(doc.get("params"), dict) else {}
        instruction = _text(params.get("instruction"))
        system = ("你是中国执业律师的文书助手。按律师的修改要求修订下面的 Markdown 文书，未要求修改的部分保持原样。"
                  '只回答一个 JSON 对象：{"content_markdown": 修订后的全文}。')
        user = _dump({"instruction": instruction, "title": row["title"], "content_markdown": row["content_markdown"]})
    else:
        params = _params(doc)
        for key in PARAM_KEYS:
            if not params[key] and isinstance(row.get(key), str):
                params[key] = row[key]
        try:
            outline_value = json.loads(row["outline_json"]) if row["outline_json"] else None
        except ValueError:
            outline_value = row["outline_json"]
        kind = DOC_KIND_NAMES.get(row["doc_kind"], row["doc_kind"])
        system = ("你是中国执业律师的文书助手。按大纲和案件材料写出完整的{}，用 Markdown：二级标题用 ##。"
                  "不写标题行和落款（导出时加）。不要编造材料中没有的事实。"
                  '只回答一个 JSON 对象：{{"content_markdown": 全文}}。').format(kind)
        user = _dump({"params": params, "outline": outline_value, "case": material})
    answer, tokens = _ask(config, system, user)
    markdown = _markdown_answer(answer)
    _store_text(args.db, case_id, deliverable_id, markdown, config.model, tokens)
    print_json({"deliverable_id": deliverable_id, "status": "draft", "content_markdown": markdown,
                "model_id": config.model, "total_tokens": tokens})
    return 0


def export_docx(args):
    deliverable_id = _require(args, "deliverable_id", "--deliverable-id")
    path = docx_writer.output_path(_require(args, "output", "--output"))
    doc = _read_stdin()
    row = _read_case(args.db, None, lambda conn: _deliverable(conn, deliverable_id))
    size = docx_writer.write_docx(path, row["title"], row["content_markdown"], doc.get("lawyer_profile"))
    print_json({"output_path": path, "size_bytes": size, "deliverable_id": deliverable_id})
    return 0


def export_markdown(args):
    _require(args, "case_id", "--case-id")
    path = docx_writer.output_path(_require(args, "output", "--output"))
    doc = _read_stdin()
    title = _text(doc.get("title")).strip() or DOC_KIND_NAMES.get(_text(doc.get("doc_kind")), "法律文书")
    size = docx_writer.write_docx(path, title, _text(doc.get("content_markdown")), doc.get("lawyer_profile"),
                                  exclusive=True)
    print_json({"output_path": path, "size_bytes": size})
    return 0


def run(args):
    name = getattr(args, "subcommand", "")
    if name == "deliverable-outline":
        return outline(args)
    if name == "deliverable-draft":
        return draft(args)
    if name == "deliverable-revise":
        return draft(args, revise=True)
    if name == "deliverable-export-docx":
        return export_docx(args)
    if name == "deliverable-export-markdown":
        return export_markdown(args)
    raise CliError("未知的交付文书子命令: {}".format(name), EXIT_FAILURE)
