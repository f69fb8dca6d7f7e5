"""redact-backup: writes the case's redaction map to a JSON file.

    core.cli --db <db> redact-backup --case-id <id> --output <path>

The file pairs every original with its token, so it is a secret in clear:
it is created with mode 0600 from the start (an exclusive create of a new
name in the target folder, then a rename), never written through a link at
the target, never into a folder that holds a redacted bundle (handing the
folder out would hand out the key), and never listed in the folder's
export manifest, which lists what was exported. Prints RedactBackupResult.
"""

import datetime
import json
import os

from core.common import CliError, connect_readonly, print_json
from core.export_report import refuse_protected_output
from core.redaction import holds_redacted_export, load_entries, write_new_file

EXIT_USAGE = 2

# Standard error reaches the lawyer whole: a crash is one line too.
CRASH_LABEL = "备份异常"


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--output", required=True)


def backup(conn, args):
    if os.path.islink(args.output):
        raise CliError("备份目标是符号链接，已拒绝: {}".format(args.output), EXIT_USAGE)
    output = refuse_protected_output(args.output, args.db, os.getcwd())
    if os.path.isdir(output):
        raise CliError("备份目标是文件夹: {}".format(args.output), EXIT_USAGE)
    if conn.execute("SELECT 1 FROM cases WHERE id = ?", (args.case_id,)).fetchone() is None:
        raise CliError("案件不存在: {}".format(args.case_id), EXIT_USAGE)
    folder = os.path.dirname(output)
    if not os.path.isdir(folder):
        raise CliError("备份目录不存在: {}".format(folder), EXIT_USAGE)
    if holds_redacted_export(folder):
        raise CliError("该文件夹存有脱敏导出的卷宗，对照表不能保存在这里：对照表含全部敏感原文，随卷宗交出即泄露。"
                       "请另选一个仅内部留存的文件夹: {}".format(folder), EXIT_USAGE)
    entries = load_entries(conn, args.case_id)
    body = {
        "case_id": args.case_id,
        "exported_at": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "entries": [{"category": e["category"], "original_text": e["original_text"], "aliases": e["aliases"],
                     "token": e["token"], "enabled": e["enabled"], "source": e["source"]} for e in entries],
    }
    data = json.dumps(body, ensure_ascii=False, indent=2).encode("utf-8")
    tmp = write_new_file(output, data, mode=0o600)
    os.replace(tmp, output)
    return {"case_id": args.case_id, "output_path": output, "entry_count": len(entries), "size_bytes": len(data)}


def run(args):
    conn = connect_readonly(args.db)
    try:
        result = backup(conn, args)
    finally:
        conn.close()
    print_json(result)
    return 0
