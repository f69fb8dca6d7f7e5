#!/usr/bin/python3
"""Model probe: checks OpenAI-compatible model endpoints for the settings page.

Reads one JSON request on standard input and prints one JSON answer on
standard output. Two actions:

  {"action": "test", "base_url", "api_key", "vlm_model", "llm_model", "test_vision"}
      one tiny chat completion with the text model (the vision model when no
      text model is named) and, when asked, one with the vision model and a
      small image; answers ok, summary, text_*, vision_* and the security
      levels the endpoint's network place allows.

  {"action": "discover", "custom_base_url", "custom_api_key"}
      lists the models of the local model servers (Ollama, LM Studio) and of
      the custom endpoint; answers {"endpoints": [...]}.

Standard library only; every request has its own time limit, so the probe
always ends. A request it cannot read is answered with {"ok": false, "error"}
and exit code 2.
"""

import base64
import html
import ipaddress
import json
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

# Time limits in seconds: listing models is quick or the server is not there;
# a completion may have to load the model first.
LIST_TIMEOUT = 4.0
CHAT_TIMEOUT = 60.0
# Answers larger than this are not read further (a list of models is small).
MAX_BODY_BYTES = 8 * 1024 * 1024
USER_AGENT = "Kestrelmound-Desktop/0.6.6"

# The local model servers discovery always looks at, in the order shown.
LOCAL_SERVERS = [
    {"label": "Ollama", "provider": "ollama", "base_url": "http://127.0.0.1:11434/v1"},
    {"label": "LM Studio", "provider": "lm_studio", "base_url": "http://127.0.0.1:1234/v1"},
]

# Name fragments that mark a model as likely able to read images.
VISION_HINTS = (
    "vl", "vision", "llava", "bakllava", "minicpm-v", "moondream", "pixtral",
    "gemma3", "gemma4", "internvl", "cogvlm", "qvq", "omni", "-v-", "glm-4v", "4o",
)

# A 16x16 white PNG with a black square: enough for a vision model to answer.
TEST_IMAGE_PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAAAAAA6mKC9AAAAFklEQVR42mP4jwYYyBRggIKBFqDQLwCg+79B5+o5zAAAAABJRU5ErkJggg=="
)

SECURITY_LEVELS_BY_SCOPE = {
    "loopback": ["saas", "byok", "local_only", "on_premise"],
    "private": ["saas", "byok", "on_premise"],
    "public": ["saas", "byok"],
    "invalid": [],
}


class ProbeError(Exception):
    """A request that failed, with the text the settings page shows."""


# ---------------------------------------------------------------------------
# Keys never leave the probe: every text it answers with passes mask_secrets,
# because an endpoint (or a proxy before it) may quote the key it received in
# any part of its answer, whatever its status.

MASK = "••••"
_SECRETS = []


def register_secret(key):
    """Adds the key and the forms an answer commonly quotes it in."""
    key = key or ""
    if not key:
        return
    forms = {key, key.strip(), urllib.parse.quote(key, safe=""), urllib.parse.quote_plus(key),
             json.dumps(key)[1:-1], html.escape(key, quote=True),
             base64.b64encode(key.encode("utf-8")).decode("ascii"),
             base64.b64encode(("Bearer " + key).encode("utf-8")).decode("ascii")}
    for form in forms:
        if form and form not in _SECRETS:
            _SECRETS.append(form)
    # The longest first, so a form that holds another is masked whole.
    _SECRETS.sort(key=len, reverse=True)


def mask_secrets(value):
    """Returns `value` with every registered key form masked: texts directly,
    the values of lists and objects all the way down (member names are the
    probe's own)."""
    if isinstance(value, str):
        for form in _SECRETS:
            value = value.replace(form, MASK)
        return value
    if isinstance(value, list):
        return [mask_secrets(v) for v in value]
    if isinstance(value, dict):
        return {k: mask_secrets(v) for k, v in value.items()}
    return value


# ---------------------------------------------------------------------------
# Where an endpoint lies (the same rules as the back end's network scope)

