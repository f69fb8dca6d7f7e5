"""redact-scan: finds the case's sensitive names and numbers and keeps the
redaction map up to date.

    core.cli --db <db> redact-scan --case-id <id>

Candidates come from the case's records (persons with their identity
numbers and contacts, seals, the persons events name, payers and payees with
their accounts, the case number) and from every text a bundle may show: the
blocks of admitted documents of every kind (tables and spreadsheet rows
included), titles, the summary's events and transactions. There the finders
of core.redaction read identity, phone, account, e-mail, plate, case-number
and address patterns, persons after roles and in tables' name columns, and
organisations by their legal form. Held documents (parties awaiting the
lawyer's confirmation) and excluded ones are not read. One entity is one
entry: its canonical form (digits without separators, an address without
the "住" leading into it) the original, other spellings its aliases (a
number a space splits in text imported before wrapped lines were joined
among them). A person's name read with the word after it ("李娜曾" of
"被告李娜曾于…") is the person the case knows by the shorter name, and the
digits a clipped title cut before its "…" are the longer number they begin
where the case holds that, no entry of their own. A new
original gets a new token; an entry that exists keeps its token, enabled flag
and source; its hit count changes and new spellings join its aliases. The case's scan mark
(redaction_scanned_at, redaction_scanned_blocks) is written in the same
IMMEDIATE transaction. Prints RedactionScanResult.
"""

import datetime
import json
import re
import uuid

from core.common import CliError, in_write_transaction, print_json
from core.redaction import (BROKEN_HINT, CLIP_MARK, ORG_FORMS, SEAM_REACH, NameColumns, account_tails,
                            broken_numbers, clip_ends, crossing_the_seam, fork_shares, in_forks, known_person,
                            load_entries, name_findings, name_spellings, narrowed, new_token, person_name,
                            sensitive_findings)

EXIT_FAILURE = 2
# Stops no finder's name or number holds (see _seam_candidates).
SEAM_STOPS = frozenset("。，；！？、")

# Documents whose text the redaction jobs read.
ADMITTED_DOCUMENTS = (
    "SELECT id FROM documents WHERE case_id = ?1 AND COALESCE(TRIM(entity_scope_status), '') != 'excluded' "
    "AND NOT (COALESCE(NULLIF(TRIM(entity_scope_status), ''), 'auto') = 'auto' "
    "AND COALESCE(pending_entity_count, 0) > 0)")


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)


_ORG_LIKE = re.compile(r"(?:{})$|(银行|分行|支行|营业部|集团|中心|厂|医院|学校|协会|委员会|商店|超市)$".format(
    "|".join(re.escape(f) for f in ORG_FORMS)))


def _name_candidate(name, strict=False):
    """(category, name) for a name of the case's records as recorded: an
    organisation by its form, else a person. `strict` (payers and payees,
    which also read "现金" or "手续费") keeps only what reads as a name."""
    name = (name or "").strip()
    if len(name) < 2:
        return None
    if _ORG_LIKE.search(name):
        return ("org", name)
    if strict and person_name(name) != name:
        return None
    if re.search(r"\d", name) or len(name) > 30:
        return None
    return ("person", name)


def case_texts(conn, case_id):
    """((doc id, text) of everything a bundle of the case may show, (doc id,
    end of a line, start of the next) of every two lines in a row on one
    page), read in one pass over the blocks.

    The texts: the admitted documents' blocks in reading order, their
    titles, the case's name and every cell of the summary (catalogue,
    timeline, ledger). The seams: within a block or from one block into the
    next, where a line break may have cut a name, a number or an address in
    two."""
    texts, seams = [], []
    prev = None
    for doc_id, page_id, text in conn.execute(
            "SELECT b.doc_id, b.page_id, COALESCE(b.content_text, '') FROM blocks b "
            "LEFT JOIN pages p ON p.id = b.page_id WHERE b.case_id = ?1 AND b.doc_id IN (" + ADMITTED_DOCUMENTS + ") "
            "ORDER BY b.doc_id, p.seq_page_num, b.page_id, b.block_index, b.id", (case_id,)):
        texts.append((doc_id, text))
        if page_id is None:
            continue
        for line in text.split("\n"):
            if not line.strip():
                continue
            if prev is not None and prev[0] == page_id:
                seams.append((doc_id, prev[1][-SEAM_REACH:], line[:SEAM_REACH]))
            prev = (page_id, line)
    for (title,) in conn.execute("SELECT COALESCE(doc_title, '') FROM documents WHERE id IN (" + ADMITTED_DOCUMENTS
                                 + ")", (case_id,)):
        texts.append((None, title))
    for row in conn.execute("SELECT COALESCE(name, ''), COALESCE(case_number, '') FROM cases WHERE id = ?",
                            (case_id,)):
        texts.extend((None, t) for t in row)
    # The summary a bundle opens with, cell by cell, as the export builds it.
    from core.export_report import _documents, _finance, _timeline
    for build in (_documents, _timeline, _finance):
        section = build(conn, case_id)
        for row in section.rows:
            texts.extend((None, str(cell)) for cell in row if cell not in (None, ""))
    return texts, seams


