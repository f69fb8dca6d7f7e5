"""Suggestions that cite the case: the pages an utterance shares the most
with, the excerpts the local model is shown, and citations that can only
ever be pages that were found."""

import http.server
import json
import os
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "resources", "runtime"))
from core import court_enrich  # noqa: E402
from live.test_live_worker import Recorder  # noqa: E402
from support import Vault  # noqa: E402

CASE = "case_1"
UTTERANCE = "我方从未收到借款合同约定的第二笔款项"


def seeded_vault(test):
    v = Vault(test)
    v.add_case(CASE)
    v.add_case("case_2")
    v.add_document("d_loan", CASE, title="借款合同", pages=[
        ["甲乙双方协商一致，订立本合同。"],
        ["第四条 出借人应于签约后三日内支付第一笔款项。", "借款合同约定的第二笔款项于2023年5月1日前支付。"],
    ])
    v.add_document("d_bank", CASE, title="银行流水", pages=[["2023年3月2日 转账 50,000.00 元 第一笔款项"]])
    v.add_document("d_other", "case_2", title="他案合同", pages=[["借款合同约定的第二笔款项"]])
    v.execute("UPDATE documents SET evidence_no = '证据3' WHERE id = 'd_loan'")
    return v


class Evidence(unittest.TestCase):
    def test_the_pages_sharing_the_most_come_first_with_their_shared_run(self):
        v = seeded_vault(self)
        pages = court_enrich.CaseEvidence(str(v.db), CASE).find(UTTERANCE)
        self.assertEqual([(p["doc_id"], p["page_no"]) for p in pages][:1], [("d_loan", 2)])
        self.assertNotIn("d_other", [p["doc_id"] for p in pages])
        top = pages[0]
        self.assertEqual(top["term"], "借款合同约定的第二笔款项")
        self.assertEqual(top["exhibit_tag"], "证据3")
        self.assertIn("借款合同约定的第二笔款项", top["excerpt"])

    def test_a_page_sharing_one_common_word_is_no_evidence(self):
        v = seeded_vault(self)
        v.add_document("d_notes", CASE, title="证人笔录", pages=[["The witness may step down after cross examination."]])
        v.add_document("d_claim", CASE, title="起诉状", pages=[["Statement of claim: the loan of 80000 yuan."]])
        pages = court_enrich.CaseEvidence(str(v.db), CASE).find("the witness may step down")
        self.assertEqual([p["doc_id"] for p in pages], ["d_notes"])

    def test_a_long_utterance_finds_the_page_of_one_of_its_clauses(self):
        v = seeded_vault(self)
        v.add_document("d_receipt", CASE, title="收条", pages=[["今收到第二笔款项人民币五万元整。"]])
        v.add_document("d_minutes", CASE, title="会议纪要", pages=[["审判长宣布本案继续审理。"]])
        said = ("审判长，关于被告刚才的陈述我方有不同意见，我方当庭再次强调，双方约定分两期付款，"
                "被告主张已经支付第二笔款项人民币五万元，但是至今没有提交任何转账凭证或者收款收据，这一点请法庭注意")
        pages = court_enrich.CaseEvidence(str(v.db), CASE).find(said)
        found = [p["doc_id"] for p in pages]
        self.assertIn("d_receipt", found)
        # Two common runs apart are still nothing.
        self.assertNotIn("d_minutes", found)
        # Nor are a few common English words in a row.
        v.add_document("d_claim", CASE, title="起诉状", pages=[["Statement of claim: the loan of the plaintiff."]])
        said = ("the witness told us that most of the money was paid back in cash before the second "
                "instalment fell due according to the receipts")
        self.assertEqual(court_enrich.CaseEvidence(str(v.db), CASE).find(said), [])

    def test_nothing_to_find_is_no_pages(self):
        v = seeded_vault(self)
        cases = [(str(v.db), CASE, "好"), (str(v.db), CASE, "，。！"), (str(v.db), "", UTTERANCE),
                 (str(v.db) + ".missing", CASE, UTTERANCE)]
        for db, case_id, text in cases:
            with self.subTest(db=db, case_id=case_id, text=text):
                self.assertEqual(court_enrich.CaseEvidence(db, case_id).find(text), [])

    def test_words_and_numbers_are_searched_first_and_runs_spread_over_the_utterance(self):
        self.assertEqual(court_enrich.search_terms("借款合同 of Smith, 2023年"), ["smith", "2023", "借款合", "款合同"])
        self.assertEqual(court_enrich.search_terms("甲" * 500), ["甲甲甲"])
        long = "".join(chr(0x4e00 + i) for i in range(300)) + "流水号TX20230501889"
        terms = court_enrich.search_terms(long)
        self.assertEqual(len(terms), court_enrich.MAX_TERMS)
        self.assertEqual(terms[0], "tx20230501889")
        self.assertIn("水号", "".join(terms[-3:]))  # the utterance's end is searched too

    def test_a_page_that_holds_the_utterance_beats_many_weak_blocks(self):
        v = seeded_vault(self)
        v.add_document("d_plea", CASE, title="起诉状", pages=[["被告应向原告支付借款。"] * 30])
        v.add_document("d_receipt", CASE, title="收条", pages=[["今收到被告向原告支付的第二笔款项人民币五万元。"]])
        v.add_document("d_hidden", CASE, title="无关材料", pages=[["被告向原告支付的第二笔款项人民币五万元"]])
        v.execute("UPDATE documents SET entity_scope_status = 'excluded' WHERE id = 'd_hidden'")
        pages = court_enrich.CaseEvidence(str(v.db), CASE).find("被告向原告支付的第二笔款项人民币五万元")
        self.assertEqual(pages[0]["doc_id"], "d_receipt")
        self.assertEqual(pages[0]["term"], "被告向原告支付的第二笔款项人民币五万元")
        # A document the lawyer excluded from the case is never shown.
        self.assertNotIn("d_hidden", [p["doc_id"] for p in pages])


