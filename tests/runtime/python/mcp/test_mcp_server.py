"""mcp_server over stdio: the JSON-RPC exchange, the access rule read on
every call, redaction of every text of a redacted case (search included),
failing closed without an enabled map entry, and a real MCP client (the
official TypeScript SDK) driving the server as an AI client would."""

import hashlib
import json
import os
import shutil
import subprocess
import unittest

from support import CHILD_TIMEOUT_SECONDS, PYTHON, REPO, RUNTIME, Vault

PEER = REPO / "tests" / "mcp" / "sdk"

# The redacted case's originals and aliases, with the other ways the case
# writes a Latin name (letter case, full width); none may reach a client.
LATIN_VARIANTS = "JOHN SMITH signed; john smith paid. Ｊｏｈｎ Ｓｍｉｔｈ"
ORIGINALS = ["张三", "小张", "李四", "110101199003071234",
             "John Smith", "JOHN SMITH", "john smith", "Ｊｏｈｎ Ｓｍｉｔｈ", "Smith", "SMITH", "smith", "Ｓｍｉｔｈ"]
REDACTED_ENTRIES = [
    ("r1", "person", "张三", ["小张"], "[人物_AB23]", 1),
    ("r2", "person", "李四", [], "[人物_CD45]", 1),
    ("r3", "id_number", "110101199003071234", [], "[证件号_EF67]", 1),
    ("r4", "person", "John Smith", [], "[PERSON_JK23]", 1),
]


def make_vault(test):
    v = Vault(test)
    rows = [("c_open", "甲公司诉乙公司合同纠纷", "byok", 1, 0), ("c_off", "未开放案", "byok", 0, 0),
            ("c_local", "本地案", "local_only", 1, 0), ("c_red", "张三诉李四借款纠纷", "saas", 1, 1),
            ("c_norules", "王五诉赵六案", "byok", 1, 1)]
    for n, (case_id, name, level, enabled, redact) in enumerate(rows):
        v.execute("INSERT INTO cases (id, name, security_level, mcp_enabled, mcp_redact, created_at) "
                  "VALUES (?, ?, ?, ?, ?, ?)", (case_id, name, level, enabled, redact, "2026-01-0{} 00:00:00".format(n + 1)))
    v.add_document("d_open", "c_open", title="借款合同", pages=[
        ["封面"], ["2023年3月5日，原告与被告签订借款合同，约定借款10万元。", "利率 100%_年"]])
    # The engine's note on how page 1 was read holds a searched word; it is
    # not the evidence and no search finds it.
    v.execute("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, section_key, content_text) "
              "VALUES ('d_open_note', 'c_open', 'd_open', 'd_open_p1', 9, 'layout_overview', '借款合同 文字层直接提取')")
    for case_id in ("c_off", "c_local"):
        v.add_document("d_" + case_id, case_id, title="秘密材料", pages=[["借款合同 秘密内容"]])
    v.add_document("d_red", "c_red", title="张三身份证复印件", pages=[
        ["借款人张三（小张）向出借人李四借款十万元。", "身份证号110101199003071234，李四签字。"], [LATIN_VARIANTS]])
    v.add_document("d_norules", "c_norules", title="王五的借条", pages=[["王五向赵六借款"]])
    for entry_id, category, original, aliases, token, enabled in REDACTED_ENTRIES:
        v.execute("INSERT INTO case_redaction_entries (id, case_id, category, original_text, aliases_json, token, "
                  "enabled) VALUES (?, 'c_red', ?, ?, ?, ?, ?)",
                  (entry_id, category, original, json.dumps(aliases, ensure_ascii=False), token, enabled))
    v.execute("INSERT INTO case_redaction_entries (id, case_id, category, original_text, token, enabled) "
              "VALUES ('r9', 'c_norules', 'person', '王五', '[人物_GH89]', 0)")
    return v


def server_argv(vault):
    return [PYTHON, str(vault.root / "core" / "mcp_server.py"), "--db", str(vault.db)]


