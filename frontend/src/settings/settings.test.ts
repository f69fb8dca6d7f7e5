// The settings dialog's rules: what Save sends (exactly its keys, keys only
// when typed), how the compute editor is filled for a case's security level,
// the presets, the routing switch and the channel ids Save derives.
import { describe, expect, it } from "vitest";
import SETTINGS from "../shared/fixtures/get_settings.json";
import { decodeLenient } from "../shared/records/decode";
import { SettingsViewRec, type ComputeProfileView, type SettingsView, type UpdateSettingsPayload, type UpsertProfilePayload } from "../shared/records";
import {
  applyDiscoveredModel, channelClick, editorFromProfile, idsAfterUpsert, INITIAL_EDITOR, initEditor, presetByKey, routingPatch,
  routingSwitchIds, testRequest, upsertPayload, visiblePresets, type Channels, type EditorValues,
} from "./computeLogic";
import { asrProviderOptions, formProblem, initialWorkingValues, numberField, ocrOptions, openingKey, rebuildRequest, runSave, settingsSavePayload } from "./settingsLogic";

const view = (patch: Partial<SettingsView> = {}): SettingsView => ({ ...decodeLenient(SettingsViewRec, SETTINGS), ...patch });
const profile = (id: string, mode: string, extra: Partial<ComputeProfileView> = {}): ComputeProfileView => ({
  id, name: id, mode, provider: mode === "local" ? "ollama" : "deepseek", base_url: "https://api.deepseek.com", has_api_key: false, api_key_masked: "",
  vlm_model: "m", llm_model: "", requires_api_key: mode === "byok", network_scope: mode === "local" ? "loopback" : "public", ...extra,
});

describe("the Save sequence's settings patch", () => {
  const SAVE_KEYS = [
    "compute_routing_mode", "active_profile_id", "llm_profile_id", "db_path", "tile_grid", "thinking", "workers", "dpi", "local_ocr",
    "auto_route_by_security", "cn_compliance_lock", "telemetry_enabled", "asr_provider", "asr_base_url", "asr_model",
  ];
  it.each([
    ["an empty speech key field", "", SAVE_KEYS, undefined],
    ["a blank speech key field", "   ", SAVE_KEYS, undefined],
    ["a masked key pasted back", "sk-a••••9f3c", SAVE_KEYS, undefined],
    ["a typed speech key, trimmed", "  sk-asr-123 ", [...SAVE_KEYS, "asr_api_key"], "sk-asr-123"],
  ])("%s", (_name, typed, keys, sent) => {
    const v = { ...initialWorkingValues(view(), "linux"), asr_api_key: typed, asr_base_url: " http://127.0.0.1:8001/v1 ", asr_model: " whisper-1 " };
    const p = settingsSavePayload(v, { activeId: "prof_primary", llmId: "" });
    expect(Object.keys(p)).toEqual(keys);
    expect(p.asr_api_key).toBe(sent);
    expect(p.asr_base_url).toBe("http://127.0.0.1:8001/v1");
    expect(p.asr_model).toBe("whisper-1");
    // The interface language is switched on its own, never by Save; the old single-profile key never goes.
    expect(p).not.toHaveProperty("ui_lang");
    expect(p).not.toHaveProperty("api_key");
  });

  it.each([
    ["dpi 0 shows 300", { dpi: 0 }, { dpi: 300 }],
    ["an unknown routing mode shows unified", { compute_routing_mode: "x" }, { compute_routing_mode: "unified" }],
    ["split stays split", { compute_routing_mode: "split" }, { compute_routing_mode: "split" }],
    ["another platform's OCR engine shows as automatic", { local_ocr: "rapidocr" }, { local_ocr: "auto" }],
    ["an empty speech model takes the default", { asr_model: "" }, { asr_model: "FunAudioLLM/SenseVoiceSmall" }],
    ["a stored local-only speech choice shows as automatic", { asr_provider: "local_whisper" }, { asr_provider: "auto" }],
    ["an OpenAI-compatible speech choice stays", { asr_provider: "openai_compatible" }, { asr_provider: "openai_compatible" }],
  ] as const)("opening: %s", (_name, patch, want) => {
    expect(initialWorkingValues(view(patch as Partial<SettingsView>), "linux")).toMatchObject(want);
  });

  it("starts the speech key field empty whatever is stored", () => {
    expect(initialWorkingValues(view({ has_asr_api_key: true, asr_api_key_masked: "sk-a••••9f3c" }), "linux").asr_api_key).toBe("");
  });

  it.each([
    ["Workers emptied", { workers: numberField(""), dpi: 300 }, "workers"],
    ["Workers 13", { workers: 13, dpi: 300 }, "workers"],
    ["DPI 99", { workers: 4, dpi: 99 }, "dpi"],
    ["both in range", { workers: 12, dpi: 400 }, null],
  ] as const)("the form refuses Save: %s", (_name, v, want) => expect(formProblem(v)).toBe(want));

  it("offers on Linux only the engines it has", () => {
    expect(ocrOptions("linux").map((o) => o.value)).toEqual(["auto", "off"]);
    expect(ocrOptions("windows").map((o) => o.value)).toEqual(["auto", "rapidocr", "off"]);
    expect(ocrOptions("linux")[0].label.join(" ")).not.toMatch(/Mac|Vision|Windows|Rapid/);
    // Speech always goes to the address below: no offline-only choice, no promised fallback.
    expect(asrProviderOptions("linux").map((o) => o.value)).toEqual(["auto", "openai_compatible"]);
    for (const o of asrProviderOptions("linux")) expect(o.label.join(" ")).not.toMatch(/仅|Only|only|のみ|离线|Offline|→/);
  });

  it("re-initialises at every opening, also with the same tab", () => {
    expect(openingKey(1, "vlm", false)).not.toBe(openingKey(2, "vlm", false));
    expect(openingKey(1, "vlm", true)).not.toBe(openingKey(1, "vlm", false));
  });

  it.each([
    ["the built-in provider sends neither model nor address", "local_builtin", { case_id: "c1", provider: "local_builtin", force: true }],
    ["an OpenAI-compatible provider sends both, trimmed", "openai_compatible", { case_id: "c1", provider: "openai_compatible", force: true, model: "bge-m3", base_url: "http://127.0.0.1:11434/v1" }],
  ])("the vector rebuild: %s", (_name, provider, want) => {
    expect(rebuildRequest("c1", provider, " bge-m3 ", " http://127.0.0.1:11434/v1 ")).toEqual(want);
  });
});

