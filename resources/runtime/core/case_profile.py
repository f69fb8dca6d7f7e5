"""case-profile: the case's profile and whether it is ready for drafting.

    core.cli --db <db> case-profile --case-id <id>

Reads only. Prints {profile, readiness, graph, is_stale}: `profile` the
case's own fields, parties by role and fact counts, and what the rules
read from its pages (core.case_elements): `practice_area` (the stored one,
else the one the cause of action tells, then `practice_area_inferred`),
`cause_of_action`, `court_name`, `judges`, `agent_firms`, `locations`,
`trial_system` with its `instance_chain`, and `domain_fields`: the cause,
court and bench, then the key elements of the matter (a loan's principal,
rate, term, lending and demand dates; a sale's goods, price, delivery and
defects; an employment's hiring, wage and its end with the reason) and the
amounts claimed and awarded, each amount once as claimed and once as
awarded however often the documents quote it, every value with the pages it
came from;
`readiness`
{can_generate, reasons, hints, score, doc_count, person_count,
core_doc_count}: drafting needs at least one admitted document and a party
on each side, the reasons say what is missing and the hints what would
help; `graph` is the stored relation graph (case-graph) or null; `is_stale`
is true when the party rules are older than the current ones or a document has not
been read by the fact rules yet, so the profile would change after an
extraction, or when the records the stored graph was drawn from changed.

The elements read from the pages take seconds on a large case and the
overview asks on every load, so they are kept in case_profile_results
(made here when missing) and answered again while the case's records stay
as they were, and so is the fingerprint of the records a stored graph was
drawn from: the case's mark in case_profile_marks stands until a trigger on
the records they are read from (blocks, pages, documents, transactions,
figures of the dispute) takes it on a change by any writer, and a stored
result counts only for the mark and the other inputs (case fields,
parties) it was read with. Setting a mark and storing are the only writes
of this command; a database that cannot take them at once (locked,
read-only) still gets its answer.
"""

import contextlib
import json
import os
import sqlite3

from core import case_graph, extract, parties
from core.common import CliError, answer_from_readonly_db, connect_for_writing

# Standard error reaches the lawyer as it is: a crash is one line too,
# without a traceback and its paths (core.cli reads this).
CRASH_LABEL = "读取案件档案要素异常"

EXIT_FAILURE = 2

# Document types that carry a case's claims and their grounds.
CORE_DOC_TYPES = ("pleading", "judgment", "contract")

# Documents whose pages the profile's rules do not read: ledgers and
# recordings hold no bench, firm or case number worth the time.
UNREAD_DOC_TYPES = ("financial_flow", "chat_record", "audio_evidence", "video_evidence")

# The version of the rules of core.case_elements, among the inputs a stored
# result was read with: raised when they read something else, so a case's
# stored elements are read again.
ELEMENT_RULES_VERSION = 2

# Sides of a dispute, by party role.
CLAIMING_ROLES = ("plaintiff",)
ANSWERING_ROLES = ("defendant",)


# What the profile reads at length is stored with the mark of the case's
# records it was read at. A row of `case_profile_marks` says no watched record
# of the case changed since its mark was set: the triggers below delete it on
# any change (after the first, a change costs the writer one look-up of a
# missing row). `case_profile_results` holds each stored result by name with
# its mark and the other inputs it was read with.
_MARKS_TABLE = (
    "CREATE TABLE IF NOT EXISTS case_profile_marks ("
    " case_id TEXT PRIMARY KEY REFERENCES cases(id) ON DELETE CASCADE,"
    " mark INTEGER NOT NULL)"
)
_RESULTS_TABLE = (
    "CREATE TABLE IF NOT EXISTS case_profile_results ("
    " case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL,"
    " mark INTEGER NOT NULL,"
    " inputs TEXT NOT NULL,"
    " value_json TEXT NOT NULL,"
    " PRIMARY KEY (case_id, name))"
)
# The records the stored results are read from, with the columns whose
# change changes them (None: any column).
WATCHED_TABLES = (
    ("blocks", "id, case_id, doc_id, page_id, block_index, section_key, content_text"),
    ("pages", "id, case_id, doc_id, seq_page_num"),
    ("documents", "id, case_id, doc_title, doc_type, entity_scope_status, created_at"),
    ("entities_finance", None),
    ("case_dispute_figures", None),
)
_UNMARK = "DELETE FROM case_profile_marks WHERE case_id "
# Waiting for a writer longer than this costs more than reading again next time.
STORE_WAIT_MS = 200


