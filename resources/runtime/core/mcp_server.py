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
import threading

# The program that started us, noted before anything slow happens.
_PARENT_PID = os.getppid()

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
# The largest page number the database can hold (a signed 64-bit integer).
MAX_PAGE_NO = (1 << 63) - 1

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
        from core.redaction import Redactor, fold_text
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
        self._term_chars = set("".join(self._redactor.terms))
        self._fold = fold_text

    def text(self, text):
        """One text (a title, a name, a block read alone), a term wrapped
        over its line breaks included."""
        return self._redactor.redact_blocks([text or ""])[0]

    def reads_alone(self, text):
        """Whether a block reads the same redacted alone as within its
        page: neither of its ends holds a character of a term, so no term
        runs over its seams."""
        text = (text or "").strip()
        return not text or not set(self._fold(text[0]) + self._fold(text[-1])) & self._term_chars

    def blocks(self, texts):
        """A page's blocks in reading order, redacted as a bundle redacts
        them: a term that runs over a line break or from one block into
        the next is replaced too."""
        return self._redactor.redact_blocks(texts)

    def hides(self, text):
        """Whether `text` holds an original or alias the view replaces
        (letter case and width aside, tokens left out)."""
        return self._redactor.survivors(text) > 0

    def tokens(self):
        return list(self._originals)

    def originals(self, token):
        return self._originals.get(token, [])


# The last view made of each case's map, with the enabled entries it was
# made of: the map is read on every call, and a view is made again only
# when what it replaces has changed. Views are made one at a time, so a
# call that needs one the preload is making waits for it.
_VIEWS = {}
_VIEWS_LOCK = threading.Lock()


def load_view(conn, case_id):
    from core.redaction import load_entries
    entries = load_entries(conn, case_id)
    key = tuple((e["token"], e["original_text"], tuple(e["aliases"])) for e in entries if e["enabled"])
    made = _VIEWS.get(case_id)
    if made is not None and made[0] == key:
        return made[1]
    with _VIEWS_LOCK:
        made = _VIEWS.get(case_id)
        if made is not None and made[0] == key:
            return made[1]
        view = RedactedView(entries)
        _VIEWS[case_id] = (key, view)
        return view


# Seconds the preload waits for a busy database; it is only a head start.
PRELOAD_BUSY_SECONDS = 1.0


def preload_views(db_path):
    """Makes the view of every redacted case open to MCP. A fresh server's
    first redacted call would otherwise spend tens of milliseconds loading
    the redaction rules and their fold table; run on a thread of its own
    when the server starts, this is done while a client is still
    initializing and listing tools. Any failure is left to the call that
    needs the view."""
    try:
        conn = open_case_db(db_path, timeout=PRELOAD_BUSY_SECONDS)
    except Exception:  # noqa: BLE001 - nothing of the case goes to standard error
        return
    try:
        rows = conn.execute("SELECT c.id AS id FROM cases c WHERE c.mcp_redact = 1 AND " + _OPEN_TO_MCP
                            + " ORDER BY c.created_at, c.id").fetchall()
        for r in rows:
            load_view(conn, r["id"])
    except Exception:  # noqa: BLE001 - as above
        pass
    finally:
        conn.close()


# ---------------------------------------------------------------------------
# The tools