def _seam_candidates(seams):
    """What runs over a seam: the findings of the two pieces read as one
    that hold characters of both. A table's rows (cells apart by tabs) are
    no wrapped text, and a name that only runs on from one found whole on
    either side ("赵然" + "审 判 员") is no new name."""
    out = []
    for doc_id, head, tail in seams:
        if "\t" in head or "\t" in tail:
            continue
        # What runs over the seam holds the head's last character and the
        # tail's first, and no name or number holds a sentence's or a
        # clause's stop: a seam there hides nothing.
        if head[-1:] in SEAM_STOPS or tail[:1] in SEAM_STOPS:
            continue
        joined, cut = head + tail, len(head)

        def crosses(surface):
            at = joined.find(surface)
            while at >= 0:
                if at < cut < at + len(surface):
                    return True
                at = joined.find(surface, at + 1)
            return False

        out.extend(f for f in sensitive_findings(joined) if crosses(f[2]))
        crossing = [(c, n) for c, n in name_findings(joined, doc_id) if crosses(n)]
        if crossing:
            whole = [n for _c, n in name_findings(head, doc_id) + name_findings(tail, doc_id)]
            out.extend((c, n, n) for c, n in crossing if not any(n.startswith(w) or n.endswith(w) for w in whole))
    return out


def _record_candidates(conn, case_id):
    """(category, canonical, surface) from the case's records: persons with
    their identity numbers and contacts, seals, the named persons of
    events, payers and payees with their accounts, the case number."""
    out = []

    def name(text, strict=False):
        c = _name_candidate(text, strict)
        if c:
            out.append((c[0], c[1], c[1]))

    def numbers(text, fallback=None):
        found = sensitive_findings(text)
        out.extend(found)
        text = (text or "").strip()
        if fallback and text and not found:
            out.append((fallback, text, text))

    for person, code, contact in conn.execute(
            "SELECT COALESCE(name, ''), COALESCE(id_card_or_code, ''), COALESCE(contact_info, '') "
            "FROM entities_persons WHERE case_id = ? AND COALESCE(person_role, '') != 'excluded'", (case_id,)):
        name(person)
        numbers(code, "id_number")
        numbers(contact)
    for (stamp,) in conn.execute("SELECT COALESCE(entity_name, '') FROM entities_stamps WHERE case_id = ?",
                                 (case_id,)):
        name(stamp)
    for (persons,) in conn.execute("SELECT COALESCE(involved_persons, '') FROM entities_events WHERE case_id = ?",
                                   (case_id,)):
        try:
            names = json.loads(persons) if persons else []
        except ValueError:
            names = []
        for n in names if isinstance(names, list) else []:
            if isinstance(n, str):
                name(n)
    for payer, payee, a1, a2 in conn.execute(
            "SELECT COALESCE(payer_name, ''), COALESCE(payee_name, ''), COALESCE(payer_account, ''), "
            "COALESCE(payee_account, '') FROM entities_finance WHERE case_id = ?", (case_id,)):
        name(payer, True)
        name(payee, True)
        for account in (a1.strip(), a2.strip()):
            digits = re.sub(r"[\s-]", "", account)
            if len(digits) >= 8 and digits.isdigit():
                out.append(("bank_account", digits, account))
            else:
                numbers(account)
    (case_number,) = conn.execute("SELECT COALESCE(case_number, '') FROM cases WHERE id = ?", (case_id,)).fetchone()
    if case_number.strip():
        out.append(("case_number", case_number.strip(), case_number.strip()))
    return out


