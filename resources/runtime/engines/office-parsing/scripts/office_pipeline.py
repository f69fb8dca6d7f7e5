"""The office engine's work: Word files, workbooks and text files into
pages and blocks, without rendering anything.

Pages are the engine's own, since these files have none that can be known
without laying them out: a Word page ends at an explicit page or section
break or once it holds about 1,500 characters; a sheet page holds 200 rows;
a text page about 80 lines. Workbooks are read streaming (openpyxl
read-only), so a large sheet never sits in memory whole."""

import json
import os

from engine_common.engine import EngineFailure
from engine_common.runfolder import SECTION_TABLE, SECTION_TEXT, Page, PageSelection, RunFolder
from engine_common.text import decode_text, markdown_blocks, markdown_table, plain_table

WORD_EXTS = ("docx",)
SHEET_EXTS = ("xlsx", "xlsm", "xls")
TEXT_EXTS = ("csv", "tsv", "txt", "md", "markdown", "json", "log")

# A Word page is closed once it holds this many characters (blocks are
# never split, except tables, by rows).
WORD_PAGE_CHARS = 1500
SHEET_PAGE_ROWS = 200
TEXT_PAGE_LINES = 80
# A text line longer than this counts as several lines when pages are cut,
# so a file without line breaks still gets pages of a readable size.
TEXT_LINE_CHARS = 200
# Columns and characters per cell kept from a sheet.
MAX_COLUMNS = 256
MAX_CELL_CHARS = 2000


class Pager:
    """Hands out pages in order, drops those --pages does not select, and
    adds the kept ones to the run folder with a page_done line each.

    The back end shows "page n / total", so a line needs the total. Word and
    text files are in memory anyway: their pages are held back until the
    total is known. Workbooks are streamed: their lines carry the total the
    sheets' recorded dimensions promise (`estimate`), raised as pages come;
    the final line carries the true one."""

    def __init__(self, run, events, selection, label, estimate=None):
        self.run = run
        self.events = events
        self.selection = selection
        self.label = label
        self.estimate = estimate
        self.number = 0
        self.kept = 0
        self.page = None
        self.held = []

    def new_page(self, method, layout):
        self.close()
        self.number += 1
        self.page = Page(self.number, method)
        self.page.printed_page_label = self.label(self.number)
        self.page.layout_overview = layout
        return self.page

    def close(self):
        page, self.page = self.page, None
        if page is None or page.number not in self.selection:
            return
        self.kept += 1
        if self.estimate is None:
            self.held.append(page)
        else:
            self._emit(page, max(self.estimate, self.number))

    def _emit(self, page, total):
        self.events.emit("page_done", page=page.number, total=total, chars=page.char_count)
        self.run.add_page(page)

    def finish(self, empty_layout):
        self.close()
        if self.number == 0:
            self.new_page("text", empty_layout)
            self.close()
        self.selection.check(self.kept, self.number)
        for page in self.held:
            self._emit(page, self.number)
        self.held = []


def _flag_on(element, tag):
    from docx.oxml.ns import qn

    if element is None:
        return False
    found = element.find(qn(tag))
    if found is None:
        return False
    return found.get(qn("w:val"), "true").lower() not in ("0", "false", "off")


# -- Word -----------------------------------------------------------------------


