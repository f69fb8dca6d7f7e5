// The preview's rules: which pages are text-rendered, the payload cache
// (entries and bytes), spreadsheet geometry and the row window, the number
// test, search splits, and the link rule for rendered Word pages.
import { describe, expect, it } from "vitest";
import type { NativeDocPayload } from "../shared/records";
import {
  cellName, columnCount, columnLetters, DOCX_OPTIONS, firstRangeRow, isNumberCell, isSafeHref, isTextRenderedPage, pageFraction, payloadBytes,
  firstHitCell, PreviewCache, rowWindow, sanitizeRenderedDocx, sheetRangeOf, splitMatches, windowScrollTop, wordFit,
} from "./native";

const payload = (over: Partial<NativeDocPayload> = {}): NativeDocPayload => ({
  kind: "text", file_name: "a.txt", ext: "txt", file_size: 1, encoding_label: null, docx_base64: null, text_content: "x", line_count: 1, sheets: null, ...over,
});

describe("text-rendered pages", () => {
  it("decides by extension, printed label or layout sheet", () => {
    const rows: [Parameters<typeof isTextRenderedPage>[0], boolean][] = [
      [{ source_ext: " .DOCX " }, true],
      [{ source_ext: "markdown" }, true],
      [{ source_ext: "pdf" }, false],
      [{ printed_page_label: "Sheet1 第 1–40 行" }, true],
      [{ printed_page_label: "Sheet1 第 1-40 行" }, true],
      [{ printed_page_label: "明细第101~150行" }, true],
      [{ printed_page_label: "Word 第 2 页" }, true],
      [{ printed_page_label: "文本第 1 页" }, true],
      [{ printed_page_label: "第 3 页" }, false],
      [{ printed_page_label: "Sheet1 第 1–40 页" }, false],
      [{ layout_text: "电子原件排版", width: 1200, height: 760 }, true],
      [{ layout_text: "电子原件排版", width: 1200, height: 1000 }, false],
      [{ layout_text: "扫描件", width: 1200, height: 760 }, false],
    ];
    for (const [page, want] of rows) expect(isTextRenderedPage(page), JSON.stringify(page)).toBe(want);
  });

  it("reads a label's sheet and row range, and where the range starts", () => {
    expect(sheetRangeOf("明细 第 101–150 行")).toEqual({ sheet: "明细", from: 101, to: 150 });
    expect(sheetRangeOf("Sheet 2 第 5 ~ 9 行")).toEqual({ sheet: "Sheet 2", from: 5, to: 9 });
    expect(sheetRangeOf("第 3 页")).toBeNull();
    expect(sheetRangeOf(null)).toBeNull();
    // Header in the first row: data row 101 is row index 101.
    expect(firstRangeRow(0, 500, 101)).toBe(101);
    // A one-row sheet has no header to skip.
    expect(firstRangeRow(0, 1, 1)).toBe(0);
  });
});

describe("payload cache", () => {
  it("keeps the eight most recently used, a read counting as use", () => {
    const c = new PreviewCache<number>(8, 1e9, () => 1);
    for (let i = 1; i <= 8; i += 1) c.set(PreviewCache.key("c", `d${i}`), i);
    expect(c.get("c:d1")).toBe(1);
    c.set("c:d9", 9);
    expect(c.get("c:d2")).toBeUndefined();
    expect(c.keys()).toEqual(["c:d3", "c:d4", "c:d5", "c:d6", "c:d7", "c:d8", "c:d1", "c:d9"]);
  });

  it("is bounded in bytes: the oldest go first, and a payload larger than the bound is not kept", () => {
    const c = new PreviewCache<number>(8, 100, (n) => n);
    c.set("a", 40);
    c.set("b", 40);
    c.set("c", 40);
    expect(c.keys()).toEqual(["b", "c"]);
    expect(c.bytes).toBe(80);
    c.set("b", 10); // replacing an entry counts its new size only
    expect(c.bytes).toBe(50);
    c.set("huge", 101);
    expect(c.get("huge")).toBeUndefined();
    expect(c.keys()).toEqual(["c", "b"]);
  });

  it("counts a Word original's Base64 and a sheet's cells", () => {
    const word = payload({ kind: "docx", docx_base64: "A".repeat(1000), text_content: null });
    expect(payloadBytes(word)).toBeGreaterThanOrEqual(2000);
    const sheet = payload({ kind: "spreadsheet", text_content: null, sheets: [{ name: "S", total_rows: 2, total_cols: 1, truncated: false, header_row_idx: 0, col_widths_px: [], rows: [["x".repeat(500)], ["y"]], merges: [] }] });
    expect(payloadBytes(sheet)).toBeGreaterThan(1000);
  });
});