def env():
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONUTF8": "1", "PYTHONIOENCODING": "utf-8",
            "PYTHONDONTWRITEBYTECODE": "1"}


def rpc(msg_id, method, params=None):
    msg = {"jsonrpc": "2.0", "id": msg_id, "method": method}
    if params is not None:
        msg["params"] = params
    return json.dumps(msg, ensure_ascii=False)


def call(msg_id, name, **arguments):
    return rpc(msg_id, "tools/call", {"name": name, "arguments": arguments})


def run_session(vault, lines):
    """(answers by id, raw stdout lines, stderr, exit code) of one server
    run fed `lines` then the end of input."""
    raw = b"".join((line if isinstance(line, bytes) else line.encode("utf-8")) + b"\n" for line in lines)
    proc = subprocess.run(server_argv(vault), cwd=vault.root, env=env(), input=raw, capture_output=True,
                          timeout=CHILD_TIMEOUT_SECONDS)
    out = proc.stdout.decode("utf-8")
    answers = {}
    for line in out.splitlines():
        msg = json.loads(line)
        for m in msg if isinstance(msg, list) else [msg]:
            answers[m.get("id")] = m
    return answers, out.splitlines(), proc.stderr.decode("utf-8", "replace"), proc.returncode


def tool_payload(answer):
    """(isError, the text or the JSON it holds) of a tools/call answer."""
    result = answer["result"]
    text = result["content"][0]["text"]
    return result["isError"], (text if result["isError"] else json.loads(text))


