"""Pages of known text for judging what OCR read, shared by the engine tests
and the OCR benchmark: the character error rate of a reading, and a page of
fine print set as contract terms and statement footers are."""

import random

from PIL import Image, ImageDraw, ImageFont


def cer(truth, got):
    """Character error rate: edit distance over the truth's length, white
    space ignored on both sides."""
    a = [c for c in truth if not c.isspace()]
    b = [c for c in got if not c.isspace()]
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i] + [0] * len(b)
        for j, cb in enumerate(b, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb))
        prev = cur
    return prev[-1] / max(1, len(a))


def fine_print(text, font_path, px, size, lines, seed=0, repeat=16):
    """A white page of `size` holding up to `lines` lines `px` pixels high of
    `text` repeated `repeat` times, from a place in it `seed` picks, set 1.4
    times their size apart as fine print is; and the text on it, a line per
    line (the lines past the text's end are empty)."""
    w, h = size
    font = ImageFont.truetype(font_path, px)
    im = Image.new("RGB", size, "white")
    draw = ImageDraw.Draw(im)
    margin = w // 12
    per_line = (w - 2 * margin) // px - 2
    body = (text * repeat)[random.Random(seed).randrange(len(text)):]
    rows = [body[i * per_line:(i + 1) * per_line] for i in range(lines)]
    for n, row in enumerate(rows):
        draw.text((margin, h // 16 + int(n * px * 1.4)), row, font=font, fill="black")
    return im, "\n".join(rows)
