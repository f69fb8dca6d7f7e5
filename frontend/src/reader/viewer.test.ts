// The page-viewer rules: zoom maths, the overscroll flip machine under a
// test clock, the click toggle, keyboard focus, vertical writing, doubtful
// readings and the floating preview's geometry.
import { describe, expect, it } from "vitest";
import {
  anchoredOffset, clampIndex, clampZoom, ClickToggle, FlipGestureCore, isTypingTarget, isVerticalRtl, nextZoom, overscrollHint, pinchZoomTarget,
  previewInitialRect, previewKeyAction, previewMaximised, previewMoved, previewResized, previewTabLabel, releaseStrayFocus, rubberBand,
  splitUncertainty, stepZoom, toggleZoom, wheelZoomDelta, wheelZoomTarget, type ScrollBox,
} from "./viewer";

describe("zoom", () => {
  it("clamps to 0.5..5 and keeps three decimals", () => {
    const rows: [number, number][] = [[7, 5], [0.3, 0.5], [1.23456, 1.235], [Number.NaN, 1], [Infinity, 1]];
    for (const [req, want] of rows) expect(clampZoom(req), String(req)).toBe(want);
    expect(nextZoom(1, 1.0004)).toBe(1);
    expect(nextZoom(1, 1.001)).toBe(1.001);
  });

  it("steps buttons by a fixed amount to two decimals, within the range", () => {
    const rows: [number, 1 | -1, number, number][] = [[1, 1, 0.25, 1.25], [0.5, -1, 0.25, 0.5], [4.9, 1, 0.25, 5], [1, 1, 0.35, 1.35], [1.35, -1, 0.35, 1]];
    for (const [z, dir, step, want] of rows) expect(stepZoom(z, dir, step)).toBe(want);
  });

  it("keeps the point under the cursor where it was", () => {
    // A word at content position (offset + anchor) at the old zoom lies at that times new/old after it.
    const rows: [number, number, number, number][] = [[0, 100, 1, 2], [300, 250, 2, 3.5], [120, 10, 1.5, 0.75], [0, 400, 1, 5]];
    for (const [offset, anchor, from, to] of rows) {
      const word = ((offset + anchor) * to) / from;
      const after = anchoredOffset(offset, anchor, from, to);
      if (after > 0) expect(word - after).toBeCloseTo(anchor, 9);
      else expect(word - anchor).toBeLessThanOrEqual(1e-9);
    }
  });

  it("reads Ctrl/Cmd-wheel deltas in pixels, clamped, and moves trackpads faster than wheels", () => {
    const rows: [number, number, number | null][] = [[10, 0, 10], [1, 1, 18], [1, 2, 65], [-200, 0, -65], [0.001, 0, null], [Number.NaN, 0, null]];
    for (const [d, mode, want] of rows) expect(wheelZoomDelta(d, mode)).toBe(want);
    expect(wheelZoomTarget(1, 10)).toBeCloseTo(Math.exp(-0.18), 12);
    expect(wheelZoomTarget(1, 60)).toBeCloseTo(Math.exp(-0.39), 12);
    expect(wheelZoomTarget(2, -10)).toBeGreaterThan(2);
  });

  it("ignores a pinch just after a wheel zoom or with a scale near 1", () => {
    expect(pinchZoomTarget(1, 1.5, 100)).toBeNull();
    expect(pinchZoomTarget(1, 1.01, 1000)).toBeNull();
    expect(pinchZoomTarget(1.2, 1.5, 1000)).toBeCloseTo(1.8, 12);
  });

  it("toggles by click between 1 and the viewer's high zoom", () => {
    expect(toggleZoom(1, 1.2, 2)).toBe(2);
    expect(toggleZoom(1.2, 1.2, 2)).toBe(2);
    expect(toggleZoom(1.25, 1.2, 2)).toBe(1);
    expect(toggleZoom(1.8, 1.8, 2.2, false)).toBe(1);
    expect(toggleZoom(1.79, 1.8, 2.2, false)).toBe(2.2);
  });
});

