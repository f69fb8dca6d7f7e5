#!/usr/bin/python3
"""A case's folders through the browser host: start `kestrelmound --serve`
with a recording opener program, create a case on a real project folder,
then ask `get_case_mirror_status` for no mirror, a share text, a present
mirror (with and without a valid baseline) and a missing one, and open a
document's original with `open_doc_in_system_app` after its project folder
is gone. Exits 0 when every step answers as expected; otherwise prints the
step and exits 1.

usage: case_folders_round.py <program> <scratch folder>
"""

import json
import os
import shutil
import socket
import sqlite3
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support"))
from serve_host import Failed, expect, run_round  # noqa: E402

SCRATCH = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
WORK = os.path.join(SCRATCH, "work")
PROJECT = os.path.join(WORK, "项目")
MIRROR = os.path.join(WORK, "镜像")
OPENER = os.path.join(WORK, "opener.py")
OPENED = os.path.join(WORK, "opened.json")
STATUS_KEYS = ["case_id", "source_dir", "source_online", "is_external_or_nas", "local_mirror_dir",
               "mirror_online", "mirror_synced_at", "mirror_file_count", "mirror_total_bytes",
               "unsynced_local_files"]
# The opener is started without waiting; it writes its record within this bound.
OPENER_BOUND_S = 20


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def find_db():
    for root, _, names in os.walk(os.path.join(SCRATCH, "home")):
        if "kestrelmound.db" in names:
            return os.path.join(root, "kestrelmound.db")
    raise Failed("no case database under the home folder")


def sql(statement, *args):
    with sqlite3.connect(find_db(), timeout=60) as conn:
        conn.execute(statement, args)


def wait_for_opened():
    deadline = time.monotonic() + OPENER_BOUND_S
    while time.monotonic() < deadline:
        if os.path.exists(OPENED):
            with open(OPENED, encoding="utf-8") as f:
                text = f.read()
            if text.endswith("\n"):
                return json.loads(text)
        time.sleep(0.05)
    raise Failed("the opener did not run within %d s" % OPENER_BOUND_S)


def folders_round(invoke):
    created = invoke("create_case", {"name": "买卖合同纠纷", "caseNumber": None, "securityLevel": "byok",
                                     "practiceArea": "general", "clientSide": "na", "filingProfile": None,
                                     "sourceDir": PROJECT, "groupName": None, "trialStage": None,
                                     "trialStageSource": None, "clientPartyRole": ""})
    case_id = created["id"]
    status = invoke("get_case_mirror_status", {"caseId": case_id})
    expect("status keys", list(status), STATUS_KEYS)
    expect("no mirror", (status["source_dir"], status["source_online"], status["is_external_or_nas"],
                         status["local_mirror_dir"], status["mirror_online"], status["mirror_file_count"]),
           (os.path.realpath(PROJECT), True, False, None, False, 0))

    # A mirror with two real files beside what is never counted.
    write(os.path.join(PROJECT, "证据", "合同.pdf"), b"%PDF-1.4 contract")
    write(os.path.join(MIRROR, "证据", "合同.pdf"), b"%PDF-1.4 contract")
    write(os.path.join(MIRROR, "新增.docx"), b"new")
    write(os.path.join(MIRROR, ".hidden.pdf"), b"hidden")
    write(os.path.join(MIRROR, "Thumbs.db"), b"thumbs")
    write(os.path.join(MIRROR, "_pages", "p1.png"), b"page")
    write(os.path.join(MIRROR, ".报告.pdf.icloud"), b"stub")
    os.symlink(os.path.join(MIRROR, "新增.docx"), os.path.join(MIRROR, "link.docx"))
    os.mkfifo(os.path.join(MIRROR, "pipe.pdf"))
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(os.path.join(MIRROR, "s.sock"))
    sql("UPDATE cases SET local_mirror_dir = ?, mirror_synced_at = '2026-01-02 03:04:05' WHERE id = ?",
        MIRROR, case_id)
    status = invoke("get_case_mirror_status", {"caseId": case_id})
    expect("mirror without baseline", (status["mirror_online"], status["mirror_file_count"],
                                       status["mirror_total_bytes"], status["unsynced_local_files"],
                                       status["mirror_synced_at"]),
           (True, 2, 20, 2, "2026-01-02 03:04:05"))
    st = os.stat(os.path.join(MIRROR, "证据", "合同.pdf"))
    write(os.path.join(MIRROR, ".km_mirror_baseline.json"),
          json.dumps({"files": {"证据/合同.pdf": [st.st_size, int(st.st_mtime)]}}).encode("utf-8"))
    status = invoke("get_case_mirror_status", {"caseId": case_id})
    expect("mirror with baseline", status["unsynced_local_files"], 1)

    # The original of a document whose project folder is gone: the mirror's copy.
    sql("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) VALUES ('r1', ?, ?, ?, '')",
        case_id, "合同.pdf", os.path.join(os.path.realpath(PROJECT), "证据", "合同.pdf"))
    sql("INSERT INTO documents (id, case_id, raw_file_id, doc_title) VALUES ('d1', ?, 'r1', '合同')", case_id)
    shutil.rmtree(PROJECT)
    want = os.path.realpath(os.path.join(MIRROR, "证据", "合同.pdf"))
    expect("opened path", invoke("open_doc_in_system_app", {"caseId": case_id, "docId": "d1"}), want)
    expect("opener argv", wait_for_opened(), [want])

    # A stored file outside every allowed folder is refused and opens nothing.
    os.remove(OPENED)
    write(os.path.join(SCRATCH, "outside", "secret.txt"), b"secret")
    sql("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) VALUES ('r2', ?, ?, ?, '')",
        case_id, "secret.txt", os.path.join(SCRATCH, "outside", "secret.txt"))
    sql("INSERT INTO documents (id, case_id, raw_file_id, doc_title) VALUES ('d2', ?, 'r2', 'x')", case_id)
    try:
        invoke("open_doc_in_system_app", {"caseId": case_id, "docId": "d2"})
        raise Failed("a file outside the allowed folders was opened")
    except Failed as e:
        expect("refusal", str(e), "open_doc_in_system_app answered an error: 未找到文书原件文件: secret.txt")

    # A share text, then a bound mirror that is gone.
    sql("UPDATE cases SET source_dir = ? WHERE id = ?", "//nas/share/案件", case_id)
    sock.close()
    shutil.rmtree(MIRROR)
    status = invoke("get_case_mirror_status", {"caseId": case_id})
    expect("share and missing mirror", (status["source_dir"], status["source_online"], status["is_external_or_nas"],
                                        status["local_mirror_dir"], status["mirror_online"],
                                        status["mirror_file_count"], status["unsynced_local_files"]),
           ("//nas/share/案件", False, True, MIRROR, False, 0, 0))
    expect("opener not run for the refusal", os.path.exists(OPENED), False)


def main(argv):
    os.makedirs(WORK, exist_ok=True)
    with open(OPENER, "w", encoding="utf-8") as f:
        f.write("#!/usr/bin/python3\nimport json, sys\n"
                "with open(%r, 'w', encoding='utf-8') as f:\n"
                "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n" % OPENED)
    os.chmod(OPENER, 0o755)
    return run_round(argv, folders_round, extra_env={"KESTRELMOUND_OPEN_PROGRAM": OPENER})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
