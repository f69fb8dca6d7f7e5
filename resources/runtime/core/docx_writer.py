"""The one Word writer of our court documents (deliverables, minutes).

Layout, fixed for every document we write:
- A4 portrait; margins top 37 mm, bottom 35 mm, left 28 mm, right 26 mm;
- the title centred and bold, 22 pt, with a blank line after it;
- body text 16 pt (仿宋), line spacing 28 pt, each paragraph with a first-line
  indent of two characters; Markdown "#" headings below the title become
  Word headings (levels 1-3), bold, without the indent;
- lists as "1." / "•" paragraphs, tables as grid tables;
- the signature block right-aligned after the text: the law firm, the
  lawyer's name and title, the licence number and the date;
- the page number, centred, in the footer ("- N -").

The file is written under a temporary name beside the target and then moved
into place: with `exclusive` the move fails when the name was taken in the
meantime (placed exclusively, also on file systems
without hard links), so two exports never overwrite each other; otherwise it
replaces the target. Either way the folder's export manifest lists it.
"""

import datetime
import os
import re

from core.common import CliError
from core.files import place_without_replacing
from core.export_manifest import record_in_manifest, remove_quietly, temp_beside

EXIT_FAILURE = 2

PAGE_WIDTH_MM = 210
PAGE_HEIGHT_MM = 297
MARGINS_MM = {"top": 37, "bottom": 35, "left": 28, "right": 26}
TITLE_PT = 22
BODY_PT = 16
HEADING_PT = {1: 16, 2: 16, 3: 16}
LINE_SPACING_PT = 28
BODY_FONT = "仿宋"
TITLE_FONT = "宋体"
HEADING_FONT = "黑体"

_HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
_ORDERED = re.compile(r"^\s*(\d+)[.、)]\s+(.*)$")
_BULLET = re.compile(r"^\s*[-*+]\s+(.*)$")
_TABLE_RULE = re.compile(r"^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$")
_BOLD = re.compile(r"\*\*(.+?)\*\*")
# Characters a Word document cannot hold (XML 1.0 refuses them): C0 controls
# other than tab, line feed and carriage return, lone surrogates and
# U+FFFE/U+FFFF. The line and page breaks among them become a line break.
_XML_BREAKS = re.compile("[\x0b\x0c]")
_XML_FORBIDDEN = re.compile("[\x00-\x08\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def xml_safe(text):
    """`text` without the characters a document cannot store, so one stray
    control character in a transcript never fails the whole document."""
    return _XML_FORBIDDEN.sub("", _XML_BREAKS.sub("\n", text))


def parse_markdown(text):
    """The blocks of a Markdown text, in order: ("heading", level, text),
    ("para", text), ("ordered", number, text), ("bullet", text) and
    ("table", rows). A paragraph runs over consecutive lines."""
    blocks = []
    para = []
    lines = (text or "").replace("\r\n", "\n").replace("\r", "\n").split("\n")

    def flush():
        if para:
            blocks.append(("para", "".join(s.strip() for s in para)))
            para.clear()

    i = 0
    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        if not stripped:
            flush()
            i += 1
            continue
        m = _HEADING.match(stripped)
        if m:
            flush()
            blocks.append(("heading", len(m.group(1)), m.group(2)))
            i += 1
            continue
        if stripped.startswith("|") and i + 1 < len(lines) and _TABLE_RULE.match(lines[i + 1]):
            flush()
            rows = [_cells(stripped)]
            i += 2
            while i < len(lines) and lines[i].strip().startswith("|"):
                rows.append(_cells(lines[i].strip()))
                i += 1
            blocks.append(("table", rows))
            continue
        m = _ORDERED.match(line)
        if m:
            flush()
            blocks.append(("ordered", m.group(1), m.group(2).strip()))
            i += 1
            continue
        m = _BULLET.match(line)
        if m:
            flush()
            blocks.append(("bullet", m.group(1).strip()))
            i += 1
            continue
        para.append(line)
        i += 1
    flush()
    return blocks


def _cells(row):
    row = row.strip()
    if row.startswith("|"):
        row = row[1:]
    if row.endswith("|"):
        row = row[:-1]
    return [c.strip() for c in row.split("|")]


def _runs(p, text, bold=False):
    """Adds `text` to the paragraph element `p`, "**…**" parts bold. Fonts
    and sizes come from the paragraph's style, so a plain paragraph is one
    bare run."""
    text = xml_safe(text)
    pos = 0
    for m in _BOLD.finditer(text):
        if m.start() > pos:
            _run(p, text[pos:m.start()], bold or None)
        _run(p, m.group(1), True)
        pos = m.end()
    if pos < len(text) or not text:
        _run(p, text[pos:], bold or None)


# What a run's text turns into other than characters: a tab, or a line break.
_RUN_SPECIAL = re.compile("[\t\r\n]")


def _run(p, text, bold):
    """Appends to `p` the run python-docx's `add_run(text).bold = bold`
    makes, element for element: characters between tabs and breaks in one
    <w:t>, a <w:tab/> per tab, a <w:br/> per line feed or carriage return,
    and the run properties holding the bold switch. Built from the same
    element calls, without the library's character-by-character walk over
    the text, which took most of a long document's time."""
    r = p.add_r()
    pos = 0
    for m in _RUN_SPECIAL.finditer(text):
        if m.start() > pos:
            r.add_t(text[pos:m.start()])
        if m.group() == "\t":
            r.add_tab()
        else:
            r.add_br()
        pos = m.end()
    if pos < len(text):
        r.add_t(text[pos:])
    r.get_or_add_rPr()._set_bool_val("b", bold)


class _Paragraphs:
    """Adds paragraphs at the end of a document's body as
    `document.add_paragraph(style=name)` does, each style name looked up
    once (the library searches the style sheet at every paragraph)."""

    def __init__(self, document):
        self._document = document
        self._body = document.element.body
        self._style_ids = {}

    def style_id(self, name):
        if name not in self._style_ids:
            from docx.enum.style import WD_STYLE_TYPE

            self._style_ids[name] = self._document.part.get_style_id(name, WD_STYLE_TYPE.PARAGRAPH)
        return self._style_ids[name]

    def add(self, style=None):
        """The new paragraph's element."""
        p = self._body.add_p()
        if style is not None:
            p.style = self.style_id(style)
        return p


def _style_font(style, font, size, bold=None):
    from docx.oxml.ns import qn
    from docx.shared import Pt, RGBColor

    style.font.name = font
    style.font.size = Pt(size)
    style.font.bold = bold
    style.font.italic = False
    style.font.color.rgb = RGBColor(0, 0, 0)
    style.element.get_or_add_rPr().get_or_add_rFonts().set(qn("w:eastAsia"), font)


def _style_lines(style, indent_pt=0, align=None):
    from docx.shared import Pt

    fmt = style.paragraph_format
    fmt.line_spacing = Pt(LINE_SPACING_PT)
    fmt.space_before = Pt(0)
    fmt.space_after = Pt(0)
    fmt.first_line_indent = Pt(indent_pt)
    if align is not None:
        fmt.alignment = align


# A style of the sheet by its stored name, bound as a value so that any
# character of the name (a quote) is matched as itself.
_STYLE_NAMED = None


def _add_style(styles, name, style_type):
    """styles.add_style(name, style_type): a new custom style, refused when
    the sheet has one of that name. The name is looked up by one query
    rather than the library's reading of every style's name in Python;
    like the library, a built-in name the sheet stores in lower case
    ("Heading 1" as "heading 1") is looked up and stored that way."""
    from docx.oxml.ns import nsmap
    from docx.styles import BabelFish
    from docx.styles.style import StyleFactory
    from lxml import etree

    global _STYLE_NAMED
    if _STYLE_NAMED is None:
        _STYLE_NAMED = etree.XPath("w:style[w:name/@w:val = $name]", namespaces={"w": nsmap["w"]})
    stored = BabelFish.ui2internal(name)
    if _STYLE_NAMED(styles.element, name=stored):
        raise ValueError("document already contains style '{}'".format(name))
    return StyleFactory(styles.element.add_style_of_type(stored, style_type, False))


def _styles(document):
    """Our layout set once on the styles: body text, headings, the title
    and the signature block."""
    from docx.enum.style import WD_STYLE_TYPE
    from docx.enum.text import WD_ALIGN_PARAGRAPH

    styles = document.styles
    normal = styles["Normal"]
    _style_font(normal, BODY_FONT, BODY_PT)
    _style_lines(normal, indent_pt=2 * BODY_PT, align=WD_ALIGN_PARAGRAPH.JUSTIFY)
    for level in (1, 2, 3):
        heading = styles["Heading {}".format(level)]
        _style_font(heading, HEADING_FONT, HEADING_PT[level], bold=True)
        _style_lines(heading, align=WD_ALIGN_PARAGRAPH.LEFT)
    title = _add_style(styles, "KM Title", WD_STYLE_TYPE.PARAGRAPH)
    title.base_style = normal
    _style_font(title, TITLE_FONT, TITLE_PT, bold=True)
    _style_lines(title, align=WD_ALIGN_PARAGRAPH.CENTER)
    signature = _add_style(styles, "KM Signature", WD_STYLE_TYPE.PARAGRAPH)
    signature.base_style = normal
    _style_lines(signature, align=WD_ALIGN_PARAGRAPH.RIGHT)
    table_text = _add_style(styles, "KM Table", WD_STYLE_TYPE.PARAGRAPH)
    table_text.base_style = normal
    _style_font(table_text, BODY_FONT, 12)
    _style_lines(table_text, align=WD_ALIGN_PARAGRAPH.LEFT)


# Fonts a Chinese Word and WPS both have. The blank template names theme
# fonts, which a Word set to Japanese resolves to Japanese faces: every
# style and the document defaults get these names instead.
LATIN_FONT = "Times New Roman"
_THEME_FONTS = {"ＭＳ 明朝": "宋体", "ＭＳ ゴシック": "黑体", "MS Mincho": "宋体", "MS Gothic": "黑体"}


def word_basics(document, east_asia=TITLE_FONT, headings=HEADING_FONT, title="", author=""):
    """Gives a python-docx Document Chinese fonts on every style (headings
    in `headings`), no theme fonts, and its own properties: `title`, the
    author (the firm or the lawyer, else nobody; never the library's name)
    and today's date as created and modified."""
    from docx.oxml import OxmlElement
    from docx.oxml.ns import qn

    styles = document.styles.element
    defaults = styles.find(qn("w:docDefaults"))
    if defaults is not None:
        rpr_default = defaults.find(qn("w:rPrDefault"))
        if rpr_default is None:
            rpr_default = OxmlElement("w:rPrDefault")
            defaults.insert(0, rpr_default)
        rpr = rpr_default.find(qn("w:rPr"))
        if rpr is None:
            rpr = OxmlElement("w:rPr")
            rpr_default.append(rpr)
        if rpr.find(qn("w:rFonts")) is None:
            rpr.insert(0, OxmlElement("w:rFonts"))
    # Qualified names once: these loops visit every style of the sheet.
    style_id_attr, rpr_tag, fonts_tag = qn("w:styleId"), qn("w:rPr"), qn("w:rFonts")
    east_asia_attr = qn("w:eastAsia")
    theme_attrs = [qn(a) for a in ("w:asciiTheme", "w:eastAsiaTheme", "w:hAnsiTheme", "w:cstheme")]
    latin_attrs = [qn(a) for a in ("w:ascii", "w:hAnsi", "w:cs")]
    for style in styles.iter(qn("w:style")):
        style_id = style.get(style_id_attr) or ""
        rpr = style.find(rpr_tag)
        if rpr is not None and rpr.find(fonts_tag) is None and style_id.startswith(("Heading", "Title")):
            rpr.insert(0, OxmlElement("w:rFonts"))
    for fonts in styles.iter(fonts_tag):
        for attr in theme_attrs:
            fonts.attrib.pop(attr, None)
        owner = fonts.getparent().getparent()
        style_id = owner.get(style_id_attr) or "" if owner is not None else ""
        chosen = headings if style_id.startswith(("Heading", "Title")) else east_asia
        if not fonts.get(east_asia_attr) or fonts.get(east_asia_attr) in _THEME_FONTS:
            fonts.set(east_asia_attr, chosen)
        for attr in latin_attrs:
            if not fonts.get(attr):
                fonts.set(attr, LATIN_FONT)
    # The theme itself, for anything that still asks it.
    for part in document.part.package.iter_parts():
        if str(part.partname).startswith("/word/theme/") and hasattr(part, "_blob"):
            blob = part._blob.decode("utf-8")
            for japanese, chinese in _THEME_FONTS.items():
                blob = blob.replace('typeface="{}"'.format(japanese), 'typeface="{}"'.format(chinese))
            blob = blob.replace('<a:ea typeface=""/>', '<a:ea typeface="{}"/>'.format(east_asia))
            part._blob = blob.encode("utf-8")
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0, tzinfo=None)
    props = document.core_properties
    # What XML cannot hold is left out here as in the body's text.
    author, title = xml_safe(author or ""), xml_safe(title or "")
    props.author = author
    props.last_modified_by = author
    props.title = title
    props.comments = ""
    props.created = now
    props.modified = now
    props.revision = 1


