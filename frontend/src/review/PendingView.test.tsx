// @vitest-environment jsdom
// The pending queue as the lawyer drives it: the arrow keys move through the
// list without wrapping and are not passed on, typing in a note keeps the
// selection, a decision under "pending" selects the item that moved into
// place, and a failed decision leaves the item and shows the back end's text.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge } from "../shared/fakeBridge";
import { testPage, type TestPage } from "../shared/testPage";
import { PendingView } from "./PendingView";

const item = (id: string, status = "pending") => ({
  id, case_id: "case_1", doc_id: "d1", doc_title: "借款合同", page_id: "p1", seq_page_num: 1, printed_page_label: null, overprint_num: null,
  image_rel_path: null, block_id: null, section_key: null, item_category: "low_confidence", prompt_message: `提示 ${id}`, status,
  lawyer_note: null, verified_at: null, block_excerpt: null,
});

// A member an archive's import left out: an item of the case, no document's.
const skippedMember = {
  ...item("z"), doc_id: null, doc_title: null, page_id: null, seq_page_num: null, item_category: "zip_member_skipped",
  prompt_message: "压缩包《卷.zip》中的《secret.txt》未导入：已加密",
};

let page: TestPage;
let host: HTMLDivElement;
let updates: { id: string; status: string; lawyerNote: unknown }[];
let failUpdate: string | null;
let saved: Map<string, string>;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("km_ui_lang_v1", "zh");
  updates = [];
  failUpdate = null;
  saved = new Map();
  installFakeBridge(({ command, args }) => {
    // Like the back end, the list holds the decisions saved so far: the
    // queue reloads after its own decision too.
    if (command === "list_pending_verifications") {
      if (args.category === "zip_member_skipped") return Promise.resolve([skippedMember]);
      const rows = ["a", "b", "c"].map((id) => item(id, saved.get(id) ?? "pending"));
      return Promise.resolve(args.status === "all" ? rows : rows.filter((r) => r.status === args.status));
    }
    if (command === "update_pending_verification") {
      updates.push(args as (typeof updates)[number]);
      if (failUpdate) return Promise.reject(failUpdate);
      saved.set(String(args.id), String(args.status));
      return Promise.resolve({ ...item(String(args.id), String(args.status)), lawyer_note: args.lawyerNote ?? null });
    }
    return Promise.resolve(null);
  });
  page = testPage();
  host = page.host;
});

afterEach(() => {
  page.unmount();
  delete window.__km_host__;
});

async function mount() {
  await page.render(<PendingView caseId="case_1" activeCase={null} focusCounter={1} />);
  await act(async () => undefined);
}

const selected = () => host.querySelector("[aria-current='true']")?.getAttribute("data-pending");
const press = (key: string, target: EventTarget = window) => {
  const e = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
  act(() => {
    target.dispatchEvent(e);
  });
  return e;
};