def _trigger_sql(table, columns):
    """(name, CREATE TRIGGER statement) of the three triggers on `table`."""
    of = " OF " + columns if columns else ""
    return [
        ("case_mark_{}_insert".format(table), "AFTER INSERT ON {} BEGIN {} = new.case_id; END".format(table, _UNMARK)),
        ("case_mark_{}_delete".format(table), "AFTER DELETE ON {} BEGIN {} = old.case_id; END".format(table, _UNMARK)),
        ("case_mark_{}_update".format(table), "AFTER UPDATE{} ON {} BEGIN {} IN (old.case_id, new.case_id); END".format(
            of, table, _UNMARK)),
    ]


@contextlib.contextmanager
def inserts_watched_once(conn, case_id, tables):
    """Inside the caller's write transaction, for a load of many rows of
    `case_id` into `tables`: the insert triggers of the watched ones among
    them are set aside until the block ends, and then the case's mark is
    deleted once if a row was inserted, as the first row's trigger would
    have done; the rows do not run the trigger one by one. Deletes and
    updates keep theirs; a failure rolls the drop back with the rest."""
    names = ["case_mark_{}_insert".format(table) for table, _columns in WATCHED_TABLES if table in tables]
    found = conn.execute("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'trigger' AND name IN ({})"
                         .format(",".join("?" * len(names))), names).fetchall() if names else []
    last = {}
    for name, table, _sql in found:
        (last[table],) = conn.execute('SELECT COALESCE(MAX(rowid), 0) FROM "{}"'.format(table)).fetchone()
        conn.execute('DROP TRIGGER "{}"'.format(name))
    yield
    for _name, _table, sql in found:
        conn.execute(sql)
    # The load deletes nothing from these tables: a new row has a rowid above
    # the largest before it.
    if any(conn.execute('SELECT 1 FROM "{}" WHERE rowid > ? LIMIT 1'.format(table), (rowid,)).fetchone()
           for table, rowid in last.items()):
        conn.execute(_UNMARK + "= ?", (case_id,))


def _watch(tables):
    """(name, statement) of the triggers on the watched tables among `tables`."""
    return [t for table, columns in WATCHED_TABLES if table in tables for t in _trigger_sql(table, columns)]


def _schema(conn):
    """(table names, trigger names) of the database."""
    tables, triggers = set(), set()
    for kind, name in conn.execute("SELECT type, name FROM sqlite_master WHERE type IN ('table', 'trigger')"):
        (tables if kind == "table" else triggers).add(name)
    return tables, triggers


def current_mark(conn, case_id):
    """The case's mark, or None when it has none or changes are not watched
    (a table or a trigger missing): then nothing read may be stored."""
    tables, triggers = _schema(conn)
    if not {"case_profile_marks", "case_profile_results"} <= tables \
            or any(name not in triggers for name, _sql in _watch(tables)):
        return None
    row = conn.execute("SELECT mark FROM case_profile_marks WHERE case_id = ?", (case_id,)).fetchone()
    return row[0] if row else None


def _in_short_write(db_path, work):
    """work(conn) in one IMMEDIATE transaction that waits STORE_WAIT_MS at
    most for another writer; any database error gives up quietly (the
    stored results are a saving, never the answer)."""
    try:
        conn = connect_for_writing(db_path)
    except sqlite3.Error:
        return
    try:
        conn.execute("PRAGMA busy_timeout = {}".format(STORE_WAIT_MS))
        conn.execute("BEGIN IMMEDIATE")
        try:
            work(conn)
            conn.execute("COMMIT")
        except BaseException:
            conn.execute("ROLLBACK")
            raise
    except sqlite3.Error:
        pass
    finally:
        conn.close()