def case_candidates(conn, case_id, texts=None, seams=None, meanwhile=None):
    """Everything of the case a bundle must hide, as (category, canonical,
    surface): from the records and from every text a bundle may show
    (`texts` and `seams` as case_texts gives them, read when not given).
    The scan maps these; the export's leak check looks for them again.
    `meanwhile` (a function of no argument) runs while the finders read, in
    forked processes on a large case (see in_forks)."""
    out = _record_candidates(conn, case_id)
    if texts is None or seams is None:
        read_texts, read_seams = case_texts(conn, case_id)
        texts = read_texts if texts is None else texts
        seams = read_seams if seams is None else seams
    clipped, split = [], []
    # The finders read each text and seam on its own (a table's name columns
    # are carried within a document only): the texts, cut between
    # documents, and the seams are read in forked processes on a large
    # case, and what they find joins in the order read.
    shares = fork_shares(sum(len(t) for _d, t in texts))
    text_shares, seam_shares = _by_documents(texts, shares), _in_pieces(seams, shares)
    jobs = [(_share_findings, (text_shares[k] if k < len(text_shares) else [],
                               seam_shares[k] if k < len(seam_shares) else []))
            for k in range(max(len(text_shares), len(seam_shares)))]
    if shares > 1:
        parts = [part for _fn, part in in_forks(jobs, meanwhile)]
    else:
        parts = [_share_findings(arg) for _fn, arg in jobs]
        if meanwhile is not None:
            meanwhile()
    for found, cut, broken, _seams in parts:
        out.extend(found)
        clipped.extend(cut)
        split.extend(broken)
    for _found, _cut, _broken, found in parts:
        out.extend(found)
    if clipped:
        numbers = {canonical for c, canonical, _s in out if c in _NUMBER_CATEGORIES}
        out.extend(f for f in clipped if not any(n != f[1] and n.startswith(f[1]) for n in numbers))
    out = _persons_as_known(out)
    accounts = {canonical for c, canonical, _s in out if c == "bank_account"}
    # A number one space or one line break splits, in text imported before
    # wrapped lines were joined: its digits the entry, the split form as
    # written one more way of writing it.
    for text in split:
        for category, start, end in broken_numbers(text, accounts):
            surface = text[start:end]
            digits = re.sub(r"\s", "", narrowed(surface)).upper()
            out.append((category, digits, surface if " " in surface.strip() else digits))
    accounts = sorted(accounts)
    if accounts:
        for _doc_id, text in texts:
            if "尾号" in text:
                out.extend(account_tails(text, accounts))
    return out


_NUMBER_CATEGORIES = ("bank_account", "id_number", "phone")


def _share_findings(share):
    """_text_findings of a share's texts, and _seam_candidates of its seams."""
    texts, seams = share
    return _text_findings(texts) + (_seam_candidates(seams),)


def _text_findings(texts):
    """What the finders read in `texts` ((doc id, text), whole documents),
    in order: (findings, numbers a clip cut, texts a number may be split
    in)."""
    columns = NameColumns()
    out, clipped, split = [], [], []
    for doc_id, text in texts:
        found = sensitive_findings(text)
        if CLIP_MARK in text:
            # A number a clip cut ("…账户6222020200012345…") is kept apart:
            # it is the number it begins where the case holds that.
            cut = [f for f in found if _touches_clip(text, f[2])]
            clipped.extend(cut)
            found = [f for f in found if f not in cut]
        out.extend(found)
        out.extend((c, n, n) for c, n in name_findings(text, doc_id, columns))
        out.extend(("person", name, surface) for name, surface in name_spellings(text))
        if (" " in text or "\n" in text) and BROKEN_HINT.search(text) is not None:
            split.append(text)
    return out, clipped, split


def _by_documents(texts, shares):
    """`texts` cut into at most `shares` consecutive shares of about the
    same length, each cut between two documents none of whose texts come
    later (the table columns NameColumns carries stay within a share)."""
    size = sum(len(t) for _d, t in texts)
    if shares == 1:
        return [texts]
    last = {}
    for i, (doc_id, _t) in enumerate(texts):
        last[doc_id] = i
    out, start, reach, read, goal = [], 0, -1, 0, size / shares
    for i, (doc_id, text) in enumerate(texts):
        if i > start and reach < i and read >= goal and len(out) < shares - 1:
            out.append(texts[start:i])
            start, read = i, 0
        reach = max(reach, last[doc_id])
        read += len(text)
    out.append(texts[start:])
    return out


