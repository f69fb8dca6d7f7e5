"""extract: takes facts out of a case's documents into the case database.

    core.cli --db <db> extract --case-id <id> --mode rules
    core.cli --db <db> extract --case-id <id> --mode rules --parties-only [--reconcile]
    core.cli --db <db> extract --case-id <id> --mode rules|llm --event-stream [--config-stdin]

The first form runs after every imported file. It reads only the documents
not yet extracted and writes, in one BEGIN IMMEDIATE transaction: their
parties (core.parties; a case whose recorded party rule version is older
gets one whole-case reconcile instead, then the version), timeline events
from dates, transactions from amounts that moved, and seals named in the
text (core.fact_rules), and marks each document as extracted. So the cost
of a call follows the new documents, not the case.

A document counts as extracted when it is listed in
rules_extracted_documents (a table of this tool, made here when missing;
its rows go with their document or case by cascade) or already has events,
transactions or seals from elsewhere. A document deleted and imported again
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

import json
import sqlite3

from core import fact_rules, parties
from core.common import CliError, connect_readonly, in_write_transaction, print_json
from core.rows import insert_with_id

# Exit code of every handled failure.
EXIT_FAILURE = 2

# As the analysis runner's step its standard error reaches the lawyer as it
# is: a crash is one line too, without a traceback (core.cli reads this).
CRASH_LABEL = "提取异常"

# Extraction modes this subcommand knows.
MODES = ("rules", "llm")

# Version of the fact rules a document was read with, kept in the marker
# row so that a later rule change can tell which documents to read again.
FACT_RULES_VERSION = 1

# Blocks that describe the page rather than hold its text.
SKIPPED_SECTIONS = ("layout_overview",)
TABLE_SECTION = "table"

_MARKER_TABLE = (
    "CREATE TABLE IF NOT EXISTS rules_extracted_documents ("
    " doc_id TEXT PRIMARY KEY REFERENCES documents(id) ON DELETE CASCADE,"
    " case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,"
    " rules_version INTEGER NOT NULL,"
    " extracted_at DATETIME DEFAULT CURRENT_TIMESTAMP)"
)
_MARKER_INDEX = "CREATE INDEX IF NOT EXISTS idx_rules_extracted_case ON rules_extracted_documents (case_id)"

# Documents of the case not yet extracted, oldest first (parties take the
# first document that names them).
_PENDING_DOCUMENTS = (
    "SELECT d.id FROM documents d WHERE d.case_id = ?1 "
    "AND NOT EXISTS (SELECT 1 FROM rules_extracted_documents m WHERE m.doc_id = d.id) "
    "AND NOT EXISTS (SELECT 1 FROM entities_events e WHERE e.doc_id = d.id) "
    "AND NOT EXISTS (SELECT 1 FROM entities_finance f WHERE f.doc_id = d.id) "
    "AND NOT EXISTS (SELECT 1 FROM entities_stamps s WHERE s.doc_id = d.id) "
    "ORDER BY d.created_at, d.id"
)

_DOCUMENT_BLOCKS = (
    "SELECT b.id, b.page_id, b.section_key, b.content_text FROM blocks b "
    "LEFT JOIN pages p ON p.id = b.page_id WHERE b.doc_id = ? "
    "ORDER BY p.seq_page_num, b.block_index, b.rowid"
)

_INSERT_EVENT = (
    "INSERT INTO entities_events (id, case_id, doc_id, page_id, block_id, event_date_raw, event_date_sort, "
    "date_precision, event_time, involved_persons, event_title, event_summary, event_type) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
)
_INSERT_TRANSACTION = (
    "INSERT INTO entities_finance (id, case_id, doc_id, block_id, trans_date, payer_name, payee_name, "
    "amount_cents, currency, summary) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
)
_INSERT_SEAL = (
    "INSERT INTO entities_stamps (id, case_id, doc_id, block_id, entity_name, stamp_type, color, is_cross_page) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
)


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


def _names_in(sentence, names):
    """The known names found in `sentence`, in order of first mention."""
    hits = [(sentence.find(n), n) for n in names if n in sentence]
    return [n for _pos, n in sorted(hits)]


class DocumentFacts:
    """Collects one document's facts, each once, and writes them."""

    def __init__(self, conn, case_id, doc_id, names):
        self.conn, self.case_id, self.doc_id, self.names = conn, case_id, doc_id, names
        self.events = set()
        self.transactions = set()
        self.seals = set()

    def read_block(self, block_id, page_id, section_key, text):
        text = fact_rules.normalise(text)
        dates = fact_rules.find_dates(text)
        for found in dates:
            sentence = fact_rules.sentence_at(text, found.start, found.end)
            kind = fact_rules.event_type(sentence)
            # A date column of a table is no event; a row that says what
            # happened is.
            if section_key == TABLE_SECTION and kind == "other":
                continue
            title = fact_rules.clip(sentence, fact_rules.TITLE_CHARS)
            key = (found.sort, title)
            if key in self.events:
                continue
            self.events.add(key)
            persons = json.dumps(_names_in(sentence, self.names), ensure_ascii=False)
            insert_with_id(self.conn, "evt_", _INSERT_EVENT, (
                self.case_id, self.doc_id, page_id, block_id, found.raw, found.sort, found.precision, found.time,
                persons, title, fact_rules.clip(sentence, fact_rules.SUMMARY_CHARS), kind))

        for found in fact_rules.find_amounts(text):
            sentence = fact_rules.sentence_at(text, found.start, found.end)
            if not fact_rules.is_payment_sentence(sentence):
                continue
            key = (sentence, found.cents, found.currency)
            if key in self.transactions:
                continue  # the same sum written twice ("壹拾万元（¥100,000）")
            self.transactions.add(key)
            date = next((d.sort for d in dates
                         if fact_rules.sentence_at(text, d.start, d.end) == sentence), None)
            payer, payee = fact_rules.payer_and_payee(sentence, self.names)
            insert_with_id(self.conn, "fin_", _INSERT_TRANSACTION, (
                self.case_id, self.doc_id, block_id, date, payer, payee, found.cents, found.currency,
                fact_rules.clip(sentence, fact_rules.SUMMARY_CHARS)))

        for seal in fact_rules.find_seals(text, parties.is_organisation):
            key = (seal.entity_name, seal.stamp_type)
            if key in self.seals:
                continue
            self.seals.add(key)
            insert_with_id(self.conn, "stp_", _INSERT_SEAL, (
                self.case_id, self.doc_id, block_id, seal.entity_name, seal.stamp_type, seal.color,
                seal.is_cross_page))


