"""The scan engine's work: PDF files and images into pages and blocks.

A PDF page with a usable text layer is read from it, with block boxes, and
rendered at a display resolution for the reader. Every other page (and
every image) is rendered at options.dpi and read by tesseract, up to
options.workers pages at once, or by the vision model when local OCR is
"off" or tesseract is missing. Finished pages are cached in the run folder,
so a resumed run of the same source only reads the pages still missing."""

import concurrent.futures
import os
import re
import statistics
import sys
import threading
import time

from engine_common import images, ppocr, tesseract
from engine_common.engine import EngineFailure
from engine_common.runfolder import (DAMAGED_CATEGORY, DAMAGED_MESSAGE, SECTION_TEXT, Page, PageSelection, RunFolder,
                                     non_space_count)
from engine_common.text import (ascii_number_marks, is_cjk, join_pieces, join_wrapped_lines, markdown_blocks,
                                page_ranges, wrap_joint)

IMAGE_EXTS = ("png", "jpg", "jpeg", "webp", "tif", "tiff")
# Resolution of page images for text-layer pages: sharp on screen, about a
# quarter of the 300 dpi render's cost.
DISPLAY_DPI = 144
# A page whose text layer has fewer characters than this (after dropping
# white space) is treated as a scan: stray page numbers do not count.
TEXT_LAYER_MIN_CHARS = 10
# Share of unreadable characters (U+FFFD, private use) beyond which a text
# layer is treated as broken and the page OCR'd.
TEXT_LAYER_MAX_BAD_SHARE = 0.3
# What a text layer holds where its font maps no character: the replacement
# character and the private use area.
UNREADABLE_CHARS = re.compile("[\ufffd\ue000-\uf8ff]")
# A page mostly covered by images whose text layer holds fewer characters
# than this is a scan with a stamped header or page number (court filing
# systems add them), not a text page: it is read as a scan. A scan with a
# full OCR text layer has far more characters and keeps its layer.
SCAN_IMAGE_COVERAGE = 0.5
SCAN_MAX_LAYER_CHARS = 200
# A heading is a short block whose font is this much larger than the body.
HEADING_SIZE_RATIO = 1.3
# Lines of one paragraph: the gap between two lines, in font sizes, at most
# this (and not this much more than the paragraph's gap so far); fonts
# this close in size; a line that ends this close to the text's right edge
# (in shares of the text's width, or the next line's first word did not
# fit) runs on; a line starting this far right of the last is an indent.
WRAP_MAX_GAP = 1.0
WRAP_GAP_GROWTH = 0.3
WRAP_SIZE_RATIO = 0.1
WRAP_EDGE_SHARE = 0.1
WRAP_INDENT = 0.5
# The text's right edge lies at least this far in: the page's width less
# the left margin mirrored and this share of the width (a right margin is
# rarely much wider than the left). A page of short lines has no line
# near that edge, so none of them runs on.
WRAP_MARGIN_SLACK = 0.1
# Lines that stand alone however far they reach: a signature (a role of
# the court, a clerk or an agent, then a name, the characters often spaced
# out as judgments print them) and a date line. The line above never runs
# on into one.
_SPACED = r"[ \u3000]*".join
_SIGNATURE_ROLES = ("代理审判员", "人民陪审员", "审判长", "审判员", "陪审员", "书记员", "法官助理", "速录员", "执行员",
                    "首席仲裁员", "仲裁员", "委托诉讼代理人", "诉讼代理人", "委托代理人", "代理人")
_NUMERAL = "[〇○零一二三四五六七八九十0-9０-９]"
STANDALONE_LINE = re.compile(
    r"^\s*(?:(?:{roles})[\s：:]*[\u4e00-\u9fff·](?:[ \u3000]*[\u4e00-\u9fff·]){{1,3}}"
    r"|{n}{{2,4}}\s*年\s*{n}{{1,3}}\s*月\s*{n}{{1,3}}\s*日)\s*$".format(
        roles="|".join(_SPACED(role) for role in _SIGNATURE_ROLES), n=_NUMERAL))
# A numbered item's start (二、 （三） 3. 第四条), which after a line ending a
# sentence or clause (。；：) begins a block of its own though that line
# reached the edge. A decimal (1.5万元) is no item.
ITEM_START = re.compile(r"^\s*(?:[一二三四五六七八九十]{1,3}[、.．]|[（(][一二三四五六七八九十\d]{1,3}[)）]"
                        r"|\d{1,2}[、.．](?!\d)|第[一二三四五六七八九十百零\d]{1,4}条)")
ENDS_SENTENCE = re.compile(r"[。；;：:！!？?]\s*$")
# A line ending inside a sentence (a comma) ends no paragraph: it runs on
# however far short of the edge the line stopped.
ENDS_MID_SENTENCE = re.compile(r"[，、]\s*$")
# An image narrower or lower than this many pixels cannot hold a legible
# character: it fails instead of importing as an empty page.
MIN_IMAGE_SIDE = 16
# MuPDF's warnings while a page is read that mean part of it is missing
# (a truncated download, a broken stream); a page with one is damaged.
DAMAGE_WARNINGS = ("cannot load", "premature end", "zlib error", "read error", "object out of range",
                   "non-page object", "syntax error", "cannot find")
# Mean OCR confidence below which a page is queued for a human check.
REVIEW_CONFIDENCE = 0.6
# A tesseract line this much taller or shorter than the page's median, or
# this unsure, is read again on its own (page mode 6 misreads lines of
# another size, such as a document's title).
ODD_LINE_RATIO = (0.7, 1.3)
ODD_LINE_CONFIDENCE = 0.7


def _sniff_kind(path, ext):
    if ext == "pdf":
        return "pdf"
    if ext in IMAGE_EXTS:
        return "image"
    with open(path, "rb") as f:
        head = f.read(1024)
    if b"%PDF-" in head:
        return "pdf"
    from PIL import Image

    try:
        with Image.open(path) as im:
            im.verify()
        return "image"
    except Exception:  # noqa: BLE001 - any decoder error means "not an image"
        raise EngineFailure("UNSUPPORTED_FILE", "无法识别的文件格式（既不是 PDF 也不是图片）")


