// The external AI and courtroom tabs' rules: the redaction toggle and the
// automatic scan played against a fake back end (a scan that finds nothing
// never turns a redacted case back to plaintext; a failed toggle is shown),
// the copy mark, and the engine download's progress states.
import { describe, expect, it } from "vitest";
import type { CaseSummary, CourtModelDownloadProgress, CourtModelsStatus } from "../shared/records";
import { disableCourtEngines, downloadButton, modelChip, onProgressEvent, progressPanel, saveCourtOption, speechChip, type CourtOptions } from "./courtLogic";
import { autoScanCandidate, CopyMark, maskedToken, portFromField, rowNotice, scanRedactedCase, toggleAccess, toggleRedaction, type ToggleDeps } from "./mcpLogic";

const aCase = (patch: Partial<CaseSummary> = {}) =>
  ({ id: "c1", name: "张三案", mcp_enabled: true, mcp_redact: false, redaction_enabled_count: 0, redaction_total_count: 0, redaction_clean_scanned: false, block_count: 10, ...patch }) as CaseSummary;

/** A back end that records the calls, scans with `scan`, and fails the commands named in `failing`. */
function fakeDeps(scan = { total_entries: 0, enabled_entries: 0 }, failing: string[] = []) {
  const calls: string[] = [];
  const seen = { success: null as unknown, error: null as unknown, scanning: [] as (string | null)[] };
  const run = (name: string, v: unknown) => (failing.includes(name) ? Promise.reject(`${name} refused`) : Promise.resolve(v));
  const deps: ToggleDeps = {
    toggleCaseMcp: (id, on) => (calls.push(`access ${on}`), run("access", true)),
    toggleCaseMcpRedact: (id, on) => (calls.push(`redact ${on}`), run("redact", true)),
    scanCaseRedaction: () => (calls.push("scan"), run("scan", scan) as Promise<typeof scan>),
    onCaseChanged: () => void calls.push("reload"),
    success: (t) => (seen.success = t),
    error: (t) => (seen.error = t),
    scanning: (id) => seen.scanning.push(id),
  };
  return { deps, calls, seen };
}