class _WordText:
    """The text of a paragraph in document order, split at page breaks:
    a list of parts, a page break between each two. With `notes` (a
    _WordNotes) a footnote or endnote reference leaves its mark in the text
    and the notes and comments met are handed to it."""

    def __init__(self, p_element, notes=None):
        from docx.oxml.ns import qn

        self.qn = qn
        self.notes = notes
        self.parts = [[]]
        self._walk(p_element)

    def _walk(self, el):
        qn = self.qn
        notes = self.notes
        for child in el:
            tag = child.tag
            if tag == qn("w:t"):
                self.parts[-1].append(child.text or "")
                if notes is not None:
                    notes.anchor(child.text or "")
            elif notes is not None and tag in (qn("w:footnoteReference"), qn("w:endnoteReference")):
                kind = "footnote" if tag == qn("w:footnoteReference") else "endnote"
                self.parts[-1].append(notes.mark(kind, child.get(qn("w:id"))))
            elif notes is not None and tag == qn("w:commentRangeStart"):
                notes.open_comment(child.get(qn("w:id")))
            elif notes is not None and tag == qn("w:commentRangeEnd"):
                notes.close_comment(child.get(qn("w:id")))
            elif notes is not None and tag == qn("w:commentReference"):
                notes.mark("comment", child.get(qn("w:id")))
            elif tag == qn("w:tab"):
                self.parts[-1].append("\t")
            elif tag in (qn("w:br"), qn("w:cr")):
                if child.get(qn("w:type")) == "page":
                    self.parts.append([])
                else:
                    self.parts[-1].append("\n")
            elif tag == qn("w:noBreakHyphen"):
                self.parts[-1].append("-")
            elif tag == qn("w:p") and el.tag != qn("w:body"):
                # A paragraph inside a text box.
                self.parts[-1].append("\n")
                self._walk(child)
            elif tag.endswith("}Fallback") or tag in (qn("w:del"), qn("w:instrText"), qn("w:delText")):
                # Alternate content repeats the text box it stands in for.
                continue
            else:
                self._walk(child)

    def texts(self):
        return ["".join(p) for p in self.parts]


def _part_text(element, notes=None):
    """The text of a story outside the body (a note, a comment, a header):
    its paragraphs and table rows, one a line."""
    from docx.oxml.ns import qn

    lines = []
    for child in element.iterchildren():
        if child.tag == qn("w:p"):
            lines.append("".join(_WordText(child, notes).texts()).strip())
        elif child.tag == qn("w:tbl"):
            lines.extend(" ".join(c for c in row if c) for row in _table_rows(child, notes))
        elif child.tag == qn("w:sdt"):
            content = child.find(qn("w:sdtContent"))
            if content is not None:
                lines.append(_part_text(content, notes))
    return "\n".join(line for line in lines if line)


def _related_element(document, rel):
    from docx.oxml import parse_xml

    if rel.is_external:
        return None
    part = rel.target_part
    element = getattr(part, "element", None)
    if element is None:
        try:
            element = parse_xml(part.blob)
        except Exception:  # noqa: BLE001 - a broken side part loses only its own text
            return None
    return element


class _WordNotes:
    """A Word file's footnotes, endnotes and comments, read once, and what
    the body walk met of them. Footnotes are numbered in the order the body
    refers to them, as Word shows them; each becomes a labelled block after
    its paragraph, an endnote one at the end, a comment one after the
    paragraph of its mark, quoting the text it was made on."""

    LABELS = {"footnote": "脚注", "endnote": "尾注"}

    def __init__(self, document):
        from docx.oxml.ns import qn

        self.texts = {"footnote": {}, "endnote": {}, "comment": {}}
        self.authors = {}
        for rel in document.part.rels.values():
            kind = rel.reltype.rsplit("/", 1)[-1][:-1]  # "footnotes" -> "footnote"
            if kind not in self.texts:
                continue
            element = _related_element(document, rel)
            if element is None:
                continue
            for note in element.iterchildren(qn("w:" + kind)):
                # Separators and continuation notices are layout, not notes.
                if note.get(qn("w:type")) not in (None, "normal"):
                    continue
                note_id = note.get(qn("w:id"))
                self.texts[kind][note_id] = _part_text(note)
                if kind == "comment":
                    self.authors[note_id] = (note.get(qn("w:author")) or "").strip()
        self.numbers = {"footnote": 0, "endnote": 0}
        self.after_paragraph = []
        self.at_end = []
        self.open_comments = {}
        self.anchors = {}

    def mark(self, kind, note_id):
        """The mark a reference leaves in the body ("" for a comment or a
        note the file does not hold); the note's block is kept for later."""
        text = self.texts[kind].get(note_id)
        if kind == "comment":
            if text is not None:
                self.after_paragraph.append(self._comment_block(note_id, text))
            return ""
        if text is None:
            return ""
        self.numbers[kind] += 1
        label = "{}{}".format(self.LABELS[kind], self.numbers[kind])
        (self.after_paragraph if kind == "footnote" else self.at_end).append("【{}】{}".format(label, text))
        return "[{}]".format(label)

    def _comment_block(self, note_id, text):
        author = self.authors.get(note_id)
        label = "批注·" + author if author else "批注"
        anchored = " ".join("".join(self.anchors.pop(note_id, [])).split())
        self.open_comments.pop(note_id, None)
        return "【{}】{}".format(label, text) + ("（批注于：“{}”）".format(anchored) if anchored else "")

    def open_comment(self, note_id):
        self.open_comments[note_id] = True
        self.anchors.setdefault(note_id, [])

    def close_comment(self, note_id):
        self.open_comments.pop(note_id, None)

    def anchor(self, text):
        for note_id in self.open_comments:
            self.anchors[note_id].append(text)

    def take(self):
        """The blocks due after the paragraph just read."""
        out, self.after_paragraph = self.after_paragraph, []
        return out


