"""The live worker's enrichment: each utterance, corrected by the local
language model, with a suggested reply (court) or a point to verify
(meeting) that cites pages of the case.

The pages come from the case database, read-only: those whose text shares
the most three-character runs (or words) with the utterance, ranked by the
full-text index. The model sees at most a few excerpts and names the ones
its suggestion rests on; a citation is only ever one of the pages found,
never a page the model made up. Only a loopback endpoint is contacted:
court mode sends transcripts to local servers alone.
"""

import ipaddress
import math
import queue
import re
import sqlite3
import threading
import types
import urllib.parse

from core.case_reading import fts_phrase, open_case_db
from core.llm_client import ModelError, chat_json

LLM_TIMEOUT_S = 10
# Excerpts offered to the model per utterance, and their length.
MAX_EVIDENCE_PAGES = 3
EXCERPT_CHARS = 240
# Search terms taken from one utterance at most, and the blocks read for them.
MAX_TERMS = 48
MAX_BLOCKS = 60
# A run of this many Chinese characters that the page holds as the
# utterance says it is evidence however long the utterance is (Latin text
# has no such rule: "of the" is six characters too).
CLAUSE_CHARS = 6
# A read of the case waits no longer than this for a writer.
DB_TIMEOUT_S = 2
# Corrections waiting at most; more are dropped, the lines stay as heard.
QUEUE_SIZE = 64

_CJK = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]+")
_WORD = re.compile(r"[A-Za-z0-9]{3,}")

PROMPTS = {
    "court": ("你是中国诉讼律师的庭审助手。下面是庭审中的一句实时语音识别结果，以及本案卷宗中可能相关的页面摘录。"
              "请：1. 纠正识别错误（同音字、当事人姓名、案件术语），不改变原意；"
              "2. 若这句发言需要我方回应，给出一条简短的回应建议，只依据所给摘录，并列出所依据摘录的编号；不需要回应或摘录无关时建议留空。"),
    "meeting": ("你是中国律师会见委托人的记录助手。下面是会见中的一句实时语音识别结果，以及本案卷宗中可能相关的页面摘录。"
                "请：1. 纠正识别错误（同音字、当事人姓名、案件术语），不改变原意；"
                "2. 若这句陈述需要与卷宗核实，给出一条简短的核实提示，只依据所给摘录，并列出所依据摘录的编号；无需核实或摘录无关时提示留空。"),
}
ANSWER_FORMAT = ('只回答一个 JSON 对象：{"corrected_text": "纠正后的句子", "suggestion": "建议或空字符串", '
                 '"basis": [所依据摘录的编号]}')


