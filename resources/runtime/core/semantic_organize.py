"""Organizing a case's documents into folders by their meaning: the plan
(canonical titles, folders, groups, Word/scan pairs of one text), kept in
case_semantic_plans for the view to read back, its application to the case
and the export of the organized folders.

    semantic-organize-propose --case-id C --config-stdin   {instruction, lang, minimal, mode, profile, side[, vlm, options]}
    semantic-organize-saved --case-id C
    semantic-organize-apply --case-id C                    {apply_renames, items, lock_standard_folders, use_custom_folders}
    semantic-organize-export --case-id C --target-dir T --config-stdin   {custom_folders, include_source, instruction, items, plan_summary}

A plan item: {doc_id, original_title, canonical_title, recommend_rename, target_folder_key,
target_folder_display, semantic_group, parent_doc_title, semantic_rel_badge, semantic_diff_note,
semantic_summary, proof_purpose}.
"""

import datetime
import difflib
import json
import os
import re

from core import filing_scheme, llm_client
from core.common import CliError, connect_readonly, display_text, in_write_transaction, print_json, vault_root
from core.filing import base_title
from core.organize_common import (EXIT_FAILURE, EXIT_USAGE, FolderExport, case_documents, case_id_of, document_text,
                                  excerpt, read_stdin_object, require_case, source_path, text, type_of_title,
                                  TYPE_LABELS)

CRASH_LABEL = "语义整理异常"

_DATE = re.compile(r"(\d{4})\s*[年\-./]\s*(\d{1,2})\s*[月\-./]\s*(\d{1,2})\s*日?")
_BORN = re.compile(r"\s*(?:出生|生)")
# A party's identity line: its role, a colon and the person's sex or address
# ("原告（反诉被告）：李娜，女，…"), or a line giving an ID number or an
# ethnicity. A signer's line ("上诉人：张三 2024年3月5日") is none.
_IDENTITY_LINE = re.compile(
    r"(?:(?:原告|被告|第三人|上诉人|被上诉人|申请人|被申请人|再审申请人|被申请执行人|申请执行人|委托诉讼代理人|法定代表人"
    r"|负责人|被执行人)\s*(?:[（(][^）)]*[）)])?\s*[:：].*[，,]\s*(?:男|女|住)|.*(?:身份证|身份号码|汉族|民族))")
_INSTRUCTION_SPLIT = re.compile(r"[、，,；;\n]+")
PAIR_RATIO = 0.8
PAIR_CHARS = 3000
SUMMARY_CHARS = 80
MODEL_DOCS = 200


def custom_folders_of(instruction):
    """Folder names the lawyer asked for: "按合同、付款、催收整理" gives
    合同, 付款, 催收."""
    t = (instruction or "").strip()
    if not t:
        return []
    t = re.sub(r"^(?:请|麻烦)?(?:按照?|分为|分成)", "", t)
    t = re.sub(r"(?:整理|分类|归类|分组)(?:一下)?[。.]?$", "", t)
    out = []
    for part in _INSTRUCTION_SPLIT.split(t):
        part = re.sub(r"^(?:按照?|和|及|以及)", "", part.strip()).strip(" 。.")
        if part and part not in out:
            out.append(part[:30])
    return out


def _first_heading(body):
    for line in body.split("\n"):
        line = line.strip().lstrip("#").strip()
        if line:
            return line[:40]
    return ""


def _date(body):
    """The document's own date. A date followed by 出生/生, or any date on a
    party's identity line, is a person's birth date and never counts. Of the
    rest, the last one that ends its line wins (the date line a document is
    signed under, a labelled filing date); with none such, the first date in
    the text stands."""
    signed, first = None, None
    for line in (body or "").split("\n"):
        line = line.strip()
        if _IDENTITY_LINE.match(line):
            continue
        for m in _DATE.finditer(line):
            if _BORN.match(line, m.end()):
                continue
            first = first or m
            if not line[m.end():].strip():
                signed = m
    m = signed or first
    return "{}{:02d}{:02d}".format(m.group(1), int(m.group(2)), int(m.group(3))) if m else ""


def canonical_title(doc, body):
    doc_type = doc.doc_type if doc.doc_type and doc.doc_type != "other" else type_of_title(doc.title)
    label = TYPE_LABELS.get(doc_type, TYPE_LABELS["other"])
    heading = _first_heading(body) or doc.title or ""
    if label in heading:
        parts = [heading]
    else:
        parts = [label, heading] if heading else [label]
    date = _date(body)
    if date:
        parts.append(date)
    return filing_scheme.normalise_title("_".join(p for p in parts if p))