def _headers_and_footers(document):
    """The texts of the file's headers and footers, each once, in the order
    the sections name them: a header repeated by every section, or the same
    on first and later pages, is one text."""
    from docx.oxml.ns import qn

    found = {"headerReference": [], "footerReference": []}
    rels = document.part.rels
    for sect in document.element.body.iter(qn("w:sectPr")):
        for ref in sect.iterchildren(qn("w:headerReference"), qn("w:footerReference")):
            rel = rels.get(ref.get(qn("r:id")))
            element = _related_element(document, rel) if rel is not None else None
            text = _part_text(element) if element is not None else ""
            texts = found[ref.tag.rsplit("}", 1)[-1]]
            if text and text not in texts:
                texts.append(text)
    return found["headerReference"], found["footerReference"]


def _heading_level(paragraph):
    try:
        name = (paragraph.style.name or "") if paragraph.style is not None else ""
    except (KeyError, AttributeError, ValueError):
        name = ""
    low = name.lower()
    if low == "title":
        return 1
    for prefix in ("heading ", "标题 ", "标题"):
        if low.startswith(prefix) and low[len(prefix):].strip().isdigit():
            return max(1, min(6, int(low[len(prefix):].strip())))
    ppr = paragraph._p.pPr
    if ppr is not None:
        from docx.oxml.ns import qn

        lvl = ppr.find(qn("w:outlineLvl"))
        if lvl is not None and (lvl.get(qn("w:val")) or "").isdigit() and int(lvl.get(qn("w:val"))) < 9:
            return min(6, int(lvl.get(qn("w:val"))) + 1)
    return 0


def _table_rows(tbl, notes=None):
    """Rows of cell texts; a cell spanning columns is followed by empty
    cells, a vertically merged continuation is empty."""
    from docx.oxml.ns import qn

    rows = []
    for tr in tbl.iter(qn("w:tr")):
        if tr.getparent() is not tbl:
            continue
        cells = []
        for tc in tr.iterchildren(qn("w:tc")):
            texts = []
            for child in tc.iterchildren():
                if child.tag == qn("w:p"):
                    texts.append("".join(_WordText(child, notes).texts()))
                elif child.tag == qn("w:tbl"):
                    texts.extend(" ".join(r) for r in _table_rows(child, notes))
            tcpr = tc.tcPr if hasattr(tc, "tcPr") else None
            span = 1
            continued = False
            if tcpr is not None:
                gs = tcpr.find(qn("w:gridSpan"))
                if gs is not None and (gs.get(qn("w:val")) or "").isdigit():
                    span = max(1, int(gs.get(qn("w:val"))))
                vm = tcpr.find(qn("w:vMerge"))
                continued = vm is not None and vm.get(qn("w:val"), "continue") == "continue"
            cells.append("" if continued else " ".join(" ".join(texts).split()))
            cells.extend([""] * (span - 1))
        rows.append(cells[:MAX_COLUMNS])
    return rows


