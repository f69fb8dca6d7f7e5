"""The text model as the analysis subcommands reach it: the configuration
document on standard input, the check that the endpoint may see the case
at its security level, one bounded chat request with a JSON answer, and the
progress lines of --event-stream.

Failure texts never hold the key or a request body: an endpoint's error
answer is named by its HTTP status only, because endpoints and proxies quote
what they were sent."""

import http.client
import json
import socket
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from core.common import CliError, Progress  # noqa: F401 - the model jobs' progress lines
from core.model_probe import network_scope

# Exit code of a handled failure.
EXIT_FAILURE = 2

# Seconds one chat request may take, connecting and reading together; a
# hung endpoint must not hold a case job (and a back-end worker) forever.
REQUEST_TIMEOUT_SECONDS = 120.0
# Answers longer than this are not read further.
MAX_ANSWER_BYTES = 4 * 1024 * 1024
# Bytes read at a time, so the size cap holds before all of an answer is in.
READ_PIECE_BYTES = 64 * 1024
# Concurrent requests at most, whatever the settings ask.
MAX_WORKERS = 5

# Network scopes each case security level allows: a local_only case never
# leaves the machine, an on_premise case stays on the private network.
ALLOWED_SCOPES = {
    "local_only": ("loopback",),
    "on_premise": ("loopback", "private"),
    "byok": ("loopback", "private", "public"),
    "saas": ("loopback", "private", "public"),
}


class ModelError(Exception):
    """A request that failed, with its one-line text."""


class ModelConfig:
    """The routed model of one run (the "vlm" object) and its options."""

    def __init__(self, doc):
        vlm = doc.get("vlm")
        if not isinstance(vlm, dict):
            raise CliError("模型配置缺少 vlm", EXIT_FAILURE)
        self.provider = _text(vlm.get("provider"))
        self.model = _text(vlm.get("model"))
        self.base_url = _text(vlm.get("base_url")).strip()
        self.api_key = _text(vlm.get("api_key"))
        self.security_level = _text(doc.get("security_level"))
        self.case_id = _text(doc.get("case_id"))
        options = doc.get("options") if isinstance(doc.get("options"), dict) else {}
        self.thinking = _text(options.get("thinking")) or "disabled"
        workers = options.get("workers")
        workers = workers if isinstance(workers, int) and not isinstance(workers, bool) else 1
        self.workers = max(1, min(MAX_WORKERS, workers))
        if not self.base_url:
            raise CliError("模型配置缺少 base_url", EXIT_FAILURE)
        if not self.model:
            raise CliError("模型配置缺少 model", EXIT_FAILURE)


def _text(value):
    return value if isinstance(value, str) else ""


def read_config(stream=None):
    """The JSON object on standard input; CliError when it is not one."""
    raw = (stream or sys.stdin.buffer).read()
    try:
        doc = json.loads(raw.decode("utf-8") if isinstance(raw, bytes) else raw)
    except (UnicodeDecodeError, ValueError) as e:
        raise CliError("模型配置不是有效的 JSON: {}".format(e), EXIT_FAILURE)
    if not isinstance(doc, dict):
        raise CliError("模型配置不是 JSON 对象", EXIT_FAILURE)
    return ModelConfig(doc)


def check_endpoint(base_url, *security_levels):
    """Refuses an endpoint outside what every given security level allows
    (the case's own level and the level the back end sent)."""
    try:
        scheme = urllib.parse.urlsplit(base_url).scheme.lower()
    except ValueError as e:
        raise CliError("模型地址无效: {}".format(e), EXIT_FAILURE)
    if scheme not in ("http", "https"):
        raise CliError("模型地址无效: 仅支持 http:// 或 https://", EXIT_FAILURE)
    scope = network_scope(base_url)
    for level in security_levels:
        if not level:
            continue
        if scope not in ALLOWED_SCOPES.get(level, ()):
            raise CliError("案件密级 {} 不允许使用该模型地址（{}）".format(level, scope), EXIT_FAILURE)


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    """Refuses every redirect: the endpoint was checked against the case's
    security level, the address it points to was not (and urllib would
    carry the key along)."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


class _Deadline:
    """One request's deadline over everything it waits for: connecting,
    the headers and the body. A socket timeout only bounds each single wait,
    so an endpoint that trickles would outlast it; at the deadline the
    connection's socket is shut down, which ends any read at once."""

    def __init__(self, seconds):
        self.at = time.monotonic() + seconds
        self.timers = []

    def passed(self):
        return time.monotonic() >= self.at

    def watch(self, sock):
        timer = threading.Timer(max(0.0, self.at - time.monotonic()), _shut, (sock,))
        timer.daemon = True
        timer.start()
        self.timers.append(timer)

    def cancel(self):
        for timer in self.timers:
            timer.cancel()

    def connection(self, base):
        deadline = self

        class Connection(base):
            def connect(self):
                super().connect()
                deadline.watch(self.sock)
        return Connection


