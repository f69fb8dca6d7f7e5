#!/usr/bin/python3
"""The MCP server: outside AI clients read the cases the lawyer opened to
them, read-only, through four tools (`list_cases`, `list_documents`,
`search_case`, `read_page`).

Run as `python <vault>/core/mcp_server.py --db <database>`. Over standard
input and output it speaks JSON-RPC 2.0, one message per line each way:
`initialize`, `ping`, `tools/list` and `tools/call`; lines that are not JSON
are ignored, notifications get no answer, and the end of input ends the
server with exit code 0.

Access is decided on every call, from the case row as it is then: a case
answers only while `mcp_enabled` is set and its security level is not
"local_only". For a case marked redacted every text sent (the case name,
document titles, snippets, page text) goes through the case's redaction
map, and search runs on that redacted text; a redacted case whose map has
no enabled entry answers nothing. The database is opened read-only and
every value is bound. Nothing of a request or of the case is ever written
to standard error.
"""

import json
import os
import sqlite3
import sys

# Run as a script, Python puts core/ itself first on the path; the shared
# modules are imported as the package they are, from the vault root.
_VAULT_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if sys.path and os.path.abspath(sys.path[0] or ".") == os.path.dirname(os.path.abspath(__file__)):
    sys.path[0] = _VAULT_ROOT
elif _VAULT_ROOT not in sys.path:
    sys.path.insert(0, _VAULT_ROOT)

from core.case_reading import open_case_db, read_page, search_blocks  # noqa: E402

PROTOCOL_VERSION = "2025-03-26"
SERVER_NAME = "kestrelmound"
# The product version (km::kVersion); tests/mcp holds the two together.
SERVER_VERSION = "0.6.6"

# Hits of one search: the default and the most a client may ask for.
DEFAULT_SEARCH_LIMIT = 10
MAX_SEARCH_LIMIT = 50
# Characters of block text in one hit.
SNIPPET_CHARS = 200
# Characters of one page's text at most.
PAGE_CHARS = 20000

# JSON-RPC error codes.
PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
INTERNAL_ERROR = -32603

# The access rule, the same for the case list and for every call.
_OPEN_TO_MCP = "c.mcp_enabled = 1 AND c.security_level IS NOT 'local_only'"
# Shown in place of a redacted case's name when its map cannot redact it.
WITHHELD_NAME = "（已脱敏，名称不可用）"

NO_RULES_TEXT = "本案已开启 MCP 脱敏，但脱敏对照表中没有启用的条目，暂不提供本案内容"
NOT_OPEN_TEXT = "案件不存在或未开放 MCP 访问"

_CASE_ID_SCHEMA = {"type": "string", "description": "案件编号（list_cases 返回的 id）"}
TOOLS = [
    {"name": "list_cases",
     "description": "列出律师已开放 MCP 访问的案件，含文档数、页数和脱敏状态。",
     "inputSchema": {"type": "object", "properties": {}}},
    {"name": "list_documents",
     "description": "列出某个案件的文档（编号、标题、类型、页数）。",
     "inputSchema": {"type": "object", "properties": {"case_id": _CASE_ID_SCHEMA}, "required": ["case_id"]}},
    {"name": "search_case",
     "description": "在案件卷宗全文中检索，返回命中的文档、页码和片段。多个词用空格分开，均须命中；引号内为一个词。",
     "inputSchema": {"type": "object", "properties": {
         "case_id": _CASE_ID_SCHEMA,
         "query": {"type": "string", "description": "检索词"},
         "limit": {"type": "integer", "minimum": 1, "maximum": MAX_SEARCH_LIMIT,
                   "description": "最多返回的命中数，默认 {}".format(DEFAULT_SEARCH_LIMIT)}},
         "required": ["case_id", "query"]}},
    {"name": "read_page",
     "description": "读取案件某份文档某一页的全文。",
     "inputSchema": {"type": "object", "properties": {
         "case_id": _CASE_ID_SCHEMA,
         "doc_id": {"type": "string", "description": "文档编号（list_documents 或 search_case 返回）"},
         "page_no": {"type": "integer", "minimum": 1, "description": "页码，从 1 起"}},
         "required": ["case_id", "doc_id", "page_no"]}},
]


class ToolError(Exception):
    """A tool call that fails: answered with `isError` and this text."""


class RpcError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


# ---------------------------------------------------------------------------
# What a reader of a redacted case sees

class RedactedView:
    """The case's enabled map entries applied to every text: the one
    replacement of core.redaction (longest original or alias first)."""

    def __init__(self, entries):
        from core.redaction import Redactor
        enabled = [e for e in entries if e["enabled"]]
        self._redactor = Redactor(enabled)
        self._originals = {}
        for e in enabled:
            terms = self._originals.setdefault(e["token"], [])
            for term in [e["original_text"]] + list(e["aliases"]):
                term = (term or "").strip()
                if term and term not in terms:
                    terms.append(term)
        self.rules = len(enabled)

    def text(self, text):
        return self._redactor.redact(text or "")

    def tokens(self):
        return list(self._originals)

    def originals(self, token):
        return self._originals.get(token, [])


