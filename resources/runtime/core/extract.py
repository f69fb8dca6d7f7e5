"""extract: takes facts out of a case's documents into the case database.

    core.cli --db <db> extract --case-id <id> --mode rules
    core.cli --db <db> extract --case-id <id> --mode rules --parties-only [--reconcile]
    core.cli --db <db> extract --case-id <id> --mode rules|llm --event-stream [--config-stdin]

The first form runs after every imported file. It reads only the documents
not yet extracted and writes, in one BEGIN IMMEDIATE transaction: their
parties (core.parties; a case whose recorded party rule version is older
gets one whole-case reconcile instead, then the version), timeline events
from dates and seals named in the text (core.fact_rules), transactions from
the documents that are ledgers (core.ledger: statements, receipts; a
transfer two documents show is written once), the amounts pleadings,
judgments and contracts quote as figures of the dispute
(case_dispute_figures: claims, awards, findings, terms), and marks each
document as extracted; then the timeline's events of the notable
transactions (the first, the last, the largest, those the figures name)
are made again. A statement's rows make no events of their own. Rows are
written in batches; a load at least the size of a table it writes to (a
case's first extraction) builds that table's plain indexes once after the
rows instead of row by row (core.rows.indexes_set_aside). A load of
thousands of blocks (in a database in WAL mode, as the back end keeps it)
is read by forked processes, a chunk of whole documents each, while this
process writes the rows of the chunks already read, in document order;
what needs the whole case (the parties merged before any fact names them,
a transfer two documents show) is decided here, so the rows are those one
process writes. So the cost of a call follows the new documents, not the
case.

A document counts as extracted when it is listed in
rules_extracted_documents (a table of this tool, made here when missing;
its rows go with their document or case by cascade) with the current rule
version, or has no marker but events, transactions or seals from
elsewhere. A document read with older rules is read again. A document deleted and imported again
is a new document and is read again.

With --parties-only the parties of the whole case are found by rules; with
--reconcile they are written to entities_persons and
cases.party_rules_version is set in one transaction, without it they are
only printed.

The third form is the analysis runner's step. In rules mode it reconciles
the parties of the whole case (the lawyer's locked rows, tombstones and
added rows stand) and then extracts the documents not yet extracted, in one
transaction; in llm mode (the model configuration on standard input) it is
core.extract_llm. Standard output then carries the progress lines the
runner reads instead of the summary.

Prints one small JSON summary, which the back end does not read. An unknown
case, an unknown mode and a database that stays locked fail with exit 2.
"""

import collections
import contextlib
import json
import os
import re
import sqlite3

from core import fact_rules, ledger, parties
from core.common import CliError, compiled, connect_readonly, in_write_transaction, print_json, tie_worker_to_parent
from core.rows import ID_DIGITS, indexes_set_aside, insert_many

# Exit code of every handled failure.
EXIT_FAILURE = 2

# As the analysis runner's step its standard error reaches the lawyer as it
# is: a crash is one line too, without a traceback (core.cli reads this).
CRASH_LABEL = "提取异常"

# Extraction modes this subcommand knows.
MODES = ("rules", "llm")

# Version of the fact rules a document was read with, kept in the marker
# row: a document read with an older version is read again (its rule
# events, transactions, seals and figures replaced; model events stay).
# 2: transactions only from ledgers, prose amounts are figures of the dispute.
# 3: an item of a list of claims claims; a period it claims makes no event.
FACT_RULES_VERSION = 3

# Blocks that describe the page rather than hold its text.
SKIPPED_SECTIONS = ("layout_overview",)
TABLE_SECTION = "table"

# Document types whose tables are not ledgers: a court or a party quoting
# payments does not make them transactions.
NOT_LEDGER_TYPES = ("pleading", "judgment", "court_notice", "transcript", "evidence_list", "forensic_report")
# Document types that are ledgers: their dated table rows make no timeline
# events of their own, whether or not the rows were read as transactions.
LEDGER_TYPES = ("financial_flow",)
# Documents a court makes: a date that stands alone in one (the date line
# above the clerk's signature) is the day the court made it.
COURT_MADE_TYPES = ("judgment", "court_notice")
# What may stand beside such a date on its line: spaces and punctuation.
_DATE_LINE_REST = compiled(r"[\s\u3000。．.，,、：:；;（）()]+")

# Rows written per executemany.
BATCH_ROWS = 5000
# The tables the facts of a document are written to.
FACT_TABLES = ("entities_events", "entities_finance", "entities_stamps", "case_dispute_figures")
# Page cache of the extraction's connection, in KiB.
CACHE_KIB = 65536

_MARKER_TABLE = (
    "CREATE TABLE IF NOT EXISTS rules_extracted_documents ("
    " doc_id TEXT PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,"
    " case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,"
    " rules_version INTEGER NOT NULL,"
    " extracted_at DATETIME DEFAULT CURRENT_TIMESTAMP)"
)
_MARKER_INDEX = "CREATE INDEX IF NOT EXISTS idx_rules_extracted_case ON rules_extracted_documents (case_id)"

