#!/usr/bin/python3
"""The local OCR benchmark's work (bench_local_ocr.cpp runs it and reports
its figures): generated pages of Chinese legal text with their known text,
each kind a real scan's trouble (clean, blurred, noisy, 1-3 degrees askew,
turned 90 and 180 degrees, a table, a red seal over the text, a receipt
photo, and small print: text 20 and 16 px high on an A4 page at 300 dpi and
7 pt on one at 200 dpi), read by the product's import (the scan engine on one PDF of all
pages), by bare tesseract and by the bare high-precision engine (the same
number of processes for both), scored as character error rate (the small print also read by the bare
engine with its detector at 1920 px); and the
reader's region OCR of a 20 % crop beside the bare engine on that crop.

    local_ocr_bench.py --runtime RUNTIME_ROOT --work DIR --workers N [--rounds R]

Each reader runs R times in turn (pages per second over all rounds; CER of
the first).

Prints one JSON object of figures on standard output."""

import argparse
import concurrent.futures
import json
import os
import random
import subprocess
import sys
import time

from PIL import Image, ImageDraw, ImageFilter, ImageFont

# The page maker and error rate the engine tests judge by.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "test_support"))
import ocr_pages  # noqa: E402
from ocr_pages import cer  # noqa: E402

FONT = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
TEXT = ("本院认为，原告与被告之间的借款合同系双方真实意思表示，内容不违反法律、行政法规的强制性规定，合法有效。"
        "被告应按约定偿还借款本金叁万元及利息捌仟元，并承担本案诉讼费用。原告赵六提交的借条、转账凭证及聊天记录"
        "能够相互印证，本院予以确认。被告李四辩称已经归还部分借款，但未提供证据证明，本院不予采信。依照《中华人民"
        "共和国民法典》第六百六十七条、第六百七十五条之规定，判决如下：被告于本判决生效之日起十日内偿还原告借款。")
KINDS = ["clean", "blur", "noise", "skew", "turn90", "turn180", "table", "seal", "receipt", "small20", "small16",
         "small7pt"]
TURNED = {"turn90", "turn180"}
PAGE_W, PAGE_H = 1654, 2339  # A4 at 200 dpi
# Small print: font size in pixels and the page (A4 at 300 dpi, or at 200
# dpi for 7 pt), lines set 1.4 times their size apart as fine print is.
SMALL = {"small20": (20, 2480, 3508), "small16": (16, 2480, 3508), "small7pt": (19, PAGE_W, PAGE_H)}
SMALL_LINES = 24
# The detector size small print read well at before it was chosen by the page.
WIDE_DET_SIDE = 1920
# Warm region OCR calls timed, each beside a bare read of the same crop.
REGION_ROUNDS = 4


def small_page(kind, seed):
    px, w, h = SMALL[kind]
    return ocr_pages.fine_print(TEXT, FONT, px, (w, h), SMALL_LINES, seed, repeat=8)


