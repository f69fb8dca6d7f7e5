// The reader's own rules: page order and the arrow keys (right-to-left
// paging included), native mode, the hit box (pages without a size
// included), the region-OCR rectangle and request, block times, the divider,
// and answers for a page the lawyer has left.
import { describe, expect, it } from "vitest";
import type { PageBlock } from "../shared/records";
import {
  blockMatches, blockTimeLabel, CurrentKey, fallbackBlocks, hitBoxPercent, hitScrollTop, isNativeExt, isNativeMode, ocrEngineLabel, orderedRect, pageNeighbours,
  pageOptionLabel, readerArrowKey, regionOcrRequest, rotateClockwise, sheetFraction, sideTarget, splitFromPointer,
  type ArrowContext,
} from "./reader";

const block = (section_key: string | null, content_text: string, id = section_key ?? "b"): PageBlock => ({
  block_id: id, block_index: 1, section_key, block_type: "paragraph", content_text, content_markdown: "", bbox: null, timestamp_start_ms: null, timestamp_end_ms: null,
});

describe("page order and keys", () => {
  it("finds the neighbours in the document's sequence, none at the ends", () => {
    const rows: [number, number[], [number | null, number | null]][] = [
      [5, [4, 5, 6], [4, 6]],
      [4, [4, 5, 6], [null, 5]],
      [6, [4, 5, 6], [5, null]],
      [9, [4, 5, 6], [null, null]],
      [1, [], [null, null]],
      [3, [1, 3, 8], [1, 8]],
    ];
    for (const [seq, list, [prev, next]] of rows) expect(pageNeighbours(seq, list)).toEqual({ prev, next });
  });

  it("turns pages by arrow keys, the other way round with right-to-left paging", () => {
    const n = { prev: 4, next: 6 };
    const ctx: ArrowContext = { docOpen: true, overlayOpen: false, rtl: false, neighbours: n };
    const key = (k: string, extra: Record<string, unknown> = {}) => ({ key: k, ctrlKey: false, metaKey: false, altKey: false, target: null, ...extra });
    const noTyping = () => false;
    const rows: [string, ReturnType<typeof key>, typeof ctx, { page: number | null } | null][] = [
      ["left goes back", key("ArrowLeft"), ctx, { page: 4 }],
      ["right goes on", key("ArrowRight"), ctx, { page: 6 }],
      ["right-to-left: left goes on", key("ArrowLeft"), { ...ctx, rtl: true }, { page: 6 }],
      ["right-to-left: right goes back", key("ArrowRight"), { ...ctx, rtl: true }, { page: 4 }],
      ["at the last page: consumed, nowhere to go", key("ArrowRight"), { ...ctx, neighbours: { prev: 4, next: null } }, { page: null }],
      ["Ctrl held", key("ArrowRight", { ctrlKey: true }), ctx, null],
      ["Cmd held", key("ArrowRight", { metaKey: true }), ctx, null],
      ["Alt held", key("ArrowRight", { altKey: true }), ctx, null],
      ["a modal or the preview is open", key("ArrowRight"), { ...ctx, overlayOpen: true }, null],
      ["no document", key("ArrowRight"), { ...ctx, docOpen: false }, null],
      ["another key", key("ArrowDown"), ctx, null],
    ];
    for (const [name, e, c, want] of rows) expect(readerArrowKey(e, c, noTyping), name).toEqual(want);
    expect(readerArrowKey(key("ArrowRight"), ctx, () => true), "typing in a field").toBeNull();
    // The buttons follow the same rule.
    expect([sideTarget("left", true, n), sideTarget("right", true, n)]).toEqual([6, 4]);
    expect(pageOptionLabel(12, 2, 30)).toBe("P12 (3/30)");
  });
});

