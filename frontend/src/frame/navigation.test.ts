// The reader target and the request that carries it to the root.
import { describe, expect, it } from "vitest";
import { clearHighlight, documentTarget, NO_TARGET, onReaderRequest, openInReader, readerPage, turnPage, type ReaderTarget } from "./navigation";

describe("reader targets", () => {
  it.each([
    [3, 3], [1, 1], [0, 1], [-2, 1], [2.7, 2], [Number.NaN, 1], [null, 1], [undefined, 1],
  ])("page %s opens as %s", (given, want) => {
    expect(readerPage(given as number | null | undefined)).toBe(want);
  });

  it("a request reaches the root only for the active case, carrying term, box and block", () => {
    let active: string | null = "case_a";
    const got: ReaderTarget[] = [];
    const off = onReaderRequest(() => active, (t) => got.push(t));
    const box = { x1: 0.1, y1: 0.2, x2: 0.3, y2: 0.4 };
    openInReader("case_a", { docId: "d1", pageNo: 4, highlightTerm: "合同", focusBbox: box, blockId: "blk_1" });
    openInReader("case_b", { ...documentTarget("d2", 1), docId: "d2" });
    active = "case_b";
    openInReader("case_b", { ...documentTarget("d2", 0), docId: "d2", highlightTerm: "  " });
    off();
    openInReader("case_b", { ...documentTarget("d3", 1), docId: "d3" });
    expect(got).toEqual([
      { docId: "d1", pageNo: 4, highlightTerm: "合同", focusBbox: box, blockId: "blk_1" },
      // A blank term marks nothing; page 0 opens page 1.
      { docId: "d2", pageNo: 1, highlightTerm: null, focusBbox: null, blockId: null },
    ]);
  });

  it("turning the page keeps the term and drops the box; clearing keeps the page", () => {
    const t: ReaderTarget = { docId: "d", pageNo: 2, highlightTerm: "x", focusBbox: { x1: 0, y1: 0, x2: 1, y2: 1 }, blockId: "b" };
    expect(turnPage(t, 3)).toEqual({ docId: "d", pageNo: 3, highlightTerm: "x", focusBbox: null, blockId: null });
    expect(clearHighlight(t)).toEqual({ ...NO_TARGET, docId: "d", pageNo: 2 });
  });
});
