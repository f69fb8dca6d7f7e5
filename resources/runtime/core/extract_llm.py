"""The model mode of extract: the case's persons and timeline read by a text
model from bounded excerpts of the admitted pages.

The model's persons join entities_persons under the rules the party
reconcile keeps: a locked row, a removal tombstone and a row the lawyer
added are never changed, and a new row is only made for a name the model
ties to a real document (first_seen_doc_id), so the next reconcile may
remove it like any extracted row. Its events go to entities_events and are
listed in llm_extracted_events (a table of this tool): a re-run replaces
only the events an earlier model run wrote, never the rule events or the
lawyer's. All of it is written in one IMMEDIATE transaction after the last
answer, so a failed run changes nothing.
"""

import json
import sqlite3

from core import analyze, case_text, fact_rules, llm_client, parties
from core.case_text import EXIT_FAILURE
from core.common import CliError, connect_readonly, in_write_transaction
from core.rows import insert_with_id

CHUNK_CHARS = 12000
MAX_CHUNKS = 8

# Roles a model may give; anything else is "other".
PERSON_ROLES = ("plaintiff", "defendant", "third_party", "agent", "legal_rep", "guarantor", "witness", "other")

_MARKER_TABLE = (
    "CREATE TABLE IF NOT EXISTS llm_extracted_events ("
    " event_id TEXT PRIMARY KEY REFERENCES entities_events(id) ON DELETE CASCADE,"
    " case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,"
    " extracted_at DATETIME DEFAULT CURRENT_TIMESTAMP)"
)

# A model event points at the first block of its page: the timeline opens an
# event at its block, and reads an event without one as a broken row.
_INSERT_EVENT = (
    "INSERT INTO entities_events (id, case_id, doc_id, page_id, block_id, event_date_raw, event_date_sort, "
    "date_precision, event_time, involved_persons, event_title, event_summary, event_type) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
)

_FIRST_BLOCK = "SELECT id FROM blocks WHERE page_id = ? ORDER BY block_index, rowid LIMIT 1"

SYSTEM_PROMPT = (
    "你是中国执业律师的案卷整理助手。阅读案卷摘录，抽取涉案主体与事实时间线。"
    "只输出一个 JSON 对象：{\"persons\": [{\"name\": 姓名或名称, \"role\": \"plaintiff|defendant|third_party|agent|"
    "legal_rep|guarantor|witness|other\", \"id_number\": 身份证号或统一社会信用代码（没有则为空）, \"doc_id\": 文书编号, "
    "\"page_no\": 页码}], \"events\": [{\"date\": 原文日期（如 2023年3月5日）, \"title\": 简短事件, \"summary\": 说明, "
    "\"persons\": [涉及主体], \"doc_id\": 文书编号, \"page_no\": 页码}]}。doc_id 与 page_no 取自摘录中的方括号标注。"
)


def _text(value):
    return value.strip() if isinstance(value, str) else ""


def _str(value):
    """The model's value when it is text, else None: an answer's values are
    used as keys, and a list or an object there must not end the run."""
    return value if isinstance(value, str) else None


def _page_no(value):
    if isinstance(value, str) and value.strip().isdigit():
        return int(value)
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def _pages_by_ref(conn, case_id):
    rows = conn.execute(
        "SELECT d.id, p.seq_page_num, p.id FROM pages p JOIN documents d ON d.id = p.doc_id "
        "WHERE d.case_id = ?1 AND COALESCE(TRIM(d.entity_scope_status), '') != 'excluded'", (case_id,))
    return {(doc_id, int(no or 1)): page_id for doc_id, no, page_id in rows}


