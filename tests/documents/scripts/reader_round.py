#!/usr/bin/python3
"""A new user's reader round through the browser host: start
`kestrelmound --serve` on a fresh home, import a scanned Chinese PDF (one
page upright, one scanned sideways), open its pages, read their images as
data URLs, OCR a framed region of each with our local script (the sideways
page as the reader shows it turned 90 degrees), read the case overview and
admit the document to the parties. Exits 0 when every step answers as
expected; otherwise prints the step and exits 1.

usage: reader_round.py <program> <scratch folder>
"""

import base64
import io
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support"))
from serve_host import Failed, expect, run_round, new_case  # noqa: E402

SCRATCH = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
WORK = os.path.join(SCRATCH, "work")
FONT = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
# The title's box on the page as the reader shows it (fractions of the sheet).
TITLE = [0.3, 0.07, 0.7, 0.12]


def scanned_pdf(path):
    """Two image-only A4 pages: the contract's first page, and the same page
    scanned sideways (turned a quarter to the left, on a landscape sheet),
    which the import turns upright."""
    import fitz
    from PIL import Image, ImageDraw, ImageFont

    page = Image.new("L", (1240, 1754), 255)  # 150 dpi
    draw = ImageDraw.Draw(page)
    draw.text((450, 150), "借款合同", font=ImageFont.truetype(FONT, 48), fill=0)
    draw.text((120, 350), "出借人：王五，住上海市浦东新区。", font=ImageFont.truetype(FONT, 24), fill=0)
    upright, sideways = io.BytesIO(), io.BytesIO()
    page.save(upright, format="PNG")
    page.rotate(90, expand=True).save(sideways, format="PNG")
    doc = fitz.open()
    doc.new_page(width=595, height=842).insert_image(fitz.Rect(0, 0, 595, 842), stream=upright.getvalue())
    doc.new_page(width=842, height=595).insert_image(fitz.Rect(0, 0, 842, 595), stream=sideways.getvalue())
    doc.save(path)


def refused(invoke, name, args, text):
    try:
        invoke(name, args)
    except Failed as e:
        expect(name + " refusal", str(e), name + " answered an error: " + text)
        return
    raise Failed("%s %r was not refused" % (name, args))


def reader_round(invoke, events):
    from PIL import Image

    case_id = new_case(invoke, "王五诉赵六民间借贷纠纷")
    pdf = os.path.join(WORK, "借款合同（扫描）.pdf")
    scanned_pdf(pdf)
    job = invoke("start_import_pdf", {"req": {"case_id": case_id, "pdf_path": pdf, "pages": None, "replace": None}})
    _, done = events.wait_for(lambda name, p: name == "import-progress" and p["job_id"] == job
                              and p["stage"] == "batch_completed", timeout=150)
    expect("imported", done["message"], "批量任务结束：成功 1 / 1 份，失败 0 份。")

    (doc,) = invoke("list_documents", {"caseId": case_id})
    pages = []
    for n in (1, 2):
        page = invoke("get_document_page", {"caseId": case_id, "docId": doc["doc_id"], "seqPageNum": n})
        expect("page %d" % n, (page["seq_page_num"], page["page_numbers_in_doc"]), (n, [1, 2]))
        url = invoke("read_page_image_data_url", {"imageRelPath": page["image_rel_path"]})
        expect("data URL prefix", url[:22], "data:image/png;base64,")
        # The sideways scan is stored upright, the turn it took recorded.
        with Image.open(io.BytesIO(base64.b64decode(url[22:], validate=True))) as im:
            expect("image of page %d upright" % n, im.width > im.height, False)
        expect("orientation of page %d" % n, page["orientation"] in ((0,) if n == 1 else (90, 270)), True)
        pages.append(page)
    # A page beyond the document's answers its first one.
    first = invoke("get_document_page", {"caseId": case_id, "docId": doc["doc_id"], "seqPageNum": 9})
    expect("fallback page", first["page_id"], pages[0]["page_id"])

    for n, page in enumerate(pages, 1):
        r = invoke("ocr_cropped_page_region", {"req": {"case_id": case_id, "page_id": page["page_id"],
                                                       "norm_rect": TITLE, "rotation_deg": 0}})
        expect("region OCR of page %d" % n, (r["ok"], r["engine"], "借款合同" in r["text"]),
               (True, "rapidocr", True))
        expect("nothing beyond the box", "出借人" in r["text"], False)
        expect("confidence", 0 < r["mean_confidence"] <= 1, True)

    refused(invoke, "read_page_image_data_url", {"imageRelPath": "/etc/hosts"}, "拒绝访问绝对路径图像")
    refused(invoke, "read_page_image_data_url", {"imageRelPath": "../../../../../../../../etc/hosts"},
            "安全拦截：拒绝越界访问卷宗目录外文件")
    refused(invoke, "read_page_image_data_url", {"imageRelPath": "core/schema.sql"}, "不支持的图像格式: .sql")
    refused(invoke, "ocr_cropped_page_region", {"req": {"case_id": case_id, "page_id": "page_none",
                                                        "norm_rect": TITLE, "rotation_deg": 0}},
            "查询页面原件路径失败: Query returned no rows")

    overview = invoke("get_case_overview", {"caseId": case_id})
    expect("overview", (overview["case_summary"]["id"], len(overview["documents"])), (case_id, 1))
    expect("entity scope", invoke("set_document_entity_scope", {"caseId": case_id, "docIds": [doc["doc_id"]],
                                                                "status": "approved"}), {"updated": 1})
    refused(invoke, "set_document_entity_scope", {"caseId": case_id, "docIds": [], "status": "Approved"},
            "无效的文件主体准入状态: Approved")


def main(argv):
    os.makedirs(WORK, exist_ok=True)
    return run_round(argv, reader_round, timeout=120, with_events=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