describe("the click toggle of panning", () => {
  it("needs two clicks within 320 ms and 18 px, and none within 360 ms of a toggle", () => {
    const rows: [string, [number, number, number][], boolean[]][] = [
      ["a quick double click", [[0, 0, 0], [5, 5, 200]], [false, true]],
      ["too slow", [[0, 0, 0], [0, 0, 320]], [false, false]],
      ["too far apart", [[0, 0, 0], [18, 0, 100]], [false, false]],
      ["a third and fourth click right after a toggle", [[0, 0, 0], [0, 0, 100], [0, 0, 200], [0, 0, 300]], [false, true, false, false]],
      ["a new pair once the toggle is old", [[0, 0, 0], [0, 0, 100], [0, 0, 600], [0, 0, 700]], [false, true, false, true]],
    ];
    for (const [name, clicks, want] of rows) {
      const t = new ClickToggle();
      expect(clicks.map(([x, y, at]) => t.click(x, y, at)), name).toEqual(want);
    }
  });
});

describe("the overscroll flip", () => {
  const flat: ScrollBox = { scrollTop: 0, scrollHeight: 800, clientHeight: 800 };
  const tall = (top: number): ScrollBox => ({ scrollTop: top, scrollHeight: 3000, clientHeight: 800 });
  const down = (dy: number) => ({ deltaX: 0, deltaY: dy, deltaMode: 0, ctrlKey: false, metaKey: false });
  const core = (prev: number | null, next: number | null) => {
    const c = new FlipGestureCore();
    c.prevPage = prev;
    c.nextPage = next;
    return c;
  };
  /** Feeds `n` wheel events of `dy` at one instant; the index of the event that flipped, or -1. */
  const feed = (c: FlipGestureCore, box: ScrollBox, dy: number, n: number, at: number) => {
    for (let i = 0; i < n; i++) if (c.wheel(down(dy), box, at).flipTo !== null) return i;
    return -1;
  };

  it("a new gesture at the bottom flips after 65 + 520 px of pull", () => {
    const c = core(1, 3);
    // 117 events of 5 px = 585 px: the flip comes with the last of them.
    expect(feed(c, flat, 5, 200, 1000)).toBe(116);
  });

  it("raises the threshold to 680 px just after arriving at the bottom", () => {
    const c = core(1, 3);
    c.observe(tall(1000), 0);
    c.observe(tall(2200), 1000); // arrives at the bottom
    // 149 events of 5 px = 745 px = 65 + 680.
    expect(feed(c, tall(2200), 5, 300, 1200)).toBe(148);
    const later = core(1, 3);
    later.observe(tall(1000), 0);
    later.observe(tall(2200), 1000);
    expect(feed(later, tall(2200), 5, 300, 1600)).toBe(116);
  });

  it("a gesture that starts mid-page never flips, however long it goes on", () => {
    const c = core(1, 3);
    expect(c.wheel(down(40), tall(1500), 0).flipTo).toBeNull();
    let shown = 0;
    for (let t = 10; t < 20000; t += 10) {
      const s = c.wheel(down(120), tall(2200), t);
      expect(s.flipTo).toBeNull();
      shown = Math.max(shown, s.display?.progress ?? 0);
    }
    expect(shown).toBeGreaterThan(0);
    expect(shown).toBeLessThanOrEqual(0.24);
  });

  it("at the last page only hints, and the hint says so", () => {
    const c = core(1, null);
    expect(feed(c, flat, 50, 100, 0)).toBe(-1);
    const d = c.display!;
    expect(d).toMatchObject({ dir: "next", targetPage: null, armed: false });
    expect(d.progress).toBeLessThanOrEqual(0.45);
    expect(d.offsetY).toBeLessThan(0);
    expect(d.offsetY).toBeGreaterThanOrEqual(-12);
    expect(overscrollHint(d, (zh) => zh)).toBe("已至本文书末页");
  });

  it("separates two flips by at least the 650 ms cool-down", () => {
    const c = core(1, 3);
    expect(feed(c, flat, 600, 1, 0)).toBe(0);
    // Everything within the cool-down is swallowed, even a new gesture.
    expect(feed(c, flat, 600, 5, 300)).toBe(-1);
    expect(feed(c, flat, 600, 1, 649)).toBe(-1);
    // A pause, then a fresh gesture at the bottom flips again.
    expect(feed(c, flat, 600, 1, 1000)).toBe(0);
  });

  it("pulls up at the top towards the previous page with a positive shift", () => {
    const c = core(4, 6);
    const s = c.wheel(down(-300), flat, 0);
    expect(s.display).toMatchObject({ dir: "prev", targetPage: 4 });
    expect(s.display!.offsetY).toBeGreaterThan(0);
    expect(overscrollHint(s.display!, (zh) => zh)).toBe("↑ 继续上拉返回上一页 (P4)");
    expect(c.wheel(down(-300), flat, 10).flipTo).toBe(4);
  });

  it("leaves zoom wheels, tiny and sideways deltas alone, and forgets a pull away from the edge", () => {
    const c = core(1, 3);
    expect(c.wheel({ ...down(500), ctrlKey: true }, flat, 0).display).toBeNull();
    expect(c.wheel({ ...down(0.2) }, flat, 0).display).toBeNull();
    expect(c.wheel({ ...down(100), deltaX: 200 }, flat, 0).display).toBeNull();
    expect(c.wheel(down(300), flat, 0).display).not.toBeNull();
    expect(c.wheel(down(-50), tall(1000), 10).display).toBeNull();
  });

  it("snaps back after a pause: the pull is forgotten", () => {
    const c = core(1, 3);
    const s = c.wheel(down(300), flat, 0);
    expect(s.snapBack).toBe(true);
    expect(c.snapBack().display).toBeNull();
    // The next event continues the gesture but starts from no pull.
    expect(c.wheel(down(300), flat, 100).flipTo).toBeNull();
  });

  it("decays the pull between events of one gesture", () => {
    const quick = core(1, 3);
    const slow = core(1, 3);
    quick.wheel(down(300), flat, 0);
    slow.wheel(down(300), flat, 0);
    expect(quick.wheel(down(300), flat, 10).flipTo).toBe(3);
    expect(slow.wheel(down(300), flat, 200).flipTo).toBeNull();
  });

  it("flips by dragging past the edge only from the edge, 250 px past its threshold, on release", () => {
    const rows: [string, number, number, boolean, boolean, number | null][] = [
      // name, wanted top (max 2200), start top, armed, commit, flip
      ["from the bottom, far enough", 2200 + 48 + 250, 2200, true, true, 3],
      ["from the bottom, 1 px short", 2200 + 48 + 249, 2200, false, true, null],
      ["far enough but left the area", 2200 + 48 + 300, 2200, true, false, null],
      ["from mid-page", 2200 + 36 + 600, 1000, false, true, null],
      ["from the top upwards", -(48 + 250), 0, true, true, 1],
    ];
    for (const [name, wanted, start, armed, commit, flip] of rows) {
      const c = core(1, 3);
      const s = c.dragTo(wanted, 2200, start);
      expect(s.display?.armed ?? false, name).toBe(armed);
      if (start === 1000) expect(s.display!.progress, name).toBeLessThanOrEqual(0.25);
      expect(c.finishDrag(commit, 0).flipTo, name).toBe(flip);
      expect(c.display, name).toBeNull();
    }
    const last = core(1, null);
    const s = last.dragTo(2200 + 48 + 1000, 2200, 2200);
    expect(s.display).toMatchObject({ targetPage: null, armed: false });
    expect(s.display!.progress).toBe(0.45);
    expect(last.finishDrag(true, 0).flipTo).toBeNull();
    expect(core(1, 3).dragTo(2210, 2200, 2200).display).toBeNull();
  });

  it("rubber-bands a pull towards its limit", () => {
    const rows: [number, number, number][] = [[0, 28, 0], [-5, 28, 0], [240, 28, 17.7], [10000, 28, 28], [100, 12, 4.1]];
    for (const [r, n, want] of rows) expect(rubberBand(r, n)).toBe(want);
  });
});

