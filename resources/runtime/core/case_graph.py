"""case-graph: the case's relationship graph, drawn once and stored.

    core.cli --db <db> case-graph --case-id C --config-stdin [--force]
        (stdin: {"options": {"thinking"}, "vlm": {provider, model, base_url, api_key}})

The nodes are the case's parties (persons not excluded) and the seal
holders; the payments between them are edges as they stand in the ledger
and as the documents tell them (a "finding" figure whose sentence names a
payer and a payee among the parties);
the model names the other relations between the nodes it is shown and
nothing else (an edge naming an unknown node is dropped). The graph is
stored in case_graphs with the fingerprint of the records it was drawn from:
without --force a stored graph of unchanged records is answered again
without asking the model. Fewer than two parties give the record with
status "insufficient_evidence" and no model call.

Prints the graph record: {status, ready, nodes: [{id, label, subtitle,
category}], edges: [{source, target, relation, category, amount_yuan,
evidence_note, doc_id, doc_title, page_no}], summary, quality_score,
missing_info, updated_at}.
"""

import datetime
import hashlib
import json
import sqlite3
import sys

from core import fact_rules
from core.common import CliError, connect_readonly, in_write_transaction, print_json

CRASH_LABEL = "生成案件关系图异常"
EXIT_FAILURE = 2
MAX_NODES = 80
MAX_EDGES = 200

_PERSONS = ("SELECT id, name, person_role FROM entities_persons WHERE case_id = ? "
            "AND COALESCE(person_role, '') != 'excluded' ORDER BY created_at, id")
_STAMPS = "SELECT DISTINCT entity_name FROM entities_stamps WHERE case_id = ? ORDER BY entity_name"
_FINANCE = ("SELECT f.payer_name, f.payee_name, f.amount_cents, f.trans_date, f.summary, f.doc_id, d.doc_title, "
            "(SELECT MIN(p.seq_page_num) FROM pages p WHERE p.doc_id = f.doc_id) FROM entities_finance f "
            "LEFT JOIN documents d ON d.id = f.doc_id WHERE f.case_id = ? ORDER BY f.trans_date, f.id")


# The categories the overview draws: a node's comes from the person's role,
# an edge's from the relation; anything else is drawn as "other".
NODE_CATEGORIES = ("plaintiff", "defendant", "court", "subject", "third_party", "legal_rep", "agent", "other")
EDGE_CATEGORIES = ("litigation", "infringement", "money", "contract", "agency", "corporate", "other")
# Words a model may answer with instead of the categories above.
_EDGE_WORDS = (
    ("money", ("money", "finance", "financial", "payment", "fund", "资金", "付款", "转账", "款项")),
    ("litigation", ("litigation", "lawsuit", "dispute", "诉讼", "争议", "起诉")),
    ("infringement", ("infringement", "tort", "侵权")),
    ("agency", ("agency", "agent", "representation", "proxy", "代理", "委托")),
    ("corporate", ("corporate", "company", "control", "employment", "shareholder", "公司", "控制", "股东", "雇佣",
                   "任职", "运营")),
    ("contract", ("contract", "loan", "lending", "guarantee", "lease", "sale", "rights", "合同", "借贷", "借款",
                  "担保", "租赁", "买卖", "权利", "协议")),
)


def node_category(role):
    """The drawn category of a person with `role`."""
    role = _clean(role)
    return role if role in NODE_CATEGORIES else "other"


def edge_category(category, relation=""):
    """The drawn category of a relation the model named, from its category or else its wording."""
    for text in (_clean(category).lower(), _clean(relation).lower()):
        if text in EDGE_CATEGORIES:
            return text
        for target, words in _EDGE_WORDS:
            if text and any(w in text for w in words):
                return target
    return "other"


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--config-stdin", action="store_true")
    parser.add_argument("--force", action="store_true")


def _clean(value):
    return value.strip() if isinstance(value, str) else ""