describe("sheet geometry", () => {
  it("names columns in bijective base 26 and cells by letters and 1-based row", () => {
    const rows: [number, string][] = [[0, "A"], [25, "Z"], [26, "AA"], [27, "AB"], [51, "AZ"], [52, "BA"], [701, "ZZ"], [702, "AAA"]];
    for (const [i, want] of rows) expect(columnLetters(i), String(i)).toBe(want);
    expect(cellName({ row: 4, col: 1 })).toBe("B5");
    expect(cellName(null)).toBe("A1");
  });

  it("counts columns from the totals, the header row and the widths", () => {
    expect(columnCount({ total_cols: 2, col_widths_px: [1, 2, 3], rows: [["a"]], header_row_idx: 0 })).toBe(3);
    expect(columnCount({ total_cols: 1, col_widths_px: [], rows: [["a", "b", "c", "d"]], header_row_idx: 0 })).toBe(4);
  });

  it("renders only the rows in view plus 28 each side above 180 rows without wrapping", () => {
    const rows: [number, Parameters<typeof rowWindow>[1], ReturnType<typeof rowWindow>][] = [
      [3000, { wrap: true, scrollTop: 0, viewport: 640, rowHeight: 30 }, { start: 0, end: 2500, padTop: 0, padBottom: 0 }],
      [180, { wrap: false, scrollTop: 900, viewport: 640, rowHeight: 30 }, { start: 0, end: 180, padTop: 0, padBottom: 0 }],
      [181, { wrap: false, scrollTop: 0, viewport: 640, rowHeight: 30 }, { start: 0, end: 51, padTop: 0, padBottom: 130 * 30 }],
      [50000, { wrap: false, scrollTop: 10000, viewport: 640, rowHeight: 30 }, { start: 305, end: 384, padTop: 305 * 30, padBottom: (50000 - 384) * 30 }],
      [1000, { wrap: false, scrollTop: 1e6, viewport: 640, rowHeight: 30 }, { start: 1000, end: 1000, padTop: 30000, padBottom: 0 }],
    ];
    for (const [count, o, want] of rows) expect(rowWindow(count, o), `${count} ${JSON.stringify(o)}`).toEqual(want);
  });

  it("keeps every row in view rendered while re-rendering only every fourteen rows scrolled", () => {
    for (const rowHeight of [26, 30, 45]) {
      const offsets = new Set<number>();
      for (let scrollTop = 0; scrollTop <= 20000; scrollTop += 7) {
        const win = rowWindow(50000, { wrap: false, scrollTop: windowScrollTop(scrollTop, rowHeight), viewport: 640, rowHeight });
        const firstVisible = Math.floor(scrollTop / rowHeight);
        const lastVisible = Math.floor((scrollTop + 640) / rowHeight);
        expect(win.start <= firstVisible && win.end > lastVisible, `${rowHeight} px rows at ${scrollTop}`).toBe(true);
        offsets.add(windowScrollTop(scrollTop, rowHeight));
      }
      // One distinct window per fourteen rows of the 20,000 px scrolled.
      expect(offsets.size).toBe(Math.floor(20000 / (14 * rowHeight)) + 1);
    }
    expect(windowScrollTop(-50, 30)).toBe(0);
  });

  it("right-aligns numbers only", () => {
    const rows: [string, boolean][] = [
      ["-¥1,234.50", true], ["12-34", false], ["42", true], ["+3.5%", true], ["$1,000", true], ["1,23", false], ["", false],
      ["123456789012345678901", false], ["€", false], ["1.2.3", false],
    ];
    for (const [t, want] of rows) expect(isNumberCell(t), t).toBe(want);
  });
});