class ProtocolTest(unittest.TestCase):
    def test_each_message_gets_its_answer_and_the_end_of_input_exits_0(self):
        vault = make_vault(self)
        lines = [
            rpc(1, "initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                  "clientInfo": {"name": "t", "version": "1"}}),
            '{"jsonrpc":"2.0","method":"notifications/initialized"}',
            "plain log text, not JSON",
            b"\xff\xfe not UTF-8",
            "42",
            rpc(2, "ping"),
            rpc(3, "tools/list", {}),
            rpc("s-4", "no/such/method"),
            rpc(5, "tools/call", {"name": "no_such_tool", "arguments": {}}),
            rpc(6, "tools/call", {"name": "list_cases", "arguments": []}),
            rpc(7, "tools/list", []),
            '{"jsonrpc":"2.0","id":{"x":1},"method":"ping"}',
            '{"jsonrpc":"1.0","id":8,"method":"ping"}',
            '[{"jsonrpc":"2.0","id":9,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/cancelled"}]',
            "[]",
            '{"jsonrpc":"2.0","id":10,"result":{}}',
            call(11, "list_cases"),
        ]
        answers, out_lines, stderr, code = run_session(vault, lines)
        self.assertEqual(code, 0)
        self.assertEqual(stderr, "")
        init = answers[1]["result"]
        self.assertEqual(init["protocolVersion"], "2025-03-26")
        self.assertIn("tools", init["capabilities"])
        self.assertEqual(init["serverInfo"], {"name": "kestrelmound", "version": "0.6.6"})
        self.assertEqual(answers[2]["result"], {})
        self.assertEqual([t["name"] for t in answers[3]["result"]["tools"]],
                         ["list_cases", "list_documents", "search_case", "read_page"])
        for t in answers[3]["result"]["tools"]:
            self.assertEqual(t["inputSchema"]["type"], "object")
        codes = {k: answers[k]["error"]["code"] for k in ("s-4", 5, 6, 7, 8)}
        self.assertEqual(codes, {"s-4": -32601, 5: -32602, 6: -32602, 7: -32602, 8: -32600})
        self.assertEqual(answers[None]["error"]["code"], -32600)  # the bad id and the empty batch
        self.assertEqual(answers[9]["result"], {})
        self.assertEqual(answers[11]["result"]["isError"], False)
        # One line per answer (the batch is one line; the bare 42 is an
        # invalid request, as over HTTP), none for the rest.
        self.assertEqual(len(out_lines), 13)
        self.assertNotIn(10, answers)

    def test_a_missing_database_is_a_tool_failure_not_a_crash(self):
        vault = make_vault(self)
        os.remove(vault.db)
        answers, _, stderr, code = run_session(vault, [call(1, "list_cases"), rpc(2, "ping")])
        is_error, text = tool_payload(answers[1])
        self.assertTrue(is_error)
        self.assertTrue(text.startswith("无法打开案件数据库"), text)
        self.assertEqual(answers[2]["result"], {})
        self.assertEqual((code, stderr), (0, ""))
        self.assertFalse(vault.db.exists())


class AccessTest(unittest.TestCase):
    def test_only_cases_open_to_mcp_are_listed_or_answer(self):
        vault = make_vault(self)
        before = hashlib.sha256(vault.db.read_bytes()).hexdigest()
        lines = [call(1, "list_cases")]
        n = 2
        for case_id in ("c_off", "c_local", "nope", "c_open' OR '1'='1"):
            lines += [call(n, "list_documents", case_id=case_id),
                      call(n + 1, "search_case", case_id=case_id, query="借款合同"),
                      call(n + 2, "read_page", case_id=case_id, doc_id="d_" + case_id, page_no=1)]
            n += 3
        answers, _, stderr, code = run_session(vault, lines)
        _, listed = tool_payload(answers[1])
        self.assertEqual([c["id"] for c in listed["cases"]], ["c_open", "c_red", "c_norules"])
        self.assertEqual(listed["cases"][0], {"id": "c_open", "name": "甲公司诉乙公司合同纠纷", "doc_count": 1,
                                              "page_count": 2, "mcp_redact": False, "redaction_rules_count": 0,
                                              "redaction_status": "off"})
        for k in range(2, n):
            is_error, text = tool_payload(answers[k])
            self.assertTrue(is_error, answers[k])
            self.assertTrue(text.startswith("案件不存在或未开放 MCP 访问"), text)
            self.assertNotIn("秘密", text)
        self.assertEqual((code, stderr), (0, ""))
        self.assertEqual(hashlib.sha256(vault.db.read_bytes()).hexdigest(), before)

    def test_a_case_switched_off_stops_answering_at_once(self):
        vault = make_vault(self)
        proc = subprocess.Popen(server_argv(vault), cwd=vault.root, env=env(), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(proc.kill)

        def ask(msg_id, line):
            proc.stdin.write(line.encode("utf-8") + b"\n")
            proc.stdin.flush()
            answer = json.loads(proc.stdout.readline())
            self.assertEqual(answer["id"], msg_id)
            return tool_payload(answer)

        search = lambda i: call(i, "search_case", case_id="c_open", query="借款合同")  # noqa: E731
        self.assertFalse(ask(1, search(1))[0])
        changes = [("UPDATE cases SET mcp_enabled = 0 WHERE id = 'c_open'", True),
                   ("UPDATE cases SET mcp_enabled = 1 WHERE id = 'c_open'", False),
                   ("UPDATE cases SET security_level = 'local_only' WHERE id = 'c_open'", True)]
        for i, (sql, refused) in enumerate(changes, start=2):
            vault.execute(sql)
            with self.subTest(sql):
                self.assertEqual(ask(i, search(i))[0], refused)
                listed = ask(100 + i, call(100 + i, "list_cases"))[1]
                self.assertEqual("c_open" in [c["id"] for c in listed["cases"]], not refused)
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=CHILD_TIMEOUT_SECONDS), 0)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stdout.close()
        proc.stderr.close()