def make_page(kind, seed):
    if kind in SMALL:
        return small_page(kind, seed)
    rnd = random.Random(seed)
    font = ImageFont.truetype(FONT, 34)
    im = Image.new("RGB", (PAGE_W, PAGE_H), "white")
    d = ImageDraw.Draw(im)
    lines = []
    if kind == "table":
        rows = [("日期", "摘要", "金额（元）"), ("2023-01-05", "借款转账", "30000.00"),
                ("2023-06-30", "利息", "8000.00"), ("2023-12-31", "还款", "5000.00")]
        y = 200
        for row in rows:
            x = 150
            for cell in row:
                d.rectangle((x - 20, y - 15, x + 400, y + 60), outline="black", width=2)
                d.text((x, y), cell, font=font, fill="black")
                lines.append(cell)
                x += 440
            y += 75
    else:
        start = rnd.randrange(len(TEXT))
        body = (TEXT * 4)[start:]
        y, i = 180, 0
        per_line = 38 if kind != "receipt" else 24
        n_lines = 14 if kind != "receipt" else 8
        for _ in range(n_lines):
            line = body[i:i + per_line]
            i += per_line
            d.text((140, y), line, font=font, fill="black")
            lines.append(line)
            y += 62
    truth = "\n".join(lines)
    if kind == "seal":
        seal = Image.new("RGBA", im.size, (0, 0, 0, 0))
        sd = ImageDraw.Draw(seal)
        sd.ellipse((700, 300, 1100, 700), outline=(220, 30, 30, 170), width=14)
        sd.text((790, 470), "人民法院", font=ImageFont.truetype(FONT, 56), fill=(220, 30, 30, 150))
        im = Image.alpha_composite(im.convert("RGBA"), seal).convert("RGB")
    elif kind == "blur":
        im = im.filter(ImageFilter.GaussianBlur(1.6))
    elif kind == "noise":
        px = im.load()
        for _ in range(PAGE_W * PAGE_H // 60):
            x, y = rnd.randrange(PAGE_W), rnd.randrange(PAGE_H)
            px[x, y] = (0, 0, 0) if rnd.random() < 0.5 else (255, 255, 255)
        im = im.filter(ImageFilter.GaussianBlur(0.7))
    elif kind == "skew":
        im = im.rotate(rnd.uniform(1, 3) * rnd.choice((-1, 1)), expand=False, fillcolor="white",
                       resample=Image.BICUBIC)
    elif kind == "turn90":
        im = im.rotate(90, expand=True)
    elif kind == "turn180":
        im = im.rotate(180)
    elif kind == "receipt":
        # A phone photo: grey paper, uneven light, slight blur and tilt.
        grey = Image.linear_gradient("L").resize(im.size).point(lambda v: 150 + v // 3)
        im = Image.composite(im, Image.merge("RGB", (grey, grey, grey)), im.convert("L").point(lambda v: 255 - v))
        im = im.rotate(rnd.uniform(-2, 2), fillcolor=(120, 120, 120), resample=Image.BICUBIC)
        im = im.filter(ImageFilter.GaussianBlur(1.0))
    return im, truth


def tesseract_text(path):
    out = subprocess.run(["tesseract", path, "stdout", "-l", "chi_sim+eng", "--psm", "6"], capture_output=True,
                         env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    return out.stdout.decode("utf-8", "replace")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runtime", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--workers", type=int, default=5)
    ap.add_argument("--per-kind", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.runtime, "engines"))
    from engine_common import ppocr

    os.makedirs(args.work, exist_ok=True)
    pages = []
    for k, kind in enumerate(KINDS):
        for n in range(args.per_kind):
            # A turned page is a clean page's text turned, so the two kinds
            # differ in nothing but the turn.
            seed = (KINDS.index("clean") if kind in TURNED else k) * 100 + n
            im, truth = make_page(kind, seed)
            path = os.path.join(args.work, "{:02d}-{}-{}.png".format(len(pages) + 1, kind, n))
            im.save(path)
            pages.append({"kind": kind, "path": path, "truth": truth})

    # The product's import: the scan engine on one PDF of every page.
    import fitz

    doc = fitz.open()
    for p in pages:
        with Image.open(p["path"]) as im:
            w, h = im.size
        page = doc.new_page(width=w * 72 / 200, height=h * 72 / 200)
        page.insert_image(page.rect, filename=p["path"])
    pdf = os.path.join(args.work, "scans.pdf")
    doc.save(pdf, deflate=True)
    cfg = {"asr": {"api_key": "", "base_url": "", "model": "m", "provider": "auto"}, "case_id": "case_0123456789ab",
           "options": {"dpi": 200, "local_ocr": "auto", "max_tokens": 4096, "thinking": "disabled",
                       "tile_grid": "2x3", "tile_overlap": 0.06, "workers": args.workers},
           "security_level": "local_only", "vlm": {"api_key": "", "base_url": "", "model": "v", "provider": "byok"}}

    def import_all(name, env):
        """The text of each page as the scan engine imports the PDF."""
        run_dir = os.path.join(args.work, name)
        proc = subprocess.run([sys.executable, os.path.join(args.runtime, "engines", "vlm-scan-transcription",
                                                            "scripts", "runner.py"), "--input", pdf, "--output", run_dir,
                               "--config-stdin", "--event-stream"], input=json.dumps(cfg).encode(),
                              capture_output=True, env=dict(os.environ, **env))
        if proc.returncode != 0:
            raise SystemExit(json.dumps({"error": "import failed: " + proc.stderr.decode("utf-8", "replace")[-400:]}))
        texts = {}
        with open(os.path.join(run_dir, "blocks.jsonl"), encoding="utf-8") as f:
            for line in f:
                rec = json.loads(line)
                if rec["record"] == "block" and rec["section_key"] == "verbatim_text":
                    texts[rec["page"]] = texts.get(rec["page"], "") + rec["content_text"]
        return texts

    no_models = os.path.join(args.work, "no-models")
    os.makedirs(no_models, exist_ok=True)

    def bare_tesseract():
        """Bare tesseract, `workers` pages at once."""
        with concurrent.futures.ThreadPoolExecutor(args.workers) as pool:
            return list(pool.map(lambda p: tesseract_text(p["path"]), pages))

    def bare_engine(det_side=ppocr.PAGE_DET_SIDE, kinds=None):
        """The bare engine: `workers` worker processes (their model load
        counted, as the import's is), each reading its share as it stands
        (pages of other kinds than `kinds` read as empty)."""
        workers = [ppocr.Worker() for _ in range(args.workers)]

        def bare(i):
            if kinds is not None and pages[i]["kind"] not in kinds:
                return ""
            with Image.open(pages[i]["path"]) as im:
                lines = workers[i % len(workers)].read(im.convert("RGB"), det_side=det_side).lines
            return "\n".join(line["text"] for line in lines)

        shares = [[i for i in range(len(pages)) if i % args.workers == w] for w in range(args.workers)]
        with concurrent.futures.ThreadPoolExecutor(args.workers) as pool:
            results = dict(kv for part in pool.map(lambda share: [(i, bare(i)) for i in share], shares) for kv in part)
        for w in workers:
            w.close()
        return [results[i] for i in range(len(pages))]

    # Each reader in turn, `rounds` times over: the machine's load changes
    # from minute to minute, and the ratios of interleaved runs hold.
    seconds = {"product": 0.0, "tesseract_import": 0.0, "tesseract": 0.0, "bare": 0.0}
    for r in range(args.rounds):
        t0 = time.monotonic()
        texts = import_all("run-{}".format(r), {})
        seconds["product"] += time.monotonic() - t0
        if r == 0:
            for i, p in enumerate(pages, 1):
                p["product"] = cer(p["truth"], texts.get(i, ""))
        # The same import where the models are missing: the tesseract import.
        t0 = time.monotonic()
        texts = import_all("run-tesseract-{}".format(r), {"KESTRELMOUND_LOCAL_OCR_DIR": no_models})
        seconds["tesseract_import"] += time.monotonic() - t0
        if r == 0:
            for i, p in enumerate(pages, 1):
                p["tesseract_import"] = cer(p["truth"], texts.get(i, ""))
        for key, run_once in (("tesseract", bare_tesseract), ("bare", bare_engine)):
            t0 = time.monotonic()
            texts = run_once()
            seconds[key] += time.monotonic() - t0
            if r == 0:
                for p, text in zip(pages, texts):
                    p[key] = cer(p["truth"], text)
    for p, text in zip(pages, bare_engine(WIDE_DET_SIDE, set(SMALL))):
        if p["kind"] in SMALL:
            p["bare_wide"] = cer(p["truth"], text)

    # Region OCR of a 20 % crop (a band of the first clean page), warm: the
    # reader's call and the bare engine on the same crop, taken in turn.
    crop_page = pages[0]["path"]
    crop = (0.05, 0.05, 0.95, 0.27)
    with Image.open(crop_page) as im:
        w, h = im.size
        region = im.convert("RGB").crop((int(crop[0] * w), int(crop[1] * h), int(crop[2] * w), int(crop[3] * h)))
    script = os.path.join(args.runtime, "engines", "vlm-scan-transcription", "scripts", "local_ocr.py")
    vault = os.path.join(args.work, "vault")
    os.makedirs(vault, exist_ok=True)
    argv = [sys.executable, script, "--image", crop_page, "--crop", ",".join("{:.5f}".format(v) for v in crop),
            "--rotation", "0", "--direction", "ltr", "--engine", "auto"]
    subprocess.run(argv, capture_output=True, cwd=vault)  # starts the shared worker
    region_seconds = bare_crop = 0.0
    with ppocr.Worker() as worker:
        worker.read(region)
        for _ in range(REGION_ROUNDS):
            t0 = time.monotonic()
            worker.read(region)
            bare_crop += (time.monotonic() - t0) / REGION_ROUNDS
            t0 = time.monotonic()
            proc = subprocess.run(argv, capture_output=True, cwd=vault)
            region_seconds += (time.monotonic() - t0) / REGION_ROUNDS
            try:
                answer = json.loads(proc.stdout)
            except ValueError:
                raise SystemExit(json.dumps({"error": "region OCR failed ({}): {}".format(
                    proc.returncode, proc.stderr.decode("utf-8", "replace")[-400:])}))
    try:
        with open(os.path.join(vault, ".local-ocr", "worker.pid")) as f:
            os.kill(int(f.read()), 15)
    except (OSError, ValueError):
        pass

    def mean(kind_set, key):
        vals = [p[key] for p in pages if p["kind"] in kind_set]
        return sum(vals) / len(vals)

    noisy = {"blur", "noise", "seal", "receipt"}
    n_read = len(pages) * args.rounds
    print(json.dumps({
        "pages": len(pages),
        "cer_clean_product": mean({"clean"}, "product"), "cer_clean_tesseract": mean({"clean"}, "tesseract"),
        "cer_clean_bare": mean({"clean"}, "bare"),
        "cer_noisy_product": mean(noisy, "product"), "cer_noisy_tesseract": mean(noisy, "tesseract"),
        "cer_noisy_bare": mean(noisy, "bare"),
        "cer_turned_product": mean(TURNED, "product"),
        "cer_upright_product": mean({"clean"}, "product"),
        "cer_skew_product": mean({"skew"}, "product"), "cer_table_product": mean({"table"}, "product"),
        "cer_all_product": mean(set(KINDS), "product"), "cer_all_tesseract": mean(set(KINDS), "tesseract"),
        "pages_per_s_product": n_read / seconds["product"], "pages_per_s_tesseract": n_read / seconds["tesseract"],
        "pages_per_s_bare": n_read / seconds["bare"],
        "pages_per_s_tesseract_import": n_read / seconds["tesseract_import"],
        "cer_all_tesseract_import": mean(set(KINDS), "tesseract_import"),
        "cer_noisy_tesseract_import": mean(noisy, "tesseract_import"),
        "region_s": region_seconds, "region_bare_s": bare_crop, "region_engine": answer.get("engine"),
        "cer_small_product": mean(set(SMALL), "product"), "cer_small_tesseract": mean(set(SMALL), "tesseract"),
        "cer_small_bare": mean(set(SMALL), "bare"), "cer_small_bare_1920": mean(set(SMALL), "bare_wide"),
        "by_kind": {k: {key: round(mean({k}, key), 4) for key in ("product", "tesseract_import", "tesseract", "bare")} for k in KINDS},
        "by_small_kind_bare_1920": {k: round(mean({k}, "bare_wide"), 4) for k in SMALL},
    }, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