# The first bytes of an OLE compound file: what Office writes for a
# password-protected docx or xlsx (the package sits encrypted inside).
OLE_MAGIC = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"


def open_failure(category, prefix, path, error):
    """The failure for a Word or Excel file its library could not open: an
    encrypted file and a damaged package (not a whole ZIP: a broken
    download) each get a reason the lawyer can act on."""
    import zipfile

    try:
        with open(path, "rb") as f:
            head = f.read(len(OLE_MAGIC))
    except OSError:
        head = b""
    if head == OLE_MAGIC:
        return EngineFailure(category, prefix + "文件已加密，请先去除密码再导入")
    if not zipfile.is_zipfile(path):
        return EngineFailure(category, prefix + "文件已损坏或不完整（可能没有下载完整），未能读出任何内容，请重新获取原件")
    return EngineFailure(category, prefix + str(error))


def read_docx(ctx, run, pager):
    import docx
    from docx.oxml.ns import qn
    from docx.text.paragraph import Paragraph

    try:
        document = docx.Document(ctx.input_path)
    except Exception as e:  # noqa: BLE001 - python-docx raises zip, XML and key errors
        raise open_failure("DOCX_OPEN_FAILED", "无法打开 Word 文件: ", ctx.input_path, e)
    layout = "Word 电子原件文字直接提取"
    notes = _WordNotes(document)
    headers, footers = _headers_and_footers(document)

    def page():
        if pager.page is None:
            pager.new_page("docx", layout)
        return pager.page

    def room_for(chars):
        current = page()
        if current.blocks and current.char_count + chars > WORD_PAGE_CHARS:
            pager.close()

    def break_page():
        # Breaks at the top of a page would only make empty pages.
        if pager.page is not None and pager.page.blocks:
            pager.close()

    def paragraph(p_el):
        par = Paragraph(p_el, document.part)
        ppr = p_el.pPr
        if _flag_on(ppr, "w:pageBreakBefore"):
            break_page()
        level = _heading_level(par)
        for i, text in enumerate(_WordText(p_el, notes).texts()):
            if i > 0:
                break_page()
            text = text.strip()
            if not text:
                continue
            room_for(len(text))
            if level:
                page().add(text, block_type="heading", markdown="#" * level + " " + " ".join(text.split()))
            else:
                page().add(text)
        add_notes(notes.take())
        sect = ppr.find(qn("w:sectPr")) if ppr is not None else None
        if sect is not None:
            kind = sect.find(qn("w:type"))
            if kind is None or kind.get(qn("w:val")) in (None, "nextPage", "oddPage", "evenPage"):
                break_page()

    def add_notes(texts):
        # Labelled blocks of their own: a lawyer tells them from the body,
        # and search finds them.
        for text in texts:
            room_for(len(text))
            page().add(text)

    def table(tbl):
        rows = [r for r in _table_rows(tbl, notes) if any(c.strip() for c in r)]
        if rows:
            table_blocks(rows)
        add_notes(notes.take())

    def table_blocks(rows):
        header = rows[0]

        def put(chunk, chars):
            room_for(chars)
            _add_table(page(), header, chunk, first=chunk[0] is header)

        chunk, chars = [], 0
        for row in rows:
            size = sum(len(c) for c in row)
            if chunk and chars + size > WORD_PAGE_CHARS:
                put(chunk, chars)
                break_page()
                chunk, chars = [], 0
            chunk.append(row)
            chars += size
        put(chunk, chars)

    def walk(container):
        for child in container.iterchildren():
            if child.tag == qn("w:p"):
                paragraph(child)
            elif child.tag == qn("w:tbl"):
                table(child)
            elif child.tag == qn("w:sdt"):
                content = child.find(qn("w:sdtContent"))
                if content is not None:
                    walk(content)

    add_notes("【页眉】" + text for text in headers)
    walk(document.element.body)
    add_notes(notes.at_end)
    add_notes("【页脚】" + text for text in footers)
    pager.finish("Word 文件没有可提取的文字")
    try:
        return document.core_properties.title or None
    except Exception:  # noqa: BLE001 - a broken core part only loses the title
        return None