def read_material(conn, case_id):
    """(security level, nodes, payment edges, fingerprint) of the case."""
    row = conn.execute("SELECT security_level FROM cases WHERE id = ?", (case_id,)).fetchone()
    if row is None:
        raise CliError("案件不存在: {}".format(case_id), EXIT_FAILURE)
    persons = conn.execute(_PERSONS, (case_id,)).fetchall()
    stamps = conn.execute(_STAMPS, (case_id,)).fetchall()
    finance = conn.execute(_FINANCE, (case_id,)).fetchall()
    nodes, by_label = [], {}
    for _pid, name, role in persons:
        label = _clean(name)
        if label and label not in by_label:
            by_label[label] = "n{}".format(len(nodes) + 1)
            nodes.append({"id": by_label[label], "label": label, "subtitle": role or "other",
                          "category": node_category(role)})
    parties = len(nodes)
    for (name,) in stamps:
        label = _clean(name)
        if label and label not in by_label:
            by_label[label] = "n{}".format(len(nodes) + 1)
            nodes.append({"id": by_label[label], "label": label, "subtitle": "用印主体", "category": "other"})
    edges, seen = [], set()
    for payer, payee, cents, day, summary, doc_id, doc_title, page in finance:
        source, target = by_label.get(_clean(payer)), by_label.get(_clean(payee))
        if source and target and source != target:
            seen.add((source, target, cents))
            edges.append({"source": source, "target": target, "relation": "付款", "category": "money",
                          "amount_yuan": round((cents or 0) / 100, 2),
                          "evidence_note": " ".join(x for x in (_clean(day), _clean(summary)) if x),
                          "doc_id": doc_id, "doc_title": doc_title or "", "page_no": page})
    # A payment the pleadings or the judgment tell between two parties is a
    # relation too, though no ledger row: "张三向李四转账50000元".
    figures = _payment_figures(conn, case_id)
    names = sorted(by_label, key=len, reverse=True)
    for cents, sentence, doc_id, doc_title, page in figures:
        payer, payee = fact_rules.payer_and_payee(sentence, names)
        source, target = by_label.get(payer), by_label.get(payee)
        if source and target and (source, target, cents) not in seen:
            seen.add((source, target, cents))
            edges.append({"source": source, "target": target, "relation": "付款", "category": "money",
                          "amount_yuan": round(cents / 100, 2), "evidence_note": sentence,
                          "doc_id": doc_id, "doc_title": doc_title or "", "page_no": page})
    digest = hashlib.sha256(json.dumps([persons, stamps, finance, figures], ensure_ascii=False, default=str)
                            .encode("utf-8")).hexdigest()
    return row[0] or "", nodes[:MAX_NODES], parties, edges[:MAX_EDGES], digest


def _payment_figures(conn, case_id):
    """(cents, sentence, doc_id, doc_title, page) of the payments the
    documents tell (the extraction's "finding" figures), when it stored any."""
    if conn.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'case_dispute_figures'").fetchone() \
            is None:
        return []
    return conn.execute(
        "SELECT f.amount_cents, f.sentence, f.doc_id, d.doc_title, p.seq_page_num FROM case_dispute_figures f "
        "LEFT JOIN documents d ON d.id = f.doc_id LEFT JOIN blocks b ON b.id = f.block_id "
        "LEFT JOIN pages p ON p.id = b.page_id WHERE f.case_id = ? AND f.kind = 'finding' "
        "AND COALESCE(TRIM(d.entity_scope_status), '') != 'excluded' ORDER BY f.rowid", (case_id,)).fetchall()


def party_material(conn, case_id):
    """The parties and seal holders the fingerprint reads besides the case's
    transactions and figures."""
    return [conn.execute(_PERSONS, (case_id,)).fetchall(), conn.execute(_STAMPS, (case_id,)).fetchall()]


def fingerprint(conn, case_id):
    """The fingerprint of the records a graph of the case is drawn from."""
    return read_material(conn, case_id)[4]


def stored_graph(conn, case_id):
    """(graph record, fingerprint) stored for the case, or None."""
    try:
        row = conn.execute("SELECT graph_json, data_fingerprint FROM case_graphs WHERE case_id = ?",
                           (case_id,)).fetchone()
    except sqlite3.OperationalError:
        return None  # a database the back end has not brought forward yet
    if row is None:
        return None
    try:
        graph = json.loads(row[0])
    except ValueError:
        return None
    return (graph, row[1]) if isinstance(graph, dict) else None


def follow_documents(conn, case_id, doc_ids, place):
    """Points the stored graph's edges that cite any of `doc_ids` where
    their pages went, inside the caller's transaction (the graph stays
    shown, marked stale, until it is drawn again); `place` is that of
    analyze.follow_documents, whose answer on quotes an edge has no use for.
    An edge whose page is gone is dropped. Returns (re-pointed, dropped)."""
    changed = set(doc_ids)
    stored = stored_graph(conn, case_id) if changed else None
    edges = stored[0].get("edges") if stored else None
    if not isinstance(edges, list) or not any(isinstance(e, dict) and e.get("doc_id") in changed for e in edges):
        return 0, 0
    out, moved = [], 0
    for edge in edges:
        if isinstance(edge, dict) and edge.get("doc_id") in changed:
            where = place(edge)
            if where is None:
                continue
            edge.update(doc_id=where[0], doc_title=where[1], page_no=where[2])
            moved += 1
        out.append(edge)
    stored[0]["edges"] = out
    conn.execute("UPDATE case_graphs SET graph_json = ? WHERE case_id = ?",
                 (json.dumps(stored[0], ensure_ascii=False), case_id))
    return moved, len(edges) - len(out)


