#!/usr/bin/python3
"""The document writer's command-line entry.

Mode --extract-hotwords: prints one JSON object with the case's hotwords for
live transcription, {"custom_hotwords": [...], "auto_hotwords": [...],
"all_hotwords": [...]}, and nothing else on standard output. The custom words
are the lawyer's (cases.custom_hotwords_json); the automatic ones are the names
the case's records already hold: persons (not excluded), seal holders, payers
and payees, and event places. Diagnostics go to standard error; any failure
exits non-zero, and the back end then falls back to the stored words.
"""

import argparse
import json
import os
import sqlite3
import sys
import urllib.parse

# Limits shared with the back end's hotword list (48 characters a word, 120
# custom words); the automatic list is capped so the live worker stays quick.
MAX_WORD_CHARS = 48
MAX_CUSTOM = 120
MAX_AUTO = 200
MIN_AUTO_CHARS = 2

# The queries for automatic words, each giving one text column; a table or
# column missing from an older database is skipped.
AUTO_SOURCES = (
    "SELECT name FROM entities_persons WHERE case_id = ? "
    "AND COALESCE(person_role, 'other') != 'excluded' ORDER BY created_at, id",
    "SELECT entity_name FROM entities_stamps WHERE case_id = ? ORDER BY created_at, id",
    "SELECT payer_name FROM entities_finance WHERE case_id = ? ORDER BY created_at, id",
    "SELECT payee_name FROM entities_finance WHERE case_id = ? ORDER BY created_at, id",
    "SELECT event_location FROM entities_events WHERE case_id = ? ORDER BY created_at, id",
)


def _ascii_lower(text):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in text)


def clean_words(words, limit, min_chars=1, taken=None):
    """Trimmed, non-blank words of at most MAX_WORD_CHARS characters, first of
    each ASCII-case-insensitive repeat kept, at most `limit` of them."""
    seen = set() if taken is None else set(taken)
    out = []
    for word in words:
        if len(out) >= limit:
            break
        if not isinstance(word, str):
            continue
        word = word.strip()
        if len(word) < min_chars or len(word) > MAX_WORD_CHARS:
            continue
        key = _ascii_lower(word)
        if key in seen:
            continue
        seen.add(key)
        out.append(word)
    return out


def _custom_words(conn, case_id):
    row = conn.execute("SELECT custom_hotwords_json FROM cases WHERE id = ?", (case_id,)).fetchone()
    if row is None or not isinstance(row[0], str):
        return []
    try:
        stored = json.loads(row[0])
    except ValueError:
        return []
    if not isinstance(stored, list) or not all(isinstance(w, str) for w in stored):
        return []
    return clean_words(stored, MAX_CUSTOM)


def _auto_candidates(conn, case_id):
    for sql in AUTO_SOURCES:
        try:
            rows = conn.execute(sql, (case_id,)).fetchall()
        except sqlite3.OperationalError:
            continue
        for (value,) in rows:
            if isinstance(value, str):
                yield value


def extract_hotwords(db_path, case_id):
    # Read-only, so this mode can never change the case database.
    uri = "file:{}?mode=ro".format(urllib.parse.quote(os.path.abspath(db_path)))
    conn = sqlite3.connect(uri, uri=True, timeout=60)
    try:
        custom = _custom_words(conn, case_id)
        taken = {_ascii_lower(w) for w in custom}
        auto = clean_words(_auto_candidates(conn, case_id), MAX_AUTO, MIN_AUTO_CHARS, taken)
    finally:
        conn.close()
    # The lawyer's words come first: the worker gives earlier words priority.
    return {"custom_hotwords": custom, "auto_hotwords": auto, "all_hotwords": custom + auto}


def main(argv=None):
    parser = argparse.ArgumentParser(prog="legal_docx.py")
    parser.add_argument("--extract-hotwords", action="store_true")
    parser.add_argument("--db-path")
    parser.add_argument("--case-id")
    args = parser.parse_args(argv)
    if not args.extract_hotwords:
        print("legal_docx.py: no mode given (expected --extract-hotwords)", file=sys.stderr)
        return 2
    if not args.db_path or args.case_id is None:
        print("legal_docx.py: --extract-hotwords needs --db-path and --case-id", file=sys.stderr)
        return 2
    try:
        result = extract_hotwords(args.db_path, args.case_id)
    except sqlite3.Error as e:
        print("legal_docx.py: cannot read the case database: {}".format(e), file=sys.stderr)
        return 1
    sys.stdout.write(json.dumps(result, ensure_ascii=False))
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
