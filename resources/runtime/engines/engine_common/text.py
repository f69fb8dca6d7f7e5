"""Text helpers the engines share: joining pieces of CJK and Latin text and
the wrapped lines of a paragraph, the marks inside numbers a recogniser
read, Markdown tables and the split of Markdown into blocks, and the
decoding of text files of unknown encoding."""

import codecs
import re


def is_cjk(ch):
    """Whether `ch` is written without spaces around it: CJK ideographs,
    kana, CJK and full-width punctuation."""
    o = ord(ch)
    return (0x2E80 <= o <= 0x9FFF or 0xF900 <= o <= 0xFAFF or 0xFE30 <= o <= 0xFE4F
            or 0xFF00 <= o <= 0xFFEF or 0x20000 <= o <= 0x3FFFF)


def join_pieces(pieces):
    """Joins the words of one line: a space between two pieces unless the
    end of one or the start of the next is CJK (OCR engines put spaces
    between Chinese characters that the text does not have). Two figures
    side by side keep their space; lines of a paragraph are joined by
    `join_wrapped_lines`."""
    out = ""
    for piece in pieces:
        piece = piece.strip()
        if not piece:
            continue
        if out and not (is_cjk(out[-1]) or is_cjk(piece[0])):
            out += " "
        out += piece
    return out


# A line beginning with a numbered item ("2、", "3.", "4)"): the line
# above it ends there, though it ends in a digit.
_ITEM_NUMBER = re.compile(r"\d{1,2}[、.．)）](?!\d)")


def wrap_joint(last, first):
    """What the break between two lines of one paragraph stands for, `last`
    the line before it and `first` the line after: nothing in Chinese text,
    which breaks anywhere, inside a number or an account too ("账户62220202000"
    / "99988877"), and one space between Latin words, which break only
    where a space was. The two lines tell which text it is: more CJK
    characters than Latin letters is Chinese; lines of figures alone hold
    neither and keep their space (a column of amounts is not one number)."""
    last, first = last.rstrip(), first.lstrip()
    if not last or not first:
        return ""
    a, b = last[-1], first[0]
    if is_cjk(a) or is_cjk(b):
        return ""
    if a.isalpha() and b.isalpha():
        return " "
    if a.isdigit() and _ITEM_NUMBER.match(first):
        return " "
    cjk = sum(1 for ch in last + first if is_cjk(ch))
    latin = sum(1 for ch in last + first if ch.isascii() and ch.isalpha())
    return "" if cjk > latin else " "


def join_wrapped_lines(lines):
    """The lines of one paragraph as one text, each break as `wrap_joint`
    reads it; empty lines left out."""
    out, prev = "", ""
    for line in lines:
        line = line.strip()
        if not line:
            continue
        if out:
            out += wrap_joint(prev, line)
        out += line
        prev = line
    return out


# Full-width marks a recogniser puts inside a number ("500，000.00"): a
# Chinese page prints a number's marks in ASCII, and the case search looks
# for them so. The ideographic full stop is left: between two digits it
# ends a sentence ("附件1。2.被告…").
_NUMBER_MARKS = re.compile(r"(?<=[0-9])[，．：](?=[0-9])")
_ASCII_MARK = {"，": ",", "．": ".", "：": ":"}


def ascii_number_marks(text):
    """`text` with each full-width comma, period or colon between two ASCII
    digits in its ASCII form; every other mark as it was."""
    return _NUMBER_MARKS.sub(lambda m: _ASCII_MARK[m.group()], text)


def _cell(text):
    return " ".join(str(text).split()).replace("|", "\\|")


def markdown_table(header, rows):
    """A GFM table; cells on one line, "|" escaped; rows padded to the
    header's width."""
    width = max([len(header)] + [len(r) for r in rows]) if (header or rows) else 0
    header = list(header) + [""] * (width - len(header))
    lines = ["| " + " | ".join(_cell(c) for c in header) + " |",
             "|" + "|".join(" --- " for _ in header) + "|"]
    for r in rows:
        r = list(r) + [""] * (width - len(r))
        lines.append("| " + " | ".join(_cell(c) for c in r) + " |")
    return "\n".join(lines)