def follow_replaced_document(conn, case_id, old_doc_ids, new_doc_id):
    """Points the stored graph's edges that cite a document a new version
    replaces at the new document; a page the new version lacks gives its
    first page. Returns the edges re-pointed."""
    if not old_doc_ids:
        return 0
    from core import analyze
    return follow_documents(conn, case_id, old_doc_ids, analyze.replaced_document_place(conn, new_doc_id))[0]


def _model_edges(config, nodes, edges):
    system = ("你是中国律师的案件分析助手。根据给出的节点和资金往来，指出节点之间的法律关系（合同、雇佣、代理、担保、亲属、"
              '控制等）。只使用给出的节点 id。只回答一个 JSON 对象：{"edges": [{"source": id, "target": id, '
              '"relation": 关系, "category": 类别, "evidence_note": 依据}], "summary": 一句话概述, '
              '"quality_score": 0-100, "missing_info": [缺少的信息]}。类别取以下之一：' + "、".join(EDGE_CATEGORIES) + "。")
    user = json.dumps({"nodes": nodes, "payments": edges}, ensure_ascii=False)
    from core import llm_client
    try:
        return llm_client.chat_json(config, system, user)
    except llm_client.ModelError as e:
        raise CliError("模型调用失败: {}".format(e), EXIT_FAILURE)


def build(config, nodes, parties, edges):
    """The graph record (without updated_at) and the tokens it cost."""
    if parties < 2:
        return {"status": "insufficient_evidence", "ready": False, "nodes": nodes, "edges": edges,
                "summary": "", "quality_score": 0, "missing_info": ["案件当事人不足两方"]}, 0
    answer, tokens = _model_edges(config, nodes, edges)
    known = {n["id"] for n in nodes}
    out = list(edges)
    for edge in answer.get("edges") or []:
        if not isinstance(edge, dict):
            continue
        source, target = edge.get("source"), edge.get("target")
        relation = _clean(edge.get("relation"))
        if source in known and target in known and source != target and relation:
            out.append({"source": source, "target": target, "relation": relation,
                        "category": edge_category(edge.get("category"), relation), "amount_yuan": None,
                        "evidence_note": _clean(edge.get("evidence_note")), "doc_id": None, "doc_title": "",
                        "page_no": None})
    score = answer.get("quality_score")
    score = max(0, min(100, int(score))) if isinstance(score, (int, float)) and not isinstance(score, bool) else 0
    missing = [m for m in answer.get("missing_info") or [] if isinstance(m, str)]
    return {"status": "ready", "ready": True, "nodes": nodes, "edges": out[:MAX_EDGES],
            "summary": _clean(answer.get("summary")), "quality_score": score, "missing_info": missing}, tokens


def run(args):
    raw = sys.stdin.buffer.read() if args.config_stdin else b"{}"
    try:
        doc = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise CliError("配置不是有效的 JSON: {}".format(e), EXIT_FAILURE)
    if not isinstance(doc, dict):
        raise CliError("配置不是 JSON 对象", EXIT_FAILURE)
    try:
        conn = connect_readonly(args.db)
        try:
            level, nodes, parties, edges, digest = read_material(conn, args.case_id)
            stored = stored_graph(conn, args.case_id)
        finally:
            conn.close()
    except sqlite3.Error as e:
        raise CliError("读取案件数据库失败: {}".format(e), EXIT_FAILURE)
    if stored and not args.force and stored[1] == digest:
        print_json(stored[0])
        return 0
    config = None
    if parties >= 2:
        # The model's client is loaded only to ask it: the case profile reads
        # this module for the stored graph on every overview load.
        from core import llm_client
        config = llm_client.ModelConfig(doc)
        llm_client.check_endpoint(config.base_url, level)
    graph, tokens = build(config, nodes, parties, edges)
    graph["updated_at"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")

    def store(wconn):
        wconn.execute(
            "INSERT INTO case_graphs (case_id, graph_json, data_fingerprint, model_id, total_tokens, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(case_id) DO UPDATE SET graph_json = excluded.graph_json, "
            "data_fingerprint = excluded.data_fingerprint, model_id = excluded.model_id, "
            "total_tokens = excluded.total_tokens, updated_at = excluded.updated_at",
            (args.case_id, json.dumps(graph, ensure_ascii=False), digest, config.model if config else None, tokens,
             graph["updated_at"]))

    try:
        in_write_transaction(args.db, store)
    except sqlite3.Error as e:
        raise CliError("保存案件关系图失败: {}".format(e), EXIT_FAILURE)
    print_json(graph)
    return 0
