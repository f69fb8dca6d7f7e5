// @vitest-environment jsdom
// The court and meeting overlay over a scripted back end: the session starts
// once the engines are ready (a recording stem only in meeting mode), lines
// arrive as live events and are saved after a quiet spell into one record,
// and leaving never deletes a meeting's recording unless the lawyer discards.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type Invocation } from "../shared/fakeBridge";
import { decodeLenient } from "../shared/records/decode";
import { CaseSummaryRec, DocumentSummaryRec } from "../shared/records";
import { testPage, type TestPage } from "../shared/testPage";
import { CourtOverlay } from "./CourtOverlay";

let calls: Invocation[];
let bridge: ReturnType<typeof installFakeBridge>;
let page: TestPage;
let host: HTMLDivElement;
// Commands whose answer the test holds back.
let held: Map<string, Promise<unknown>>;
const REC = "/cases/张三案/meeting_records/会谈录音_x.mp3";

function answerFor(mode: "court" | "meeting", recording: boolean) {
  let saves = 0;
  return (c: Invocation): unknown => {
    switch (c.command) {
      case "get_court_models_status":
        return { confirmed: true, platform: "linux", models_dir: "/v/court_models", acoustic_ready: true, acoustic_upgrade_available: false, llama_runtime_ready: false, gemma_weights_ready: false, ollama_reachable: false, ollama_gemma_installed: false, all_ready: false, downloading: false, disk_usage_bytes: 0, total_download_bytes: 0 };
      case "start_court_live_session":
      case "stop_court_live_session":
        return { running: c.command === "start_court_live_session", mic_paused: false, device_name: "default", llm_enabled: false, llm_endpoint: null, session_mode: mode, recording_wav_path: recording ? REC : null, recorded_bytes: 0 };
      case "enter_courtroom_env":
      case "leave_courtroom_env":
        return { active: c.command === "enter_courtroom_env", muted_by_guard: false, current_output_muted: true, prev_output_muted: false, sleep_prevented: true };
      case "get_case_overview":
        throw "no overview";
      case "preview_court_archive_target":
        return { target_dir: "/cases/张三案/court_records", target_kind: "project", display_label: "项目目录", has_bound_project_dir: true };
      case "get_case_hotwords":
        return { custom_hotwords: [], auto_hotwords: [], all_hotwords: [] };
      case "save_court_session_transcript":
        saves++;
        return { saved_path: c.args.caseId === "case_1" ? "/cases/张三案/court_records/庭审记录.md" : `/cases/${c.args.caseId}/court_records/庭审记录.md`, saves };
      case "delete_court_session_transcript":
        return true;
      case "get_document_page":
        return new Promise(() => undefined);
      default:
        return null;
    }
  };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(new Date(2026, 11, 14, 9, 30, 0));
  calls = [];
  held = new Map();
  localStorage.setItem("km_ui_lang_v1", "zh");
  page = testPage();
  host = page.host;
});
afterEach(() => {
  page.unmount();
  vi.useRealTimers();
});

function install(answer: (c: Invocation) => unknown) {
  bridge = installFakeBridge((c) => (held.has(c.command) ? held.get(c.command) : answer(c)));
  calls = bridge.calls;
}

const settle = () => act(async () => { for (let i = 0; i < 10; i++) await Promise.resolve(); });
const named = (command: string) => calls.filter((c) => c.command === command);
const emit = (event: string, payload: unknown) => act(() => bridge.emit(event, payload));
const theCase = decodeLenient(CaseSummaryRec, { id: "case_1", name: "张三案", practice_area: "civil" });

async function mount(mode: "court" | "meeting", recording: boolean, documents: unknown[] = []) {
  install(answerFor(mode, recording));
  const exits: number[] = [];
  const selected: unknown[][] = [];
  let seq = 0;
  let shown = theCase;
  const render = () =>
    page.render(
      <CourtOverlay
        sessionMode={mode} caseId={shown.id} activeCase={shown} settings={null} documents={documents as never}
        selection={{ docId: null, pageNo: 1, highlightTerm: null, focusBbox: null }} requestExitSeq={seq}
        onSelectDoc={(...a) => selected.push(a)} onChangePage={() => undefined} onElapsedChange={() => undefined}
        onOpenCourtSettings={() => undefined} onExitCourtMode={() => exits.push(1)}
      />,
    );
  await render();
  await settle();
  return {
    exits,
    selected,
    switchCase: async (c: typeof theCase) => {
      shown = c;
      await render();
      await settle();
    },
    requestExit: async () => {
      seq++;
      await render();
      await settle();
    },
  };
}