describe("keyboard focus", () => {
  const el = (tagName: string, extra: Record<string, unknown> = {}) => ({ tagName, value: "", ...extra });
  it("counts only an editable element or a field holding text as typing", () => {
    const rows: [string, unknown, boolean][] = [
      ["an empty search field", el("INPUT", { type: "search" }), false],
      ["a search field holding text", el("INPUT", { type: "search", value: "借款" }), true],
      ["a text field without a type", el("INPUT", { value: "x" }), true],
      ["a read-only field", el("INPUT", { value: "x", readOnly: true }), false],
      ["a disabled text area", el("TEXTAREA", { value: "x", disabled: true }), false],
      ["a text area holding text", el("TEXTAREA", { value: "x" }), true],
      ["a checkbox", el("INPUT", { type: "checkbox", value: "on" }), false],
      ["a range slider", el("INPUT", { type: "range", value: "3" }), false],
      ["an editable element", el("DIV", { isContentEditable: true }), true],
      ["a button", el("BUTTON", { value: "x" }), false],
      ["nothing", null, false],
    ];
    for (const [name, target, want] of rows) expect(isTypingTarget(target, null), name).toBe(want);
    // A target that is no element (the window) falls back to the focused element.
    expect(isTypingTarget({}, el("INPUT", { value: "x" }))).toBe(true);
  });

  it("gives the keyboard back: a select always, a field only outside the viewer", () => {
    const blurred: string[] = [];
    const make = (tagName: string, name: string) => ({ tagName, blur: () => blurred.push(name) });
    const inside = make("INPUT", "inside");
    const box = { contains: (n: unknown) => n === inside };
    releaseStrayFocus(box, make("SELECT", "select"));
    releaseStrayFocus(box, inside);
    releaseStrayFocus(box, make("TEXTAREA", "outside"));
    releaseStrayFocus(box, make("BUTTON", "button"));
    expect(blurred).toEqual(["select", "outside"]);
  });
});

