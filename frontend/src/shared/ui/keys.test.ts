// The keyboard rules of menus and dialogs.
import { describe, expect, it } from "vitest";
import { dialogKey, menuKeyAction, modalOpen, trapTab } from "./keys";
import { failureText } from "./ErrorBox";

describe("menu keys", () => {
  it.each([
    ["Escape", 1, 3, { close: true }],
    ["Escape", -1, 0, { close: true }],
    ["ArrowDown", -1, 3, { focus: 0 }],
    ["ArrowDown", 2, 3, { focus: 0 }],
    ["ArrowUp", 0, 3, { focus: 2 }],
    ["ArrowUp", -1, 3, { focus: 2 }],
    ["Home", 2, 3, { focus: 0 }],
    ["End", 0, 3, { focus: 2 }],
    ["Tab", 1, 3, { close: true }],
    ["ArrowDown", -1, 0, null],
    ["a", 0, 3, null],
  ])("%s from item %i of %i", (key, index, count, want) => expect(menuKeyAction(key, index, count)).toEqual(want));
});

const document_body = { id: "outside" };

describe("the dialog's focus trap", () => {
  it.each([
    [0, 3, false, 1],
    [2, 3, false, 0],
    [0, 3, true, 2],
    [-1, 3, false, 0],
    [-1, 3, true, 2],
    [0, 1, false, 0],
    [-1, 0, false, null],
  ])("from %i of %i (backwards %s) to %j", (index, count, back, want) => expect(trapTab(index, count, back)).toBe(want));

  it("closes on Escape, keeps Tab inside, and leaves other keys to the page", () => {
    const focused: string[] = [];
    const els = ["name", "cancel", "ok"].map((id) => ({ id, focus: () => focused.push(id) }));
    let closed = 0;
    const key = (k: string, shift = false, active: unknown = els[0]) => dialogKey({ key: k, shiftKey: shift }, els, active, () => closed++);
    expect(key("Tab", false, els[2])).toBe(true);
    expect(key("Tab", true, els[0])).toBe(true);
    expect(key("Tab", false, document_body)).toBe(true);
    expect(focused).toEqual(["name", "ok", "name"]);
    expect(key("Enter")).toBe(false);
    expect(closed).toBe(0);
    expect(key("Escape")).toBe(true);
    expect(closed).toBe(1);
    expect(dialogKey({ key: "Tab", shiftKey: false }, [], null, () => undefined)).toBe(true);
  });

  it("sees an open modal by its one marker", () => {
    expect(modalOpen({ querySelector: (s: string) => (s === "[data-km-modal]" ? ({} as Element) : null) })).toBe(true);
    expect(modalOpen({ querySelector: () => null })).toBe(false);
  });
});

describe("failure texts", () => {
  it.each([
    ["功能尚未实现: get_auth_status", "功能尚未实现: get_auth_status"],
    [new Error("desktop bridge unavailable"), "desktop bridge unavailable"],
    [42, "42"],
  ])("shows %j as %j", (e, want) => expect(failureText(e)).toBe(want));
});