class ToolTest(unittest.TestCase):
    def test_the_tools_read_an_open_case(self):
        vault = make_vault(self)
        answers, _, _, _ = run_session(vault, [
            call(1, "list_documents", case_id="c_open"),
            call(2, "search_case", case_id="c_open", query="签订 借款合同"),
            call(3, "search_case", case_id="c_open", query="100%_"),
            call(4, "search_case", case_id="c_open", query='NEAR(借款 合同) "*"'),
            call(5, "read_page", case_id="c_open", doc_id="d_open", page_no=2),
            call(6, "read_page", case_id="c_open", doc_id="d_open", page_no=9),
            call(7, "read_page", case_id="c_open", doc_id="d_open", page_no=True),
            call(8, "search_case", case_id="c_open", query="借款", limit=0),
            call(9, "search_case", case_id="c_open", query="借款", limit=500),
            call(10, "search_case", case_id="c_open"),
            call(11, "list_documents", case_id=""),
            call(12, "read_page", case_id="c_open", doc_id="d_open", page_no=2 ** 64),
            call(13, "read_page", case_id="c_open", doc_id="d_open", page_no=-(2 ** 64)),
            call(14, "read_page", case_id="c_open", doc_id="d_open", page_no=1),
        ])
        self.assertEqual(tool_payload(answers[1])[1], {"case_id": "c_open", "documents": [
            {"id": "d_open", "title": "借款合同", "doc_type": "other", "page_count": 2}]})
        hits = tool_payload(answers[2])[1]["hits"]
        self.assertEqual([(h["doc_id"], h["page_no"], h["doc_title"]) for h in hits], [("d_open", 2, "借款合同")])
        self.assertIn("签订借款合同", hits[0]["snippet"])
        self.assertEqual(len(tool_payload(answers[3])[1]["hits"]), 1)   # LIKE wildcards taken literally
        self.assertEqual(tool_payload(answers[4])[1]["hits"], [])       # index syntax is data
        self.assertEqual(tool_payload(answers[5])[1]["text"],
                         "2023年3月5日，原告与被告签订借款合同，约定借款10万元。\n利率 100%_年")
        self.assertEqual(len(tool_payload(answers[9])[1]["hits"]), 1)   # the limit is capped, not refused
        self.assertEqual(tool_payload(answers[14])[1]["text"], "封面")   # the layout note is not page text
        refusals = {k: tool_payload(answers[k]) for k in (6, 7, 8, 10, 11, 12, 13)}
        self.assertEqual({k: v[0] for k, v in refusals.items()}, {k: True for k in refusals})
        self.assertEqual(refusals[6][1], "本案没有这一页: d_open 第 9 页")
        self.assertEqual(refusals[7][1], "参数 page_no 必须是整数")
        self.assertEqual(refusals[8][1], "参数 limit 必须是正整数")
        self.assertEqual(refusals[10][1], "参数 query 必须是非空文本")
        self.assertEqual(refusals[12][1], "本案没有这一页: d_open 第 {} 页".format(2 ** 64))