def set_mark(db_path, case_id):
    """Gives the case a new mark, making the tables and triggers when
    missing; a mark set while a trigger was missing would vouch for changes
    nobody saw, so then every case's mark goes."""
    def work(conn):
        conn.execute(_MARKS_TABLE)
        conn.execute(_RESULTS_TABLE)
        tables, triggers = _schema(conn)
        missing = [(name, sql) for name, sql in _watch(tables) if name not in triggers]
        for name, sql in missing:
            conn.execute("CREATE TRIGGER IF NOT EXISTS {} {}".format(name, sql))
        if missing:
            conn.execute("DELETE FROM case_profile_marks")
        # Random, so a mark once deleted is never set again.
        conn.execute("INSERT OR IGNORE INTO case_profile_marks (case_id, mark) VALUES (?, ?)",
                     (case_id, int.from_bytes(os.urandom(7), "big")))
    _in_short_write(db_path, work)


class StoredResults:
    """The case's stored results that still hold, read in the caller's
    snapshot, and the results read anew to store after the answer."""

    def __init__(self, conn, case_id):
        self.case_id = case_id
        self.mark = current_mark(conn, case_id)
        self.held = {}    # name -> (inputs, value text)
        self.fresh = {}   # name -> (inputs, value)
        if self.mark is not None:
            for name, inputs, text in conn.execute(
                    "SELECT name, inputs, value_json FROM case_profile_results WHERE case_id = ? AND mark = ?",
                    (case_id, self.mark)):
                self.held[name] = (inputs, text)

    def get(self, name, inputs, read):
        """The stored `name` read with these inputs, else read() (kept to
        store)."""
        held = self.held.get(name)
        if held is not None and held[0] == inputs:
            try:
                return json.loads(held[1])
            except ValueError:
                pass
        value = read()
        self.fresh[name] = (inputs, value)
        return value

    def store(self, db_path):
        """Keeps the results read anew when the mark they were read at still
        stands, i.e. no watched record changed since."""
        if not self.fresh or self.mark is None:
            return

        def work(conn):
            conn.executemany(
                "INSERT OR REPLACE INTO case_profile_results (case_id, name, mark, inputs, value_json) "
                "SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS "
                "(SELECT 1 FROM case_profile_marks WHERE case_id = ?1 AND mark = ?3)",
                [(self.case_id, name, self.mark, inputs, json.dumps(value, ensure_ascii=False))
                 for name, (inputs, value) in self.fresh.items()])
        _in_short_write(db_path, work)


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)


def _count(conn, sql, case_id):
    return conn.execute(sql, (case_id,)).fetchone()[0]


def _has_table(conn, name):
    return conn.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,)).fetchone() is not None