def _add_table(page, header, rows, first):
    """A table block; a table continued from an earlier page repeats its
    first row as the Markdown header only."""
    body = rows[1:] if first else rows
    page.add(plain_table(rows), section_key=SECTION_TABLE, block_type="table",
             markdown=markdown_table(header, body))


# -- workbooks --------------------------------------------------------------------


def cell_text(value):
    if value is None:
        return ""
    if isinstance(value, str):
        return value if len(value) <= MAX_CELL_CHARS else value[:MAX_CELL_CHARS] + "…"
    import datetime  # only workbook cells hold dates; a text file's child never loads it

    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, datetime.datetime):
        return value.date().isoformat() if value.time() == datetime.time(0) else value.isoformat(sep=" ")
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, float):
        return str(int(value)) if value.is_integer() and abs(value) < 1e15 else repr(value)
    text = str(value)
    return text if len(text) <= MAX_CELL_CHARS else text[:MAX_CELL_CHARS] + "…"


def _column_name(index):
    name = ""
    index += 1
    while index:
        index, rem = divmod(index - 1, 26)
        name = chr(65 + rem) + name
    return name


class SheetPages:
    """Cuts one sheet's rows into pages of SHEET_PAGE_ROWS non-empty rows,
    labelled with the sheet's own row numbers."""

    def __init__(self, pager, name, method="sheet"):
        self.pager = pager
        self.name = name
        self.method = method
        self.rows = []
        self.first_page = True

    def add(self, number, cells):
        cells = [cell_text(c) for c in cells[:MAX_COLUMNS]]
        while cells and not cells[-1].strip():
            cells.pop()
        if not cells:
            return
        self.rows.append((number, cells))
        if len(self.rows) >= SHEET_PAGE_ROWS:
            self.flush()

    def flush(self):
        if not self.rows:
            return
        first, last = self.rows[0][0], self.rows[-1][0]
        width = max(len(c) for _, c in self.rows)
        pager = self.pager
        page = pager.new_page(self.method, "电子表格「{}」第 {}-{} 行，{} 列".format(self.name, first, last, width))
        page.printed_page_label = "{}第 {}-{} 行".format(self.name, first, last)
        if self.first_page:
            page.add("工作表：{}".format(self.name), block_type="heading", markdown="## 工作表：{}".format(self.name))
            self.first_page = False
        header = ["行"] + [_column_name(i) for i in range(width)]
        page.add(plain_table([c for _, c in self.rows]), section_key=SECTION_TABLE, block_type="table",
                 markdown=markdown_table(header, [[str(n)] + c for n, c in self.rows]))
        pager.close()
        self.rows = []