class RedactionTest(unittest.TestCase):
    def test_a_redacted_case_sends_tokens_only_and_searches_the_redacted_text(self):
        vault = make_vault(self)
        queries = {"张三": 0, "小张": 0, "李四借款": 0, "110101199003071234": 0, "张": 0,
                   "[人物_AB23]": 1, "[人物_CD45]签字": 1, "）向出借人[人物_CD45]": 1, "借款": 1, "证件号": 1,
                   "smith": 0, "SMITH": 0, "Ｓｍｉｔｈ": 0, "signed": 1, "[PERSON_JK23]": 1}
        lines = [call(1, "list_cases"), call(2, "list_documents", case_id="c_red"),
                 call(3, "read_page", case_id="c_red", doc_id="d_red", page_no=1),
                 call(4, "read_page", case_id="c_red", doc_id="d_red", page_no=2)]
        for n, q in enumerate(queries, start=10):
            lines.append(call(n, "search_case", case_id="c_red", query=q))
        answers, out_lines, stderr, code = run_session(vault, lines)
        wire = "\n".join(out_lines)
        for original in ORIGINALS:
            self.assertNotIn(original, wire)
            self.assertNotIn(json.dumps(original)[1:-1], wire)
        red = [c for c in tool_payload(answers[1])[1]["cases"] if c["id"] == "c_red"][0]
        self.assertEqual(red, {"id": "c_red", "name": "[人物_AB23]诉[人物_CD45]借款纠纷", "doc_count": 1, "page_count": 2,
                               "mcp_redact": True, "redaction_rules_count": 4, "redaction_status": "active"})
        self.assertEqual(tool_payload(answers[2])[1]["documents"][0]["title"], "[人物_AB23]身份证复印件")
        self.assertEqual(tool_payload(answers[3])[1]["text"],
                         "借款人[人物_AB23]（[人物_AB23]）向出借人[人物_CD45]借款十万元。\n身份证号[证件号_EF67]，[人物_CD45]签字。")
        self.assertEqual(tool_payload(answers[4])[1]["text"],
                         "[PERSON_JK23] signed; [PERSON_JK23] paid. [PERSON_JK23]")
        for n, (q, expected) in enumerate(queries.items(), start=10):
            with self.subTest(q):
                is_error, payload = tool_payload(answers[n])
                self.assertFalse(is_error)
                self.assertEqual(len(payload["hits"]), expected, payload)
        self.assertEqual((code, stderr), (0, ""))

    def test_a_name_wrapped_over_a_line_or_a_block_seam_is_replaced_as_the_bundle_replaces_it(self):
        import sys
        sys.path.insert(0, str(RUNTIME))
        from core.redaction import Redactor
        vault = make_vault(self)
        vault.execute("INSERT INTO cases (id, name, security_level, mcp_enabled, mcp_redact) "
                      "VALUES ('c_wrap', '情况说明', 'byok', 1, 1)")
        # A scan keeps its lines: the name wraps inside a block, and from
        # one block into the next; the page's layout note is no evidence.
        blocks = ["情况说明：经办人为被告李\n四本人，", "原告张", "三对材料无异议。"]
        vault.add_document("d_wrap", "c_wrap", title="情况说明扫描", pages=[blocks])
        vault.execute("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, section_key, content_text) "
                      "VALUES ('d_wrap_note', 'c_wrap', 'd_wrap', 'd_wrap_p1', 9, 'layout_overview', "
                      "'扫描页：本机高精度 OCR')")
        entries = [{"id": "w1", "category": "person", "original_text": "李四", "aliases": [], "token": "[人物_LS44]",
                    "enabled": True}, {"id": "w2", "category": "person", "original_text": "张三", "aliases": [],
                                       "token": "[人物_ZS33]", "enabled": True}]
        for e in entries:
            vault.execute("INSERT INTO case_redaction_entries (id, case_id, category, original_text, token) "
                          "VALUES (?, 'c_wrap', 'person', ?, ?)", (e["id"], e["original_text"], e["token"]))
        bundle = Redactor(entries).redact_blocks(blocks)
        # The name's one token where it begins; its rest leaves the line
        # (or the block) it ran into.
        self.assertEqual(bundle, ["情况说明：经办人为被告[人物_LS44]\n本人，", "原告[人物_ZS33]", "对材料无异议。"])
        queries = [("经办人", [bundle[0]]), ("材料", [bundle[2]]), ("三对", []), ("四本人", []), ("本人", [bundle[0]])]
        lines = [call(1, "read_page", case_id="c_wrap", doc_id="d_wrap", page_no=1)]
        lines += [call(n, "search_case", case_id="c_wrap", query=q) for n, (q, _hits) in enumerate(queries, start=2)]
        answers, out_lines, stderr, code = run_session(vault, lines)
        self.assertEqual(tool_payload(answers[1])[1]["text"], "\n".join(bundle))
        for n, (q, snippets) in enumerate(queries, start=2):
            with self.subTest(q):
                self.assertEqual([h["snippet"] for h in tool_payload(answers[n])[1]["hits"]], snippets)
        wire = "\n".join(out_lines)
        for piece in ("李\\n四", "四本人", "三对", "张三", "OCR"):
            self.assertNotIn(piece, wire)
        self.assertEqual((code, stderr), (0, ""))

    def test_a_query_holding_a_replaced_name_never_reaches_the_database(self):
        # Its cost would otherwise grow with how often the name occurs.
        import sys
        sys.path.insert(0, str(RUNTIME))
        from core.case_reading import open_case_db, search_blocks
        from core.mcp_server import load_view
        vault = make_vault(self)
        conn = open_case_db(str(vault.db))
        self.addCleanup(conn.close)
        view = load_view(conn, "c_red")
        statements = []
        conn.set_trace_callback(statements.append)
        cases = [("借款人张三", 0), ("小张", 0), ("JOHN smith", 0), ("Ｊｏｈｎ Ｓｍｉｔｈ signed", 0),
                 ("借款 李四", 0), ("借款", 1), ("[人物_AB23]", 1)]
        for query, hits in cases:
            with self.subTest(query):
                statements.clear()
                self.assertEqual(len(search_blocks(conn, "c_red", query, 10, 200, view)), hits)
                self.assertEqual(bool(statements), hits > 0, statements)

    def test_a_change_to_the_map_is_seen_by_the_next_call(self):
        # The view of a case's map is kept between calls while the map is
        # unchanged; any change to an enabled entry's texts, a new entry or
        # a disabled one is read by the next call.
        import sys
        sys.path.insert(0, str(RUNTIME))
        from core.case_reading import open_case_db
        from core.mcp_server import load_view
        vault = make_vault(self)
        conn = open_case_db(str(vault.db))
        self.addCleanup(conn.close)
        text = "借款人张三、小张、出借人李四与王五"
        first = load_view(conn, "c_red")
        self.assertIs(load_view(conn, "c_red"), first)
        self.assertEqual(first.text(text), "借款人[人物_AB23]、[人物_AB23]、出借人[人物_CD45]与王五")
        changes = [("UPDATE case_redaction_entries SET aliases_json = '[]' WHERE case_id = 'c_red' AND original_text = '张三'",
                    "借款人[人物_AB23]、小张、出借人[人物_CD45]与王五"),
                   ("INSERT INTO case_redaction_entries (id, case_id, category, original_text, token) "
                    "VALUES ('r_new', 'c_red', 'person', '王五', '[人物_WW55]')",
                    "借款人[人物_AB23]、小张、出借人[人物_CD45]与[人物_WW55]"),
                   ("UPDATE case_redaction_entries SET enabled = 0 WHERE case_id = 'c_red' AND original_text = '李四'",
                    "借款人[人物_AB23]、小张、出借人李四与[人物_WW55]")]
        for statement, seen in changes:
            with self.subTest(statement):
                vault.execute(statement)
                self.assertEqual(load_view(conn, "c_red").text(text), seen)

    def test_the_views_made_at_start_serve_the_calls_while_the_map_holds(self):
        # The server makes the redacted cases' views on a thread as it
        # starts: a call uses the one made, and reads a map changed since.
        import sys
        sys.path.insert(0, str(RUNTIME))
        from core import mcp_server
        from core.case_reading import open_case_db
        vault = make_vault(self)
        mcp_server._VIEWS.clear()
        self.addCleanup(mcp_server._VIEWS.clear)
        mcp_server.preload_views(str(vault.db))
        self.assertEqual(sorted(mcp_server._VIEWS), ["c_norules", "c_red"])
        conn = open_case_db(str(vault.db))
        self.addCleanup(conn.close)
        made = mcp_server._VIEWS["c_red"][1]
        self.assertIs(mcp_server.load_view(conn, "c_red"), made)
        vault.execute("INSERT INTO case_redaction_entries (id, case_id, category, original_text, token) "
                      "VALUES ('r_new', 'c_red', 'person', '王五', '[人物_WW55]')")
        self.assertEqual(mcp_server.load_view(conn, "c_red").text("王五与张三"), "[人物_WW55]与[人物_AB23]")
        # A database it cannot open leaves the views to the calls.
        mcp_server._VIEWS.clear()
        mcp_server.preload_views(str(vault.root / "missing.db"))
        self.assertEqual(mcp_server._VIEWS, {})

    def test_a_redacted_case_without_an_enabled_entry_answers_nothing(self):
        vault = make_vault(self)
        answers, out_lines, _, _ = run_session(vault, [
            call(1, "list_cases"), call(2, "list_documents", case_id="c_norules"),
            call(3, "search_case", case_id="c_norules", query="借款"),
            call(4, "read_page", case_id="c_norules", doc_id="d_norules", page_no=1)])
        wire = "\n".join(out_lines)
        for text in ("王五", "赵六", "借条"):
            self.assertNotIn(text, wire)
        case = [c for c in tool_payload(answers[1])[1]["cases"] if c["id"] == "c_norules"][0]
        self.assertEqual((case["redaction_status"], case["redaction_rules_count"]), ("no_rules", 0))
        for k in (2, 3, 4):
            self.assertEqual(tool_payload(answers[k]),
                             (True, "本案已开启 MCP 脱敏，但脱敏对照表中没有启用的条目，暂不提供本案内容"))


