"""The case chat agent, run by the back end as
`python -m core.chat_agent --config-stdin` with the vault as working folder.

It reads the chat configuration document from standard input, then talks to
the routed model (the document's `vlm` route, and nothing else) for a
bounded number of rounds, letting it search the case and read its pages
through two tools. Standard output carries one JSON object per line:
`skill_activated`, `delta`, `reasoning_delta`, `tool_call`, `tool_result`,
and last `done` or `error`. The exit code means nothing to the back end.

Nothing written anywhere holds the configuration or the key: every line is
masked with the model probe's rule before it is printed, since an endpoint
may quote what it was sent. The case database is opened read-only, every
value is bound, and `read_page` reads only documents of the given case.
"""

import http.client
import json
import sqlite3
import sys
import time
import urllib.error
import urllib.request

from core.case_reading import open_case_db, search_blocks
from core.case_reading import read_page as read_case_page
from core.common import CliError
from core.llm_client import (MAX_ANSWER_BYTES, READ_PIECE_BYTES, REQUEST_TIMEOUT_SECONDS, ModelError, _Deadline,
                             _opener, _reason, check_endpoint)
from core.model_probe import mask_secrets, register_secret

# Model requests per answer at most; the last one offers no tools, so the
# model has to answer with what it has read.
MAX_ROUNDS = 4
# Hits one search returns to the model.
SEARCH_LIMIT = 8
# Characters of a hit's text shown to the model.
SNIPPET_CHARS = 160
# Characters of one page given to the model.
PAGE_CHARS = 6000

SKILL_TITLES = {
    "complaint": "起诉状起草",
    "defense": "答辩状起草",
    "evidence_catalog": "证据目录整理",
    "cross_exam": "质证意见起草",
    "attorney_opinion": "代理意见起草",
    "trial_outline": "庭审提纲起草",
    "lawyer_letter": "律师函起草",
    "legal_opinion": "法律意见书起草",
}
DEFAULT_SKILL_TITLE = "文书起草"

TOOLS = [
    {"type": "function", "function": {
        "name": "search_case",
        "description": "在本案卷宗全文中检索关键词，返回命中的文档、页码和片段。多个词用空格分开。",
        "parameters": {"type": "object", "properties": {"query": {"type": "string"}}, "required": ["query"]}}},
    {"type": "function", "function": {
        "name": "read_page",
        "description": "读取本案某份文档某一页的全文。",
        "parameters": {"type": "object", "properties": {
            "doc_id": {"type": "string"}, "page_no": {"type": "integer"}}, "required": ["doc_id", "page_no"]}}},
]


class AgentError(Exception):
    """A failure that ends the answer with its one-line text."""


def emit(obj):
    sys.stdout.write(json.dumps(mask_secrets(obj), ensure_ascii=False) + "\n")
    sys.stdout.flush()


def _text(value):
    return value if isinstance(value, str) else ""


# ---------------------------------------------------------------------------
# The case database

def search_case(conn, case_id, query):
    """Hits of `query` in the case, by the evidence search's term rules."""
    return search_blocks(conn, case_id, query, SEARCH_LIMIT, SNIPPET_CHARS)


def read_page(conn, case_id, doc_id, page_no):
    """The page's text, or None when the document is not one of the case's
    or has no such page."""
    return read_case_page(conn, case_id, doc_id, page_no, PAGE_CHARS)


# ---------------------------------------------------------------------------
# The model

class Reply:
    def __init__(self):
        self.content = ""
        self.reasoning = ""
        self.tool_calls = []
        self.total_tokens = 0
        self.cached_tokens = 0


def _usage(reply, usage):
    if not isinstance(usage, dict):
        return
    total = usage.get("total_tokens")
    if isinstance(total, int) and not isinstance(total, bool) and total >= 0:
        reply.total_tokens = total
    details = usage.get("prompt_tokens_details")
    cached = details.get("cached_tokens") if isinstance(details, dict) else usage.get("prompt_cache_hit_tokens")
    if isinstance(cached, int) and not isinstance(cached, bool) and cached >= 0:
        reply.cached_tokens = cached


