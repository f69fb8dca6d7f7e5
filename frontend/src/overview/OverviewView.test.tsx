// @vitest-environment jsdom
// The overview as the lawyer drives it: an extraction started elsewhere
// shows its progress in the notice bar and its end reloads the view; a stage
// change in a case without documents starts no extraction and sends the
// appellation the new stage still offers; excluding a person removes it from
// every column with the anti-resurrection notice; a change of the case
// reported on the page's bus reads the overview and the profile again, one of
// another case reads nothing.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bus, EVENT_DATA_MUTATED } from "../shared/bus";
import { installFakeBridge, type Invocation } from "../shared/fakeBridge";
import type { AnalysisEvent } from "../shared/records";
import { testPage, type TestPage } from "../shared/testPage";
import { OverviewView } from "./OverviewView";

let page: TestPage;
let host: HTMLDivElement;
let calls: Invocation[];
let emit: (e: AnalysisEvent) => void;
let docCount: number;
let mutated: string[];
let mutatedAnswer: () => Promise<void> | void;
// What the back end no longer lists: an excluded person stays out of every later read.
let excluded: Set<string>;

const summary = () => ({ id: "case_1", name: "张三诉李四", practice_area: "civil", trial_stage: "first_instance", trial_stage_source: "auto", client_side: "plaintiff", client_party_role: "plaintiff", security_level: "local_only", doc_count: docCount });
const persons = [
  { id: "p1", name: "张三", person_role: "plaintiff", is_our_client: false, role_locked: false },
  { id: "p2", name: "李四", person_role: "defendant", is_our_client: false, role_locked: false },
];

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("km_ui_lang_v1", "zh");
  docCount = 0;
  mutated = [];
  mutatedAnswer = () => undefined;
  excluded = new Set();
  const bridge = installFakeBridge(({ command, args }) => {
    if (command === "update_person_role" && args.personRole === "excluded") excluded.add(String(args.personId));
    if (command === "get_case_overview") return Promise.resolve({ case_summary: summary(), persons: persons.filter((p) => !excluded.has(p.id)), stamps: [], transactions: [], total_finance_cents: 0, documents: [] });
    if (command === "get_case_profile") return Promise.resolve({ profile: {}, readiness: null, graph: null, is_stale: false });
    if (command === "start_case_analysis") return Promise.resolve("anm_1");
    if (command === "update_case_trial_stage") return Promise.resolve(summary());
    return Promise.resolve(null);
  });
  calls = bridge.calls;
  emit = (e) => bridge.emit("analysis-event", e);
  page = testPage();
  host = page.host;
});
afterEach(() => {
  page.unmount();
  delete window.__km_host__;
});

async function mount(onChangePracticeArea?: (area: string) => Promise<void>) {
  await page.render(
    <OverviewView caseId="case_1" activeCase={null} settings={null} onCaseMutated={(id) => (mutated.push(id), mutatedAnswer())} onChangePracticeArea={onChangePracticeArea} />,
  );
  for (let i = 0; i < 4; i++) await act(async () => undefined);
}
const count = (c: string) => calls.filter((x) => x.command === c).length;
const column = (c: string) => host.querySelector(`[data-column='${c}']`)?.textContent ?? "";

