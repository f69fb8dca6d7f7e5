// @vitest-environment jsdom
// Both review queues follow the page's data-changed event: an import or an
// analysis that changes the case shows in the open queue without switching
// views, a change of another case asks nothing, and a reload that fails
// leaves the list on screen.
import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bus, EVENT_DATA_MUTATED } from "../shared/bus";
import { installFakeBridge, type Invocation } from "../shared/fakeBridge";
import { testPage, type TestPage } from "../shared/testPage";
import { AnomaliesView } from "./AnomaliesView";
import { PendingView } from "./PendingView";

const pending = (id: string) => ({
  id, case_id: "case_1", doc_id: "d1", doc_title: "借款合同", page_id: "p1", seq_page_num: 1, printed_page_label: null, overprint_num: null,
  image_rel_path: null, block_id: null, section_key: null, item_category: "low_confidence", prompt_message: `提示 ${id}`, status: "pending",
  lawyer_note: null, verified_at: null, block_excerpt: null,
});
const finding = (id: string) => ({
  id, case_id: "case_1", anomaly_type: "evidence_gap", severity: "medium", title: `发现 ${id}`, description: "d",
  evidence_refs: [], detection_mode: "rules", status: "open", lawyer_note: null, created_at: null, updated_at: null,
});

let page: TestPage;
let calls: Invocation[];
let answer: () => Promise<unknown>;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("km_ui_lang_v1", "zh");
  calls = installFakeBridge(({ command }) => (command.startsWith("list_") ? answer() : Promise.resolve(null))).calls;
  page = testPage();
});

afterEach(() => {
  page.unmount();
  delete window.__km_host__;
});

const queues: { name: string; marker: string; list: string; make: (id: string) => object; view: () => ReturnType<typeof createElement> }[] = [
  {
    name: "pending queue", marker: "data-pending", list: "list_pending_verifications", make: pending,
    view: () => createElement(PendingView, { caseId: "case_1", activeCase: null, focusCounter: 1 }),
  },
  {
    name: "anomalies queue", marker: "data-anomaly", list: "list_anomalies", make: finding,
    view: () => createElement(AnomaliesView, { caseId: "case_1", activeCase: null, settings: null }),
  },
];

describe("a review queue on the data-changed event", () => {
  it.each(queues)("the $name shows the case's new list, and keeps it when a reload fails", async (q) => {
    let rows = ["a"];
    answer = () => Promise.resolve(rows.map((id) => q.make(id)));
    await page.render(q.view());
    await act(async () => undefined);
    const ids = () => [...page.host.querySelectorAll(`[${q.marker}]`)].map((e) => e.getAttribute(q.marker));
    expect(ids()).toEqual(["a"]);
    const asked = () => calls.filter((c) => c.command === q.list).length;
    const before = asked();

    // An import into another case: nothing is asked, nothing changes.
    rows = ["a", "b", "c"];
    await act(async () => bus.emit(EVENT_DATA_MUTATED, { caseId: "case_2" }));
    expect(asked()).toBe(before);
    expect(ids()).toEqual(["a"]);

    // An import into this case: the new findings show, the selection stays.
    await act(async () => bus.emit(EVENT_DATA_MUTATED, { caseId: "case_1" }));
    await act(async () => undefined);
    expect(asked()).toBe(before + 1);
    expect(ids()).toEqual(["a", "b", "c"]);
    expect(page.host.querySelector(`[${q.marker}][aria-current='true']`)?.getAttribute(q.marker)).toBe("a");

    // A reload that fails leaves the list as it was.
    answer = () => Promise.reject(new Error("数据库忙"));
    await act(async () => bus.emit(EVENT_DATA_MUTATED, { caseId: "case_1" }));
    await act(async () => undefined);
    expect(ids()).toEqual(["a", "b", "c"]);
  });
});
