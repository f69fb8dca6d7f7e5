// @vitest-environment jsdom
// Answers that arrive after the lawyer has moved on: a decision answered once
// the filter changed leaves the new filter's list alone, and a second click
// while an analysis start is still unanswered starts nothing more.
import { act, createElement, type ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type Invocation } from "../shared/fakeBridge";
import type { SettingsView } from "../shared/records";
import { testPage, type TestPage } from "../shared/testPage";
import { TimelineView } from "../timeline/TimelineView";
import { AnomaliesView } from "./AnomaliesView";
import { PendingView } from "./PendingView";

const pending = (id: string, status: string) => ({
  id, case_id: "case_1", doc_id: "d1", doc_title: "借款合同", page_id: "p1", seq_page_num: 1, printed_page_label: null, overprint_num: null,
  image_rel_path: null, block_id: null, section_key: null, item_category: "low_confidence", prompt_message: `提示 ${id}`, status,
  lawyer_note: null, verified_at: null, block_excerpt: null,
});
const finding = (id: string, status: string) => ({
  id, case_id: "case_1", anomaly_type: "evidence_gap", severity: "medium", title: `发现 ${id}`, description: "d",
  evidence_refs: [], detection_mode: "rules", status, lawyer_note: null, created_at: null, updated_at: null,
});
const settings = { profiles: [{ id: "p1", name: "本机", mode: "local", network_scope: "loopback", llm_model: "qwen" }], active_profile_id: "p1" } as unknown as SettingsView;

let page: TestPage;
let host: HTMLDivElement;
let calls: Invocation[];
let held: ((v: unknown) => void)[];
let invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("km_ui_lang_v1", "zh");
  held = [];
  calls = installFakeBridge(({ command, args }) => invoke(command, args)).calls;
  page = testPage();
  host = page.host;
});

afterEach(() => {
  page.unmount();
  delete window.__km_host__;
});

async function mount(view: ReactElement) {
  await page.render(view);
  await act(async () => undefined);
}
const hold = () => new Promise((r) => held.push(r));
const click = async (selector: string) => {
  await act(async () => host.querySelector<HTMLButtonElement>(selector)!.click());
};

describe("a decision answered after the filter changed", () => {
  const cases = [
    {
      name: "pending queue", marker: "data-pending", list: "list_pending_verifications", update: "update_pending_verification",
      first: "pending", other: "confirmed", decide: "#km-pending-confirm", make: pending,
      view: () => createElement(PendingView, { caseId: "case_1", activeCase: null, focusCounter: 1 }),
    },
    {
      name: "anomalies queue", marker: "data-anomaly", list: "list_anomalies", update: "update_anomaly",
      first: "open", other: "confirmed", decide: "#km-anomaly-adopt", make: finding,
      view: () => createElement(AnomaliesView, { caseId: "case_1", activeCase: null, settings: null }),
    },
  ];
  it.each(cases)("leaves the new list of the $name on screen", async (c) => {
    invoke = (command, args) => {
      if (command === c.list) return Promise.resolve(args.status === c.first ? ["a", "b", "c"].map((id) => c.make(id, c.first)) : ["x", "y"].map((id) => c.make(id, c.other)));
      if (command === c.update) return hold().then(() => c.make(String(args.id), String(args.status)));
      return Promise.resolve(null);
    };
    await mount(c.view());
    const ids = () => [...host.querySelectorAll(`[${c.marker}]`)].map((e) => e.getAttribute(c.marker));
    expect(ids()).toEqual(["a", "b", "c"]);
    await click(c.decide); // decision on "a" still unanswered
    await click(`[data-status='${c.other}']`);
    await act(async () => undefined);
    expect(ids()).toEqual(["x", "y"]);
    await act(async () => held.forEach((r) => r(null)));
    await act(async () => undefined);
    expect(ids()).toEqual(["x", "y"]);
    expect(host.querySelector(`[${c.marker}][aria-current='true']`)?.getAttribute(c.marker)).toBe("x");
  });
});

describe("an analysis start still unanswered", () => {
  const cases = [
    { name: "timeline re-extraction", button: "#km-timeline button[title]", view: () => createElement(TimelineView, { caseId: "case_1", activeCase: null, settings }) },
    { name: "anomalies rule check", button: "#km-analyze-rules", view: () => createElement(AnomaliesView, { caseId: "case_1", activeCase: null, settings: null }) },
  ];
  it.each(cases)("is asked once for two clicks on the $name", async (c) => {
    invoke = (command) => {
      if (command === "start_case_analysis") return hold().then(() => "job_1");
      if (command === "get_case_timeline" || command === "list_anomalies") return Promise.resolve([]);
      return Promise.resolve(null);
    };
    await mount(c.view());
    const button = () => host.querySelector<HTMLButtonElement>(c.button)!;
    expect(button().disabled).toBe(false);
    await act(async () => {
      button().click();
      button().click();
    });
    expect(button().disabled).toBe(true);
    await click(c.button);
    expect(calls.filter((x) => x.command === "start_case_analysis")).toHaveLength(1);
    await act(async () => held.forEach((r) => r(null)));
    expect(button().disabled).toBe(true); // now the job runs
  });
});
