"""correct-term: replaces a misrecognised term everywhere in one case.

    core.cli --db <db> correct-term --case-id <id>      (stdin: {"wrong_text", "correct_text"})

Replaces `wrong_text` by `correct_text` in the blocks' plain text and
Markdown (the full-text update trigger follows content_text), the persons'
names, the events' titles, summaries, places and named persons, and the
seals' names and overlapping text, in one IMMEDIATE transaction. The
redaction map follows, so a bundle never shows the corrected name in clear:
an entry whose original or alias holds `wrong_text` gets the corrected text
as its original (its token kept) and keeps the old text as an alias; and
when anything changed, the case's redaction scan mark is cleared, as the
map's scan no longer covers the texts. Prints
{wrong_text, correct_text, blocks_updated, persons_updated, events_updated,
stamps_updated}.

A `wrong_text` that is empty or only white space is refused before anything
is read: replacing the empty text would put `correct_text` between every
two characters of the case.

When `correct_text` holds `wrong_text` ("李" to "李四"), the places that
already read `correct_text` are left as they are, so a correction run twice,
or over a text that is partly right, never makes "李四四".
"""

import json
import sqlite3
import sys

from core.common import CliError, in_write_transaction, print_json
from core.redaction import parse_aliases

# Standard error reaches the lawyer as it is: a crash is one line too,
# without a traceback and its paths (core.cli reads this).
CRASH_LABEL = "全局纠错异常"

EXIT_FAILURE = 2

# (table, text columns) the correction rewrites, besides blocks.
_TEXT_COLUMNS = (
    ("entities_persons", ("name",), "persons_updated"),
    ("entities_events", ("event_title", "event_summary", "event_location"), "events_updated"),
    ("entities_stamps", ("entity_name", "overlapping_text"), "stamps_updated"),
)


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)


def read_request(raw):
    try:
        doc = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise CliError("纠错请求不是有效的 JSON: {}".format(e), EXIT_FAILURE)
    if not isinstance(doc, dict):
        raise CliError("纠错请求不是 JSON 对象", EXIT_FAILURE)
    wrong, correct = doc.get("wrong_text"), doc.get("correct_text")
    if not isinstance(wrong, str) or not wrong.strip():
        raise CliError("待替换的错误文本为空", EXIT_FAILURE)
    if not isinstance(correct, str):
        raise CliError("纠正后的文本缺失", EXIT_FAILURE)
    return wrong, correct


def corrected(text, wrong, correct):
    """`text` with `wrong` replaced by `correct`, outside the places that
    already read `correct`."""
    if wrong not in correct:
        return text.replace(wrong, correct)
    return correct.join(piece.replace(wrong, correct) for piece in text.split(correct))


def _install_correction(conn, wrong, correct):
    # Deterministic, so SQLite may use it in both the SET and the WHERE.
    conn.create_function("km_corrected", 1,
                         lambda t: corrected(t, wrong, correct) if isinstance(t, str) else t,
                         deterministic=True)


def _replace_rows(conn, case_id, table, columns):
    """Rewrites the rows of `table` whose `columns` the correction changes;
    returns how many rows changed."""
    where = " OR ".join("km_corrected({0}) IS NOT {0}".format(c) for c in columns)
    sets = ", ".join("{0} = km_corrected({0})".format(c) for c in columns)
    return conn.execute("UPDATE {} SET {} WHERE case_id = ?1 AND ({})".format(table, sets, where),
                        (case_id,)).rowcount


def _replace_involved_persons(conn, case_id, wrong, correct):
    """The names inside the events' JSON lists of involved persons, kept a
    valid list whatever `correct` holds; returns the ids of changed rows."""
    changed = set()
    rows = conn.execute("SELECT id, involved_persons FROM entities_events WHERE case_id = ? "
                        "AND instr(COALESCE(involved_persons, ''), ?) > 0", (case_id, wrong)).fetchall()
    for event_id, text in rows:
        try:
            names = json.loads(text)
        except ValueError:
            continue
        if not isinstance(names, list):
            continue
        fixed = [corrected(n, wrong, correct) if isinstance(n, str) else n for n in names]
        if fixed != names:
            conn.execute("UPDATE entities_events SET involved_persons = ? WHERE id = ?",
                         (json.dumps(fixed, ensure_ascii=False), event_id))
            changed.add(event_id)
    return changed


def _correct_redaction_map(conn, case_id, wrong, correct):
    """Rewrites the map's entries that hold `wrong`; returns how many."""
    changed = 0
    rows = conn.execute("SELECT id, original_text, aliases_json FROM case_redaction_entries WHERE case_id = ?",
                        (case_id,)).fetchall()
    taken = {original for _id, original, _a in rows}
    for entry_id, original, aliases_text in rows:
        aliases = parse_aliases(aliases_text)
        fixed_original = corrected(original, wrong, correct)
        fixed_aliases = [corrected(a, wrong, correct) for a in aliases]
        if fixed_original == original and fixed_aliases == aliases:
            continue
        if fixed_original != original and fixed_original in taken:
            # Another entry already holds the corrected text and hides it;
            # this one keeps its text so a bundle written with its token
            # still restores, and the map keeps one entry per name.
            continue
        taken.discard(original)
        taken.add(fixed_original)
        # The old spellings stay as aliases: the same slip in a file
        # imported later is hidden too.
        kept = []
        for text in fixed_aliases + aliases + [original]:
            if text != fixed_original and text not in kept and text.strip():
                kept.append(text)
        conn.execute("UPDATE case_redaction_entries SET original_text = ?, aliases_json = ?, "
                     "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                     (fixed_original, json.dumps(kept, ensure_ascii=False), entry_id))
        changed += 1
    return changed


def correct_case(db_path, case_id, wrong, correct):
    def work(conn):
        counts = {"blocks_updated": 0, "persons_updated": 0, "events_updated": 0, "stamps_updated": 0}
        if conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is None:
            raise CliError("案件不存在: {}".format(case_id), EXIT_FAILURE)
        if wrong != correct:
            _install_correction(conn, wrong, correct)
            counts["blocks_updated"] = _replace_rows(conn, case_id, "blocks", ("content_text", "content_markdown"))
            # An event counts once whether its texts, its persons or both changed.
            events = _replace_involved_persons(conn, case_id, wrong, correct)
            events |= {row[0] for row in conn.execute(
                "SELECT id FROM entities_events WHERE case_id = ?1 AND (km_corrected(event_title) IS NOT event_title "
                "OR km_corrected(event_summary) IS NOT event_summary "
                "OR km_corrected(event_location) IS NOT event_location)",
                (case_id,))}
            for table, columns, key in _TEXT_COLUMNS:
                counts[key] = _replace_rows(conn, case_id, table, columns)
            counts["events_updated"] = len(events)
            entries = _correct_redaction_map(conn, case_id, wrong, correct)
            if entries or any(counts.values()):
                conn.execute("UPDATE cases SET redaction_scanned_at = NULL, redaction_scanned_blocks = 0 "
                             "WHERE id = ?", (case_id,))
        return counts
    return in_write_transaction(db_path, work)


def run(args):
    wrong, correct = read_request(sys.stdin.buffer.read())
    try:
        counts = correct_case(args.db, args.case_id, wrong, correct)
    except sqlite3.Error as e:
        raise CliError("全局纠错失败: {}".format(e), EXIT_FAILURE)
    print_json(dict(wrong_text=wrong, correct_text=correct, **counts))
    return 0