describe("the pending queue", () => {
  it("moves with the arrow keys, stops at the ends and swallows the key there too", async () => {
    await mount();
    expect(selected()).toBe("a");
    press("ArrowRight");
    press("ArrowRight");
    expect(selected()).toBe("c");
    const last = press("ArrowRight");
    expect(selected()).toBe("c");
    expect(last.defaultPrevented).toBe(true);
    press("ArrowLeft");
    expect(selected()).toBe("b");
  });

  it("keeps the selection while the lawyer types in a note that holds text", async () => {
    await mount();
    const note = host.querySelector<HTMLTextAreaElement>("#km-pending-note")!;
    const type = (v: string) =>
      act(() => {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(note, v);
        note.dispatchEvent(new Event("input", { bubbles: true }));
      });
    note.focus();
    type("核对");
    const typing = press("ArrowRight", note);
    expect(selected()).toBe("a");
    expect(typing.defaultPrevented).toBe(false);
    // An empty field is no typing: the arrow moves again.
    type("");
    press("ArrowRight", note);
    expect(selected()).toBe("b");
  });

  it("confirms with the trimmed note and selects the item that moved into place", async () => {
    await mount();
    press("ArrowRight");
    const note = host.querySelector<HTMLTextAreaElement>("#km-pending-note")!;
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    act(() => {
      setter.call(note, "  已核对  ");
      note.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => host.querySelector<HTMLButtonElement>("#km-pending-confirm")!.click());
    expect(updates).toEqual([{ id: "b", status: "confirmed", lawyerNote: "已核对" }]);
    expect([...host.querySelectorAll("[data-pending]")].map((e) => e.getAttribute("data-pending"))).toEqual(["a", "c"]);
    expect(selected()).toBe("c");
  });

  it("leaves the item in place and shows the back end's text when the decision fails", async () => {
    await mount();
    failUpdate = "待核对项不存在: a";
    await act(async () => host.querySelector<HTMLButtonElement>("#km-pending-ignore")!.click());
    expect(host.querySelector("#km-pending-decision-error")?.textContent).toBe("保存失败：待核对项不存在: a");
    expect([...host.querySelectorAll("[data-pending]")]).toHaveLength(3);
    expect(selected()).toBe("a");
  });

  it("lists the members an archive left out under a category of their own, in the import's words", async () => {
    await mount();
    const select = host.querySelector<HTMLSelectElement>("#km-pending-category")!;
    expect([...select.options].map((o) => o.value)).toContain("zip_member_skipped");
    await act(async () => {
      select.value = "zip_member_skipped";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await act(async () => undefined);
    const rows = [...host.querySelectorAll("[data-pending]")];
    expect(rows.map((r) => r.getAttribute("data-pending"))).toEqual(["z"]);
    expect(rows[0].querySelector("span")?.textContent).toBe("压缩包");
    expect(rows[0].textContent).toContain("压缩包《卷.zip》中的《secret.txt》未导入：已加密");
  });

  it("says the scan is missing when the item has no image", async () => {
    await mount();
    expect(host.querySelector("#km-pending-noimage")?.textContent).toBe("未找到关联扫描原图");
  });
});

describe("the wheel over the scan", () => {
  const wheel = (target: Element, ctrlKey: boolean) => {
    const e = new WheelEvent("wheel", { deltaY: -100, ctrlKey, bubbles: true, cancelable: true });
    act(() => {
      target.dispatchEvent(e);
    });
    return e;
  };
  it.each([
    { name: "Ctrl + wheel on the page zooms the scan only", full: false, ctrlKey: true, prevented: true, zoom: "1.2" },
    { name: "a plain wheel on the page scrolls as usual", full: false, ctrlKey: false, prevented: false, zoom: "1" },
    { name: "any wheel in fullscreen zooms the scan only", full: true, ctrlKey: false, prevented: true, zoom: "1.5" },
  ])("$name", async (c) => {
    const invoke = window.__km_host__!.invoke;
    window.__km_host__!.invoke = (command: string, args: Record<string, unknown>) =>
      command === "list_pending_verifications" ? Promise.resolve([{ ...item("a"), image_rel_path: "pages/p1.png" }])
        : command === "read_page_image_data_url" ? Promise.resolve("data:image/png;base64,AA==")
          : invoke(command, args);
    await mount();
    await act(async () => undefined);
    if (c.full) await act(async () => [...host.querySelectorAll("button")].find((b) => b.textContent === "全屏")!.click());
    const target = host.querySelector(c.full ? "#km-pending-fullscreen img" : "#km-pending-sheet img")!;
    expect(wheel(target, c.ctrlKey).defaultPrevented).toBe(c.prevented);
    const shown = c.full ? host.querySelector("[data-fullzoom]")!.getAttribute("data-fullzoom") : host.querySelector("[data-zoom]")!.getAttribute("data-zoom");
    expect(Number(shown).toFixed(2)).toBe(Number(c.zoom).toFixed(2));
  });
});
