"""render-page: draws one page of an archived source PDF as a page image.

    core.cli --db <db> render-page --source <pdf> --page N --out <png>
        [--dpi 144] [--sha256 <hex>]

The import reads a text-layer page from its text and leaves its image to
be drawn when the reader first shows it; this is that drawing. The image is
written under a hidden temporary name beside --out and renamed over it, so
a reader never sees half a PNG. With --sha256 the source must still hold
the content that was imported (a changed file would draw another page).
Prints {"width", "height"}; a handled failure prints one line and exits 2.
"""

import os
import struct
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


def add_arguments(parser):
    parser.add_argument("--source", required=True)
    parser.add_argument("--page", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--dpi", type=int, default=DEFAULT_DPI)
    parser.add_argument("--sha256")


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


def render_page(source, number, out, dpi=DEFAULT_DPI, sha256=None):
    """Draws page `number` (from 1) of `source` into `out`; returns
    (width, height). Raises CliError with the user's text."""
    out = os.path.abspath(out)
    folder = os.path.dirname(out)
    if os.path.basename(folder) != PAGES_FOLDER or not os.path.isdir(folder):
        raise CliError("页面图像目标不在运行目录中: {}".format(out))
    if not out.lower().endswith(".png"):
        raise CliError("页面图像只写 PNG: {}".format(out))
    if not 72 <= dpi <= 600:
        raise CliError("渲染分辨率无效: {}".format(dpi))
    if sha256:
        from core.files import file_sha256  # the back end usually checks the digest itself

        actual = file_sha256(source)
        if actual is None:
            raise CliError("无法读取原件: {}".format(source))
        if actual != sha256.strip().lower():
            raise CliError("原件已在导入后改变，无法渲染第 {} 页: {}".format(number, os.path.basename(source)))
    import fitz  # only this subcommand needs MuPDF

    try:
        doc = fitz.open(source, filetype="pdf")
    except Exception as e:  # noqa: BLE001 - MuPDF raises its own kinds for a broken file
        raise CliError("无法打开原件 PDF: {}".format(e))
    try:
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
    finally:
        doc.close()


def run(args):
    width, height = render_page(args.source, args.page, args.out, args.dpi, args.sha256)
    print_json({"width": width, "height": height})
    return 0
