"""The run folder an engine writes and `core.cli ingest` reads.

Layout of RUN (the --output folder); RUN_FOLDER.md beside the engines is the
full contract:

    blocks.jsonl         written last, atomically; existence = success
    transcript.md        the document as Markdown, "<!-- page N -->" per page
    qa_report.json       {"run_config": {"input": SRC as given, ...}, ...}, no keys
    _pages/page-0001.png page images (scans, PDFs, images)
    _cache/              resume cache: source.json, page-0001.json, ...
    .lock                flock held for the whole run (engine.py); RUN_BUSY when taken

blocks.jsonl holds one JSON object per line: first
{"record": "document", engine, source_name, source_sha256, source_size,
file_type, doc_type, title, page_count, duration_ms}, then per page in
ascending order {"record": "page", page, image, width, height, orientation,
printed_page_label, reading_direction, layout_overview, method, char_count,
ocr_confidence, review_note} followed by its blocks {"record": "block",
page, block_index (1.. per page), section_key, block_type, content_text,
content_markdown, bbox ([x1, y1, x2, y2] fractions of the page image, or
null), timestamp_start_ms, timestamp_end_ms, confidence}.

Pages are added in ascending order and streamed to temporary files, so a
long document never sits in memory; `finish` puts the document line in
front and renames the result into place.
"""

import json
import os
import time

from engine_common.engine import EngineFailure

# Version of the cache files: a cache of another version is never reused.
CACHE_FORMAT = 2

SECTION_TEXT = "verbatim_text"
SECTION_TABLE = "table"
SECTION_LAYOUT = "layout_overview"

# File types whose pages are images: a run of these in which no page holds
# a character and every page image is a single colour read nothing at all
# (a truncated download renders as white pages) and fails instead of
# passing as an empty document. Office, text and media runs judge their
# own emptiness.
IMAGE_PAGE_FILE_TYPES = frozenset(("pdf", "image"))
DAMAGED_CATEGORY = "INPUT_DAMAGED"
DAMAGED_MESSAGE = "文件已损坏或不完整，未能读出任何内容"


