#!/usr/bin/python3
"""The document writer's command-line entry.

Mode --extract-hotwords: prints one JSON object with the case's hotwords for
live transcription, {"custom_hotwords": [...], "auto_hotwords": [...],
"all_hotwords": [...]}, and nothing else on standard output. The custom words
are the lawyer's (cases.custom_hotwords_json); the automatic ones are the names
the case's records already hold: persons (not excluded), seal holders, payers
and payees, and event places. Diagnostics go to standard error; any failure
exits non-zero, and the back end then falls back to the stored words.

Mode --meeting-minutes-stdin --output <path>: reads the meeting's document
(one JSON object: audio_filename, case_name, case_number, client_names,
duration_display, ended_at, law_firm, lawyer_name, location, started_at,
utterances) from standard input and writes the minutes (会谈笔录) as a Word
document at <path> with the one court-layout writer, under a temporary name
first and never over an existing file. Exit 0 with the file written; any
failure is one line on standard error and exit 1.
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


# The text fields of the minutes document; each must be a string.
MINUTES_TEXT_KEYS = ("audio_filename", "case_name", "case_number", "duration_display", "ended_at", "law_firm",
                     "lawyer_name", "location", "started_at")
MINUTES_TITLE = "会谈笔录"


class MinutesError(Exception):
    """A minutes document that cannot be written; its text goes to stderr."""


def read_minutes_document(raw):
    """The document from the bytes of standard input, its types checked."""
    try:
        doc = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise MinutesError("会谈笔录数据不是 UTF-8 JSON: {}".format(e))
    if not isinstance(doc, dict):
        raise MinutesError("会谈笔录数据不是 JSON 对象")
    for key in MINUTES_TEXT_KEYS:
        if not isinstance(doc.get(key), str):
            raise MinutesError("会谈笔录数据缺少文本字段: {}".format(key))
    names = doc.get("client_names")
    if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
        raise MinutesError("会谈笔录数据的 client_names 不是文本数组")
    return doc


def offset_text(value):
    """[mm:ss] (or [h:mm:ss]) of an utterance's offset in seconds."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value != value or value < 0:
        return ""
    total = int(value)
    hours, rest = divmod(total, 3600)
    minutes, seconds = divmod(rest, 60)
    if hours:
        return "[{}:{:02d}:{:02d}] ".format(hours, minutes, seconds)
    return "[{:02d}:{:02d}] ".format(minutes, seconds)


def utterance_line(u):
    """One utterance as a paragraph text; None for what is no utterance."""
    if not isinstance(u, dict):
        return None
    text = u.get("text") if isinstance(u.get("text"), str) else ""
    speaker = u.get("speaker_label") if isinstance(u.get("speaker_label"), str) else ""
    if not speaker.strip() and isinstance(u.get("speaker_id"), str):
        speaker = u["speaker_id"]
    line = offset_text(u.get("offset_sec")) + ("{}：".format(speaker.strip()) if speaker.strip() else "") + text.strip()
    if u.get("starred") is True:
        line += " ★"
    note = u.get("lawyer_note")
    if isinstance(note, str) and note.strip():
        line += "（律师批注：{}）".format(note.strip())
    return line


def minutes_blocks(doc):
    """The minutes as writer blocks: the meeting's facts as a table, then
    one paragraph per utterance in the order given."""
    when = doc["started_at"]
    if doc["ended_at"]:
        when = "{} 至 {}".format(when, doc["ended_at"]) if when else doc["ended_at"]
    rows = [
        ["项目", "内容"],
        ["案件", doc["case_name"]],
        ["案号", doc["case_number"]],
        ["会谈时间", when],
        ["会谈时长", doc["duration_display"]],
        ["会谈地点", doc["location"]],
        ["承办律师", doc["lawyer_name"]],
        ["律师事务所", doc["law_firm"]],
        ["委托人", "、".join(n.strip() for n in doc["client_names"] if n.strip())],
        ["录音文件", doc["audio_filename"]],
    ]
    blocks = [("table", rows), ("heading", 2, "会谈内容")]
    utterances = doc.get("utterances")
    lines = [utterance_line(u) for u in utterances] if isinstance(utterances, list) else []
    lines = [line for line in lines if line]
    if not lines:
        lines = ["（本次会谈无转写内容）"]
    blocks.extend(("para", line) for line in lines)
    return blocks


def write_meeting_minutes(output, raw):
    """Writes the minutes for the document bytes `raw` to `output`."""
    # The writer lives in the package beside this script.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from core import docx_writer
    from core.common import CliError

    doc = read_minutes_document(raw)
    signature = [line for line in (doc["law_firm"].strip(), doc["lawyer_name"].strip()) if line]
    if doc["ended_at"].strip():
        signature.append(doc["ended_at"].strip())
    try:
        path = docx_writer.output_path(output)
        docx_writer.write_blocks_docx(path, MINUTES_TITLE, minutes_blocks(doc), None, exclusive=True,
                                      signature=signature)
    except CliError as e:
        raise MinutesError(str(e))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="legal_docx.py")
    parser.add_argument("--extract-hotwords", action="store_true")
    parser.add_argument("--meeting-minutes-stdin", action="store_true")
    parser.add_argument("--output")
    parser.add_argument("--db-path")
    parser.add_argument("--case-id")
    args = parser.parse_args(argv)
    if args.meeting_minutes_stdin:
        if not args.output:
            print("legal_docx.py: --meeting-minutes-stdin needs --output", file=sys.stderr)
            return 2
        try:
            write_meeting_minutes(args.output, sys.stdin.buffer.read())
        except MinutesError as e:
            print("legal_docx.py: {}".format(e), file=sys.stderr)
            return 1
        except Exception as e:  # python-docx or lxml failing on odd input
            print("legal_docx.py: 写入会谈笔录失败: {}".format(e), file=sys.stderr)
            return 1
        return 0
    if not args.extract_hotwords:
        print("legal_docx.py: no mode given (expected --extract-hotwords or --meeting-minutes-stdin)",
              file=sys.stderr)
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
