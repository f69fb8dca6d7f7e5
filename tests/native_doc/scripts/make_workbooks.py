"""Writes the workbook fixtures of the workbook preview tests into a folder.

xlsx files come from openpyxl; one is patched afterwards so that a cell uses
the built-in Chinese date format 31, which openpyxl cannot name itself. The
ods files are written by hand, with the huge repeated empty tail that office
suites write at the end of every table.
"""
import datetime
import re
import sys
import zipfile
from pathlib import Path

import openpyxl
from openpyxl.utils.datetime import CALENDAR_MAC_1904

out = Path(sys.argv[1])


def rewrite(path, part, fn):
    tmp = path.with_suffix(".tmp")
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            data = src.read(item.filename)
            if item.filename == part:
                data = fn(data.decode()).encode()
            dst.writestr(item, data)
    tmp.replace(path)


# The main fixture: cell kinds, dates, a merge and a hidden sheet.
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "流水"
ws.append(["标题", None, None])
ws.merge_cells("A1:C1")
ws.append([42, 2.5, 1 / 3])
ws.append([datetime.datetime(2024, 1, 1), datetime.datetime(2024, 1, 1, 12), datetime.time(18, 0)])
ws.append([True, "#DIV/0!", "line\r"])
ws["A5"] = datetime.datetime(2024, 3, 5)
ws["A5"].number_format = 'yyyy"年"m"月"d"日"'
hidden = wb.create_sheet("隐藏")
hidden.sheet_state = "hidden"
hidden["B2"] = "x"
hidden["C3"] = "y"
hidden.merge_cells("B2:C2")
wb.create_sheet("空")
wb.save(out / "kinds.xlsx")
# Turn the custom Chinese date code into the built-in id 31 with no code.
def builtin_31(s):
    m = re.search(r'<numFmt numFmtId="(\d+)" formatCode="[^"]*年[^"]*"\s*/>', s)
    return s.replace(m.group(0), "").replace(f'<xf numFmtId="{m.group(1)}"', '<xf numFmtId="31"')


rewrite(out / "kinds.xlsx", "xl/styles.xml", builtin_31)

# The 1904 date system.
wb = openpyxl.Workbook()
wb.epoch = CALENDAR_MAC_1904
wb.active["A1"] = datetime.datetime(2024, 1, 1)
wb.save(out / "mac1904.xlsx")

# A sparse giant range: one cell at A1, one at the last cell of the grid.
wb = openpyxl.Workbook()
wb.active["A1"] = "top"
wb.active["B2"] = "next"
wb.active["XFD1048576"] = "far"
wb.save(out / "sparse.xlsx")

# A sheet part that declares a DOCTYPE (entity expansion) is refused.
wb = openpyxl.Workbook()
wb.active["A1"] = 1
wb.create_sheet("ok")["A1"] = "fine"
wb.save(out / "doctype.xlsx")
rewrite(out / "doctype.xlsx", "xl/worksheets/sheet1.xml",
        lambda s: '<!DOCTYPE x [<!ENTITY a "aaaa">]>' + s)

ODS_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>'
            '<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
            'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">'
            '<office:body><office:spreadsheet>')
ODS_TAIL = '</office:spreadsheet></office:body></office:document-content>'


def write_ods(name, tables):
    with zipfile.ZipFile(out / name, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("mimetype", "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("content.xml", ODS_HEAD + tables + ODS_TAIL)


write_ods("kinds.ods",
          '<table:table table:name="账户">'
          '<table:table-row>'
          '<table:table-cell office:value-type="string"><text:p>户名</text:p></table:table-cell>'
          '<table:table-cell office:value-type="float" office:value="3"><text:p>3</text:p></table:table-cell>'
          '<table:table-cell office:value-type="float" office:value="0.1"/>'
          '<table:table-cell office:value-type="boolean" office:boolean-value="true"/>'
          '</table:table-row>'
          '<table:table-row>'
          '<table:table-cell office:value-type="date" office:date-value="2024-01-01"/>'
          '<table:table-cell office:value-type="time" office:time-value="PT18H00M00S"/>'
          '<table:table-cell table:number-columns-repeated="2" office:value-type="string">'
          '<text:p>a<text:s text:c="2"/>b</text:p><text:p>c</text:p></table:table-cell>'
          '<table:table-cell table:number-columns-repeated="16378"/>'
          '</table:table-row>'
          '<table:table-row table:number-rows-repeated="1048574"><table:table-cell table:number-columns-repeated="16384"/>'
          '</table:table-row>'
          '</table:table>'
          '<table:table table:name="空表"><table:table-row table:number-rows-repeated="1048576">'
          '<table:table-cell table:number-columns-repeated="16384"/></table:table-row></table:table>')
write_ods("empty.ods", "")
