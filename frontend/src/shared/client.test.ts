// The client sends every argument key, with its default when the caller left
// it out, and hands subscribers payloads; a late subscription is ended at once.
import { afterEach, describe, expect, it } from "vitest";
import { backend, BACKEND_EVENTS, subscribeWhileMounted } from "./client";
import { installFakeBridge } from "./fakeBridge";

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("client default arguments", () => {
  it.each([
    [
      "createCase with name, number and level",
      () => backend.createCase("案", "(2024)沪01民初1号", "byok"),
      "create_case",
      {
        name: "案", caseNumber: "(2024)沪01民初1号", securityLevel: "byok", practiceArea: "general", clientSide: "na",
        filingProfile: null, sourceDir: null, groupName: null, trialStage: null, trialStageSource: null, clientPartyRole: null,
      },
    ],
    [
      "searchEvidence without options",
      () => backend.searchEvidence("c1", "合同"),
      "search_evidence",
      { caseId: "c1", query: "合同", mode: "hybrid", docId: null, sectionKey: null, limit: 40 },
    ],
    [
      "searchEvidence with some options",
      () => backend.searchEvidence("c1", "q", { limit: 5, docId: "d" }),
      "search_evidence",
      { caseId: "c1", query: "q", mode: "hybrid", docId: "d", sectionKey: null, limit: 5 },
    ],
    ["setCaseGroup without a group", () => backend.setCaseGroup("c1"), "set_case_group", { caseId: "c1", groupName: "" }],
    ["setCourtroomSpeakerMuted without a value", () => backend.setCourtroomSpeakerMuted(), "set_courtroom_speaker_muted", { muted: null }],
    [
      "generateDeliverableOutline",
      () => backend.generateDeliverableOutline("c1", { a: 1 }),
      "generate_deliverable_outline",
      { caseId: "c1", params: { a: 1 }, thinking: "disabled" },
    ],
    [
      "generateDeliverableDraft",
      () => backend.generateDeliverableDraft("c1", "d1", {}),
      "generate_deliverable_draft",
      { caseId: "c1", deliverableId: "d1", params: {}, thinking: "disabled" },
    ],
    [
      "reviseDeliverableDraft",
      () => backend.reviseDeliverableDraft("c1", "d1", "shorter"),
      "revise_deliverable_draft",
      { caseId: "c1", deliverableId: "d1", instruction: "shorter", thinking: "disabled" },
    ],
    ["a command without arguments", () => backend.listCases(), "list_cases", {}],
    ["a record argument passes through", () => backend.updateSettings({ ui_lang: "en" }), "update_settings", { payload: { ui_lang: "en" } }],
  ])("%s", async (_name, run, command, args) => {
    const { calls } = installFakeBridge();
    await run().catch(() => undefined);
    expect(calls).toEqual([{ command, args }]);
    expect(Object.keys(calls[0].args)).toEqual(Object.keys(args));
  });

  it("finalizeMeetingMinutesDocx reads its one record and sends autoOpenWord true by default", async () => {
    const { calls } = installFakeBridge();
    // A key the record does not name is not sent.
    const input = {
      caseId: "c", mdFileStem: "m", docxFileStem: "d", markdownContent: "# x", startedAt: "s", endedAt: "e",
      durationDisplay: "01:00", utterances: [], ignored: 1,
    };
    await backend.finalizeMeetingMinutesDocx(input).catch(() => undefined);
    expect(calls[0].args).toEqual({
      caseId: "c", mdFileStem: "m", docxFileStem: "d", markdownContent: "# x", existingMdPath: null, recordingWavPath: null,
      startedAt: "s", endedAt: "e", durationDisplay: "01:00", utterances: [], autoOpenWord: true,
    });
  });

  it("an explicit false is kept, not replaced by the default", async () => {
    const { calls } = installFakeBridge();
    await backend
      .finalizeMeetingMinutesDocx({
        caseId: "c", mdFileStem: "m", docxFileStem: "d", markdownContent: "", startedAt: "", endedAt: "", durationDisplay: "",
        utterances: [], autoOpenWord: false,
      })
      .catch(() => undefined);
    expect(calls[0].args.autoOpenWord).toBe(false);
  });

  it("has one method per command, 142 in all, each naming a distinct command", async () => {
    const { calls } = installFakeBridge();
    const methods = Object.entries(backend).filter(([k]) => !k.startsWith("on"));
    expect(methods).toHaveLength(142);
    // The fake answers null, which most records refuse; only the call matters here.
    for (const [, m] of methods) await (m as (...a: unknown[]) => Promise<unknown>)({}, {}, {}, {}).catch(() => undefined);
    expect(new Set(calls.map((c) => c.command)).size).toBe(142);
  });

  it("a failed command rejects with the back end's text unchanged", async () => {
    installFakeBridge(() => {
      throw "功能尚未实现: get_auth_status";
    });
    await expect(backend.getAuthStatus()).rejects.toBe("功能尚未实现: get_auth_status");
  });
});

describe("event subscriptions", () => {
  it("onAdvancedModeChanged hands a boolean, false for null or 0", async () => {
    const { emit } = installFakeBridge();
    const seen: boolean[] = [];
    await backend.onAdvancedModeChanged((v) => seen.push(v));
    for (const p of [null, 0, 1, true, false]) emit(BACKEND_EVENTS.advancedModeChanged, p);
    expect(seen).toEqual([false, false, true, true, false]);
  });

  it("hands the payload, read as its record, and stops after unsubscribe", async () => {
    const { emit } = installFakeBridge();
    const seen: string[] = [];
    const stop = await backend.onImportProgress((p) => seen.push(`${p.stage}/${p.page}/${p.file_name}`));
    emit("import-progress", { stage: "ocr", page: 2 });
    stop();
    emit("import-progress", { stage: "done" });
    // Keys the payload lacked read as their empty values, never undefined.
    expect(seen).toEqual(["ocr/2/"]);
  });

  it("a subscription that resolves after its view ended is ended at once", async () => {
    const { listeners } = installFakeBridge();
    const end = subscribeWhileMounted(() => backend.onChatEvent(() => undefined));
    end();
    await flush();
    expect(listeners("chat-event")).toBe(0);
  });

  it("a view ending after the subscription resolved ends it then", async () => {
    const { listeners } = installFakeBridge();
    const end = subscribeWhileMounted(() => backend.onCourtMicLevel(() => undefined));
    await flush();
    expect(listeners("court-mic-level")).toBe(1);
    end();
    expect(listeners("court-mic-level")).toBe(0);
  });

  it("a failed subscription is ignored", async () => {
    (globalThis as { window?: unknown }).window = {};
    const end = subscribeWhileMounted(() => backend.onOtaProgress(() => undefined));
    await flush();
    expect(() => end()).not.toThrow();
  });
});
