"""The dossier organization of a case: evidence catalogues found among its
documents, a proposal of how its pages are cut into documents (by headings
and catalogue entries, or by the routed model), and the application of the
groups the lawyer accepted.

    organize-catalogs --case-id C --config-stdin     stdin {"doc_ids": [...] | null}
    organize-propose --case-id C --mode rules|llm --config-stdin
    organize-apply --case-id C                       stdin {"groups": [...]}

The apply is all or nothing (one IMMEDIATE transaction): pages of another
case, a page named twice or a group without pages refuse the whole apply;
pages in no group stay in their document; only documents of this case that
the apply left without a page are removed. Findings and graph edges citing a
moved page follow it to its new document.
"""

import datetime
import json
import re
import uuid

from core import llm_client
from core.common import CliError, connect_readonly, in_write_transaction, print_json
from core.organize_common import (EXIT_FAILURE, EXIT_USAGE, case_documents, case_id_of, excerpt, read_stdin_object,
                                  require_case, text, type_of_title)

CRASH_LABEL = "卷宗整理异常"

# A page whose first line is one of these headings starts a new document.
_HEADING = re.compile(r"^\s*(?:民事|刑事|行政)?(?:起诉状|上诉状|答辩状|反诉状|仲裁申请书|判决书|裁定书|调解书|裁决书|"
                      r"授权委托书|委托书|传票|[^\s]{0,12}通知书|证据目录|证据清单|[^\s]{0,16}(?:合同|协议)(?:书)?|"
                      r"证据\s*[一二三四五六七八九十百\d]+[^\n]{0,30})\s*$")
_EVIDENCE_NO = re.compile(r"证据\s*([一二三四五六七八九十百\d]+)")
_CATALOG = re.compile(r"证据目录|证据清单")
# "1  借款合同  1-3" / "1、借款合同 第1至3页" / "序号1 名称 页码 4"
_CATALOG_ROW = re.compile(r"^\s*(\d{1,3})[\s\.、．,，]+(.+?)[\s,，]+(?:第\s*)?(\d{1,4})(?:\s*[-—~～至到]\s*(\d{1,4}))?\s*页?\s*$")

MODEL_EXCERPT_CHARS = 300
MAX_MODEL_PAGES = 400


def _pages(conn, case_id, doc_ids):
    """[(page_id, doc_id, doc_title, seq_page_num, text)] in reading order."""
    docs = case_documents(conn, case_id)
    if doc_ids is not None:
        wanted = set(doc_ids)
        docs = [d for d in docs if d.id in wanted]
    out = []
    for d in docs:
        rows = conn.execute(
            "SELECT p.id, p.seq_page_num, (SELECT group_concat(content_text, char(10)) FROM "
            "(SELECT b.content_text FROM blocks b WHERE b.page_id = p.id AND b.case_id = p.case_id "
            "AND COALESCE(b.section_key, '') != 'layout_overview' ORDER BY b.block_index, b.rowid)) "
            "FROM pages p WHERE p.case_id = ? AND p.doc_id = ? ORDER BY p.seq_page_num, p.id", (case_id, d.id))
        for page_id, seq, body in rows:
            out.append((page_id, d.id, d.title, seq, body or ""))
    return docs, out


def _id_list(doc, key):
    value = doc.get(key)
    if value is None:
        return None
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise CliError("{} 必须是文本数组或 null".format(key), EXIT_USAGE)
    return value


def find_catalogs(conn, case_id, doc_ids):
    docs, pages = _pages(conn, case_id, doc_ids)
    by_doc = {}
    for page in pages:
        by_doc.setdefault(page[1], []).append(page)
    catalogs = []
    for d in docs:
        body = "\n".join(p[4] for p in by_doc.get(d.id, []))
        if not _CATALOG.search(body) and not _CATALOG.search(d.title):
            continue
        entries = []
        for line in body.split("\n"):
            m = _CATALOG_ROW.match(line)
            if m:
                start = int(m.group(3))
                end = int(m.group(4)) if m.group(4) else start
                entries.append({"no": int(m.group(1)), "name": m.group(2).strip(), "pages": [start, max(start, end)]})
        if entries:
            catalogs.append({"catalog_id": "cat_" + d.id, "doc_id": d.id, "title": d.title, "entries": entries})
    return catalogs