def _merge_tool_deltas(calls, deltas):
    for d in deltas if isinstance(deltas, list) else []:
        if not isinstance(d, dict):
            continue
        index = d.get("index") if isinstance(d.get("index"), int) else len(calls)
        while len(calls) <= index:
            calls.append({"id": "", "name": "", "arguments": ""})
        call = calls[index]
        call["id"] = call["id"] or _text(d.get("id"))
        fn = d.get("function") if isinstance(d.get("function"), dict) else {}
        call["name"] += _text(fn.get("name"))
        call["arguments"] += _text(fn.get("arguments"))


def _read_stream(resp, reply, deadline):
    """Server-sent events of a streaming answer: pieces are printed as they come."""
    size = 0
    for raw in resp:
        size += len(raw)
        if size > MAX_ANSWER_BYTES:
            raise ModelError("模型回答过大")
        line = raw.decode("utf-8", "replace").strip()
        if not line.startswith("data:"):
            continue
        data = line[5:].strip()
        if data == "[DONE]":
            break
        try:
            chunk = json.loads(data)
        except ValueError:
            continue
        if not isinstance(chunk, dict):
            continue
        _usage(reply, chunk.get("usage"))
        choices = chunk.get("choices")
        if not isinstance(choices, list) or not choices or not isinstance(choices[0], dict):
            continue
        delta = choices[0].get("delta") if isinstance(choices[0].get("delta"), dict) else {}
        piece = _text(delta.get("reasoning_content"))
        if piece:
            reply.reasoning += piece
            emit({"event": "reasoning_delta", "content": piece})
        piece = _text(delta.get("content"))
        if piece:
            reply.content += piece
            emit({"event": "delta", "content": piece})
        _merge_tool_deltas(reply.tool_calls, delta.get("tool_calls"))
    if deadline.passed():
        raise ModelError("模型请求超时")


def _read_whole(resp, reply, deadline):
    parts, size = [], 0
    while True:
        piece = resp.read1(READ_PIECE_BYTES)
        if not piece:
            break
        parts.append(piece)
        size += len(piece)
        if size > MAX_ANSWER_BYTES:
            raise ModelError("模型回答过大")
    if deadline.passed():
        raise ModelError("模型请求超时")
    try:
        answer = json.loads(b"".join(parts).decode("utf-8", "replace"))
        message = answer["choices"][0]["message"]
        if not isinstance(message, dict):
            raise TypeError
    except (ValueError, KeyError, IndexError, TypeError):
        raise ModelError("模型接口的回答不是聊天补全格式")
    _usage(reply, answer.get("usage"))
    reply.reasoning = _text(message.get("reasoning_content"))
    reply.content = _text(message.get("content"))
    for call in message.get("tool_calls") or []:
        if isinstance(call, dict) and isinstance(call.get("function"), dict):
            fn = call["function"]
            args = fn.get("arguments")
            reply.tool_calls.append({"id": _text(call.get("id")), "name": _text(fn.get("name")),
                                     "arguments": args if isinstance(args, str) else json.dumps(args or {})})
    if reply.reasoning:
        emit({"event": "reasoning_delta", "content": reply.reasoning})
    if reply.content:
        emit({"event": "delta", "content": reply.content})


