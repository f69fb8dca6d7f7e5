// The settings dialog's rules, free of React: the working values of the
// compute tab as the dialog opens, the one settings patch Save sends (exactly
// its list of keys, the speech key only when typed), the opening key that
// makes each opening start afresh, the Save sequence itself, and the options
// worded for the platform the program runs on.
import type { CaseSummary, EmbeddingStatus, RebuildEmbeddingsRequest, RebuildEmbeddingsResult, SettingsView, UpdateSettingsPayload } from "../shared/records";
import type { PagePlatform } from "../shared/platform";
import { idsAfterUpsert, typedKey, upsertPayload, type Channels, type EditorValues, type RoutingMode } from "./computeLogic";

export type SettingsTab = "vlm" | "mcp" | "court";
type Triple = readonly [string, string, string];

/** The compute tab's values, local to the dialog until Save. */
export interface WorkingValues {
  compute_routing_mode: RoutingMode;
  cn_compliance_lock: boolean;
  auto_route_by_security: boolean;
  telemetry_enabled: boolean;
  local_ocr: string;
  tile_grid: string;
  thinking: string;
  workers: number;
  dpi: number;
  asr_provider: string;
  asr_base_url: string;
  asr_model: string;
  /** Typed by the lawyer; never the stored key. */
  asr_api_key: string;
  db_path: string;
}

/** The local OCR engines this platform has; a stored choice of another platform's engine shows as automatic. */
export function ocrOptions(platform: PagePlatform): { value: string; label: Triple }[] {
  const auto: Triple =
    platform === "windows"
      ? ["自动 (Windows RapidOCR)", "Auto (Windows RapidOCR)", "自動 (Windows RapidOCR)"]
      : platform === "mac"
        ? ["自动 (Mac Vision / Win RapidOCR)", "Auto (Vision / RapidOCR)", "自動 (Vision / RapidOCR)"]
        : ["自动（本机 Tesseract）", "Auto (local Tesseract)", "自動（ローカル Tesseract）"];
  const options: { value: string; label: Triple }[] = [{ value: "auto", label: auto }];
  if (platform === "mac") options.push({ value: "apple_vision", label: ["macOS Vision (Accurate)", "macOS Vision (Accurate)", "macOS Vision (Accurate)"] });
  if (platform !== "linux") options.push({ value: "rapidocr", label: ["RapidOCR (PP-OCR ONNX)", "RapidOCR (PP-OCR ONNX)", "RapidOCR (PP-OCR ONNX)"] });
  options.push({ value: "off", label: ["关闭本地底座", "Off", "オフ"] });
  return options;
}

/**
 * Speech-recognition providers. This build carries no speech engine of its
 * own: every transcription goes to the OpenAI-compatible endpoint at the
 * address below (which may be a Whisper server on this machine), whatever the
 * provider says. On Linux the choices are worded as exactly that, and none
 * promises an offline engine or a fallback that nothing runs.
 */
export function asrProviderOptions(platform: PagePlatform): { value: string; label: Triple }[] {
  if (platform === "linux") {
    return [
      {
        value: "auto",
        label: [
          "自动（调用下方地址的转写服务，可为本机自建的 Whisper 服务）",
          "Auto (the transcription service at the address below; it may be a Whisper server on this machine)",
          "自動（下記アドレスの文字起こしサービス。この端末の Whisper サーバーも可）",
        ],
      },
      { value: "openai_compatible", label: ["OpenAI /audio/transcriptions", "OpenAI /audio/transcriptions", "OpenAI /audio/transcriptions"] },
    ];
  }
  return [
    { value: "auto", label: ["自动（优先本地 Whisper → API）", "Auto (Local Whisper → API)", "自動（ローカル Whisper 優先 → API）"] },
    { value: "local_whisper", label: ["仅本机离线 Whisper", "Local Whisper Only", "ローカル Whisper のみ"] },
    { value: "openai_compatible", label: ["OpenAI /audio/transcriptions", "OpenAI /audio/transcriptions", "OpenAI /audio/transcriptions"] },
  ];
}

export const ASR_CHIPS: readonly { label: Triple; provider: string; baseUrl: string; model: string }[] = [
  { label: ["SiliconFlow SenseVoice", "SiliconFlow SenseVoice", "SiliconFlow SenseVoice"], provider: "openai_compatible", baseUrl: "https://api.siliconflow.cn/v1", model: "FunAudioLLM/SenseVoiceSmall" },
  { label: ["OpenAI Whisper", "OpenAI Whisper", "OpenAI Whisper"], provider: "openai_compatible", baseUrl: "https://api.openai.com/v1", model: "whisper-1" },
  { label: ["Local whisper.cpp", "Local whisper.cpp", "Local whisper.cpp"], provider: "openai_compatible", baseUrl: "http://127.0.0.1:8001/v1", model: "whisper-1" },
  { label: ["优先本机 Whisper", "Prefer Local Whisper", "ローカル Whisper 優先"], provider: "auto", baseUrl: "", model: "small" },
];

