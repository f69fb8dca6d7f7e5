// The frame's small rules: the active case, the document opened after a list
// read, the window shortcuts, the rail's badges and the version button.
import { describe, expect, it } from "vitest";
import { chooseActiveCase, chooseOpenDocument, isShortcut } from "./AppRoot";

describe("frame rules", () => {
  const cases = [{ id: "a", name: "A" }, { id: "b", name: "B" }, { id: "c", name: "C" }];
  it("chooses the preferred case, else the current one, else the first, else none", () => {
    expect(chooseActiveCase(cases, "c", "b")).toBe("c");
    expect(chooseActiveCase(cases, "gone", "b")).toBe("b");
    expect(chooseActiveCase(cases.filter((c) => c.id !== "b"), null, "b")).toBe("a");
    expect(chooseActiveCase([], "a", "a")).toBeNull();
  });
  it("keeps the open document when still listed, else opens the first at its start page", () => {
    // The back end keys documents by `doc_id` (an `id` key would not build).
    const docs = [{ doc_id: "d1", page_start: 3 }, { doc_id: "d2", page_start: null }];
    expect(chooseOpenDocument(docs, "d2")).toBeNull();
    expect(chooseOpenDocument(docs, "gone")).toEqual({ docId: "d1", page: 3 });
    expect(chooseOpenDocument([{ doc_id: "x", page_start: null }], null)).toEqual({ docId: "x", page: 1 });
    expect(chooseOpenDocument([], "d1")).toEqual({ docId: null, page: 1 });
  });
  it("counts Ctrl or Command with the letter in any case", () => {
    expect(isShortcut({ ctrlKey: true, metaKey: false, key: "K" }, "k")).toBe(true);
    expect(isShortcut({ ctrlKey: false, metaKey: true, key: "b" }, "b")).toBe(true);
    expect(isShortcut({ ctrlKey: false, metaKey: false, key: "j" }, "j")).toBe(false);
  });
});
