#!/usr/bin/python3
"""Region OCR for the reader: the text inside a box the lawyer drew on a
page image, read by tesseract on this machine.

    local_ocr.py --image IMG --crop x1,y1,x2,y2 --rotation DEG --direction ltr|vertical_rl --engine auto|rapidocr|apple_vision

The crop is given in fractions 0..1 of the image as shown, that is after
turning it clockwise by --rotation degrees. Standard output is always one
JSON object {ok, engine, text, mean_confidence (0..1), char_count, error}
and the exit code is 0: the back end reads the object, not the code.
"""

import json
import os
import sys

VALUE_OPTIONS = ("--image", "--crop", "--rotation", "--direction", "--engine")


def _answer(ok, engine="none", text="", confidence=0.0, error=""):
    return {"ok": ok, "engine": engine, "text": text, "mean_confidence": confidence,
            "char_count": sum(1 for ch in text if not ch.isspace()), "error": error}


def _parse(argv):
    import argparse

    from engine_common.engine import join_option_values

    class Parser(argparse.ArgumentParser):
        def error(self, message):
            raise ValueError(message)

    parser = Parser(prog="local_ocr.py", allow_abbrev=False, add_help=False)
    parser.add_argument("--image", required=True)
    parser.add_argument("--crop", default="0,0,1,1")
    parser.add_argument("--rotation", default="0")
    parser.add_argument("--direction", default="ltr")
    parser.add_argument("--engine", default="auto")
    return parser.parse_args(join_option_values(list(argv), VALUE_OPTIONS))


def crop_box(crop_text, width, height):
    """The pixel box of "x1,y1,x2,y2" (fractions, in any corner order,
    clamped to 0..1); ValueError for another text or an empty box."""
    parts = [float(v) for v in crop_text.split(",")]
    if len(parts) != 4 or any(v != v for v in parts):
        raise ValueError("框选区域应为四个数 x1,y1,x2,y2")
    x1, y1, x2, y2 = (min(1.0, max(0.0, v)) for v in parts)
    x1, x2 = sorted((x1, x2))
    y1, y2 = sorted((y1, y2))
    box = (int(x1 * width), int(y1 * height), int(round(x2 * width)), int(round(y2 * height)))
    if box[2] - box[0] < 2 or box[3] - box[1] < 2:
        raise ValueError("框选区域为空")
    return box


def recognise(args):
    import tempfile

    from engine_common import tesseract

    engine = args.engine.strip().lower()
    if engine == "apple_vision":
        return _answer(False, error="本机不支持 Apple Vision 识别引擎")
    if not tesseract.usable():
        return _answer(False, error="本机未安装 tesseract 或其中文、英文语言包")
    try:
        rotation = int(float(args.rotation))
    except ValueError:
        return _answer(False, error="旋转角度无效: {}".format(args.rotation))
    if not os.path.isfile(args.image):
        return _answer(False, error="页面图片不存在或不是普通文件")

    from PIL import Image

    try:
        with Image.open(args.image) as im:
            im.load()
            shown = im.rotate(-rotation, expand=True) if rotation % 360 else im.copy()
    except Exception as e:  # noqa: BLE001 - any decoder error
        return _answer(False, error="无法打开页面图片: {}".format(e))
    try:
        box = crop_box(args.crop, shown.width, shown.height)
    except ValueError as e:
        return _answer(False, error=str(e))
    vertical = args.direction.strip() == "vertical_rl"
    lang, psm = tesseract.LANG, tesseract.PSM_PAGE
    if vertical:
        psm = tesseract.PSM_VERTICAL
        if tesseract.VERTICAL_LANG in tesseract.languages():
            lang = tesseract.VERTICAL_LANG
    with tempfile.TemporaryDirectory(prefix="km-region-ocr-") as tmp:
        path = os.path.join(tmp, "crop.png")
        region = shown.crop(box)
        if region.mode not in ("RGB", "L"):
            region = region.convert("RGB")
        region.save(path)
        try:
            words = tesseract.run_tsv(path, lang=lang, psm=psm, timeout=120)
        except tesseract.OcrFailure as e:
            return _answer(False, engine="tesseract", error=str(e))
    text = "\n".join(line.text for line in tesseract.lines(words))
    return _answer(True, engine="tesseract", text=text, confidence=tesseract.mean_confidence(words))


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    try:
        here = os.path.dirname(os.path.abspath(__file__))
        sys.path[:0] = [here, os.path.normpath(os.path.join(here, os.pardir, os.pardir))]
        try:
            args = _parse(argv)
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
