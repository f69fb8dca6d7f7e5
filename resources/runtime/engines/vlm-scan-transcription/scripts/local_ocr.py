#!/usr/bin/python3
"""Region OCR for the reader: the text inside a box the lawyer drew on a
page image, read on this machine by the high-precision engine
(engine_common/ppocr.py; answered as "rapidocr") through a worker shared by
the vault's calls and kept loaded between them, or by tesseract where that
engine cannot run.

    local_ocr.py --image IMG --crop x1,y1,x2,y2 --rotation DEG --direction ltr|vertical_rl --engine auto|rapidocr|apple_vision

The crop is given in fractions 0..1 of the image as shown, that is after
turning it clockwise by --rotation degrees. Standard output is always one
JSON object {ok, engine, text, mean_confidence (0..1), char_count, error}
and the exit code is 0: the back end reads the object, not the code.

The lawyer waits for the answer: only the region is turned, not the whole
page; tesseract is started first and loads its language data while the page
is decoded and cut here, the cut region reaching it on standard input.
"""

import json
import os
import sys

VALUE_OPTIONS = ("--image", "--crop", "--rotation", "--direction", "--engine")
DEFAULTS = {"--crop": "0,0,1,1", "--rotation": "0", "--direction": "ltr", "--engine": "auto"}
# Seconds tesseract may take for one region.
TIMEOUT_SECONDS = 120
# The shared OCR worker's folder, under the working folder (the back end
# runs this script in the vault root).
STATE_DIR = ".local-ocr"
# A region is scaled so its shorter side is at least, and its longer side
# at most, this many pixels before the detector sees it.
REGION_MIN_SIDE = 96
REGION_MAX_SIDE = 2400


def _answer(ok, engine="none", text="", confidence=0.0, error=None):
    """The answer; either engine's text with the marks inside its numbers
    made ASCII, as a page's OCR text is (an answer without text, such as a
    failure's, needs none of the engines' code)."""
    if text:
        from engine_common.text import ascii_number_marks

        text = ascii_number_marks(text)
    return {"ok": ok, "engine": engine, "text": text, "mean_confidence": confidence,
            "char_count": sum(1 for ch in text if not ch.isspace()), "error": error}


def parse_args(argv):
    """The options as a dict, each given as "--opt value" or "--opt=value"
    (a value may begin with "-", as a negative rotation or corner does);
    ValueError for anything else. Read by hand: the argument parser costs
    more to import than the rest of the script's start."""
    values = dict(DEFAULTS)
    i = 0
    while i < len(argv):
        arg = argv[i]
        name, eq, value = arg.partition("=")
        if name not in VALUE_OPTIONS:
            raise ValueError("未知参数: {}".format(arg))
        if not eq:
            if i + 1 >= len(argv):
                raise ValueError("{} 缺少取值".format(name))
            i += 1
            value = argv[i]
        values[name] = value
        i += 1
    if "--image" not in values:
        raise ValueError("缺少 --image")
    return values


def crop_fractions(crop_text):
    """The corners of "x1,y1,x2,y2" (fractions, in any corner order) clamped
    to 0..1 and ordered; ValueError for another text."""
    parts = [float(v) for v in crop_text.split(",")]
    if len(parts) != 4 or any(v != v for v in parts):
        raise ValueError("框选区域应为四个数 x1,y1,x2,y2")
    x1, y1, x2, y2 = (min(1.0, max(0.0, v)) for v in parts)
    x1, x2 = sorted((x1, x2))
    y1, y2 = sorted((y1, y2))
    return x1, y1, x2, y2


def is_whole_page(crop_text, rotation, image):
    """Whether the box is the whole upright page of a PNG or JPEG file, which
    tesseract reads itself: the page need not be decoded and cut here."""
    try:
        whole = crop_fractions(crop_text) == (0.0, 0.0, 1.0, 1.0)
    except ValueError:
        return False
    if not whole or rotation % 360 != 0:
        return False
    try:
        with open(image, "rb") as f:
            head = f.read(8)
    except OSError:
        return False
    return head.startswith(b"\x89PNG\r\n\x1a\n") or head.startswith(b"\xff\xd8\xff")