def run_catalogs(args):
    case_id = case_id_of(args)
    doc = read_stdin_object() if args.config_stdin else {}
    doc_ids = _id_list(doc, "doc_ids")
    conn = connect_readonly(args.db)
    try:
        answer = {"catalogs": find_catalogs(conn, case_id, doc_ids)}
    finally:
        conn.close()
    print_json(answer)
    return 0


def _first_line(body):
    for line in body.split("\n"):
        if line.strip():
            return line.strip()
    return ""


def _page_entry(page):
    page_id, doc_id, title, seq, body = page
    return {"page_id": page_id, "source_doc_id": doc_id, "source_doc_title": title, "seq_page_num": seq,
            "excerpt": excerpt(body)}


def _proposal(n, title, doc_type, confidence, pages, party, parent, evidence_no=""):
    if not evidence_no:
        m = _EVIDENCE_NO.search(title)
        evidence_no = m.group(1) if m else ""
    return {"group_id": "g{}".format(n), "suggested_title": title, "suggested_doc_type": doc_type,
            "confidence": confidence, "submitting_party": party, "party_reason": "", "material_role": "",
            "evidence_no": evidence_no, "bundle_parent": parent, "pages": [_page_entry(p) for p in pages]}


def _catalog_starts(conn, case_id, catalog_ids):
    """{page number: entry name} of the chosen catalogues' entries."""
    starts = {}
    if not catalog_ids:
        return starts
    for c in find_catalogs(conn, case_id, None):
        if c["catalog_id"] in catalog_ids:
            for e in c["entries"]:
                starts.setdefault(e["pages"][0], e["name"])
    return starts


def rule_proposals(conn, case_id, doc):
    doc_ids = _id_list(doc, "doc_ids")
    party = text(doc.get("explicit_party"))
    granularity = text(doc.get("split_granularity")) or "document"
    docs, pages = _pages(conn, case_id, doc_ids)
    starts = _catalog_starts(conn, case_id, _id_list(doc, "catalog_ids")) if doc.get("use_catalog") is True else {}
    by_doc = {}
    for page in pages:
        by_doc.setdefault(page[1], []).append(page)
    proposals = []
    if granularity == "merge":
        # Manual merge: the chosen documents become one, in their order.
        if pages:
            title = docs[0].title if docs else ""
            proposals.append(_proposal(1, title, type_of_title(title), 1.0, pages, party, ""))
        return proposals
    for d in docs:
        own = by_doc.get(d.id, [])
        if not own:
            continue
        cuts = []  # (index, title, confidence)
        for i, page in enumerate(own):
            heading = _first_line(page[4])
            if page[3] in starts:
                cuts.append((i, starts[page[3]], 0.8))
            elif granularity == "page" or _HEADING.match(heading):
                cuts.append((i, heading[:60] if _HEADING.match(heading) else "{} 第{}页".format(d.title, page[3]),
                             0.9 if _HEADING.match(heading) else 0.5))
        if not cuts or cuts[0][0] != 0:
            cuts.insert(0, (0, d.title, 0.6))
        parent = d.title if len(cuts) > 1 else ""
        for k, (start, title, confidence) in enumerate(cuts):
            end = cuts[k + 1][0] if k + 1 < len(cuts) else len(own)
            group_pages = own[start:end]
            title = title or d.title
            doc_type = type_of_title(title) if len(cuts) > 1 or d.doc_type in ("", "other") else d.doc_type
            proposals.append(_proposal(len(proposals) + 1, title, doc_type, confidence, group_pages,
                                       party or d.submitting_party, parent))
    return proposals


