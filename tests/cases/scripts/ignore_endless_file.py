#!/usr/bin/python3
"""Ignoring a file that never ends, through the browser host: start
`kestrelmound --serve` on a fresh vault, create a case, then ask
`ignore_case_files` to ignore /proc/self/pagemap (reports size 0, reads on
for ever). Exits 0 when the call answers within the bound and lists the
item, hashed as the empty file it reported; otherwise prints the step and
exits 1.

usage: ignore_endless_file.py <program> <scratch folder>
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support"))
from serve_host import expect, run_round  # noqa: E402

# Generous: the call has nothing real to hash; only a read that never ends
# runs into it.
ANSWER_BOUND_S = 30
EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def ignore_endless(invoke):
    created = invoke("create_case", {"name": "忽略测试", "caseNumber": None, "securityLevel": "byok",
                                     "practiceArea": "general", "clientSide": "na", "filingProfile": None,
                                     "sourceDir": None, "groupName": None, "trialStage": None,
                                     "trialStageSource": None, "clientPartyRole": ""})
    listed = invoke("ignore_case_files", {"caseId": created["id"], "items": [
        {"file_hash": "", "file_name": "", "file_path": "/proc/self/pagemap"}]})
    expect("ignored", [(i["file_name"], i["file_path"], i["file_hash"]) for i in listed],
           [("pagemap", "/proc/self/pagemap", EMPTY_SHA256)])
    expect("still answering", len(invoke("list_cases")), 1)


if __name__ == "__main__":
    sys.exit(run_round(sys.argv, ignore_endless, timeout=ANSWER_BOUND_S))
