"""analyze: checks a case's evidence and writes what it finds to
case_anomalies, by rules or with a text model.

    core.cli --db <db> analyze --case-id <id> --mode rules [--event-stream]
    core.cli --db <db> analyze --case-id <id> --mode llm --event-stream --config-stdin

Rules (offline, over the admitted pages):
- amount_mismatch: one transaction reference (流水号, 交易单号, 凭证号, …, or
  trans_ref of the case's transactions) written with two different amounts;
- date_conflict: one event told with two dates that cannot both hold (the
  same sentence, its dates taken out, dated differently in two places; a
  month and a day within it agree);
- evidence_gap: a named party (plaintiff, defendant, third party, or an
  appeal role) whose identity number or credit code appears neither in its
  person row nor on any line that names it.

A large case's pages are read by a few forked processes, each a run of
pages; the findings are those of a case read in one process.

The model mode sends bounded excerpts of the case, one request each, and
keeps the findings whose type it knows; their evidence is kept only where it
names a real page of the case.

A run replaces only its own open findings of the same detection mode: rows
the lawyer confirmed or dismissed, and their notes, stay, and a finding
whose type and title match a reviewed one is not written again; an open
finding found again unchanged keeps its row (id and creation time), so the
list shows what a run newly found first among its equals. Everything
is written in one IMMEDIATE transaction after the work, so a failed run
changes nothing. When the pages a finding cites change documents (a new
version of a file, the organiser's re-split), follow_documents carries the
finding over to where they went, or withdraws it. With --event-stream
standard output carries progress lines; without it one JSON summary.
"""

import collections
import gc
import json
import os
import re
import sqlite3

from core import case_text, fact_rules
from core.case_text import EXIT_FAILURE
from core.common import CliError, Progress, connect_readonly, in_write_transaction, print_json, tie_worker_to_parent
from core.rows import insert_many, new_id

# Standard error reaches the lawyer as it is: a crash is one line too,
# without a traceback and its paths (core.cli reads this).
CRASH_LABEL = "案件体检异常"

MODES = ("rules", "llm")

# The anomaly types and severities the case_anomalies table allows.
ANOMALY_TYPES = ("amount_mismatch", "date_conflict", "party_or_stamp_mismatch", "evidence_gap",
                 "factual_contradiction", "procedural_risk")
SEVERITIES = ("high", "medium", "low")

# Roles whose identity a filing needs.
PARTY_ROLES = ("plaintiff", "defendant", "third_party")

# Excerpt bounds of the model mode: characters per request and requests per run.
CHUNK_CHARS = 12000
MAX_CHUNKS = 8
# Findings kept from one model answer.
MAX_FINDINGS_PER_ANSWER = 50

_REF_WORDS = r"(?:交易流水号|银行流水号|流水号|交易单号|交易编号|交易号|转账单号|回单编号|凭证号|订单号|业务编号)"
_TRANS_REF = re.compile(_REF_WORDS + r"\s*[：:为是]?\s*([A-Za-z0-9][A-Za-z0-9\-]{5,39})")
# An 18-character resident identity number, or a unified social credit code.
_ID_NUMBER = re.compile(r"(?<![0-9A-Za-z])(?:\d{17}[\dXx]|[0-9A-HJ-NPQRTUWXY]{2}\d{6}[0-9A-HJ-NPQRTUWXY]{10})"
                        r"(?![0-9A-Za-z])")
_NOT_KEY = re.compile(r"[\s\W_]+")

_INSERT = (
    "INSERT INTO case_anomalies (id, case_id, anomaly_type, severity, title, description, evidence_refs_json, "
    "detection_mode, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'open')"
)


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--mode", default="rules")
    parser.add_argument("--event-stream", action="store_true")
    parser.add_argument("--config-stdin", action="store_true")


class Finding:
    def __init__(self, anomaly_type, severity, title, description, refs):
        self.anomaly_type, self.severity, self.title, self.description, self.refs = (
            anomaly_type, severity, title, description, refs)