# The first bytes of the kinds of file that are sent under a wrong name,
# with what the lawyer is told they are.
_MAGIC_KINDS = (
    (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", "Office 旧版文档（.doc / .xls）或加密的 Office 文件"),
    (b"\x89PNG\r\n\x1a\n", "PNG 图片（.png）"),
    (b"\xff\xd8\xff", "JPEG 图片（.jpg）"),
    (b"II*\x00", "TIFF 图片（.tif）"),
    (b"MM\x00*", "TIFF 图片（.tif）"),
    (b"{\\rtf", "RTF 文档（.rtf）"),
)
# A ZIP package is told by the part only its kind holds.
_PACKAGE_KINDS = (
    ("word/document.xml", "Word 文档（.docx）"),
    ("xl/workbook.xml", "Excel 工作簿（.xlsx）"),
    ("ppt/presentation.xml", "PowerPoint 演示文稿（.pptx）"),
    ("OFD.xml", "OFD 版式文件（.ofd）"),
)


def _other_kind(path):
    """What a file that does not open as a PDF holds instead, in words, when
    its first bytes say so; None for anything else (a broken PDF among it)."""
    import zipfile

    try:
        with open(path, "rb") as f:
            head = f.read(16)
    except OSError:
        return None
    if head.startswith(b"%PDF-"):
        return None
    for magic, kind in _MAGIC_KINDS:
        if head.startswith(magic):
            return kind
    if head.startswith(b"RIFF") and head[8:12] == b"WEBP":
        return "WebP 图片（.webp）"
    if not head.startswith(b"PK"):
        return None
    try:
        with zipfile.ZipFile(path) as z:
            names = set(z.namelist())
    except (zipfile.BadZipFile, OSError, ValueError, EOFError):
        return None
    for part, kind in _PACKAGE_KINDS:
        if part in names:
            return kind
    return "ZIP 压缩包（.zip）"


# -- sources ------------------------------------------------------------------


class PdfSource:
    def __init__(self, path):
        import fitz

        self.fitz = fitz
        try:
            self.doc = fitz.open(path, filetype="pdf")
        except Exception as e:  # noqa: BLE001 - MuPDF raises several types
            kind = _other_kind(path)
            if kind:
                # Not a broken PDF but another kind of file under a .pdf name:
                # the lawyer can fix that, a "broken document" sends them nowhere.
                raise EngineFailure("UNSUPPORTED_FILE", "文件扩展名为 .pdf，但内容是 {}；请改正扩展名后重新导入".format(kind))
            raise EngineFailure("PDF_OPEN_FAILED", "无法打开 PDF: 文件已损坏或不完整（{}）".format(e))
        if self.doc.needs_pass and not self.doc.authenticate(""):
            raise EngineFailure("PDF_ENCRYPTED", "PDF 已加密，需要密码才能打开")
        self.total = self.doc.page_count
        if self.total < 1:
            # A file MuPDF had to rebuild that comes out with no page (a cut
            # download, its page tree lost) is damaged, not an empty PDF.
            if getattr(self.doc, "is_repaired", False):
                raise EngineFailure(DAMAGED_CATEGORY, DAMAGED_MESSAGE)
            raise EngineFailure("PDF_EMPTY", "PDF 没有页面")
        self.title = (self.doc.metadata or {}).get("title") or None
        # Page numbers MuPDF could read only in part, and of those the ones
        # that hold nothing at all (nothing to render or read).
        self.damaged = set()
        self.empty_damaged = set()
        self._repaired = bool(getattr(self.doc, "is_repaired", False))
        # (page number, page, text dict) of the page check_damage last read,
        # and the box and label of every page it read: a page is loaded once.
        self._read = None
        self._known = {}

    def _page(self, n):
        """Page `n`, or None when the file's page tree does not hold it (its
        page count claims more pages than it has)."""
        try:
            return self.doc[n - 1]
        except Exception:  # noqa: BLE001 - MuPDF raises several types
            return None

    def _missing_page_rect(self):
        # A page the file does not hold is drawn blank at the first page's
        # size, else at A4.
        first = self._page(1)
        return first.rect if first is not None else self.fitz.paper_rect("a4")

    def check_damage(self, n):
        """Records page `n` as damaged when reading it raised a damage
        warning or it cannot be loaded at all; returns True for a damaged
        page that holds nothing."""
        tools = self.fitz.TOOLS
        tools.mupdf_warnings(reset=True)
        page = self._page(n)
        if page is None:
            self._read = None
            self._known[n] = (self._missing_page_rect(), None)
            self.damaged.add(n)
            self.empty_damaged.add(n)
            return True
        # The page's text is read once: the same reading raises the damage
        # warnings here and gives text_layer its blocks right after.
        d = self._text_dict(page)
        self._read = (n, page, d)
        empty = not any(span.get("text", "").strip() for b in d.get("blocks", []) if b.get("type") == 0
                        for line in b.get("lines", []) for span in line.get("spans", []))
        warnings = tools.mupdf_warnings(reset=True).lower()
        self._known[n] = (page.rect, self._label_of(page))
        if not any(w in warnings for w in DAMAGE_WARNINGS):
            return False
        self.damaged.add(n)
        if empty and not page.get_images() and not page.get_drawings():
            self.empty_damaged.add(n)
            return True
        return False

    def read_page(self, n):
        """check_damage and text_layer of page `n`: (damaged, empty and
        damaged, layer or None, page box as a tuple, printed label)."""
        empty = self.check_damage(n)
        layer = None if empty else self.text_layer(n)
        rect, label = self._known[n]
        return n in self.damaged, empty, layer, tuple(rect), label

    def take_page(self, n, read):
        """Records what read_page found for page `n` (in any process) as
        if this source had read it; returns the layer."""
        damaged, empty, layer, rect, label = read
        if damaged:
            self.damaged.add(n)
        if empty:
            self.empty_damaged.add(n)
        self._known[n] = (self.fitz.Rect(rect), label)
        return layer

    def damage_note(self):
        """The review prompt naming the damaged pages, or None."""
        if not self.damaged:
            return None
        return "PDF 文件已损坏或不完整（{}），第 {} 页未能完整读出，请核对原件或重新获取文件".format(
            "已尝试修复" if self._repaired else "部分内容无法解码", page_ranges(sorted(self.damaged)))

    @staticmethod
    def _label_of(page):
        try:
            return page.get_label() or None
        except Exception:  # noqa: BLE001 - labels are a nicety
            return None

    def page_label(self, n):
        known = self._known.get(n)
        if known:
            return known[1]
        page = self._page(n)
        return self._label_of(page) if page is not None else None

    def _text_dict(self, page):
        # Without the image flag: the dict would otherwise carry a copy of
        # every embedded image (a whole scan at 300 dpi), which made this
        # check cost seconds per scanned page. Image coverage is read apart.
        flags = self.fitz.TEXTFLAGS_DICT & ~self.fitz.TEXT_PRESERVE_IMAGES
        return page.get_text("dict", sort=True, flags=flags)

    def text_layer(self, n):
        """The page's text blocks, or None when it has no usable layer."""
        read, self._read = self._read, None
        if read is not None and read[0] == n:
            _, page, d = read
        else:
            page = self.doc[n - 1]
            d = self._text_dict(page)
        rect = page.rect
        mat = page.rotation_matrix
        blocks = []
        chars = bad = 0
        vertical_chars = 0
        for b in d.get("blocks", []):
            if b.get("type") != 0:
                continue
            line_texts, sizes = [], []
            for line in b.get("lines", []):
                text = "".join(span.get("text", "") for span in line.get("spans", []))
                line_texts.append(text)
                sizes.extend((span.get("size", 0), len(span.get("text", ""))) for span in line.get("spans", []))
                dx, dy = _as_shown(mat, *line.get("dir", (1, 0)), shift=False)
                if abs(dy) > abs(dx):
                    vertical_chars += len(text.strip())
            text = _block_text(b, line_texts)
            if not text:
                continue
            chars += non_space_count(text)
            bad += len(UNREADABLE_CHARS.findall(text))
            r = self.fitz.Rect(b["bbox"]) * mat
            bbox = (r.x0 / rect.width, r.y0 / rect.height, r.x1 / rect.width, r.y1 / rect.height)
            size = max((s for s, _ in sizes), default=0)
            blocks.append({"text": text, "bbox": bbox, "size": size, "lines": len(line_texts), "sizes": sizes,
                           "geometry": _line_geometry(b, line_texts, mat)})
        blocks = _join_wrapped(blocks, rect.width)
        if chars < TEXT_LAYER_MIN_CHARS or bad > TEXT_LAYER_MAX_BAD_SHARE * chars:
            return None
        if chars < SCAN_MAX_LAYER_CHARS and self._image_coverage(page) >= SCAN_IMAGE_COVERAGE:
            return None
        weighted = [s for b in blocks for s, count in b["sizes"] for _ in range(min(count, 50))]
        body = statistics.median(weighted) if weighted else 0
        for b in blocks:
            b["heading"] = (body > 0 and b["size"] >= HEADING_SIZE_RATIO * body and b["lines"] <= 2
                            and len(b["text"]) <= 60)
        return {"blocks": blocks, "vertical": vertical_chars > 0.6 * chars}

    def _image_coverage(self, page):
        """Share of the page covered by its largest image."""
        area = abs(page.rect) or 1
        best = 0.0
        try:
            infos = page.get_image_info()
        except Exception:  # noqa: BLE001 - a broken image object only loses the hint
            return 0.0
        for info in infos:
            r = (self.fitz.Rect(info.get("bbox", (0, 0, 0, 0))) * page.rotation_matrix) & page.rect
            best = max(best, abs(r) / area if not r.is_empty else 0.0)
        return best

    def render(self, n, dpi, writer_target):
        page = self._page(n)
        if page is None:
            pix = self.fitz.Pixmap(self.fitz.csRGB, self.fitz.IRect(0, 0, *self.image_size(n, dpi)), False)
            pix.clear_with(255)
        else:
            pix = page.get_pixmap(dpi=dpi, alpha=False)
        pix.save(writer_target)
        return pix.width, pix.height

    def image_size(self, n, dpi):
        """The (width, height) in pixels `render(n, dpi, …)` would give,
        without rendering: MuPDF rounds the scaled page box the same way."""
        zoom = dpi / 72.0
        known = self._known.get(n)
        if known:
            rect = known[0]
        else:
            page = self._page(n)
            rect = page.rect if page is not None else self._missing_page_rect()
        box = (rect * self.fitz.Matrix(zoom, zoom)).irect
        return box.width, box.height


def _as_shown(mat, x, y, shift=True):
    """The point (x, y) of the page's stored coordinates (or, without
    `shift`, the direction) as the page is shown, by its rotation matrix."""
    return (mat.a * x + mat.c * y + (mat.e if shift else 0), mat.b * x + mat.d * y + (mat.f if shift else 0))


def _line_geometry(block, line_texts, mat):
    """The block's text lines as (x0, y0, x1, y1, font size, text) in the
    page's coordinates as it is shown (turned by its rotation matrix
    `mat`), or None when a line is not horizontal there (the wrap rules
    read left-to-right lines only)."""
    out = []
    for line, text in zip(block.get("lines", []), line_texts):
        dx, dy = _as_shown(mat, *line.get("dir", (1, 0)), shift=False)
        if abs(dy) > 0.01 or dx <= 0:
            return None
        a, b, c, d = line["bbox"]
        xs, ys = zip(*(_as_shown(mat, x, y) for x in (a, c) for y in (b, d)))
        x0, y0, x1, y1 = min(xs), min(ys), max(xs), max(ys)
        size = max((span.get("size", 0) for span in line.get("spans", [])), default=0)
        if text.strip():
            out.append((x0, y0, x1, y1, size, text.strip()))
    return out or None


def _side_by_side(a, b):
    """Whether two lines stand on one row: they share most of their height
    and do not overlap across."""
    overlap = min(a[3], b[3]) - max(a[1], b[1])
    return overlap > 0.5 * min(a[3] - a[1], b[3] - b[1]) and (a[2] <= b[0] or b[2] <= a[0])


def _table_rows(blocks):
    """Indexes of the blocks that are cells of a row: a block with two lines
    side by side, or one beside another block."""
    rows = set()
    lines = []
    for i, b in enumerate(blocks):
        geometry = b["geometry"] or ()
        lines.extend((line, i) for line in geometry)
    lines.sort(key=lambda item: item[0][1])
    for k, (a, i) in enumerate(lines):
        for b, j in lines[k + 1:]:
            if b[1] >= a[3]:
                break
            if _side_by_side(a, b):
                rows.update((i, j))
    return rows


def _one_row(a, b):
    """Whether two lines of a block stand on one row (MuPDF reads a wide gap
    inside a row as two lines): their boxes share most of their extent
    across the writing direction."""
    dx, dy = a.get("dir", (1, 0))
    lo, hi = (1, 3) if abs(dx) >= abs(dy) else (0, 2)
    ab, bb = a["bbox"], b["bbox"]
    overlap = min(ab[hi], bb[hi]) - max(ab[lo], bb[lo])
    return overlap > 0.5 * min(ab[hi] - ab[lo], bb[hi] - bb[lo])


def _block_text(block, line_texts):
    """The text of one MuPDF block: a line on the row of the one before it
    follows it as a word does, a line below it as the paragraph's next
    line (`wrap_joint`: a number the wrap cut is whole again)."""
    out, prev, prev_text = "", None, ""
    for line, text in zip(block.get("lines", []), line_texts):
        text = text.strip()
        if not text:
            continue
        if not out:
            out = text
        elif _one_row(prev, line):
            out = join_pieces((out, text))
        else:
            out += wrap_joint(prev_text, text) + text
        prev, prev_text = line, text
    return out


def _runs_on(last, first, edge, width):
    """Whether line `last` reaches the text's right edge: within a share of
    the text's width, or closer than the next line's first word is wide."""
    room = edge - last[2]
    word = first[5].split(" ", 1)[0] if not is_cjk(first[5][0]) else first[5][0]
    word_width = (first[2] - first[0]) * len(word) / max(len(first[5]), 1)
    return room <= max(WRAP_EDGE_SHARE * width, word_width + first[4])


def _join_wrapped(blocks, page_width):
    """Joins the blocks holding the lines of one paragraph (a word
    processor's PDF has a block per line): a line that runs to the text's
    right edge goes on in the next, unless that one is indented, further
    down than the paragraph's line gap, of another font size, a table row,
    a signature or a date line. The text's right edge is its widest lines'
    but never far short of the page's right margin (`page_width` in the
    lines' own coordinates). The joined block's box is the union of its
    lines' boxes."""
    rows = _table_rows(blocks)
    prose = [line for i, b in enumerate(blocks) if i not in rows for line in (b["geometry"] or ())]
    if len(prose) < 2:
        return blocks
    left = min(line[0] for line in prose)
    edge = max(max(line[2] for line in prose), page_width - left - WRAP_MARGIN_SLACK * page_width)
    width = edge - left
    # The edge is the text's only when more than one line reaches it.
    if width <= 0 or sum(1 for line in prose if edge - line[2] <= WRAP_EDGE_SHARE * width) < 2:
        return blocks
    out = []
    for i, b in enumerate(blocks):
        prev = out[-1] if out else None
        if prev is not None and prev.get("_joinable") and i not in rows and b["geometry"]:
            last, first = prev["geometry"][-1], b["geometry"][0]
            size = max(last[4], first[4]) or 1
            gap = first[1] - last[3]
            if (abs(last[4] - first[4]) <= WRAP_SIZE_RATIO * size
                    and -0.3 * size <= gap <= WRAP_MAX_GAP * size
                    and (prev.get("_gap") is None or gap <= prev["_gap"] + WRAP_GAP_GROWTH * size)
                    and first[0] <= last[0] + WRAP_INDENT * size
                    and not STANDALONE_LINE.match(first[5])
                    and not (ITEM_START.match(first[5]) and ENDS_SENTENCE.search(last[5]))
                    and (ENDS_MID_SENTENCE.search(last[5]) or _runs_on(last, first, edge, width))):
                x1, y1, x2, y2 = prev["bbox"]
                u1, v1, u2, v2 = b["bbox"]
                prev.update(text=prev["text"] + wrap_joint(last[5], first[5]) + b["text"],
                            bbox=(min(x1, u1), min(y1, v1), max(x2, u2), max(y2, v2)),
                            size=max(prev["size"], b["size"]), lines=prev["lines"] + b["lines"],
                            sizes=prev["sizes"] + b["sizes"], geometry=prev["geometry"] + b["geometry"], _gap=gap)
                continue
        b = dict(b)
        b["_joinable"] = i not in rows and bool(b["geometry"])
        geometry = b["geometry"] or ()
        b["_gap"] = geometry[1][1] - geometry[0][3] if len(geometry) > 1 else None
        out.append(b)
    return out


# Largest page image written and read (pixels): 8000 x 8000 holds an A3
# scan at 600 dpi; larger JPEG images are decoded scaled down to it.
MAX_IMAGE_PIXELS = 64_000_000
# Longest side of a page image the OCR worker is sent (its sums of pixel
# values fit 32 bits up to 4096 x 4096).
WORKER_MAX_SIDE = 4096


def _open_large(path):
    """Opens an image without the decoder's own size refusal: the callers
    check the size and scale or refuse before any pixel is decoded."""
    from PIL import Image

    limit = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = None
    try:
        return Image.open(path)
    finally:
        Image.MAX_IMAGE_PIXELS = limit


class ImageSource:
    """An image file; each frame of a multi-frame TIFF is a page."""

    def __init__(self, path):
        from PIL import Image, ImageOps

        self.Image, self.ImageOps = Image, ImageOps
        self.path = path
        try:
            with _open_large(path) as im:
                self.total = getattr(im, "n_frames", 1) if (im.format or "").upper() == "TIFF" else 1
                width, height = im.size
                if width * height > MAX_IMAGE_PIXELS and (im.format or "").upper() != "JPEG":
                    raise EngineFailure("IMAGE_TOO_LARGE", "图片像素过多（{}×{}），无法缩小解码；请先转为 JPEG 或分割后导入".format(
                        width, height))
        except EngineFailure:
            raise
        except Image.DecompressionBombError:
            raise EngineFailure("IMAGE_TOO_LARGE", "图片像素过多，拒绝解码")
        except Exception as e:  # noqa: BLE001 - any decoder error
            raise EngineFailure("IMAGE_OPEN_FAILED", "无法打开图片: {}".format(e))
        if min(width, height) < MIN_IMAGE_SIDE:
            raise EngineFailure("IMAGE_TOO_SMALL", "图片只有 {}×{} 像素，读不出任何内容，请导入原图".format(width, height))
        self.title = None
        self.damaged = self.empty_damaged = frozenset()

    def check_damage(self, n):
        return False

    def damage_note(self):
        return None

    def page_label(self, n):
        return None

    def text_layer(self, n):
        return None

    def render(self, n, dpi, writer_target):
        Image = self.Image
        with _open_large(self.path) as im:
            im.seek(n - 1)
            if im.width * im.height > MAX_IMAGE_PIXELS:
                # A JPEG decodes straight at a half, quarter or eighth of its
                # size, so a huge photo is never held whole.
                shrink = (MAX_IMAGE_PIXELS / (im.width * im.height)) ** 0.5
                # The decoder picks the smallest scale not below the size asked
                # for: asking for half the limit lands at or under it.
                im.draft("RGB", (max(1, int(im.width * shrink / 2)), max(1, int(im.height * shrink / 2))))
            if im.width * im.height > MAX_IMAGE_PIXELS:
                im.thumbnail((int(im.width * shrink), int(im.height * shrink)))
            frame = images.eight_bit(self.ImageOps.exif_transpose(im))
            if frame.mode in ("RGBA", "LA", "PA") or (frame.mode == "P" and "transparency" in frame.info):
                rgba = frame.convert("RGBA")
                flat = Image.new("RGB", rgba.size, "white")
                flat.paste(rgba, mask=rgba.split()[-1])
                frame = flat
            elif frame.mode not in ("RGB", "L"):
                frame = frame.convert("RGB")
            frame.save(writer_target, "PNG")
            return frame.width, frame.height


# -- page images ----------------------------------------------------------------

# Below this many pages to render, rendering stays in this process: a render
# process (it imports MuPDF) costs more than it saves on a short file.
PARALLEL_RENDER_MIN_PAGES = 8

_worker_source = None

# From this many pages to read, a PDF's text layers are read in processes
# (up to the `workers` option): reading a layer is MuPDF and Python work
# that holds the interpreter, about 2 ms a page, which on a long file was
# most of the time to searchable text. A forked reader costs a few
# milliseconds, so shorter files stay in this process.
PARALLEL_READ_MIN_PAGES = 32
# Pages a reader takes at a time: few enough round trips, small enough
# that no reader is left with a long tail.
READ_CHUNK_PAGES = 16


def _worker_init(kind, path, parent_pid):
    global _worker_source
    from core.common import tie_worker_to_parent

    tie_worker_to_parent(parent_pid)
    _worker_source = PdfSource(path) if kind == "pdf" else ImageSource(path)


def _read_in_worker(numbers):
    return [(n, _worker_source.read_page(n)) for n in numbers]


def read_layers(source, kind, path, numbers, workers):
    """{page: its text layer, or None for a page a reader must read or a
    damaged page that holds nothing (then in source.empty_damaged)} for
    the pages `numbers` of `source`; a long PDF is read in processes."""
    if kind != "pdf":
        return {n: None if source.check_damage(n) else source.text_layer(n) for n in numbers}
    chunks = [numbers[i:i + READ_CHUNK_PAGES] for i in range(0, len(numbers), READ_CHUNK_PAGES)]
    workers = min(workers, os.cpu_count() or 1, len(chunks))
    if len(numbers) < PARALLEL_READ_MIN_PAGES or workers < 2:
        return {n: source.take_page(n, source.read_page(n)) for n in numbers}
    import multiprocessing  # only a long PDF reads in processes

    # Forked before any thread of this engine but its parent watch (which
    # holds no lock) exists; each reader opens the file itself, so no MuPDF
    # document is shared across processes.
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context("fork"),
                                                initializer=_worker_init, initargs=(kind, path, os.getpid())) as pool:
        return {n: source.take_page(n, read) for chunk in pool.map(_read_in_worker, chunks) for n, read in chunk}