_MODEL_SYSTEM = ("你是中国律师的卷宗整理助手。把给出的页面切分并归组为卷宗文书。只回答一个 JSON 对象："
                 '{"groups":[{"title":"文书标题","doc_type":"complaint|defense|evidence|contract|judgment|ruling|'
                 'notice|power_of_attorney|other","page_ids":["页面 id，按阅读顺序"],"evidence_no":"","confidence":0.9}]}。'
                 "每个页面只能出现一次。")


def model_proposals(conn, case_id, doc):
    level = require_case(conn, case_id)
    config = llm_client.ModelConfig(doc)
    llm_client.check_endpoint(config.base_url, level, config.security_level)
    _docs, pages = _pages(conn, case_id, _id_list(doc, "doc_ids"))
    if len(pages) > MAX_MODEL_PAGES:
        raise CliError("页面过多（{} 页），请分批整理".format(len(pages)), EXIT_FAILURE)
    lines = ["{}\t{}\t第{}页\t{}".format(p[0], p[2], p[3], excerpt(p[4], MODEL_EXCERPT_CHARS)) for p in pages]
    try:
        answer, _tokens = llm_client.chat_json(config, _MODEL_SYSTEM, "页面（id、来源文书、页码、摘录）：\n" + "\n".join(lines))
    except llm_client.ModelError as e:
        raise CliError("模型整理失败: {}".format(e), EXIT_FAILURE)
    groups = answer.get("groups")
    by_id = {p[0]: p for p in pages}
    seen = set()
    if not isinstance(groups, list) or not groups:
        raise CliError("模型回答缺少 groups", EXIT_FAILURE)
    party = text(doc.get("explicit_party"))
    proposals = []
    for g in groups:
        ids = g.get("page_ids") if isinstance(g, dict) else None
        if not isinstance(ids, list) or not ids or any(not isinstance(i, str) or i not in by_id or i in seen for i in ids):
            raise CliError("模型回答的页面无效或重复", EXIT_FAILURE)
        seen.update(ids)
        title = text(g.get("title")).strip() or by_id[ids[0]][2]
        confidence = g.get("confidence") if isinstance(g.get("confidence"), (int, float)) else 0.7
        proposals.append(_proposal(len(proposals) + 1, title, text(g.get("doc_type")) or type_of_title(title),
                                   confidence, [by_id[i] for i in ids], party, "", text(g.get("evidence_no"))))
    return proposals


def run_propose(args):
    case_id = case_id_of(args)
    doc = read_stdin_object() if args.config_stdin else {}
    conn = connect_readonly(args.db)
    try:
        if args.mode == "llm":
            proposals = model_proposals(conn, case_id, doc)
        else:
            proposals = rule_proposals(conn, case_id, doc)
    finally:
        conn.close()
    print_json({"proposals": proposals, "mode_used": "llm" if args.mode == "llm" else "rules"})
    return 0


_GROUP_TEXTS = ("submitting_party", "party_reason", "material_role", "evidence_no", "bundle_parent")


def _check_groups(doc):
    groups = doc.get("groups")
    if not isinstance(groups, list):
        raise CliError("groups 必须是数组", EXIT_FAILURE)
    seen = set()
    for n, g in enumerate(groups, 1):
        if not isinstance(g, dict):
            raise CliError("第 {} 组不是对象".format(n), EXIT_FAILURE)
        ids = g.get("page_ids")
        if not isinstance(ids, list) or not ids or not all(isinstance(i, str) for i in ids):
            raise CliError("第 {} 组没有页面".format(n), EXIT_FAILURE)
        for i in ids:
            if i in seen:
                raise CliError("页面被列入两次: {}".format(i), EXIT_FAILURE)
            seen.add(i)
    return groups