def profile_author(lawyer_profile):
    """The author a document of ours names: the firm, else the lawyer."""
    card = lawyer_profile if isinstance(lawyer_profile, dict) else {}
    for key in ("law_firm_cn", "lawyer_name", "law_firm_en"):
        value = card.get(key)
        if isinstance(value, str) and value.strip():
            return value.strip()
    return ""


def _page_number(footer):
    from docx.enum.text import WD_ALIGN_PARAGRAPH
    from docx.oxml import OxmlElement
    from docx.oxml.ns import qn

    p = footer.paragraphs[0] if footer.paragraphs else footer.add_paragraph()
    p.alignment = WD_ALIGN_PARAGRAPH.CENTER
    p.add_run("- ")
    run = p.add_run()
    for kind, text in (("begin", None), (None, "PAGE"), ("end", None)):
        if kind:
            el = OxmlElement("w:fldChar")
            el.set(qn("w:fldCharType"), kind)
        else:
            el = OxmlElement("w:instrText")
            el.set(qn("xml:space"), "preserve")
            el.text = text
        run._element.append(el)
    p.add_run(" -")


def signature_lines(lawyer_profile, date=None):
    """The lines of the signature block: firm, lawyer and title, licence,
    date; a line whose fields are all empty is left out, the date never."""
    card = lawyer_profile if isinstance(lawyer_profile, dict) else {}

    def text(key):
        value = card.get(key)
        return value.strip() if isinstance(value, str) else ""

    day = date or datetime.date.today()
    lines = []
    if text("law_firm_cn"):
        lines.append(text("law_firm_cn"))
    if text("lawyer_name"):
        lines.append("{}：{}".format(text("lawyer_title") or "律师", text("lawyer_name")))
    if text("lawyer_license_no"):
        lines.append("执业证号：{}".format(text("lawyer_license_no")))
    lines.append("{}年{}月{}日".format(day.year, day.month, day.day))
    return lines