describe("the compute editor at opening", () => {
  const profiles = [profile("p_byok", "byok"), profile("p_local", "local"), profile("p_saas", "saas")];
  const opened = (level: string | null, list = profiles, active = "p_byok") =>
    initEditor(view({ profiles: list, active_profile_id: active }), INITIAL_EDITOR, { focusCaseCompute: level !== null, activeCase: level === null ? null : { security_level: level } });

  it.each([
    ["not opened for a case: the active profile", null, profiles, "p_byok", "p_byok", null],
    ["a byok case whose active profile is byok keeps it", "byok", profiles, "p_byok", "p_byok", null],
    ["a local_only case takes the first local profile", "local_only", profiles, "p_byok", "p_local", null],
    ["a saas case takes the hosted profile", "saas", profiles, "p_local", "p_saas", null],
    ["an unknown level counts as byok", "secret", profiles, "p_local", "p_byok", null],
    ["a local_only case without local profiles loads the ollama preset", "local_only", [profiles[0]], "p_byok", null, "ollama"],
    ["an on_premise case without LAN profiles loads the LAN preset", "on_premise", profiles, "p_byok", null, "lan_ollama"],
    ["an unknown active id falls back to the first profile", null, profiles, "gone", "p_byok", null],
  ] as const)("%s", (_name, level, list, active, editing, preset) => {
    const r = opened(level, [...list], active);
    expect(r.editor.editingId).toBe(editing);
    expect(r.presetKey).toBe(preset);
    expect(r.editor.apiKey).toBe("");
  });

  it("a preset that needs no key is not a reason to focus the key field", () => {
    expect(opened("local_only", [profiles[0]]).needsKey).toBe(false);
    expect(opened("byok").needsKey).toBe(true);
  });

  it("without profiles keeps name, mode and provider and takes the legacy model fields", () => {
    const r = initEditor(view({ profiles: [], model: "vm", llm_model: "lm", base_url: "http://x/v1" }), INITIAL_EDITOR, { focusCaseCompute: false, activeCase: null });
    expect(r.editor).toMatchObject({ editingId: null, name: INITIAL_EDITOR.name, mode: "byok", vlmModel: "vm", llmModel: "lm", baseUrl: "http://x/v1" });
  });
});