/** The working values taken from the settings as the dialog opens. */
export function initialWorkingValues(view: SettingsView, platform: PagePlatform): WorkingValues {
  const ocr = ocrOptions(platform).some((o) => o.value === view.local_ocr) ? view.local_ocr : "auto";
  return {
    compute_routing_mode: view.compute_routing_mode === "split" ? "split" : "unified",
    cn_compliance_lock: view.cn_compliance_lock ?? false,
    auto_route_by_security: view.auto_route_by_security ?? true,
    telemetry_enabled: view.telemetry_enabled ?? true,
    local_ocr: ocr,
    tile_grid: view.tile_grid,
    thinking: view.thinking,
    workers: view.workers,
    dpi: view.dpi || 300,
    asr_provider: asrProviderOptions(platform).some((o) => o.value === view.asr_provider) ? view.asr_provider : "auto",
    asr_base_url: view.asr_base_url ?? "",
    asr_model: view.asr_model || "FunAudioLLM/SenseVoiceSmall",
    asr_api_key: "",
    db_path: view.db_path,
  };
}

/**
 * The settings patch of Save: exactly these keys, the routing ids from the
 * stored profile, and the speech key only when the lawyer typed one (a blank
 * field keeps the stored key).
 */
export function settingsSavePayload(v: WorkingValues, ids: { activeId: string; llmId: string }): UpdateSettingsPayload {
  const payload: UpdateSettingsPayload = {
    compute_routing_mode: v.compute_routing_mode,
    active_profile_id: ids.activeId,
    llm_profile_id: ids.llmId,
    db_path: v.db_path,
    tile_grid: v.tile_grid,
    thinking: v.thinking,
    workers: v.workers,
    dpi: v.dpi,
    local_ocr: v.local_ocr,
    auto_route_by_security: v.auto_route_by_security,
    cn_compliance_lock: v.cn_compliance_lock,
    telemetry_enabled: v.telemetry_enabled,
    asr_provider: v.asr_provider,
    asr_base_url: v.asr_base_url.trim(),
    asr_model: v.asr_model.trim(),
  };
  const key = typedKey(v.asr_api_key);
  if (key !== undefined) payload.asr_api_key = key;
  return payload;
}

/** Why Save cannot run yet, or null: the number fields outside their ranges (an emptied field holds 0). */
export function formProblem(v: Pick<WorkingValues, "workers" | "dpi">): "workers" | "dpi" | null {
  if (!Number.isInteger(v.workers) || v.workers < 1 || v.workers > 12) return "workers";
  if (!Number.isInteger(v.dpi) || v.dpi < 100 || v.dpi > 400) return "dpi";
  return null;
}

/** A number field's value: an emptied or unreadable field holds 0. */
export function numberField(raw: string): number {
  const n = Number(raw);
  return raw.trim() === "" || !Number.isFinite(n) ? 0 : n;
}

/** The key of one opening: the dialog initialises again only when it changes. */
export function openingKey(launchSeq: number, tab: SettingsTab, focusCaseCompute: boolean): string {
  return `${launchSeq}:${tab}:${focusCaseCompute ? 1 : 0}`;
}

/** The current case's MCP access state as the compute tab's row words it. */
export function mcpAccessState(c: Pick<CaseSummary, "mcp_enabled" | "mcp_redact" | "redaction_enabled_count">): Triple {
  const n = c.redaction_enabled_count;
  if (c.mcp_enabled && c.mcp_redact) return [`允许外部只读 · 实时脱敏转发中（${n} 条规则）`, `Read-Only Enabled · Live Redaction (${n} rules)`, `外部読み取り許可 · リアルタイム匿名化中（${n} 件のルール）`];
  if (c.mcp_enabled) return ["允许外部 AI 只读查证（明文）", "Read-Only Enabled for External AI (Plaintext)", "外部 AI の読み取りを許可（平文）"];
  return ["已隔离禁止外部 MCP 读取", "Isolated — External MCP Blocked", "隔離中 — 外部 MCP の読み取り禁止"];
}