def _money(cents, currency):
    unit = {"CNY": "元", "USD": "美元", "EUR": "欧元", "HKD": "港元", "JPY": "日元", "GBP": "英镑"}.get(currency, currency)
    return "{:,.2f}{}".format(cents / 100, unit)


def _where(page):
    return "《{}》第{}页".format(page.doc_title or page.doc_id, page.page_no)


# -- Reading the pages ---------------------------------------------------------------
#
# Each rule reads every page once for what it may build on (the tellings of
# a reference with one amount, the sentences that date one event, the lines
# that name a party) and then judges the whole case from those: the reading
# is page by page and most of the work, so a large case is read by several
# processes, each a run of pages, and the tellings are put back in page
# order; judging them is the same as on a case read in one process.

# From this many pages the pages are read in processes: a page takes about
# 0.2 ms, loading the process pool about 20 ms and each reader a few to
# start and answer (measured: 400 pages 68 ms in this process, 57 ms in
# four readers; 800 pages 176 ms and 90 ms).
PARALLEL_MIN_PAGES = 600
# Readers at most: the reading is interpreter work, so threads would wait on
# each other.
READ_PROCESSES = 4
# Runs of pages per reader, so that no reader is left with a long tail.
RUNS_PER_PROCESS = 4


# What the rules read off pages, in page order; each entry starts with the
# index of its page. Flat tuples of texts and numbers: what a reader process
# answers with costs little to send.
#   tellings: (page, reference, cents, currency, sentence) of the sentences
#     that give one transaction reference a single amount;
#   events: (page, event key, date as written, its sort key, its precision,
#     sentence) of the event sentences holding one date, the key being the
#     sentence without its date;
#   lines: (page, line, names on it, whether it holds an identity number)
#     of the lines that name a party looked for.
Reads = collections.namedtuple("Reads", "tellings events lines")


def _amount_tellings(i, page, tellings):
    for m in _TRANS_REF.finditer(page.normalised):
        sentence = page.sentences.at(m.start(), m.end())
        amounts = {(a.cents, a.currency) for a in fact_rules.find_amounts(sentence)}
        # A sentence with several sums (principal and interest, a sum in
        # words and in figures that differ) does not say which one moved.
        if len(amounts) == 1:
            cents, currency = amounts.pop()
            tellings.append((i, m.group(1), cents, currency, sentence))


def _dated_events(i, page, events):
    by_sentence = {}
    sentences = page.sentences
    for found in fact_rules.find_dates(page.normalised, times=False):
        sentence = sentences.at(found.start, found.end)
        by_sentence.setdefault(sentence, []).append(found)
    for sentence, dates in by_sentence.items():
        # A sentence with two dates is a span or a sequence, not one event.
        if len(dates) != 1 or not fact_rules.tells_an_event(sentence):
            continue
        date = dates[0]
        key = _NOT_KEY.sub("", sentence.replace(date.raw, ""))
        if len(key) >= 4:
            events.append((i, key, date.raw, date.sort, date.precision, sentence))


def _named_lines(i, page, names, lines):
    # `names`: one pattern of all names, the longest first, so the line of
    # "张三丰" does not count for "张三".
    text, line_start, line_end, on_line = page.text, 0, -1, set()
    for m in names.finditer(text):
        if m.start() > line_end:
            if on_line:
                line = text[line_start:line_end]
                lines.append((i, line, on_line, _ID_NUMBER.search(line) is not None))
            line_start = text.rfind("\n", 0, m.start()) + 1
            line_end = text.find("\n", m.end())
            line_end, on_line = len(text) if line_end < 0 else line_end, set()
        on_line.add(m.group())
    if on_line:
        line = text[line_start:line_end]
        lines.append((i, line, on_line, _ID_NUMBER.search(line) is not None))


