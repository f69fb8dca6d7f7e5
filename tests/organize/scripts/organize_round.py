#!/usr/bin/python3
"""A new user's dossier round through the browser host: start
`kestrelmound --serve` on a fresh home, import three text files into a case
(one of them two documents bound together), have the bundle cut in two by
the rules and apply it, propose a filing, export the dossier into numbered
folders, audit that folder as complete, export again over a file the lawyer
put there (kept and reported), and save and read back a semantic plan. Every
child is our real `core.cli`. Exits 0 when every step answers as expected;
otherwise prints the step and exits 1.

usage: organize_round.py <program> <scratch folder>
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support"))
from serve_host import expect, run_round, new_case  # noqa: E402

SCRATCH = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
WORK = os.path.join(SCRATCH, "work")
TARGET = os.path.join(SCRATCH, "卷宗导出")

# A page of the text engine is 80 lines: the bundle's second document opens page 2.
FILES = {
    "授权委托书.txt": "授权委托书\n委托人张三委托李律师为诉讼代理人。\n",
    "借款合同.txt": "借款合同\n甲方李四向乙方张三借款人民币五万元。\n",
    "合订材料.txt": "民事起诉状\n原告张三诉被告李四民间借贷纠纷。\n" + "事实与理由。\n" * 78
                   + "证据一 银行转账回单\n2024年3月5日转账人民币50000元。\n",
}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def organize_round(invoke, events):
    case_id = new_case(invoke, "张三诉李四民间借贷纠纷")
    for name, text in FILES.items():
        write(os.path.join(WORK, name), text)
        job = invoke("start_import_pdf", {"req": {"case_id": case_id, "pdf_path": os.path.join(WORK, name),
                                                  "pages": None, "replace": None}})
        _, done = events.wait_for(lambda n, p: n == "import-progress" and p["job_id"] == job
                                  and p["stage"] == "batch_completed")
        expect("imported " + name, done["message"], "批量任务结束：成功 1 / 1 份，失败 0 份。")

    catalogs = invoke("detect_dossier_catalogs", {"req": {"case_id": case_id, "doc_ids": None}})
    expect("no catalogue", catalogs, {"catalogs": []})
    proposal = invoke("propose_dossier_organization", {"req": {
        "case_id": case_id, "doc_ids": None, "mode": "rules", "thinking": "disabled", "use_catalog": False,
        "catalog_ids": None, "split_granularity": "document", "explicit_party": ""}})
    titles = sorted(p["suggested_title"] for p in proposal["proposals"])
    expect("the bundle is cut in two", titles, sorted(["授权委托书", "借款合同", "民事起诉状", "证据一 银行转账回单"]))
    groups = [{"title": p["suggested_title"], "doc_type": p["suggested_doc_type"], "confidence": p["confidence"],
               "page_ids": [pg["page_id"] for pg in p["pages"]], "submitting_party": "", "party_reason": "",
               "material_role": "", "evidence_no": p["evidence_no"], "bundle_parent": p["bundle_parent"]}
              for p in proposal["proposals"]]
    applied = invoke("apply_dossier_organization", {"req": {"case_id": case_id, "groups": groups}})
    expect("four documents after the apply", applied["docs_after"], 4)

    plan = invoke("propose_case_filing", {"req": {"case_id": case_id, "profile": "civil"}})
    expect("every document placed", sorted(i["target_key"] for i in plan["items"]), ["02", "03", "05", "05"])
    exported = invoke("export_case_folders", {"req": {"case_id": case_id, "target_dir": TARGET, "profile": "civil"}})
    expect("exported", (exported["status"], exported["exported_docs"]), ("ok", 4))
    audit = invoke("audit_case_folder", {"req": {"target_dir": TARGET}})
    expect("the export audits complete", audit["issue_total"], 0)

    own = os.path.join(TARGET, "05_我方证据", "借款合同.md")
    write(own, "律师自己的修改\n")
    again = invoke("export_case_folders", {"req": {"case_id": case_id, "target_dir": TARGET, "profile": "civil"}})
    # A kept file is listed; only another naming scheme's folders answer "conflicts".
    expect("the second export reports the lawyer's file",
           (again["status"], [c["path"] for c in again["conflicts"]]), ("ok", ["05_我方证据/借款合同.md"]))
    with open(own, encoding="utf-8") as f:
        expect("the lawyer's file is kept", f.read(), "律师自己的修改\n")

    expect("no saved plan yet", invoke("get_saved_semantic_plan", {"caseId": case_id}), {"plan": None})
    semantic = invoke("propose_semantic_organization", {"req": {"case_id": case_id, "mode": "rules"}})
    expect("a rule plan", (semantic["mode_used"], len(semantic["items"])), ("rules", 4))
    expect("the plan is saved", invoke("get_saved_semantic_plan", {"caseId": case_id}), {"plan": semantic})


def main(argv):
    return run_round(argv, organize_round, timeout=120, with_events=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
