// @vitest-environment jsdom
// While the palette's content search still runs it says so: on a large case
// the hits arrive a second or more after the count, and "no matches" in that
// time would tell the lawyer the term is nowhere in the case.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge } from "../shared/fakeBridge";
import { testPage, type TestPage } from "../shared/testPage";
import { CommandPalette } from "./CommandPalette";

let page: TestPage;
let answer: (v: unknown) => void;
beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("km_ui_lang_v1", "zh");
  installFakeBridge((c) => (c.command === "search_evidence" ? new Promise((r) => (answer = r)) : null));
  // As in the window, so the search goes through the bridge rather than the browser host's stream.
  (window as unknown as { webkit?: unknown }).webkit = { messageHandlers: { km: {} } };
  page = testPage();
});
afterEach(() => {
  page.unmount();
  delete (window as unknown as { webkit?: unknown }).webkit;
});

const wait = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));
const noop = () => undefined;
const text = (sel: string) => document.querySelector(sel)?.textContent ?? null;

async function typeQuery(q: string) {
  const input = document.querySelector<HTMLInputElement>("#km-palette-input")!;
  await act(async () => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    set.call(input, q);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("the palette's content search", () => {
  it("says it is searching until the answer comes, then no matches only when there are none", async () => {
    await page.render(
      <CommandPalette open caseId="case_1" documents={[]} theme="light" serif={false} onClose={noop} onSelectView={noop} onSelectDocument={noop} onToggleTheme={noop} onToggleSerif={noop} onToggleChat={noop} />,
    );
    await typeQuery("违约金");
    await wait(300);
    expect(text("#km-palette-empty")).toBeNull();
    expect(text("#km-palette-searching")).toBe("检索中…");
    await act(async () => answer({ query: "违约金", total_hits: 0, effective_mode: "fts5", hits: [] }));
    await wait(20);
    expect(text("#km-palette-searching")).toBeNull();
    expect(text("#km-palette-empty")).toBe("未找到匹配项，请尝试更换关键词");
  });
});
