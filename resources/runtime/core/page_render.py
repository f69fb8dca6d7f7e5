"""render-page: draws one page of an archived source PDF as a page image.

    core.cli --db <db> render-page --source <pdf> --page N --out <png>
        [--dpi 144] [--sha256 <hex>]

The import reads a text-layer page from its text and leaves its image to
be drawn when the reader first shows it; this is that drawing. The image is
written under a hidden temporary name beside --out and renamed over it, so
a reader never sees half a PNG. With --sha256 the source must still hold
the content that was imported (a changed file would draw another page).
Prints {"width", "height"}; a handled failure prints one line and exits 2.

    core.cli --db <db> render-page --serve

keeps drawing for the back end, so a first view pays no interpreter start,
no MuPDF import and (for the next pages of the same original) no second
opening of the file and its fonts: each line on standard input is a request
{"source", "page", "out", "dpi"}, answered by one line {"width", "height"}
or {"error": the user's text}. It ends at the end of its input, or after
SERVE_IDLE_SECONDS without a request.
"""

import json
import os
import select
import struct
import sys
import zlib

from core.common import CliError, print_json

# The page images the import draws for text-layer pages; the engine's
# DISPLAY_DPI and the widths and heights it stores depend on this value.
DEFAULT_DPI = 144
# Only the run folder's page image folder is written to.
PAGES_FOLDER = "_pages"
# The page image's compression: the reader waits for the first view of a
# page, and at this level an A4 page at 144 dpi is encoded in under half
# MuPDF's own PNG time and comes out no larger.
PNG_LEVEL = 3
# A drawing process with nothing to do for this long ends (the back end
# starts another on the next view).
SERVE_IDLE_SECONDS = 120


def add_arguments(parser):
    parser.add_argument("--source")
    parser.add_argument("--page", type=int)
    parser.add_argument("--out")
    parser.add_argument("--dpi", type=int, default=DEFAULT_DPI)
    parser.add_argument("--sha256")
    parser.add_argument("--serve", action="store_true")


def _png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_bytes(width, height, channels, stride, samples):
    """A PNG of 8-bit gray (1 channel) or RGB (3 channels) rows `stride`
    bytes apart in `samples`, each row unfiltered, compressed at PNG_LEVEL."""
    color_type = 0 if channels == 1 else 2
    row = width * channels
    rows = b"".join(b"\0" + samples[y * stride:y * stride + row] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", header) +
            _png_chunk(b"IDAT", zlib.compress(rows, PNG_LEVEL)) + _png_chunk(b"IEND", b""))


def _check_target(out, dpi):
    """The absolute target and its folder, or CliError when it is not a
    PNG in a run folder's page image folder or `dpi` is out of range."""
    out = os.path.abspath(out)
    folder = os.path.dirname(out)
    if os.path.basename(folder) != PAGES_FOLDER or not os.path.isdir(folder):
        raise CliError("页面图像目标不在运行目录中: {}".format(out))
    if not out.lower().endswith(".png"):
        raise CliError("页面图像只写 PNG: {}".format(out))
    if not 72 <= dpi <= 600:
        raise CliError("渲染分辨率无效: {}".format(dpi))
    return out, folder


def render_page(source, number, out, dpi=DEFAULT_DPI, sha256=None):
    """Draws page `number` (from 1) of `source` into `out`; returns
    (width, height). Raises CliError with the user's text."""
    out, folder = _check_target(out, dpi)
    if sha256:
        from core.files import file_sha256  # the back end usually checks the digest itself

        actual = file_sha256(source)
        if actual is None:
            raise CliError("无法读取原件: {}".format(source))
        if actual != sha256.strip().lower():
            raise CliError("原件已在导入后改变，无法渲染第 {} 页: {}".format(number, os.path.basename(source)))
    doc = _open(source)
    try:
        return _draw(doc, number, out, folder, dpi)
    finally:
        doc.close()


def _open(source):
    import fitz  # only this subcommand needs MuPDF

    try:
        return fitz.open(source, filetype="pdf")
    except Exception as e:  # noqa: BLE001 - MuPDF raises its own kinds for a broken file
        raise CliError("无法打开原件 PDF: {}".format(e))


def _draw(doc, number, out, folder, dpi):
    """Draws page `number` of the open `doc` into `out` (checked by
    _check_target); returns (width, height)."""
    if not 1 <= number <= doc.page_count:
        raise CliError("原件没有第 {} 页（共 {} 页）".format(number, doc.page_count))
    part = os.path.join(folder, ".{}.{}.part.png".format(os.path.basename(out), os.getpid()))
    try:
        pix = doc[number - 1].get_pixmap(dpi=dpi, alpha=False)
        if pix.n in (1, 3):
            data = png_bytes(pix.width, pix.height, pix.n, pix.stride, pix.samples)
        else:
            data = pix.tobytes("png")
        with open(part, "wb") as f:
            f.write(data)
        os.replace(part, out)
    except CliError:
        raise
    except Exception as e:  # noqa: BLE001 - a broken page object or a full disk
        try:
            os.unlink(part)
        except OSError:
            pass
        raise CliError("第 {} 页渲染失败: {}".format(number, e))
    return pix.width, pix.height


class _OpenOriginal:
    """The original the last request drew from, kept open while its size
    and modification time stay the same."""

    def __init__(self):
        self.key = None
        self.doc = None

    def get(self, source):
        st = os.stat(source)
        key = (source, st.st_size, st.st_mtime_ns, st.st_ino)
        if key != self.key:
            self.close()
            self.doc = _open(source)
            self.key = key
        return self.doc

    def close(self):
        if self.doc is not None:
            self.doc.close()
        self.doc = self.key = None


def _answer(request, original):
    if not isinstance(request, dict):
        raise CliError("渲染请求无效")
    source, number, out = request.get("source"), request.get("page"), request.get("out")
    dpi = request.get("dpi", DEFAULT_DPI)
    if not isinstance(source, str) or not isinstance(out, str) or not all(
            isinstance(v, int) and not isinstance(v, bool) for v in (number, dpi)):
        raise CliError("渲染请求无效")
    out, folder = _check_target(out, dpi)
    try:
        doc = original.get(source)
    except OSError as e:
        raise CliError("无法读取原件: {} ({})".format(source, e.strerror or e))
    width, height = _draw(doc, number, out, folder, dpi)
    return {"width": width, "height": height}


def serve(stdin, stdout):
    """Answers one request line after another until the input ends or stays
    idle for SERVE_IDLE_SECONDS."""
    original = _OpenOriginal()
    try:
        while True:
            ready, _, _ = select.select([stdin], [], [], SERVE_IDLE_SECONDS)
            if not ready:
                return 0
            line = stdin.readline()
            if not line:
                return 0
            try:
                answer = _answer(json.loads(line.decode("utf-8", "replace")), original)
            except CliError as e:
                answer = {"error": e.text}
            except ValueError:
                answer = {"error": "渲染请求无效"}
            stdout.write(json.dumps(answer, ensure_ascii=False).encode("utf-8") + b"\n")
            stdout.flush()
    finally:
        original.close()


def run(args):
    if args.serve:
        return serve(sys.stdin.buffer, sys.stdout.buffer)
    if args.source is None or args.page is None or args.out is None:
        raise CliError("render-page 需要 --source、--page 与 --out")
    width, height = render_page(args.source, args.page, args.out, args.dpi, args.sha256)
    print_json({"width": width, "height": height})
    return 0