def build_document(title, blocks, lawyer_profile, date=None, signature=None):
    """A python-docx Document in our layout; `signature`, when given, is the
    signature block's lines in place of the card's."""
    import docx
    from docx.enum.section import WD_ORIENT
    from docx.enum.table import WD_TABLE_ALIGNMENT
    from docx.shared import Mm

    document = docx.Document()
    section = document.sections[0]
    section.orientation = WD_ORIENT.PORTRAIT
    section.page_width = Mm(PAGE_WIDTH_MM)
    section.page_height = Mm(PAGE_HEIGHT_MM)
    section.top_margin = Mm(MARGINS_MM["top"])
    section.bottom_margin = Mm(MARGINS_MM["bottom"])
    section.left_margin = Mm(MARGINS_MM["left"])
    section.right_margin = Mm(MARGINS_MM["right"])
    _styles(document)
    word_basics(document, east_asia=BODY_FONT, title=title, author=profile_author(lawyer_profile))

    paragraphs = _Paragraphs(document)
    _runs(paragraphs.add("KM Title"), title, bold=True)
    paragraphs.add("KM Title")

    for block in blocks:
        kind = block[0]
        if kind == "heading":
            # A "# title" line repeating the title is not printed twice.
            if block[1] == 1 and block[2].strip() == title.strip():
                continue
            _runs(paragraphs.add("Heading {}".format(min(block[1], 3))), block[2])
        elif kind == "para":
            _runs(paragraphs.add(), block[1])
        elif kind == "ordered":
            _runs(paragraphs.add(), "{}. {}".format(block[1], block[2]))
        elif kind == "bullet":
            _runs(paragraphs.add(), "• " + block[1])
        elif kind == "table":
            rows = block[1]
            width = max(len(r) for r in rows)
            table = document.add_table(rows=len(rows), cols=width)
            table.style = "Table Grid"
            table.alignment = WD_TABLE_ALIGNMENT.CENTER
            for r, row in enumerate(rows):
                for c in range(width):
                    cell = table.cell(r, c).paragraphs[0]._p
                    cell.style = paragraphs.style_id("KM Table")
                    _runs(cell, row[c] if c < len(row) else "", bold=(r == 0))

    paragraphs.add("KM Signature")
    for line in signature if signature is not None else signature_lines(lawyer_profile, date):
        _runs(paragraphs.add("KM Signature"), line)
    _page_number(section.footer)
    return document


