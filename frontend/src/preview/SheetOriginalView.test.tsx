// @vitest-environment jsdom
// A printed label naming a sheet and its rows ("明细 第 101–150 行") opens that
// sheet scrolled to those rows at the drawn row height, whichever sheet was
// shown before, and tints those rows only on the sheet it names; a search
// hit among them is scrolled to and selected.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { NativeDocPayload } from "../shared/records";
import { testPage, type TestPage } from "../shared/testPage";
import { SheetOriginalView } from "./SheetOriginalView";

let page: TestPage;
let host: HTMLDivElement;
beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("km_ui_lang_v1", "zh");
  page = testPage();
  host = page.host;
});
afterEach(() => page.unmount());

const sheet = (name: string, rows: number) => ({
  name, total_rows: rows + 1, total_cols: 2, truncated: false, header_row_idx: 0, col_widths_px: [90, 90], merges: [],
  rows: [["日期", "金额"], ...Array.from({ length: rows }, (_, i) => [`${name}${i + 1}`, String(i)])],
});
const payload = {
  kind: "spreadsheet", file_name: "流水.xlsx", ext: "xlsx", file_size: 1, encoding_label: null, docx_base64: null, text_content: null, line_count: null,
  sheets: [sheet("汇总", 300), sheet("明细", 300)],
} as unknown as NativeDocPayload;

function show(label: string | null, pageNo: number, zoom = 1, term: string | null = null) {
  page.renderNow(<SheetOriginalView payload={payload} pageNo={pageNo} printedPageLabel={label} zoom={zoom} highlightTerm={term} onOpenExternal={() => undefined} />);
}
const grid = () => host.querySelector<HTMLDivElement>("#km-sheet-grid")!;
const activeTab = () => [...host.querySelectorAll("button")].find((b) => b.className.includes("font-semibold"))?.textContent;
const tinted = () => [...host.querySelectorAll("tr[data-in-range]")].map((tr) => tr.querySelector("td")?.textContent);

describe("a spreadsheet original opened at a printed label", () => {
  // label, page, zoom, sheet shown, scrollTop (row 101 is the 100th data row under the frozen header)
  const rows: [string, number, number, string, number][] = [
    ["明细 第 101–150 行", 3, 1, "明细", 100 * 30 - 12],
    ["明细 第 101–150 行", 3, 1.5, "明细", 100 * 45 - 12],
    ["汇总 第 51–100 行", 2, 1, "汇总", 50 * 30 - 12],
  ];
  it.each(rows)("%s on page %d at zoom %d shows its sheet scrolled to its rows", (label, pageNo, zoom, sheetName, top) => {
    show(label, pageNo, zoom);
    expect(activeTab()).toBe(sheetName);
    expect(grid().scrollTop).toBe(top);
  });

  it("follows a label that moves to another sheet, and tints only the sheet it names", () => {
    show("汇总 第 1–3 行", 1);
    expect(activeTab()).toBe("汇总");
    expect(tinted()).toEqual(["2", "3", "4"]);
    show("明细 第 101–150 行", 3);
    expect(activeTab()).toBe("明细");
    expect(grid().scrollTop).toBe(100 * 30 - 12);
    show("明细 第 2–3 行", 2);
    expect(tinted()).toEqual(["3", "4"]);
    act(() => [...host.querySelectorAll("button")].find((b) => b.textContent === "汇总")!.click());
    expect(activeTab()).toBe("汇总");
    expect(tinted()).toEqual([]);
  });
});

describe("a search hit in a spreadsheet original", () => {
  const cellName = () => host.querySelector("#km-sheet-cell-name")?.textContent;
  const formula = () => host.querySelector<HTMLInputElement>("input[readonly]")?.value;
  // label, page, term, scrollTop, selected cell, its value. The hit row sits a
  // third of the grid (640 px before it is measured) down; row 121 is the
  // 120th data row under the frozen header.
  const rows: [string, string | null, number, string, number, string, string][] = [
    ["a hit among the page's rows", "明细 第 101–150 行", 3, "明细120", 119 * 30 - 213, "A121", "明细120"],
    ["a hit on a sheet's only page", null, 1, "汇总42", 41 * 30 - 213, "A43", "汇总42"],
    ["a match outside the page's rows is not the hit", "明细 第 101–150 行", 3, "明细20", 100 * 30 - 12, "A1", "日期"],
  ];
  it.each(rows)("%s", (_what, label, pageNo, term, top, cell, value) => {
    show(label, pageNo, 1, term);
    expect(grid().scrollTop).toBe(top);
    expect(cellName()).toBe(cell);
    expect(formula()).toBe(value);
  });
});

describe("a sheet longer than the preview keeps", () => {
  it("says that only its first rows are shown, and a whole sheet says nothing", () => {
    const long = { ...sheet("长表", 300), total_rows: 60_001, truncated: true };
    page.renderNow(<SheetOriginalView payload={{ ...payload, sheets: [long] } as unknown as NativeDocPayload} pageNo={1} printedPageLabel={null} zoom={1} highlightTerm={null} onOpenExternal={() => undefined} />);
    expect(host.querySelector("#km-sheet-status")?.textContent).toContain("60,001 行");
    expect(host.querySelector("#km-sheet-truncated")?.textContent).toBe("· 仅显示前 301 行，其余行请看转录文本");
    show(null, 1);
    expect(host.querySelector("#km-sheet-truncated")).toBeNull();
  });
});

describe("a sheet whose header is not its first row", () => {
  // The rows' numbers as drawn, pinned band first, then the body.
  const drawnRowNumbers = () => [...host.querySelectorAll("#km-sheet-grid tr")].map((tr) => tr.firstElementChild?.textContent ?? "").filter((t) => /^\d+$/.test(t));
  const titled = (headerAt: number) => ({
    ...sheet("流水", 3),
    header_row_idx: headerAt,
    rows: [...Array.from({ length: headerAt }, (_, i) => [`某银行账户明细 ${i + 1}`, ""]), ["日期", "金额"], ["2024-01-05", "100"], ["2024-01-06", "200"]],
  });
  const cases: [string, number, string[]][] = [
    ["a header under one title line keeps the sheet's order", 1, ["1", "2", "3", "4"]],
    ["a header under two title lines keeps it too", 2, ["1", "2", "3", "4", "5"]],
    ["a header far down is not pinned", 5, ["1", "2", "3", "4", "5", "6", "7", "8"]],
  ];
  it.each(cases)("%s", (_what, headerAt, numbers) => {
    page.renderNow(<SheetOriginalView payload={{ ...payload, sheets: [titled(headerAt)] } as unknown as NativeDocPayload} pageNo={1} printedPageLabel={null} zoom={1} highlightTerm={null} onOpenExternal={() => undefined} />);
    expect(drawnRowNumbers()).toEqual(numbers);
  });
});