describe("starting", () => {
  it.each([
    ["court", null],
    ["meeting", "会谈录音_20261214_0930_张三案"],
  ] as const)("in %s mode sends the recording stem %j once the engines are ready", async (mode, stem) => {
    await mount(mode, false);
    expect(named("enter_courtroom_env").map((c) => c.args)).toEqual([{ sessionMode: mode }]);
    expect(named("start_court_live_session").map((c) => c.args)).toEqual([{ caseId: "case_1", sessionMode: mode, recordWavStem: stem }]);
  });
});

describe("live events", () => {
  it("a burst of events in one task all land, and the worker's error shows", async () => {
    await mount("court", false);
    await act(async () => {
      for (const e of [
        { event: "utterance", utterance_id: "u1", speaker_id: "spk_1", text: "一" },
        { event: "utterance", utterance_id: "u2", speaker_id: "spk_2", text: "二" },
        { event: "utterance_enriched", utterance_id: "u1", corrected_text: "壹" },
        { event: "error", message: "识别引擎异常" },
      ]) bridge.emit("court-live-event", e);
    });
    expect([...host.querySelectorAll("[data-utterance]")].map((n) => n.getAttribute("data-utterance"))).toEqual(["u1", "u2"]);
    expect(host.querySelector("[data-utterance='u1']")?.textContent).toContain("壹");
    expect(host.querySelector("#km-court-worker-message")?.textContent).toContain("识别引擎异常");
  });
});

describe("a worker that ends on its own", () => {
  it("stops the session once, keeping the worker's own last words in front", async () => {
    await mount("meeting", true);
    await emit("court-live-event", { event: "error", message: "本地语音引擎异常退出 (signal 11)" });
    await emit("court-live-event", { event: "error", message: "本地语音工作进程已退出" });
    await settle();
    expect(named("stop_court_live_session")).toHaveLength(1);
    expect(host.querySelector("#km-court-worker-message")?.textContent).toContain("本地语音引擎异常退出 (signal 11)；本地语音工作进程已退出");
  });

  // A worker's end that arrives while a start is under way is the old
  // worker's (the start replaces it) or the new one's: the start's end asks.
  it.each([
    ["the old worker's", true, 0],
    ["the new worker's", false, 1],
  ] as const)("an end arriving during a start, %s, stops the session only if it is no longer running", async (_, running, stops) => {
    await mount("court", false);
    await emit("court-live-event", { event: "error", message: "识别引擎异常" });
    const before = named("stop_court_live_session").length;
    let answerStart: (v: unknown) => void = () => undefined;
    held.set("start_court_live_session", new Promise((r) => (answerStart = r)));
    const status = { running, mic_paused: false, device_name: "default", llm_enabled: false, llm_endpoint: null, session_mode: "court", recording_wav_path: null, recorded_bytes: 0 };
    held.set("get_court_live_session_status", Promise.resolve(status));
    const retry = [...host.querySelectorAll("#km-court-worker-message button")].find((b) => b.textContent === "重试") as HTMLButtonElement;
    await act(async () => retry.click());
    await settle();
    expect(named("start_court_live_session")).toHaveLength(2);
    await emit("court-live-event", { event: "error", message: "本地语音工作进程已退出" });
    await settle();
    expect(named("stop_court_live_session")).toHaveLength(before);
    await act(async () => answerStart({ ...status, running: true }));
    await settle();
    expect(named("get_court_live_session_status")).toHaveLength(1);
    expect(named("stop_court_live_session")).toHaveLength(before + stops);
  });
});