describe("the redaction toggle and the scans", () => {
  it.each([
    ["turning off", aCase({ mcp_redact: true, redaction_enabled_count: 3 }), undefined, ["redact false", "reload"]],
    ["turning on with enabled rules", aCase({ redaction_enabled_count: 2, redaction_total_count: 2 }), undefined, ["redact true", "reload"]],
    ["turning on without text: nothing changes", aCase({ block_count: 0 }), undefined, []],
    ["a clean case cannot be switched on", aCase({ redaction_clean_scanned: true }), undefined, []],
    ["turning on without rules scans, and a scan finding rules switches on", aCase(), { total_entries: 4, enabled_entries: 4 }, ["scan", "redact true", "reload"]],
    ["a scan finding only disabled rules still switches on, fail-closed", aCase(), { total_entries: 4, enabled_entries: 0 }, ["scan", "redact true", "reload"], "安全熔断"],
    ["a scan finding nothing still switches on, fail-closed", aCase(), { total_entries: 0, enabled_entries: 0 }, ["scan", "redact true", "reload"], "脱敏开关保持开启"],
  ] as const)("toggle: %s", async (_name, c, scan, calls, said?: string) => {
    const f = fakeDeps(scan);
    await toggleRedaction(c, f.deps);
    expect(f.calls).toEqual(calls);
    expect(f.seen.error).toBeNull();
    if (said) expect(String((f.seen.success as string[])[0])).toContain(said);
  });

  it("a scan whose switch-on fails reloads the list and shows the failure", async () => {
    const f = fakeDeps({ total_entries: 0, enabled_entries: 0 }, ["redact"]);
    await toggleRedaction(aCase(), f.deps);
    expect(f.calls).toEqual(["scan", "redact true", "reload"]);
    expect(f.seen.error).toBe("redact refused");
    expect(f.seen.scanning).toEqual(["c1", null]);
  });

  it.each([
    ["finding nothing", { total_entries: 0, enabled_entries: 0 }],
    ["finding only disabled rules", { total_entries: 3, enabled_entries: 0 }],
    ["finding rules", { total_entries: 3, enabled_entries: 3 }],
  ])("the scan of a redacted case %s never turns redaction off", async (_name, scan) => {
    const f = fakeDeps(scan);
    await scanRedactedCase(aCase({ mcp_redact: true }), f.deps);
    expect(f.calls).toEqual(["scan", "reload"]);
    expect(f.calls).not.toContain("redact false");
    expect(f.seen.scanning).toEqual(["c1", null]);
  });

  it("a redacted case without text keeps redaction on and says so", async () => {
    const f = fakeDeps();
    await scanRedactedCase(aCase({ mcp_redact: true, block_count: 0 }), f.deps);
    expect(f.calls).toEqual([]);
    expect(String((f.seen.success as string[])[0])).toContain("脱敏开关保持开启");
  });

  it("a failed scan shows its text and clears the scanning mark", async () => {
    const f = fakeDeps(undefined, ["scan"]);
    await scanRedactedCase(aCase({ mcp_redact: true }), f.deps);
    expect((f.seen.error as string[])[0]).toBe("自动扫描失败：scan refused");
    expect(f.seen.scanning.at(-1)).toBeNull();
  });

  it.each([
    ["a failed access toggle is shown, the list not reloaded", "access", ["access false"], "access refused"],
    ["a failed redaction toggle is shown", "redact", ["redact false"], "redact refused"],
  ])("%s", async (_name, failing, calls, error) => {
    const f = fakeDeps(undefined, [failing]);
    if (failing === "access") await toggleAccess(aCase(), f.deps);
    else await toggleRedaction(aCase({ mcp_redact: true, redaction_enabled_count: 1 }), f.deps);
    expect(f.calls).toEqual(calls);
    expect(f.seen.error).toBe(error);
  });

  it("scans by itself only the first redacted case without rules that has text and was not scanned yet", () => {
    const cases = [
      aCase({ id: "a", mcp_redact: false }),
      aCase({ id: "b", mcp_redact: true, block_count: 0 }),
      aCase({ id: "c", mcp_redact: true, redaction_total_count: 2 }),
      aCase({ id: "d", mcp_redact: true, redaction_clean_scanned: true }),
      aCase({ id: "e", mcp_redact: true }),
      aCase({ id: "f", mcp_redact: true }),
    ];
    expect(autoScanCandidate(cases, new Set(), null)?.id).toBe("e");
    expect(autoScanCandidate(cases, new Set(["e"]), null)?.id).toBe("f");
    expect(autoScanCandidate(cases, new Set(), "x")).toBeNull();
  });

  it.each([
    ["rules all disabled", aCase({ mcp_redact: true, redaction_total_count: 3 }), "rules_disabled"],
    ["no rules and not clean", aCase({ mcp_redact: true }), "scan_needed"],
    ["an enabled rule", aCase({ mcp_redact: true, redaction_enabled_count: 1, redaction_total_count: 1 }), null],
    ["not redacted", aCase(), null],
  ] as const)("the row notice with %s", (_name, c, want) => expect(rowNotice(c, null)).toBe(want));
});

describe("small rules of the external AI tab", () => {
  it("copying two items quickly leaves only the second marked, and the first time-out clears nothing", () => {
    const timers: (() => void)[] = [];
    const marks: (string | null)[] = [];
    const m = new CopyMark((k) => marks.push(k), (f) => void timers.push(f));
    m.mark("prompt_cursor");
    m.mark("snippet");
    timers[0]();
    expect(m.key).toBe("snippet");
    timers[1]();
    expect(m.key).toBeNull();
    expect(marks).toEqual(["prompt_cursor", "snippet", null]);
  });

  it.each([["", 8765], ["0", 8765], ["abc", 8765], [" 9000 ", 9000], [80, 80]] as const)("the port field %j sends %d", (raw, want) => expect(portFromField(raw)).toBe(want));

  it("shows a token as its first 10 characters, twelve bullets and its last 4", () => {
    expect(maskedToken("kmtok_0123456789abcdef")).toBe("kmtok_0123••••••••••••cdef");
  });
});