describe("the overview", () => {
  it("shows another view's extraction in its notice bar and reloads when it completes", async () => {
    await mount();
    const loads = count("get_case_overview");
    await act(async () => emit({ job_id: "anm_x", case_id: "case_1", action: "extract_llm", stage: "running", message: "逐文书精抽 1/2", done: 1, total: 2, total_tokens: null }));
    expect(host.querySelector("#km-overview-notice")?.textContent).toContain("逐文书精抽 1/2");
    await act(async () => emit({ job_id: "anm_x", case_id: "case_2", action: "extract_llm", stage: "running", message: "别的案件", done: 1, total: 2, total_tokens: null }));
    expect(host.querySelector("#km-overview-notice")?.textContent).not.toContain("别的案件");
    await act(async () => emit({ job_id: "anm_x", case_id: "case_1", action: "extract_llm", stage: "completed", message: "完成", done: 2, total: 2, total_tokens: null }));
    for (let i = 0; i < 4; i++) await act(async () => undefined);
    expect(count("get_case_overview")).toBeGreaterThan(loads);
    expect(mutated).toContain("case_1");
  });

  it("reads the overview and the profile again on a data change of its case, and shows the new persons", async () => {
    await mount();
    const reads = () => [count("get_case_overview"), count("get_case_profile")];
    expect(reads()).toEqual([1, 1]);
    expect(column("left")).toContain("张三");
    excluded.add("p1");
    await act(async () => bus.emit(EVENT_DATA_MUTATED, { caseId: "case_2" }));
    expect(reads()).toEqual([1, 1]);
    await act(async () => bus.emit(EVENT_DATA_MUTATED, { caseId: "case_1" }));
    for (let i = 0; i < 4; i++) await act(async () => undefined);
    expect(reads()).toEqual([2, 2]);
    expect(column("left")).not.toContain("张三");
    expect(host.querySelector("[data-directory-person='p2']")).not.toBeNull();
  });

  it("changes the stage of a case without documents without an extraction, dropping an appellation the stage lacks", async () => {
    await mount();
    await act(async () => host.querySelector<HTMLButtonElement>("#km-stage-chip")!.click());
    await act(async () => [...host.querySelectorAll<HTMLButtonElement>("#km-stage-popover button")].find((b) => b.textContent?.startsWith("二审"))!.click());
    for (let i = 0; i < 4; i++) await act(async () => undefined);
    expect(calls.find((c) => c.command === "update_case_trial_stage")?.args).toEqual({
      caseId: "case_1", trialStage: "second_instance", trialStageSource: "manual", clientPartyRole: "", clientSide: "na",
    });
    expect(count("start_case_analysis")).toBe(0);
  });

  it("starts the rule extraction after a stage change when the case has documents", async () => {
    docCount = 2;
    await mount();
    await act(async () => host.querySelector<HTMLButtonElement>("#km-stage-chip")!.click());
    await act(async () => [...host.querySelectorAll<HTMLButtonElement>("#km-stage-popover button")].find((b) => b.textContent?.startsWith("二审"))!.click());
    for (let i = 0; i < 4; i++) await act(async () => undefined);
    expect(calls.filter((c) => c.command === "start_case_analysis").map((c) => c.args)).toEqual([{ req: { case_id: "case_1", action: "extract_rules", thinking: "disabled" } }]);
  });

  it("reports a saved stage change as saved when the shell's refresh after it fails", async () => {
    mutatedAnswer = () => Promise.reject("刷新失败");
    await mount();
    const loadsBefore = count("get_case_overview");
    await act(async () => host.querySelector<HTMLButtonElement>("#km-stage-chip")!.click());
    await act(async () => [...host.querySelectorAll<HTMLButtonElement>("#km-stage-popover button")].find((b) => b.textContent?.startsWith("二审"))!.click());
    for (let i = 0; i < 4; i++) await act(async () => undefined);
    expect(count("update_case_trial_stage")).toBe(1);
    expect(host.querySelector("#km-overview-notice")?.textContent ?? "").not.toContain("切换审级失败");
    // The view still reloads itself after the saved change.
    expect(count("get_case_overview")).toBeGreaterThan(loadsBefore);
  });

  it("says why a practice-area change failed and keeps the area", async () => {
    await mount(() => Promise.reject("案件不存在"));
    await act(async () => host.querySelector<HTMLButtonElement>("#km-area-badge")!.click());
    await act(async () => [...host.querySelectorAll<HTMLButtonElement>("[role='menuitemradio']")].find((b) => b.textContent?.includes("刑事"))!.click());
    for (let i = 0; i < 3; i++) await act(async () => undefined);
    expect(host.querySelector("#km-overview-notice")?.textContent).toContain("修正业务类型失败：案件不存在");
    expect(host.querySelector("#km-area-badge")?.textContent).toBe("民事");
  });

  it("removes an excluded person from every column with the anti-resurrection notice", async () => {
    await mount();
    expect(column("left")).toContain("张三");
    const select = host.querySelector<HTMLSelectElement>("[data-directory-person='p1'] select")!;
    await act(async () => {
      select.value = "excluded";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    for (let i = 0; i < 3; i++) await act(async () => undefined);
    expect(calls.find((c) => c.command === "update_person_role")?.args).toEqual({ caseId: "case_1", personId: "p1", personRole: "excluded" });
    expect(column("left")).not.toContain("张三");
    expect(host.querySelector("[data-directory-person='p1']")).toBeNull();
    expect(host.querySelector("#km-overview-notice")?.textContent).toContain("已屏蔽该误提主体");
  });
});