describe("saving", () => {
  it("saves after a quiet spell into one record, the second save naming the first's path", async () => {
    await mount("court", false);
    await emit("court-live-event", { event: "utterance", utterance_id: "u1", speaker_id: "spk_1", text: "请双方发表意见。" });
    expect(host.querySelector("[data-utterance='u1']")?.textContent).toContain("请双方发表意见。");
    await act(async () => vi.advanceTimersByTime(1000));
    await emit("court-live-event", { event: "utterance", utterance_id: "u2", speaker_id: "spk_2", text: "我方不认可。" });
    await act(async () => vi.advanceTimersByTime(2499));
    expect(named("save_court_session_transcript")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    await settle();
    const first = named("save_court_session_transcript");
    expect(first).toHaveLength(1);
    expect(first[0].args).toMatchObject({ caseId: "case_1", fileStem: "庭审记录_20261214_0930_张三案", existingPath: null, sessionMode: "court" });
    expect(String(first[0].args.markdownContent)).toContain("我方不认可。");
    await act(async () => host.querySelector<HTMLButtonElement>("[data-star='u1']")!.click());
    await act(async () => vi.advanceTimersByTime(2500));
    await settle();
    expect(named("save_court_session_transcript")[1].args.existingPath).toBe("/cases/张三案/court_records/庭审记录.md");
  });
});

describe("leaving", () => {
  it("an exit request with an empty meeting transcript and a recording opens the dialog and deletes nothing", async () => {
    const o = await mount("meeting", true);
    await o.requestExit();
    expect(host.querySelector("#km-court-exit")).not.toBeNull();
    expect(named("delete_court_session_transcript")).toEqual([]);
    expect(o.exits).toEqual([]);
    // Only the explicit discard deletes, and then the recording only.
    await act(async () => host.querySelector<HTMLButtonElement>("#km-court-discard")!.click());
    await settle();
    expect(named("delete_court_session_transcript").map((c) => c.args)).toEqual([{ caseId: "case_1", savedPath: "", recordingWavPath: REC, sessionMode: "meeting" }]);
    expect(named("leave_courtroom_env").length).toBeGreaterThan(0);
    expect(o.exits).toEqual([1]);
  });

  it("an exit request with nothing recorded leaves at once without a delete call", async () => {
    const o = await mount("meeting", false);
    await o.requestExit();
    expect(host.querySelector("#km-court-exit")).toBeNull();
    expect(named("delete_court_session_transcript")).toEqual([]);
    expect(named("stop_court_live_session").length).toBeGreaterThan(0);
    expect(o.exits).toEqual([1]);
  });

  it("a hearing with lines: the exit request saves at once and Save & Exit leaves, deleting nothing", async () => {
    const o = await mount("court", false);
    await emit("court-live-event", { event: "utterance", utterance_id: "u1", text: "开庭。" });
    await o.requestExit();
    expect(host.querySelector("#km-court-exit")).not.toBeNull();
    expect(named("save_court_session_transcript")).toHaveLength(1);
    expect(host.querySelector("#km-court-saved")?.textContent).toContain("/cases/张三案/court_records/庭审记录.md");
    await act(async () => host.querySelector<HTMLButtonElement>("#km-court-save-exit")!.click());
    await settle();
    expect(named("save_court_session_transcript")).toHaveLength(2);
    expect(named("save_court_session_transcript")[1].args.existingPath).toBe("/cases/张三案/court_records/庭审记录.md");
    expect(named("delete_court_session_transcript")).toEqual([]);
    expect(o.exits).toEqual([1]);
  });

  it("discarding after an automatic save deletes that record and the recording", async () => {
    const o = await mount("meeting", true);
    await emit("court-live-event", { event: "utterance", utterance_id: "u1", text: "您好。" });
    await act(async () => vi.advanceTimersByTime(2500));
    await settle();
    await act(async () => host.querySelector<HTMLButtonElement>("#km-court-finish")!.click());
    await settle();
    await act(async () => host.querySelector<HTMLButtonElement>("#km-court-discard")!.click());
    await settle();
    expect(named("delete_court_session_transcript").map((c) => c.args)).toEqual([{ caseId: "case_1", savedPath: "/cases/张三案/court_records/庭审记录.md", recordingWavPath: REC, sessionMode: "meeting" }]);
    expect(o.exits).toEqual([1]);
  });
});

describe("switching cases during a session", () => {
  it("files the old case's waiting lines in its own record, starts the new case afresh, and restores the environment before entering it again", async () => {
    const o = await mount("court", false);
    await emit("court-live-event", { event: "utterance", utterance_id: "a1", speaker_id: "spk_1", text: "甲案的发言" });
    await act(async () => vi.advanceTimersByTime(1000));
    const before = calls.length;
    await o.switchCase(decodeLenient(CaseSummaryRec, { id: "case_2", name: "乙案", practice_area: "civil" }));
    // The line still waiting for its quiet spell went into case 1's record.
    expect(named("save_court_session_transcript").map((c) => [c.args.caseId, String(c.args.markdownContent).includes("甲案的发言")])).toEqual([["case_1", true]]);
    const order = calls.slice(before).map((c) => c.command).filter((c) => /courtroom_env|live_session/.test(c));
    expect(order).toEqual(["stop_court_live_session", "leave_courtroom_env", "enter_courtroom_env", "start_court_live_session"]);
    expect(host.querySelector("[data-utterance='a1']")).toBeNull();
    await emit("court-live-event", { event: "utterance", utterance_id: "b1", speaker_id: "spk_1", text: "乙案的发言" });
    await act(async () => vi.advanceTimersByTime(2500));
    await settle();
    const second = named("save_court_session_transcript")[1].args;
    expect(second).toMatchObject({ caseId: "case_2", fileStem: "庭审记录_20261214_0930_乙案", existingPath: null });
    expect(String(second.markdownContent)).toContain("乙案的发言");
    expect(String(second.markdownContent)).not.toContain("甲案的发言");
  });
});

describe("the layout preview", () => {
  it.each(["court", "meeting"] as const)("in %s mode is never saved nor filed by the main button", async (mode) => {
    await mount(mode, false);
    await act(async () => host.querySelector<HTMLButtonElement>("#km-court-preview")!.click());
    expect(host.querySelector("#km-court-overlay")?.getAttribute("data-preview")).toBe("1");
    await act(async () => vi.advanceTimersByTime(5000));
    expect(named("save_court_session_transcript")).toEqual([]);
    await act(async () => host.querySelector<HTMLButtonElement>("#km-court-finish")!.click());
    await settle();
    await act(async () => host.querySelector<HTMLButtonElement>("#km-court-save-exit")!.click());
    await settle();
    const filed = [...named("save_court_session_transcript"), ...named("finalize_meeting_minutes_docx")];
    expect(filed).toHaveLength(1);
    expect(String(filed[0].args.markdownContent)).not.toMatch(/\[\+\d\d:\d\d/);
    if (mode === "meeting") expect(filed[0].args.utterances).toEqual([]);
  });
});

describe("the Word minutes", () => {
  it("hold automatic saving while they are written", async () => {
    await mount("meeting", false);
    await emit("court-live-event", { event: "utterance", utterance_id: "m1", speaker_id: "spk_1", text: "第一句" });
    await act(async () => host.querySelector<HTMLButtonElement>("#km-court-finish")!.click());
    await settle();
    // The session goes on while the dialog is open.
    await emit("court-live-event", { event: "utterance", utterance_id: "m2", speaker_id: "spk_1", text: "第二句" });
    let release!: (v: unknown) => void;
    held.set("finalize_meeting_minutes_docx", new Promise((r) => (release = r)));
    await act(async () => vi.advanceTimersByTime(1000));
    await act(async () => host.querySelector<HTMLButtonElement>("#km-court-save-exit")!.click());
    await settle();
    await act(async () => vi.advanceTimersByTime(5000));
    await settle();
    expect(calls.map((c) => c.command).filter((c) => /save_court|finalize/.test(c))).toEqual(["save_court_session_transcript", "finalize_meeting_minutes_docx"]);
    expect(String(named("finalize_meeting_minutes_docx")[0].args.markdownContent)).toContain("第二句");
    release(true);
    await settle();
    expect(calls.map((c) => c.command).filter((c) => /save_court|finalize/.test(c))).toHaveLength(2);
  });
});

describe("the evidence", () => {
  it("with nothing selected, the catalogue's first is marked, shown and selected at page 1", async () => {
    const o = await mount("court", false, [
      decodeLenient(DocumentSummaryRec, { doc_id: "doc_1", doc_title: "借条", file_name: "借条.pdf", page_count: 2 }),
      decodeLenient(DocumentSummaryRec, { doc_id: "doc_2", doc_title: "转账记录", file_name: "原证1.pdf", page_count: 3 }),
    ]);
    const marked = host.querySelector("[data-court-doc][aria-current='true']")?.getAttribute("data-court-doc");
    expect(marked).toBe("doc_2");
    expect(host.querySelector("#km-court-viewer")?.getAttribute("data-doc")).toBe(marked);
    expect(o.selected).toEqual([["doc_2", 1, null, null]]);
  });
});