def read_xlsx(ctx, run, pager):
    import openpyxl

    try:
        wb = openpyxl.load_workbook(ctx.input_path, read_only=True, data_only=True)
    except Exception as e:  # noqa: BLE001 - zip, XML and key errors
        raise open_failure("XLSX_OPEN_FAILED", "无法打开电子表格: ", ctx.input_path, e)
    try:
        pager.estimate = sum(-(-(getattr(ws, "max_row", None) or 0) // SHEET_PAGE_ROWS) for ws in wb.worksheets)
        for ws in wb.worksheets:
            if not hasattr(ws, "iter_rows"):
                continue
            sheet = SheetPages(pager, ws.title)
            for row in ws.iter_rows():
                # Row numbers come from the cells: where iteration starts
                # depends on the sheet's recorded dimensions. A row of
                # only empty cells has none and nothing to show.
                number = next((c.row for c in row if getattr(c, "row", None)), None)
                if number is not None:
                    sheet.add(number, [getattr(c, "value", None) for c in row])
            sheet.flush()
    finally:
        wb.close()
    pager.finish("电子表格没有内容")


def _sheets_from_json(path):
    """Sheets the back end read already (--sheets-json): a list of objects
    with `name` and `rows`, or None when the file is not such a list."""
    try:
        with open(path, "rb") as f:
            sheets = json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError):
        return None
    if not isinstance(sheets, list) or not all(isinstance(s, dict) and isinstance(s.get("rows"), list)
                                               for s in sheets):
        return None
    return sheets


def read_xls(ctx, run, pager):
    sheets = _sheets_from_json(ctx.args.sheets_json) if ctx.args.sheets_json else None
    if sheets is not None:
        pager.estimate = sum(-(-len(s["rows"]) // SHEET_PAGE_ROWS) for s in sheets)
        for s in sheets:
            sheet = SheetPages(pager, str(s.get("name") or "Sheet"))
            for i, row in enumerate(s["rows"]):
                sheet.add(i + 1, list(row) if isinstance(row, list) else [row])
            sheet.flush()
            if s.get("truncated"):
                run.warnings.append("工作表「{}」过大，只读取了前 {} 行".format(s.get("name"), len(s["rows"])))
        pager.finish("电子表格没有内容")
        return
    if ctx.args.sheets_json:
        run.warnings.append("--sheets-json 无法读取，已改用 xlrd 直接读取")
    import xlrd

    try:
        book = xlrd.open_workbook(ctx.input_path, on_demand=True)
    except Exception as e:  # noqa: BLE001 - xlrd raises its own and struct errors
        raise EngineFailure("XLS_OPEN_FAILED", "无法打开电子表格: {}".format(e))
    pager.estimate = 0
    try:
        for index in range(book.nsheets):
            ws = book.sheet_by_index(index)
            pager.estimate += -(-ws.nrows // SHEET_PAGE_ROWS)
            sheet = SheetPages(pager, ws.name)
            for r in range(ws.nrows):
                sheet.add(r + 1, [_xls_value(book, c) for c in ws.row(r)])
            sheet.flush()
            book.unload_sheet(index)
    finally:
        book.release_resources()
    pager.finish("电子表格没有内容")


def _xls_value(book, cell):
    import xlrd

    if cell.ctype == xlrd.XL_CELL_DATE:
        try:
            return xlrd.xldate_as_datetime(cell.value, book.datemode)
        except (ValueError, OverflowError, xlrd.xldate.XLDateError):
            return cell.value
    if cell.ctype == xlrd.XL_CELL_BOOLEAN:
        return bool(cell.value)
    if cell.ctype == xlrd.XL_CELL_ERROR:
        return xlrd.error_text_from_code.get(cell.value, "#ERR")
    return cell.value


# -- text files -------------------------------------------------------------------


def _text_lines(text):
    """Lines of the text, long ones cut so that pages stay readable."""
    for line in text.split("\n"):
        while len(line) > TEXT_LINE_CHARS * 10:
            yield line[:TEXT_LINE_CHARS * 10]
            line = line[TEXT_LINE_CHARS * 10:]
        yield line


def _line_weight(line):
    return max(1, -(-len(line) // TEXT_LINE_CHARS))


def read_text(ctx, run, pager, ext):
    with open(ctx.input_path, "rb") as f:
        data = f.read()
    text, encoding = decode_text(data)
    text = text.replace("\r\n", "\n").replace("\r", "\n").replace("\x00", "")
    if ext in ("csv", "tsv"):
        return _read_delimited(text, encoding, pager, ext)
    kind = {"md": "Markdown ", "markdown": "Markdown ", "json": "JSON ", "log": "日志"}.get(ext, "文本")
    if ext == "json":
        try:
            text = json.dumps(json.loads(text), ensure_ascii=False, indent=2)
        except ValueError:
            run.warnings.append("JSON 无法解析，按原文分页")
    layout = "{}文件（{}）原文直接提取".format(kind, encoding)
    lines, weight = [], 0
    for line in _text_lines(text):
        lines.append(line)
        weight += _line_weight(line)
        if weight >= TEXT_PAGE_LINES:
            _text_page(pager, lines, ext, layout)
            lines, weight = [], 0
    if any(line.strip() for line in lines) or pager.number == 0:
        _text_page(pager, lines, ext, layout)
    pager.finish("文本文件为空")


def _text_page(pager, lines, ext, layout):
    page = pager.new_page("text", layout)
    body = "\n".join(lines).strip("\n")
    if ext in ("md", "markdown"):
        for block_type, plain, md in markdown_blocks(body):
            section = SECTION_TABLE if block_type == "table" else SECTION_TEXT
            page.add(plain, section_key=section, block_type=block_type, markdown=md)
    elif ext == "json":
        page.add(body, markdown="```json\n{}\n```".format(body))
    else:
        for para in _paragraphs(lines):
            page.add(para)
    pager.close()


def _paragraphs(lines):
    para = []
    for line in lines:
        if line.strip():
            para.append(line.rstrip())
        elif para:
            yield "\n".join(para)
            para = []
    if para:
        yield "\n".join(para)


def _read_delimited(text, encoding, pager, ext):
    # Each reader imports its own libraries, so a child pays only for its kind.
    import csv
    import io

    delimiter = "\t" if ext == "tsv" else ","
    if ext == "csv":
        try:
            delimiter = csv.Sniffer().sniff(text[:65536], delimiters=",;\t|").delimiter
        except csv.Error:
            pass
    reader = csv.reader(io.StringIO(text, newline=""), delimiter=delimiter)
    layout = "{} 表格文件（{}）原文直接提取".format(ext.upper(), encoding)
    header, rows = None, []
    try:
        for row in reader:
            row = [cell_text(c) for c in row[:MAX_COLUMNS]]
            if not any(c.strip() for c in row):
                continue
            if header is None:
                header = row
            rows.append(row)
            if len(rows) >= TEXT_PAGE_LINES:
                _table_page(pager, header, rows, layout)
                rows = []
    except csv.Error:
        pass
    if rows or pager.number == 0:
        _table_page(pager, header or [], rows, layout)
    pager.finish("表格文件为空")


def _table_page(pager, header, rows, layout):
    page = pager.new_page("text", layout)
    if rows:
        first = rows[0] is header
        page.add(plain_table(rows), section_key=SECTION_TABLE, block_type="table",
                 markdown=markdown_table(header, rows[1:] if first else rows))
    pager.close()


# -- the run ----------------------------------------------------------------------


def work(ctx):
    ext = os.path.splitext(ctx.input_path)[1].lower().lstrip(".")
    if ext not in WORD_EXTS + SHEET_EXTS + TEXT_EXTS:
        raise EngineFailure("UNSUPPORTED_FILE", "办公文档引擎不处理 .{} 文件".format(ext or "（无扩展名）"))
    selection = PageSelection(ctx.args.pages)
    run = RunFolder(ctx, "text" if ext in TEXT_EXTS else "office")
    if ext in WORD_EXTS:
        label = "Word 第 {} 页".format
    elif ext in SHEET_EXTS:
        label = lambda n: None  # noqa: E731 - each sheet page sets its own row label
    else:
        label = "文本第 {} 页".format
    pager = Pager(run, ctx.events, selection, label)
    title = None
    if ext in WORD_EXTS:
        title = read_docx(ctx, run, pager)
    elif ext in ("xlsx", "xlsm"):
        read_xlsx(ctx, run, pager)
    elif ext == "xls":
        read_xls(ctx, run, pager)
    else:
        read_text(ctx, run, pager, ext)
    report = run.finish(title=title, extra_report={"source_pages": pager.number})
    ctx.events.emit("qa_completed", status="通过：{} 页，{} 字".format(report["page_count"], report["char_count"]),
                    total=report["page_count"], pages_processed=report["page_count"])
    return 0