def output_path(text):
    """The absolute target of an export; an empty path, a folder or a
    symbolic link is refused."""
    if not isinstance(text, str) or not text.strip():
        raise CliError("输出路径不能为空", EXIT_FAILURE)
    path = os.path.abspath(text)
    if os.path.islink(path):
        raise CliError("输出路径是符号链接，已拒绝: {}".format(path), EXIT_FAILURE)
    if os.path.isdir(path):
        raise CliError("输出路径是文件夹: {}".format(path), EXIT_FAILURE)
    return path


def write_docx(path, title, markdown, lawyer_profile, exclusive=False, date=None):
    """Writes the document to `path` (see the module text); returns its size
    in bytes. With `exclusive` an existing file of that name fails the
    export instead of being overwritten."""
    return write_blocks_docx(path, title, parse_markdown(markdown), lawyer_profile, exclusive, date)


def write_blocks_docx(path, title, blocks, lawyer_profile, exclusive=False, date=None, signature=None):
    """The same for blocks already made (the forms parse_markdown gives)."""
    folder = os.path.dirname(path) or "."
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as e:
        raise CliError("无法创建输出文件夹: {}".format(e.strerror or e), EXIT_FAILURE)
    document = build_document(title, blocks, lawyer_profile, date, signature)
    fd, tmp = temp_beside(path)
    os.close(fd)
    try:
        document.save(tmp)
        if exclusive:
            if not place_without_replacing(tmp, path):
                raise CliError("目标文件已存在，未覆盖: {}".format(path), EXIT_FAILURE)
        else:
            os.replace(tmp, path)
    except OSError as e:
        raise CliError("写入 Word 文档失败: {}".format(e.strerror or e), EXIT_FAILURE)
    finally:
        remove_quietly(tmp)
    record_in_manifest(folder, [os.path.basename(path)])
    return os.path.getsize(path)
