#!/usr/bin/python3
"""A new user's round through the browser host: start `kestrelmound --serve`
on a fresh vault, then over HTTP create a case, see it listed with zero
counts, rename it, group it and delete it. Exits 0 when every step answers
as expected; otherwise prints the step and its answer and exits 1.

usage: browser_round.py <program> <scratch folder>
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support"))
from serve_host import expect, run_round  # noqa: E402

COUNTS = ("doc_count", "page_count", "block_count", "pending_count", "low_confidence_pending_count",
          "stamp_count", "finance_count", "person_count", "event_count", "anomaly_count",
          "redaction_enabled_count", "redaction_total_count")


def round_trip(invoke):
    expect("first list", invoke("list_cases"), [])
    created = invoke("create_case", {"name": "张三诉李四买卖合同纠纷", "caseNumber": None, "securityLevel": "byok",
                                     "practiceArea": "general", "clientSide": "na", "filingProfile": None,
                                     "sourceDir": None, "groupName": None, "trialStage": None,
                                     "trialStageSource": None, "clientPartyRole": ""})
    case_id = created["id"]
    listed = invoke("list_cases")
    expect("cases listed", [c["id"] for c in listed], [case_id])
    for key in COUNTS:
        expect("count " + key, listed[0][key], 0)
    expect("first key", next(iter(listed[0])), "id")

    renamed = invoke("update_case", {"caseId": case_id, "name": "张三诉李四（二审）", "securityLevel": "byok",
                                     "practiceArea": "civil", "trialStage": "second_instance"})
    expect("renamed", renamed["name"], "张三诉李四（二审）")
    expect("stage", renamed["trial_stage"], "second_instance")

    expect("group created", invoke("create_case_group", {"name": "进行中"}), ["进行中"])
    grouped = invoke("set_case_group", {"caseId": case_id, "groupName": "进行中"})
    expect("grouped", grouped["group_name"], "进行中")
    expect("groups listed", invoke("list_case_groups"), ["进行中"])
    expect("case in its group", invoke("list_cases")[0]["group_name"], "进行中")

    expect("deleted", invoke("delete_case", {"caseId": case_id}), None)
    expect("last list", invoke("list_cases"), [])


def main(argv):
    return run_round(argv, round_trip)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