def _in_pieces(seams, shares):
    """`seams` in at most `shares` consecutive shares (each seam is read on
    its own)."""
    step = -(-len(seams) // shares) if seams else 1
    return [seams[k:k + step] for k in range(0, len(seams), step)] or [seams]


def _touches_clip(text, surface):
    """Whether every `surface` in `text` ends at the "…" of a clip (one
    that ends the text, a line or a cell: see clip_ends)."""
    at = text.find(surface)
    while at >= 0:
        if at + len(surface) not in clip_ends(text):
            return False
        at = text.find(surface, at + 1)
    return True


def _persons_as_known(candidates):
    """`candidates` with a person's name that runs on into the word after
    it ("李娜曾" of "被告李娜曾于…") as the person the case knows."""
    known = {canonical for c, canonical, _s in candidates if c == "person"}
    as_known = {name: known_person(name, known) for name in known}
    as_known = {name: person for name, person in as_known.items() if person != name}
    if not as_known:
        return candidates
    return [(c, as_known[canonical], as_known[canonical]) if c == "person" and canonical in as_known
            else (c, canonical, surface) for c, canonical, surface in candidates]


def _drop_address_leads(conn, entries):
    """An address an earlier scan mapped with the word leading into it
    ("住北京市…") becomes the address alone, its token kept, unless an
    entry already holds that: one address, one entry, and a new bundle
    keeps the "住" in its text."""
    taken = {e["original_text"] for e in entries}
    for e in entries:
        if e["category"] != "address" or e["source"] != "auto":
            continue
        found = sensitive_findings(e["original_text"])
        if len(found) != 1 or found[0][0] != "address" or found[0][2] == e["original_text"]:
            continue
        bare = found[0][1]
        if not e["original_text"].endswith(found[0][2]) or bare in taken:
            continue
        conn.execute("UPDATE case_redaction_entries SET original_text = ?, updated_at = CURRENT_TIMESTAMP "
                     "WHERE id = ?", (bare, e["id"]))
        taken.add(bare)
        e["original_text"] = bare


def scan(conn, case_id):
    if conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is None:
        raise CliError("案件不存在: {}".format(case_id), EXIT_FAILURE)
    texts, seams = case_texts(conn, case_id)
    blocks = [t for d, t in texts if d is not None]
    candidates = case_candidates(conn, case_id, texts, seams)

    entries = load_entries(conn, case_id)
    _drop_address_leads(conn, entries)
    by_original = {e["original_text"]: e for e in entries}
    for e in entries:
        for alias in e["aliases"]:
            by_original.setdefault(alias, e)
    # One entry per entity: its canonical form the original, the other
    # ways it is written its aliases.
    new = {}
    new_aliases = {}
    for category, canonical, surface in candidates:
        entry = by_original.get(canonical) or by_original.get(surface)
        if entry is not None:
            for text in (canonical, surface):
                if text not in by_original:
                    new_aliases.setdefault(entry["id"], []).append(text)
                    by_original[text] = entry
            continue
        if canonical not in new:
            new[canonical] = (category, [])
        elif category == "id_number" and new[canonical][0] == "bank_account":
            # The same digits read as an account where nothing labels them
            # and as an identity number where the text calls them one (an
            # ID whose check digit fails): the label tells what they are.
            new[canonical] = (category, new[canonical][1])
        if surface != canonical and surface not in new[canonical][1] and surface not in new:
            new[canonical][1].append(surface)

    # Hits: every occurrence of every known and new text in the blocks read.
    terms = set(by_original) | set(new)
    for _category, aliases in new.values():
        terms.update(aliases)
    terms = sorted(terms, key=len, reverse=True)
    hits = dict.fromkeys(terms, 0)
    if terms:
        finder = re.compile("|".join(re.escape(t) for t in terms))
        for text in blocks:
            for m in finder.finditer(text):
                hits[m.group(0)] += 1
        # A text found over a seam holds the characters on both sides of it.
        term_chars = set("".join(terms))
        for _doc_id, head, tail in seams:
            if head[-1:] in term_chars and tail[:1] in term_chars:
                for m in crossing_the_seam(finder, head, tail):
                    hits[m.group(0)] += 1

    taken = {e["token"] for e in entries}
    added = 0
    for text, (category, aliases) in new.items():
        conn.execute(
            "INSERT INTO case_redaction_entries (id, case_id, category, original_text, aliases_json, token, enabled, "
            "source, hit_count) VALUES (?, ?, ?, ?, ?, ?, 1, 'auto', ?)",
            (str(uuid.uuid4()), case_id, category, text, json.dumps(aliases, ensure_ascii=False),
             new_token(category, text, taken), hits.get(text, 0) + sum(hits.get(a, 0) for a in aliases)))
        added += 1
    updated = 0
    for e in entries:
        aliases = e["aliases"] + new_aliases.get(e["id"], [])
        count = hits.get(e["original_text"], 0) + sum(hits.get(a, 0) for a in aliases)
        if count != e["hit_count"] or aliases != e["aliases"]:
            conn.execute("UPDATE case_redaction_entries SET hit_count = ?, aliases_json = ?, "
                         "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                         (count, json.dumps(aliases, ensure_ascii=False), e["id"]))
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