describe("vertical right-to-left reading", () => {
  it("follows the reading direction, then the layout note; vertical seals or margins do not count", () => {
    const rows: [string, string | null, boolean][] = [
      ["vertical_rl", "", true],
      ["ltr", "", false],
      ["ltr", "全文竖排，自右向左", true],
      ["ltr", "古籍影印，竖排古籍版式", true],
      ["ltr", "縦書き・右開き", true],
      ["ltr", "印章竖排", false],
      ["ltr", "右下角公章内文字为竖排", false],
      ["ltr", "装订线处有竖排批注；全文竖排", false],
      ["ltr", "横排正文，页脚竖排页码", false],
      ["ltr", "横排正文", false],
      ["ltr", null, false],
    ];
    for (const [dir, text, want] of rows) expect(isVerticalRtl(dir, text), `${dir} ${text}`).toBe(want);
  });
});

describe("doubtful readings and search marks", () => {
  it("splits markers (any case) from plain text and marks the term literally", () => {
    const kinds = (text: string, term?: string) => splitUncertainty(text, term).map((p) => `${p.kind}:${p.text}`);
    const rows: [string, string | undefined, string[]][] = [
      ["甲方[无法辨认]公司", undefined, ["text:甲方", "uncertain:[无法辨认]", "text:公司"]],
      ["金额[部分无法辨认：5?000]元", undefined, ["text:金额", "uncertain:[部分无法辨认：5?000]", "text:元"]],
      ["日期（存疑：3月）与(存疑 4)", undefined, ["text:日期", "uncertain:（存疑：3月）", "text:与", "uncertain:(存疑 4)"]],
      ["[ILLEGIBLE] seal [模糊印章] [判読不能] [一部判読不能x]", undefined, ["uncertain:[ILLEGIBLE]", "text: seal ", "uncertain:[模糊印章]", "text: ", "uncertain:[判読不能]", "text: ", "uncertain:[一部判読不能x]"]],
      ["an unclosed [模糊 stays text", undefined, ["text:an unclosed [模糊 stays text"]],
      ["Loan LOAN loan", "loan", ["hit:Loan", "text: ", "hit:LOAN", "text: ", "hit:loan"]],
      ["a.b axb", "a.b", ["hit:a.b", "text: axb"]],
      ["借款[无法辨认]借款", "借款", ["hit:借款", "uncertain:[无法辨认]", "hit:借款"]],
      ["text", "  ", ["text:text"]],
      ["判令支付800，000元[无法辨认]800,000", "800,000", ["text:判令支付", "hit:800，000", "text:元", "uncertain:[无法辨认]", "hit:800,000"]],
      ["你好,世界", "你好，世界", ["text:你好,世界"]],
    ];
    for (const [text, term, want] of rows) expect(kinds(text, term), text).toEqual(want);
  });
});