def chat_round(vlm, messages, with_tools, thinking):
    body = {"model": vlm["model"], "messages": messages, "stream": True, "temperature": 0.2}
    if with_tools:
        body["tools"] = TOOLS
    if thinking == "enabled":
        body["thinking"] = {"type": "enabled"}
    headers = {"Content-Type": "application/json", "Accept": "text/event-stream, application/json"}
    key = vlm["api_key"].strip()
    if key:
        if any(ord(c) < 0x20 or ord(c) == 0x7F for c in key):
            raise ModelError("API Key 含有无效字符，请在设置中重新填写")
        headers["Authorization"] = "Bearer " + key
    url = vlm["base_url"].rstrip("/") + "/chat/completions"
    data = json.dumps(body, ensure_ascii=False).encode("utf-8")
    deadline = _Deadline(REQUEST_TIMEOUT_SECONDS)
    reply = Reply()
    try:
        req = urllib.request.Request(url, data=data, headers=headers, method="POST")
        with _opener(url, deadline).open(req, timeout=REQUEST_TIMEOUT_SECONDS) as resp:
            if (resp.headers.get("Content-Type") or "").startswith("text/event-stream"):
                _read_stream(resp, reply, deadline)
            else:
                _read_whole(resp, reply, deadline)
    except urllib.error.HTTPError as e:
        # The body is named only by its start, and masked like every line.
        try:
            detail = " ".join(e.read(400).decode("utf-8", "replace").split())[:200]
        except (OSError, http.client.HTTPException):
            detail = ""
        raise ModelError("HTTP {}{}".format(e.code, ": " + detail if detail else ""))
    except (urllib.error.URLError, http.client.HTTPException, OSError) as e:
        reason = e.reason if isinstance(e, urllib.error.URLError) else e
        if deadline.passed() or isinstance(reason, TimeoutError):
            raise ModelError("模型请求超时")
        raise ModelError("无法连接模型接口: {}".format(_reason(reason, url)))
    except ValueError as e:
        raise ModelError("模型地址无效: {}".format(_reason(e)))
    finally:
        deadline.cancel()
    return reply


# ---------------------------------------------------------------------------
# One answer

def system_prompt(doc):
    profile = doc.get("lawyer_profile") if isinstance(doc.get("lawyer_profile"), dict) else {}
    lines = [
        "你是律师的案件助手，只依据本案卷宗回答。先用 search_case 检索，再用 read_page 阅读相关页，"
        "回答中注明所依据的文档和页码；卷宗中没有的内容如实说明。",
        "案件编号: {}".format(_text(doc.get("case_id"))),
    ]
    if _text(doc.get("current_doc_id")):
        lines.append("律师正在阅读文档 {} 第 {} 页。".format(doc["current_doc_id"], doc.get("current_page_no")))
    if _text(profile.get("lawyer_name")):
        lines.append("律师: {} {}".format(profile.get("lawyer_name"), _text(profile.get("law_firm_cn"))))
    lang = _text(doc.get("ui_lang")).strip()
    if lang and not lang.startswith("zh"):
        lines.append("Answer in the language with code {}.".format(lang))
    return "\n".join(lines)


class Citations:
    """Pages the answer rests on, each once: read ones first, then hits; a
    hit page that is read later counts as read."""

    def __init__(self):
        self.read, self.hit = [], []

    def _find(self, target, key):
        return next((c for c in target if (c["doc_id"], c["page_no"]) == key), None)

    def add(self, target, doc_id, doc_title, page_no, label):
        key = (doc_id, page_no)
        if self._find(self.read, key):
            return
        earlier = self._find(self.hit, key)
        if earlier:
            if target is self.hit:
                return
            self.hit.remove(earlier)
        target.append({"doc_id": doc_id, "doc_title": doc_title, "page_no": page_no, "label": label})

    def all(self):
        return self.read + self.hit


def run_tool(conn, case_id, name, args, citations):
    """Returns (the result given to the model, the summary shown)."""
    if name == "search_case":
        hits = search_case(conn, case_id, _text(args.get("query")))
        for h in hits:
            citations.add(citations.hit, h["doc_id"], h["doc_title"], h["page_no"], "检索命中")
        return {"hits": hits}, "{} 处命中".format(len(hits))
    if name == "read_page":
        page_no = args.get("page_no")
        if isinstance(page_no, str) and page_no.strip().lstrip("-").isdigit():
            page_no = int(page_no)
        if not isinstance(page_no, int) or isinstance(page_no, bool):
            return {"error": "page_no 必须是整数"}, "页码无效"
        page = read_page(conn, case_id, _text(args.get("doc_id")), page_no)
        if page is None:
            return {"error": "本案没有这一页"}, "未找到该页"
        citations.add(citations.read, page["doc_id"], page["doc_title"], page_no, "已阅读")
        return page, "已读取第 {} 页（{} 字）".format(page_no, len(page["text"]))
    return {"error": "未知工具: " + name}, "未知工具"


