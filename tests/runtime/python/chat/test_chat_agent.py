"""chat_agent: a whole answer against a scripted endpoint (streamed and
not), the tools over a small case beside another case, and failures that
end in one error line without the key."""

import json
import os
import sqlite3
import subprocess
import sys
import unittest

from support import PYTHON, Vault

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "test_support"))
from fake_chat_model import FakeChatModel  # noqa: E402

KEY = "sk-chat-SECRET-7781"


def make_case(test):
    vault = Vault(test)
    vault.execute("INSERT INTO cases (id, name, security_level) VALUES ('c1', '甲案', 'local_only')")
    vault.execute("INSERT INTO cases (id, name, security_level) VALUES ('c2', '乙案', 'local_only')")
    vault.add_document("d1", "c1", title="借款合同", pages=[
        ["封面"], ["2023年3月5日，原告与被告签订借款合同，约定借款10万元。", "利率 100%_年"]])
    vault.add_document("d_other", "c2", title="别案材料", pages=[["借款合同 另一案件的秘密内容"]])
    return vault


def config(vault, base_url, **extra):
    doc = {"case_id": "c1", "current_doc_id": None, "current_page_no": None, "db_path": str(vault.db),
           "deliverable_kind": None, "lawyer_profile": {}, "messages": [{"content": "借款金额是多少？", "role": "user"}],
           "security_level": "local_only", "thinking": "disabled", "ui_lang": "zh",
           "vlm": {"api_key": KEY, "base_url": base_url, "model": "m", "provider": "openai"}}
    doc.update(extra)
    return doc


def run_agent(vault, doc):
    stdin = doc if isinstance(doc, bytes) else json.dumps(doc, ensure_ascii=False, sort_keys=True).encode()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONUTF8": "1", "PYTHONIOENCODING": "utf-8",
           "PYTHONDONTWRITEBYTECODE": "1"}
    proc = subprocess.run([PYTHON, "-m", "core.chat_agent", "--config-stdin"], cwd=vault.root, env=env, input=stdin,
                          capture_output=True, timeout=60)
    out, err = proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8", "replace")
    return [json.loads(line) for line in out.splitlines() if line.strip()], out + err


class AnswerTest(unittest.TestCase):
    def test_search_then_read_then_an_answer_citing_the_page(self):
        for stream in (True, False):
            with self.subTest(stream=stream):
                vault = make_case(self)
                fake = FakeChatModel(query="借款合同", stream=stream)
                self.addCleanup(fake.close)
                events, text = run_agent(vault, config(vault, fake.base_url))
                self.assertNotIn(KEY, text)
                kinds = [e["event"] for e in events]
                self.assertEqual(kinds[:4], ["tool_call", "tool_result", "tool_call", "tool_result"], kinds)
                self.assertEqual(kinds[-1], "done")
                self.assertIn("delta", kinds)
                self.assertIn("reasoning_delta", kinds)
                self.assertEqual(events[0], {"event": "tool_call", "round": 1, "tool": "search_case",
                                             "args": '{"query": "借款合同"}'})
                self.assertEqual(events[1]["summary"], "1 处命中")  # the other case's page is never a hit
                self.assertEqual(json.loads(events[2]["args"]), {"doc_id": "d1", "page_no": 2})
                self.assertEqual(events[2]["round"], 2)
                done = events[-1]
                self.assertTrue(done["content"].startswith("根据《借款合同》第2页"), done["content"])
                self.assertEqual("".join(e["content"] for e in events if e["event"] == "delta"), done["content"])
                self.assertEqual(done["citations"], [{"doc_id": "d1", "doc_title": "借款合同", "page_no": 2,
                                                      "label": "已阅读"}])
                self.assertEqual([(t["round"], t["tool"]) for t in done["tool_traces"]],
                                 [(1, "search_case"), (2, "read_page")])
                self.assertEqual(done["usage"], {"total_tokens": 30, "cached_tokens": 6})
                self.assertIsInstance(done["elapsed_ms"], int)
                # Only the routed endpoint, with the key as its bearer token.
                self.assertEqual([r["path"] for r in fake.requests], ["/v1/chat/completions"] * 3)
                self.assertTrue(all(r["auth"] == "Bearer " + KEY for r in fake.requests))

    def test_a_deliverable_kind_activates_its_skill_first(self):
        vault = make_case(self)
        fake = FakeChatModel(query="不存在的词语")
        self.addCleanup(fake.close)
        events, _ = run_agent(vault, config(vault, fake.base_url, deliverable_kind="complaint"))
        self.assertEqual(events[0], {"event": "skill_activated", "deliverable_kind": "complaint",
                                     "skill_title": "起诉状起草"})
        self.assertEqual(events[-1]["event"], "done")
        self.assertEqual(events[-1]["citations"], [])

    def test_failures_are_one_error_line_without_the_key(self):
        vault = make_case(self)
        refusing = FakeChatModel(status=401)
        self.addCleanup(refusing.close)
        cases = [
            ("endpoint quoting the key", config(vault, refusing.base_url), "模型请求失败: HTTP 401: "),
            ("endpoint outside the level", config(vault, "http://203.0.113.5/v1"), "案件密级 local_only 不允许"),
            ("no model", config(vault, refusing.base_url, vlm={"api_key": KEY, "base_url": refusing.base_url}),
             "模型配置不完整"),
            ("not JSON", b'{"vlm":{"api_key":"' + KEY.encode() + b'"', "对话配置不是有效的 JSON 对象"),
            ("missing database", config(vault, refusing.base_url, db_path=str(vault.tmp / "none.db")),
             "无法打开案件数据库"),
        ]
        for name, doc, start in cases:
            with self.subTest(name):
                events, text = run_agent(vault, doc)
                self.assertNotIn(KEY, text)
                self.assertEqual(len(events), 1, events)
                self.assertEqual(events[0]["event"], "error")
                self.assertTrue(events[0]["message"].startswith(start), events[0]["message"])
        self.assertIn("••••", run_agent(vault, config(vault, refusing.base_url))[0][0]["message"])
        # Only the first case reached the endpoint.
        self.assertEqual(len(refusing.requests), 2)