def load_view(conn, case_id):
    from core.redaction import load_entries
    return RedactedView(load_entries(conn, case_id))


# ---------------------------------------------------------------------------
# The tools

class CaseReader:
    """The tools over one read-only connection, opened on first use and
    opened again after a failure."""

    def __init__(self, db_path):
        self.db_path = db_path
        self._conn = None

    def conn(self):
        if self._conn is None:
            try:
                self._conn = open_case_db(self.db_path)
            except sqlite3.Error as e:
                raise ToolError("无法打开案件数据库: {}".format(e))
        return self._conn

    def drop(self):
        if self._conn is not None:
            try:
                self._conn.close()
            except sqlite3.Error:
                pass
            self._conn = None

    def open_case(self, case_id):
        """(case row, view or None) of a case open to MCP now; the view of a
        redacted case, which must have an enabled entry."""
        row = self.conn().execute(
            "SELECT c.id AS id, c.name AS name, c.mcp_redact AS mcp_redact FROM cases c WHERE c.id = ? AND "
            + _OPEN_TO_MCP, (case_id,)).fetchone()
        if row is None:
            raise ToolError("{}: {}".format(NOT_OPEN_TEXT, case_id))
        if row["mcp_redact"] != 1:
            return row, None
        view = load_view(self.conn(), case_id)
        if view.rules == 0:
            raise ToolError(NO_RULES_TEXT)
        return row, view

    def list_cases(self, args):
        conn = self.conn()
        rows = conn.execute(
            "SELECT c.id AS id, COALESCE(c.name, '') AS name, c.mcp_redact AS mcp_redact, "
            "(SELECT COUNT(*) FROM documents d WHERE d.case_id = c.id) AS doc_count, "
            "(SELECT COUNT(*) FROM pages p WHERE p.case_id = c.id) AS page_count "
            "FROM cases c WHERE " + _OPEN_TO_MCP + " ORDER BY c.created_at, c.id").fetchall()
        cases = []
        for r in rows:
            name, redact, rules, status = r["name"], r["mcp_redact"] == 1, 0, "off"
            if redact:
                view = load_view(conn, r["id"])
                rules = view.rules
                status = "active" if rules else "no_rules"
                name = view.text(name) if rules else WITHHELD_NAME
            cases.append({"id": r["id"], "name": name, "doc_count": r["doc_count"], "page_count": r["page_count"],
                          "mcp_redact": redact, "redaction_rules_count": rules, "redaction_status": status})
        return {"cases": cases}

    def list_documents(self, args):
        case_id = text_arg(args, "case_id")
        case, view = self.open_case(case_id)
        docs = []
        for r in self.conn().execute(
                "SELECT d.id AS id, COALESCE(d.doc_title, '') AS title, COALESCE(d.doc_type, '') AS doc_type, "
                "(SELECT COUNT(*) FROM pages p WHERE p.doc_id = d.id AND p.case_id = d.case_id) AS page_count "
                "FROM documents d WHERE d.case_id = ? ORDER BY d.created_at, d.id", (case_id,)):
            title = view.text(r["title"]) if view else r["title"]
            docs.append({"id": r["id"], "title": title, "doc_type": r["doc_type"], "page_count": r["page_count"]})
        return {"case_id": case_id, "documents": docs}

    def search_case(self, args):
        case_id = text_arg(args, "case_id")
        query = text_arg(args, "query")
        limit = args.get("limit", DEFAULT_SEARCH_LIMIT)
        if limit is None:
            limit = DEFAULT_SEARCH_LIMIT
        if not is_integer(limit) or limit < 1:
            raise ToolError("参数 limit 必须是正整数")
        case, view = self.open_case(case_id)
        hits = search_blocks(self.conn(), case_id, query, min(limit, MAX_SEARCH_LIMIT), SNIPPET_CHARS, view)
        return {"case_id": case_id, "hits": hits}

    def read_page(self, args):
        case_id = text_arg(args, "case_id")
        doc_id = text_arg(args, "doc_id")
        page_no = args.get("page_no")
        if isinstance(page_no, str) and page_no.strip().isdigit():
            page_no = int(page_no.strip())
        if not is_integer(page_no):
            raise ToolError("参数 page_no 必须是整数")
        case, view = self.open_case(case_id)
        page = read_page(self.conn(), case_id, doc_id, page_no, PAGE_CHARS, view)
        if page is None:
            raise ToolError("本案没有这一页: {} 第 {} 页".format(doc_id, page_no))
        return page


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def text_arg(args, key):
    value = args.get(key)
    if not isinstance(value, str) or not value.strip():
        raise ToolError("参数 {} 必须是非空文本".format(key))
    return value.strip() if key != "query" else value