describe("following and marking", () => {
  it("scales Word pages to the pane and follows the transcript page", () => {
    expect(wordFit(844, 1)).toBe(1);
    expect(wordFit(100, 1)).toBe(0.45);
    expect(wordFit(436, 1.5)).toBe(0.75);
    // 12 rendered pages for page 20 of 25: 19/25 of the height.
    expect(pageFraction(20, 25)).toBeCloseTo(19 / 25);
    expect(pageFraction(3, 1)).toBe(0);
  });

  it("splits a text at the term's matches, ignoring case", () => {
    expect(splitMatches("Abc abc", "ABC")).toEqual([{ text: "Abc", hit: true }, { text: " ", hit: false }, { text: "abc", hit: true }]);
    expect(splitMatches("no match", "zz")).toEqual([{ text: "no match", hit: false }]);
    expect(splitMatches("a.b", ".")).toEqual([{ text: "a", hit: false }, { text: ".", hit: true }, { text: "b", hit: false }]);
    expect(splitMatches("x", "")).toEqual([{ text: "x", hit: false }]);
    // An amount's separators in either width.
    expect(splitMatches("人民币800，000元", "800,000")).toEqual([{ text: "人民币", hit: false }, { text: "800，000", hit: true }, { text: "元", hit: false }]);
    expect(splitMatches("1,234.56", " 1，234．56 ")).toEqual([{ text: "1,234.56", hit: true }]);
    expect(splitMatches("800000", "800,000")).toEqual([{ text: "800000", hit: false }]);
  });

  it("finds the first cell holding an amount written in the other width", () => {
    const rows = [["项目", "金额"], ["借款", "800，000"], ["利息", "1,234.56"]];
    expect(firstHitCell(rows, "800,000")).toEqual({ row: 1, col: 1 });
    expect(firstHitCell(rows, "1，234．56")).toEqual({ row: 2, col: 1 });
    expect(firstHitCell(rows, "800,001")).toBeNull();
    expect(firstHitCell(rows, "借款")).toEqual({ row: 1, col: 0 });
  });
});

describe("links in rendered Word pages", () => {
  it("keeps http, https, mailto and anchors only", () => {
    const rows: [string, boolean][] = [
      ["https://example.org/a", true], ["HTTP://x", true], ["mailto:a@b.c", true], ["#_Toc1", true],
      ["javascript:alert(1)", false], [" JavaScript:alert(1)", false], ["java\tscript:x", false], ["data:text/html,<script>", false],
      ["file:///etc/passwd", false], ["vbscript:x", false], ["other.docx", false], ["", false],
    ];
    for (const [href, want] of rows) expect(isSafeHref(href), JSON.stringify(href)).toBe(want);
  });

  it("removes frames and scripts and the links not allowed", () => {
    const removed: string[] = [];
    const el = (tag: string, attrs: Record<string, string>) => ({
      tag, attrs, localName: tag,
      getAttribute: (n: string) => attrs[n] ?? null,
      removeAttribute: (n: string) => { delete attrs[n]; },
      remove: () => { removed.push(tag); },
    });
    const links = [el("a", { href: "javascript:alert(1)" }), el("a", { href: "https://ok" }), el("image", { "xlink:href": "data:image/svg+xml,x" }), el("image", { href: "data:image/png;base64,AAAA" }), el("image", { href: "https://tracker.example/p.png" }), el("a", { href: "data:image/png;base64,AAAA" })];
    const active = [el("iframe", { srcdoc: "<script>" })];
    const root = { querySelectorAll: (sel: string) => (sel.startsWith("iframe") ? active : links) };
    expect(sanitizeRenderedDocx(root)).toBe(5);
    expect(removed).toEqual(["iframe"]);
    expect(links.map((l) => l.attrs)).toEqual([{}, { href: "https://ok" }, {}, { href: "data:image/png;base64,AAAA" }, {}, {}]);
    expect(DOCX_OPTIONS.renderAltChunks).toBe(false);
  });
});
