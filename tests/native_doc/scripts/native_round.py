#!/usr/bin/python3
"""A lawyer opens originals in the reader through the browser host: start
`kestrelmound --serve` on a fresh home, import a GB18030 text, a UTF-16 log,
Markdown, JSON, CSV, TSV and a Word file with our real scripts, then ask the
native preview of each as the reader does and check the kind, the label and
the nine members. Exits 0 when every step answers as expected; otherwise
prints the step and exits 1.

usage: native_round.py <program> <scratch folder>
"""

import base64
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support"))
from serve_host import Failed, expect, run_round, new_case  # noqa: E402

SCRATCH = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
WORK = os.path.join(SCRATCH, "work")
MEMBERS = ["kind", "file_name", "ext", "file_size", "encoding_label", "docx_base64", "text_content", "line_count",
           "sheets"]
TEXT = "原告张三与被告李四于2024年3月5日签订借款合同，约定借款本金人民币50000元。\n被告逾期未还款。\n"


def write(name, data):
    os.makedirs(WORK, exist_ok=True)
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def make_docx(name):
    import docx  # python3-docx from Debian
    d = docx.Document()
    d.add_paragraph("借款合同：甲方张三，乙方李四。")
    path = os.path.join(WORK, name)
    d.save(path)
    return path


def files():
    """name -> (kind, label, what the preview must hold)"""
    return {
        "借款合同.txt": (write("借款合同.txt", TEXT.encode("gb18030")), "text", "GB18030"),
        "转账记录.log": (write("转账记录.log", b"\xff\xfe" + TEXT.encode("utf-16-le")), "text", "UTF-16LE"),
        "案情摘要.md": (write("案情摘要.md", ("# 案情摘要\n\n" + TEXT).encode("utf-8")), "markdown", "UTF-8"),
        "证据目录.json": (write("证据目录.json", '{"证据":[1,2],"案号":"（2024）京0105民初1号"}'.encode("utf-8")),
                      "text", "UTF-8"),
        "流水.csv": (write("流水.csv", "日期,金额,对方\n2024-03-05,50000,李四\n".encode("gb18030")), "spreadsheet",
                   "GB18030"),
        "流水2.tsv": (write("流水2.tsv", "日期\t金额\n2024-03-05\t50000\n".encode("utf-8")), "spreadsheet", "UTF-8"),
        "借款合同正本.docx": (make_docx("借款合同正本.docx"), "docx", "OOXML"),
    }


def native_round(invoke, events):
    case_id = new_case(invoke, "张三诉李四民间借贷纠纷")
    originals = files()
    items = [{"item_id": None, "pdf_path": path, "pages": None, "replace": None}
             for path, _, _ in originals.values()]
    started = invoke("start_batch_import", {"req": {"case_id": case_id, "resume": None, "items": items}})
    _, done = events.wait_for(lambda name, p: name == "import-progress" and p["job_id"] == started["job_id"]
                              and p["stage"] in ("batch_completed", "batch_cancelled"))
    expect("imported", done["message"], "批量任务结束：成功 %d / %d 份，失败 0 份。" % (len(items), len(items)))

    seen = set()
    for doc in invoke("list_documents", {"caseId": case_id}):
        p = invoke("read_doc_native_original", {"caseId": case_id, "docId": doc["doc_id"]})
        name = p["file_name"]
        expect(name + " members", list(p), MEMBERS)
        path, kind, label = originals[name]
        seen.add(name)
        with open(path, "rb") as f:
            raw = f.read()
        expect(name + " kind", p["kind"], kind)
        expect(name + " label", p["encoding_label"], label)
        expect(name + " size", p["file_size"], len(raw))
        expect(name + " ext", p["ext"], name.rsplit(".", 1)[1])
        if kind == "docx":
            expect(name + " bytes", base64.b64decode(p["docx_base64"]), raw)
            expect(name + " no text", (p["text_content"], p["line_count"], p["sheets"]), (None, None, None))
        elif kind == "spreadsheet":
            expect(name + " one sheet", len(p["sheets"]), 1)
            sheet = p["sheets"][0]
            expect(name + " sheet name", sheet["name"], name.rsplit(".", 1)[0])
            expect(name + " rows", sheet["rows"][1][:2], ["2024-03-05", "50000"])
            expect(name + " no text", (p["text_content"], p["line_count"], p["docx_base64"]), (None, None, None))
        else:
            expect(name + " no sheets", (p["sheets"], p["docx_base64"]), (None, None))
            text = p["text_content"]
            expect(name + " line count", p["line_count"], text.count("\n") + (0 if text.endswith("\n") else 1))
            if name.endswith(".json"):
                expect(name + " re-written", p["text_content"].splitlines()[0:2], ["{", '  "案号": "（2024）京0105民初1号",'])
            else:
                expect(name + " text", TEXT in p["text_content"], True)
    expect("every original previewed", sorted(seen), sorted(originals))

    try:
        invoke("read_doc_native_original", {"caseId": case_id, "docId": "doc_gone"})
        raise Failed("an unknown document was previewed")
    except Failed as e:
        expect("unknown document", str(e).startswith("read_doc_native_original answered an error: 无法查询文书原件记录"),
               True)


def main(argv):
    return run_round(argv, native_round, timeout=180, with_events=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