describe("the engine download's progress states", () => {
  const status = (patch: Partial<CourtModelsStatus> = {}) =>
    ({ acoustic_ready: false, acoustic_upgrade_available: false, llama_runtime_ready: false, gemma_weights_ready: false, ollama_gemma_installed: false, all_ready: false, downloading: false, disk_usage_bytes: 0, ...patch }) as CourtModelsStatus;
  const progress = (stage: string, patch: Partial<CourtModelDownloadProgress> = {}): CourtModelDownloadProgress => ({
    stage, label: "实时音字与声纹引擎 (SenseVoice + CAM++)", downloaded_bytes: 104857600, total_bytes: 2097152000, percent: 5, speed_bps: 3355443, error: null, ...patch,
  });

  it.each([
    ["a file downloading", "acoustic", true, false],
    ["unpacking", "extracting", true, false],
    ["done", "done", false, true],
    ["paused", "cancelled", false, true],
    ["failed", "error", false, true],
  ])("an event while %s", (_name, stage, downloading, reread) => {
    expect(onProgressEvent(progress(stage))).toMatchObject({ downloading, rereadStatus: reread });
  });

  it.each([
    ["downloading: speed, percent, bar and bytes", progress("gemma4_weights"), true, { speed: "3.2 MB/s", percent: "5.0%", bar: 5, bytes: "100 MB / 2000 MB", failed: false }],
    ["the bar never drops below 2%", progress("acoustic", { percent: 0.3, speed_bps: 0, total_bytes: 0 }), true, { speed: null, bar: 2, bytes: null }],
    ["paused: the cancelled label stays, without figures", progress("cancelled", { label: "已暂停下载（已下载进度已保存，可随时继续）" }), false, { label: "已暂停下载（已下载进度已保存，可随时继续）", percent: null, bar: null }],
    ["failed: the label in red", progress("error", { label: "校验失败" }), false, { label: "校验失败", failed: true }],
  ] as const)("the panel %s", (_name, p, downloading, want) => expect(progressPanel(p, downloading)).toMatchObject(want));

  it.each([
    ["done", progress("done"), false],
    ["nothing kept and not downloading", null, false],
    ["a kept label-less progress", progress("cancelled", { label: "" }), false],
  ] as const)("no panel when %s", (_name, p, downloading) => expect(progressPanel(p, downloading)).toBeNull());

  it.each([
    ["nothing on disk", status(), false, "一键下载模型"],
    ["bytes on disk after a pause", status({ disk_usage_bytes: 5 }), false, "继续下载"],
    ["an older acoustic pack", status({ acoustic_upgrade_available: true, disk_usage_bytes: 5 }), false, "升级中英日多语种包 (~192 MB)"],
    ["everything ready", status({ all_ready: true }), false, null],
    ["while downloading", status(), true, null],
  ] as const)("the download button with %s", (_name, s, downloading, want) => expect(downloadButton(s, downloading)?.[0] ?? null).toBe(want));

  it("reads the chips from the status and the probe", () => {
    expect(speechChip(status({ acoustic_upgrade_available: true })).tone).toBe("amber");
    expect(modelChip(status(), { model_installed: true } as never).suffix[0]).toBe(" · 已复用 Ollama");
    expect(modelChip(status({ llama_runtime_ready: true, gemma_weights_ready: true }), null).suffix[1]).toBe(" · Ready");
    expect(modelChip(status({ llama_runtime_ready: true }), null).tone).toBe("grey");
  });
});

describe("courtroom options saved at once", () => {
  const stored: CourtOptions = { court_auto_mute: true, court_prevent_sleep: true, court_mic_device_id: "" };
  const run = (fails: boolean) => {
    const shown: CourtOptions[] = [];
    const sent: unknown[] = [];
    const seen = { saved: 0, failed: null as string | null, confirmed: [] as boolean[] };
    const d = {
      show: (o: CourtOptions) => shown.push(o),
      updateSettings: (p: unknown) => (sent.push(p), fails ? Promise.reject("保存配置失败: 磁盘已满") : Promise.resolve({} as never)),
      saved: () => void seen.saved++,
      failed: (t: string) => void (seen.failed = t),
      confirmed: (on: boolean) => void seen.confirmed.push(on),
    };
    return { shown, sent, seen, d };
  };

  it.each([
    ["a stored mute switch", { court_auto_mute: false }, false],
    ["a failed mute switch goes back and says why", { court_auto_mute: false }, true],
    ["the default microphone stored as an empty text", { court_mic_device_id: "" }, false],
    ["a failed microphone choice goes back", { court_mic_device_id: "hw:1" }, true],
  ] as const)("%s", async (_name, patch, fails) => {
    const r = run(fails);
    await saveCourtOption(stored, patch, r.d);
    expect(r.sent).toEqual([patch]);
    expect(r.shown[0]).toEqual({ ...stored, ...patch });
    expect(r.shown.at(-1)).toEqual(fails ? stored : { ...stored, ...patch });
    expect(r.seen.failed).toBe(fails ? "保存配置失败: 磁盘已满" : null);
    expect(r.seen.saved).toBe(fails ? 0 : 1);
  });

  it.each([
    ["switches off once stored", false, [false], null],
    ["stays on when the save fails, with the back end's text", true, [], "保存配置失败: 磁盘已满"],
  ] as const)("disabling the engines %s", async (_name, fails, confirmed, failed) => {
    const r = run(fails);
    await disableCourtEngines(r.d);
    expect(r.sent).toEqual([{ court_enabled_confirmed: false }]);
    expect(r.seen.confirmed).toEqual(confirmed);
    expect(r.seen.failed).toBe(failed);
  });
});