def extract_document(conn, case_id, doc_id, names):
    """Writes the facts of one document and marks it extracted; returns
    (events, transactions, seals)."""
    facts = DocumentFacts(conn, case_id, doc_id, names)
    # A second cursor: the inserts run while the blocks are still read.
    for block_id, page_id, section_key, text in conn.cursor().execute(_DOCUMENT_BLOCKS, (doc_id,)):
        if isinstance(text, str) and text and section_key not in SKIPPED_SECTIONS:
            facts.read_block(block_id, page_id, section_key, text)
    conn.execute("INSERT INTO rules_extracted_documents (doc_id, case_id, rules_version) VALUES (?, ?, ?)",
                 (doc_id, case_id, FACT_RULES_VERSION))
    return len(facts.events), len(facts.transactions), len(facts.seals)


def _known_names(conn, case_id):
    """Names of the case's persons that facts may name, longest first (so
    "张三丰" is not taken for "张三")."""
    names = {row[0].strip() for row in conn.execute(
        "SELECT name FROM entities_persons WHERE case_id = ? AND COALESCE(person_role, 'other') != 'excluded'",
        (case_id,)) if isinstance(row[0], str) and len(row[0].strip()) >= 2}
    return sorted(names, key=lambda n: (-len(n), n))


def extract_new_documents(db_path, case_id, reconcile=False):
    """The rules extraction of the documents not yet extracted, in one
    IMMEDIATE transaction; returns the summary. `reconcile` reads the
    parties of the whole case whatever version the case records."""
    def work(conn):
        _check_case(conn, case_id)
        conn.execute(_MARKER_TABLE)
        conn.execute(_MARKER_INDEX)
        doc_ids = [row[0] for row in conn.execute(_PENDING_DOCUMENTS, (case_id,))]
        (version,) = conn.execute("SELECT COALESCE(party_rules_version, 0) FROM cases WHERE id = ?",
                                  (case_id,)).fetchone()
        if reconcile or not isinstance(version, int) or version < parties.PARTY_RULES_VERSION:
            counts = parties.reconcile_parties(conn, case_id)
        else:
            counts = parties.add_document_parties(conn, case_id, doc_ids)
        names = _known_names(conn, case_id)
        events = transactions = seals = 0
        for doc_id in doc_ids:
            e, t, s = extract_document(conn, case_id, doc_id, names)
            events, transactions, seals = events + e, transactions + t, seals + s
        return dict(case_id=case_id, documents=len(doc_ids), events=events, transactions=transactions,
                    stamps=seals, **counts)
    return in_write_transaction(db_path, work)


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