def _read(pages, names, start, end):
    reads = Reads([], [], [])
    for i in range(start, end):
        page = pages[i]
        _amount_tellings(i, page, reads.tellings)
        _dated_events(i, page, reads.events)
        if names is not None:
            _named_lines(i, page, names, reads.lines)
    return reads


# The pages and names the readers inherit when they are forked.
_reading = None


def _start_reader(parent_pid):
    tie_worker_to_parent(parent_pid)


def _read_run(bounds):
    pages, names = _reading
    return tuple(_read(pages, names, *bounds))


def _usable_cpus():
    """The processors this process may run on (a container or `taskset` may
    allow fewer than the machine has)."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def read_pages(pages, names=None, processes=None):
    """The Reads of `pages` (`names`: the pattern of the party names,
    name_pattern, or None)."""
    if processes is None:
        processes = min(READ_PROCESSES, _usable_cpus()) if hasattr(os, "fork") else 1
    if len(pages) < PARALLEL_MIN_PAGES or processes < 2:
        return _read(pages, names, 0, len(pages))
    import concurrent.futures.process  # only a large case reads in processes
    import multiprocessing

    global _reading
    step = -(-len(pages) // (processes * RUNS_PER_PROCESS))
    runs = [(i, min(i + step, len(pages))) for i in range(0, len(pages), step)]
    _reading = (pages, names)
    try:
        # Forked, so the readers share the pages read here instead of
        # receiving them.
        reads = Reads([], [], [])
        with concurrent.futures.ProcessPoolExecutor(max_workers=processes,
                                                    mp_context=multiprocessing.get_context("fork"),
                                                    initializer=_start_reader, initargs=(os.getpid(),)) as pool:
            for run in pool.map(_read_run, runs):
                for whole, part in zip(reads, run):
                    whole.extend(part)
        return reads
    finally:
        _reading = None


# -- Rules ------------------------------------------------------------------------


class LedgerReferences:
    """The case's transactions as the amount rule reads them: each
    reference with its amount (one read of the ledger alone), and the
    places of only those references that may end in a finding (their
    blocks and pages looked up then)."""

    _FROM = "FROM entities_finance f LEFT JOIN documents d ON d.id = f.doc_id "
    _WHERE = "WHERE f.case_id = ? AND COALESCE(TRIM(d.entity_scope_status), '') != 'excluded'"

    def __init__(self, conn, case_id):
        self.conn, self.case_id = conn, case_id

    def amounts(self):
        """(trans_ref, cents, currency) of every transaction."""
        return self.conn.execute("SELECT f.trans_ref, f.amount_cents, f.currency " + self._FROM + self._WHERE,
                                 (self.case_id,))

    def rows(self, refs):
        """(trans_ref, cents, currency, doc_id, doc_title, summary, page_no)
        of the transactions whose trans_ref is among `refs`."""
        if not refs:
            return []
        return self.conn.execute(
            "SELECT f.trans_ref, f.amount_cents, f.currency, f.doc_id, COALESCE(d.doc_title, ''), f.summary, "
            "p.seq_page_num " + self._FROM + "LEFT JOIN blocks b ON b.id = f.block_id "
            "LEFT JOIN pages p ON p.id = b.page_id " + self._WHERE +
            " AND f.trans_ref IN (SELECT value FROM json_each(?)) "
            "ORDER BY d.created_at, d.rowid, p.seq_page_num, f.rowid", (self.case_id, json.dumps(sorted(refs))))


def amount_mismatches(pages, reads, ledger=None):
    """One finding per transaction reference written with two amounts.
    `reads`: read_pages(pages); `ledger`: the case's transactions
    (LedgerReferences), or None."""
    seen = {}  # ref -> {(cents, currency): [(page, quote)]}
    for i, ref, cents, currency, sentence in reads.tellings:
        seen.setdefault(ref, {}).setdefault((cents, currency), []).append((pages[i], sentence))
    if ledger is not None:
        # A reference with one amount in the text and the whole ledger ends
        # in no finding: only the others are placed.
        amounts_of, written_as = {}, {}
        for ref, cents, currency in ledger.amounts():
            key = ref.strip() if isinstance(ref, str) else ""
            if key and isinstance(cents, int):
                if key not in amounts_of:
                    amounts_of[key], written_as[key] = set(seen.get(key, ())), set()
                amounts_of[key].add((cents, currency or "CNY"))
                written_as[key].add(ref)
        maybe = {raw for ref, amounts in amounts_of.items() if len(amounts) >= 2 for raw in written_as[ref]}
        for ref, cents, currency, doc_id, doc_title, summary, page_no in ledger.rows(maybe):
            # The back end drops a list in which any reference lacks its page.
            if isinstance(ref, str) and ref.strip() and isinstance(cents, int) and isinstance(doc_id, str) \
                    and isinstance(page_no, int):
                page = case_text.Page(doc_id, doc_title, None, page_no, "")
                seen.setdefault(ref.strip(), {}).setdefault((cents, currency or "CNY"), []).append(
                    (page, summary or ""))
    findings = []
    for ref in sorted(seen):
        amounts = seen[ref]
        if len(amounts) < 2:
            continue
        parts, refs = [], []
        for (cents, currency), told in sorted(amounts.items()):
            # Made references only here: few tellings end in a finding.
            entries = [(page.ref(quote), _where(page)) for page, quote in told]
            parts.append("{}（{}）".format(_money(cents, currency), "、".join(dict.fromkeys(w for _r, w in entries))))
            refs.extend(r for r, _w in entries)
        findings.append(Finding("amount_mismatch", "high", "交易 {} 的金额前后不一致".format(ref),
                                "同一交易编号 {} 记载了不同金额：{}。".format(ref, "；".join(parts)), _unique(refs)))
    return findings


def _compatible(a, b):
    """Whether two dates can name the same day: equal, or a month and a day
    within it."""
    if a.sort == b.sort:
        return True
    if "month" in (a.precision, b.precision):
        return a.sort[:7] == b.sort[:7]
    return False


def _all_compatible(dates):
    """Whether every two of `dates` ((sort key, precision)) are
    _compatible: all in one month, and at most one day among those given to
    the day."""
    month = dates[0][0][:7]
    return all(sort[:7] == month for sort, _p in dates) and \
        len({sort for sort, precision in dates if precision != "month"}) < 2


def date_conflicts(pages, reads):
    """One finding per event sentence that two places date differently.
    `reads`: read_pages(pages)."""
    events = {}  # key -> [(date as written, sort key, precision, page index, sentence)]
    for i, key, raw, sort, precision, sentence in reads.events:
        events.setdefault(key, []).append((raw, sort, precision, i, sentence))
    findings = []
    for key in sorted(events):
        told = events[key]
        if len(told) < 2 or _all_compatible([(sort, precision) for _r, sort, precision, _i, _s in told]):
            continue
        raw, _sort, _precision, _i, sentence = told[0]
        event = fact_rules.clip(sentence.replace(raw, "").strip("，,。； "), fact_rules.TITLE_CHARS)
        where = "；".join("{}（{}）".format(written, _where(pages[i])) for written, _s, _p, i, _t in told)
        findings.append(Finding("date_conflict", "medium", "「{}」的日期不一致".format(event),
                                "同一事件记载了不同日期：{}。".format(where),
                                _unique(pages[i].ref(s) for _r, _s, _p, i, s in told)))
    return findings


def unidentified_parties(persons):
    """The names of the named parties whose person row holds no identity
    number, in their order. `persons`: (name, person_role, appellate_role,
    id_card_or_code)."""
    wanted = []
    for name, role, appellate, id_code in persons:
        name = name.strip() if isinstance(name, str) else ""
        if not name or role == "excluded" or (role not in PARTY_ROLES and not appellate):
            continue
        if isinstance(id_code, str) and id_code.strip():
            continue
        wanted.append(name)
    return wanted


def name_pattern(names):
    """The pattern _named_lines looks for `names` with, or None for none. A
    name across a line break names no line."""
    if not names:
        return None
    in_lines = sorted({n for n in names if "\n" not in n}, key=lambda n: (-len(n), n))
    return re.compile("|".join(map(re.escape, in_lines)) if in_lines else "(?!)")


def evidence_gaps(pages, reads, wanted, first_seen=None):
    """One finding per named party with no identity number anywhere: on
    no line that names it. `reads`: read_pages(pages, name_pattern(wanted));
    `wanted`: unidentified_parties(...); `first_seen`: name -> the document
    its person row was first seen in. The place a gap names is the first
    line naming the party in that document, as the person list shows it,
    else the first in reading order."""
    if not wanted:
        return []
    first_seen = first_seen or {}
    first_line, identified = {}, set()
    for i, line, names, has_id in reads.lines:
        for name in names:
            found, seen_in = first_line.get(name), first_seen.get(name)
            if found is None or (pages[i].doc_id == seen_in and found[0].doc_id != seen_in):
                first_line[name] = (pages[i], line)
            if has_id:
                identified.add(name)
    findings = []
    for name in dict.fromkeys(wanted):
        if name in identified:
            continue
        from core.parties import is_organisation  # the party rules, only for a gap
        what = "统一社会信用代码" if is_organisation(name) else "身份证号码"
        first = first_line.get(name)
        description = "当事人 {} 的{}未见于案卷{}。".format(
            name, what, "（首次出现于{}）".format(_where(first[0])) if first else "")
        refs = [first[0].ref(first[1])] if first else []
        findings.append(Finding("evidence_gap", "medium", "当事人 {} 缺少{}".format(name, what), description, refs))
    return findings


def _unique(refs):
    out, keys = [], set()
    for ref in refs:
        key = (ref["doc_id"], ref["page_no"], ref["quote"])
        if key not in keys:
            keys.add(key)
            out.append(ref)
    return out


def rule_findings(conn, case_id):
    # The rules hold a large case's text as some million small objects and
    # make no reference cycles: the collector's passes over them took a
    # quarter of the run.
    collecting = gc.isenabled()
    gc.disable()
    try:
        pages = case_text.admitted_pages(conn, case_id, blocks=False)
        # Rows written by one import share their second: they keep the
        # order they were written in, not that of their random ids.
        persons = conn.execute(
            "SELECT name, person_role, appellate_role, id_card_or_code, first_seen_doc_id FROM entities_persons "
            "WHERE case_id = ? ORDER BY created_at, rowid", (case_id,)).fetchall()
        wanted = unidentified_parties(row[:4] for row in persons)
        first_seen = {}
        for name, _role, _appellate, _id_code, doc_id in persons:
            if isinstance(name, str) and doc_id:
                first_seen.setdefault(name.strip(), doc_id)
        reads = read_pages(pages, name_pattern(wanted))
        return amount_mismatches(pages, reads, LedgerReferences(conn, case_id)) + date_conflicts(pages, reads) + \
            evidence_gaps(pages, reads, wanted, first_seen)
    finally:
        if collecting:
            gc.enable()


# -- Model ------------------------------------------------------------------------

SYSTEM_PROMPT = (
    "你是中国执业律师的证据审查助手。阅读案卷摘录，找出跨证据的矛盾与举证缺口。"
    "只输出一个 JSON 对象，格式为 {\"anomalies\": [{\"anomaly_type\": 类型, \"severity\": \"high|medium|low\", "
    "\"title\": 简短标题, \"description\": 说明, \"evidence\": [{\"doc_id\": 文书编号, \"page_no\": 页码, "
    "\"quote\": 原文摘句}]}]}。类型只能是 amount_mismatch、date_conflict、party_or_stamp_mismatch、"
    "evidence_gap、factual_contradiction、procedural_risk 之一。doc_id 与 page_no 取自摘录中的方括号标注。"
    "没有发现时输出 {\"anomalies\": []}。"
)


def model_findings(answer, pages_known):
    """The findings of one model answer that fit the table; evidence kept
    only where it names a real page."""
    items = answer.get("anomalies")
    findings = []
    for item in items if isinstance(items, list) else []:
        if not isinstance(item, dict):
            continue
        # Model values are used as keys: only text counts.
        kind = item.get("anomaly_type") if isinstance(item.get("anomaly_type"), str) and \
            item.get("anomaly_type") in ANOMALY_TYPES else None
        title = item.get("title").strip() if isinstance(item.get("title"), str) else ""
        if kind is None or not title:
            continue
        severity = item.get("severity") if isinstance(item.get("severity"), str) and \
            item.get("severity") in SEVERITIES else "medium"
        description = item.get("description") if isinstance(item.get("description"), str) else ""
        refs = []
        for ev in item.get("evidence") if isinstance(item.get("evidence"), list) else []:
            if not isinstance(ev, dict):
                continue
            page_no = ev.get("page_no")
            if isinstance(page_no, str) and page_no.strip().isdigit():
                page_no = int(page_no)
            key = (ev.get("doc_id"), page_no)
            if isinstance(key[0], str) and isinstance(page_no, int) and not isinstance(page_no, bool) \
                    and key in pages_known:
                quote = ev.get("quote") if isinstance(ev.get("quote"), str) else ""
                refs.append(case_text.evidence_ref(key[0], pages_known[key], page_no, quote))
        findings.append(Finding(kind, severity, fact_rules.clip(title, 80), description.strip(), _unique(refs)))
        if len(findings) == MAX_FINDINGS_PER_ANSWER:
            break
    return findings


def run_model(config, chunks, progress, system, label):
    """Sends one request per excerpt (up to config.workers at once) and
    returns the answers in excerpt order; prints one progress line per
    answer. The first failure ends the run."""
    from concurrent.futures import ThreadPoolExecutor

    from core import llm_client

    total = len(chunks)
    answers = [None] * total

    def ask(i):
        user = "案卷摘录（第 {}/{} 段）：\n{}".format(i + 1, total, chunks[i])
        return i, llm_client.chat_json(config, system, user)

    done = 0
    with ThreadPoolExecutor(max_workers=config.workers) as pool:
        futures = [pool.submit(ask, i) for i in range(total)]
        try:
            for future in futures:
                i, (answer, tokens) = future.result()
                answers[i] = answer
                done += 1
                progress.line("{}：已完成 {}/{} 段".format(label, done, total), done, total, tokens)
        except llm_client.ModelError as e:
            for f in futures:
                f.cancel()
            raise CliError("{}: {}".format(label, e), EXIT_FAILURE)
    return answers


# -- Storing ------------------------------------------------------------------------


def store_findings(conn, case_id, mode, findings):
    """Replaces the open findings of `mode` that carry no note, inside the
    caller's transaction; returns (written, kept reviewed). A finding found
    again word for word keeps its row (its id and creation time), so a
    re-run writes only what changed and a link to a finding outlives it."""
    # A finding the lawyer wrote a note on counts as reviewed, open or not.
    replaceable = {}  # (type, severity, title, description, refs) -> [id]
    reviewed = set()
    for row_id, status, note, kind, severity, title, description, refs in conn.execute(
            "SELECT id, status, COALESCE(TRIM(lawyer_note), ''), anomaly_type, severity, title, description, "
            "evidence_refs_json FROM case_anomalies WHERE case_id = ? AND detection_mode = ?", (case_id, mode)):
        if status == "open" and not note:
            replaceable.setdefault((kind, severity, title, description, refs), []).append(row_id)
        else:
            reviewed.add((kind, title))
    kept, rows, written = len(reviewed), [], 0
    for f in findings:
        if (f.anomaly_type, f.title) in reviewed:
            continue
        reviewed.add((f.anomaly_type, f.title))
        written += 1
        refs = json.dumps(f.refs, ensure_ascii=False)
        same = replaceable.get((f.anomaly_type, f.severity, f.title, f.description, refs))
        if same:
            same.pop()
        else:
            rows.append((new_id("ano_"), case_id, f.anomaly_type, f.severity, f.title, f.description, refs, mode))
    gone = [row_id for ids in replaceable.values() for row_id in ids]
    if gone:
        conn.execute("DELETE FROM case_anomalies WHERE id IN (SELECT value FROM json_each(?))", (json.dumps(gone),))
    if rows:
        insert_many(conn, _INSERT, rows)
    return written, kept


def _new_version_pages(conn, doc_id):
    """{page number: its text with white space runs as one space} of a
    document, the form quotes are stored in."""
    texts = {}
    for page_no, text in conn.execute(
            "SELECT p.seq_page_num, b.content_text FROM blocks b JOIN pages p ON p.id = b.page_id "
            "WHERE b.doc_id = ? AND COALESCE(b.section_key, '') != 'layout_overview' "
            "ORDER BY p.seq_page_num, b.block_index, b.rowid", (doc_id,)):
        if isinstance(page_no, int) and isinstance(text, str):
            texts.setdefault(page_no, []).append(text)
    pages = {n: " ".join("\n".join(parts).split()) for n, parts in texts.items()}
    for (page_no,) in conn.execute("SELECT seq_page_num FROM pages WHERE doc_id = ?", (doc_id,)):
        if isinstance(page_no, int):
            pages.setdefault(page_no, "")
    return pages


def follow_documents(conn, case_id, doc_ids, place):
    """Points the findings citing any of `doc_ids` where their pages went,
    inside the caller's transaction; returns (re-pointed, withdrawn).
    `place(ref)` answers for each such reference: None when its page is
    gone, else (doc_id, doc_title, page_no, reads), `reads` telling whether
    its quote still reads on that page.

    A reference to a page that is gone is dropped. What the lawyer reviewed
    (a status or a note) stays, re-pointed, whatever is left of it, even no
    reference at all: the note is theirs. An open finding nobody touched is
    withdrawn when none of its references is left; a rule finding also
    when a quote it rests on no longer reads (it describes content that
    changed, and the next rule check, offline and quick, finds it again if
    it still holds), a model finding not (asking again costs). The back
    end's delete of a document applies the same rule in SQL, every page of
    the document gone (db/documents/documents.cpp)."""
    changed = set(doc_ids)
    # A database the back end has not brought forward has no findings yet.
    if not changed or conn.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'case_anomalies'"
                                   ).fetchone() is None:
        return 0, 0
    moved, withdrawn = 0, []
    for row_id, status, note, mode, refs_json in conn.execute(
            "SELECT id, status, COALESCE(TRIM(lawyer_note), ''), detection_mode, evidence_refs_json "
            "FROM case_anomalies WHERE case_id = ?", (case_id,)).fetchall():
        try:
            refs = json.loads(refs_json)
        except (TypeError, ValueError):
            continue
        if not isinstance(refs, list) or not any(isinstance(r, dict) and r.get("doc_id") in changed for r in refs):
            continue
        out, still_read = [], True
        for r in refs:
            if not isinstance(r, dict) or r.get("doc_id") not in changed:
                out.append(r)
                continue
            where = place(r)
            if where is None:
                continue
            doc_id, title, page_no, reads = where
            still_read = still_read and reads
            out.append(dict(r, doc_id=doc_id, doc_title=title, page_no=page_no))
        reviewed = status != "open" or bool(note)
        if reviewed or (out and (still_read or mode != "rules")):
            conn.execute("UPDATE case_anomalies SET evidence_refs_json = ? WHERE id = ?",
                         (json.dumps(_unique_refs(out), ensure_ascii=False), row_id))
            moved += 1
        else:
            withdrawn.append(row_id)
    if withdrawn:
        conn.execute("DELETE FROM case_anomalies WHERE id IN (SELECT value FROM json_each(?))",
                     (json.dumps(withdrawn),))
    return moved, len(withdrawn)


def replaced_document_place(conn, new_doc_id):
    """The `place` of follow_documents for documents a new version of their
    file replaces: a reference keeps its page where the new version has
    it, else takes the new document's first page; its quote reads where
    the page is the same one and holds the quoted text."""
    known = []  # read on the first reference: most replaced documents have no finding

    def place(ref):
        if not known:
            row = conn.execute("SELECT COALESCE(doc_title, '') FROM documents WHERE id = ?", (new_doc_id,)).fetchone()
            known.extend([row[0] if row else "", _new_version_pages(conn, new_doc_id)])
        title, pages = known
        first_page = min(pages) if pages else 1
        page_no = ref.get("page_no") if ref.get("page_no") in pages else first_page
        quote = ref.get("quote") if isinstance(ref.get("quote"), str) else ""
        reads = page_no == ref.get("page_no") and " ".join(quote.rstrip("…").split()) in pages.get(page_no, "")
        return new_doc_id, title, page_no, reads
    return place


def follow_replaced_document(conn, case_id, old_doc_ids, new_doc_id):
    """Points the findings resting on documents a new version of their file
    replaces at the new document (follow_documents says how); returns
    (re-pointed, withdrawn)."""
    if not old_doc_ids:
        return 0, 0
    return follow_documents(conn, case_id, old_doc_ids, replaced_document_place(conn, new_doc_id))


def _unique_refs(refs):
    """_unique over stored references, any of which may lack a key."""
    out, keys = [], set()
    for ref in refs:
        key = json.dumps(ref, ensure_ascii=False, sort_keys=True) if not isinstance(ref, dict) else \
            (ref.get("doc_id"), ref.get("page_no"), ref.get("quote"))
        if key not in keys:
            keys.add(key)
            out.append(ref)
    return out


def _write(db_path, case_id, mode, findings):
    def work(conn):
        case_text.case_row(conn, case_id)
        return store_findings(conn, case_id, mode, findings)
    return in_write_transaction(db_path, work)


def run(args):
    if args.mode not in MODES:
        raise CliError("不支持的分析模式: {}".format(args.mode), EXIT_FAILURE)
    if args.mode == "llm" and not args.config_stdin:
        raise CliError("模型模式需要 --config-stdin", EXIT_FAILURE)
    progress = Progress(args.event_stream)
    config = None
    if args.mode == "llm":
        # The model client only where a model is asked.
        from core import llm_client
        config = llm_client.read_config()
    try:
        conn = connect_readonly(args.db)
        try:
            _name, level = case_text.case_row(conn, args.case_id)
            if args.mode == "rules":
                progress.line("正在按规则核对金额、日期与当事人身份…", 0, 1)
                findings = rule_findings(conn, args.case_id)
            else:
                llm_client.check_endpoint(config.base_url, level, config.security_level)
                pages = case_text.admitted_pages(conn, args.case_id)
                known = case_text.page_index(conn, args.case_id)
        finally:
            conn.close()
        if args.mode == "llm":
            chunks, _cut = case_text.excerpt_chunks(pages, CHUNK_CHARS, MAX_CHUNKS)
            progress.line("正在排查跨证据矛盾（共 {} 段）…".format(len(chunks)), 0, len(chunks))
            findings = []
            for answer in run_model(config, chunks, progress, SYSTEM_PROMPT, "模型排查"):
                findings.extend(model_findings(answer, known))
        written, kept = _write(args.db, args.case_id, args.mode, findings)
    except sqlite3.Error as e:
        raise case_text.database_error("案件体检失败", e)
    summary = {"case_id": args.case_id, "mode": args.mode, "anomalies_written": written, "reviewed_kept": kept,
               "total_tokens": progress.total_tokens}
    if args.event_stream:
        progress.line("体检完成：写入 {} 项疑点".format(written), 1 if args.mode == "rules" else None,
                      1 if args.mode == "rules" else None)
    else:
        print_json(summary)
    return 0