def plain_table(rows):
    """A table as plain text: cells separated by tabs, rows by LF, empty
    rows left out."""
    out = []
    for r in rows:
        cells = [" ".join(str(c).split()) for c in r]
        while cells and not cells[-1]:
            cells.pop()
        if any(cells):
            out.append("\t".join(cells))
    return "\n".join(out)


_HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
_TABLE_RULE = re.compile(r"^\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?$")


def _table_cells(line):
    line = line.strip()
    if line.startswith("|"):
        line = line[1:]
    if line.endswith("|") and not line.endswith("\\|"):
        line = line[:-1]
    return [c.strip().replace("\\|", "|") for c in re.split(r"(?<!\\)\|", line)]


def markdown_blocks(markdown):
    """Splits Markdown into blocks (block_type, plain text, markdown):
    headings, GFM tables and paragraphs separated by blank lines. Fenced
    code stays one paragraph."""
    blocks = []
    lines = markdown.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    i = 0
    para = []

    def flush():
        if para:
            text = "\n".join(para).strip()
            if text:
                blocks.append(("paragraph", _strip_inline(text), text))
            para.clear()

    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        if stripped.startswith("```"):
            flush()
            fence = [line]
            i += 1
            while i < len(lines):
                fence.append(lines[i])
                if lines[i].strip().startswith("```"):
                    i += 1
                    break
                i += 1
            body = "\n".join(fence[1:-1] if fence[-1].strip().startswith("```") and len(fence) > 1 else fence[1:])
            if body.strip():
                blocks.append(("paragraph", body.strip(), "\n".join(fence)))
            continue
        m = _HEADING.match(stripped)
        if m:
            flush()
            if m.group(2):
                blocks.append(("heading", _strip_inline(m.group(2)), stripped))
            i += 1
            continue
        if stripped.startswith("|") and i + 1 < len(lines) and _TABLE_RULE.match(lines[i + 1].strip()):
            flush()
            table = [line, lines[i + 1]]
            rows = [_table_cells(line)]
            i += 2
            while i < len(lines) and lines[i].strip().startswith("|"):
                table.append(lines[i])
                rows.append(_table_cells(lines[i]))
                i += 1
            blocks.append(("table", plain_table([[_strip_inline(c) for c in r] for r in rows]), "\n".join(table)))
            continue
        if not stripped:
            flush()
        else:
            para.append(line.rstrip())
        i += 1
    flush()
    return blocks


def _strip_inline(text):
    """Markdown emphasis and code marks taken off, for the plain text."""
    text = re.sub(r"(\*\*|__)(.+?)\1", r"\2", text)
    text = re.sub(r"`([^`]*)`", r"\1", text)
    return text.strip()


# -- decoding text files ------------------------------------------------------

_BOMS = (
    (codecs.BOM_UTF32_LE, "utf-32-le", "UTF-32LE"),
    (codecs.BOM_UTF32_BE, "utf-32-be", "UTF-32BE"),
    (codecs.BOM_UTF8, "utf-8", "UTF-8-BOM"),
    (codecs.BOM_UTF16_LE, "utf-16-le", "UTF-16LE"),
    (codecs.BOM_UTF16_BE, "utf-16-be", "UTF-16BE"),
)


def decode_text(data):
    """Returns (text, label): a byte-order mark decides first (UTF-32's is
    tested before UTF-16's, which it begins with), then strict UTF-8, then
    strict GB18030, then UTF-8 with invalid bytes replaced. The label is
    the name the native preview shows ("UTF-8", "UTF-16LE", "GB18030",
    "UTF-8 (容错)", ...)."""
    for bom, codec, label in _BOMS:
        if data.startswith(bom):
            body = data[len(bom):]
            try:
                return body.decode(codec), label
            except UnicodeDecodeError:
                return body.decode(codec, "replace"), label + " (容错)"
    try:
        return data.decode("utf-8"), "UTF-8"
    except UnicodeDecodeError:
        pass
    try:
        return data.decode("gb18030"), "GB18030"
    except UnicodeDecodeError:
        return data.decode("utf-8", "replace"), "UTF-8 (容错)"


def page_ranges(numbers):
    """Ascending page numbers as the reader writes them: "2、5–7、9"."""
    out = []
    for n in numbers:
        if out and n == out[-1][1] + 1:
            out[-1][1] = n
        else:
            out.append([n, n])
    return "、".join(str(a) if a == b else "{}–{}".format(a, b) for a, b in out)
