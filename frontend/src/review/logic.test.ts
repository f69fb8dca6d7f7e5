import { describe, expect, it } from "vitest";
import { afterDecision, clampReviewZoom, keepSelection, neighbourId, noteArg, pendingKey, severityOf } from "./logic";

const list = (...ids: string[]) => ids.map((id) => ({ id, status: "open" }));

describe("the decision list", () => {
  it.each([
    ["adopting the third of five under 'open' selects the one that moved into third place", list("a", "b", "c", "d", "e"), "c", "confirmed", "open", ["a", "b", "d", "e"], "d"],
    ["adopting the last selects the new last", list("a", "b", "c"), "c", "confirmed", "open", ["a", "b"], "b"],
    ["adopting the only item leaves no selection", list("a"), "a", "confirmed", "open", [], null],
    ["under 'all' the item stays in place", list("a", "b", "c"), "b", "confirmed", "all", ["a", "b", "c"], "b"],
    ["a status the filter shows keeps the item", list("a", "b"), "a", "confirmed", "confirmed", ["a", "b"], "a"],
    ["reopening under 'dismissed' removes it", list("a", "b"), "a", "open", "dismissed", ["b"], "b"],
  ])("%s", (_n, items, id, status, filter, ids, selected) => {
    const r = afterDecision(items, { id, status }, status, filter);
    expect(r.items.map((i) => i.id)).toEqual(ids);
    expect(r.selected).toBe(selected);
  });

  it("replaces the item by the saved record when it stays", () => {
    const r = afterDecision(list("a", "b"), { id: "b", status: "confirmed" }, "confirmed", "all");
    expect(r.items[1]).toEqual({ id: "b", status: "confirmed" });
  });

  it.each([
    ["keeps a listed selection", list("a", "b"), "b", "b"],
    ["falls back to the first", list("a", "b"), "x", "a"],
    ["none for an empty list", [], "a", null],
  ])("after a load it %s", (_n, items, sel, want) => expect(keepSelection(items, sel)).toBe(want));
});

describe("the zoom clamp", () => {
  it.each([
    [4.9 + 0.35, 5], [0.6 - 0.35, 0.5], [1.25 + 0.35, 1.6], [1 + 0.35 + 0.35, 1.7], [1.234, 1.23], [Number.NaN, 1], [99, 5],
  ])("%s gives %s", (z, want) => expect(clampReviewZoom(z)).toBe(want));
});

describe("the pending view's keys", () => {
  it.each([
    ["ArrowRight", false, false, { move: 1 }],
    ["ArrowLeft", true, false, { move: -1 }],
    ["ArrowRight", false, true, null],
    ["Escape", false, false, null],
    ["Escape", true, false, { close: true }],
    ["=", true, false, { zoom: 0.35 }],
    ["+", true, false, { zoom: 0.35 }],
    ["-", true, false, { zoom: -0.35 }],
    ["0", true, false, { zoomTo: 1 }],
    ["0", false, false, null],
  ])("%s (fullscreen %s, empty %s)", (key, full, empty, want) => expect(pendingKey(key, full, empty)).toEqual(want));

  it.each([
    ["right on the last stays", "c", 1, "c"],
    ["left on the first stays", "a", -1, "a"],
    ["right moves on", "a", 1, "b"],
    ["nothing selected moves nowhere", null, 1, null],
  ])("%s", (_n, sel, dir, want) => expect(neighbourId(list("a", "b", "c"), sel, dir as 1 | -1)).toBe(want));
});

it.each([["high", "high"], ["low", "low"], ["weird", "medium"], ["", "medium"]])("severity %j shows as %s", (s, want) => expect(severityOf(s)).toBe(want));
it.each([["  a note ", "a note"], ["   ", null]])("note %j is sent as %j", (n, want) => expect(noteArg(n)).toBe(want));