/** The vector rebuild request: model and address only for an OpenAI-compatible provider. */
export function rebuildRequest(caseId: string, provider: string, model: string, baseUrl: string): RebuildEmbeddingsRequest {
  const req: RebuildEmbeddingsRequest = { case_id: caseId, provider, force: true };
  if (provider === "openai_compatible") {
    req.model = model.trim();
    req.base_url = baseUrl.trim();
  }
  return req;
}

export function rebuildDoneText(r: RebuildEmbeddingsResult): Triple {
  return [
    `索引重建完成：${r.model_id} (${r.dimensions}维) · 共 ${r.indexed_blocks} 块 · 耗时 ${r.elapsed_ms}ms`,
    `Index rebuilt: ${r.model_id} (${r.dimensions}d) · ${r.indexed_blocks} blocks · ${r.elapsed_ms}ms`,
    `索引を再構築しました：${r.model_id} (${r.dimensions}次元) · ${r.indexed_blocks} ブロック · ${r.elapsed_ms}ms`,
  ];
}

/** "12 / 40 · bge-m3 (1024d)" for the vector box, or null while no status is known. */
export function coverageText(s: EmbeddingStatus | null): string | null {
  if (!s) return null;
  const model = s.active_model ? ` · ${s.active_model} (${s.dimensions}d)` : "";
  return `${s.indexed_blocks} / ${s.total_blocks}${model}`;
}

/**
 * The back end's answer when a save stored everything but a new key went to
 * the stand-in store of a missing system keyring: the save took place, and
 * the key is gone after a restart. It arrives as a failure so that no caller
 * can miss it; Save reads it as "stored" and shows it as a notice.
 */
export const KEYS_FOR_THIS_RUN_TEXT = "保存配置失败: 系统密钥环不可用，密钥仅在本次运行中有效";

const keysForThisRun = (e: unknown) => (e instanceof Error ? e.message : String(e)).includes(KEYS_FOR_THIS_RUN_TEXT);

export interface SaveDeps {
  editor: EditorValues;
  channels: Channels;
  values: WorkingValues;
  /** The settings the dialog shows, read before this Save: their profile ids tell a new profile apart. */
  before: Pick<SettingsView, "profiles">;
  upsertProfile: (payload: ReturnType<typeof upsertPayload>) => Promise<SettingsView>;
  updateSettings: (payload: UpdateSettingsPayload) => Promise<SettingsView>;
  readSettings: () => Promise<SettingsView>;
  /** Each settings view the back end stored, in order. */
  onSaved: (v: SettingsView) => void;
  /** The stored id of the profile being edited: the next Save updates it instead of adding another. */
  takeProfileId: (id: string) => void;
}

export type SaveResult =
  | { ok: true; ids: { activeId: string; llmId: string }; keysForThisRun: boolean }
  | { ok: false; error: unknown };

/**
 * Save: the edited profile first, then the compute tab's settings patch with
 * the channel ids of the stored profile. The keyring answer counts as stored:
 * the settings are read again for the profile's id and the patch still goes.
 * A new profile's id is taken as soon as it is stored, so a Save after a
 * failed settings patch updates that profile rather than adding a second.
 */
export async function runSave(d: SaveDeps): Promise<SaveResult> {
  let keysNotice = false;
  let afterProfile: SettingsView;
  try {
    afterProfile = await d.upsertProfile(upsertPayload(d.editor, d.channels));
  } catch (e) {
    if (!keysForThisRun(e)) return { ok: false, error: e };
    keysNotice = true;
    try {
      afterProfile = await d.readSettings();
    } catch (readError) {
      return { ok: false, error: readError };
    }
  }
  let profileId = d.editor.editingId;
  if (profileId === null) {
    const known = new Set(d.before.profiles.map((p) => p.id));
    profileId = afterProfile.profiles.find((p) => !known.has(p.id))?.id ?? afterProfile.active_profile_id;
    d.takeProfileId(profileId);
  }
  d.onSaved(afterProfile);
  // A new profile is always activated, so its id is the active one Save sends.
  const ids = idsAfterUpsert(d.editor, d.channels, d.editor.editingId === null ? { active_profile_id: profileId } : afterProfile);
  try {
    d.onSaved(await d.updateSettings(settingsSavePayload({ ...d.values, compute_routing_mode: d.channels.routing }, ids)));
  } catch (e) {
    if (!keysForThisRun(e)) return { ok: false, error: e };
    keysNotice = true;
    try {
      d.onSaved(await d.readSettings());
    } catch (readError) {
      return { ok: false, error: readError };
    }
  }
  return { ok: true, ids, keysForThisRun: keysNotice };
}