# The amounts pleadings, judgments and contracts quote: claims, awards,
# findings and agreed terms, each mention with its block. The case profile
# counts one debt once across them; the timeline takes the transactions
# they name.
_FIGURES_TABLE = (
    "CREATE TABLE IF NOT EXISTS case_dispute_figures ("
    " id TEXT PRIMARY KEY,"
    " case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,"
    " doc_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,"
    " block_id TEXT REFERENCES blocks(id) ON DELETE SET NULL,"
    " kind TEXT NOT NULL,"
    " amount_cents INTEGER NOT NULL,"
    " currency TEXT NOT NULL DEFAULT 'CNY',"
    " figure_date TEXT,"
    " sentence TEXT NOT NULL DEFAULT '')"
)
_FIGURES_INDEX = "CREATE INDEX IF NOT EXISTS idx_dispute_figures_case ON case_dispute_figures (case_id, amount_cents)"
# A document's figures are found by it when it is read again or deleted.
_FIGURES_DOC_INDEX = "CREATE INDEX IF NOT EXISTS idx_dispute_figures_doc ON case_dispute_figures (doc_id)"
# The timeline events made from notable ledger transactions, replaced
# whenever the ledger changes.
_LEDGER_EVENTS_TABLE = (
    "CREATE TABLE IF NOT EXISTS ledger_timeline_events ("
    " event_id TEXT PRIMARY KEY REFERENCES entities_events(id) ON DELETE CASCADE,"
    " case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE)"
)

# Documents of the case the next extraction reads, oldest first (parties
# take the first document that names them; those of one second in the
# order they were written): those without a marker of the current version,
# except one without any marker that has facts from elsewhere.
_PENDING_DOCUMENTS = (
    "SELECT d.id FROM documents d LEFT JOIN rules_extracted_documents m ON m.doc_id = d.id WHERE d.case_id = ?1 "
    "AND ((m.doc_id IS NULL "
    "AND NOT EXISTS (SELECT 1 FROM entities_events e WHERE e.doc_id = d.id) "
    "AND NOT EXISTS (SELECT 1 FROM entities_finance f WHERE f.doc_id = d.id) "
    "AND NOT EXISTS (SELECT 1 FROM entities_stamps s WHERE s.doc_id = d.id)) "
    "OR m.rules_version < ?2) "
    "ORDER BY d.created_at, d.rowid"
)

_DOCUMENT_BLOCKS = (
    "SELECT b.id, b.page_id, b.section_key, b.content_text, b.case_id FROM blocks b "
    "LEFT JOIN pages p ON p.id = b.page_id WHERE b.doc_id = ? "
    "ORDER BY p.seq_page_num, b.block_index, b.rowid"
)

_INSERT_EVENT = (
    "INSERT INTO entities_events (id, case_id, doc_id, page_id, block_id, event_date_raw, event_date_sort, "
    "date_precision, event_time, involved_persons, event_title, event_summary, event_type) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
)
_INSERT_TRANSACTION = (
    "INSERT INTO entities_finance (id, case_id, doc_id, block_id, trans_date, trans_ref, direction, payer_name, "
    "payer_account, payee_name, payee_account, amount_cents, currency, summary) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
)
_INSERT_SEAL = (
    "INSERT INTO entities_stamps (id, case_id, doc_id, block_id, entity_name, stamp_type, color, is_cross_page) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
)
_INSERT_FIGURE = (
    "INSERT INTO case_dispute_figures (id, case_id, doc_id, block_id, kind, amount_cents, currency, figure_date, "
    "sentence) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"
)


def pending_documents(conn, case_id):
    """Ids of the documents the next rules extraction reads (the marker
    table must exist)."""
    return [row[0] for row in conn.execute(_PENDING_DOCUMENTS, (case_id, FACT_RULES_VERSION))]


def ensure_tables(conn):
    for sql in (_MARKER_TABLE, _MARKER_INDEX, _FIGURES_TABLE, _FIGURES_INDEX, _FIGURES_DOC_INDEX, _LEDGER_EVENTS_TABLE):
        conn.execute(sql)


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--mode", default="rules")
    parser.add_argument("--parties-only", action="store_true")
    parser.add_argument("--reconcile", action="store_true")
    parser.add_argument("--event-stream", action="store_true")
    parser.add_argument("--config-stdin", action="store_true")


def _check_case(conn, case_id):
    if conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is None:
        raise CliError("案件不存在: {}".format(case_id), EXIT_FAILURE)


def reconcile_case_parties(db_path, case_id):
    """Runs the party rules over the case and writes the result, in one
    IMMEDIATE transaction; returns the summary."""
    def work(conn):
        _check_case(conn, case_id)
        return parties.reconcile_parties(conn, case_id)
    return dict(case_id=case_id, **in_write_transaction(db_path, work))


def list_case_parties(db_path, case_id):
    conn = connect_readonly(db_path)
    try:
        _check_case(conn, case_id)
        found = parties.find_case_parties(parties.admitted_texts(conn, case_id))
    finally:
        conn.close()
    return {"case_id": case_id, "parties": [vars(p) for p in found]}


# -- Facts of one document ------------------------------------------------------