describe("the floating preview", () => {
  it("opens at its given place and size and keeps within the window when moved or resized", () => {
    expect(previewInitialRect(1440, 900)).toEqual({ x: 684, y: 90, w: 720, h: 720 });
    expect(previewInitialRect(1000, 600)).toEqual({ x: 344, y: 60, w: 620, h: 480 });
    expect(previewInitialRect(300, 100)).toEqual({ x: 78, y: 48, w: 186, h: 80 });
    expect(previewInitialRect(100, 100).x).toBe(24);
    const r = { x: 100, y: 100, w: 600, h: 500 };
    expect(previewMoved(r, -50, -50, 1440, 900)).toMatchObject({ x: 8, y: 8 });
    expect(previewMoved(r, 5000, 5000, 1440, 900)).toMatchObject({ x: 1280, y: 840 });
    expect(previewResized(r, 100, 100, 1440, 900)).toMatchObject({ w: 420, h: 360 });
    expect(previewResized(r, 5000, 5000, 1440, 900)).toMatchObject({ w: 1328, h: 788 });
    expect(previewMaximised(1440, 900)).toEqual({ x: 20, y: 20, w: 1400, h: 860 });
  });

  it("labels tabs by ordinal, a title cut to 12 characters and the page", () => {
    expect(previewTabLabel(0, { doc_id: "doc_1", doc_title: "借款合同", page_no: 3 })).toBe("1. 借款合同 P3");
    expect(previewTabLabel(1, { doc_id: "doc_1", doc_title: "", page_no: 1 })).toBe("2. doc_1 P1");
    expect(previewTabLabel(2, { doc_id: "d", doc_title: "一二三四五六七八九十甲乙丙", page_no: 7 })).toBe("3. 一二三四五六七八九十甲乙… P7");
  });

  it("clamps the first reference to the list and maps its keys", () => {
    const rows: [number | undefined, number, number][] = [[5, 3, 2], [-1, 3, 0], [undefined, 3, 0], [1.7, 3, 1], [0, 0, 0]];
    for (const [i, n, want] of rows) expect(clampIndex(i, n)).toBe(want);
    const keys: [string, string | null][] = [["Escape", "close"], ["+", "zoomIn"], ["=", "zoomIn"], ["-", "zoomOut"], ["0", "zoomReset"], ["ArrowLeft", "prev"], ["ArrowRight", "next"], ["a", null]];
    for (const [k, want] of keys) expect(previewKeyAction(k)).toBe(want);
  });
});
