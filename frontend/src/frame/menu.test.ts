import { describe, expect, it } from "vitest";
import { advancedMenuTexts, isAdvancedModeAccelerator } from "./menu";

const key = (k: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey: boolean }>) => ({
  ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, key: k, ...mods,
});

describe("the advanced-mode menu item", () => {
  it("answers only Ctrl (or ⌘) with Shift and A", () => {
    const cases: [ReturnType<typeof key>, boolean][] = [
      [key("A", { ctrlKey: true, shiftKey: true }), true],
      [key("a", { metaKey: true, shiftKey: true }), true],
      [key("a", { ctrlKey: true }), false], // select all stays the page's
      [key("A", { shiftKey: true }), false],
      [key("A", { ctrlKey: true, shiftKey: true, altKey: true }), false],
      [key("k", { ctrlKey: true, shiftKey: true }), false],
    ];
    for (const [e, want] of cases) expect(isAdvancedModeAccelerator(e)).toBe(want);
  });

  it("is labelled in the interface language", () => {
    const zh = advancedMenuTexts((z) => z);
    const en = advancedMenuTexts((_z, e) => e);
    expect(zh).toEqual({ label: "进阶模式", menu: "视图" });
    expect(en).toEqual({ label: "Advanced Mode", menu: "View" });
  });
});