class _IdPool:
    """Row ids as core.rows makes them (a prefix and 12 random hex digits),
    drawn from a pool of random bytes instead of a UUID each: the rules
    write ids by the hundred thousand."""

    POOL_IDS = 4096

    def __init__(self):
        self.hex, self.at = "", 0

    def __call__(self, prefix):
        if self.at + ID_DIGITS > len(self.hex):
            self.hex, self.at = os.urandom(self.POOL_IDS * ID_DIGITS // 2).hex(), 0
        self.at += ID_DIGITS
        return prefix + self.hex[self.at - ID_DIGITS:self.at]


new_id = _IdPool()

# json.dumps(…, ensure_ascii=False) without making an encoder per call: the
# rules write a person list per event.
_json_text = json.JSONEncoder(ensure_ascii=False).encode


class NameFinder:
    """The case's known names in a text, found in one pass of one pattern
    (the names as a prefix tree, longest alternative first, so "张三丰" is
    not taken for "张三"), instead of one search per name."""

    def __init__(self, names):
        self.names = names
        self.pattern = re.compile(_trie_pattern(names)) if names else None

    def find(self, text):
        """The names in `text`, in order of first mention."""
        if self.pattern is None:
            return []
        return list(dict.fromkeys(self.pattern.findall(text)))  # the pattern has no group


def _trie_pattern(words):
    trie = {}
    for word in words:
        node = trie
        for ch in word:
            node = node.setdefault(ch, {})
        node[""] = True

    def walk(node):
        ends = "" in node
        branches = [re.escape(ch) + walk(child) for ch, child in sorted(node.items()) if ch != ""]
        if not branches:
            return ""
        body = branches[0] if len(branches) == 1 else "(?:" + "|".join(branches) + ")"
        # The longer name is tried first; the shorter one matches when it fails.
        return "(?:" + body + ")?" if ends else body

    return walk(trie)


# Fees the court charges: figures of the case's cost, not of the dispute.
FEE_WORDS = ("受理费", "诉讼费", "保全费", "公告费", "申请费", "减半收取", "鉴定费")
# Words after which a judgment, ruling or mediation states its decision.
RULING_WORDS = ("判决如下", "裁定如下", "裁决如下", "调解协议如下", "达成如下协议", "判决：", "裁定：")
CLAIM_WORDS = ("诉讼请求", "请求判令", "请求依法判令", "请求", "诉请", "要求被告", "要求判令", "判令")
AGREEMENT_WORDS = ("约定", "签订", "签署", "订立")
TERM_WORDS = ("约定", "借款金额", "借款本金", "出借", "合同总价", "合同价款", "价款", "总价", "货款", "租金", "工资")


def _words(words):
    return compiled("|".join(map(re.escape, sorted(words, key=len, reverse=True))))


_FEE, _CLAIM, _AGREEMENT, _TERM, _RULING = (_words(w) for w in (FEE_WORDS, CLAIM_WORDS, AGREEMENT_WORDS, TERM_WORDS,
                                                                 RULING_WORDS))


def figure_kind(sentence, doc_type, after_ruling):
    """What an amount in a prose sentence is: "award", "claim", "finding",
    "term", or None (a fee, or a sum the rules cannot place)."""
    if _FEE.search(sentence):
        return None
    if after_ruling:
        return "award"
    # A contract's numbered clause ("2.支付方式：…") claims nothing.
    if _CLAIM.search(sentence) or (doc_type != "contract" and fact_rules.is_claim_item(sentence)):
        return "claim"
    if _AGREEMENT.search(sentence):
        return "term"  # "签订借款合同，约定借款本金10万元" agrees a sum, it pays none
    if fact_rules.is_payment_sentence(sentence):
        return "finding"
    if doc_type == "contract" or _TERM.search(sentence):
        return "term"
    return None


class DocumentFacts:
    """Collects one document's facts, each once, as rows for batched inserts."""

    def __init__(self, case_id, doc_id, doc_type, names, rows):
        self.case_id, self.doc_id, self.doc_type, self.names = case_id, doc_id, doc_type or "other", names
        self.rows = rows            # Rows: where its inserts go
        self.events = set()
        self.seals = set()
        self.figures = set()
        self.transactions = 0
        self.after_ruling = False

    def read(self, blocks, ledger_rows):
        """`blocks`: (block_id, page_id, section_key, text) in reading order;
        `ledger_rows`: the document's transactions, whose lines make no event."""
        consumed = {}
        for row in ledger_rows:
            consumed.setdefault(row.block_id, []).extend(row.spans)
        is_ledger = self.doc_type in LEDGER_TYPES or bool(ledger_rows)
        for block_id, page_id, section_key, text in blocks:
            self.read_block(block_id, page_id, section_key, text, consumed.get(block_id, ()), is_ledger)

    def read_block(self, block_id, page_id, section_key, text, consumed, is_ledger):
        """`text` in the normalised form the fact rules read."""
        is_table = section_key == TABLE_SECTION
        plain = fact_rules.wide_to_ascii(text)
        dates = fact_rules.find_dates(text, plain)
        sentences = fact_rules.Sentences(text)
        # A ledger's rows reach the timeline only as notable transactions.
        timeline_dates = () if (is_table and is_ledger) or self.doc_type in LEDGER_TYPES else dates
        for found in timeline_dates:
            if consumed and any(a <= found.start < b for a, b in consumed):
                continue
            sentence = sentences.at(found.start, found.end)
            if fact_rules.claims_a_period(text, found, sentence):
                continue
            kind = fact_rules.event_type(sentence)
            if kind == "other" and self.doc_type in COURT_MADE_TYPES and not is_table \
                    and _DATE_LINE_REST.sub("", sentence.replace(found.raw, "", 1)) == "":
                kind = "litigation"
            # A date column of a table is no event; a row that says what
            # happened is.
            if is_table and kind == "other":
                continue
            title = fact_rules.clip(sentence, fact_rules.TITLE_CHARS)
            key = (found.sort, title)
            if key in self.events:
                continue
            self.events.add(key)
            found_names = self.names.find(sentence)
            persons = _json_text(found_names) if found_names else "[]"
            self.rows.events.append((
                new_id("evt_"), self.case_id, self.doc_id, page_id, block_id, found.raw, found.sort, found.precision,
                found.time, persons, title, fact_rules.clip(sentence, fact_rules.SUMMARY_CHARS), kind))

        if not is_ledger and not is_table:
            self.read_figures(block_id, text, plain, dates, sentences)

        for seal in fact_rules.find_seals(text, parties.is_organisation):
            key = (seal.entity_name, seal.stamp_type)
            if key in self.seals:
                continue
            self.seals.add(key)
            self.rows.seals.append((new_id("stp_"), self.case_id, self.doc_id, block_id, seal.entity_name,
                                    seal.stamp_type, seal.color, seal.is_cross_page))

    def read_figures(self, block_id, text, plain, dates, sentences):
        """The amounts the prose quotes, as figures of the dispute."""
        ruling = _RULING.search(text) if self.doc_type == "judgment" else None
        ruling_at = ruling.start() if ruling else -1
        amounts = fact_rules.find_amounts(text, plain)
        if not amounts:
            self.after_ruling = self.after_ruling or ruling_at >= 0
            return
        for found in amounts:
            sentence = sentences.at(found.start, found.end)
            key = (sentence, found.cents, found.currency)
            if key in self.figures:
                continue  # the same sum written twice ("壹拾万元（¥100,000）")
            after = self.after_ruling or (self.doc_type == "judgment" and 0 <= ruling_at < found.start)
            kind = figure_kind(sentence, self.doc_type, after)
            if kind is None:
                continue
            self.figures.add(key)
            in_sentence = [d for d in dates if sentences.at(d.start, d.end) == sentence] if kind == "finding" else []
            # A finding tells when the money moved; a date in a claim or an
            # award is a deadline.
            figure_date = in_sentence[0].sort if kind == "finding" and len(in_sentence) == 1 \
                and in_sentence[0].precision == "day" else None
            self.rows.figures.append((new_id("fig_"), self.case_id, self.doc_id, block_id, kind, found.cents,
                                      found.currency, figure_date, fact_rules.clip(sentence, fact_rules.SUMMARY_CHARS)))
        if ruling_at >= 0:
            self.after_ruling = True


class Rows:
    """The inserts of one extraction, written in batches."""

    def __init__(self):
        self.events, self.transactions, self.seals, self.figures = [], [], [], []

    def flush(self, conn, force=False):
        for sql, rows in ((_INSERT_EVENT, self.events), (_INSERT_TRANSACTION, self.transactions),
                          (_INSERT_SEAL, self.seals), (_INSERT_FIGURE, self.figures)):
            if rows and (force or len(rows) >= BATCH_ROWS):
                # Transactions keep the order they were read in: the
                # timeline tells the first and last of a day by it.
                _insert_many(conn, sql, rows, in_id_order=rows is not self.transactions)
                rows.clear()


def _insert_many(conn, sql, rows, in_id_order=True):
    # In id order the primary key's pages are written one after another.
    insert_many(conn, sql, sorted(rows) if in_id_order else rows)


class CaseLedger:
    """The case's transactions already written, to keep a transfer that two
    documents show (a statement row and its receipt) as one."""

    def __init__(self, conn, case_id):
        self.conn, self.case_id = conn, case_id
        self.by_key = None

    def _load(self):
        self.by_key = {}
        for doc_id, date, cents, ref, names in self.conn.execute(
                "SELECT doc_id, trans_date, amount_cents, COALESCE(trans_ref, ''), "
                "COALESCE(payer_name, '') || char(31) || COALESCE(payer_account, '') || char(31) || "
                "COALESCE(payee_name, '') || char(31) || COALESCE(payee_account, '') "
                "FROM entities_finance WHERE case_id = ?", (self.case_id,)):
            self.by_key.setdefault((date, cents), []).append((doc_id, ref, {n for n in names.split("\x1f") if n}))

    def is_known(self, doc_id, row):
        if self.by_key is None:
            self._load()
        parties_of_row = {n for n in (row.payer_name, row.payer_account, row.payee_name, row.payee_account) if n}
        for other_doc, ref, names in self.by_key.get((row.trans_date, row.amount_cents), ()):
            if other_doc == doc_id:
                continue  # two equal rows of one statement are two transfers
            if (ref and row.trans_ref and ref == row.trans_ref) or (not (ref and row.trans_ref)
                                                                    and parties_of_row & names):
                return True
        return False

    def add(self, doc_id, row):
        if self.by_key is not None:
            names = {n for n in (row.payer_name, row.payer_account, row.payee_name, row.payee_account) if n}
            self.by_key.setdefault((row.trans_date, row.amount_cents), []).append((doc_id, row.trans_ref or "", names))


def document_blocks(conn, doc_id):
    """(block_id, page_id, section_key, text, case_id) of the document's
    blocks in reading order."""
    return conn.execute(_DOCUMENT_BLOCKS, (doc_id,)).fetchall()


def read_document(case_id, doc_id, doc_type, block_rows, names):
    """One document's facts, read from its blocks (`block_rows` its
    document_blocks) without the database: (Rows of its events, seals and
    figures, its ledger rows). The transactions among the ledger rows are
    the case's to choose (CaseLedger), so write_document makes their rows."""
    blocks = [(b, p, s, fact_rules.normalise(t)) for b, p, s, t, _c in block_rows
              if isinstance(t, str) and t and s not in SKIPPED_SECTIONS]
    ledger_rows = []
    if doc_type not in NOT_LEDGER_TYPES:
        ledger_rows = ledger.read_statement([(b, t, s == TABLE_SECTION) for b, _p, s, t in blocks])
    found = Rows()
    DocumentFacts(case_id, doc_id, doc_type, names, found).read(blocks, ledger_rows)
    return found, ledger_rows


def write_document(conn, case_id, doc_id, found, rows, case_ledger):
    """Adds one document's facts (read_document's answer `found`) to `rows`,
    the transactions no other document showed, and marks the document
    extracted; returns (events, transactions, seals)."""
    facts, ledger_rows = found
    rows.events.extend(facts.events)
    rows.seals.extend(facts.seals)
    rows.figures.extend(facts.figures)
    written = 0
    for row in ledger_rows:
        if row.trans_date is not None and case_ledger.is_known(doc_id, row):
            continue
        case_ledger.add(doc_id, row)
        rows.transactions.append((
            new_id("fin_"), case_id, doc_id, row.block_id, row.trans_date, row.trans_ref, row.direction,
            row.payer_name, row.payer_account, row.payee_name, row.payee_account, row.amount_cents, row.currency,
            fact_rules.clip(row.summary, fact_rules.SUMMARY_CHARS) if row.summary else None))
        written += 1
    conn.execute("INSERT OR REPLACE INTO rules_extracted_documents (doc_id, case_id, rules_version) VALUES (?, ?, ?)",
                 (doc_id, case_id, FACT_RULES_VERSION))
    rows.flush(conn)
    return len(facts.events), written, len(facts.seals)


# -- Reading many documents in processes ---------------------------------------

# A load of fewer blocks is read in this process: starting the readers would
# cost more than they save.
PARALLEL_MIN_BLOCKS = 5000
# Blocks a reader is given at a time: the first answers come soon and the
# readers finish close together.
CHUNK_BLOCKS = 2000
# Readers at most: beyond these the writing in this process is the limit.
MAX_READERS = 8
# Chunks read ahead of the writer, per reader: the answers waiting in this
# process stay a few chunks, not the case.
READ_AHEAD = 2

# The connection the documents' blocks are read with in this process: the
# extraction's own, or a reader's read-only one.
_blocks_conn = None
# The database a reader opens its connection to.
_reader_db = None
# (doc_ids, their document_blocks) of the chunk this process read last: a
# chunk read for its parties is read again for its facts only by another
# reader.
_last_chunk = None
# (names, NameFinder) this process last matched.
_reader_names = None


def _reader_count():
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count() or 1
    return min(MAX_READERS, cores)


def pending_blocks(conn, doc_ids):
    """How many blocks each of `doc_ids` has, as document_blocks reads them."""
    return [conn.execute("SELECT COUNT(*) FROM blocks WHERE doc_id = ?", (doc_id,)).fetchone()[0]
            for doc_id in doc_ids]


# The documents of a case without a marker of the current rule version: the
# pending ones, and those without a marker that have facts from elsewhere
# (which are not read again).
_UNMARKED_DOCUMENTS = (
    "SELECT d.id FROM documents d LEFT JOIN rules_extracted_documents m ON m.doc_id = d.id WHERE d.case_id = ?1 "
    "AND (m.doc_id IS NULL OR m.rules_version < ?2)"
)


def _load_ahead(db_path, case_id):
    """At least the blocks the next extraction of the case reads (those of
    its unmarked documents), read before its transaction on a connection
    closed again; None when the database is not in WAL mode (a reader then
    could not read beside the extraction's writes) or cannot tell."""
    try:
        conn = connect_readonly(db_path)
    except sqlite3.Error:
        return None
    try:
        if conn.execute("PRAGMA journal_mode").fetchone()[0].lower() != "wal":
            return None
        try:
            doc_ids = [row[0] for row in conn.execute(_UNMARKED_DOCUMENTS, (case_id, FACT_RULES_VERSION))]
        except sqlite3.OperationalError:  # never extracted: no marker table yet
            doc_ids = [row[0] for row in conn.execute("SELECT id FROM documents WHERE case_id = ?", (case_id,))]
        return sum(pending_blocks(conn, doc_ids))
    except sqlite3.Error:
        return None
    finally:
        conn.close()


def _chunks(sizes):
    """[start, end) ranges of documents of about CHUNK_BLOCKS blocks each;
    `sizes` their block counts in reading order."""
    ranges, start, blocks = [], 0, 0
    for i, size in enumerate(sizes):
        blocks += size
        if blocks >= CHUNK_BLOCKS:
            ranges.append((start, i + 1))
            start, blocks = i + 1, 0
    if start < len(sizes):
        ranges.append((start, len(sizes)))
    return ranges


def _start_reader(db_path, parent_pid):
    global _reader_db, _blocks_conn
    tie_worker_to_parent(parent_pid)
    # A forked reader holds a copy of this process's pool of random id
    # digits: it draws its own.
    new_id.hex, new_id.at = "", 0
    _reader_db, _blocks_conn = db_path, None


def _ready():
    return True


def _chunk_blocks(jobs):
    """The document_blocks of each of `jobs` ((doc_id, doc_type))."""
    global _blocks_conn, _last_chunk
    doc_ids = [doc_id for doc_id, _type in jobs]
    if _last_chunk is not None and _last_chunk[0] == doc_ids:
        return _last_chunk[1]
    if _blocks_conn is None:
        # A reader reads the committed blocks, which the extraction's
        # transaction does not change.
        _blocks_conn = connect_readonly(_reader_db)
    blocks = [document_blocks(_blocks_conn, doc_id) for doc_id in doc_ids]
    _last_chunk = (doc_ids, blocks)
    return blocks


def party_texts(case_id, doc_ids, blocks_of, admitted):
    """(doc_id, text) of the blocks (`blocks_of`: each document's
    document_blocks) of the admitted documents among `doc_ids`, as
    parties.admitted_document_texts reads them."""
    return [(doc_id, t) for doc_id, blocks in zip(doc_ids, blocks_of) if doc_id in admitted
            for _b, _p, _s, t, block_case in blocks if block_case == case_id and isinstance(t, str) and t]


def _chunk_mentions(case_id, jobs, admitted):
    """The party mentions of the admitted documents among `jobs`."""
    return parties.party_mentions(party_texts(case_id, [j[0] for j in jobs], _chunk_blocks(jobs), admitted))


def _chunk_facts(case_id, jobs, names):
    """read_document's answers for `jobs`; `names` the case's known names,
    longest first."""
    global _reader_names
    if _reader_names is None or _reader_names[0] != names:
        _reader_names = (names, NameFinder(names))
    finder = _reader_names[1]
    return [read_document(case_id, doc_id, doc_type, block_rows, finder)
            for (doc_id, doc_type), block_rows in zip(jobs, _chunk_blocks(jobs))]


class DocumentReaders:
    """Reads the documents of a load a chunk at a time: in forked processes
    for a large load, while the caller writes what is already in, else in
    this process. Each document is read on its own, so the answers are the
    same either way (only the random ids differ). A context manager: made
    before the extraction's transaction (the readers are forked while this
    process has no database connection open, and read with their own),
    left after it."""

    def __init__(self, db_path, case_id):
        self.pool = None
        self.chunks = []
        # Readers are forked: an interpreter without fork reads here.
        readers = _reader_count() if hasattr(os, "fork") else 1
        load = _load_ahead(db_path, case_id) if readers >= 2 else None
        if load is None or load < PARALLEL_MIN_BLOCKS:
            return
        import concurrent.futures
        import multiprocessing  # only a large load reads in processes

        self.ahead = READ_AHEAD * readers
        self.pool = concurrent.futures.ProcessPoolExecutor(
            max_workers=readers, mp_context=multiprocessing.get_context("fork"), initializer=_start_reader,
            initargs=(db_path, os.getpid()))
        try:
            # The first task forks every reader, before the pool's own
            # threads start and before this process opens its writing
            # connection.
            self.pool.submit(_ready).result()
        except (OSError, concurrent.futures.process.BrokenProcessPool):
            self.pool.shutdown()
            self.pool = None  # no readers to be had: the load is read here

    def start(self, conn, case_id, jobs):
        """Makes `jobs` ((doc_id, doc_type) in reading order) the load, read
        with `conn` in this process unless the readers are there and it is
        still large; returns its number of blocks."""
        global _blocks_conn, _last_chunk
        self.case_id, self.jobs = case_id, jobs
        _blocks_conn, _last_chunk = conn, None
        sizes = pending_blocks(conn, [doc_id for doc_id, _type in jobs])
        self.parallel = self.pool is not None and sum(sizes) >= PARALLEL_MIN_BLOCKS
        self.chunks = _chunks(sizes) if self.parallel else [(0, len(jobs))]
        return sum(sizes)

    def each(self, task, *args):
        """Yields the items of task(case_id, jobs of one chunk, *args) for
        each chunk, in order."""
        if not self.parallel:
            for start, end in self.chunks:
                yield from task(self.case_id, self.jobs[start:end], *args)
            return
        pending = collections.deque()
        try:
            for start, end in self.chunks:
                pending.append(self.pool.submit(task, self.case_id, self.jobs[start:end], *args))
                if len(pending) > self.ahead:
                    yield from pending.popleft().result()
            while pending:
                yield from pending.popleft().result()
        finally:
            for future in pending:
                future.cancel()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        global _blocks_conn, _last_chunk
        _blocks_conn, _last_chunk = None, None
        if self.pool is not None:
            self.pool.shutdown(cancel_futures=True)


def _known_names(conn, case_id):
    """Names of the case's persons that facts may name, longest first (so
    "张三丰" is not taken for "张三")."""
    names = {row[0].strip() for row in conn.execute(
        "SELECT name FROM entities_persons WHERE case_id = ? AND COALESCE(person_role, 'other') != 'excluded'",
        (case_id,)) if isinstance(row[0], str) and len(row[0].strip()) >= 2}
    return sorted(names, key=lambda n: (-len(n), n))


def _forget_rule_facts(conn, case_id, doc_ids):
    """Takes the rule-made facts of documents about to be read again (those
    read with older rules): their events (not the model's), transactions,
    seals and figures. A document never read has none."""
    older = {row[0] for row in conn.execute(
        "SELECT doc_id FROM rules_extracted_documents WHERE case_id = ? AND rules_version < ?",
        (case_id, FACT_RULES_VERSION))}
    doc_ids = [d for d in doc_ids if d in older]
    if not doc_ids:
        return
    has_llm = conn.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'llm_extracted_events'"
                           ).fetchone() is not None
    model_events = " AND id NOT IN (SELECT event_id FROM llm_extracted_events)" if has_llm else ""
    for doc_id in doc_ids:
        conn.execute("DELETE FROM entities_events WHERE case_id = ? AND doc_id = ?" + model_events, (case_id, doc_id))
        for table in ("entities_finance", "entities_stamps", "case_dispute_figures"):
            conn.execute("DELETE FROM {} WHERE case_id = ? AND doc_id = ?".format(table), (case_id, doc_id))