describe("presets, cards and discovered models", () => {
  it("hides the office-network presets while LAN models are locked", () => {
    expect(visiblePresets(false).map((p) => p.key)).not.toContain("lan_ollama");
    expect(visiblePresets(false)).toHaveLength(10);
    expect(visiblePresets(true)).toHaveLength(12);
  });

  it.each([
    ["the locked LAN card shows the notice", "on_premise", false, "lan_locked", null],
    ["the unlocked LAN card without a LAN profile loads its preset", "on_premise", true, "preset", "lan_ollama"],
    ["the local card selects the stored local profile", "local", false, "profile", "p_local"],
    ["the byok card without byok profiles loads DeepSeek", "byok", false, "preset", "deepseek"],
  ] as const)("%s", (_name, mode, lan, kind, what) => {
    const r = channelClick(mode, [profile("p_local", "local")], lan);
    expect(r.kind).toBe(kind);
    if (r.kind === "preset") expect(r.preset.key).toBe(what);
    if (r.kind === "profile") expect(r.profile.id).toBe(what);
  });

  it.each([
    ["a vllm model on an office address becomes a local profile", { base_url: "http://192.168.1.9:8000/v1", provider: "vllm" }, "vlm", { mode: "local", provider: "vllm", requiresApiKey: false, vlmModel: "qwen" }],
    ["a model of a custom endpoint keeps mode and key flag", { base_url: "https://api.example.com/v1", provider: "custom" }, "llm", { mode: "byok", provider: "deepseek", requiresApiKey: true, llmModel: "qwen" }],
  ] as const)("%s", (_name, endpoint, field, want) => {
    const e = applyDiscoveredModel(INITIAL_EDITOR, endpoint, "qwen", field);
    expect(e).toMatchObject({ ...want, baseUrl: endpoint.base_url });
  });
});

describe("what Save, the test and the routing switch send", () => {
  const edited = (patch: Partial<EditorValues>): EditorValues => ({ ...editorFromProfile(profile("p1", "byok")), ...patch });

  it.each([
    ["unified: an existing profile is activated", edited({}), "unified", "p2", true],
    ["split: a new profile becomes the VLM channel", edited({ editingId: null }), "split", "p2", true],
    ["split: the VLM channel itself is activated", edited({}), "split", "p1", true],
    ["split: another stored profile is saved without activation", edited({}), "split", "p2", false],
  ] as const)("activate — %s", (_name, e, routing, vlm, activate) => {
    expect(upsertPayload(e, { routing, vlmChannel: vlm, llmChannel: "" }).activate).toBe(activate);
  });

  it.each([
    ["no key typed: none sent, the stored key stays", "", undefined],
    ["a masked form is never sent back", "sk-1••••abcd", undefined],
    ["a typed key, trimmed", " sk-new-key ", "sk-new-key"],
  ])("the profile key — %s", (_name, typed, sent) => {
    const p = upsertPayload(edited({ apiKey: typed }), { routing: "unified", vlmChannel: "", llmChannel: "" });
    expect(p.api_key).toBe(sent);
    expect("api_key" in p).toBe(sent !== undefined);
  });

  it("stores a blank name as the provider followed by its suffix", () => {
    expect(upsertPayload(edited({ name: "  " }), { routing: "unified", vlmChannel: "", llmChannel: "" }).name).toBe("deepseek 方案");
  });

  it.each([
    ["unified sends an empty LLM id", "unified", "p1", "p9", { activeId: "p_answer", llmId: "" }],
    ["split keeps the VLM channel and the LLM channel", "split", "p1", "p9", { activeId: "p1", llmId: "p9" }],
    ["split without an LLM channel uses the active id", "split", "p1", "", { activeId: "p1", llmId: "p1" }],
  ] as const)("ids after the profile was stored: %s", (_name, routing, vlm, llm, want) => {
    expect(idsAfterUpsert({ editingId: "p1" }, { routing, vlmChannel: vlm, llmChannel: llm }, { active_profile_id: "p_answer" })).toEqual(want);
  });

  it.each([
    ["channels known", { vlmChannel: "a", llmChannel: "b" }, { vlmId: "a", llmId: "b" }],
    ["no channels: the active profile and the first DeepSeek profile", { vlmChannel: "", llmChannel: "" }, { vlmId: "p_local", llmId: "p_ds" }],
  ])("the routing switch's ids: %s", (_name, ch, want) => {
    const list = [profile("p_local", "local"), profile("p_ds", "byok")];
    expect(routingSwitchIds({ active_profile_id: "p_local", profiles: list }, ch)).toEqual(want);
  });

  it.each([
    ["split", { compute_routing_mode: "split", active_profile_id: "a", llm_profile_id: "b" }],
    ["unified", { compute_routing_mode: "unified", active_profile_id: "a", llm_profile_id: "" }],
  ] as const)("the routing patch in %s mode", (mode, want) => expect(routingPatch(mode, { vlmId: "a", llmId: "b" })).toEqual(want));

  it.each([
    ["a saved profile with an empty key field is tested with its stored key", edited({ apiKey: "", llmModel: " " }), { profile_id: "p1", base_url: "https://api.deepseek.com", vlm_model: "m", test_vision: true }],
    ["a new profile with a typed key", edited({ editingId: null, apiKey: " sk-9 ", llmModel: " chat " }), { profile_id: null, base_url: "https://api.deepseek.com", vlm_model: "m", test_vision: true, api_key: "sk-9", llm_model: "chat" }],
  ])("the connection test: %s", (_name, e, want) => expect(testRequest(e, true)).toEqual(want));

  it("the hosted preset keeps no key requirement", () => {
    expect(presetByKey("saas")).toMatchObject({ mode: "saas", requiresApiKey: false });
  });
});