def apply_groups(conn, case_id, groups):
    now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
    page_ids = [i for g in groups for i in g["page_ids"]]
    pages = {}
    for chunk in range(0, len(page_ids), 500):
        part = page_ids[chunk:chunk + 500]
        rows = conn.execute("SELECT id, doc_id, raw_file_id, seq_page_num FROM pages WHERE case_id = ? AND id IN ({})"
                            .format(",".join("?" * len(part))), [case_id] + part)
        for row in rows:
            pages[row[0]] = row
    missing = [i for i in page_ids if i not in pages]
    if missing:
        raise CliError("页面不属于本案件: {}".format(missing[0]), EXIT_FAILURE)
    doc_pages = {}
    for row in conn.execute("SELECT doc_id, id FROM pages WHERE case_id = ? AND doc_id IS NOT NULL", (case_id,)):
        doc_pages.setdefault(row[0], set()).add(row[1])
    touched = {pages[i][1] for i in page_ids if pages[i][1]}
    # Where each page of a touched document was, for what cites it to follow.
    cited_pages = {}
    for doc_id in touched:
        for page_id, seq in conn.execute("SELECT id, seq_page_num FROM pages WHERE case_id = ? AND doc_id = ? "
                                         "ORDER BY seq_page_num, id", (case_id, doc_id)):
            cited_pages.setdefault((doc_id, seq), page_id)
    created = updated = 0
    for g in groups:
        ids = g["page_ids"]
        wanted = set(ids)
        seqs = [pages[i][3] for i in ids]
        values = {"doc_title": text(g.get("title")).strip() or "未命名整理文书",
                  "doc_type": text(g.get("doc_type")).strip() or "other",
                  "page_start": min(seqs), "page_end": max(seqs)}
        for key in _GROUP_TEXTS:
            values[key] = text(g.get(key))
        # A group holding exactly one document's pages keeps that document
        # (and what refers to it); any other group becomes a new one.
        same = [d for d in touched if doc_pages.get(d) == wanted]
        if same:
            doc_id = same[0]
            conn.execute("UPDATE documents SET doc_title=?, doc_type=?, page_start=?, page_end=?, submitting_party=?, "
                         "party_reason=?, material_role=?, evidence_no=?, bundle_parent=? WHERE case_id=? AND id=?",
                         (values["doc_title"], values["doc_type"], values["page_start"], values["page_end"],
                          values["submitting_party"], values["party_reason"], values["material_role"],
                          values["evidence_no"], values["bundle_parent"], case_id, doc_id))
            updated += 1
            continue
        doc_id = "doc_" + uuid.uuid4().hex
        conn.execute("INSERT INTO documents (id, case_id, raw_file_id, doc_title, doc_type, page_start, page_end, "
                     "submitting_party, party_reason, material_role, evidence_no, bundle_parent, created_at) "
                     "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     (doc_id, case_id, pages[ids[0]][2], values["doc_title"], values["doc_type"], values["page_start"],
                      values["page_end"], values["submitting_party"], values["party_reason"], values["material_role"],
                      values["evidence_no"], values["bundle_parent"], now))
        rows = [(doc_id, case_id, i) for i in ids]
        conn.executemany("UPDATE pages SET doc_id = ? WHERE case_id = ? AND id = ?", rows)
        conn.executemany("UPDATE blocks SET doc_id = ? WHERE case_id = ? AND page_id = ?", rows)
        conn.executemany("UPDATE entities_events SET doc_id = ? WHERE case_id = ? AND page_id = ?", rows)
        conn.executemany("UPDATE pending_verifications SET doc_id = ? WHERE case_id = ? AND page_id = ?", rows)
        created += 1
    gone = set()
    for d in touched:
        left = conn.execute("SELECT COUNT(*) FROM pages WHERE case_id = ? AND doc_id = ?", (case_id, d)).fetchone()[0]
        if left == 0:
            # Rows bound to the document but not to a page follow its first page.
            first = conn.execute("SELECT doc_id FROM pages WHERE case_id = ? AND id = ?",
                                 (case_id, next(i for i in page_ids if pages[i][1] == d))).fetchone()[0]
            for table in ("entities_stamps", "entities_finance", "entities_events"):
                conn.execute("UPDATE {} SET doc_id = ? WHERE case_id = ? AND doc_id = ?".format(table), (first, case_id, d))
            conn.execute("UPDATE entities_persons SET first_seen_doc_id = ? WHERE first_seen_doc_id = ?", (first, d))
            conn.execute("DELETE FROM documents WHERE case_id = ? AND id = ?", (case_id, d))
            gone.add(d)
    _follow_pages(conn, case_id, touched, cited_pages)
    _drop_plan_items(conn, case_id, gone)
    docs_after = conn.execute("SELECT COUNT(*) FROM documents WHERE case_id = ?", (case_id,)).fetchone()[0]
    return {"docs_after": docs_after, "created_docs": created, "updated_docs": updated, "removed_docs": len(gone)}


