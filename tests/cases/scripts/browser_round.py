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
from serve_host import Failed, Serve, expect  # noqa: E402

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


def run(argv, steps, timeout=60, extra_env=None, with_events=False):
    """Starts the program on the scratch folder of argv (with `extra_env` on
    top of its environment), runs steps(invoke) with every call bounded by
    `timeout` seconds (steps(invoke, events) with the program's event stream
    when `with_events`), stops the program; returns the exit code."""
    program, scratch = argv[1], argv[2]
    # A new user: an empty home, no vault or database given, so the program
    # makes its per-user vault and copies its scripts there.
    home = os.path.join(scratch, "home")
    os.makedirs(home, exist_ok=True)
    env = {"DISPLAY": None, "HOME": home, "KESTRELMOUND_VAULT_ROOT": None, "KESTRELMOUND_DB_PATH": None,
           "XDG_DATA_HOME": None}
    serve = None
    env.update(extra_env or {})
    try:
        serve = Serve(program, env, os.path.join(scratch, "server.log"))
        if with_events:
            steps(serve.invoker(timeout), serve.events())
        else:
            steps(serve.invoker(timeout))
    except Failed as e:
        print("FAILED:", e)
        return 1
    finally:
        if serve is not None:
            serve.stop()
    print("ok")
    return 0


def main(argv):
    return run(argv, round_trip)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