def _dump(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def write_atomic(path, data, sync=False):
    """Writes bytes to a temporary name beside `path` and renames it into
    place, so a reader sees the old file or the whole new one. Synced only
    when asked: everything of a run but a paid answer is made again from
    the source, and on a disk other work keeps busy each sync waited for
    that work too (tens of milliseconds a file, the spread of an import)."""
    tmp = "{}.tmp-{}".format(path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
        if sync:
            f.flush()
            os.fsync(f.fileno())
    os.replace(tmp, path)


def non_space_count(text):
    # str.split() breaks at exactly the characters str.isspace() names, and
    # counts them in C: a long page is counted many times per run.
    return len("".join(text.split()))


def _clean_bbox(bbox):
    if bbox is None:
        return None
    x1, y1, x2, y2 = (min(1.0, max(0.0, float(v))) for v in bbox)
    x1, x2 = min(x1, x2), max(x1, x2)
    y1, y2 = min(y1, y2), max(y1, y2)
    return [round(x1, 5), round(y1, 5), round(x2, 5), round(y2, 5)]


class Page:
    """One page of the run with its blocks, in reading order."""

    def __init__(self, number, method):
        self.number = int(number)
        self.method = method
        self.image = None
        self.width = 0
        self.height = 0
        self.orientation = 0
        self.printed_page_label = None
        self.reading_direction = "ltr"
        self.layout_overview = None
        self.ocr_confidence = None
        self.review_note = None
        self.blocks = []

    def add(self, text, section_key=SECTION_TEXT, block_type="paragraph", markdown=None, bbox=None,
            start_ms=None, end_ms=None, confidence=None, lines=None):
        """Adds a block; a block without text is dropped. A table keeps
        the tabs at its ends: they place its cells in their columns. `lines`
        (OCR blocks): the block's lines as [{"text", "bbox", "confidence"}]."""
        text = text or ""
        if not text.strip():
            return
        text = text.strip("\r\n") if section_key == SECTION_TABLE else text.strip()
        if markdown is not None and markdown.strip() == text:
            markdown = None
        self.blocks.append({
            "section_key": section_key,
            "block_type": block_type,
            "content_text": text,
            "content_markdown": markdown,
            "bbox": _clean_bbox(bbox),
            "timestamp_start_ms": None if start_ms is None else int(start_ms),
            "timestamp_end_ms": None if end_ms is None else int(end_ms),
            "confidence": None if confidence is None else round(float(confidence), 4),
        })
        if lines is not None:
            self.blocks[-1]["lines"] = lines

    @property
    def char_count(self):
        return sum(non_space_count(b["content_text"]) for b in self.blocks
                   if b["section_key"] != SECTION_LAYOUT)

    def records(self):
        """The page line and its block lines."""
        blocks = [b for b in self.blocks if b["section_key"] != SECTION_LAYOUT]
        if self.layout_overview:
            blocks.append({
                "section_key": SECTION_LAYOUT, "block_type": "paragraph",
                "content_text": self.layout_overview, "content_markdown": None, "bbox": None,
                "timestamp_start_ms": None, "timestamp_end_ms": None, "confidence": None,
            })
        page = {
            "record": "page",
            "page": self.number,
            "image": self.image,
            "width": int(self.width),
            "height": int(self.height),
            "orientation": int(self.orientation),
            "printed_page_label": self.printed_page_label or None,
            "reading_direction": self.reading_direction,
            "layout_overview": self.layout_overview or None,
            "method": self.method,
            "char_count": self.char_count,
            "ocr_confidence": None if self.ocr_confidence is None else round(float(self.ocr_confidence), 4),
            "review_note": self.review_note,
        }
        out = [page]
        for i, b in enumerate(blocks, start=1):
            line = {"record": "block", "page": self.number, "block_index": i}
            line.update(b)
            out.append(line)
        return out

    @classmethod
    def from_records(cls, records):
        head = records[0]
        page = cls(head["page"], head["method"])
        for key in ("image", "width", "height", "orientation", "printed_page_label", "reading_direction",
                    "layout_overview", "ocr_confidence", "review_note"):
            setattr(page, key, head[key])
        for b in records[1:]:
            if b["section_key"] != SECTION_LAYOUT:
                block = {k: b[k] for k in (
                    "section_key", "block_type", "content_text", "content_markdown", "bbox",
                    "timestamp_start_ms", "timestamp_end_ms", "confidence")}
                if "lines" in b:
                    block["lines"] = b["lines"]
                page.blocks.append(block)
        return page

    def markdown(self):
        parts = ["<!-- page {} -->".format(self.number)]
        for b in self.blocks:
            if b["section_key"] != SECTION_LAYOUT:
                parts.append(b["content_markdown"] or b["content_text"])
        if self.layout_overview:
            parts.append("> " + self.layout_overview)
        return "\n\n".join(parts) + "\n\n"


def source_digest(path):
    from core.files import sha256_for

    size = 0
    with open(path, "rb") as f:
        h = sha256_for(os.fstat(f.fileno()).st_size)
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            h.update(chunk)
            size += len(chunk)
    return h.hexdigest(), size


class PageSelection:
    """The --pages text: "1-3,5,8-" (comma lists of pages and ranges, an
    open end meaning "to the last page"), or everything when empty or
    "all". Page numbers are the source's own."""

    def __init__(self, text):
        self.text = text
        self.ranges = None
        if text is None or not text.strip() or text.strip().lower() == "all":
            return
        self.ranges = []
        for part in text.replace("\uff0c", ",").split(","):
            part = part.strip()
            if not part:
                continue
            lo, sep, hi = part.partition("-")
            try:
                a = int(lo) if lo.strip() else 1
                b = (int(hi) if hi.strip() else None) if sep else a
            except ValueError:
                raise EngineFailure("PAGES_INVALID", "页码范围无效: {}".format(text))
            if a < 1 or (b is not None and b < a):
                raise EngineFailure("PAGES_INVALID", "页码范围无效: {}".format(text))
            self.ranges.append((a, b))
        if not self.ranges:
            raise EngineFailure("PAGES_INVALID", "页码范围无效: {}".format(text))

    def __contains__(self, number):
        if self.ranges is None:
            return True
        return any(a <= number and (b is None or number <= b) for a, b in self.ranges)

    def pages(self, total):
        """The selected pages of a source of `total` pages, ascending;
        EngineFailure when the selection holds none of them."""
        chosen = [n for n in range(1, total + 1) if n in self]
        self.check(len(chosen), total)
        return chosen

    def check(self, selected_count, total):
        if selected_count == 0:
            raise EngineFailure("PAGES_INVALID", "页码范围 {} 不在文件的 {} 页之内".format(self.text, total))


def image_is_blank(path):
    """True when the image at `path` is one colour throughout (or cannot be
    read back, which is no content either)."""
    from PIL import Image

    try:
        with Image.open(path) as im:
            extrema = im.convert("L").getextrema()
    except Exception:  # noqa: BLE001 - an unreadable page image shows nothing
        return True
    return extrema[0] == extrema[1]


def _clear(path):
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    elif os.path.isdir(path):
        import shutil  # only a stale run folder is emptied; shutil pulls in the compressors

        shutil.rmtree(path)


class RunFolder:
    """The run folder of one engine run. Creating it decides about the
    resume cache: kept only with --resume and when the cache was made from
    a source with the same SHA-256 by the same engine, else emptied with
    the page images."""

    def __init__(self, ctx, file_type, doc_type="other"):
        self.ctx = ctx
        self.root = ctx.output
        self.file_type = file_type
        self.doc_type = doc_type
        self.started = time.monotonic()
        self.pages_dir = os.path.join(self.root, "_pages")
        self.cache_dir = os.path.join(self.root, "_cache")
        try:
            os.makedirs(self.root, exist_ok=True)
        except OSError as e:
            raise EngineFailure("OUTPUT_INVALID", "无法创建运行目录: {}".format(e.strerror or e))
        self.sha256, self.size = source_digest(ctx.input_path)
        self.resumed = ctx.args.resume and self._cache_matches()
        if not self.resumed:
            _clear(self.cache_dir)
            _clear(self.pages_dir)
        os.makedirs(self.pages_dir, exist_ok=True)
        os.makedirs(self.cache_dir, exist_ok=True)
        write_atomic(os.path.join(self.cache_dir, "source.json"), _dump(
            {"format": CACHE_FORMAT, "engine": ctx.engine, "sha256": self.sha256}).encode("utf-8"))
        # The process id in the names: a run killed before `finish` leaves
        # its own files, never ones a later run would append to.
        self._body_path = os.path.join(self.root, ".blocks.body.tmp-{}".format(os.getpid()))
        self._transcript_path = os.path.join(self.root, ".transcript.tmp-{}".format(os.getpid()))
        self._body = open(self._body_path, "wb")
        self._transcript = open(self._transcript_path, "wb")
        # The record lines of pages remembered and not yet added.
        self._remembered = {}
        self.page_count = 0
        self.char_count = 0
        self.pages_cached = 0
        self.methods = {}
        self.warnings = []
        self._last_page = 0
        # Images of the pages without a character, looked at only when the
        # whole run ends without one.
        self._textless_images = []

    def _cache_matches(self):
        try:
            with open(os.path.join(self.cache_dir, "source.json"), "rb") as f:
                doc = json.loads(f.read().decode("utf-8"))
        except (OSError, ValueError):
            return False
        return (isinstance(doc, dict) and doc.get("format") == CACHE_FORMAT
                and doc.get("engine") == self.ctx.engine and doc.get("sha256") == self.sha256)

    # -- page images ----------------------------------------------------

    def image_name(self, number):
        return "page-{:04d}.png".format(number)

    def image_abs(self, number):
        return os.path.join(self.pages_dir, self.image_name(number))

    def save_png(self, number, writer):
        """Writes a page image through `writer(tmp_path)` and renames it
        into place; returns its path relative to RUN."""
        target = self.image_abs(number)
        tmp = target + ".tmp-{}.png".format(os.getpid())
        writer(tmp)
        os.replace(tmp, target)
        return "_pages/" + self.image_name(number)

    # -- the cache --------------------------------------------------------

    def _cache_file(self, number):
        return os.path.join(self.cache_dir, "page-{:04d}.json".format(number))

    def cached(self, number):
        """The finished page from an earlier run of this source, or None."""
        if not self.resumed:
            return None
        try:
            with open(self._cache_file(number), "rb") as f:
                page = Page.from_records(json.loads(f.read().decode("utf-8"))["records"])
        except (OSError, ValueError, KeyError, IndexError, TypeError):
            return None
        if page.number != number:
            return None
        # A text-layer page's image is drawn on first view, so its absence
        # does not make the cached page stale; a scan's does.
        if page.image and page.method != "text_layer" and not os.path.isfile(os.path.join(self.root, page.image)):
            return None
        return page

    def remember(self, page):
        """Stores a finished page for a later --resume: one JSON document,
        so a file cut short does not parse and is not reused. Its lines are
        kept until add_page writes the same page: a long text PDF spent a
        fifth of its page loop writing each page out a second time."""
        lines = [_dump(record) for record in page.records()]
        self._remembered[page.number] = lines
        write_atomic(self._cache_file(page.number), '{{"records":[{}]}}'.format(",".join(lines)).encode("utf-8"))

    def load_blob(self, name):
        """An engine's own cached result (bytes), or None."""
        if not self.resumed:
            return None
        try:
            with open(os.path.join(self.cache_dir, name), "rb") as f:
                return f.read()
        except OSError:
            return None

    def store_blob(self, name, data):
        # A paid answer: synced, so a resumed run after a crash never pays again.
        write_atomic(os.path.join(self.cache_dir, name), data, sync=True)

    # -- output -----------------------------------------------------------

    def add_page(self, page, cached=False):
        if page.number <= self._last_page:
            raise ValueError("pages must be added in ascending order")
        self._last_page = page.number
        lines = self._remembered.pop(page.number, None) or [_dump(record) for record in page.records()]
        self._body.write("".join(line + "\n" for line in lines).encode("utf-8"))
        self._transcript.write(page.markdown().encode("utf-8"))
        chars = page.char_count
        self.page_count += 1
        self.char_count += chars
        self.pages_cached += 1 if cached else 0
        self.methods[page.method] = self.methods.get(page.method, 0) + 1
        if chars == 0 and page.image:
            self._textless_images.append(os.path.join(self.root, page.image))

    def read_nothing(self):
        """True when no page holds a character and no page image holds
        more than one colour: nothing of the source could be read."""
        if self.char_count > 0:
            return False
        return all(image_is_blank(path) for path in self._textless_images)

    def _discard_output(self):
        for f, path in ((self._body, self._body_path), (self._transcript, self._transcript_path)):
            f.close()
            try:
                os.unlink(path)
            except OSError:
                pass

    def finish(self, title=None, duration_ms=None, extra_report=None):
        """Writes transcript.md, qa_report.json and last blocks.jsonl."""
        if self.page_count == 0:
            raise ValueError("a run has at least one page")
        if self.file_type in IMAGE_PAGE_FILE_TYPES and self.read_nothing():
            self._discard_output()
            raise EngineFailure(DAMAGED_CATEGORY, DAMAGED_MESSAGE)
        self._body.close()
        self._transcript.close()
        report = {
            "run_config": {"input": self.ctx.input_as_given, "pages": self.ctx.args.pages,
                           "resume": bool(self.ctx.args.resume)},
            "engine": self.ctx.engine,
            "status": "ok",
            "source_sha256": self.sha256,
            "source_size": self.size,
            "page_count": self.page_count,
            "pages_cached": self.pages_cached,
            "methods": self.methods,
            "char_count": self.char_count,
            "elapsed_ms": int((time.monotonic() - self.started) * 1000),
            "warnings": self.warnings,
        }
        report.update(extra_report or {})
        os.replace(self._transcript_path, os.path.join(self.root, "transcript.md"))
        write_atomic(os.path.join(self.root, "qa_report.json"),
                     self.ctx.secrets.scrub(json.dumps(report, ensure_ascii=False, indent=2)).encode("utf-8"))
        document = {
            "record": "document",
            "engine": self.ctx.engine,
            "source_name": os.path.basename(self.ctx.input_path),
            "source_sha256": self.sha256,
            "source_size": self.size,
            "file_type": self.file_type,
            "doc_type": self.doc_type,
            "title": (title or "").strip() or None,
            "page_count": self.page_count,
            "duration_ms": None if duration_ms is None else int(duration_ms),
        }
        target = os.path.join(self.root, "blocks.jsonl")
        tmp = target + ".tmp-{}".format(os.getpid())
        with open(tmp, "wb") as out, open(self._body_path, "rb") as body:
            out.write(_dump(document).encode("utf-8") + b"\n")
            while chunk := body.read(1 << 20):
                out.write(chunk)
        # Not synced: the ingest reads it at once, and no later run trusts an
        # earlier run's blocks.jsonl (the engine deletes it first).
        os.replace(tmp, target)
        os.unlink(self._body_path)
        return report
