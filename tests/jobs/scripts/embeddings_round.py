#!/usr/bin/python3
"""A lawyer builds the semantic index through the browser host: start
`kestrelmound --serve` on a fresh home, import a small Chinese text file into
a local_only case, build the vectors as the search panel asks ("建立语义索引":
only the case and "local_builtin"), see the index status cover every text
block, find a block by meaning, rebuild with nothing to do, and have a remote
endpoint the case's level forbids refused. Every child is our real
`core.cli`. Exits 0 when every step answers as expected; otherwise prints the
step and exits 1.

usage: embeddings_round.py <program> <scratch folder>
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support"))
from serve_host import Failed, expect, run_round, new_case, import_one  # noqa: E402

SCRATCH = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
WORK = os.path.join(SCRATCH, "work")
LOCAL = "local-legal-tfidf-256"
EVIDENCE = ("借款合同\n"
            "2024年3月5日，原告张三与被告李四签订借款合同，约定借款本金人民币50000元，年利率百分之六。\n"
            "被告逾期未还款的，应按日万分之五支付违约金。\n"
            "2024年6月1日，原告张三向被告李四转账人民币50000元。\n")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def rebuild(invoke, req):
    return invoke("rebuild_case_embeddings", {"req": req})


def embeddings_round(invoke, events):
    case_id = new_case(invoke, "张三诉李四民间借贷纠纷")
    write(os.path.join(WORK, "借款合同.txt"), EVIDENCE)
    message = import_one(invoke, events, case_id, os.path.join(WORK, "借款合同.txt"))
    expect("imported", message, "批量任务结束：成功 1 / 1 份，失败 0 份。")

    before = invoke("get_embedding_status", {"caseId": case_id})
    expect("no index yet", (before["active_model"], before["indexed_blocks"]), (None, 0))
    total = before["total_blocks"]
    expect("text blocks to index", total >= 1, True)

    built = rebuild(invoke, {"case_id": case_id, "provider": "local_builtin"})
    expect("answer keys", list(built), ["case_id", "provider", "model_id", "dimensions", "total_blocks",
                                        "indexed_blocks", "skipped_cached", "elapsed_ms"])
    expect("built", (built["case_id"], built["model_id"], built["dimensions"], built["total_blocks"],
                     built["indexed_blocks"], built["skipped_cached"]),
           (case_id, LOCAL, 256, total, total, 0))

    status = invoke("get_embedding_status", {"caseId": case_id})
    expect("status covers every block", (status["active_model"], status["dimensions"], status["indexed_blocks"],
                                         status["total_blocks"]), (LOCAL, 256, total, total))

    found = invoke("search_evidence", {"caseId": case_id, "query": "借款合同的违约金", "mode": "semantic",
                                       "docId": None, "sectionKey": None, "limit": 0})
    expect("found by meaning", len(found["hits"]) >= 1, True)
    expect("a vector hit", found["hits"][0]["match_source"], "semantic")

    again = rebuild(invoke, {"case_id": case_id, "provider": None, "model": None, "base_url": None,
                             "api_key": None, "force": None})
    expect("nothing to do", (again["indexed_blocks"], again["skipped_cached"]), (0, total))
    forced = rebuild(invoke, {"case_id": case_id, "force": True})
    expect("forced", (forced["indexed_blocks"], forced["skipped_cached"]), (total, 0))

    try:
        rebuild(invoke, {"case_id": case_id, "provider": "openai_compatible", "model": "bge-m3",
                         "base_url": "https://api.example.com/v1", "api_key": "sk-round-SECRET"})
        raise Failed("a local_only case's text was sent to a public endpoint")
    except Failed as e:
        text = str(e)
        expect("public endpoint refused", text.startswith(
            "rebuild_case_embeddings answered an error: 当前案件保密级别为「local_only」，禁止把案件文本发送到向量端点"), True)
        expect("no key in the refusal", "SECRET" in text, False)
    expect("index unchanged", invoke("get_embedding_status", {"caseId": case_id}), status)


def main(argv):
    return run_round(argv, embeddings_round, timeout=120, with_events=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