def url_host(url):
    text = (url or "").strip()
    if "://" in text:
        text = text.split("://", 1)[1]
    for stop in "/?#\\":
        text = text.split(stop, 1)[0]
    text = text.rsplit("@", 1)[-1]
    if text.startswith("["):
        text = text.lstrip("[").split("]", 1)[0]
    else:
        text = text.split(":", 1)[0]
    return text.lower()


def host_scope(host):
    """The network scope of a host already read from a URL (lower case):
    the one rule of the scripts; the engines read the host their own way
    and ask this for its scope."""
    if not host:
        return "invalid"
    if host in ("localhost", "127.0.0.1", "::1"):
        return "loopback"
    try:
        addr = ipaddress.ip_address(host)
    except ValueError:
        addr = None
    if isinstance(addr, ipaddress.IPv4Address):
        if addr.packed[0] == 127:
            return "loopback"
        if addr in ipaddress.ip_network("10.0.0.0/8") or addr in ipaddress.ip_network("172.16.0.0/12") \
                or addr in ipaddress.ip_network("192.168.0.0/16") or addr in ipaddress.ip_network("169.254.0.0/16"):
            return "private"
        return "public"
    if isinstance(addr, ipaddress.IPv6Address) and addr.scope_id is None:
        # An IPv4-mapped address stays public, whatever IPv4 address it maps.
        if addr == ipaddress.IPv6Address("::1"):
            return "loopback"
        if addr in ipaddress.ip_network("fc00::/7") or addr in ipaddress.ip_network("fe80::/10"):
            return "private"
        return "public"
    if host.endswith((".local", ".internal", ".lan")):
        return "private"
    return "public"


def network_scope(url):
    return host_scope(url_host(url))


# ---------------------------------------------------------------------------
# HTTP