describe("native originals", () => {
  const page = (source_ext: string | null, printed_page_label: string | null, blocks: PageBlock[] = [], width = 0, height = 0) => ({ source_ext, printed_page_label, blocks, width, height });
  it("shows office and text originals natively, by extension, printed label or layout note", () => {
    const rows: [string, ReturnType<typeof page>, boolean][] = [
      ["a Word file", page("docx", null), true],
      ["an extension with a dot and capitals", page(" .XLSX ", null), true],
      ["a PDF", page("pdf", "第 3 页"), false],
      ["a PDF whose label begins with Word 第", page("pdf", "Word 第 2 页"), true],
      ["a text page label", page(null, "文本第1页"), true],
      ["a sheet's line range", page("pdf", "Sheet1 第 1-40 行"), true],
      ["a text's line range with an en dash", page(null, "正文第41–80 行"), true],
      ["a bare line range", page(null, "第 1-40 行"), false],
      ["a native render, 1200 × 760", page("pdf", null, [block("layout_overview", "电子原件原生无损提取")], 1200, 760), true],
      ["a native render, 1200 × 1520", page("pdf", null, [block("layout_overview", "原生无损提取")], 1200, 1520), true],
      ["the note on a page of another size", page("pdf", null, [block("layout_overview", "电子原件")], 1200, 1000), false],
      ["the size without the note", page("pdf", null, [block("layout_overview", "扫描件")], 1200, 760), false],
    ];
    for (const [name, p, want] of rows) expect(isNativeMode(p), name).toBe(want);
    expect(isNativeExt("")).toBe(false);
  });

  it("falls back to the verbatim and table blocks, else all", () => {
    const all = [block("layout_overview", "a"), block("verbatim_text", "b"), block("table", "c"), block("key_points", "d")];
    expect(fallbackBlocks(all).map((b) => b.section_key)).toEqual(["verbatim_text", "table"]);
    expect(fallbackBlocks([all[0], all[3]]).length).toBe(2);
  });
});

describe("the hit box", () => {
  it("reads fractions or pixels, and a page of size 0 as 1000 × 1414", () => {
    const rows: [string, [number, number, number, number], number, number, [number, number, number, number] | null][] = [
      ["fractions", [0.1, 0.2, 0.3, 0.4], 0, 0, [10, 20, 20, 20]],
      ["fractions up to 1.05", [0.5, 0.5, 1.05, 1.05], 2000, 3000, [50, 50, 55, 55]],
      ["pixels on a page without size", [100, 282.8, 300, 565.6], 0, 0, [10, 20, 20, 20]],
      ["pixels on a page with a negative size", [100, 282.8, 300, 565.6], -5, -1, [10, 20, 20, 20]],
      ["pixels on a sized page", [200, 300, 600, 900], 2000, 3000, [10, 10, 20, 20]],
      ["zero width", [0.3, 0.2, 0.3, 0.4], 0, 0, null],
      ["negative height", [0.1, 0.4, 0.3, 0.2], 0, 0, null],
      ["a value that is no number", [Number.NaN, 0.2, 0.3, 0.4], 0, 0, null],
    ];
    for (const [name, [x1, y1, x2, y2], w, h, want] of rows) {
      const got = hitBoxPercent({ x1, y1, x2, y2 }, w, h);
      if (want === null) expect(got, name).toBeNull();
      else {
        expect(got, name).not.toBeNull();
        const vals = [got!.left, got!.top, got!.width, got!.height];
        vals.forEach((v, i) => expect(v, `${name} ${i}`).toBeCloseTo(want[i], 6));
        vals.forEach((v) => expect(Number.isFinite(v), name).toBe(true));
      }
    }
    expect(hitBoxPercent(null, 100, 100)).toBeNull();
  });
});

describe("region OCR", () => {
  const sheet = { left: 100, top: 50, width: 400, height: 600 };
  it("takes the pointer as fractions of the sheet, clamped, and orders the corners", () => {
    expect(sheetFraction(300, 350, sheet)).toEqual({ x: 0.5, y: 0.5 });
    expect(sheetFraction(0, 1000, sheet)).toEqual({ x: 0, y: 1 });
    expect(sheetFraction(10, 10, { left: 0, top: 0, width: 0, height: 0 })).toEqual({ x: 0, y: 0 });
    expect(orderedRect({ x: 0.8, y: 0.1 }, { x: 0.2, y: 0.6 })).toEqual([0.2, 0.1, 0.8, 0.6]);
  });

  it("sends a rectangle of at least 0.012 × 0.012 with the rotation, as the request record", () => {
    const rows: [string, [number, number, number, number], number, boolean][] = [
      ["a normal rectangle", [0.1, 0.1, 0.5, 0.3], 0, true],
      ["exactly the minimum", [0.5, 0.5, 0.512, 0.512], 0, true],
      ["0.01 wide", [0.1, 0.1, 0.11, 0.5], 0, false],
      ["0.01 high", [0.1, 0.1, 0.5, 0.11], 0, false],
      ["a click", [0.3, 0.3, 0.3, 0.3], 0, false],
      ["rotated by 90", [0.1, 0.1, 0.5, 0.3], 90, true],
    ];
    for (const [name, rect, rotation, sent] of rows) {
      const r = regionOcrRequest("case_1", "page_1", rect, rotation);
      if (!sent) expect(r, name).toBeNull();
      else expect(r, name).toEqual({ case_id: "case_1", page_id: "page_1", norm_rect: rect, rotation_deg: rotation });
    }
    expect(Object.keys(regionOcrRequest("c", "p", [0, 0, 1, 1], 0)!)).toEqual(["case_id", "page_id", "norm_rect", "rotation_deg"]);
  });

  it("names the engine with its confidence", () => {
    expect(ocrEngineLabel({ engine: "apple_vision_live", mean_confidence: 0.9 })).toBe("apple_vision · Live Text");
    expect(ocrEngineLabel({ engine: "tesseract", mean_confidence: 0.876 })).toBe("tesseract · 88%");
    expect(ocrEngineLabel({ engine: "tesseract", mean_confidence: 0 })).toBe("tesseract");
    expect([0, 90, 180, 270].map(rotateClockwise)).toEqual([90, 180, 270, 0]);
  });
});