def _pairs(conn, case_id, docs, bodies):
    words = [d for d in docs if os.path.splitext(d.file_name)[1].lower() in (".docx", ".doc")]
    scans = [d for d in docs if os.path.splitext(d.file_name)[1].lower() == ".pdf"]
    pairs = []
    for w in words:
        for s in scans:
            a, b = bodies[w.id][:PAIR_CHARS], bodies[s.id][:PAIR_CHARS]
            if not a or not b:
                continue
            m = difflib.SequenceMatcher(None, a, b, autojunk=False)
            if m.real_quick_ratio() < PAIR_RATIO or m.quick_ratio() < PAIR_RATIO:
                continue
            ratio = m.ratio()
            if ratio >= PAIR_RATIO:
                pairs.append({"word_doc_id": w.id, "scan_doc_id": s.id, "similarity": round(ratio, 3)})
    return pairs


def rule_plan(conn, case_id, doc):
    profile = doc.get("profile") if isinstance(doc.get("profile"), str) else None
    lang = text(doc.get("lang")) or "zh"
    instruction = text(doc.get("instruction"))
    custom = custom_folders_of(instruction)
    folders = filing_scheme.folders(profile, lang)
    names = dict(folders)
    docs = case_documents(conn, case_id)
    bodies = {d.id: document_text(conn, case_id, d.id) for d in docs}
    groups = {}
    for d in docs:
        groups.setdefault(base_title(d.title), []).append(d)
    items = []
    for d in docs:
        body = bodies[d.id]
        title = canonical_title(d, body)
        if custom:
            hit = next((i for i, name in enumerate(custom) if name in d.title or name in body[:2000]), None)
            key = "c{:02d}".format(hit + 1) if hit is not None else "c{:02d}".format(len(custom) + 1)
            display = custom[hit] if hit is not None else "其他"
        else:
            key = filing_scheme.folder_for(d.doc_type, d.title, profile)
            display = names[key]
        members = groups.get(base_title(d.title), [d])
        group = members[0].title if len(members) > 1 else ""
        parent = members[0].title if len(members) > 1 and members[0].id != d.id else ""
        items.append({
            "doc_id": d.id, "original_title": d.title, "canonical_title": title,
            "recommend_rename": title != d.title, "target_folder_key": key, "target_folder_display": display,
            "semantic_group": group, "parent_doc_title": parent,
            "semantic_rel_badge": "版本" if parent else "", "semantic_diff_note": "",
            "semantic_summary": excerpt(body, SUMMARY_CHARS), "proof_purpose": d.proof_purpose,
        })
    custom_list = [{"key": "c{:02d}".format(i + 1), "display": n} for i, n in enumerate(custom)]
    if custom:
        custom_list.append({"key": "c{:02d}".format(len(custom) + 1), "display": "其他"})
    return {
        "mode_used": "rules", "use_custom_folders": bool(custom), "custom_folders": custom_list,
        "folders": [{"key": k, "display": n} for k, n in folders], "instruction": instruction,
        "plan_summary": "共 {} 份文书，{} 个文件夹".format(len(items), len({i["target_folder_key"] for i in items})),
        "cross_format_pairs": _pairs(conn, case_id, docs, bodies), "items": items, "total_tokens": 0,
    }


_MODEL_SYSTEM = ("你是中国律师的卷宗整理助手。为每份文书给出规范标题、文件夹、摘要和证明目的。只回答一个 JSON 对象："
                 '{"items":[{"doc_id":"","canonical_title":"","target_folder_display":"","semantic_summary":"",'
                 '"proof_purpose":""}],"plan_summary":""}')