def _shut(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


class _DeadlineHTTP(urllib.request.HTTPHandler):
    def __init__(self, deadline):
        super().__init__()
        self.connection = deadline.connection(http.client.HTTPConnection)

    def http_open(self, req):
        return self.do_open(self.connection, req)


class _DeadlineHTTPS(urllib.request.HTTPSHandler):
    def __init__(self, deadline):
        super().__init__()
        self.connection = deadline.connection(http.client.HTTPSConnection)

    def https_open(self, req):
        return self.do_open(self.connection, req, context=self._context)


def _opener(base_url, deadline):
    # Local and private endpoints are reached directly, never through an
    # environment proxy that would carry the case text off the network.
    handlers = [_NoRedirect(), _DeadlineHTTP(deadline), _DeadlineHTTPS(deadline)]
    if network_scope(base_url) in ("loopback", "private"):
        handlers.append(urllib.request.ProxyHandler({}))
    return urllib.request.build_opener(*handlers)


def _read_all(resp):
    parts, size = [], 0
    while True:
        piece = resp.read1(READ_PIECE_BYTES)
        if not piece:
            return b"".join(parts)
        parts.append(piece)
        size += len(piece)
        if size > MAX_ANSWER_BYTES:
            raise ModelError("模型回答过大")


def _mask(text, key):
    """`text` with the key (and its first and last parts) replaced, so no
    failure text can carry it."""
    if not key:
        return text
    text = text.replace(key, "••••")
    return text


def chat_json(config, system, user, timeout=REQUEST_TIMEOUT_SECONDS):
    """Sends one chat request and returns (the JSON object the model
    answered, total tokens used). ModelError on any failure."""
    body = {"model": config.model, "temperature": 0, "stream": False,
            "messages": [{"role": "system", "content": system}, {"role": "user", "content": user}]}
    headers = {"Content-Type": "application/json", "Accept": "application/json"}
    key = (config.api_key or "").strip()
    if key:
        # A key with a line break or another control character cannot be a
        # header value; the HTTP library's refusal would quote it.
        if any(ord(c) < 0x20 or ord(c) == 0x7F for c in key):
            raise ModelError("API Key 含有无效字符，请在设置中重新填写")
        headers["Authorization"] = "Bearer " + key
    url = config.base_url.rstrip("/") + "/chat/completions"
    data = json.dumps(body, ensure_ascii=False).encode("utf-8")
    deadline = _Deadline(timeout)
    try:
        req = urllib.request.Request(url, data=data, headers=headers, method="POST")
        with _opener(url, deadline).open(req, timeout=timeout) as resp:
            raw = _read_all(resp)
    except urllib.error.HTTPError as e:
        raise ModelError("模型接口返回 HTTP {}".format(e.code))
    except (urllib.error.URLError, http.client.HTTPException, OSError) as e:
        reason = e.reason if isinstance(e, urllib.error.URLError) else e
        if deadline.passed() or isinstance(reason, TimeoutError):
            raise ModelError("模型请求超时")
        raise ModelError("无法连接模型接口: {}".format(_mask(_reason(reason, url), key)))
    except ValueError as e:
        raise ModelError("模型地址无效: {}".format(_mask(_reason(e), key)))
    finally:
        deadline.cancel()
    # A body cut off by the deadline may still end like a short answer.
    if deadline.passed():
        raise ModelError("模型请求超时")
    try:
        answer = json.loads(raw.decode("utf-8", "replace"))
        content = answer["choices"][0]["message"]["content"]
    except (ValueError, KeyError, IndexError, TypeError):
        raise ModelError("模型接口的回答不是聊天补全格式")
    usage = answer.get("usage") if isinstance(answer, dict) else None
    tokens = usage.get("total_tokens") if isinstance(usage, dict) else None
    tokens = tokens if isinstance(tokens, int) and not isinstance(tokens, bool) and tokens >= 0 else 0
    return parse_reply(content), tokens


def _reason(reason, url=None):
    # Socket errors name the host and port at most; never the request. The
    # common ones are said in the lawyer's words: "[Errno 111] Connection
    # refused" does not tell that no model service is running at the address.
    where = ""
    if url:
        netloc = urllib.parse.urlsplit(url).netloc.rpartition("@")[2]
        where = "（{}）".format(netloc) if netloc else ""
    if isinstance(reason, ConnectionRefusedError):
        return "地址{}上没有服务在运行，请启动本机模型服务或在设置中检查地址".format(where)
    if isinstance(reason, socket.gaierror):
        return "找不到主机{}，请检查设置中的地址和网络".format(where)
    if isinstance(reason, (ConnectionResetError, ConnectionAbortedError, BrokenPipeError)):
        return "服务{}中断了连接".format(where)
    text = " ".join(str(reason).split())
    return text[:200]


def parse_reply(content):
    """The JSON object in a model's reply: the whole text, or inside a
    ```json fence, or from the first "{" to the last "}"."""
    if not isinstance(content, str):
        raise ModelError("模型回答为空")
    text = content.strip()
    if text.startswith("```"):
        text = text.split("\n", 1)[1] if "\n" in text else ""
        text = text.rsplit("```", 1)[0]
    candidates = [text]
    if "{" in text and "}" in text:
        candidates.append(text[text.index("{"):text.rindex("}") + 1])
    for candidate in candidates:
        try:
            value = json.loads(candidate)
        except ValueError:
            continue
        if isinstance(value, dict):
            return value
    raise ModelError("模型回答不是 JSON 对象")