def _render_to(source, n, dpi, target):
    part = target + ".part.png"
    size = source.render(n, dpi, part)
    os.replace(part, target)
    return size


def _render_in_worker(n, dpi, target):
    try:
        return _render_to(_worker_source, n, dpi, target)
    except Exception as e:  # noqa: BLE001 - sent back as a plain error, our failures do not pickle
        raise RuntimeError("第 {} 页渲染失败: {}".format(n, e))


class _Deferred:
    """A render done in this process when its result is first asked for,
    so OCR of earlier pages overlaps it."""

    def __init__(self, fn):
        self._fn = fn

    def result(self):
        return self._fn()

    def cancel(self):
        return True


class Renderer:
    """Renders page images, in up to `workers` processes for a long file
    (MuPDF holds the interpreter while it renders and encodes PNG, so
    threads would not help), in this process for a short one."""

    def __init__(self, source, kind, path, count, workers):
        self.source = source
        self.pool = None
        workers = min(workers, os.cpu_count() or 1, count)
        if count >= PARALLEL_RENDER_MIN_PAGES and workers > 1:
            import multiprocessing  # only a long scan renders in processes

            self.pool = concurrent.futures.ProcessPoolExecutor(
                max_workers=workers, mp_context=multiprocessing.get_context("spawn"),
                initializer=_worker_init, initargs=(kind, path, os.getpid()))

    def submit(self, n, dpi, target):
        if self.pool is None:
            return _Deferred(lambda: _render_to(self.source, n, dpi, target))
        return self.pool.submit(_render_in_worker, n, dpi, target)

    def close(self):
        if self.pool is not None:
            self.pool.shutdown(wait=True, cancel_futures=True)