def build_profile(conn, case_id, stored=None):
    """The answer; `stored` the case's StoredResults, else all is read anew."""
    row = conn.execute(
        "SELECT id, COALESCE(name, ''), COALESCE(case_number, ''), practice_area, trial_stage, client_side, "
        "COALESCE(client_party_role, ''), security_level, COALESCE(party_rules_version, 0), "
        "COALESCE(trial_stage_source, 'auto') FROM cases WHERE id = ?",
        (case_id,)).fetchone()
    if row is None:
        raise CliError("案件不存在: {}".format(case_id), EXIT_FAILURE)
    (cid, name, number, area, stage, side, client_role, level, rules_version, stage_source) = row
    admitted = "COALESCE(TRIM(entity_scope_status), '') != 'excluded'"
    doc_count = _count(conn, "SELECT COUNT(*) FROM documents WHERE case_id = ? AND " + admitted, case_id)
    core_doc_count = conn.execute(
        "SELECT COUNT(*) FROM documents WHERE case_id = ? AND {} AND doc_type IN ({})".format(
            admitted, ",".join("?" * len(CORE_DOC_TYPES))), (case_id,) + CORE_DOC_TYPES).fetchone()[0]
    persons = conn.execute(
        "SELECT name, person_role, appellate_role, is_our_client FROM entities_persons WHERE case_id = ? "
        "AND COALESCE(person_role, '') != 'excluded' ORDER BY created_at, id", (case_id,)).fetchall()
    by_role = {}
    for pname, role, appellate, client in persons:
        if isinstance(pname, str) and pname.strip():
            by_role.setdefault(role or "other", []).append(pname.strip())
    clients = [p[0] for p in persons if p[3] == 1 and isinstance(p[0], str)]
    counts = {
        "events": _count(conn, "SELECT COUNT(*) FROM entities_events WHERE case_id = ?", case_id),
        "transactions": _count(conn, "SELECT COUNT(*) FROM entities_finance WHERE case_id = ?", case_id),
        "stamps": _count(conn, "SELECT COUNT(*) FROM entities_stamps WHERE case_id = ?", case_id),
        "open_anomalies": _count(conn, "SELECT COUNT(*) FROM case_anomalies WHERE case_id = ? AND status = 'open'",
                                 case_id),
        "pages": _count(conn, "SELECT COUNT(*) FROM pages WHERE case_id = ?", case_id),
    }
    profile = {"case_id": cid, "name": name, "case_number": number, "practice_area": area, "trial_stage": stage,
               "client_side": side, "client_party_role": client_role, "security_level": level,
               "parties": by_role, "our_clients": clients, "counts": counts}
    names = [p[0] for p in persons if isinstance(p[0], str)]
    # What the elements are read with besides the watched records.
    inputs = json.dumps([area, stage, stage_source, number, names, ELEMENT_RULES_VERSION], ensure_ascii=False)
    stored = stored or StoredResults(conn, case_id)
    profile.update(stored.get("elements", inputs,
                              lambda: read_elements(conn, case_id, area, stage, stage_source, number, names)))

    reasons, hints = [], []
    if doc_count == 0:
        reasons.append("案件尚无已导入的文书")
    if not any(by_role.get(r) for r in CLAIMING_ROLES):
        reasons.append("未识别到原告")
    if not any(by_role.get(r) for r in ANSWERING_ROLES):
        reasons.append("未识别到被告")
    if not number:
        hints.append("补充案号")
    if core_doc_count == 0 and doc_count:
        hints.append("导入起诉状、判决书或合同等核心文书")
    if not clients:
        hints.append("标记我方当事人")
    if counts["events"] == 0 and doc_count:
        hints.append("运行事实时间线抽取")
    checks = [doc_count > 0, bool(by_role.get("plaintiff")), bool(by_role.get("defendant")), bool(number),
              core_doc_count > 0, bool(clients), counts["events"] > 0]
    score = round(100 * sum(checks) / len(checks))

    # The documents the next rules extraction would read (its own rule).
    if _has_table(conn, "rules_extracted_documents"):
        pending_docs = len(extract.pending_documents(conn, case_id))
    else:
        pending_docs = doc_count
    is_stale = rules_version < parties.PARTY_RULES_VERSION or pending_docs > 0
    readiness = {"can_generate": not reasons, "reasons": reasons, "hints": hints, "score": score,
                 "doc_count": doc_count, "person_count": len(persons), "core_doc_count": core_doc_count}
    # The stored relation graph, stale too once its records changed.
    graph = None
    drawn = case_graph.stored_graph(conn, case_id)
    if drawn is not None:
        graph = drawn[0]
        # The fingerprint reads every transaction and figure: stored too, with
        # the parties and seals it reads besides them.
        inputs = json.dumps(case_graph.party_material(conn, case_id), ensure_ascii=False)
        is_stale = is_stale or drawn[1] != stored.get("graph_fingerprint", inputs,
                                                      lambda: case_graph.fingerprint(conn, case_id))
    return {"profile": profile, "readiness": readiness, "graph": graph, "is_stale": is_stale}


def _figures(conn, case_id):
    """The figures of the dispute the extraction stored: (kind, cents, date,
    sentence, doc_id, page_no, block_id), admitted documents only."""
    if not _has_table(conn, "case_dispute_figures"):
        return []
    return [(k, c, d, s or "", doc, int(no or 1), block) for k, c, d, s, doc, no, block in conn.execute(
        "SELECT f.kind, f.amount_cents, f.figure_date, f.sentence, f.doc_id, p.seq_page_num, f.block_id "
        "FROM case_dispute_figures f JOIN documents d ON d.id = f.doc_id LEFT JOIN blocks b ON b.id = f.block_id "
        "LEFT JOIN pages p ON p.id = b.page_id WHERE f.case_id = ? "
        "AND COALESCE(TRIM(d.entity_scope_status), '') != 'excluded' ORDER BY d.created_at, p.seq_page_num, f.rowid",
        (case_id,)) if isinstance(c, int)]


