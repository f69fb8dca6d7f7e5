// @vitest-environment jsdom
// The timeline's load as the lawyer types: quick keystrokes send one request
// 140 ms after the last one, with the trimmed name; a person chip filters by
// that person; a failed load shows its text instead of the list; a change of
// the case reported on the page's bus reloads it at once, one of another case
// asks nothing.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bus, EVENT_DATA_MUTATED } from "../shared/bus";
import { installFakeBridge } from "../shared/fakeBridge";
import { testPage, type TestPage } from "../shared/testPage";
import { TimelineView } from "./TimelineView";

let page: TestPage;
let host: HTMLDivElement;
let asked: Record<string, unknown>[];
let answer: () => Promise<unknown>;

const ev = { id: "e1", event_date_raw: "2024年3月5日", event_date_sort: "2024-03-05", date_precision: "day", event_time: null, event_location: null,
  involved_persons: ["张三", "李四"], event_title: "转账", event_summary: "张三向李四转账", event_type: "payment", doc_id: "d1", doc_title: "起诉状",
  seq_page_num: 1, printed_page_label: null, block_id: "b1" };

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  localStorage.setItem("km_ui_lang_v1", "zh");
  asked = [];
  answer = () => Promise.resolve([ev]);
  installFakeBridge(({ command, args }) => {
    if (command === "get_case_timeline") {
      asked.push(args);
      return answer();
    }
    return Promise.resolve(null);
  });
  page = testPage();
  host = page.host;
});

afterEach(() => {
  page.unmount();
  delete window.__km_host__;
  vi.useRealTimers();
});

async function mount() {
  await page.render(<TimelineView caseId="case_1" activeCase={null} settings={null} />);
  await act(async () => vi.advanceTimersByTimeAsync(140));
}
const type = (v: string) =>
  act(() => {
    const input = host.querySelector<HTMLInputElement>("#km-timeline-person")!;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, v);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });

describe("the timeline's load", () => {
  it("sends one request 140 ms after the last keystroke, with the trimmed name", async () => {
    await mount();
    expect(asked).toEqual([{ caseId: "case_1", eventType: null, personName: null }]);
    for (const v of ["张", "张三", " 张三 "]) {
      type(v);
      await act(async () => vi.advanceTimersByTimeAsync(100));
    }
    expect(asked).toHaveLength(1);
    await act(async () => vi.advanceTimersByTimeAsync(40));
    expect(asked).toEqual([{ caseId: "case_1", eventType: null, personName: null }, { caseId: "case_1", eventType: null, personName: "张三" }]);
  });

  it("filters by a person chip and by a type chip", async () => {
    await mount();
    expect(host.querySelector("[data-date-label]")?.textContent).toBe("2024-03-05");
    await act(async () => [...host.querySelectorAll<HTMLButtonElement>("[data-person-chip]")].find((b) => b.textContent === "李四")!.click());
    await act(async () => host.querySelector<HTMLButtonElement>("[data-type='payment']")!.click());
    await act(async () => vi.advanceTimersByTimeAsync(140));
    expect(asked.at(-1)).toEqual({ caseId: "case_1", eventType: "payment", personName: "李四" });
    expect(asked).toHaveLength(2);
  });

  it("reloads with its filters when the case changes, and not for another case", async () => {
    await mount();
    await act(async () => host.querySelector<HTMLButtonElement>("[data-type='payment']")!.click());
    await act(async () => vi.advanceTimersByTimeAsync(140));
    expect(asked).toHaveLength(2);
    answer = () => Promise.resolve([ev, { ...ev, id: "e2", event_title: "还款" }]);
    await act(async () => bus.emit(EVENT_DATA_MUTATED, { caseId: "case_2" }));
    expect(asked).toHaveLength(2);
    await act(async () => bus.emit(EVENT_DATA_MUTATED, { caseId: "case_1" }));
    expect(asked).toEqual([...asked.slice(0, 2), { caseId: "case_1", eventType: "payment", personName: null }]);
    expect(host.querySelector("#km-timeline")?.getAttribute("data-count")).toBe("2");
  });

  it("shows a failed load in place of the list", async () => {
    answer = () => Promise.reject("数据库已锁定");
    await mount();
    expect(host.querySelector("#km-timeline-error")?.textContent).toBe("加载时间线失败：数据库已锁定");
    expect(host.querySelector("[data-event]")).toBeNull();
  });
});
