"""The scan engine on files named .pdf that hold something else: it names
what the content is, so the lawyer can fix the name; a truly broken PDF
keeps its own message."""

import shutil
import unittest
import zipfile

from engines.harness import SCAN, Workspace, page_image, run_engine
from engines.test_broken_inputs import _docx, _xlsx

FIX = "；请改正扩展名后重新导入"


def _renamed(make, name):
    def build(ws):
        src = make(ws)
        target = ws.path(name)
        shutil.copyfile(src, target)
        return target
    return build


def _zip(ws):
    path = ws.path("材料.zip")
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("a.txt", "x")
    return path


def _bytes(data, name="坏.pdf"):
    def build(ws):
        path = ws.path(name)
        path.write_bytes(data)
        return path
    return build


class MisnamedPdfTest(unittest.TestCase):
    def test_content_of_another_kind_is_named_and_a_broken_pdf_keeps_its_message(self):
        cases = [
            # (what, make, error category, message)
            ("Word file", _renamed(_docx, "验收单（其实是Word）.pdf"), "UNSUPPORTED_FILE",
             "文件扩展名为 .pdf，但内容是 Word 文档（.docx）" + FIX),
            ("workbook", _renamed(_xlsx, "流水.pdf"), "UNSUPPORTED_FILE",
             "文件扩展名为 .pdf，但内容是 Excel 工作簿（.xlsx）" + FIX),
            ("ZIP archive", _renamed(_zip, "打包.pdf"), "UNSUPPORTED_FILE",
             "文件扩展名为 .pdf，但内容是 ZIP 压缩包（.zip）" + FIX),
            ("PNG image", _renamed(lambda ws: page_image(ws.path("p.png"), [("收条", 18)], dpi=72), "照片.pdf"),
             "UNSUPPORTED_FILE", "文件扩展名为 .pdf，但内容是 PNG 图片（.png）" + FIX),
            ("old Office file", _bytes(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(600)), "UNSUPPORTED_FILE",
             "文件扩展名为 .pdf，但内容是 Office 旧版文档（.doc / .xls）或加密的 Office 文件" + FIX),
            ("one byte", _bytes(b"%"), "PDF_OPEN_FAILED", "无法打开 PDF: "),
            ("PDF header, nothing after", _bytes(b"%PDF-1.7\n" + b"garbage " * 40), "PDF_OPEN_FAILED",
             "无法打开 PDF: "),
            ("ZIP-like junk", _bytes(b"PK\x03\x04" + b"junk" * 50), "PDF_OPEN_FAILED", "无法打开 PDF: "),
        ]
        for what, make, category, message in cases:
            with self.subTest(what):
                ws = Workspace(self)
                r = run_engine(SCAN, make(ws), ws.root / "run")
                self.assertEqual(r.code, 3, r)
                self.assertEqual(r.error()["error_category"], category, r)
                if category == "PDF_OPEN_FAILED":
                    self.assertTrue(r.error()["message"].startswith(message), r.error())
                else:
                    self.assertEqual(r.error()["message"], message)


if __name__ == "__main__":
    unittest.main()