def model_plan(conn, case_id, doc, plan):
    """The rule plan with the model's titles, folders and summaries laid
    over it; ModelError or CliError when the model cannot be used."""
    level = require_case(conn, case_id)
    config = llm_client.ModelConfig(doc)
    llm_client.check_endpoint(config.base_url, level, config.security_level)
    lines = ["{}\t{}\t{}".format(i["doc_id"], i["original_title"], i["semantic_summary"]) for i in plan["items"][:MODEL_DOCS]]
    user = "整理要求：{}\n可用文件夹：{}\n文书（id、标题、开头）：\n{}".format(
        plan["instruction"] or "无", "、".join(f["display"] for f in (plan["custom_folders"] or plan["folders"])),
        "\n".join(lines))
    answer, tokens = llm_client.chat_json(config, _MODEL_SYSTEM, user)
    given = answer.get("items")
    if not isinstance(given, list):
        raise llm_client.ModelError("模型回答缺少 items")
    by_id = {i["doc_id"]: i for i in plan["items"]}
    folders = plan["custom_folders"] or plan["folders"]
    by_display = {f["display"]: f["key"] for f in folders}
    for g in given:
        item = by_id.get(g.get("doc_id")) if isinstance(g, dict) else None
        if item is None:
            continue
        title = filing_scheme.normalise_title(text(g.get("canonical_title")), "")
        if title:
            item["canonical_title"] = title
            item["recommend_rename"] = title != item["original_title"]
        display = text(g.get("target_folder_display")).strip()
        if display in by_display:
            item["target_folder_key"], item["target_folder_display"] = by_display[display], display
        for key in ("semantic_summary", "proof_purpose"):
            if text(g.get(key)).strip():
                item[key] = text(g.get(key)).strip()
    if text(answer.get("plan_summary")).strip():
        plan["plan_summary"] = text(answer.get("plan_summary")).strip()
    plan["mode_used"] = "llm"
    plan["total_tokens"] = tokens
    return plan


def _save(db, case_id, plan, mode):
    def work(conn):
        conn.execute(
            "INSERT INTO case_semantic_plans (case_id, instruction, mode, custom_folders_json, plan_json, total_tokens, "
            "updated_at) VALUES (?,?,?,?,?,?,CURRENT_TIMESTAMP) ON CONFLICT(case_id) DO UPDATE SET "
            "instruction=excluded.instruction, mode=excluded.mode, custom_folders_json=excluded.custom_folders_json, "
            "plan_json=excluded.plan_json, total_tokens=excluded.total_tokens, updated_at=CURRENT_TIMESTAMP",
            (case_id, plan["instruction"], mode, json.dumps(plan["custom_folders"], ensure_ascii=False),
             json.dumps(plan, ensure_ascii=False), plan["total_tokens"]))
    in_write_transaction(db, work)


def run_propose(args):
    case_id = case_id_of(args)
    doc = read_stdin_object() if args.config_stdin else {}
    mode = text(doc.get("mode")) or "auto"
    conn = connect_readonly(args.db)
    try:
        require_case(conn, case_id)
        plan = rule_plan(conn, case_id, doc)
        if mode != "rules" and isinstance(doc.get("vlm"), dict):
            try:
                plan = model_plan(conn, case_id, doc, plan)
            except llm_client.ModelError as e:
                if mode == "llm":
                    raise CliError("语义整理模型调用失败: {}".format(e), EXIT_FAILURE)
                # Any other mode falls back to the rules' plan, and says so.
                plan["model_error"] = str(e)
        elif mode == "llm":
            raise CliError("语义整理需要模型配置 (vlm)", EXIT_FAILURE)
    finally:
        conn.close()
    _save(args.db, case_id, plan, plan["mode_used"])
    print_json(plan)
    return 0


def run_saved(args):
    case_id = case_id_of(args)
    conn = connect_readonly(args.db)
    try:
        row = conn.execute("SELECT plan_json FROM case_semantic_plans WHERE case_id = ?", (case_id,)).fetchone()
    finally:
        conn.close()
    plan = None
    if row is not None:
        try:
            plan = json.loads(row[0])
        except ValueError:
            raise CliError("保存的语义整理方案已损坏", EXIT_FAILURE)
    print_json({"plan": plan if isinstance(plan, dict) and plan else None})
    return 0


def _items(doc):
    items = doc.get("items")
    if not isinstance(items, list):
        raise CliError("items 必须是方案条目的数组", EXIT_FAILURE)
    for n, item in enumerate(items, 1):
        if not isinstance(item, dict) or not isinstance(item.get("doc_id"), str) or not item["doc_id"]:
            raise CliError("第 {} 个条目缺少 doc_id".format(n), EXIT_FAILURE)
    return items


def _flag(doc, key, default):
    value = doc.get(key)
    return value if isinstance(value, bool) else default


