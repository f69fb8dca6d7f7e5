"""redact-scan: finds the case's sensitive names and numbers and keeps the
redaction map up to date.

    core.cli --db <db> redact-scan --case-id <id>

Candidates come from the case's entities (persons and their identity numbers
and phones, seals and company-like payers and payees, accounts, the case
number) and from the identity, phone, account, case-number and address
patterns in the text blocks of admitted documents: held documents (parties
awaiting the lawyer's confirmation) and excluded ones are not read. A new
original gets a new token; an entry that exists keeps its token, enabled flag
and source, and only its hit count changes. The case's scan mark
(redaction_scanned_at, redaction_scanned_blocks) is written in the same
IMMEDIATE transaction. Prints RedactionScanResult.
"""

import datetime
import re
import uuid

from core.common import CliError, in_write_transaction, print_json
from core.redaction import load_entries, new_token, pattern_findings

EXIT_FAILURE = 2

_ORG_HINT = re.compile(r"(公司|银行|集团|厂|中心|事务所|合作社|商行|商店|医院|学校|协会|研究院|分行|支行)$")

# Documents whose text the redaction jobs read.
ADMITTED_DOCUMENTS = (
    "SELECT id FROM documents WHERE case_id = ?1 AND COALESCE(TRIM(entity_scope_status), '') != 'excluded' "
    "AND NOT (COALESCE(NULLIF(TRIM(entity_scope_status), ''), 'auto') = 'auto' "
    "AND COALESCE(pending_entity_count, 0) > 0)")


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)


def _entity_candidates(conn, case_id):
    out = []
    for name, code, contact in conn.execute(
            "SELECT COALESCE(name, ''), COALESCE(id_card_or_code, ''), COALESCE(contact_info, '') "
            "FROM entities_persons WHERE case_id = ? AND COALESCE(person_role, '') != 'excluded'", (case_id,)):
        name = name.strip()
        if len(name) >= 2:
            out.append(("org" if _ORG_HINT.search(name) else "person", name))
        for cat, text in pattern_findings(code) + pattern_findings(contact):
            out.append((cat, text))
        if code.strip() and not pattern_findings(code):
            out.append(("id_number", code.strip()))
    for (name,) in conn.execute("SELECT COALESCE(entity_name, '') FROM entities_stamps WHERE case_id = ?",
                                (case_id,)):
        if len(name.strip()) >= 2:
            out.append(("org", name.strip()))
    for payer, payee, a1, a2 in conn.execute(
            "SELECT COALESCE(payer_name, ''), COALESCE(payee_name, ''), COALESCE(payer_account, ''), "
            "COALESCE(payee_account, '') FROM entities_finance WHERE case_id = ?", (case_id,)):
        for name in (payer.strip(), payee.strip()):
            if _ORG_HINT.search(name):
                out.append(("org", name))
        for account in (a1.strip(), a2.strip()):
            digits = re.sub(r"[\s-]", "", account)
            if len(digits) >= 8 and digits.isdigit():
                out.append(("bank_account", digits))
    (case_number,) = conn.execute("SELECT COALESCE(case_number, '') FROM cases WHERE id = ?", (case_id,)).fetchone()
    if case_number.strip():
        out.append(("case_number", case_number.strip()))
    return out


def scan(conn, case_id):
    if conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is None:
        raise CliError("案件不存在: {}".format(case_id), EXIT_FAILURE)
    blocks = [t for (t,) in conn.execute(
        "SELECT COALESCE(content_text, '') FROM blocks WHERE case_id = ?1 AND doc_id IN (" + ADMITTED_DOCUMENTS + ")",
        (case_id,))]
    candidates = _entity_candidates(conn, case_id)
    for text in blocks:
        candidates.extend(pattern_findings(text))

    entries = load_entries(conn, case_id)
    by_original = {e["original_text"]: e for e in entries}
    for e in entries:
        for alias in e["aliases"]:
            by_original.setdefault(alias, e)
    new = {}
    for category, text in candidates:
        if text not in by_original and text not in new:
            new[text] = category

    # Hits: every occurrence of every known and new text in the blocks read.
    terms = sorted(set(by_original) | set(new), key=len, reverse=True)
    hits = dict.fromkeys(terms, 0)
    if terms:
        finder = re.compile("|".join(re.escape(t) for t in terms))
        for text in blocks:
            for m in finder.finditer(text):
                hits[m.group(0)] += 1

    taken = {e["token"] for e in entries}
    added = 0
    for text, category in new.items():
        conn.execute(
            "INSERT INTO case_redaction_entries (id, case_id, category, original_text, aliases_json, token, enabled, "
            "source, hit_count) VALUES (?, ?, ?, ?, '[]', ?, 1, 'auto', ?)",
            (str(uuid.uuid4()), case_id, category, text, new_token(category, text, taken), hits.get(text, 0)))
        added += 1
    updated = 0
    for e in entries:
        count = hits.get(e["original_text"], 0) + sum(hits.get(a, 0) for a in e["aliases"])
        if count != e["hit_count"]:
            conn.execute("UPDATE case_redaction_entries SET hit_count = ?, updated_at = CURRENT_TIMESTAMP "
                         "WHERE id = ?", (count, e["id"]))
            updated += 1
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    conn.execute("UPDATE cases SET redaction_scanned_at = ?, redaction_scanned_blocks = ? WHERE id = ?",
                 (now, len(blocks), case_id))
    total, enabled = conn.execute(
        "SELECT COUNT(*), COALESCE(SUM(enabled), 0) FROM case_redaction_entries WHERE case_id = ?",
        (case_id,)).fetchone()
    return {"case_id": case_id, "added": added, "updated": updated, "total_entries": total,
            "enabled_entries": enabled, "scanned_blocks": len(blocks)}


def run(args):
    print_json(in_write_transaction(args.db, lambda conn: scan(conn, args.case_id)))
    return 0