def _follow_pages(conn, case_id, touched, cited_pages):
    """Findings and graph edges citing a page of a touched document cite it
    where it is now, under its document's new title (its number stays); one
    citing a page the document never had loses that reference."""
    from core import analyze, case_graph

    def place(ref):
        page_id = cited_pages.get((ref.get("doc_id"), ref.get("page_no")))
        row = conn.execute("SELECT p.doc_id, COALESCE(d.doc_title, ''), p.seq_page_num FROM pages p "
                           "JOIN documents d ON d.id = p.doc_id WHERE p.case_id = ? AND p.id = ?",
                           (case_id, page_id)).fetchone() if page_id else None
        # A page moves with its text: its quotes read as before.
        return (row[0], row[1], row[2], True) if row else None

    analyze.follow_documents(conn, case_id, touched, place)
    case_graph.follow_documents(conn, case_id, touched, place)


def _drop_plan_items(conn, case_id, gone):
    """The saved folder plan loses its items for documents that are gone: a
    plan naming one refuses to be applied or exported."""
    if gone:
        follow_plan_items(conn, case_id, {doc_id: None for doc_id in gone})


def follow_plan_items(conn, case_id, moved):
    """The saved folder plan's items follow documents that changed: `moved`
    maps a document id to the document that now stands for it (a new version
    of its file), or to None when it is gone. An item for a document the plan
    already names is dropped, so no document has two."""
    # A database the back end has not brought forward has no saved plan.
    if not moved or conn.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'case_semantic_plans'"
                                 ).fetchone() is None:
        return
    row = conn.execute("SELECT plan_json FROM case_semantic_plans WHERE case_id = ?", (case_id,)).fetchone()
    try:
        plan = json.loads(row[0]) if row else None
    except (TypeError, ValueError):
        return
    items = plan.get("items") if isinstance(plan, dict) else None
    if not isinstance(items, list):
        return
    named = {i.get("doc_id") for i in items if isinstance(i, dict) and i.get("doc_id") not in moved}
    kept, changed = [], False
    for item in items:
        if isinstance(item, dict) and item.get("doc_id") in moved:
            changed = True
            now = moved[item["doc_id"]]
            if now is None or now in named:
                continue
            item = dict(item, doc_id=now)
            named.add(now)
        kept.append(item)
    if changed:
        plan["items"] = kept
        conn.execute("UPDATE case_semantic_plans SET plan_json = ? WHERE case_id = ?",
                     (json.dumps(plan, ensure_ascii=False), case_id))


def run_apply(args):
    case_id = case_id_of(args)
    groups = _check_groups(read_stdin_object())
    conn = connect_readonly(args.db)
    try:
        require_case(conn, case_id)
    finally:
        conn.close()
    if not groups:
        conn = connect_readonly(args.db)
        try:
            n = conn.execute("SELECT COUNT(*) FROM documents WHERE case_id = ?", (case_id,)).fetchone()[0]
        finally:
            conn.close()
        print_json({"docs_after": n, "created_docs": 0, "updated_docs": 0, "removed_docs": 0})
        return 0
    print_json(in_write_transaction(args.db, lambda conn: apply_groups(conn, case_id, groups)))
    return 0