def tool_result(text, is_error):
    return {"content": [{"type": "text", "text": text}], "isError": is_error}


# ---------------------------------------------------------------------------
# JSON-RPC

class Server:
    def __init__(self, db_path):
        self.reader = CaseReader(db_path)
        self.tools = {"list_cases": self.reader.list_cases, "list_documents": self.reader.list_documents,
                      "search_case": self.reader.search_case, "read_page": self.reader.read_page}

    def call_tool(self, params):
        name = params.get("name")
        args = params.get("arguments")
        if not isinstance(name, str) or name not in self.tools:
            raise RpcError(INVALID_PARAMS, "未知工具: {}".format(name if isinstance(name, str) else ""))
        if args is None:
            args = {}
        if not isinstance(args, dict):
            raise RpcError(INVALID_PARAMS, "工具参数必须是 JSON 对象")
        try:
            payload = self.tools[name](args)
        except ToolError as e:
            return tool_result(str(e), True)
        except sqlite3.Error as e:
            # The connection may be broken; the next call opens a new one.
            self.reader.drop()
            return tool_result("查询案件数据库失败: {}".format(e), True)
        return tool_result(json.dumps(payload, ensure_ascii=False), False)

    def dispatch(self, method, params):
        if method == "initialize":
            return {"protocolVersion": PROTOCOL_VERSION,
                    "capabilities": {"tools": {"listChanged": False}},
                    "serverInfo": {"name": SERVER_NAME, "version": SERVER_VERSION}}
        if method == "ping":
            return {}
        if method == "tools/list":
            return {"tools": TOOLS}
        if method == "tools/call":
            return self.call_tool(params)
        raise RpcError(METHOD_NOT_FOUND, "未知方法: {}".format(method))

    def handle(self, msg):
        """The answer to one message, or None (notifications, answers)."""
        if not isinstance(msg, dict):
            return error_answer(None, INVALID_REQUEST, "请求必须是 JSON 对象")
        has_id = "id" in msg
        msg_id = msg.get("id")
        method = msg.get("method")
        if method is None and ("result" in msg or "error" in msg):
            return None  # an answer to a request we never send
        if has_id and not (isinstance(msg_id, str) or is_integer(msg_id)):
            return error_answer(None, INVALID_REQUEST, "请求编号必须是文本或整数")
        if not isinstance(method, str) or msg.get("jsonrpc") != "2.0":
            return error_answer(msg_id, INVALID_REQUEST, "不是 JSON-RPC 2.0 请求") if has_id else None
        params = msg.get("params", {})
        if params is None:
            params = {}
        if not has_id:
            return None  # notifications/initialized, cancellations, …: nothing to answer
        if not isinstance(params, dict):
            return error_answer(msg_id, INVALID_PARAMS, "params 必须是 JSON 对象")
        try:
            return {"jsonrpc": "2.0", "id": msg_id, "result": self.dispatch(method, params)}
        except RpcError as e:
            return error_answer(msg_id, e.code, e.message)
        except Exception as e:  # noqa: BLE001 - a traceback could quote case text
            return error_answer(msg_id, INTERNAL_ERROR, "服务器内部错误: {}".format(type(e).__name__))

    def handle_text(self, text):
        """The answer to one line of JSON text (an object, a batch array or
        None); text that is not JSON gets none."""
        try:
            msg = json.loads(text)
        except ValueError:
            return None
        if isinstance(msg, list):
            if not msg:
                return error_answer(None, INVALID_REQUEST, "空的批量请求")
            answers = [a for a in (self.handle(m) for m in msg) if a is not None]
            return answers or None
        if not isinstance(msg, dict):
            return None
        return self.handle(msg)


def error_answer(msg_id, code, message):
    return {"jsonrpc": "2.0", "id": msg_id, "error": {"code": code, "message": message}}


def encode(answer):
    # One line: json.dumps escapes every line break inside strings.
    return (json.dumps(answer, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8")


def serve_stdio(server, stdin, stdout):
    for raw in stdin:
        try:
            text = raw.decode("utf-8").strip()
        except UnicodeDecodeError:
            continue
        if not text:
            continue
        answer = server.handle_text(text)
        if answer is not None:
            stdout.write(encode(answer))
            stdout.flush()
    return 0


def parse_args(argv):
    import argparse
    parser = argparse.ArgumentParser(prog="mcp_server.py", description="MCP server over the case database")
    parser.add_argument("--db", required=True, help="the case database (read only)")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    server = Server(args.db)
    try:
        return serve_stdio(server, sys.stdin.buffer, sys.stdout.buffer)
    except BrokenPipeError:
        # The client went away; nothing is left to answer.
        return 0
    finally:
        server.reader.drop()


if __name__ == "__main__":
    sys.exit(main())