def crop_box(crop_text, width, height):
    """The pixel box of "x1,y1,x2,y2" (fractions, in any corner order,
    clamped to 0..1); ValueError for another text or an empty box."""
    x1, y1, x2, y2 = crop_fractions(crop_text)
    box = (int(x1 * width), int(y1 * height), int(round(x2 * width)), int(round(y2 * height)))
    if box[2] - box[0] < 2 or box[3] - box[1] < 2:
        raise ValueError("框选区域为空")
    return box


def source_box(box, rotation, width, height):
    """The box of the stored image whose pixels a box of the shown image
    (the stored one turned clockwise by a right angle) holds."""
    left, top, right, bottom = box
    if rotation == 90:
        return top, height - right, bottom, height - left
    if rotation == 180:
        return width - right, height - bottom, width - left, height - top
    if rotation == 270:
        return width - bottom, left, width - top, right
    return box


def decode_only_rows_above(im, bottom):
    """Has a page not yet decoded decode only its rows above `bottom`: a PNG
    is decoded row by row from the top, so a box in the upper part of a page
    needs nothing below it (at 300 dpi the whole page takes about 0.1 s).
    Pages of any other kind, interlaced ones and those already decoded are
    left as they are."""
    if im.format != "PNG" or im.info.get("interlace") or not im.tile or len(im.tile) != 1:
        return
    name, extent, offset, args = im.tile[0]
    if name != "zip" or tuple(extent) != (0, 0, im.width, im.height) or not 0 < bottom < im.height:
        return
    im.tile = [(name, (0, 0, im.width, bottom), offset, args)]
    im._size = (im.width, bottom)


def shown_region(im, crop_text, rotation):
    """The region of the page as the reader shows it."""
    from PIL import Image

    turn = rotation % 360
    if turn in (0, 90, 180, 270):
        shown_w, shown_h = (im.height, im.width) if turn in (90, 270) else im.size
        box = crop_box(crop_text, shown_w, shown_h)
        source = source_box(box, turn, im.width, im.height)
        decode_only_rows_above(im, source[3])
        region = im.crop(source)
        transpose = {90: Image.Transpose.ROTATE_270, 180: Image.Transpose.ROTATE_180,
                     270: Image.Transpose.ROTATE_90}.get(turn)
        return region.transpose(transpose) if transpose is not None else region
    shown = im.rotate(-rotation, expand=True)
    return shown.crop(crop_box(crop_text, shown.width, shown.height))


def recognise(args):
    # tesseract's module only where it reads (_read_tesseract).
    from engine_common import ppocr

    engine = args["--engine"].strip().lower()
    if engine == "apple_vision":
        return _answer(False, error="本机不支持 Apple Vision 识别引擎")
    try:
        rotation = int(float(args["--rotation"]))
    except ValueError:
        return _answer(False, error="旋转角度无效: {}".format(args["--rotation"]))
    image = args["--image"]
    if not os.path.isfile(image):
        return _answer(False, error="页面图片不存在或不是普通文件")
    vertical = args["--direction"].strip() == "vertical_rl"

    # The back end starts this script for each box: the shared worker lives
    # as long as the back end does (and no longer than its idle time). One
    # that answers has checked its models, so a warm box costs no digest.
    if ppocr.unavailable(digest=False) is None:
        try:
            worker = ppocr.Worker.shared(STATE_DIR, owner_pid=os.getppid())
        except ppocr.OcrUnavailable as e:
            worker, fallback_note = None, str(e)
        if worker is not None:
            with worker:
                try:
                    region = _region_image(image, args["--crop"], rotation)
                except _BadRegion as e:
                    return _answer(False, error=str(e))
                except Exception as e:  # noqa: BLE001 - any decoder error
                    return _answer(False, error="无法打开页面图片: {}".format(e))
                try:
                    return _read_high_precision(worker, region, vertical)
                except ppocr.WorkerDied as e:
                    fallback_note = str(e)
                except ppocr.ReadFailed as e:
                    return _answer(False, engine=ppocr.ENGINE_NAME, error="本机 OCR 无法识别该区域: {}".format(e))
        sys.stderr.write("本机高精度 OCR 不可用（{}），改用 tesseract\n".format(fallback_note))
    return _read_tesseract(image, args["--crop"], rotation, vertical)