class Suggestions(unittest.TestCase):
    def serve(self, content):
        requests = []

        class Model(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                requests.append(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
                body = json.dumps({"choices": [{"message": {"content": content}}]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Model)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return "http://127.0.0.1:%d/v1" % server.server_address[1], requests

    def enrich(self, content, mode="court", text=UTTERANCE):
        v = seeded_vault(self)
        url, requests = self.serve(content)
        out = Recorder()
        enricher = court_enrich.Enricher(url, "local-model", out, mode=mode,
                                         evidence=court_enrich.CaseEvidence(str(v.db), CASE))
        enricher.submit("utt_4", text, ["张三"])
        enricher.drain(10)
        return out.events, requests

    def test_a_suggestion_cites_only_pages_that_were_found(self):
        answer = {"corrected_text": "我方从未收到《借款合同》约定的第二笔款项。",
                  "suggestion": "出示证据3第2页，指出第二笔款项的约定付款期限。", "basis": [1, 1, 9, 0, True, "2"]}
        events, requests = self.enrich(json.dumps(answer, ensure_ascii=False))
        self.assertEqual(events, [{
            "event": "utterance_enriched", "utterance_id": "utt_4",
            "corrected_text": "我方从未收到《借款合同》约定的第二笔款项。",
            "response_suggestion": {"text": "出示证据3第2页，指出第二笔款项的约定付款期限。", "basisRefs": [{
                "docId": "d_loan", "docTitle": "借款合同", "pageNo": 2, "exhibitTag": "证据3",
                "highlightTerm": "借款合同约定的第二笔款项"}]},
        }])
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0]["model"], "local-model")
        system, user = requests[0]["messages"][0]["content"], requests[0]["messages"][1]["content"]
        self.assertIn("回应建议", system)
        self.assertIn("发言：" + UTTERANCE, user)
        self.assertIn("本案专有名词：张三", user)
        self.assertIn("[1] 证据3 《借款合同》第2页：", user)
        self.assertNotIn("他案合同", user)

    def test_answers_that_suggest_nothing(self):
        cases = [
            # No suggestion: citations are dropped with it.
            ('{"corrected_text": "已更正。", "suggestion": "", "basis": [1]}', "已更正。", {"text": "", "basisRefs": []}),
            # An empty correction keeps the line as heard.
            ('{"corrected_text": "  ", "suggestion": "核实收款记录", "basis": []}', UTTERANCE,
             {"text": "核实收款记录", "basisRefs": []}),
            ('```json\n{"corrected_text": "甲", "basis": "1"}\n```', "甲", {"text": "", "basisRefs": []}),
        ]
        for content, corrected, suggestion in cases:
            with self.subTest(content=content):
                events, _ = self.enrich(content, mode="meeting")
                self.assertEqual([(e["corrected_text"], e["response_suggestion"]) for e in events],
                                 [(corrected, suggestion)])

    def test_an_answer_that_is_no_json_changes_nothing(self):
        events, requests = self.enrich("The line reads fine.")
        self.assertEqual(len(requests), 1)
        self.assertEqual(events, [])

    def test_a_line_of_our_own_side_is_only_corrected(self):
        v = seeded_vault(self)
        url, requests = self.serve('{"corrected_text": "我方认可。", "suggestion": "回应", "basis": [1]}')
        out = Recorder()
        enricher = court_enrich.Enricher(url, "m", out, evidence=court_enrich.CaseEvidence(str(v.db), CASE))
        enricher.submit("utt_1", UTTERANCE, [], own_side=True)
        enricher.drain(10)
        self.assertEqual([(e["corrected_text"], e["response_suggestion"]) for e in out.events],
                         [("我方认可。", {"text": "", "basisRefs": []})])
        self.assertIn(court_enrich.OWN_SIDE_NOTE, requests[0]["messages"][1]["content"])

    def test_only_a_plain_loopback_address_is_contacted(self):
        cases = [
            ("http://127.0.0.1:8080/v1", True), ("http://localhost:11434/v1", True), ("http://[::1]:5/v1", True),
            ("http://127.3.2.1/v1", True), ("http://x@127.0.0.1/v1", False), ("http://127.0.0.1\\@example.com/", False),
            ("http://192.0.2.1/v1", False), ("http://localhost.example.com/v1", False), ("ftp://127.0.0.1/", False),
            ("http://[::1%25lo]:11434/v1", False),
        ]
        for url, allowed in cases:
            with self.subTest(url=url):
                out = Recorder()
                court_enrich.Enricher(url, "m", out)
                self.assertEqual(out.events == [], allowed, out.events)

    def test_the_meeting_prompt_asks_for_points_to_verify(self):
        _, requests = self.enrich('{"corrected_text": "x"}', mode="meeting", text="好的")
        self.assertIn("核实提示", requests[0]["messages"][0]["content"])
        self.assertIn("卷宗摘录：（无相关页面）", requests[0]["messages"][1]["content"])


if __name__ == "__main__":
    unittest.main()