# -- The timeline's transactions ---------------------------------------------------

# Largest transactions of the case that reach the timeline.
LARGEST_ON_TIMELINE = 5
# Transactions the pleadings and judgments name that reach the timeline.
NAMED_ON_TIMELINE = 10
# Figures that name a transaction.
NAMING_KINDS = ("claim", "award", "finding")


def _money_text(cents):
    return "¥{:,}.{:02d}".format(cents // 100, cents % 100)


def notable_transactions(transactions, named):
    """The transactions a lawyer calls events: the first and the last, the
    largest, and those a pleading or judgment names (same amount, and the
    same day where the figure gives one). `transactions`: (id, date, cents)
    with a date, in date order; `named`: {(cents, date or None)}. Returns
    {id: [reasons]} in the order given."""
    reasons = {}
    if not transactions:
        return reasons

    def mark(tid, why):
        reasons.setdefault(tid, [])
        if why not in reasons[tid]:
            reasons[tid].append(why)

    mark(transactions[0][0], "首笔")
    mark(transactions[-1][0], "末笔")
    # Ties of amount go to the earlier row as given, not to the random id.
    by_size = sorted(range(len(transactions)), key=lambda i: (-transactions[i][2], transactions[i][1], i))
    for i in by_size[:LARGEST_ON_TIMELINE]:
        mark(transactions[i][0], "大额")
    count = 0
    for tid, date, cents in transactions:
        if (cents, date) in named or (cents, None) in named:
            mark(tid, "文书所称")
            count += 1
            if count == NAMED_ON_TIMELINE:
                break
    order = {t[0]: i for i, t in enumerate(transactions)}
    return dict(sorted(reasons.items(), key=lambda kv: order[kv[0]]))


def refresh_ledger_events(conn, case_id, names):
    """Replaces the timeline events of the case's notable transactions;
    returns how many there are."""
    conn.execute("DELETE FROM entities_events WHERE id IN "
                 "(SELECT event_id FROM ledger_timeline_events WHERE case_id = ?)", (case_id,))
    # All the case's transactions are weighed, few are chosen: only the
    # chosen ones are read in full. Rows of one day keep the order they were
    # read in (their ids are random), so the first and last of a day are the
    # same on every run.
    transactions = conn.execute(
        "SELECT f.id, f.trans_date, f.amount_cents FROM entities_finance f LEFT JOIN documents d "
        "ON d.id = f.doc_id WHERE f.case_id = ? AND f.trans_date IS NOT NULL "
        "AND COALESCE(TRIM(d.entity_scope_status), '') != 'excluded' ORDER BY f.trans_date, f.rowid",
        (case_id,)).fetchall()
    named = {(c, d) for c, d in conn.execute(
        "SELECT amount_cents, figure_date FROM case_dispute_figures WHERE case_id = ? AND kind IN ({})".format(
            ",".join("?" * len(NAMING_KINDS))), (case_id,) + NAMING_KINDS)}
    chosen = notable_transactions(transactions, named)
    by_id = {r[0]: r for r in conn.execute(
        "SELECT f.id, f.trans_date, f.amount_cents, f.payer_name, f.payee_name, f.summary, f.doc_id, f.block_id, "
        "b.page_id FROM entities_finance f LEFT JOIN blocks b ON b.id = f.block_id WHERE f.id IN ({})".format(
            ",".join("?" * len(chosen))), tuple(chosen))} if chosen else {}
    events = []
    for tid, why in chosen.items():
        _id, date, cents, payer, payee, summary, doc_id, block_id, page_id = by_id[tid]
        title = fact_rules.clip("{}向{}转账{}".format(payer or "—", payee or "—", _money_text(cents)),
                                fact_rules.TITLE_CHARS)
        text = "{} {}（{}）{}".format(date, title, "、".join(why), "：" + summary if summary else "")
        persons = json.dumps([n for n in (payer, payee) if n and n in names.names] if names.names else [],
                             ensure_ascii=False)
        events.append((new_id("evt_"), case_id, doc_id, page_id, block_id, date, date, "day", None, persons, title,
                       fact_rules.clip(text, fact_rules.SUMMARY_CHARS), "payment"))
    if events:
        _insert_many(conn, _INSERT_EVENT, events)
        conn.executemany("INSERT INTO ledger_timeline_events (event_id, case_id) VALUES (?, ?)",
                         [(e[0], case_id) for e in events])
    return len(events)


def _profile_told_once(conn, case_id, new_rows):
    if new_rows < BATCH_ROWS:
        return contextlib.nullcontext()
    from core import case_profile  # which reads this module
    return case_profile.inserts_watched_once(conn, case_id, FACT_TABLES)


def extract_new_documents(db_path, case_id, reconcile=False):
    """The rules extraction of the documents not yet extracted, in one
    IMMEDIATE transaction; returns the summary. `reconcile` reads the
    parties of the whole case whatever version the case records."""
    def work(conn, readers):
        _check_case(conn, case_id)
        # A whole case's facts are one transaction: a page cache that holds
        # their index pages spares writing them out twice.
        conn.execute("PRAGMA cache_size = -{}".format(CACHE_KIB))
        ensure_tables(conn)
        doc_ids = pending_documents(conn, case_id)
        doc_types = dict(conn.execute("SELECT id, doc_type FROM documents WHERE case_id = ?",
                                      (case_id,))) if doc_ids else {}
        # A document writes about one row per block.
        new_rows = readers.start(conn, case_id, [(doc_id, doc_types.get(doc_id, "other")) for doc_id in doc_ids])
        (version,) = conn.execute("SELECT COALESCE(party_rules_version, 0) FROM cases WHERE id = ?",
                                  (case_id,)).fetchone()
        if reconcile or not isinstance(version, int) or version < parties.PARTY_RULES_VERSION:
            counts = parties.reconcile_parties(conn, case_id)
        else:
            admitted = {row[0] for row in conn.execute(
                "SELECT id FROM documents WHERE case_id = ? AND COALESCE(TRIM(entity_scope_status), '') != 'excluded'",
                (case_id,))}
            counts = parties.add_document_parties(conn, case_id, doc_ids,
                                                  mentions=list(readers.each(_chunk_mentions, admitted)))
        names = NameFinder(_known_names(conn, case_id))
        _forget_rule_facts(conn, case_id, doc_ids)
        rows, case_ledger = Rows(), CaseLedger(conn, case_id)
        events = transactions = seals = 0
        # A large first load builds the indexes of its tables once at the end
        # instead of row by row, and a load of several batches tells the case
        # profile once that the case's figures changed instead of by a
        # trigger on every row.
        with indexes_set_aside(conn, FACT_TABLES, new_rows), _profile_told_once(conn, case_id, new_rows), \
                contextlib.closing(readers.each(_chunk_facts, names.names)) as read:
            for doc_id, found in zip(doc_ids, read):
                e, t, s = write_document(conn, case_id, doc_id, found, rows, case_ledger)
                events, transactions, seals = events + e, transactions + t, seals + s
            rows.flush(conn, force=True)
        ledger_events = refresh_ledger_events(conn, case_id, names) if doc_ids or reconcile else None
        result = dict(case_id=case_id, documents=len(doc_ids), events=events, transactions=transactions,
                      stamps=seals, **counts)
        if ledger_events is not None:
            result["ledger_events"] = ledger_events
        return result

    with DocumentReaders(db_path, case_id) as readers:
        return in_write_transaction(db_path, lambda conn: work(conn, readers))


def run_event_stream(args):
    """The analysis runner's step: progress lines, no summary document."""
    from core import llm_client
    progress = llm_client.Progress(True)
    if args.mode == "llm":
        if not args.config_stdin:
            raise CliError("模型模式需要 --config-stdin", EXIT_FAILURE)
        from core import extract_llm
        result = extract_llm.run_llm(args, llm_client.read_config(), progress)
        progress.line("抽取完成：新增主体 {} 个，事件 {} 条".format(result["persons_added"], result["events"]))
        return 0
    progress.line("正在按规则校准当事人、公章与时间线…", 0, 1)
    try:
        result = extract_new_documents(args.db, args.case_id, reconcile=True)
    except sqlite3.Error as e:
        raise CliError("规则提取失败: {}".format(e), EXIT_FAILURE)
    progress.line("规则提取完成：新读文书 {} 份，事件 {} 条，交易 {} 笔，公章 {} 枚".format(
        result["documents"], result["events"], result["transactions"], result["stamps"]), 1, 1)
    return 0


def run(args):
    if args.mode not in MODES:
        raise CliError("不支持的提取模式: {}".format(args.mode), EXIT_FAILURE)
    if getattr(args, "event_stream", False):
        return run_event_stream(args)
    if args.mode != "rules":
        raise CliError("不支持的提取模式: {}（模型提取只在 --event-stream 下运行）".format(args.mode), EXIT_FAILURE)
    try:
        if not args.parties_only:
            result = extract_new_documents(args.db, args.case_id)
        elif args.reconcile:
            result = reconcile_case_parties(args.db, args.case_id)
        else:
            result = list_case_parties(args.db, args.case_id)
    except sqlite3.Error as e:
        what = "提取当事人失败" if args.parties_only else "规则提取失败"
        raise CliError("{}: {}".format(what, e), EXIT_FAILURE)
    print_json(result)
    return 0
