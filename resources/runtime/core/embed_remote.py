"""One request to an OpenAI-compatible /embeddings endpoint for the embed
subcommand, on the text model's HTTP frame (core/llm_client.py): one
deadline over the whole request, no redirects, no proxy for local and
private endpoints, a size cap on the answer, and failure texts that hold
neither the key nor what was sent. Its own module so a local run never
loads an HTTP client."""

import http.client
import json
import math
import urllib.error
import urllib.request

from core import llm_client

# Vectors are stored as single-precision floats; a larger value has no such form.
FLOAT32_MAX = 3.4028234663852886e38

# Seconds one request may take, connecting and reading together.
REQUEST_TIMEOUT_SECONDS = 120.0


class EndpointError(Exception):
    """A request that failed, with its one-line text."""


def _vector(item):
    values = item.get("embedding") if isinstance(item, dict) else None
    if not isinstance(values, list) or not values:
        return None
    for v in values:
        if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v) or abs(v) > FLOAT32_MAX:
            return None
    return [float(v) for v in values]


def parse_answer(raw, count):
    """The `count` vectors of an answer, in input order; EndpointError when
    the answer is not an embeddings list of that many finite vectors."""
    try:
        answer = json.loads(raw.decode("utf-8", "replace"))
    except ValueError:
        raise EndpointError("向量接口的回答不是 JSON")
    data = answer.get("data") if isinstance(answer, dict) else None
    if not isinstance(data, list) or len(data) != count:
        raise EndpointError("向量接口的回答不是 {} 条向量".format(count))
    indices = [item.get("index") if isinstance(item, dict) else None for item in data]
    if all(isinstance(i, int) and not isinstance(i, bool) for i in indices) and sorted(indices) == list(range(count)):
        data = [item for _, item in sorted(zip(indices, data), key=lambda pair: pair[0])]
    vectors = [_vector(item) for item in data]
    if any(v is None for v in vectors):
        raise EndpointError("向量接口返回了无效的向量")
    return vectors


def embeddings(base_url, model, key, texts, timeout=REQUEST_TIMEOUT_SECONDS):
    """The endpoint's vectors of `texts`, in order."""
    headers = {"Content-Type": "application/json", "Accept": "application/json"}
    if key:
        # A key with a control character cannot be a header value; the HTTP
        # library's refusal would quote it.
        if any(ord(c) < 0x20 or ord(c) == 0x7F for c in key):
            raise EndpointError("API Key 含有无效字符，请在设置中重新填写")
        headers["Authorization"] = "Bearer " + key
    url = base_url.rstrip("/") + "/embeddings"
    # Escapes of bytes that were not UTF-8 go out as U+FFFD: a request body
    # must be valid UTF-8.
    texts = [t.encode("utf-8", "surrogateescape").decode("utf-8", "replace") for t in texts]
    data = json.dumps({"model": model, "input": texts}, ensure_ascii=False).encode("utf-8")
    deadline = llm_client._Deadline(timeout)
    try:
        req = urllib.request.Request(url, data=data, headers=headers, method="POST")
        with llm_client._opener(url, deadline).open(req, timeout=timeout) as resp:
            raw = llm_client._read_all(resp)
    except urllib.error.HTTPError as e:
        raise EndpointError("向量接口返回 HTTP {}".format(e.code))
    except (urllib.error.URLError, http.client.HTTPException, OSError) as e:
        reason = e.reason if isinstance(e, urllib.error.URLError) else e
        if deadline.passed() or isinstance(reason, TimeoutError):
            raise EndpointError("向量请求超时")
        raise EndpointError("无法连接向量接口: {}".format(llm_client._mask(llm_client._reason(reason, url), key)))
    except llm_client.ModelError as e:
        raise EndpointError(str(e))
    except ValueError as e:
        raise EndpointError("向量接口地址无效: {}".format(llm_client._mask(llm_client._reason(e), key)))
    finally:
        deadline.cancel()
    if deadline.passed():
        raise EndpointError("向量请求超时")
    return parse_answer(raw, len(texts))
