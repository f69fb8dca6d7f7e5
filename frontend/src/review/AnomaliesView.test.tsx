// @vitest-environment jsdom
// The anomalies queue following its own job: only events of the job it
// started reach its strip, "Stop" asks the back end and the strip says the
// audit stopped only once the back end reports it, a completed job reloads
// the list, and a refused start shows its text.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type Invocation } from "../shared/fakeBridge";
import type { AnalysisEvent } from "../shared/records";
import { testPage, type TestPage } from "../shared/testPage";
import { AnomaliesView } from "./AnomaliesView";

let page: TestPage;
let host: HTMLDivElement;
let calls: Invocation[];
let emit: (e: AnalysisEvent) => void;
let listed: unknown[];
let startAnswer: () => Promise<unknown>;

const finding = (id: string) => ({
  id, case_id: "case_1", anomaly_type: "evidence_gap", severity: "medium", title: `发现 ${id}`, description: "d",
  evidence_refs: [{ doc_id: "d1", doc_title: "起诉状", page_no: 1, quote: "q" }], detection_mode: "rules", status: "open", lawyer_note: null,
  created_at: null, updated_at: null,
});
const event = (job_id: string, stage: string, message: string, total_tokens: number | null = null): AnalysisEvent => ({
  job_id, case_id: "case_1", action: "analyze_rules", stage, message, done: null, total: null, total_tokens,
});

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("km_ui_lang_v1", "zh");
  listed = [];
  startAnswer = () => Promise.resolve("anm_mine");
  const bridge = installFakeBridge(({ command }) => {
    if (command === "list_anomalies") return Promise.resolve(listed);
    if (command === "start_case_analysis") return startAnswer();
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

async function mount() {
  await page.render(<AnomaliesView caseId="case_1" activeCase={null} settings={null} />);
  await act(async () => undefined);
}
const strip = () => host.querySelector("#km-anomalies-strip")?.textContent ?? null;
const send = (e: AnalysisEvent) => act(() => emit(e));

describe("the anomalies queue's job", () => {
  it("follows only its own job, stops through the back end and says so only when told", async () => {
    await mount();
    await act(async () => host.querySelector<HTMLButtonElement>("#km-analyze-rules")!.click());
    expect(calls.find((c) => c.command === "start_case_analysis")?.args).toEqual({ req: { case_id: "case_1", action: "analyze_rules", thinking: "disabled" } });
    expect(strip()).toMatch(/正在执行本地离线规则体检…/);
    send(event("anm_other", "running", "别处的任务"));
    expect(strip()).not.toMatch(/别处/);
    send(event("anm_mine", "running", "比对金额", 12345));
    expect(strip()).toMatch(/比对金额 \(12,345 tok\)/);
    await act(async () => [...host.querySelectorAll<HTMLButtonElement>("#km-anomalies-strip button")].find((b) => b.textContent?.includes("中止"))!.click());
    expect(calls.filter((c) => c.command === "cancel_analysis").map((c) => c.args)).toEqual([{ jobId: "anm_mine" }]);
    expect(strip()).not.toMatch(/排查任务已中止/);
    send(event("anm_mine", "cancelled", "已取消"));
    expect(strip()).toMatch(/排查任务已中止/);
    expect(host.querySelector<HTMLButtonElement>("#km-analyze-rules")!.disabled).toBe(false);
  });

  it("reloads the list when its job completes", async () => {
    await mount();
    await act(async () => host.querySelector<HTMLButtonElement>("#km-analyze-rules")!.click());
    listed = [finding("a"), finding("b")];
    await act(async () => emit(event("anm_mine", "completed", "完成")));
    await act(async () => undefined);
    expect([...host.querySelectorAll("[data-anomaly]")].map((e) => e.getAttribute("data-anomaly"))).toEqual(["a", "b"]);
    expect(host.querySelector("[data-detail]")?.getAttribute("data-detail")).toBe("a");
  });

  it("shows a refused start in the rose strip", async () => {
    startAnswer = () => Promise.reject("当前案件为 LOCAL_ONLY");
    await mount();
    await act(async () => host.querySelector<HTMLButtonElement>("#km-analyze-rules")!.click());
    expect(host.querySelector("#km-anomalies-strip")?.getAttribute("role")).toBe("alert");
    expect(strip()).toBe("当前案件为 LOCAL_ONLY");
  });
});
