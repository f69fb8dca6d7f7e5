"""Model endpoints: whether a case's security level may send its files to a
base URL, and the one HTTP client the engines use to reach one.

The scope rule is the back end's (state/network_scope.cpp): "local_only"
allows loopback hosts only, "on_premise" loopback or private-network hosts,
"saas" and "byok" any valid host, any other level nothing. It is judged on
the host urllib will actually connect to. Requests to a loopback or private
host never go through a proxy from the environment, and no request follows
a redirect, so an allowed endpoint cannot hand the file on elsewhere.
"""

import json
import socket
import urllib.error
import urllib.parse
import urllib.request
import uuid

from core.model_probe import host_scope as _host_scope

SCOPE_INVALID = "invalid"
SCOPE_LOOPBACK = "loopback"
SCOPE_PRIVATE = "private"
SCOPE_PUBLIC = "public"

LEVEL_SCOPES = {
    "saas": (SCOPE_LOOPBACK, SCOPE_PRIVATE, SCOPE_PUBLIC),
    "byok": (SCOPE_LOOPBACK, SCOPE_PRIVATE, SCOPE_PUBLIC),
    "on_premise": (SCOPE_LOOPBACK, SCOPE_PRIVATE),
    "local_only": (SCOPE_LOOPBACK,),
}


def url_host(url):
    """The host urllib connects to for `url`, lower case; "" when the URL
    is not http(s) with a host, or its authority holds a backslash or white
    space (clients disagree on where such a host ends)."""
    try:
        parts = urllib.parse.urlsplit(url.strip())
    except ValueError:
        return ""
    if parts.scheme.lower() not in ("http", "https"):
        return ""
    if any(ch == "\\" or ord(ch) <= 0x20 or ord(ch) == 0x7F for ch in parts.netloc):
        return ""
    try:
        parts.port
    except ValueError:
        return ""
    return (parts.hostname or "").lower()


def network_scope(url):
    """The scope of the host urllib would connect to: the scripts' rule
    (core.model_probe.host_scope) over this module's stricter reading of
    the URL."""
    return _host_scope(url_host(url))


def allowed_for_level(url, level):
    """Whether a case at `level` may use the endpoint at `url`."""
    return network_scope(url) in LEVEL_SCOPES.get(level, ())


LEVEL_TEXT = {
    "local_only": "仅限本机（local_only）的案件只能使用本机回环地址的服务",
    "on_premise": "内网部署（on_premise）的案件只能使用本机或内网地址的服务",
}


def refusal_text(what, url, level):
    """The user's text for an endpoint the level forbids; names the host,
    never the whole URL (it may hold credentials)."""
    host = url_host(url) or "（无效地址）"
    rule = LEVEL_TEXT.get(level, "案件密级 {} 不允许使用任何外部服务".format(level or "（空）"))
    return "{}，已拒绝{} {}".format(rule, what, host)


class HttpFailure(Exception):
    """`kind` is "status" (the server answered `status` with `body`),
    "timeout" or "network"."""

    def __init__(self, kind, detail, status=None, body=b""):
        super().__init__(detail)
        self.kind = kind
        self.detail = detail
        self.status = status
        self.body = body

    def body_text(self, limit=300):
        text = self.body.decode("utf-8", "replace") if isinstance(self.body, bytes) else str(self.body)
        return " ".join(text.split())[:limit]


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


def _opener(url):
    handlers = [_NoRedirect()]
    if network_scope(url) in (SCOPE_LOOPBACK, SCOPE_PRIVATE):
        handlers.append(urllib.request.ProxyHandler({}))
    return urllib.request.build_opener(*handlers)


def join_url(base_url, path):
    return base_url.rstrip("/") + "/" + path.lstrip("/")


def _auth_headers(api_key):
    if not api_key:
        return {}
    if any(ord(ch) < 0x21 or ord(ch) > 0x7E for ch in api_key):
        raise HttpFailure("auth", "API Key 含有不可用于请求头的字符")
    return {"Authorization": "Bearer " + api_key}


def post(url, body, content_type, api_key, timeout):
    """POSTs `body` and returns the answer's bytes for a 2xx status; raises
    HttpFailure otherwise."""
    headers = {"Content-Type": content_type, "Accept": "application/json"}
    headers.update(_auth_headers(api_key))
    request = urllib.request.Request(url, data=body, headers=headers, method="POST")
    try:
        with _opener(url).open(request, timeout=timeout) as response:
            return response.read()
    except urllib.error.HTTPError as e:
        try:
            data = e.read()
        except OSError:
            data = b""
        raise HttpFailure("status", "HTTP {}".format(e.code), status=e.code, body=data)
    except (socket.timeout, TimeoutError):
        raise HttpFailure("timeout", "请求超时（{} 秒）".format(int(timeout)))
    except urllib.error.URLError as e:
        reason = e.reason
        if isinstance(reason, (socket.timeout, TimeoutError)):
            raise HttpFailure("timeout", "请求超时（{} 秒）".format(int(timeout)))
        raise HttpFailure("network", "无法连接服务: {}".format(reason))
    except (OSError, ValueError) as e:
        raise HttpFailure("network", "请求失败: {}".format(e))


def post_json(url, payload, api_key, timeout):
    """POSTs a JSON document; returns the parsed answer or raises
    HttpFailure ("invalid" when the answer is not JSON)."""
    data = post(url, json.dumps(payload, ensure_ascii=False).encode("utf-8"), "application/json", api_key, timeout)
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise HttpFailure("invalid", "服务返回的不是 JSON", body=data[:300])


def post_multipart(url, fields, file_field, file_name, file_data, file_type, api_key, timeout):
    """POSTs form fields (a list of name, value pairs) and one file as
    multipart/form-data; returns the answer's bytes."""
    boundary = "----km" + uuid.uuid4().hex
    out = []
    for name, value in fields:
        out.append("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n".format(
            boundary, name, value).encode("utf-8"))
    safe_name = file_name.replace('"', "_").replace("\r", "_").replace("\n", "_")
    out.append("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n"
               .format(boundary, file_field, safe_name, file_type).encode("utf-8"))
    out.append(file_data)
    out.append("\r\n--{}--\r\n".format(boundary).encode("ascii"))
    return post(url, b"".join(out), "multipart/form-data; boundary=" + boundary, api_key, timeout)