class _KeepKeyOnOrigin(urllib.request.HTTPRedirectHandler):
    """Follows a redirect, but never carries the key to another origin:
    urllib would otherwise copy the Authorization header to any host."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        new = super().redirect_request(req, fp, code, msg, headers, newurl)
        if new is None:
            return None
        old_origin = urllib.parse.urlsplit(req.full_url)
        new_origin = urllib.parse.urlsplit(new.full_url)
        if new_origin.scheme not in ("http", "https"):
            raise ProbeError("无效的重定向地址: %s" % (newurl,))
        if (old_origin.scheme, old_origin.netloc.lower()) != (new_origin.scheme, new_origin.netloc.lower()):
            new.remove_header("Authorization")
        return new


def _no_proxy_for_local(url):
    # Local and private endpoints are reached directly, whatever proxy the
    # environment names; public ones honour the proxy variables.
    handlers = [_KeepKeyOnOrigin()]
    if network_scope(url) in ("loopback", "private"):
        handlers.append(urllib.request.ProxyHandler({}))
    return urllib.request.build_opener(*handlers)


def http_json(method, url, api_key, body, timeout):
    """Sends one request and returns the decoded JSON answer."""
    headers = {"Accept": "application/json", "User-Agent": USER_AGENT}
    data = None
    if body is not None:
        data = json.dumps(body, ensure_ascii=False).encode("utf-8")
        headers["Content-Type"] = "application/json"
    if api_key:
        headers["Authorization"] = "Bearer " + api_key
    # Only the web schemes: a file: or ftp: address is no model endpoint.
    if urllib.parse.urlsplit(url.strip()).scheme.lower() not in ("http", "https"):
        raise ProbeError("无效的地址: 仅支持 http:// 或 https://")
    try:
        req = urllib.request.Request(url, data=data, headers=headers, method=method)
        with _no_proxy_for_local(url).open(req, timeout=timeout) as resp:
            raw = resp.read(MAX_BODY_BYTES + 1)
    except urllib.error.HTTPError as e:
        detail = ""
        try:
            detail = e.read(2048).decode("utf-8", "replace").strip()
        except Exception:  # the error body is only a detail
            pass
        raise ProbeError("HTTP %d%s" % (e.code, (": " + _short(detail)) if detail else ""))
    except urllib.error.URLError as e:
        raise ProbeError("无法连接: %s" % (e.reason,))
    except (TimeoutError, OSError) as e:
        raise ProbeError("无法连接: %s" % (e,))
    except ValueError as e:
        raise ProbeError("无效的地址: %s" % (e,))
    if len(raw) > MAX_BODY_BYTES:
        raise ProbeError("响应过大")
    try:
        return json.loads(raw.decode("utf-8", "replace"))
    except ValueError:
        raise ProbeError("响应不是 JSON: %s" % _short(raw.decode("utf-8", "replace")))


def _short(text, limit=300):
    # Masked before it is cut, so no cut can leave a piece of a key behind.
    text = " ".join(mask_secrets(text).split())
    return text if len(text) <= limit else text[:limit] + "…"


def join_url(base_url, path):
    return base_url.strip().rstrip("/") + path


def elapsed_ms(start):
    return int((time.monotonic() - start) * 1000)


# ---------------------------------------------------------------------------
# The test

def chat_once(base_url, api_key, model, image):
    content = "Reply with the single word: OK"
    if image:
        data_url = "data:image/png;base64," + base64.b64encode(TEST_IMAGE_PNG).decode("ascii")
        content = [
            {"type": "text", "text": "What colour is the square in this image? Answer in one word."},
            {"type": "image_url", "image_url": {"url": data_url}},
        ]
    body = {
        "model": model,
        "messages": [{"role": "user", "content": content}],
        "max_tokens": 16,
        "temperature": 0,
        "stream": False,
    }
    answer = http_json("POST", join_url(base_url, "/chat/completions"), api_key, body, CHAT_TIMEOUT)
    if not isinstance(answer, dict):
        raise ProbeError("响应格式不符合 OpenAI 接口")
    if answer.get("error"):
        err = answer["error"]
        raise ProbeError(_short(str(err.get("message") if isinstance(err, dict) else err)))
    choices = answer.get("choices")
    if not isinstance(choices, list) or not choices:
        raise ProbeError("响应中没有 choices")


def run_check(base_url, api_key, model, image):
    start = time.monotonic()
    try:
        chat_once(base_url, api_key, model, image)
        return True, elapsed_ms(start), None
    except ProbeError as e:
        return False, elapsed_ms(start), str(e)
    except Exception as e:  # an answer the checks did not foresee still ends in a result
        return False, elapsed_ms(start), "探测异常: %s" % (e,)


def action_test(req):
    base_url = str(req.get("base_url") or "").strip()
    api_key = str(req.get("api_key") or "").strip()
    vlm_model = str(req.get("vlm_model") or "").strip()
    llm_model = str(req.get("llm_model") or "").strip()
    test_vision = req.get("test_vision", True) is not False
    text_model = llm_model or vlm_model

    result = {
        "ok": False,
        "summary": "",
        "text_model": text_model,
        "text_ok": False,
        "text_elapsed_ms": None,
        "text_error": None,
        "vision_model": vlm_model,
        "vision_ok": None,
        "vision_elapsed_ms": None,
        "vision_error": None,
        "allowed_security_levels": SECURITY_LEVELS_BY_SCOPE[network_scope(base_url)],
    }
    if not base_url or network_scope(base_url) == "invalid":
        result["text_error"] = "Base URL 无效"
        result["summary"] = "连接失败：Base URL 无效"
        return result
    if not text_model:
        result["text_error"] = "未填写模型名称"
        result["summary"] = "连接失败：未填写模型名称"
        return result

    ok, ms, err = run_check(base_url, api_key, text_model, False)
    result.update(text_ok=ok, text_elapsed_ms=ms, text_error=err)
    if test_vision:
        if vlm_model:
            vok, vms, verr = run_check(base_url, api_key, vlm_model, True)
        else:
            vok, vms, verr = False, None, "未填写视觉模型名称"
        result.update(vision_ok=vok, vision_elapsed_ms=vms, vision_error=verr)

    result["ok"] = bool(result["text_ok"]) and result["vision_ok"] is not False
    if result["ok"]:
        result["summary"] = "连接成功：文本模型 %s 可用%s" % (
            text_model, "，视觉模型 %s 可用" % vlm_model if result["vision_ok"] else "")
    elif result["text_ok"]:
        result["summary"] = "文本模型 %s 可用，视觉模型 %s 测试失败：%s" % (text_model, vlm_model, result["vision_error"])
    else:
        result["summary"] = "连接失败：%s" % result["text_error"]
    return result


# ---------------------------------------------------------------------------
# The discovery

def is_vision_hint(model_id, families=()):
    name = model_id.lower()
    if any(f in ("clip", "mllama") for f in families):
        return True
    return any(h in name for h in VISION_HINTS)


def list_openai_models(base_url, api_key):
    answer = http_json("GET", join_url(base_url, "/models"), api_key, None, LIST_TIMEOUT)
    data = answer.get("data") if isinstance(answer, dict) else None
    if not isinstance(data, list):
        raise ProbeError("响应中没有模型列表")
    models = []
    for item in data:
        if isinstance(item, dict) and isinstance(item.get("id"), str):
            models.append({"id": item["id"], "is_vision_hint": is_vision_hint(item["id"]), "size_mb": None})
    return models


def ollama_sizes(base_url):
    """Returns {model name: (size in MiB, families)} from Ollama's own list; {} when unavailable."""
    root = base_url.strip().rstrip("/")
    if root.endswith("/v1"):
        root = root[:-3]
    try:
        answer = http_json("GET", root + "/api/tags", "", None, LIST_TIMEOUT)
    except ProbeError:
        return {}
    out = {}
    for item in (answer.get("models") or []) if isinstance(answer, dict) else []:
        if not isinstance(item, dict) or not isinstance(item.get("name"), str):
            continue
        size = item.get("size")
        details = item.get("details") if isinstance(item.get("details"), dict) else {}
        families = details.get("families") or []
        out[item["name"]] = (
            round(size / (1024 * 1024), 1) if isinstance(size, (int, float)) else None,
            [f for f in families if isinstance(f, str)],
        )
    return out