describe("block cards and the divider", () => {
  it("writes block times as minutes:seconds, with hours from one hour", () => {
    const rows: [number | null, number | null, string | null][] = [
      [0, null, "00:00"],
      [65_900, null, "01:05"],
      [3_599_999, null, "59:59"],
      [3_600_000, 3_725_000, "01:00:00 – 01:02:05"],
      [5_000, 12_000, "00:05 – 00:12"],
      [null, 5_000, null],
    ];
    for (const [s, e, want] of rows) expect(blockTimeLabel(s, e)).toBe(want);
    expect(blockMatches("Loan Agreement", "loan")).toBe(true);
    expect(blockMatches("Loan Agreement", " ")).toBe(false);
    expect(blockMatches("支付人民币800，000元", "800,000")).toBe(true);
    expect(blockMatches("支付人民币800,000元", "800，000")).toBe(true);
    expect(blockMatches("支付人民币800000元", "800,000")).toBe(false);
  });

  it("clamps the divider to 22..78 %, even past the window's edge", () => {
    const rows: [number, number][] = [[500, 50], [-300, 22], [5000, 78], [100, 22], [880, 78]];
    for (const [x, want] of rows) expect(splitFromPointer(x, 0, 1000)).toBe(want);
    expect(splitFromPointer(10, 0, 0)).toBe(50);
  });
});

describe("answers for a page the lawyer has left", () => {
  it("drops an answer asked for under an earlier key, and keeps one for the same key", async () => {
    const gate = new CurrentKey();
    const seen: string[] = [];
    let resolveOld!: (v: string) => void;
    let rejectOld!: (e: unknown) => void;
    gate.set("case_1", "doc_1", 1);
    const old = gate.follow(new Promise<string>((r) => (resolveOld = r)), (v) => seen.push(v), (e) => seen.push(`failed ${e}`));
    const oldFail = gate.follow(new Promise<string>((_, j) => (rejectOld = j)), (v) => seen.push(v), (e) => seen.push(`failed ${e}`));
    gate.set("case_1", "doc_1", 2);
    const current = gate.follow(Promise.resolve("page 2"), (v) => seen.push(v));
    gate.set("case_1", "doc_1", 2); // the same key again keeps the answer
    resolveOld("page 1");
    rejectOld("late");
    await Promise.all([old, oldFail, current]);
    expect(seen).toEqual(["page 2"]);
  });
});

describe("a search hit in the transcript pane", () => {
  // pane scrolled by, its height, its top on screen, the hit's top and bottom on screen, the new offset (null: left where it is)
  const rows: [string, number, number, number, number, number, number | null][] = [
    ["below the fold: brought a third down", 0, 600, 100, 4000, 4020, 3700],
    ["above the view: brought back", 2000, 600, 100, 50, 70, 1750],
    ["just above the view of a pane scrolled a little: back to its start", 100, 600, 100, 60, 80, 0],
    ["in view: left where it is", 500, 600, 100, 400, 420, null],
    ["cut by the bottom edge: brought up", 0, 600, 100, 690, 710, 390],
  ];
  it.each(rows)("%s", (_what, scrollTop, height, paneTop, hitTop, hitBottom, want) => {
    expect(hitScrollTop(scrollTop, height, { top: paneTop }, { top: hitTop, bottom: hitBottom })).toBe(want);
  });
});
