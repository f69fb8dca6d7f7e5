"""redact-restore-text: turns the tokens of one text back into the words
they stand for.

    core.cli --db <db> redact-restore-text --case-id <id>   < {"text": "..."}

The text comes as the JSON object {"text": ...} on standard input. Tokens
with their square brackets count as exact, tokens whose brackets were dropped
or turned into 【】 as fuzzy; token-shaped text that no entry of the case
holds is listed in unresolved_tokens and left as it is. Prints
RestoreTextResult.
"""

import json
import sys

from core.common import CliError, connect_readonly, print_json, valid_utf8_text
from core.redaction import Restorer, load_entries

EXIT_USAGE = 2

# Standard error reaches the lawyer whole: a crash is one line too.
CRASH_LABEL = "还原异常"


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)


def read_request(data):
    try:
        request = json.loads(valid_utf8_text(data))
    except ValueError as e:
        raise CliError("还原请求不是 JSON: {}".format(e), EXIT_USAGE)
    if not isinstance(request, dict) or not isinstance(request.get("text"), str):
        raise CliError("还原请求缺少文本字段 text", EXIT_USAGE)
    return request["text"]


def run(args):
    text = read_request(sys.stdin.buffer.read())
    conn = connect_readonly(args.db)
    try:
        restorer = Restorer(load_entries(conn, args.case_id))
    finally:
        conn.close()
    restored = restorer.restore(text)
    print_json({"restored_text": restored, "exact_replacements": restorer.exact,
                "fuzzy_replacements": restorer.fuzzy, "unique_tokens_restored": len(restorer.restored),
                "unresolved_tokens": restorer.unresolved})
    return 0