def _read_high_precision(worker, region, vertical):
    """The region read by the high-precision engine's shared worker."""
    from engine_common import ppocr

    region = _fit_for_detection(region)
    lines = worker.read(region, direction="vertical_rl" if vertical else "ltr", det_side=ppocr.REGION_DET_SIDE).lines
    if not lines:
        # A box drawn tight around one line leaves the detector no margin
        # to find it: the whole box is read as that line.
        lines = worker.read(region, single_line=True).lines
    text = "\n".join(line["text"] for line in lines)
    return _answer(True, engine=ppocr.ENGINE_NAME, text=text, confidence=ppocr.mean_score(lines))


def _fit_for_detection(region):
    """The region with a white margin (the detector needs space around a
    line), small text scaled up and a huge box scaled down so that the text
    reaches the recogniser at its line height either way."""
    from PIL import Image, ImageOps

    scale = 1.0
    if min(region.size) < REGION_MIN_SIDE:
        scale = REGION_MIN_SIDE / min(region.size)
    scale = min(scale, REGION_MAX_SIDE / max(region.size)) if max(region.size) * scale > REGION_MAX_SIDE else scale
    if scale != 1.0:
        region = region.resize((max(1, round(region.width * scale)), max(1, round(region.height * scale))),
                               Image.LANCZOS)
    margin = max(8, round(min(region.size) * 0.15))
    return ImageOps.expand(region.convert("RGB"), border=margin, fill="white")


def _read_tesseract(image, crop, rotation, vertical):
    from engine_common import tesseract

    if not tesseract.program():
        return _answer(False, error="本机未安装 tesseract 或其中文、英文语言包")
    lang, psm = tesseract.LANG, tesseract.PSM_PAGE
    if vertical:
        psm = tesseract.PSM_VERTICAL
        if tesseract.VERTICAL_LANG in tesseract.languages():
            lang = tesseract.VERTICAL_LANG
    whole = is_whole_page(crop, rotation, image)
    try:
        proc = tesseract.start_tsv(image if whole else "stdin", lang=lang, psm=psm)
    except tesseract.OcrFailure as e:
        return _answer(False, engine="tesseract", error=str(e))
    try:
        png = None if whole else _region_png(image, crop, rotation)
    except _BadRegion as e:
        tesseract.abandon(proc)
        return _answer(False, error=str(e))
    except Exception as e:  # noqa: BLE001 - any decoder error
        tesseract.abandon(proc)
        return _answer(False, error="无法打开页面图片: {}".format(e))
    try:
        words = tesseract.collect_tsv(proc, png, timeout=TIMEOUT_SECONDS)
    except tesseract.OcrFailure as e:
        if not tesseract.usable():
            return _answer(False, engine="tesseract", error="本机未安装 tesseract 或其中文、英文语言包")
        return _answer(False, engine="tesseract", error=str(e))
    text = "\n".join(line.text for line in tesseract.lines(words))
    return _answer(True, engine="tesseract", text=text, confidence=tesseract.mean_confidence(words))


class _BadRegion(ValueError):
    pass


def _region_image(image, crop_text, rotation):
    """The region as a PIL image of at most eight bits per sample;
    _BadRegion for a box that is not one."""
    from PIL import Image

    from engine_common import images

    with Image.open(image) as im:
        try:
            region = shown_region(im, crop_text, rotation)
        except ValueError as e:
            raise _BadRegion(str(e))
        region.load()
    region = images.eight_bit(region)
    if region.mode not in ("RGB", "L", "1"):
        region = region.convert("RGB")
    return region


def _region_png(image, crop_text, rotation):
    """The region as PNG bytes; _BadRegion for a box that is not one."""
    import io

    region = _region_image(image, crop_text, rotation)
    out = io.BytesIO()
    # Barely compressed: the bytes go through a pipe, not onto a disk.
    region.save(out, format="PNG", compress_level=1)
    return out.getvalue()


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    try:
        here = os.path.dirname(os.path.abspath(__file__))
        sys.path[:0] = [here, os.path.normpath(os.path.join(here, os.pardir, os.pardir))]
        try:
            args = parse_args(list(argv))
        except ValueError as e:
            answer = _answer(False, error="参数无效: {}".format(e))
        else:
            answer = recognise(args)
    except BaseException as e:  # noqa: BLE001 - the answer is always one object
        answer = _answer(False, error="本机 OCR 异常: {}: {}".format(type(e).__name__, e))
    sys.stdout.write(json.dumps(answer, ensure_ascii=False) + "\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
