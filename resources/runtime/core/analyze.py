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

The model mode sends bounded excerpts of the case, one request each, and
keeps the findings whose type it knows; their evidence is kept only where it
names a real page of the case.

A run replaces only its own open findings of the same detection mode: rows
the lawyer confirmed or dismissed, and their notes, stay, and a finding
whose type and title match a reviewed one is not written again. Everything
is written in one IMMEDIATE transaction after the work, so a failed run
changes nothing. With --event-stream standard output carries progress
lines; without it one JSON summary.
"""

import json
import re
import sqlite3
from concurrent.futures import ThreadPoolExecutor

from core import case_text, fact_rules, llm_client
from core.parties import is_organisation
from core.case_text import EXIT_FAILURE
from core.common import CliError, connect_readonly, in_write_transaction, print_json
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
            " AND f.trans_ref IN (SELECT value FROM json_each(?))", (self.case_id, json.dumps(sorted(refs))))


def amount_mismatches(pages, ledger=None):
    """One finding per transaction reference written with two amounts.
    `ledger`: the case's transactions (LedgerReferences), or None."""
    seen = {}  # ref -> {(cents, currency): [(page, quote)]}
    for page in pages:
        for m in _TRANS_REF.finditer(page.normalised):
            sentence = page.sentences.at(m.start(), m.end())
            amounts = {(a.cents, a.currency) for a in fact_rules.find_amounts(sentence)}
            # A sentence with several sums (principal and interest, a sum in
            # words and in figures that differ) does not say which one moved.
            if len(amounts) == 1:
                seen.setdefault(m.group(1), {}).setdefault(amounts.pop(), []).append((page, sentence))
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
    """Whether every two of `dates` are _compatible: all in one month, and
    at most one day among those given to the day."""
    month = dates[0].sort[:7]
    return all(d.sort[:7] == month for d in dates) and len({d.sort for d in dates if d.precision != "month"}) < 2


def date_conflicts(pages):
    """One finding per event sentence that two places date differently."""
    events = {}  # key -> [(date, page, sentence)]
    for page in pages:
        by_sentence = {}
        sentences = page.sentences
        for found in fact_rules.find_dates(page.normalised, times=False):
            sentence = sentences.at(found.start, found.end)
            by_sentence.setdefault(sentence, []).append(found)
        for sentence, dates in by_sentence.items():
            # A sentence with two dates is a span or a sequence, not one event.
            if len(dates) != 1 or not fact_rules.tells_an_event(sentence):
                continue
            key = _NOT_KEY.sub("", sentence.replace(dates[0].raw, ""))
            if len(key) < 4:
                continue
            events.setdefault(key, []).append((dates[0], page, sentence))
    findings = []
    for key in sorted(events):
        told = events[key]
        if len(told) < 2 or _all_compatible([d for d, _p, _s in told]):
            continue
        event = fact_rules.clip(told[0][2].replace(told[0][0].raw, "").strip("，,。； "), fact_rules.TITLE_CHARS)
        where = "；".join("{}（{}）".format(d.raw, _where(p)) for d, p, _s in told)
        findings.append(Finding("date_conflict", "medium", "「{}」的日期不一致".format(event),
                                "同一事件记载了不同日期：{}。".format(where),
                                _unique(p.ref(s) for _d, p, s in told)))
    return findings


def evidence_gaps(pages, persons):
    """One finding per named party with no identity number anywhere.
    `persons`: (name, person_role, appellate_role, id_card_or_code)."""
    wanted = []
    for name, role, appellate, id_code in persons:
        name = name.strip() if isinstance(name, str) else ""
        if not name or role == "excluded" or (role not in PARTY_ROLES and not appellate):
            continue
        if isinstance(id_code, str) and id_code.strip():
            continue
        wanted.append(name)
    if not wanted:
        return []
    # One pass over each page for all names, the longest first, so the line
    # of "张三丰" does not count for "张三"; only the lines that name one are
    # looked at. A name across a line break names no line.
    in_lines = sorted({n for n in wanted if "\n" not in n}, key=lambda n: (-len(n), n))
    pattern = re.compile("|".join(map(re.escape, in_lines)) if in_lines else "(?!)")
    first_line, identified = {}, set()

    def named(page, line, names):
        has_id = _ID_NUMBER.search(line) is not None
        for name in names:
            first_line.setdefault(name, (page, line))
            if has_id:
                identified.add(name)

    for page in pages:
        text, line_start, line_end, names = page.text, 0, -1, set()
        for m in pattern.finditer(text):
            if m.start() > line_end:
                if names:
                    named(page, text[line_start:line_end], names)
                line_start = text.rfind("\n", 0, m.start()) + 1
                line_end = text.find("\n", m.end())
                line_end, names = len(text) if line_end < 0 else line_end, set()
            names.add(m.group())
        if names:
            named(page, text[line_start:line_end], names)
    findings = []
    for name in dict.fromkeys(wanted):
        if name in identified:
            continue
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
    pages = case_text.admitted_pages(conn, case_id)
    persons = conn.execute(
        "SELECT name, person_role, appellate_role, id_card_or_code FROM entities_persons WHERE case_id = ? "
        "ORDER BY created_at, id", (case_id,)).fetchall()
    return amount_mismatches(pages, LedgerReferences(conn, case_id)) + date_conflicts(pages) + \
        evidence_gaps(pages, persons)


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
    caller's transaction; returns (written, kept reviewed)."""
    # A finding the lawyer wrote a note on counts as reviewed, open or not.
    conn.execute("DELETE FROM case_anomalies WHERE case_id = ? AND detection_mode = ? AND status = 'open' "
                 "AND COALESCE(TRIM(lawyer_note), '') = ''", (case_id, mode))
    reviewed = set(conn.execute(
        "SELECT anomaly_type, title FROM case_anomalies WHERE case_id = ? AND detection_mode = ?",
        (case_id, mode)).fetchall())
    kept, rows = len(reviewed), []
    for f in findings:
        if (f.anomaly_type, f.title) in reviewed:
            continue
        reviewed.add((f.anomaly_type, f.title))
        rows.append((new_id("ano_"), case_id, f.anomaly_type, f.severity, f.title, f.description,
                     json.dumps(f.refs, ensure_ascii=False), mode))
    if rows:
        insert_many(conn, _INSERT, rows)
    return len(rows), kept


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
    progress = llm_client.Progress(args.event_stream)
    config = llm_client.read_config() if args.mode == "llm" else None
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
