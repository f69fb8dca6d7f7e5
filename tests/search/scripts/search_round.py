#!/usr/bin/python3
"""A lawyer's search round through the browser host: start
`kestrelmound --serve` on a fresh home, import a small Chinese text file,
extract its facts with the rules, then search the evidence as the search view
does (mode "hybrid", limit 0) for a three-character term, a two-character term
and a mixed query, read the timeline and the vector-index status, then build
the local vectors and search again: the same queries fuse both rankings, and
a query no block holds word for word is found by meaning. Exits 0 when every
step answers as expected; otherwise prints the step and exits 1.

usage: search_round.py <program> <scratch folder>
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support"))
from serve_host import Failed, expect, run_round  # noqa: E402

SCRATCH = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
WORK = os.path.join(SCRATCH, "work")
# One long paragraph, so at least one snippet is a window of the text.
FILLER = "双方确认上述事实无误，" * 30
EVIDENCE = ("借款合同\n"
            "2024年3月5日，原告张三与被告李四签订借款合同，约定借款本金人民币50000元，年利率百分之六。\n"
            "被告逾期未还款的，应按日万分之五支付违约金。" + FILLER + "逾期利息另行计算。\n"
            "2024年6月1日，原告张三向被告李四转账人民币50000元。\n")
# (query, its lexical label, a text every snippet shows)
QUERIES = (("违约金", "fts5_trigram", "违约金"),
           ("利息", "exact_substring_short_cjk", "利息"),
           ("违约金 利息", "fts5_trigram+like", "违约金"))


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def search(invoke, case_id, query):
    return invoke("search_evidence", {"caseId": case_id, "query": query, "mode": "hybrid", "docId": None,
                                      "sectionKey": None, "limit": 0})


def search_round(invoke, events):
    case = invoke("create_case", {"name": "张三诉李四民间借贷纠纷", "caseNumber": None, "securityLevel": "local_only",
                                  "practiceArea": "civil", "clientSide": "plaintiff", "filingProfile": None,
                                  "sourceDir": None, "groupName": None, "trialStage": None,
                                  "trialStageSource": None, "clientPartyRole": ""})
    case_id = case["id"]
    write(os.path.join(WORK, "借款合同.txt"), EVIDENCE)
    job = invoke("start_import_pdf", {"req": {"case_id": case_id, "pdf_path": os.path.join(WORK, "借款合同.txt"),
                                              "pages": None, "replace": None}})
    _, done = events.wait_for(lambda name, p: name == "import-progress" and p["job_id"] == job
                              and p["stage"] == "batch_completed")
    expect("imported", done["message"], "批量任务结束：成功 1 / 1 份，失败 0 份。")
    job = invoke("start_case_analysis", {"req": {"case_id": case_id, "action": "extract_rules", "thinking": None}})
    final = events.wait_for(lambda name, p: name == "analysis-event" and p["job_id"] == job
                            and p["stage"] in ("completed", "failed", "cancelled"))[1]
    expect("extraction ends", final["stage"], "completed")

    for query, mode, must in QUERIES:
        result = search(invoke, case_id, query)
        expect(query + " mode", result["effective_mode"], mode)
        expect(query + " query", result["query"], query)
        expect(query + " counted", result["total_hits"], len(result["hits"]))
        expect(query + " found", len(result["hits"]) >= 1, True)
        for hit in result["hits"]:
            expect(query + " hit is lexical", hit["match_source"], "lexical")
            expect(query + " snippet shows the term", must in hit["snippet"], True)
            expect(query + " snippet length", len(hit["snippet"]) <= 182, True)
            expect(query + " hit names its page", hit["seq_page_num"] is not None and hit["doc_id"] is not None,
                   True)
    long_hit = search(invoke, case_id, "逾期利息")["hits"][0]
    expect("a long block is cut around the term", long_hit["snippet"].startswith("…"), True)
    expect("nothing for an absent term", search(invoke, case_id, "不存在的词语")["hits"], [])
    expect("an empty query", search(invoke, case_id, "  ")["effective_mode"], "fts5_trigram")

    timeline = invoke("get_case_timeline", {"caseId": case_id, "eventType": None, "personName": None})
    expect("timeline is a list", isinstance(timeline, list), True)
    for event in timeline:
        expect("event record", list(event)[:3], ["id", "event_date_raw", "event_date_sort"])
    named = invoke("get_case_timeline", {"caseId": case_id, "eventType": "all", "personName": "张三"})
    expect("person filter keeps a subset", len(named) <= len(timeline), True)

    status = invoke("get_embedding_status", {"caseId": case_id})
    expect("status keys", list(status), ["case_id", "active_model", "dimensions", "indexed_blocks", "total_blocks"])
    expect("status case", status["case_id"], case_id)
    expect("status counts the text blocks", status["total_blocks"] >= 1, True)

    built = invoke("rebuild_case_embeddings", {"req": {"case_id": case_id, "provider": "local_builtin"}})
    expect("vectors built", built["indexed_blocks"], status["total_blocks"])
    for query in QUERIES:
        result = search(invoke, case_id, query[0])
        expect(query[0] + " fused", result["effective_mode"], "hybrid_rrf")
        both = [h for h in result["hits"] if h["match_source"] == "both"]
        expect(query[0] + " found by both sides", len(both) >= 1, True)
        expect(query[0] + " vector score", all(h["semantic_score"] >= 0.16 for h in both), True)
    meaning = search(invoke, case_id, "借款合同的违约金")
    expect("no block holds the phrase", meaning["effective_mode"], "hybrid_rrf")
    expect("found by meaning", [h["match_source"] for h in meaning["hits"]][:1], ["semantic"])
    expect("a vector hit has no bm25", meaning["hits"][0]["bm25_score"], None)
    expect("a vector hit has its snippet", len(meaning["hits"][0]["snippet"]) >= 1, True)


def main(argv):
    return run_round(argv, search_round, timeout=120, with_events=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