@unittest.skipUnless(shutil.which("node"), "node is needed for the SDK peer")
class SdkPeerTest(unittest.TestCase):
    """The official TypeScript SDK as the client, started from the launch an
    AI client's entry carries."""

    def test_the_sdk_lists_tools_and_calls_each_over_stdio(self):
        self.assertTrue((PEER / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir(),
                        "run `make setup` (npm ci in tests/mcp/sdk)")
        vault = make_vault(self)
        calls = [{"name": "list_cases", "arguments": {}}]
        for case_id, doc_id, page_no in (("c_open", "d_open", 2), ("c_red", "d_red", 1)):
            calls += [{"name": "list_documents", "arguments": {"case_id": case_id}},
                      {"name": "search_case", "arguments": {"case_id": case_id, "query": "借款"}},
                      {"name": "read_page", "arguments": {"case_id": case_id, "doc_id": doc_id, "page_no": page_no}}]
        calls.append({"name": "search_case", "arguments": {"case_id": "c_red", "query": "张三"}})
        calls.append({"name": "read_page", "arguments": {"case_id": "c_local", "doc_id": "d_c_local", "page_no": 1}})
        plan = {"transport": "stdio", "command": PYTHON, "args": server_argv(vault)[1:], "cwd": str(vault.root), "calls": calls}
        proc = subprocess.run(["node", str(PEER / "peer.mjs"), json.dumps(plan, ensure_ascii=False)],
                              cwd=PEER, capture_output=True, timeout=CHILD_TIMEOUT_SECONDS)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode("utf-8", "replace"))
        transcript = json.loads(proc.stdout.decode("utf-8"))
        self.assertEqual(transcript["server"], {"name": "kestrelmound", "version": "0.6.6"})
        self.assertEqual(transcript["tools"], ["list_cases", "list_documents", "search_case", "read_page"])
        results = transcript["results"]
        self.assertEqual([r["isError"] for r in results], [False] * 8 + [True])
        payloads = [json.loads(r["content"][0]["text"]) for r in results[:8]]
        self.assertEqual([c["id"] for c in payloads[0]["cases"]], ["c_open", "c_red", "c_norules"])
        self.assertEqual(len(payloads[2]["hits"]), 1)
        self.assertIn("签订借款合同", payloads[3]["text"])
        self.assertEqual(payloads[7]["hits"], [])
        # Everything the client received about the redacted case: tokens only.
        redacted = json.dumps([payloads[0]["cases"][1]] + payloads[4:8], ensure_ascii=False)
        self.assertIn("[人物_AB23]", redacted)
        for original in ORIGINALS:
            self.assertNotIn(original, redacted)
        self.assertEqual(transcript["stderr"], "")


if __name__ == "__main__":
    unittest.main()