def search_terms(text):
    """The runs of the utterance the index can find, each once: its Latin
    words and numbers of three or more characters first (names, amounts,
    account and case numbers), then the three-character runs of its Chinese
    text; when there are more runs than fit, an even spread over the whole
    utterance."""
    words = [w.lower() for w in _WORD.findall(text)]
    runs = []
    for chunk in _CJK.findall(text):
        runs.extend(chunk[i:i + 3] for i in range(max(0, len(chunk) - 2)))
    words, runs = _unique(words), _unique(runs)
    room = max(0, MAX_TERMS - len(words))
    if len(runs) > room:
        # Both ends of the utterance and evenly between.
        runs = [runs[i * (len(runs) - 1) // max(1, room - 1)] for i in range(room)]
    return (words + runs)[:MAX_TERMS]


def _unique(items):
    seen, out = set(), []
    for t in items:
        if t not in seen:
            seen.add(t)
            out.append(t)
    return out


def shares_clause(text, page_text):
    """Whether the page holds CLAUSE_CHARS Chinese characters in a row as
    the utterance has them."""
    for chunk in _CJK.findall(text):
        for i in range(len(chunk) - CLAUSE_CHARS + 1):
            if chunk[i:i + CLAUSE_CHARS] in page_text:
                return True
    return False


def longest_shared(text, page_text, shortest=2):
    """The longest run of `text` (at least `shortest` characters) that the
    page holds, compared without regard to letter case; "" when none."""
    hay = page_text.lower()
    src = text.strip()
    low = src.lower()
    for size in range(min(len(src), 40), shortest - 1, -1):
        for i in range(0, len(src) - size + 1):
            piece = low[i:i + size]
            if piece.strip() == piece and piece in hay:
                return src[i:i + size]
    return ""


class CaseEvidence:
    """The case's pages that share the most with an utterance."""

    def __init__(self, db_path, case_id):
        self._db_path = db_path
        self._case_id = case_id
        self._conn = None

    def _connection(self):
        if self._conn is None:
            self._conn = open_case_db(self._db_path, timeout=DB_TIMEOUT_S)
        return self._conn

    def find(self, text, limit=MAX_EVIDENCE_PAGES):
        """Up to `limit` pages as {doc_id, doc_title, page_no, exhibit_tag,
        excerpt, term}, best first; none when the case cannot be read."""
        terms = search_terms(text)
        if not terms or not self._case_id:
            return []
        sql = ("SELECT b.doc_id AS doc_id, COALESCE(d.doc_title, '') AS doc_title, "
               "p.seq_page_num AS page_no, COALESCE(d.evidence_no, '') AS evidence_no, "
               "COALESCE(b.content_text, '') AS content_text, bm25(blocks_fts) AS score "
               "FROM blocks_fts JOIN blocks b ON b.rowid = blocks_fts.rowid "
               "JOIN pages p ON p.id = b.page_id JOIN documents d ON d.id = b.doc_id "
               "WHERE blocks_fts MATCH ? AND b.case_id = ? "
               "AND COALESCE(TRIM(d.entity_scope_status), '') != 'excluded' ORDER BY score, b.id LIMIT ?")
        try:
            rows = self._connection().execute(
                sql, (" OR ".join(fts_phrase(t) for t in terms), self._case_id, MAX_BLOCKS)).fetchall()
        except sqlite3.Error:
            return []
        pages = {}
        for row in rows:
            key = (row["doc_id"], row["page_no"])
            page = pages.get(key)
            if page is None:
                pages[key] = page = {"doc_id": row["doc_id"], "doc_title": row["doc_title"],
                                     "page_no": max(1, int(row["page_no"] or 1)),
                                     "exhibit_tag": row["evidence_no"].strip(), "texts": [], "score": float("inf")}
            page["texts"].append(row["content_text"])
            page["score"] = min(page["score"], row["score"])  # bm25: lower is better
        # A page is as good as how much of the utterance it holds, then as
        # its best block: many weak blocks never outrank one that says it.
        for page in pages.values():
            page["text"] = "\n".join(page.pop("texts"))
            folded = page["text"].lower()
            page["covered"] = sum(1 for t in terms if t in folded)
        # A page sharing one common run or word ("the", "的第二") with the
        # utterance is no evidence of it: a fifth of the terms, two at least,
        # or, in a long utterance, one clause said as the page has it.
        needed = max(min(2, len(terms)), math.ceil(len(terms) / 5))

        def evidence(page):
            if page["covered"] >= needed:
                return True
            return page["covered"] >= 2 and shares_clause(text, page["text"])

        ranked = sorted((p for p in pages.values() if evidence(p)),
                        key=lambda p: (-p["covered"], p["score"]))[:limit]
        out = []
        for page in ranked:
            joined = page.pop("text")
            page.pop("score")
            page.pop("covered")
            term = longest_shared(text, joined)
            at = joined.lower().find(term.lower()) if term else 0
            start = max(0, at - EXCERPT_CHARS // 3)
            page["excerpt"] = joined[start:start + EXCERPT_CHARS]
            page["term"] = term
            out.append(page)
        return out


def basis_ref(page):
    ref = {"docId": page["doc_id"], "docTitle": page["doc_title"] or "在卷证据", "pageNo": page["page_no"],
           "highlightTerm": page["term"] or None}
    if page["exhibit_tag"]:
        ref["exhibitTag"] = page["exhibit_tag"]
    return ref


OWN_SIDE_NOTE = "这句是我方（律师本人）的发言：只纠正识别错误，suggestion 留空。"


def build_prompt(mode, text, hotwords, pages, own_side=False):
    lines = ["发言：" + text]
    if own_side:
        lines.append(OWN_SIDE_NOTE)
    if hotwords:
        lines.append("本案专有名词：" + "、".join(hotwords[:50]))
    if pages:
        lines.append("卷宗摘录：")
        for n, page in enumerate(pages, 1):
            tag = page["exhibit_tag"] + " " if page["exhibit_tag"] else ""
            lines.append("[%d] %s《%s》第%d页：%s" % (n, tag, page["doc_title"] or "在卷证据", page["page_no"],
                                                   " ".join(page["excerpt"].split())))
    else:
        lines.append("卷宗摘录：（无相关页面）")
    return PROMPTS.get(mode, PROMPTS["court"]) + ANSWER_FORMAT, "\n".join(lines)


def read_answer(answer, text, pages, own_side=False):
    """(corrected text, suggestion object) from the model's JSON answer; a
    line of our own side's gets no suggestion, whatever the model says."""
    corrected = answer.get("corrected_text")
    corrected = corrected.strip() if isinstance(corrected, str) and corrected.strip() else text
    suggestion = answer.get("suggestion")
    suggestion = suggestion.strip() if isinstance(suggestion, str) and not own_side else ""
    refs = []
    basis = answer.get("basis")
    if suggestion and isinstance(basis, list):
        for n in basis:
            if isinstance(n, int) and not isinstance(n, bool) and 1 <= n <= len(pages):
                ref = basis_ref(pages[n - 1])
                if ref not in refs:
                    refs.append(ref)
    return corrected, {"text": suggestion, "basisRefs": refs}


class Enricher:
    """Corrects each utterance through a local chat-completions endpoint on
    its own thread; only loopback hosts are ever contacted."""

    def __init__(self, base_url, model, output, mode="court", evidence=None):
        self._queue = None
        host = _host(base_url)
        if not _plain_loopback(base_url):
            output.error("本地模型地址不是本机地址，已停用实时校对: " + host)
            return
        # The one model client of the case scripts: bounded by a deadline,
        # no redirect followed, no proxy for a loopback address.
        self._config = types.SimpleNamespace(model=model, base_url=base_url, api_key="")
        self._output = output
        self._mode = mode
        self._evidence = evidence
        self._queue = queue.Queue(maxsize=QUEUE_SIZE)
        self._pending = 0
        self._idle = threading.Condition()
        threading.Thread(target=self._run, name="enrich", daemon=True).start()

    def submit(self, utterance_id, text, hotwords=(), own_side=False):
        if self._queue is None:
            return
        with self._idle:
            self._pending += 1
        try:
            self._queue.put_nowait((utterance_id, text, list(hotwords), own_side))
        except queue.Full:
            self._done()

    def drain(self, timeout):
        """Waits at most `timeout` seconds for the corrections under way (the
        back end kills the worker 0.4 s after the end of the session)."""
        if self._queue is None:
            return
        with self._idle:
            self._idle.wait_for(lambda: self._pending == 0, timeout)

    def _done(self):
        with self._idle:
            self._pending -= 1
            self._idle.notify_all()

    def _run(self):
        while True:
            utterance_id, text, hotwords, own_side = self._queue.get()
            try:
                self._correct(utterance_id, text, hotwords, own_side)
            except Exception:  # noqa: BLE001 - a failed correction keeps the line as heard
                pass
            finally:
                self._done()

    def _correct(self, utterance_id, text, hotwords, own_side):
        pages = self._evidence.find(text) if self._evidence is not None else []
        system, user = build_prompt(self._mode, text, hotwords, pages, own_side)
        try:
            answer, _ = chat_json(self._config, system, user, timeout=LLM_TIMEOUT_S)
        except ModelError:
            return
        corrected, suggestion = read_answer(answer, text, pages, own_side)
        self._output.emit({
            "event": "utterance_enriched",
            "utterance_id": utterance_id,
            "corrected_text": corrected,
            "response_suggestion": suggestion,
        })


def _plain_loopback(url):
    """Whether `url` names a loopback host and nothing that could make the
    HTTP library reach another: no user part, no backslash, no IPv6 zone
    (the rest of the system does not take a zoned address for local)."""
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return False
    if "@" in parts.netloc or "\\" in url or parts.scheme not in ("http", "https"):
        return False
    host = parts.hostname or ""
    if "%" in host:
        return False
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _host(url):
    try:
        return urllib.parse.urlsplit(url).hostname or ""
    except ValueError:
        return ""