def apply_items(conn, case_id, items, doc):
    apply_renames = _flag(doc, "apply_renames", True)
    lock_standard = _flag(doc, "lock_standard_folders", True)
    use_custom = _flag(doc, "use_custom_folders", False)
    known = {row[0]: row[1] for row in conn.execute(
        "SELECT id, COALESCE(pinned_folder_key, '') FROM documents WHERE case_id = ?", (case_id,))}
    for item in items:
        if item["doc_id"] not in known:
            raise CliError("文书不属于本案件: {}".format(item["doc_id"]), EXIT_FAILURE)
    now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
    updated = renamed = 0
    for order, item in enumerate(items):
        key = text(item.get("target_folder_key")).strip()
        pinned = known[item["doc_id"]]
        standard = bool(re.fullmatch(r"\d{2}", key))
        # Custom folders are pinned only when asked; a standard folder the
        # lawyer pinned before stays when the standard folders are locked.
        if not key or (not standard and not use_custom) or (lock_standard and re.fullmatch(r"\d{2}", pinned)):
            key = pinned
        values = [text(item.get("semantic_group")), text(item.get("semantic_summary")), text(item.get("proof_purpose")),
                  text(item.get("canonical_title")), text(item.get("semantic_diff_note")),
                  text(item.get("semantic_rel_badge")), key, now, order]
        sql = ("UPDATE documents SET semantic_group=?, semantic_summary=?, proof_purpose=?, canonical_title=?, "
               "semantic_diff_note=?, semantic_rel_kind=?, pinned_folder_key=?, semantic_updated_at=?, semantic_order=?")
        title = text(item.get("canonical_title")).strip()
        wants = item.get("apply_rename", item.get("recommend_rename", True))
        if apply_renames and wants is True and title:
            sql += ", doc_title=?"
            values.append(title)
            renamed += 1
        conn.execute(sql + " WHERE case_id=? AND id=?", values + [case_id, item["doc_id"]])
        updated += 1
    return {"updated_docs": updated, "renamed_docs": renamed}


def run_apply(args):
    case_id = case_id_of(args)
    doc = read_stdin_object()
    items = _items(doc)
    print_json(in_write_transaction(args.db, lambda conn: apply_items(conn, case_id, items, doc)))
    return 0


def run_export(args):
    case_id = case_id_of(args)
    doc = read_stdin_object() if args.config_stdin else {}
    items = _items(doc)
    include_source = _flag(doc, "include_source", True)
    folders = doc.get("custom_folders") if isinstance(doc.get("custom_folders"), list) else []
    displays = {text(f.get("key")): text(f.get("display")) for f in folders if isinstance(f, dict)}
    vault = vault_root(args)
    conn = connect_readonly(args.db)
    try:
        require_case(conn, case_id)
        docs = {d.id: d for d in case_documents(conn, case_id)}
        for item in items:
            if item["doc_id"] not in docs:
                raise CliError("文书不属于本案件: {}".format(item["doc_id"]), EXIT_FAILURE)
        out = FolderExport(args.target_dir, manifest_extra={"case_id": case_id})
        copied = set()
        index = ["# 语义整理目录", ""]
        if text(doc.get("plan_summary")).strip():
            index += [text(doc.get("plan_summary")).strip(), ""]
        try:
            for item in items:
                d = docs[item["doc_id"]]
                key = text(item.get("target_folder_key"))
                display = text(item.get("target_folder_display")) or displays.get(key) or key or "其他"
                folder = filing_scheme.normalise_title(display, "其他")
                title = filing_scheme.normalise_title(text(item.get("canonical_title")) or d.title)
                rel = out.unique_rel(folder, title + ".md")
                body = document_text(conn, case_id, d.id, markdown=True)
                out.write_bytes(rel, "# {}\n\n{}\n".format(title, body).encode("utf-8"))
                index.append("- {} / {}".format(folder, os.path.basename(rel)))
                if include_source and d.raw_file_id and d.raw_file_id not in copied:
                    src = source_path(d, vault)
                    if src:
                        raw_rel = out.unique_rel(folder, filing_scheme.normalise_title(
                            d.file_name or os.path.basename(src), "原件"))
                        out.copy_file(raw_rel, src)
                        copied.add(d.raw_file_id)
            out.write_bytes(out.unique_rel("", "_语义整理目录.md"), ("\n".join(index) + "\n").encode("utf-8"))
            out.finish()
        except OSError as e:
            raise CliError("写入目标文件夹失败: {}".format(display_text(str(e))), EXIT_FAILURE)
    finally:
        conn.close()
    print_json(out.answer(len(items), copied_sources=len(copied)))
    return 0