class CaseReader:
    """The tools over a read-only connection, opened on first use and
    opened again after a failure."""

    def __init__(self, db_path):
        self.db_path = db_path
        # One connection per thread: the HTTP service answers each request
        # on a thread of its own.
        self._local = threading.local()

    def conn(self):
        conn = getattr(self._local, "conn", None)
        if conn is None:
            try:
                conn = open_case_db(self.db_path)
            except sqlite3.Error as e:
                raise ToolError("无法打开案件数据库: {}".format(e))
            self._local.conn = conn
        return conn

    def drop(self):
        conn = getattr(self._local, "conn", None)
        if conn is not None:
            try:
                conn.close()
            except sqlite3.Error:
                pass
            self._local.conn = None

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
        # A number the database cannot hold names no page either.
        page = None
        if 1 <= page_no <= MAX_PAGE_NO:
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
        None); text that is not JSON gets none. Both transports answer a
        parsed document alike (`handle_document`)."""
        try:
            msg = parse_message(text)
        except ValueError:
            return None
        except MessageTooDeep:
            return error_answer(None, PARSE_ERROR, TOO_DEEP_TEXT)
        return self.handle_document(msg)[0]

    def handle_document(self, msg):
        """(answer or None, [(message, its answer or None), …]) of a parsed
        JSON-RPC document: one object, or a batch whose messages are
        answered one by one. A value that is neither is an invalid request."""
        if isinstance(msg, list):
            if not msg:
                answer = error_answer(None, INVALID_REQUEST, "空的批量请求")
                return answer, [(msg, answer)]
            each = [(m, self.handle(m)) for m in msg]
            answers = [a for _, a in each if a is not None]
            return answers or None, each
        answer = self.handle(msg)
        return answer, [(msg, answer)]


# A document nested deeper than the parser can follow is answered as a
# parse error: it is JSON, but no request of ours nests like that.
TOO_DEEP_TEXT = "请求嵌套过深"


class MessageTooDeep(Exception):
    """A JSON document nested deeper than the parser follows."""


def parse_message(text):
    """The JSON value of `text`; ValueError when it is not JSON,
    MessageTooDeep when it nests too deep to parse."""
    try:
        return json.loads(text)
    except RecursionError:
        raise MessageTooDeep() from None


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


# ---------------------------------------------------------------------------
# HTTP mode: the Streamable HTTP transport on /mcp and the earlier SSE
# transport on /sse with its message endpoint, behind one bearer token.

# Largest request body read; more is refused with 413.
MAX_BODY_BYTES = 1 << 20
# After a refusal, what the client still sends is read and dropped, up to
# this many bytes and this long, so the answer reaches it instead of a reset.
DRAIN_BYTES = 16 << 20
DRAIN_SECONDS = 2.0
# Seconds a connection may stay silent (request line, headers, body) before
# it is closed, and the connections served at once: from one address and
# in all. Further connections are closed unanswered.
REQUEST_TIMEOUT_SECONDS = 15.0
MAX_CONNECTIONS_PER_CLIENT = 32
MAX_CONNECTIONS = 128
# Seconds from the moment a connection waits for a request until that
# request's body is read: a client that trickles a byte now and then is cut
# off here, however often it sends.
REQUEST_DEADLINE_SECONDS = 30.0
# A connection that never showed the token and is at least this old is
# dropped to make room when the caps are full.
UNAUTHORIZED_GRACE_SECONDS = 0.5
# Requests one client address may make per window before 429.
RATE_LIMIT_REQUESTS = 600
RATE_LIMIT_WINDOW_SECONDS = 10.0
# The audit log is moved to "<name>.1" once it reaches this size.
AUDIT_ROTATE_BYTES = 10 << 20
# How often the server looks whether the program that started it is gone.
PARENT_POLL_SECONDS = 1.0
# Seconds between keep-alive comments on an idle SSE stream.
SSE_KEEPALIVE_SECONDS = 15.0
MESSAGES_PATH = "/messages"


class AuditLog:
    """One JSON line per request, appended under a lock; the file is
    rotated at a size bound. Never holds the token or a request body."""

    def __init__(self, path):
        self.path = path
        self._lock = threading.Lock()

    def write(self, entry):
        if not self.path:
            return
        line = (json.dumps(entry, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8")
        with self._lock:
            try:
                if os.path.getsize(self.path) + len(line) > AUDIT_ROTATE_BYTES:
                    os.replace(self.path, self.path + ".1")
            except OSError:
                pass
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0), 0o600)
                try:
                    os.write(fd, line)
                finally:
                    os.close(fd)
            except OSError:
                pass


def audit_fields(msg):
    """(method, tool name, case id) of a JSON-RPC message, for the audit."""
    if not isinstance(msg, dict):
        return "invalid", None, None
    method = msg.get("method") if isinstance(msg.get("method"), str) else ("response" if "result" in msg else "invalid")
    params = msg.get("params") if isinstance(msg.get("params"), dict) else {}
    tool = params.get("name") if method == "tools/call" and isinstance(params.get("name"), str) else None
    args = params.get("arguments") if isinstance(params.get("arguments"), dict) else {}
    case_id = args.get("case_id") if tool and isinstance(args.get("case_id"), str) else None
    return method, tool, case_id


class HttpService:
    """What every HTTP request is checked against, and the SSE sessions."""

    def __init__(self, server, token, port, allow_lan, audit):
        self.server = server
        self.token = token.encode("utf-8")
        self.port = port
        self.allow_lan = allow_lan
        self.audit = audit
        self.lock = threading.Lock()
        self.sessions = {}
        self.hits = {}

    def host_allowed(self, host):
        """Only our own port with an IP literal (loopback, or any IPv4
        address when the service is offered to the network) or the name
        `localhost`, which always means this machine. Any other DNS name is
        refused, so a page cannot reach the service by rebinding one."""
        import ipaddress
        if not host:
            return False
        if host.startswith("["):
            addr, _, port = host[1:].partition("]")
            port = port[1:] if port.startswith(":") else None
        else:
            addr, sep, port = host.rpartition(":")
            if not sep:
                return False
        if port != str(self.port):
            return False
        if addr.lower() == "localhost":
            return True
        try:
            ip = ipaddress.ip_address(addr)
        except ValueError:
            return False
        if ip.is_loopback:
            return True
        return self.allow_lan and ip.version == 4

    def origin_allowed(self, origin, host):
        return origin is None or origin == "http://" + host

    def token_ok(self, header):
        import hmac
        given = b""
        if header and header[:7].lower() == "bearer ":
            given = header[7:].strip().encode("utf-8", "replace")
        return hmac.compare_digest(given, self.token)

    def rate_ok(self, client, authorized=True):
        """Whether one more request of `client` fits its budget of this
        window; requests with the token and without it count apart."""
        import time
        now = time.monotonic()
        key = (client, bool(authorized))
        with self.lock:
            start, count = self.hits.get(key, (now, 0))
            if now - start >= RATE_LIMIT_WINDOW_SECONDS:
                start, count = now, 0
            self.hits[key] = (start, count + 1)
            if len(self.hits) > 4096:
                self.hits = {k: v for k, v in self.hits.items() if now - v[0] < RATE_LIMIT_WINDOW_SECONDS}
            return count + 1 <= RATE_LIMIT_REQUESTS


def make_handler(service):
    import datetime
    import queue
    import time
    import uuid
    from http.server import BaseHTTPRequestHandler

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "kestrelmound-mcp"
        sys_version = ""

        timeout = REQUEST_TIMEOUT_SECONDS
        _body_pending = True

        def handle_one_request(self):
            # The deadline covers the wait, the request line, the headers and
            # the body; the answer is not bounded by it.
            self._body_pending = True
            self.server.start_deadline(self.connection)
            try:
                super().handle_one_request()
            finally:
                self.server.end_deadline(self.connection)

        def log_message(self, *args):
            pass  # nothing of a request goes to standard error

        def send_error(self, code, message=None, explain=None):
            # Malformed requests and unknown methods are audited too.
            method = self.command if isinstance(getattr(self, "command", None), str) and self.command else "invalid"
            self._audit(time.monotonic(), method, code, False, note="bad request")
            super().send_error(code, message, explain)

        def version_string(self):
            return self.server_version

        def _audit(self, started, method, status, ok, tool=None, case_id=None, note=None):
            service.audit.write({
                "ts": datetime.datetime.now().astimezone().isoformat(timespec="milliseconds"),
                "client_ip": self.client_address[0], "method": method, "tool_name": tool, "case_id": case_id,
                "ok": ok, "status_code": status, "elapsed_ms": int((time.monotonic() - started) * 1000),
                "note": note})

        def _send(self, status, body=b"", content_type="application/json", extra=()):
            self.send_response(status)
            if body or status not in (202, 204):
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            if body and self.command != "HEAD":
                self.wfile.write(body)

        def _refuse(self, started, status, note):
            body = json.dumps({"error": note}, ensure_ascii=False).encode("utf-8")
            extra = [("WWW-Authenticate", "Bearer")] if status == 401 else []
            closing = self._body_pending and self._declares_body()
            if closing or status in (401, 403, 413, 429):
                extra.append(("Connection", "close"))
            # The audit line first: once the answer is out the client may
            # act on it, and the log must already say what happened.
            self._audit(started, self.command, status, False, note=note)
            self._send(status, body, extra=extra)
            if closing:
                self._drain()

        def _declares_body(self):
            length = self.headers.get("Content-Length", "").strip()
            return bool(self.headers.get("Transfer-Encoding")) or (length not in ("", "0"))

        def _drain(self):
            """Ends our side and reads what the client still sends, within
            bounds: closing with its body unread would make the kernel
            reset the connection, and the client would see a broken pipe
            instead of our answer."""
            import socket
            try:
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_WR)
                self.connection.settimeout(DRAIN_SECONDS)
                deadline = time.monotonic() + DRAIN_SECONDS
                left = DRAIN_BYTES
                while left > 0 and time.monotonic() < deadline:
                    chunk = self.rfile.read1(min(left, 1 << 16))
                    if not chunk:
                        break
                    left -= len(chunk)
            except (OSError, ValueError):
                pass

        def _guard(self, started):
            """Whether the request may go on; refuses it otherwise."""
            if self.server.dropped(self.connection):
                # Cut off at its deadline or to make room: nobody to answer.
                self.close_connection = True
                return False
            host = self.headers.get("Host", "")
            if not service.host_allowed(host):
                self._refuse(started, 403, "host not allowed")
                return False
            if not service.origin_allowed(self.headers.get("Origin"), host):
                self._refuse(started, 403, "origin not allowed")
                return False
            # The token is checked before anything is counted: requests
            # without it draw on a budget of their own, so another local
            # program (every one is 127.0.0.1) cannot use up the token
            # holder's.
            authorized = service.token_ok(self.headers.get("Authorization"))
            if not service.rate_ok(self.client_address[0], authorized):
                self._refuse(started, 429, "too many requests")
                return False
            if not authorized:
                self._refuse(started, 401, "unauthorized")
                return False
            self.server.mark_authorized(self.connection)
            return True

        def _body(self, started):
            try:
                length = int(self.headers.get("Content-Length", ""))
            except ValueError:
                length = -1
            if self.headers.get("Transfer-Encoding") or length < 0:
                self._refuse(started, 411 if length < 0 else 400, "a Content-Length is required")
                return None
            if length > MAX_BODY_BYTES:
                self._refuse(started, 413, "request body too large")
                return None
            body = self.rfile.read(length)
            self._body_pending = False
            self.server.end_deadline(self.connection)
            if len(body) < length:
                # Cut off at the deadline, or the client went away: nobody
                # is left to answer.
                self.close_connection = True
                self._audit(started, self.command, 408, False, note="request incomplete")
                return None
            return body

        def _path(self):
            return self.path.split("?", 1)[0]

        def do_GET(self):
            started = time.monotonic()
            if not self._guard(started):
                return
            path = self._path()
            if path == "/sse":
                self.server.end_deadline(self.connection)
                return self._sse(started)
            status = 405 if path == "/mcp" else 404
            self._audit(started, "GET", status, False, note="method not allowed" if status == 405 else "not found")
            self._send(status, b"", extra=[("Allow", "POST")] if status == 405 else [])

        def do_DELETE(self):
            started = time.monotonic()
            if not self._guard(started):
                return
            status = 405 if self._path() in ("/mcp", "/sse") else 404
            self._audit(started, self.command, status, False,
                        note="method not allowed" if status == 405 else "not found")
            extra = [("Allow", "POST")] if status == 405 else []
            if self._declares_body():
                # Its body is not read, so the connection ends with this answer.
                extra.append(("Connection", "close"))
                self.close_connection = True
            self._send(status, b"", extra=extra)
            if self.close_connection and self._declares_body():
                self._drain()

        do_PUT = do_DELETE
        do_PATCH = do_DELETE
        do_HEAD = do_DELETE
        do_OPTIONS = do_DELETE

        def do_POST(self):
            started = time.monotonic()
            if not self._guard(started):
                return
            body = self._body(started)
            if body is None:
                return
            path = self._path()
            if path == "/mcp":
                return self._post_mcp(started, body)
            if path == MESSAGES_PATH:
                return self._post_message(started, body)
            self._audit(started, "POST", 404, False, note="not found")
            self._send(404, b"")

        def _answer(self, body):
            """(answer or None, [(message, its answer or None), …]) of a
            POSTed JSON-RPC body; a body that is no JSON document is one
            invalid message answered with a parse error."""
            try:
                msg = parse_message(body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError, MessageTooDeep) as e:
                text = TOO_DEEP_TEXT if isinstance(e, MessageTooDeep) else "请求体不是 JSON"
                answer = error_answer(None, PARSE_ERROR, text)
                return answer, [(None, answer)]
            return service.server.handle_document(msg)

        def _audit_each(self, started, status, each):
            """One audit line per request of a batch, each with its own
            method, tool, case and outcome."""
            for msg, answer in each:
                method, tool, case_id = audit_fields(msg)
                self._audit(started, method, status, answer is None or answer_ok(answer), tool, case_id)

        def _post_mcp(self, started, body):
            answer, each = self._answer(body)
            status = 202 if answer is None else 200
            self._audit_each(started, status, each)
            self._send(status, b"" if answer is None else encode(answer))

        def _post_message(self, started, body):
            session_id = self.path.partition("session_id=")[2].split("&", 1)[0]
            with service.lock:
                session = service.sessions.get(session_id)
            if session is None:
                self._audit(started, "POST", 404, False, note="unknown session")
                self._send(404, b"")
                return
            answer, each = self._answer(body)
            self._audit_each(started, 202, each)
            self._send(202, b"")
            if answer is not None:
                session.put(encode(answer).rstrip(b"\n"))

        def _sse(self, started):
            session_id = uuid.uuid4().hex
            session = queue.Queue()
            with service.lock:
                service.sessions[session_id] = session
            self._audit(started, "sse", 200, True, note="stream opened")
            try:
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                self.wfile.write("event: endpoint\ndata: {}?session_id={}\n\n".format(
                    MESSAGES_PATH, session_id).encode("utf-8"))
                self.wfile.flush()
                while True:
                    try:
                        data = session.get(timeout=SSE_KEEPALIVE_SECONDS)
                    except queue.Empty:
                        self.wfile.write(b": keep-alive\n\n")
                    else:
                        self.wfile.write(b"event: message\ndata: " + data + b"\n\n")
                    self.wfile.flush()
            except OSError:
                pass
            finally:
                with service.lock:
                    service.sessions.pop(session_id, None)

    return Handler


def answer_ok(answer):
    answers = answer if isinstance(answer, list) else [answer]
    for a in answers:
        if "error" in a:
            return False
        result = a.get("result")
        if isinstance(result, dict) and result.get("isError") is True:
            return False
    return True


def read_token_stdin(stream):
    """The token and LAN switch of the standard-input document; None when
    the document is unusable."""
    try:
        doc = json.loads(stream.read().decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    if not isinstance(doc, dict) or not isinstance(doc.get("token"), str) or len(doc["token"].strip()) < 12:
        return None
    return doc["token"].strip(), doc.get("allow_lan") is True


def watch_parent():
    """Ends the process when the program that started it is gone: a
    crashed back end runs no exit clean-up, and a service left behind would
    go on serving case data."""
    import time
    parent = _PARENT_PID
    if os.getppid() != parent:
        os._exit(0)

    def watch():
        while True:
            time.sleep(PARENT_POLL_SECONDS)
            if os.getppid() != parent:
                os._exit(0)

    threading.Thread(target=watch, name="parent-watch", daemon=True).start()


def make_http_server(address, handler):
    """A threaded HTTP server that serves a bounded number of connections,
    from one address and in all, each request within a deadline. Past the
    caps the oldest connection that never showed the token makes room, or
    else the new connection is closed at once, so nobody can hold every
    thread by opening connections, and a token holder is not locked out by
    connections that never authenticated."""
    import socket
    import time
    from http.server import ThreadingHTTPServer

    class Connection:
        __slots__ = ("client", "opened", "authorized", "deadline", "dropped")

        def __init__(self, client):
            self.client = client
            self.opened = time.monotonic()
            self.authorized = False
            self.deadline = None
            self.dropped = False

    class BoundedHttpServer(ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True
        block_on_close = False

        def __init__(self, *a, **kw):
            self._count_lock = threading.Lock()
            self._open = {}
            self._total = 0
            self._conns = {}
            super().__init__(*a, **kw)
            threading.Thread(target=self._reap, name="request-deadline", daemon=True).start()

        def _count(self, client, delta):
            self._total += delta
            n = self._open.get(client, 0) + delta
            if n > 0:
                self._open[client] = n
            else:
                self._open.pop(client, None)

        def _drop(self, request, conn):
            """Ends a connection now; its place is free at once."""
            conn.dropped = True
            self._count(conn.client, -1)
            try:
                request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

        def verify_request(self, request, client_address):
            client = client_address[0]
            now = time.monotonic()
            with self._count_lock:
                while self._total >= MAX_CONNECTIONS or self._open.get(client, 0) >= MAX_CONNECTIONS_PER_CLIENT:
                    per_client = self._total < MAX_CONNECTIONS
                    victims = [(c.opened, r, c) for r, c in self._conns.items()
                               if not c.authorized and not c.dropped and now - c.opened >= UNAUTHORIZED_GRACE_SECONDS
                               and (not per_client or c.client == client)]
                    if not victims:
                        return False
                    _, r, c = min(victims, key=lambda v: v[0])
                    self._drop(r, c)
                self._count(client, 1)
                self._conns[request] = Connection(client)
            return True

        def handle_error(self, request, client_address):
            # A client gone mid-answer is no fault of ours, and a traceback
            # could quote case text: nothing of it goes to standard error.
            pass

        def dropped(self, request):
            with self._count_lock:
                conn = self._conns.get(request)
                return conn is not None and conn.dropped

        def mark_authorized(self, request):
            with self._count_lock:
                conn = self._conns.get(request)
                if conn is not None:
                    conn.authorized = True

        def start_deadline(self, request):
            with self._count_lock:
                conn = self._conns.get(request)
                if conn is not None:
                    conn.deadline = time.monotonic() + REQUEST_DEADLINE_SECONDS

        def end_deadline(self, request):
            with self._count_lock:
                conn = self._conns.get(request)
                if conn is not None:
                    conn.deadline = None

        def _reap(self):
            while True:
                time.sleep(0.2)
                now = time.monotonic()
                with self._count_lock:
                    late = [(r, c) for r, c in self._conns.items()
                            if c.deadline is not None and now >= c.deadline and not c.dropped]
                    for r, c in late:
                        self._drop(r, c)

        def _release(self, request, client):
            with self._count_lock:
                conn = self._conns.pop(request, None)
                if conn is None or not conn.dropped:
                    self._count(client, -1)

        def process_request(self, request, client_address):
            try:
                super().process_request(request, client_address)
            except BaseException:
                self._release(request, client_address[0])
                raise

        def process_request_thread(self, request, client_address):
            try:
                super().process_request_thread(request, client_address)
            finally:
                self._release(request, client_address[0])

    return BoundedHttpServer(address, handler)


def serve_http(server, args):
    if not args.token_stdin:
        sys.stderr.write("HTTP 模式需要 --token-stdin\n")
        return 2
    given = read_token_stdin(sys.stdin.buffer)
    if given is None:
        sys.stderr.write("标准输入中没有可用的鉴权令牌\n")
        return 2
    token, allow_lan_doc = given
    # Offered to the network only when the command line and the document
    # handed over with the token both say so.
    allow_lan = bool(args.allow_lan) and allow_lan_doc
    host = args.host or "127.0.0.1"
    if host not in ("127.0.0.1", "::1") and not allow_lan:
        # Never on the network unless the lawyer asked for it.
        host = "127.0.0.1"
    service = HttpService(server, token, args.port, allow_lan, AuditLog(args.audit_log))
    try:
        httpd = make_http_server((host, args.port), make_handler(service))
    except OSError as e:
        sys.stderr.write("无法监听 {}:{}: {}\n".format(host, args.port, e.strerror or e))
        return 1
    watch_parent()
    try:
        httpd.serve_forever(poll_interval=0.5)
    except KeyboardInterrupt:
        pass
    return 0


def parse_args(argv):
    import argparse
    parser = argparse.ArgumentParser(prog="mcp_server.py", description="MCP server over the case database")
    parser.add_argument("--db", required=True, help="the case database (read only)")
    parser.add_argument("--transport", choices=("stdio", "http"), default="stdio")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8765)
    parser.add_argument("--config-file", help="the saved HTTP settings (never written here)")
    parser.add_argument("--token-stdin", action="store_true", help="read {allow_lan, token} from standard input")
    parser.add_argument("--audit-log", help="append one JSON line per HTTP request here")
    parser.add_argument("--allow-lan", action="store_true")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    server = Server(args.db)
    preload = None
    try:
        if args.transport == "http":
            return serve_http(server, args)
        preload = threading.Thread(target=preload_views, args=(args.db,), name="preload-views", daemon=True)
        preload.start()
        return serve_stdio(server, sys.stdin.buffer, sys.stdout.buffer)
    except BrokenPipeError:
        # The client went away; nothing is left to answer.
        return 0
    finally:
        server.reader.drop()
        # The preload is only a head start: a client that has gone does not
        # wait for it on a busy database (it is a daemon thread, and only
        # reads).
        if preload is not None:
            preload.join(0.1)


if __name__ == "__main__":
    sys.exit(main())