def answer(doc, started):
    vlm = doc.get("vlm") if isinstance(doc.get("vlm"), dict) else {}
    vlm = {k: _text(vlm.get(k)) for k in ("api_key", "base_url", "model", "provider")}
    register_secret(vlm["api_key"])
    kind = _text(doc.get("deliverable_kind")).strip()
    if kind:
        emit({"event": "skill_activated", "deliverable_kind": kind,
              "skill_title": SKILL_TITLES.get(kind, DEFAULT_SKILL_TITLE)})
    if not vlm["base_url"].strip() or not vlm["model"].strip():
        raise AgentError("模型配置不完整: 缺少模型地址或模型名称")
    vlm["base_url"] = vlm["base_url"].strip()
    try:
        check_endpoint(vlm["base_url"], _text(doc.get("security_level")))
    except CliError as e:
        raise AgentError(str(e))
    case_id = _text(doc.get("case_id"))
    try:
        conn = open_case_db(_text(doc.get("db_path")))
        conn.execute("SELECT 1 FROM cases LIMIT 1").fetchall()
    except sqlite3.Error as e:
        raise AgentError("无法打开案件数据库: {}".format(e))

    messages = [{"role": "system", "content": system_prompt(doc)}]
    for m in doc.get("messages") or []:
        if isinstance(m, dict):
            messages.append({"role": _text(m.get("role")) or "user", "content": _text(m.get("content"))})
    citations, traces = Citations(), []
    total_tokens = cached_tokens = 0
    reasoning = ""
    thinking = _text(doc.get("thinking"))
    for round_no in range(1, MAX_ROUNDS + 1):
        try:
            reply = chat_round(vlm, messages, round_no < MAX_ROUNDS, thinking)
        except ModelError as e:
            raise AgentError("模型请求失败: {}".format(e))
        total_tokens += reply.total_tokens
        cached_tokens += reply.cached_tokens
        reasoning += reply.reasoning
        calls = [c for c in reply.tool_calls if c["name"]]
        if not calls:
            emit({"event": "done", "content": reply.content, "reasoning": reasoning or None,
                  "citations": citations.all(), "tool_traces": traces,
                  "usage": {"total_tokens": total_tokens, "cached_tokens": cached_tokens},
                  "elapsed_ms": int((time.monotonic() - started) * 1000)})
            return
        messages.append({"role": "assistant", "content": reply.content or None, "tool_calls": [
            {"id": c["id"] or "call_{}_{}".format(round_no, i), "type": "function",
             "function": {"name": c["name"], "arguments": c["arguments"] or "{}"}} for i, c in enumerate(calls)]})
        for i, c in enumerate(calls):
            call_id = messages[-1]["tool_calls"][i]["id"]
            args_text = c["arguments"] or "{}"
            emit({"event": "tool_call", "round": round_no, "tool": c["name"], "args": args_text})
            try:
                args = json.loads(args_text)
            except ValueError:
                args = None
            if not isinstance(args, dict):
                result, summary = {"error": "参数不是 JSON 对象"}, "参数无效"
            else:
                try:
                    result, summary = run_tool(conn, case_id, c["name"], args, citations)
                except sqlite3.Error as e:
                    result, summary = {"error": "查询失败"}, "查询失败: {}".format(e)
            emit({"event": "tool_result", "round": round_no, "tool": c["name"], "summary": summary})
            traces.append({"round": round_no, "tool": c["name"], "args": args_text, "summary": summary})
            messages.append({"role": "tool", "tool_call_id": call_id,
                             "content": json.dumps(result, ensure_ascii=False)})


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    started = time.monotonic()
    if "--config-stdin" not in argv:
        emit({"event": "error", "message": "对话引擎需要 --config-stdin"})
        return 0
    # All of the input before any network call.
    raw = sys.stdin.buffer.read()
    try:
        doc = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        doc = None
    if not isinstance(doc, dict):
        # The document is never quoted: it holds the key.
        emit({"event": "error", "message": "对话配置不是有效的 JSON 对象"})
        return 0
    try:
        answer(doc, started)
    except AgentError as e:
        emit({"event": "error", "message": str(e)})
    except Exception as e:  # noqa: BLE001 - a traceback could quote the request
        emit({"event": "error", "message": "对话引擎内部错误: {}".format(type(e).__name__)})
    return 0


if __name__ == "__main__":
    sys.exit(main())