def store(conn, case_id, answers, pages):
    """Writes the model's persons and events inside the caller's
    transaction; returns the counts."""
    conn.execute(_MARKER_TABLE)
    docs = {doc_id for doc_id, _no in pages}
    removed = conn.execute(
        "DELETE FROM entities_events WHERE id IN (SELECT event_id FROM llm_extracted_events WHERE case_id = ?)",
        (case_id,)).rowcount
    by_name = parties._person_rows(conn, case_id)
    added = updated = events = 0
    seen_events = set()
    for answer in answers:
        for item in answer.get("persons") if isinstance(answer.get("persons"), list) else []:
            if not isinstance(item, dict):
                continue
            name = _text(item.get("name"))
            if not (parties.MIN_PERSON_CHARS <= len(name) <= parties.MAX_NAME_CHARS):
                continue
            role = _str(item.get("role")) if _str(item.get("role")) in PERSON_ROLES else "other"
            id_number = _text(item.get("id_number"))
            id_number = id_number if analyze._ID_NUMBER.fullmatch(id_number) else None
            existing = by_name.get(name)
            if not existing:
                doc_id = _str(item.get("doc_id"))
                if doc_id is None or doc_id not in docs:
                    continue  # a name the model cannot place in the case
                person_id = parties.new_person_id()
                conn.execute(
                    "INSERT INTO entities_persons (id, case_id, name, id_card_or_code, person_role, "
                    "first_seen_doc_id, is_our_client, role_locked) VALUES (?, ?, ?, ?, ?, ?, 0, 0)",
                    (person_id, case_id, name, id_number, role, doc_id))
                by_name[name] = [(person_id, name, role, 0, doc_id, 0, None, None)]
                added += 1
                continue
            row = existing[0]
            # The lawyer's rows: locked, the removal tombstone, added by hand.
            if any(r[2] == "excluded" or r[3] == 1 or r[4] is None for r in existing):
                continue
            new_role = role if row[2] in (None, "", "other") and role != "other" else None
            cur = conn.execute(
                "UPDATE entities_persons SET person_role = COALESCE(?, person_role), "
                "id_card_or_code = CASE WHEN COALESCE(TRIM(id_card_or_code), '') = '' THEN ? ELSE id_card_or_code END "
                "WHERE id = ? AND COALESCE(role_locked, 0) = 0 AND (? IS NOT NULL OR "
                "(? IS NOT NULL AND COALESCE(TRIM(id_card_or_code), '') = ''))",
                (new_role, id_number, row[0], new_role, id_number))
            updated += cur.rowcount
        for item in answer.get("events") if isinstance(answer.get("events"), list) else []:
            if not isinstance(item, dict):
                continue
            key = (_str(item.get("doc_id")), _page_no(item.get("page_no")))
            if key not in pages:
                continue
            block = conn.execute(_FIRST_BLOCK, (pages[key],)).fetchone()
            if block is None:
                continue  # a page without text has nothing to show the event at
            dates = fact_rules.find_dates(fact_rules.normalise(_text(item.get("date"))))
            title = fact_rules.clip(_text(item.get("title")), fact_rules.TITLE_CHARS)
            if not dates or not title or (dates[0].sort, title) in seen_events:
                continue
            seen_events.add((dates[0].sort, title))
            summary = fact_rules.clip(_text(item.get("summary")) or title, fact_rules.SUMMARY_CHARS)
            named = [p for p in item.get("persons", []) if isinstance(p, str) and p.strip()] \
                if isinstance(item.get("persons"), list) else []
            found = dates[0]
            event_id = insert_with_id(conn, "evt_", _INSERT_EVENT, (
                case_id, key[0], pages[key], block[0], found.raw, found.sort, found.precision, found.time,
                json.dumps(named, ensure_ascii=False), title, summary,
                fact_rules.event_type(title + "，" + summary)))
            conn.execute("INSERT INTO llm_extracted_events (event_id, case_id) VALUES (?, ?)", (event_id, case_id))
            events += 1
    return {"persons_added": added, "persons_updated": updated, "events": events, "events_replaced": removed}


def run_llm(args, config, progress):
    try:
        conn = connect_readonly(args.db)
        try:
            _name, level = case_text.case_row(conn, args.case_id)
            llm_client.check_endpoint(config.base_url, level, config.security_level)
            chunks, _cut = case_text.excerpt_chunks(case_text.admitted_pages(conn, args.case_id),
                                                    CHUNK_CHARS, MAX_CHUNKS)
        finally:
            conn.close()
        progress.line("正在抽取事实时间线与涉案主体（共 {} 段）…".format(len(chunks)), 0, len(chunks))
        answers = analyze.run_model(config, chunks, progress, SYSTEM_PROMPT, "模型抽取")
        def work(conn):
            case_text.case_row(conn, args.case_id)
            return store(conn, args.case_id, answers, _pages_by_ref(conn, args.case_id))
        counts = in_write_transaction(args.db, work)
    except sqlite3.Error as e:
        raise CliError("模型抽取失败: {}".format(e), EXIT_FAILURE)
    return dict(case_id=args.case_id, mode="llm", total_tokens=progress.total_tokens, **counts)