def _ledger_amounts(conn, case_id):
    """{cents: (doc_id, page_no, date)} of the case's transactions, the
    earliest of each amount."""
    out = {}
    for cents, doc_id, page_no, date in conn.execute(
            "SELECT f.amount_cents, f.doc_id, p.seq_page_num, f.trans_date FROM entities_finance f "
            "LEFT JOIN blocks b ON b.id = f.block_id LEFT JOIN pages p ON p.id = b.page_id "
            "WHERE f.case_id = ? ORDER BY f.trans_date IS NULL, f.trans_date, f.id", (case_id,)):
        if isinstance(cents, int) and cents not in out:
            out[cents] = (doc_id, int(page_no or 1), date)
    return out


def read_elements(conn, case_id, area, stage, stage_source, number, names):
    """The profile's keys read from the case's pages by rules."""
    # Loaded only to read: a stored profile is answered without the rules.
    from core import case_elements, case_text
    pages = case_text.admitted_pages(conn, case_id, UNREAD_DOC_TYPES)
    titles = conn.execute("SELECT id, COALESCE(doc_title, '') FROM documents WHERE case_id = ? "
                          "AND COALESCE(TRIM(entity_scope_status), '') != 'excluded' ORDER BY created_at, id",
                          (case_id,)).fetchall()
    judges = case_elements.bench(pages)
    locations = case_elements.places(pages)
    system = case_elements.trial_system(pages, titles, stage, stage_source, number)
    names = sorted(set(names), key=len, reverse=True)
    cause, cause_page = case_elements.cause_of_action(pages, names)
    current = next((s for s in system["instance_chain"] if s["is_current"]), None)
    court = (current or {}).get("court_name") or next(
        (p["location"] for p in locations if p["category"] == "court"), "")
    inferred_area = case_elements.practice_area_of(cause)
    shown_area = area if area and area != "general" else (inferred_area or area or "general")

    figures = _figures(conn, case_id)
    ledger_amounts = _ledger_amounts(conn, case_id)
    fields = []
    if shown_area != "non_litigation":
        fields = [
            case_elements._field("cause_of_action", "案件案由", cause, "暂未从卷宗识别案由",
                                 [case_elements._tag("", cause, cause_page.doc_id, cause_page.page_no)]
                                 if cause else []),
            case_elements._field("court_name", "审理法院 / 受理机构", court or None, "暂未从卷宗识别审理法院"),
            case_elements._field("judges", "审判人员与书记员", None, "暂未识别审判组织成员",
                                 [case_elements._tag(j["role"], j["name"], j["doc_id"], j["seq_page_num"])
                                  for j in judges]),
        ]
        kind = case_elements.domain_kind(cause)
        if kind == "loan":
            fields += case_elements.loan_fields(pages, figures, ledger_amounts)
        elif kind == "sale":
            fields += case_elements.sale_fields(pages, figures, ledger_amounts)
        elif kind == "labor":
            fields += case_elements.labor_fields(pages)
        fields += case_elements.dispute_fields(figures)
    return {
        "practice_area": shown_area,
        "practice_area_inferred": shown_area != area,
        "cause_of_action": cause or "",
        "court_name": court,
        "judges": judges,
        "agent_firms": case_elements.agent_firms(pages),
        "locations": locations,
        "trial_system": system,
        "domain_fields": fields,
    }


def run(args):
    stored = []

    def answer(conn):
        # A mark set before the snapshot vouches for what is read in it.
        if current_mark(conn, args.case_id) is None:
            set_mark(args.db, args.case_id)
        conn.execute("BEGIN")
        try:
            stored.append(StoredResults(conn, args.case_id))
            return build_profile(conn, args.case_id, stored[0])
        finally:
            conn.rollback()

    code = answer_from_readonly_db(args.db, answer, EXIT_FAILURE)
    stored[0].store(args.db)
    return code
