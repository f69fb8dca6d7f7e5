#!/usr/bin/python3
"""The offline mirror through the browser host: start `kestrelmound --serve`,
create a case on a real project folder (with a pipe in it), take a mirror
along with `sync_case_offline_mirror`, work in it, bring the work home with
`sync_mirror_back_to_source`, see `release_case_offline_mirror` refuse while
an exported court document exists only in the mirror and then delete it,
and move the case with `relocate_case_source_dir`. Exits 0 when every step
answers as expected; otherwise prints the step and exits 1.

usage: mirror_round.py <program> <scratch folder>
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support"))
from serve_host import Failed, expect, run_round  # noqa: E402

SCRATCH = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
WORK = os.path.join(SCRATCH, "work")
PROJECT = os.path.join(WORK, "项目")
MIRROR = os.path.join(WORK, "镜像")
MOVED = os.path.join(WORK, "新项目")
RESULT_KEYS = ["copied_files", "unchanged_files", "skipped_cloud_only", "pushed_to_source", "pulled_from_source",
               "conflict_renamed", "copied_bytes", "case_summary", "status"]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def refused(invoke, command, args):
    try:
        invoke(command, args)
    except Failed as e:
        return str(e)
    raise Failed(command + " was not refused")


def mirror_round(invoke):
    write(os.path.join(PROJECT, "证据", "合同.pdf"), b"contract")
    write(os.path.join(PROJECT, "起诉状.docx"), b"claim")
    os.mkfifo(os.path.join(PROJECT, "pipe.pdf"))
    created = invoke("create_case", {"name": "买卖合同纠纷", "caseNumber": None, "securityLevel": "byok",
                                     "practiceArea": "general", "clientSide": "na", "filingProfile": None,
                                     "sourceDir": PROJECT, "groupName": None, "trialStage": None,
                                     "trialStageSource": None, "clientPartyRole": ""})
    case_id = created["id"]

    taken = invoke("sync_case_offline_mirror", {"caseId": case_id, "customMirrorDir": MIRROR})
    expect("result keys", list(taken), RESULT_KEYS)
    expect("first mirror", (taken["copied_files"], taken["pulled_from_source"], taken["copied_bytes"],
                            taken["case_summary"]["local_mirror_dir"], taken["status"]["unsynced_local_files"]),
           (2, 2, 13, os.path.realpath(MIRROR), 0))
    again = invoke("sync_case_offline_mirror", {"caseId": case_id, "customMirrorDir": None})
    expect("refresh", (again["copied_files"], again["unchanged_files"]), (0, 2))

    # Offline work: a new file, an edit that also changed at the office, a
    # court document exported into the mirror, a pipe.
    write(os.path.join(MIRROR, "笔录.docx"), b"offline notes")
    write(os.path.join(MIRROR, "证据", "合同.pdf"), b"mirror edit")
    write(os.path.join(PROJECT, "证据", "合同.pdf"), b"office edit")
    write(os.path.join(MIRROR, "隼丘交付", "答辩状.docx"), b"court document")
    os.mkfifo(os.path.join(MIRROR, "pipe2.pdf"))
    expect("release with unsynced work",
           refused(invoke, "release_case_offline_mirror", {"caseId": case_id}),
           "release_case_offline_mirror answered an error: 检测到本机离线镜像中有 2 份外出新增或修改的文件尚未同步回原项目"
           "文件夹（NAS）。请先连接原目录点击「回所同步」，以免误删新材料。")

    back = invoke("sync_mirror_back_to_source", {"caseId": case_id})
    expect("sync back", (back["pushed_to_source"], back["conflict_renamed"], back["status"]["unsynced_local_files"]),
           (2, 1, 0))
    expect("office edit kept", read(os.path.join(PROJECT, "证据", "合同.pdf")), b"office edit")
    expect("mirror edit beside it", read(os.path.join(PROJECT, "证据", "合同_外出新增.pdf")), b"mirror edit")
    expect("new file home", read(os.path.join(PROJECT, "笔录.docx")), b"offline notes")

    text = refused(invoke, "release_case_offline_mirror", {"caseId": case_id})
    expect("exported document blocks", text.startswith("release_case_offline_mirror answered an error: 本机离线镜像中有 1 份文件"),
           True)
    expect("exported document kept", read(os.path.join(MIRROR, "隼丘交付", "答辩状.docx")), b"court document")
    write(os.path.join(PROJECT, "隼丘交付", "答辩状.docx"), b"court document")
    released = invoke("release_case_offline_mirror", {"caseId": case_id})
    expect("released", (released["local_mirror_dir"], os.path.exists(MIRROR)), (None, False))

    moved = invoke("relocate_case_source_dir", {"caseId": case_id, "newSourceDir": MOVED})
    expect("relocation keys", list(moved), ["case_summary", "copied_bytes", "copied_files", "new_source_dir",
                                            "skipped_cloud_only"])
    expect("relocated", (moved["new_source_dir"], moved["copied_files"], moved["case_summary"]["source_dir"]),
           (os.path.realpath(MOVED), 4, os.path.realpath(MOVED)))
    expect("old folder intact", read(os.path.join(PROJECT, "起诉状.docx")), b"claim")


def main(argv):
    os.makedirs(WORK, exist_ok=True)
    return run_round(argv, mirror_round)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