class ToolTest(unittest.TestCase):
    def setUp(self):
        import core.chat_agent as agent
        self.agent = agent
        self.vault = make_case(self)
        self.conn = agent.open_case_db(str(self.vault.db))
        self.addCleanup(self.conn.close)

    def test_search_terms_reach_the_index_as_data(self):
        cases = [
            ("借款合同", [("d1", 2)]),
            ("借款", [("d1", 2)]),              # two characters: LIKE
            ('"签订借款"', [("d1", 2)]),         # a quoted phrase
            ("100%_", [("d1", 2)]),             # LIKE wildcards taken literally
            ("1_0", []),
            ('借款" OR "封面', []),              # quotes cut terms; both must match
            ("NEAR(借款 合同)", []),
            ("*", []),
            ("   ", []),
            ("秘密内容", []),                    # another case's page
        ]
        for query, expected in cases:
            with self.subTest(query):
                hits = self.agent.search_case(self.conn, "c1", query)
                self.assertEqual([(h["doc_id"], h["page_no"]) for h in hits], expected)

    def test_read_page_reads_only_the_cases_own_documents(self):
        citations = self.agent.Citations()
        cases = [
            ({"doc_id": "d1", "page_no": 2}, "已读取第 2 页（"),
            ({"doc_id": "d1", "page_no": "2"}, "已读取第 2 页（"),
            ({"doc_id": "d_other", "page_no": 1}, "未找到该页"),
            ({"doc_id": "d1", "page_no": 9}, "未找到该页"),
            ({"doc_id": "d1", "page_no": 1.5}, "页码无效"),
            ({"doc_id": "x' OR '1'='1", "page_no": 1}, "未找到该页"),
        ]
        for args, summary in cases:
            with self.subTest(args):
                result, got = self.agent.run_tool(self.conn, "c1", "read_page", args, citations)
                self.assertTrue(got.startswith(summary), got)
                self.assertNotIn("秘密", json.dumps(result, ensure_ascii=False))
        self.assertEqual([(c["doc_id"], c["page_no"]) for c in citations.all()], [("d1", 2)])

    def test_the_database_is_opened_read_only(self):
        with self.assertRaises(sqlite3.OperationalError):
            self.conn.execute("DELETE FROM blocks")


if __name__ == "__main__":
    unittest.main()