describe("the Save sequence", () => {
  const KEYS_TEXT = "保存配置失败: 系统密钥环不可用，密钥仅在本次运行中有效";
  const values = initialWorkingValues(view(), "linux");
  const unified: Channels = { routing: "unified", vlmChannel: "", llmChannel: "" };
  type Step = "ok" | "fail" | "keys";

  // A back end whose stored profiles grow on each upsert of a new profile
  // (also when it answers with the keyring text, as the real one does).
  function fakeBackend(upsertSteps: Step[], updateSteps: Step[]) {
    let profiles = [profile("p_local", "local")];
    let active = "p_local";
    let n = 0;
    const calls: string[] = [];
    const sent: { upsert: UpsertProfilePayload[]; update: UpdateSettingsPayload[] } = { upsert: [], update: [] };
    const current = () => view({ profiles, active_profile_id: active });
    const answer = (step: Step | undefined, v: SettingsView) => {
      if (step === "fail") return Promise.reject(new Error("保存配置失败: disk full"));
      if (step === "keys") return Promise.reject(new Error(KEYS_TEXT));
      return Promise.resolve(v);
    };
    return {
      calls, sent, profileCount: () => profiles.length,
      upsertProfile: (p: UpsertProfilePayload) => {
        calls.push("upsert");
        sent.upsert.push(p);
        const step = upsertSteps.shift();
        if (step !== "fail") {
          if (p.id === null) {
            const id = `p_new${++n}`;
            profiles = [...profiles, profile(id, "byok")];
            if (p.activate) active = id;
          }
        }
        return answer(step, current());
      },
      updateSettings: (p: UpdateSettingsPayload) => {
        calls.push("update");
        sent.update.push(p);
        return answer(updateSteps.shift(), current());
      },
      readSettings: () => {
        calls.push("read");
        return Promise.resolve(current());
      },
    };
  }

  async function save(back: ReturnType<typeof fakeBackend>, editor: EditorValues) {
    const saved: SettingsView[] = [];
    let taken: string | null = null;
    const result = await runSave({
      editor, channels: unified, values, before: view({ profiles: [profile("p_local", "local")] }),
      upsertProfile: back.upsertProfile, updateSettings: back.updateSettings, readSettings: back.readSettings,
      onSaved: (v) => saved.push(v), takeProfileId: (id) => (taken = id),
    });
    return { result, saved, taken };
  }

  const newProfile: EditorValues = { ...editorFromProfile(profile("x", "byok")), editingId: null, apiKey: "sk-typed-123" };

  it.each([
    ["success", ["ok"], ["ok"], ["upsert", "update"], { ok: true, keysForThisRun: false }, "p_new1", 2],
    ["the profile store fails: no settings patch", ["fail"], [], ["upsert"], { ok: false }, null, 0],
    ["the keyring answer to the profile: read again, then the patch", ["keys"], ["ok"], ["upsert", "read", "update"], { ok: true, keysForThisRun: true }, "p_new1", 2],
    ["the keyring answer to the patch (a typed speech key)", ["ok"], ["keys"], ["upsert", "update", "read"], { ok: true, keysForThisRun: true }, "p_new1", 2],
    ["the patch fails after a new profile: its id is still taken", ["ok"], ["fail"], ["upsert", "update"], { ok: false }, "p_new1", 1],
  ] as const)("%s", async (_name, ups, upd, calls, want, taken, savedViews) => {
    const back = fakeBackend([...ups], [...upd]);
    const r = await save(back, newProfile);
    expect(back.calls).toEqual(calls);
    expect(r.result).toMatchObject(want);
    expect(r.taken).toBe(taken);
    expect(r.saved).toHaveLength(savedViews);
    if (back.sent.update.length > 0) expect(back.sent.update[0].active_profile_id).toBe("p_new1");
  });

  it("a retry after the keyring answer or a failed patch updates the stored profile instead of adding one", async () => {
    for (const [ups, upd] of [[["keys", "keys"], ["ok", "ok"]], [["ok", "ok"], ["fail", "ok"]]] as [Step[], Step[]][]) {
      const back = fakeBackend(ups, upd);
      const first = await save(back, newProfile);
      const second = await save(back, { ...newProfile, editingId: first.taken });
      expect(back.sent.upsert[1].id).toBe("p_new1");
      expect(back.profileCount()).toBe(2);
      expect(second.result.ok).toBe(true);
      expect(back.sent.update.at(-1)?.active_profile_id).toBe("p_new1");
    }
  });
});