def probe_endpoint(label, provider, base_url, api_key):
    entry = {"label": label, "base_url": base_url, "provider": provider,
             "reachable": False, "elapsed_ms": 0, "models": [], "error": None}
    start = time.monotonic()
    try:
        models = list_openai_models(base_url, api_key)
        entry["reachable"] = True
    except ProbeError as e:
        entry["error"] = str(e)
        models = []
    except Exception as e:  # see run_check
        entry["error"] = "探测异常: %s" % (e,)
        models = []
    if entry["reachable"] and provider == "ollama":
        sizes = ollama_sizes(base_url)
        for m in models:
            size, families = sizes.get(m["id"], (None, []))
            m["size_mb"] = size
            m["is_vision_hint"] = is_vision_hint(m["id"], families)
    entry["elapsed_ms"] = elapsed_ms(start)
    entry["models"] = models
    return entry


def action_discover(req):
    custom = req.get("custom_base_url")
    custom = custom.strip() if isinstance(custom, str) else ""
    key = str(req.get("custom_api_key") or "").strip()
    endpoints = []
    seen = set()
    for server in LOCAL_SERVERS:
        endpoints.append(probe_endpoint(server["label"], server["provider"], server["base_url"], ""))
        seen.add(server["base_url"].rstrip("/"))
    if custom and custom.rstrip("/") not in seen:
        provider = "ollama" if ":11434" in custom else "lm_studio" if ":1234" in custom else "custom"
        endpoints.append(probe_endpoint("自定义端点", provider, custom, key))
    return {"endpoints": endpoints}


# ---------------------------------------------------------------------------

def emit(answer):
    """Prints the one answer, with every key masked."""
    print(json.dumps(mask_secrets(answer), ensure_ascii=False))


def main():
    try:
        req = json.loads(sys.stdin.buffer.read().decode("utf-8", "replace") or "null")
    except ValueError as e:
        emit({"ok": False, "error": "无法读取探测请求: %s" % e})
        return 2
    if not isinstance(req, dict):
        emit({"ok": False, "error": "探测请求必须是 JSON 对象"})
        return 2
    for name in ("api_key", "custom_api_key"):
        if isinstance(req.get(name), str):
            register_secret(req[name])
    action = req.get("action")
    try:
        if action == "test":
            answer = action_test(req)
        elif action == "discover":
            answer = action_discover(req)
        else:
            emit({"ok": False, "error": "未知的探测动作: %s" % (action,)})
            return 2
    except Exception as e:  # the settings page shows this instead of a bare exit code
        emit({"ok": False, "error": "模型探测异常: %s" % (e,)})
        return 1
    emit(answer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
