"""Transcription of one page image by an OpenAI-compatible vision model
(`{vlm.base_url}/chat/completions`, the page as a PNG data URL).

Its failures end the run with the back end's codes and never fall back to
local OCR, whose texts promise the lawyer it did not: quota 4, network 5,
key or model 6. A content-moderation refusal is the one exception: the
caller reads that page locally and marks it for review. A base URL the
case's security level forbids is refused before any request, as an item
failure (3)."""

import base64
import io
import time

from engine_common import endpoints
from engine_common.engine import (EXIT_AUTH_OR_MODEL, EXIT_ITEM_FAILED, EXIT_NETWORK, EXIT_QUOTA,
                                  EngineFailure)

# Seconds one request may take: a dense page at 8k output tokens is slow.
REQUEST_TIMEOUT_SECONDS = 300
# Attempts per page for failures that may pass (network, 5xx, rate limits),
# and the pause before each retry.
ATTEMPTS = 3
RETRY_PAUSES_SECONDS = (0.5, 2.0)
# Longest side of the image sent; larger pages are scaled down.
MAX_IMAGE_SIDE = 2048

PROMPT = (
    "你是中文法律卷宗的逐字转录员。请把这一页图片上的全部文字按阅读顺序逐字转录为 Markdown："
    "标题用 #，表格用 GFM 表格，段落之间空一行；不要总结、翻译、补全或评论，"
    "看不清的字用 □ 表示；印章、签名处写成【印章：文字】或【签名】。只输出转录内容。"
)

_MODERATION_MARKERS = ("content_filter", "data_inspection_failed", "inappropriate", "moderation",
                       "sensitive", "content policy", "内容安全", "敏感", "风控")
_QUOTA_MARKERS = ("insufficient_quota", "quota", "balance", "arrearage", "billing", "credit",
                  "余额", "额度", "欠费")


class Moderated(Exception):
    """The service refused the page for its content."""


def check_endpoint(config):
    """Refuses an endpoint that is missing, out of the case's scope or has
    no model, before any page is sent."""
    vlm = config.vlm
    if not vlm.base_url:
        raise EngineFailure("VLM_NOT_CONFIGURED", "未配置视觉模型服务地址，且本机 OCR 不可用或已关闭",
                            EXIT_AUTH_OR_MODEL)
    if not endpoints.allowed_for_level(vlm.base_url, config.security_level):
        raise EngineFailure("VLM_ENDPOINT_REFUSED",
                            endpoints.refusal_text("视觉模型", vlm.base_url, config.security_level),
                            EXIT_ITEM_FAILED)
    if not vlm.model:
        raise EngineFailure("VLM_MODEL_MISSING", "未选择视觉模型", EXIT_AUTH_OR_MODEL)


def image_data_url(png_path):
    from PIL import Image

    with Image.open(png_path) as im:
        im.load()
        if max(im.size) > MAX_IMAGE_SIDE:
            scale = MAX_IMAGE_SIDE / float(max(im.size))
            im = im.resize((max(1, int(im.width * scale)), max(1, int(im.height * scale))))
        buf = io.BytesIO()
        im.convert("RGB").save(buf, "PNG")
    return "data:image/png;base64," + base64.b64encode(buf.getvalue()).decode("ascii")


def _has(text, markers):
    low = text.lower()
    return any(m in low for m in markers)


def _judge(failure, host):
    """("retry", reason), ("moderated", None) or ("fail", EngineFailure)."""
    if failure.kind == "auth":
        return "fail", EngineFailure("VLM_KEY_INVALID", failure.detail, EXIT_AUTH_OR_MODEL)
    if failure.kind in ("timeout", "network"):
        return "retry", "{} ({})".format(failure.detail, host)
    if failure.kind == "invalid":
        return "fail", EngineFailure("VLM_BAD_ANSWER", "视觉模型服务返回的不是 OpenAI 兼容的 JSON", EXIT_AUTH_OR_MODEL)
    status, body = failure.status, failure.body_text()
    detail = "视觉模型服务返回 HTTP {}: {}".format(status, body) if body else "视觉模型服务返回 HTTP {}".format(status)
    if status in (400, 403, 422) and _has(body, _MODERATION_MARKERS):
        return "moderated", None
    if status == 402 or (status in (403, 429) and _has(body, _QUOTA_MARKERS)):
        return "fail", EngineFailure("VLM_QUOTA", detail, EXIT_QUOTA)
    if 400 <= status < 500 and status not in (408, 409, 425, 429):
        return "fail", EngineFailure("VLM_HTTP_{}".format(status), detail, EXIT_AUTH_OR_MODEL)
    return "retry", "HTTP {}".format(status)


def _content(answer):
    """(markdown, tokens, moderated) of a chat completion answer."""
    if not isinstance(answer, dict) or not isinstance(answer.get("choices"), list) or not answer["choices"]:
        raise EngineFailure("VLM_BAD_ANSWER", "视觉模型服务的回答没有 choices", EXIT_AUTH_OR_MODEL)
    choice = answer["choices"][0] if isinstance(answer["choices"][0], dict) else {}
    message = choice.get("message") if isinstance(choice.get("message"), dict) else {}
    content = message.get("content")
    if isinstance(content, list):
        content = "".join(p.get("text", "") for p in content if isinstance(p, dict) and isinstance(p.get("text"), str))
    if not isinstance(content, str):
        content = ""
    usage = answer.get("usage") if isinstance(answer.get("usage"), dict) else {}
    tokens = usage.get("total_tokens")
    tokens = tokens if isinstance(tokens, int) and not isinstance(tokens, bool) and tokens >= 0 else 0
    return content, tokens, choice.get("finish_reason") == "content_filter"


def transcribe(config, png_path, max_tokens, on_retry):
    """Returns (markdown, total_tokens) for the page image; raises
    Moderated or EngineFailure. `on_retry(reason)` is told of each retry."""
    vlm = config.vlm
    url = endpoints.join_url(vlm.base_url, "chat/completions")
    payload = {
        "model": vlm.model,
        "temperature": 0,
        "max_tokens": max_tokens,
        "messages": [
            {"role": "system", "content": PROMPT},
            {"role": "user", "content": [
                {"type": "text", "text": "请逐字转录这一页。"},
                {"type": "image_url", "image_url": {"url": image_data_url(png_path)}},
            ]},
        ],
    }
    host = endpoints.url_host(vlm.base_url)
    tokens_spent = 0
    for attempt in range(ATTEMPTS):
        try:
            answer = endpoints.post_json(url, payload, vlm.api_key, REQUEST_TIMEOUT_SECONDS)
        except endpoints.HttpFailure as failure:
            verdict, value = _judge(failure, host)
            if verdict == "moderated":
                raise Moderated()
            if verdict == "fail":
                raise value
            if attempt + 1 == ATTEMPTS:
                if failure.kind == "status" and failure.status == 429:
                    raise EngineFailure("VLM_RATE_LIMITED", "视觉模型服务持续限流（HTTP 429）", EXIT_NETWORK)
                raise EngineFailure("VLM_NETWORK", "视觉模型服务不可达: {}".format(value), EXIT_NETWORK)
            on_retry(value)
            time.sleep(RETRY_PAUSES_SECONDS[min(attempt, len(RETRY_PAUSES_SECONDS) - 1)])
            continue
        content, tokens, filtered = _content(answer)
        tokens_spent += tokens
        if filtered:
            raise Moderated()
        return content, tokens_spent
    raise AssertionError("unreachable")
