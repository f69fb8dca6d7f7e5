"""render-page: the page image the reader shows on a first view is the page
MuPDF draws, pixel for pixel, written as a PNG of our own encoding."""

import json
import os
import struct
import subprocess
import unittest
import zlib

import fitz

from support import PYTHON, Vault, sha256_bytes

from core.page_render import png_bytes


def decode_png(data):
    """(width, height, channels, pixel rows without filter bytes) of a PNG
    whose rows are all unfiltered (filter byte 0), as png_bytes writes them."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    at, chunks = 8, {}
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF, kind
        chunks.setdefault(kind, b"")
        chunks[kind] += body
        at += 12 + length
    width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", chunks[b"IHDR"])
    assert depth == 8 and interlace == 0
    channels = {0: 1, 2: 3}[color]
    raw = zlib.decompress(chunks[b"IDAT"])
    row = width * channels
    assert len(raw) == height * (row + 1)
    rows = [raw[y * (row + 1):(y + 1) * (row + 1)] for y in range(height)]
    assert all(r[0] == 0 for r in rows)
    return width, height, channels, b"".join(r[1:] for r in rows)


class PngBytesTest(unittest.TestCase):
    def test_rows_are_taken_at_their_stride(self):
        # (width, height, channels, stride, samples, the pixels expected)
        cases = (
            (3, 2, 1, 3, bytes([0, 128, 255, 1, 2, 3]), bytes([0, 128, 255, 1, 2, 3])),
            # Two padding bytes after each RGB row are left out.
            (2, 2, 3, 8, bytes([1, 2, 3, 4, 5, 6, 99, 99, 7, 8, 9, 10, 11, 12, 99, 99]),
             bytes([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12])),
            (1, 1, 3, 3, bytes([255, 0, 0]), bytes([255, 0, 0])),
        )
        for width, height, channels, stride, samples, pixels in cases:
            with self.subTest(width=width, channels=channels, stride=stride):
                data = png_bytes(width, height, channels, stride, samples)
                self.assertEqual(decode_png(data), (width, height, channels, pixels))
                # MuPDF reads it back to the same pixels.
                self.assertEqual(fitz.Pixmap(data).samples, pixels)


class RenderPageTest(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        self.pdf = self.vault.root / "卷宗.pdf"
        doc = fitz.open()
        for w, h, color in ((200, 100, (1, 0, 0)), (300, 150, (0, 0, 1))):
            page = doc.new_page(width=w, height=h)
            page.draw_rect(fitz.Rect(10, 10, 60, 40), color=color, fill=color)
            page.insert_text((70, 40), "page %d" % len(doc), fontsize=14)
        doc.save(str(self.pdf))
        self.pages = self.vault.root / "runs" / "c1" / "卷宗" / "_pages"
        self.pages.mkdir(parents=True)

    def render(self, page, *extra):
        out = self.pages / ("page-%04d.png" % page)
        return out, self.vault.run("render-page", "--source", self.pdf, "--page", page, "--out", out, *extra)

    def test_the_image_is_the_page_as_mupdf_draws_it(self):
        for page, size in ((1, (400, 200)), (2, (600, 300))):
            with self.subTest(page=page):
                out, r = self.render(page)
                self.assertEqual(r.code, 0, r)
                self.assertEqual((r.json["width"], r.json["height"]), size)
                source = fitz.open(str(self.pdf))
                expected = source[page - 1].get_pixmap(dpi=144, alpha=False)
                width, height, channels, pixels = decode_png(out.read_bytes())
                self.assertEqual((width, height, channels), (expected.width, expected.height, 3))
                self.assertEqual(pixels, expected.samples)
        # Nothing half-written is left beside the images.
        self.assertEqual(sorted(p.name for p in self.pages.iterdir()), ["page-0001.png", "page-0002.png"])

    def test_a_digest_given_is_still_checked_by_the_child(self):
        digest = sha256_bytes(self.pdf.read_bytes())
        out, r = self.render(1, "--sha256", digest)
        self.assertEqual(r.code, 0, r)
        out.unlink()
        out, r = self.render(1, "--sha256", "0" * 64)
        self.assertEqual(r.code, 2, r)
        self.assertIn("原件已在导入后改变，无法渲染第 1 页: 卷宗.pdf", r.stderr)
        self.assertFalse(out.exists())


class ServeTest(unittest.TestCase):
    """The kept drawing process: one answer line per request line, the
    same images as the one-shot drawing, failures answered, not fatal."""

    def setUp(self):
        RenderPageTest.setUp(self)

    def test_each_request_gets_its_answer_and_the_process_goes_on(self):
        out = lambda n: str(self.pages / ("page-%04d.png" % n))  # noqa: E731
        requests = [
            ({"source": str(self.pdf), "page": 2, "out": out(2), "dpi": 144}, {"width": 600, "height": 300}),
            ({"source": str(self.pdf), "page": 3, "out": out(3), "dpi": 144}, {"error": "原件没有第 3 页（共 2 页）"}),
            ("not json", {"error": "渲染请求无效"}),
            ({"source": str(self.pdf), "page": "1", "out": out(1)}, {"error": "渲染请求无效"}),
            ({"source": str(self.pdf), "page": 1, "out": str(self.vault.root / "x.png")},
             {"error": "页面图像目标不在运行目录中: {}".format(self.vault.root / "x.png")}),
            ({"source": str(self.vault.root / "无.pdf"), "page": 1, "out": out(1)}, None),
            # The default resolution, and the same original again.
            ({"source": str(self.pdf), "page": 1, "out": out(1)}, {"width": 400, "height": 200}),
        ]
        lines = "".join((r if isinstance(r, str) else json.dumps(r, ensure_ascii=False)) + "\n" for r, _ in requests)
        r = self.vault.run("render-page", "--serve", stdin=lines)
        self.assertEqual(r.code, 0, r)
        answers = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual(len(answers), len(requests), r)
        for (request, expected), answer in zip(requests, answers):
            with self.subTest(request=request):
                if expected is None:
                    self.assertTrue(answer["error"].startswith("无法读取原件: "), answer)
                else:
                    self.assertEqual(answer, expected)
        source = fitz.open(str(self.pdf))
        for n in (1, 2):
            expected = source[n - 1].get_pixmap(dpi=144, alpha=False)
            self.assertEqual(decode_png(open(out(n), "rb").read())[3], expected.samples)
        self.assertEqual(sorted(p.name for p in self.pages.iterdir()), ["page-0001.png", "page-0002.png"])

    def test_a_changed_original_is_opened_again(self):
        # One process answers both requests; between them another file of
        # another page size is saved at the original's path.
        out = str(self.pages / "page-0001.png")
        request = (json.dumps({"source": str(self.pdf), "page": 1, "out": out}) + "\n").encode("utf-8")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONUTF8": "1", "PYTHONIOENCODING": "utf-8",
               "PYTHONDONTWRITEBYTECODE": "1"}
        proc = subprocess.Popen([PYTHON, "-m", "core.cli", "--db", str(self.vault.db), "render-page", "--serve"],
                                cwd=self.vault.root, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            answers = []
            for size in (None, (300, 100)):
                if size:
                    other = fitz.open()
                    other.new_page(width=size[0], height=size[1])
                    other.save(str(self.pdf) + ".new")
                    os.replace(str(self.pdf) + ".new", self.pdf)
                proc.stdin.write(request)
                proc.stdin.flush()
                answers.append(json.loads(proc.stdout.readline()))
        finally:
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=60), 0)
            proc.stdout.close()
        self.assertEqual(answers, [{"width": 400, "height": 200}, {"width": 600, "height": 200}])

if __name__ == "__main__":
    unittest.main()
