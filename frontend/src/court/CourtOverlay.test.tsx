// @vitest-environment jsdom
// The court and meeting overlay over a scripted back end: the session starts
// once the engines are ready (a recording stem only in meeting mode), lines
// arrive as live events and are saved after a quiet spell into one record,
// and leaving never deletes a meeting's recording unless the lawyer discards.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LanguageProvider } from "../shared/language";
import { decodeLenient } from "../shared/records/decode";
import { CaseSummaryRec } from "../shared/records";
import { CourtOverlay } from "./CourtOverlay";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Call = { command: string; args: Record<string, unknown> };
let calls: Call[];
let handlers: Map<string, Set<(p: unknown) => void>>;
let root: Root | null = null;
let host: HTMLDivElement;
const REC = "/cases/张三案/meeting_records/会谈录音_x.mp3";

function answerFor(mode: "court" | "meeting", recording: boolean) {
  let saves = 0;
  return (c: Call): unknown => {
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
        return { saved_path: "/cases/张三案/court_records/庭审记录.md", saves };
      case "delete_court_session_transcript":
        return true;
      default:
        return null;
    }
  };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(new Date(2026, 11, 14, 9, 30, 0));
  calls = [];
  handlers = new Map();
  localStorage.setItem("km_ui_lang_v1", "zh");
  host = document.createElement("div");
  document.body.appendChild(host);
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host.remove();
  vi.useRealTimers();
});

function install(answer: (c: Call) => unknown) {
  window.__km_host__ = {
    invoke(command, args) {
      const c = { command, args };
      calls.push(c);
      try {
        return Promise.resolve(answer(c));
      } catch (e) {
        return Promise.reject(String(e));
      }
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return Promise.resolve(() => handlers.get(event)?.delete(handler));
    },
  };
}

const settle = () => act(async () => { for (let i = 0; i < 10; i++) await Promise.resolve(); });
const named = (command: string) => calls.filter((c) => c.command === command);
const emit = (event: string, payload: unknown) => act(() => handlers.get(event)?.forEach((h) => h(payload)));
const theCase = decodeLenient(CaseSummaryRec, { id: "case_1", name: "张三案", practice_area: "civil" });

async function mount(mode: "court" | "meeting", recording: boolean) {
  install(answerFor(mode, recording));
  const exits: number[] = [];
  let seq = 0;
  const render = () =>
    root!.render(
      <LanguageProvider>
        <CourtOverlay
          sessionMode={mode} caseId="case_1" activeCase={theCase} settings={null} documents={[]}
          selection={{ docId: null, pageNo: 1, highlightTerm: null, focusBbox: null }} requestExitSeq={seq}
          onSelectDoc={() => undefined} onChangePage={() => undefined} onElapsedChange={() => undefined}
          onOpenCourtSettings={() => undefined} onExitCourtMode={() => exits.push(1)}
        />
      </LanguageProvider>,
    );
  root = createRoot(host);
  await act(async () => render());
  await settle();
  return {
    exits,
    requestExit: async () => {
      seq++;
      await act(async () => render());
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
      ]) handlers.get("court-live-event")?.forEach((h) => h(e));
    });
    expect([...host.querySelectorAll("[data-utterance]")].map((n) => n.getAttribute("data-utterance"))).toEqual(["u1", "u2"]);
    expect(host.querySelector("[data-utterance='u1']")?.textContent).toContain("壹");
    expect(host.querySelector("#km-court-worker-message")?.textContent).toContain("识别引擎异常");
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
