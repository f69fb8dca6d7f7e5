#!/usr/bin/python3
"""A new user brings files into a case through the browser host: start
`kestrelmound --serve` on a fresh home, create a case without a project
folder, scan a dropped folder holding a ZIP archive and the program's own
files, drop more files on the case (twice: the second drop finds them in
place), run the incremental scan and its finalisation, resolve stored source paths,
then import: three files that are not what their names say fail one by one,
a text file is imported, read back and never offered again, with progress
on the event stream. Every child is our real `core.cli` or engine. Exits 0
when every step answers as expected; otherwise prints the step and exits 1.

usage: import_round.py <program> <scratch folder>
"""

import hashlib
import os
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support"))
from serve_host import Failed, expect, run_round, new_case, import_one  # noqa: E402

SCRATCH = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
WORK = os.path.join(SCRATCH, "work")
FOLDER = os.path.join(WORK, "张三诉李四")
OUTSIDE = os.path.join(WORK, "补充材料")
SCANNED_KEYS = ["path", "file_name", "ext", "size_bytes", "sha256", "zip_source", "cloud_status", "cloud_stub_path"]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def import_round(invoke):
    case_id = new_case(invoke, "张三诉李四买卖合同纠纷")

    write(os.path.join(FOLDER, "起诉状.pdf"), "%PDF-1.4 起诉状".encode("utf-8"))
    write(os.path.join(FOLDER, "README.md"), b"index written by the program")
    write(os.path.join(FOLDER, "work", "p1.png"), b"work file")
    with zipfile.ZipFile(os.path.join(FOLDER, "证据.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("合同.pdf", "%PDF-1.4 合同".encode("utf-8"))
        z.writestr("../逃逸.pdf", b"outside")
        z.writestr("setup.exe", b"MZ")

    files = invoke("scan_import_paths", {"paths": [FOLDER], "caseId": case_id})
    expect("scanned names", sorted(f["file_name"] for f in files), ["合同.pdf", "起诉状.pdf"])
    expect("record keys", list(files[0]), SCANNED_KEYS)
    member = next(f for f in files if f["file_name"] == "合同.pdf")
    expect("member digest", member["sha256"], sha("%PDF-1.4 合同".encode("utf-8")))
    expect("member source", member["zip_source"], "证据.zip")
    expect("member staged", "/out/vault/zip_staging/" + case_id + "/" in member["path"], True)
    expect("no escape", os.path.exists(os.path.join(os.path.dirname(os.path.dirname(member["path"])), "逃逸.pdf")),
           False)
    listed = invoke("list_cases")
    expect("derived project folder", listed[0]["source_dir"], os.path.realpath(FOLDER))

    write(os.path.join(OUTSIDE, "补充证据.pdf"), b"%PDF-1.4 supplement")
    write(os.path.join(OUTSIDE, "起诉状.pdf"), b"%PDF-1.4 another complaint")
    staged = invoke("stage_dropped_files_to_case", {"caseId": case_id, "fallbackSourceDir": None,
                                                    "paths": [os.path.join(OUTSIDE, "补充证据.pdf"),
                                                              os.path.join(OUTSIDE, "起诉状.pdf"),
                                                              os.path.join(FOLDER, "起诉状.pdf")]})
    expect("staged counts", (staged["copied_files"], staged["dedup_skipped"], staged["already_in_folder"],
                             staged["needs_source_dir"], staged["routed_to_offline_mirror"]), (2, 0, 1, False, False))
    expect("staged folder", staged["source_dir"], os.path.realpath(FOLDER))
    expect("kept and numbered", (os.path.exists(os.path.join(FOLDER, "补充证据.pdf")),
                                 open(os.path.join(FOLDER, "起诉状_2.pdf"), "rb").read()),
           (True, b"%PDF-1.4 another complaint"))
    candidates = sorted(c["file_name"] for c in staged["scan"]["candidates"])
    expect("scan after staging", [c for c in candidates if c.endswith(".pdf")], ["补充证据.pdf", "起诉状.pdf", "起诉状_2.pdf"])

    again = invoke("stage_dropped_files_to_case", {"caseId": case_id, "fallbackSourceDir": None,
                                                   "paths": [os.path.join(OUTSIDE, "补充证据.pdf")]})
    expect("second drop", (again["copied_files"], again["dedup_skipped"]), (0, 1))

    scan = invoke("scan_incremental_case_folder", {"caseId": case_id, "targetDir": None})
    expect("incremental total", scan["counts"]["total"], len(scan["candidates"]))
    expect("nothing imported yet", scan["skipped_ingested"], 0)
    done = invoke("finalize_incremental_sync", {"caseId": case_id, "targetDir": None})
    expect("finalize without a filing folder", done,
           {"exported_docs": 0, "filing_dir": None, "moved": [], "moved_files": 0, "needs_split_bundles": []})

    # …/out/vault/zip_staging/<case>/<archive folder>/合同.pdf → the vault root
    vault = member["path"]
    for _ in range(6):
        vault = os.path.dirname(vault)
    rel = os.path.relpath(member["path"], vault)
    expect("source path", invoke("resolve_source_file_path", {"fileRelPath": "  " + rel + " "}), member["path"])
    for text, refusal in (("/etc/passwd", "拒绝访问绝对路径"), ("", "该文书未记录原始文件路径"),
                          ("../../../../../../../../etc/hostname", "拒绝越界访问 vault_root 之外的文件")):
        try:
            invoke("resolve_source_file_path", {"fileRelPath": text})
            raise Failed("resolve_source_file_path accepted %r" % text)
        except Failed as e:
            expect("refusal of %r" % text, str(e), "resolve_source_file_path answered an error: " + refusal)
    return case_id


def batch_round(invoke, events, case_id):
    """The staged files and the archive member imported by our engines, with
    progress events, into the local_only case; every read command answers."""
    items = [{"item_id": None, "pdf_path": os.path.join(FOLDER, name), "pages": None, "replace": None}
             for name in ("起诉状.pdf", "补充证据.pdf", "起诉状_2.pdf")]
    started = invoke("start_batch_import", {"req": {"case_id": case_id, "resume": None, "items": items}})
    job = started["job_id"]
    expect("queued", [i["file_name"] for i in started["items"]], ["起诉状.pdf", "补充证据.pdf", "起诉状_2.pdf"])
    _, done = events.wait_for(lambda name, p: name == "import-progress" and p["job_id"] == job
                              and p["stage"] in ("batch_completed", "batch_cancelled"))
    # The fixtures are not real PDFs: each fails on its own and the batch ends.
    expect("final stage", done["stage"], "batch_completed")
    expect("final message", done["message"], "批量任务结束：成功 0 / 3 份，失败 3 份。")

    write(os.path.join(WORK, "说明.txt"), "原告张三，男。被告李四，男。\n2024年3月5日，张三向李四转账人民币50000元。\n".encode("utf-8"))
    message = import_one(invoke, events, case_id, os.path.join(WORK, "说明.txt"))
    expect("one text file", message, "批量任务结束：成功 1 / 1 份，失败 0 份。")
    docs = invoke("list_documents", {"caseId": case_id})
    expect("documents", [d["doc_title"] for d in docs], ["说明"])
    expect("pages", docs[0]["page_count"], 1)
    listed = invoke("list_cases")[0]
    expect("counts", (listed["doc_count"], listed["block_count"] > 0, listed["person_count"], listed["event_count"]),
           (1, True, 2, 1))
    rescan = invoke("scan_import_paths", {"paths": [os.path.join(WORK, "说明.txt")], "caseId": case_id})
    expect("an imported file is not offered again", rescan, [])


def main(argv):
    os.makedirs(WORK, exist_ok=True)

    def steps(invoke, events):
        batch_round(invoke, events, import_round(invoke))
    return run_round(argv, steps, timeout=120, with_events=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
