"""extract: takes facts out of a case's documents into the case database.

    core.cli --db <db> extract --case-id <id> --mode rules --parties-only --reconcile

Built so far: the parties by rules (core.parties). With --reconcile they are
written to entities_persons and cases.party_rules_version is set, all in one
BEGIN IMMEDIATE transaction (so two runs never interleave, and a locked
database waits up to 60 s); without it the parties found are printed and
nothing is written. Prints one small JSON summary, which the back end does
not read. The full rules extraction (events, amounts, seals) is not built:
asking for it fails with exit 2, as do an unknown case and a database that
stays locked.
"""

import sqlite3

from core import parties
from core.common import CliError, connect_for_writing, connect_readonly, print_json

# Exit code of every handled failure.
EXIT_FAILURE = 2

# Extraction modes this subcommand knows.
MODES = ("rules",)


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--mode", default="rules")
    parser.add_argument("--parties-only", action="store_true")
    parser.add_argument("--reconcile", action="store_true")


def _check_case(conn, case_id):
    if conn.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is None:
        raise CliError("案件不存在: {}".format(case_id), EXIT_FAILURE)


def reconcile_case_parties(db_path, case_id):
    """Runs the party rules over the case and writes the result, in one
    IMMEDIATE transaction; returns the summary."""
    conn = connect_for_writing(db_path)
    try:
        conn.execute("BEGIN IMMEDIATE")
        try:
            _check_case(conn, case_id)
            counts = parties.reconcile_parties(conn, case_id)
            conn.execute("COMMIT")
        except BaseException:
            conn.execute("ROLLBACK")
            raise
    finally:
        conn.close()
    return dict(case_id=case_id, **counts)


def list_case_parties(db_path, case_id):
    conn = connect_readonly(db_path)
    try:
        _check_case(conn, case_id)
        found = parties.find_case_parties(parties.admitted_texts(conn, case_id))
    finally:
        conn.close()
    return {"case_id": case_id, "parties": [vars(p) for p in found]}


def run(args):
    if args.mode not in MODES:
        raise CliError("不支持的提取模式: {}".format(args.mode), EXIT_FAILURE)
    if not args.parties_only:
        raise CliError("完整规则提取（事件、金额、印章）尚未实现；目前只支持 --parties-only", EXIT_FAILURE)
    try:
        if args.reconcile:
            result = reconcile_case_parties(args.db, args.case_id)
        else:
            result = list_case_parties(args.db, args.case_id)
    except sqlite3.Error as e:
        raise CliError("提取当事人失败: {}".format(e), EXIT_FAILURE)
    print_json(result)
    return 0
