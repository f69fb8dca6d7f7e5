"""Engine run folders for the ingest tests, written the way the engines
write them (engines/RUN_FOLDER.md): blocks.jsonl with its document, page and
block lines, transcript.md, qa_report.json and the page images."""

import hashlib
import json
import struct
import zlib
from pathlib import Path


def tiny_png(width=4, height=3):
    """A valid grey PNG of the given size."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"\x80" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def block(text, **keys):
    """A block spec: its text and any block keys to set or override."""
    return dict(content_text=text, **keys)


def make_run(run_dir, source, pages, images=True, document=None, page_keys=None, tail_lines=()):
    """Writes a run folder for the file `source` (a Path) whose pages hold
    the given blocks (each page a list of texts or `block` specs). `images`
    gives each page a PNG; `document` and `page_keys` ({page number: keys})
    override line keys; `tail_lines` are raw lines appended at the end."""
    run_dir = Path(run_dir)
    (run_dir / "_pages").mkdir(parents=True, exist_ok=True)
    data = Path(source).read_bytes()
    doc = {"record": "document", "engine": "vlm-scan-transcription", "source_name": Path(source).name,
           "source_sha256": hashlib.sha256(data).hexdigest(), "source_size": len(data), "file_type": "pdf",
           "doc_type": "other", "title": None, "page_count": len(pages), "duration_ms": None}
    doc.update(document or {})
    lines = [doc]
    transcript = []
    png = tiny_png(40, 30)
    for n, blocks in enumerate(pages, start=1):
        image = None
        if images:
            image = "_pages/page-{:04d}.png".format(n)
            (run_dir / image).write_bytes(png)
        page = {"record": "page", "page": n, "image": image, "width": 40 if images else 0,
                "height": 30 if images else 0, "orientation": 0, "printed_page_label": None,
                "reading_direction": "ltr", "layout_overview": None, "method": "text_layer",
                "char_count": 0, "ocr_confidence": None, "review_note": None}
        page.update((page_keys or {}).get(n, {}))
        lines.append(page)
        transcript.append("<!-- page {} -->".format(n))
        for i, spec in enumerate(blocks, start=1):
            spec = spec if isinstance(spec, dict) else block(spec)
            line = {"record": "block", "page": page["page"], "block_index": i, "section_key": "verbatim_text",
                    "block_type": "paragraph", "content_markdown": None, "bbox": None,
                    "timestamp_start_ms": None, "timestamp_end_ms": None, "confidence": None}
            line.update(spec)
            lines.append(line)
            transcript.append(line["content_text"])
    (run_dir / "transcript.md").write_text("\n\n".join(transcript) + "\n", encoding="utf-8")
    (run_dir / "qa_report.json").write_text(json.dumps(
        {"run_config": {"input": str(source), "pages": None, "resume": False}, "engine": doc["engine"],
         "status": "ok"}, ensure_ascii=False), encoding="utf-8")
    with open(run_dir / "blocks.jsonl", "w", encoding="utf-8") as f:
        for line in lines:
            f.write(json.dumps(line, ensure_ascii=False) + "\n")
        for raw in tail_lines:
            f.write(raw + "\n")
    return run_dir