# -- reading one page ---------------------------------------------------------


def _text_layer_page(page, layer):
    for b in layer["blocks"]:
        if b["heading"]:
            page.add(b["text"], block_type="heading", markdown="## " + b["text"], bbox=b["bbox"])
        else:
            page.add(b["text"], bbox=b["bbox"])
    if layer["vertical"]:
        page.reading_direction = "vertical_rl"
    page.layout_overview = "PDF 文字层直接提取：{} 个文本块{}".format(
        len(page.blocks), "，竖排" if layer["vertical"] else "")


def _reread_odd_lines(image_path, lines, scratch):
    """Lines of another height than most, or read unsurely, read again on
    their own (page mode 7, one line); the better reading is kept."""
    if len(lines) < 2:
        return lines
    from PIL import Image

    height = statistics.median(line.height for line in lines) or 1
    out = []
    with Image.open(image_path) as im:
        for line in lines:
            ratio = line.height / height
            conf = tesseract.mean_confidence(line.words)
            if ODD_LINE_RATIO[0] <= ratio <= ODD_LINE_RATIO[1] and conf >= ODD_LINE_CONFIDENCE:
                out.append(line)
                continue
            pad = max(4, line.height // 2)
            box = (0, max(0, line.top - pad), im.width, min(im.height, line.bottom + pad))
            crop_path = os.path.join(scratch, "line-{}.png".format(len(out)))
            im.crop(box).save(crop_path)
            try:
                words = tesseract.run_tsv(crop_path, psm=7)
            except tesseract.OcrFailure:
                words = []
            if words and tesseract.mean_confidence(words) > conf:
                for w in words:
                    w.top += box[1]
                    w.bottom += box[1]
                    w.key = line.words[0].key[:3] + (w.key[3],)
                out.append(tesseract.Line(words))
            else:
                out.append(line)
    return out


def _tesseract_lines(image_path, scratch_root):
    """Tesseract's lines of the image as the local readers' line records."""
    import tempfile  # only pages read by OCR need a scratch folder

    words = tesseract.run_tsv(image_path)
    with tempfile.TemporaryDirectory(dir=scratch_root, prefix=".ocr-") as scratch:
        lines = _reread_odd_lines(image_path, tesseract.lines(words), scratch)
    return [{"text": line.text, "score": tesseract.mean_confidence(line.words),
             "box": [[line.left, line.top], [line.right, line.top], [line.right, line.bottom],
                     [line.left, line.bottom]]} for line in lines if line.text]


def _line_bounds(line):
    xs = [p[0] for p in line["box"]]
    ys = [p[1] for p in line["box"]]
    return min(xs), min(ys), max(xs), max(ys)


def _paragraph_text(lines):
    """The page's lines as paragraphs: a new one after a vertical gap of more
    than 0.8 line heights, or after a line that stops well short of the
    text's right edge; lines within one are joined as wrapped text."""
    bounds = [_line_bounds(line) for line in lines]
    height = statistics.median(b[3] - b[1] for b in bounds) or 1
    right_edge = max(b[2] for b in bounds)
    groups = [[lines[0]]]
    for (prev, cur), line in zip(zip(bounds, bounds[1:]), lines[1:]):
        if cur[1] - prev[3] > 0.8 * height or prev[2] < right_edge - 2 * height or cur[1] < prev[1] - height:
            groups.append([line])
        else:
            groups[-1].append(line)
    return [join_wrapped_lines(line["text"] for line in g) for g in groups]


def fill_ocr_page(page, lines, engine_label, turned=0):
    """Fills `page` from the lines a local engine read. The page's first
    verbatim block is its whole transcript (paragraphs one per line, blank
    lines between them in the Markdown), so a region written over it later
    replaces the page's transcript, never one paragraph in place of
    another; each line's text, box and confidence ride along in the block's
    `lines`. Every local engine's text passes here: the marks inside a
    number are made ASCII first."""
    w, h = float(page.width or 1), float(page.height or 1)
    lines = [dict(line, text=ascii_number_marks(line["text"])) for line in lines if line["text"].strip()]
    page.orientation = turned
    turn_note = "，已将页面顺时针旋转 {}° 摆正".format(turned) if turned else ""
    if not lines:
        page.ocr_confidence = None
        page.layout_overview = "扫描页：本机 OCR 未识别到文字（可能是空白页或图片）{}".format(turn_note)
        return
    records = []
    for line in lines:
        x1, y1, x2, y2 = _line_bounds(line)
        records.append({"text": line["text"].strip(), "bbox": [round(min(1.0, max(0.0, v)), 5) for v in (
            x1 / w, y1 / h, x2 / w, y2 / h)], "confidence": round(float(line["score"]), 4)})
    # A number a line break cut ("500，" / "000") is whole in its paragraph.
    paragraphs = [ascii_number_marks(p) for p in _paragraph_text(lines)]
    union = (min(r["bbox"][0] for r in records), min(r["bbox"][1] for r in records),
             max(r["bbox"][2] for r in records), max(r["bbox"][3] for r in records))
    chars = sum(len(r["text"]) for r in records)
    page.ocr_confidence = round(sum(r["confidence"] * len(r["text"]) for r in records) / chars, 4)
    page.add("\n".join(paragraphs), markdown="\n\n".join(paragraphs), bbox=union,
             confidence=page.ocr_confidence, lines=records)
    page.layout_overview = "扫描页：本机{}识别 {} 行 {} 段，平均置信度 {:.0%}{}".format(
        engine_label, len(records), len(paragraphs), page.ocr_confidence, turn_note)
    if page.ocr_confidence < REVIEW_CONFIDENCE:
        page.review_note = "本页本机 OCR 平均置信度 {:.0%}，请对照原件核对文字".format(page.ocr_confidence)


def ocr_page(page, image_path, scratch_root):
    """Fills `page` from tesseract's reading of its image, turned upright
    first when its orientation detection finds it turned."""
    turn = _turn_upright_on_disk(page, image_path, None)
    fill_ocr_page(page, _tesseract_lines(image_path, scratch_root), " tesseract OCR ", turn)


def _turn_upright_on_disk(page, image_path, turn):
    """Turns the page image file clockwise by `turn` degrees (None: by what
    tesseract's orientation detection finds); returns the degrees turned.
    The page image is kept upright, so the reader and the boxes agree."""
    from PIL import Image

    with Image.open(image_path) as im:
        if turn is None:
            turn = tesseract.orientation(im)
        if not turn:
            return 0
        upright = im.transpose({90: Image.Transpose.ROTATE_270, 180: Image.Transpose.ROTATE_180,
                                270: Image.Transpose.ROTATE_90}[turn])
    part = image_path + ".turn.png"
    upright.save(part, "PNG")
    os.replace(part, image_path)
    page.width, page.height = upright.size
    return turn


class PageFailed(Exception):
    """One page could not be read; the run goes on without its text."""


class LocalReader:
    """The local OCR of one run: the high-precision engine, one worker per
    page thread started once and kept for the run, or tesseract when that
    engine cannot run here (said once, in the log and the QA report)."""

    def __init__(self, local_ocr, warn):
        self._warn = warn
        self._local = threading.local()
        self._lock = threading.Lock()
        self._workers = []
        self.reason = None
        self.engines_used = set()
        if local_ocr not in ("auto", "rapidocr", "apple_vision"):
            self.reason = "off"
        elif ppocr.unavailable():
            self._fall_back(ppocr.unavailable())

    @property
    def high_precision(self):
        return self.reason is None

    def usable(self):
        return self.high_precision or tesseract.usable()

    def _fall_back(self, reason):
        with self._lock:
            if self.reason is not None:
                return
            self.reason = reason
        self._warn("本机高精度 OCR（{}）不可用：{}；本批改用 tesseract 识别".format(ppocr.ENGINE_LABEL, reason))

    def _worker(self):
        worker = getattr(self._local, "worker", None)
        if worker is not None and worker.alive:
            return worker
        worker = ppocr.Worker(threads=1)
        with self._lock:
            self._workers.append(worker)
        self._local.worker = worker
        return worker

    def read(self, page, image_path, scratch_root):
        if self.high_precision:
            try:
                self._read_ppocr(page, image_path)
                self.engines_used.add(ppocr.ENGINE_LABEL)
                return
            except ppocr.OcrUnavailable as e:
                self._fall_back(str(e))
            except ppocr.WorkerDied as e:
                self._local.worker = None
                raise PageFailed("本机 OCR 工作进程中断: {}".format(e))
            except ppocr.ReadFailed as e:
                raise PageFailed("本机 OCR 无法识别本页: {}".format(e))
        try:
            ocr_page(page, image_path, scratch_root)
        except tesseract.OcrFailure as e:
            raise PageFailed("本机 OCR 失败: {}".format(e))
        self.engines_used.add("tesseract")

    def _read_ppocr(self, page, image_path):
        from PIL import Image

        worker = self._worker()
        with Image.open(image_path) as im:
            image = im.convert("RGB")
        # The worker gets at most WORKER_MAX_SIDE pixels a side (text of a
        # page that large stays far above the recogniser's line height).
        factor = max(image.size) / WORKER_MAX_SIDE
        if factor > 1:
            image = image.resize((max(1, round(image.width / factor)), max(1, round(image.height / factor))),
                                 Image.LANCZOS)
        else:
            factor = 1.0
        reading = worker.read(image, check_sideways=True)
        turn = 0
        if reading.sideways:
            # Orientation detection tells a quarter left from a quarter right;
            # when it is unsure or wrong, the direction classifier finds the
            # lines upside down and the page turns the other way.
            turn = tesseract.orientation(image)
            if turn not in (90, 270):
                turn = 90
            reading = worker.read(_turned(image, turn))
        turn = (turn + reading.turn) % 360
        if turn:
            _turn_upright_on_disk(page, image_path, turn)
        if factor != 1.0:
            for line in reading.lines:
                line["box"] = [[x * factor, y * factor] for x, y in line["box"]]
        fill_ocr_page(page, reading.lines, "高精度 OCR（{}）".format(ppocr.ENGINE_LABEL), turn)

    def close(self):
        for w in self._workers:
            w.close()


def _turned(image, turn):
    from PIL import Image

    return image.transpose({90: Image.Transpose.ROTATE_270, 180: Image.Transpose.ROTATE_180,
                            270: Image.Transpose.ROTATE_90}[turn])


def vlm_page(page, markdown, model):
    for block_type, text, md in markdown_blocks(markdown):
        if block_type == "table":
            page.add(text, section_key="table", block_type="table", markdown=md)
        elif block_type == "heading":
            page.add(text, section_key=SECTION_TEXT, block_type="heading", markdown=md)
        else:
            page.add(text, markdown=md)
    page.layout_overview = "扫描页：视觉模型 {} 转写{}".format(model, "" if page.blocks else "，未识别到文字")


# -- the run ------------------------------------------------------------------


class _Job:
    """A page sent to a worker thread."""

    def __init__(self, page, started):
        self.page = page
        self.started = started
        self.tokens = 0
        self.moderated = False
        self.failed = False


def _qa_status(report, confs, failed_pages, unread=(), damaged=()):
    """The QA line: pages and characters, the OCR pages' mean confidence,
    and the pages that need a look; "通过" only when none does. `unread`
    are damaged pages that held nothing (also among `failed_pages`),
    `damaged` every page MuPDF could read only in part."""
    base = "{} 页，{} 字".format(report["page_count"], report["char_count"])
    if confs:
        base += "，本机 OCR 平均置信度 {:.0%}".format(sum(confs) / len(confs))
    unread = sorted(unread)
    partly = sorted(set(damaged) - set(unread))
    not_recognised = [n for n in failed_pages if n not in unread]
    problems = []
    if unread:
        problems.append("第 {} 页已损坏，未能读出".format(page_ranges(unread)))
    if partly:
        problems.append("第 {} 页已损坏，未能完整读出".format(page_ranges(partly)))
    if not_recognised:
        problems.append("第 {} 页未能识别".format("、".join(str(n) for n in not_recognised)))
    if problems:
        return "需复核：{}，{}".format(base, "，".join(problems))
    low = [c for c in confs if c < REVIEW_CONFIDENCE]
    if low:
        return "需复核：{}，{} 页置信度偏低".format(base, len(low))
    return "通过：" + base


def work(ctx):
    ext = os.path.splitext(ctx.input_path)[1].lower().lstrip(".")
    kind = _sniff_kind(ctx.input_path, ext)
    source = PdfSource(ctx.input_path) if kind == "pdf" else ImageSource(ctx.input_path)
    selected = PageSelection(ctx.args.pages).pages(source.total)
    config = ctx.config
    dpi = config.option_int("dpi", 300, 72, 600)
    workers = config.option_int("workers", 5, 1, 16)
    max_tokens = config.option_int("max_tokens", 8192, 256, 65536)
    local_ocr = config.option_text("local_ocr", "auto").lower()

    run = RunFolder(ctx, "pdf" if kind == "pdf" else "image")

    def warn(text):
        run.warnings.append(text)
        sys.stderr.write(text + "\n")
        sys.stderr.flush()

    reader = LocalReader(local_ocr, warn)
    events = ctx.events
    total = source.total

    # Which pages need a reader, decided before any page is sent anywhere,
    # so an endpoint the case may not use is refused before any request.
    layers = read_layers(source, kind, ctx.input_path, [n for n in selected if run.cached(n) is None], workers)
    # A damaged page that holds nothing is not sent to a reader.
    needs_reader = any(layer is None and n not in source.empty_damaged for n, layer in layers.items())
    damage_note = source.damage_note()
    if damage_note:
        # In the report only: standard error holds the one line a failed
        # run is shown by (a file that holds nothing at all fails).
        run.warnings.append(damage_note)
    # Whether tesseract can run is asked (a child process) only when a page
    # needs a reader: a text PDF never starts one.
    use_local = reader.reason != "off" and (not needs_reader or reader.usable())
    if needs_reader and not use_local:
        import vlm_client

        vlm_client.check_endpoint(config)
    else:
        vlm_client = None

    done = {}
    next_index = 0
    ocr_pages = 0
    failed_pages = []
    confidences = []
    tokens_total = 0
    # The moderation fallback reads locally even where "off" keeps the
    # pages with the vision model.
    fallback_reader = reader if use_local else LocalReader("auto", warn)

    def flush_ready():
        nonlocal next_index
        while next_index < len(selected) and selected[next_index] in done:
            page, cached = done.pop(selected[next_index])
            run.add_page(page, cached=cached)
            next_index += 1

    def read_page(job, image_path):
        page = job.page
        if vlm_client is None:
            _read_locally(job, reader, image_path)
            return job
        try:
            markdown, job.tokens = vlm_client.transcribe(
                config, image_path, max_tokens,
                lambda reason: events.emit("page_retry", page=page.number, total=total, reason=reason))
            vlm_page(page, markdown, config.vlm.model)
        except vlm_client.Moderated:
            if not fallback_reader.usable():
                raise EngineFailure("VLM_MODERATION_BLOCKED",
                                    "第 {} 页被云端内容风控拒绝，且本机 OCR 不可用".format(page.number))
            page.blocks.clear()
            page.method = "ocr"
            _read_locally(job, fallback_reader, image_path)
            job.moderated = True
            if not job.failed:
                page.review_note = "第 {} 页被云端内容风控拒绝，已改用本机 OCR 识别，请对照原件核对".format(page.number)
                page.layout_overview = "扫描页：云端内容风控拒绝本页，已改用本机 OCR 识别（{}）".format(
                    "、".join(sorted(fallback_reader.engines_used)))
        return job

    def _read_locally(job, local, image_path):
        try:
            local.read(job.page, image_path, run.root)
        except PageFailed as e:
            # Only this page is lost; it is not cached, so a resumed run reads it again.
            job.failed = True
            job.page.blocks.clear()
            job.page.ocr_confidence = None
            job.page.layout_overview = "扫描页：{}".format(e)
            job.page.review_note = "第 {} 页未能识别（{}），请对照原件核对".format(job.page.number, e)
            warn("第 {} 页: {}".format(job.page.number, e))

    def finished(job):
        nonlocal ocr_pages, tokens_total
        page = job.page
        if job.failed:
            failed_pages.append(page.number)
        else:
            run.remember(page)
        if page.ocr_confidence is not None:
            confidences.append(page.ocr_confidence)
        if job.moderated:
            events.emit("page_moderation_ocr_fallback", page=page.number, total=total, chars=page.char_count)
        if page.method == "ocr":
            ocr_pages += 1
        tokens_total += job.tokens
        events.emit("page_done", page=page.number, total=total, chars=page.char_count,
                    elapsed_ms=int((time.monotonic() - job.started) * 1000),
                    total_tokens=job.tokens or None, moderation_fallback=job.moderated or None)
        done[page.number] = (page, False)

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
    inflight = set()
    # A text-layer page is read from its layer, so its image is left for
    # later (the reader renders it on first view): the text is in long
    # before the last page would have been drawn.
    to_render = [n for n in selected if n in layers and not layers[n]]
    renderer = Renderer(source, kind, ctx.input_path, len(to_render), workers)
    renders = {n: renderer.submit(n, dpi, run.image_abs(n)) for n in to_render}
    try:
        for n in selected:
            cached = None if n in layers else run.cached(n)
            if cached is not None:
                events.emit("page_done", page=n, total=total, chars=cached.char_count, cached=True)
                if cached.ocr_confidence is not None:
                    confidences.append(cached.ocr_confidence)
                done[n] = (cached, True)
                flush_ready()
                continue
            events.emit("page_started", page=n, total=total)
            started = time.monotonic()
            layer = layers[n]
            page = Page(n, "text_layer" if layer else ("ocr" if vlm_client is None else "vlm"))
            page.printed_page_label = source.page_label(n)
            if layer:
                page.width, page.height = source.image_size(n, DISPLAY_DPI)
            else:
                page.width, page.height = renders.pop(n).result()
            page.image = "_pages/" + run.image_name(n)
            if damage_note and n == min(source.damaged):
                page.review_note = damage_note
            if n in source.empty_damaged:
                page.layout_overview = "本页已损坏，未能读出内容"
                # Counted with the pages that could not be read, so the
                # verdict and the report name it; not cached either.
                job = _Job(page, started)
                job.failed = True
                finished(job)
                flush_ready()
                continue
            if layer:
                _text_layer_page(page, layer)
                finished(_Job(page, started))
                flush_ready()
                continue
            inflight.add(pool.submit(read_page, _Job(page, started), run.image_abs(n)))
            while len(inflight) >= workers:
                ready, inflight = concurrent.futures.wait(inflight, return_when=concurrent.futures.FIRST_COMPLETED)
                for fut in ready:
                    finished(fut.result())
                flush_ready()
        while inflight:
            ready, inflight = concurrent.futures.wait(inflight, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in ready:
                finished(fut.result())
            flush_ready()
    except BaseException as failure:
        # Pages other workers are still reading are finished and cached,
        # so a resumed run after a quota or network stop does not pay again.
        for fut in inflight:
            fut.cancel()
        for fut in inflight:
            if not fut.cancelled():
                try:
                    run.remember(fut.result().page)
                except BaseException:  # noqa: BLE001 - only the first failure is reported
                    pass
        if isinstance(failure, tesseract.OcrFailure):
            raise EngineFailure("OCR_FAILED", "本机 OCR 失败: {}".format(failure))
        raise
    finally:
        pool.shutdown(wait=True)
        renderer.close()
        reader.close()
        if fallback_reader is not reader:
            fallback_reader.close()
    flush_ready()

    if ocr_pages:
        events.emit("local_ocr_done", pages_processed=ocr_pages, total=total)
    engines_used = sorted(reader.engines_used | fallback_reader.engines_used)
    report = run.finish(title=source.title, extra_report={
        "dpi": dpi, "display_dpi": DISPLAY_DPI, "reader": "local" if vlm_client is None else "vlm",
        "ocr_engines": engines_used, "failed_pages": failed_pages,
        "total_tokens": tokens_total, "ocr_lang": tesseract.LANG if "tesseract" in engines_used else None})
    events.emit("qa_completed", status=_qa_status(report, confidences, failed_pages,
                                                        source.empty_damaged, source.damaged), total=total,
                pages_processed=report["page_count"])
    return 0
