// The compute profile editor's rules, free of React: the four channel cards,
// the provider presets, how the editor is filled when the dialog opens, what
// Save, the routing switch, the channel pickers and the connection test send,
// and what using a discovered model changes. The editor never holds a stored
// key: its key field starts empty and a key is sent only when one was typed.
import type { CaseSummary, ComputeProfileView, SettingsView, TestProfileRequest, UpsertProfilePayload } from "../shared/records";

export type ChannelMode = "saas" | "byok" | "local" | "on_premise";
export type RoutingMode = "unified" | "split";
type Triple = readonly [string, string, string];

/** The values being edited: one stored profile (editingId) or a new one (null). */
export interface EditorValues {
  editingId: string | null;
  name: string;
  mode: string;
  provider: string;
  baseUrl: string;
  vlmModel: string;
  llmModel: string;
  requiresApiKey: boolean;
  /** What the lawyer typed; never a stored key. */
  apiKey: string;
}

const LOCAL_OLLAMA = "http://127.0.0.1:11434/v1";
const LOCAL_LM_STUDIO = "http://127.0.0.1:1234/v1";
const LAN_OLLAMA = "http://192.168.1.100:11434/v1";
const LAN_VLLM = "http://192.168.1.100:8000/v1";
const DASHSCOPE = "https://dashscope.aliyuncs.com/compatible-mode/v1";
/** The hosted gateway when the settings carry no hosted profile; matches the build's default service address. */
export const DEFAULT_HOSTED_GATEWAY = "https://api.kestrelmound.com/v1/llm";
export const ENDPOINTS = {
  localOllama: LOCAL_OLLAMA,
  localLmStudio: LOCAL_LM_STUDIO,
  lanVllm: LAN_VLLM,
  openai: "https://api.openai.com/v1",
  siliconflow: "https://api.siliconflow.cn/v1",
} as const;

export interface ChannelCard {
  id: ChannelMode;
  title: Triple;
  tag: Triple;
  desc: Triple;
  defaultPresetKey: string;
}

export const CHANNEL_CARDS: readonly ChannelCard[] = [
  {
    id: "saas",
    title: ["系统内置算力", "Built-in Cloud AI", "内蔵クラウド AI"],
    tag: ["官方通道", "Zero-Key", "公式チャネル"],
    desc: [
      "开箱即用，直接调用软件内置 API，免去自行申请与维护密钥。",
      "Ready out-of-the-box with built-in gateway — no API key setup needed.",
      "すぐに使える内蔵ゲートウェイ。API キーの取得や管理は不要です。",
    ],
    defaultPresetKey: "saas",
  },
  {
    id: "byok",
    title: ["自带 API（BYOK）", "Own API Key (BYOK)", "自前の API キー（BYOK）"],
    tag: ["自由直连", "Direct", "直接接続"],
    desc: [
      "填入您自己的 DeepSeek、通义千问、硅基流动或 OpenAI 密钥，直连厂商。",
      "Connect directly using your own DeepSeek, Qwen, SiliconFlow, or OpenAI key.",
      "お手持ちの DeepSeek・Qwen・SiliconFlow・OpenAI のキーで各社に直接接続します。",
    ],
    defaultPresetKey: "deepseek",
  },
  {
    id: "local",
    title: ["本机离线模型", "Local Offline Model", "ローカルオフラインモデル"],
    tag: ["绝密不离机", "Air-Gapped", "端末外に出さない"],
    desc: [
      "连接本机 Ollama / LM Studio，零外网传输、免 API Key，支持一键扫描模型。",
      "Run on local Ollama / LM Studio with zero external traffic and 1-click discovery.",
      "この端末の Ollama / LM Studio を使い、外部通信なし・キー不要。モデルをワンクリックで検出します。",
    ],
    defaultPresetKey: "ollama",
  },
  {
    id: "on_premise",
    title: ["局域网本地部署模型", "Intranet LAN Model", "社内 LAN モデル"],
    tag: ["内网共享", "LAN Only", "LAN 限定"],
    desc: [
      "连接局域网内其他主机或内网服务器部署的 Ollama / vLLM 模型，数据不出局域网，多终端共享算力。",
      "Connect to Ollama / vLLM servers inside your office LAN — data stays on-premise.",
      "社内 LAN の Ollama / vLLM サーバーに接続します。データは LAN の外に出ません。",
    ],
    defaultPresetKey: "lan_ollama",
  },
];

export interface ComputePreset {
  key: string;
  label: string;
  name: string;
  mode: ChannelMode;
  provider: string;
  baseUrl: string;
  vlmModel: string;
  llmModel: string;
  requiresApiKey: boolean;
}

const HOSTED_NAME = "kESTRELmOUND 内置算力（免 Key）";

export const COMPUTE_PRESETS: readonly ComputePreset[] = [
  { key: "dashscope_qwen3vl_plus", label: "阿里云百炼 Qwen3-VL-Plus（高精推荐 · BYOK）", name: "阿里云百炼 Qwen3-VL-Plus", mode: "byok", provider: "qwen_dashscope", baseUrl: DASHSCOPE, vlmModel: "qwen3-vl-plus", llmModel: "qwen-plus", requiresApiKey: true },
  { key: "dashscope_qwen_vl_max", label: "阿里云百炼 Qwen-VL-Max（旗舰 · BYOK）", name: "阿里云百炼 Qwen-VL-Max", mode: "byok", provider: "qwen_dashscope", baseUrl: DASHSCOPE, vlmModel: "qwen-vl-max-latest", llmModel: "qwen-plus", requiresApiKey: true },
  { key: "dashscope_qwen3vl_flash", label: "阿里云百炼 Qwen3-VL-Flash（极速低价 · BYOK）", name: "阿里云百炼 Qwen3-VL-Flash", mode: "byok", provider: "qwen_dashscope", baseUrl: DASHSCOPE, vlmModel: "qwen3-vl-flash", llmModel: "qwen-plus", requiresApiKey: true },
  { key: "deepseek", label: "DeepSeek 官方 (BYOK)", name: "DeepSeek 官方（BYOK）", mode: "byok", provider: "deepseek", baseUrl: "https://api.deepseek.com", vlmModel: "deepseek-flash", llmModel: "deepseek-flash", requiresApiKey: true },
  { key: "siliconflow", label: "硅基流动 SiliconFlow (BYOK)", name: "硅基流动 SiliconFlow", mode: "byok", provider: "siliconflow", baseUrl: ENDPOINTS.siliconflow, vlmModel: "Qwen/Qwen2.5-VL-72B-Instruct", llmModel: "deepseek-ai/DeepSeek-V3", requiresApiKey: true },
  { key: "openrouter", label: "OpenRouter (BYOK)", name: "OpenRouter 聚合", mode: "byok", provider: "openrouter", baseUrl: "https://openrouter.ai/api/v1", vlmModel: "google/gemini-2.5-flash", llmModel: "", requiresApiKey: true },
  { key: "openai", label: "OpenAI 官方 (BYOK)", name: "OpenAI 官方", mode: "byok", provider: "openai", baseUrl: ENDPOINTS.openai, vlmModel: "gpt-4o", llmModel: "gpt-4o", requiresApiKey: true },
  { key: "ollama", label: "本机 Ollama（离线免 Key）", name: "本机 Ollama（离线绝密）", mode: "local", provider: "ollama", baseUrl: LOCAL_OLLAMA, vlmModel: "qwen2.5vl:7b", llmModel: "", requiresApiKey: false },
  { key: "lm_studio", label: "本机 LM Studio（离线免 Key）", name: "本机 LM Studio（离线绝密）", mode: "local", provider: "lm_studio", baseUrl: LOCAL_LM_STUDIO, vlmModel: "qwen2.5-vl-7b-instruct", llmModel: "", requiresApiKey: false },
  { key: "lan_ollama", label: "局域网主机 (Ollama)", name: "局域网主机 (Ollama)", mode: "on_premise", provider: "ollama", baseUrl: LAN_OLLAMA, vlmModel: "qwen2.5vl:7b", llmModel: "", requiresApiKey: false },
  { key: "vllm_lan", label: "局域网 GPU 集群 (vLLM / SGLang)", name: "局域网私有集群 (vLLM)", mode: "on_premise", provider: "vllm", baseUrl: LAN_VLLM, vlmModel: "Qwen2.5-VL-72B-Instruct", llmModel: "", requiresApiKey: false },
  { key: "saas", label: HOSTED_NAME, name: HOSTED_NAME, mode: "saas", provider: "saas", baseUrl: DEFAULT_HOSTED_GATEWAY, vlmModel: "km-vision-pro", llmModel: "ve-rarez-edu", requiresApiKey: false },
];

export function presetByKey(key: string): ComputePreset {
  return COMPUTE_PRESETS.find((p) => p.key === key) ?? COMPUTE_PRESETS[3];
}

/** The presets the list offers: the office-network ones only while LAN models are enabled. */
export function visiblePresets(lanEnabled: boolean): ComputePreset[] {
  return COMPUTE_PRESETS.filter((p) => lanEnabled || p.mode !== "on_premise");
}

/** The editor before its first initialisation: the DeepSeek preset as a new profile. */
export const INITIAL_EDITOR: EditorValues = {
  editingId: null,
  name: "DeepSeek 官方（BYOK）",
  mode: "byok",
  provider: "deepseek",
  baseUrl: "https://api.deepseek.com",
  vlmModel: "deepseek-flash",
  llmModel: "",
  requiresApiKey: true,
  apiKey: "",
};

export function editorFromProfile(p: ComputeProfileView): EditorValues {
  return {
    editingId: p.id,
    name: p.name,
    mode: p.mode,
    provider: p.provider,
    baseUrl: p.base_url,
    vlmModel: p.vlm_model,
    llmModel: p.llm_model,
    requiresApiKey: p.requires_api_key,
    apiKey: "",
  };
}

/** A preset as a new profile; the hosted preset takes the gateway of the settings' hosted profile when there is one. */
export function editorFromPreset(preset: ComputePreset, profiles: readonly ComputeProfileView[] = []): EditorValues {
  const hosted = preset.mode === "saas" ? profiles.find((p) => p.mode === "saas")?.base_url : undefined;
  return {
    editingId: null,
    name: preset.name,
    mode: preset.mode,
    provider: preset.provider,
    baseUrl: hosted || preset.baseUrl,
    vlmModel: preset.vlmModel,
    llmModel: preset.llmModel,
    requiresApiKey: preset.requiresApiKey,
    apiKey: "",
  };
}

/** The channel a case's security level wants. */
export function wantedModeForLevel(level: string | null | undefined): ChannelMode {
  if (level === "saas") return "saas";
  if (level === "local_only") return "local";
  if (level === "on_premise") return "on_premise";
  return "byok";
}

export interface EditorInit {
  editor: EditorValues;
  /** Whether what was loaded needs a key (the dialog then focuses the key field). */
  needsKey: boolean;
  /** The preset loaded as a new profile, when no stored profile fitted. */
  presetKey: string | null;
}

/**
 * The editor when the dialog opens: the active profile (else the first);
 * opened for a case's compute, the first profile of the channel the case's
 * security level wants, else that channel's default preset as a new profile.
 */
export function initEditor(
  view: SettingsView,
  previous: EditorValues,
  focus: { focusCaseCompute: boolean; activeCase: Pick<CaseSummary, "security_level"> | null },
): EditorInit {
  const profiles = view.profiles;
  let candidate: ComputeProfileView | null = profiles.find((p) => p.id === view.active_profile_id) ?? profiles[0] ?? null;
  if (focus.focusCaseCompute && focus.activeCase) {
    const wanted = wantedModeForLevel(focus.activeCase.security_level);
    if (!candidate || candidate.mode !== wanted) {
      candidate = profiles.find((p) => p.mode === wanted) ?? null;
      if (!candidate) {
        const card = CHANNEL_CARDS.find((c) => c.id === wanted)!;
        const preset = presetByKey(card.defaultPresetKey);
        return { editor: editorFromPreset(preset, profiles), needsKey: preset.requiresApiKey, presetKey: preset.key };
      }
    }
  }
  if (candidate) return { editor: editorFromProfile(candidate), needsKey: candidate.requires_api_key, presetKey: null };
  return {
    editor: { ...previous, editingId: null, vlmModel: view.model, llmModel: view.llm_model ?? "", baseUrl: view.base_url, apiKey: "" },
    needsKey: previous.requiresApiKey,
    presetKey: null,
  };
}

/** Whether the profile is ready to use: it needs no key, or one is saved. */
export function profileReady(p: Pick<ComputeProfileView, "requires_api_key" | "has_api_key" | "mode">): boolean {
  return p.mode === "saas" || !p.requires_api_key || p.has_api_key;
}

/** The key state line of a profile card. */
export function keyStateLabel(p: Pick<ComputeProfileView, "requires_api_key" | "has_api_key" | "mode">): Triple {
  if (p.has_api_key) return ["已配 Key", "Key Saved", "キー保存済み"];
  if (p.requires_api_key && p.mode !== "saas") return ["待填 Key", "Needs Key", "キー未入力"];
  return ["免 Key", "Key-Free", "キー不要"];
}

export type ScopeBadge = { label: Triple; tone: "green" | "blue" | "indigo" | "red" };

/** The network-scope badge; an unknown scope is drawn as public. */
export function scopeBadge(scope: string): ScopeBadge {
  if (scope === "loopback") return { label: ["本机离线", "Localhost", "ローカル"], tone: "green" };
  if (scope === "private") return { label: ["私有内网", "Private LAN", "社内 LAN"], tone: "blue" };
  if (scope === "invalid") return { label: ["地址无效", "Invalid URL", "無効な URL"], tone: "red" };
  return { label: ["云端 API", "Cloud API", "クラウド API"], tone: "indigo" };
}

/** The profile name Save stores: the trimmed name, else the provider followed by " 方案". */
export function storedName(e: Pick<EditorValues, "name" | "provider">): string {
  return e.name.trim() || `${e.provider} 方案`;
}

/** The key as sent: trimmed, and only when the lawyer typed one that is no masked form. */
export function typedKey(key: string): string | undefined {
  const k = key.trim();
  return k && !k.includes("••••") ? k : undefined;
}

export interface Channels {
  routing: RoutingMode;
  vlmChannel: string;
  llmChannel: string;
}

/** The profile part of Save: the editor's values, activated unless it is a non-VLM channel in split mode. */
export function upsertPayload(e: EditorValues, ch: Channels): UpsertProfilePayload {
  const payload: UpsertProfilePayload = {
    id: e.editingId,
    name: storedName(e),
    mode: e.mode,
    provider: e.provider,
    base_url: e.baseUrl.trim(),
    vlm_model: e.vlmModel.trim(),
    llm_model: e.llmModel.trim(),
    requires_api_key: e.requiresApiKey,
    activate: ch.routing !== "split" || e.editingId === null || e.editingId === ch.vlmChannel,
  };
  const key = typedKey(e.apiKey);
  if (key !== undefined) payload.api_key = key;
  return payload;
}

/** The active and LLM channel ids Save sends after the profile was stored. */
export function idsAfterUpsert(e: Pick<EditorValues, "editingId">, ch: Channels, answer: Pick<SettingsView, "active_profile_id">): { activeId: string; llmId: string } {
  const activeId = ch.routing === "split" && e.editingId && ch.vlmChannel ? ch.vlmChannel : answer.active_profile_id;
  const llmId = ch.routing === "split" ? ch.llmChannel || activeId : "";
  return { activeId, llmId };
}

/** The two channel ids the routing switch stores. */
export function routingSwitchIds(view: Pick<SettingsView, "active_profile_id" | "profiles">, ch: Pick<Channels, "vlmChannel" | "llmChannel">): { vlmId: string; llmId: string } {
  const vlmId = ch.vlmChannel || view.active_profile_id || view.profiles[0]?.id || "";
  const llmId = ch.llmChannel || view.profiles.find((p) => p.provider === "deepseek")?.id || vlmId;
  return { vlmId, llmId };
}

/** The settings patch of the routing switch. */
export function routingPatch(mode: RoutingMode, ids: { vlmId: string; llmId: string }) {
  return { compute_routing_mode: mode, active_profile_id: ids.vlmId, llm_profile_id: mode === "split" ? ids.llmId : "" };
}

/** A channel picker's option: "{name} ({model}) · Ready|Needs Key". */
export function pickerOption(p: ComputeProfileView, channel: "vlm" | "llm"): { name: string; model: string; ready: boolean } {
  const model = channel === "vlm" ? p.vlm_model : p.llm_model.trim() || p.vlm_model;
  return { name: p.name, model, ready: profileReady(p) };
}

/** The connection test's request: the stored key of the profile is used when no key was typed. */
export function testRequest(e: EditorValues, testVision: boolean): TestProfileRequest {
  const req: TestProfileRequest = {
    profile_id: e.editingId,
    base_url: e.baseUrl.trim(),
    vlm_model: e.vlmModel.trim(),
    test_vision: testVision,
  };
  const key = typedKey(e.apiKey);
  if (key !== undefined) req.api_key = key;
  const llm = e.llmModel.trim();
  if (llm) req.llm_model = llm;
  return req;
}

const LOCAL_PROVIDERS = new Set(["ollama", "lm_studio", "vllm"]);

/** The editor after a discovered model was chosen for one of the two model fields. */
export function applyDiscoveredModel(e: EditorValues, endpoint: { base_url: string; provider: string }, modelId: string, field: "vlm" | "llm"): EditorValues {
  const next: EditorValues = { ...e, baseUrl: endpoint.base_url };
  if (LOCAL_PROVIDERS.has(endpoint.provider)) {
    next.provider = endpoint.provider;
    next.mode = "local";
    next.requiresApiKey = false;
  }
  if (field === "vlm") next.vlmModel = modelId;
  else next.llmModel = modelId;
  return next;
}

/** The compact form's local model choice ("provider::model"). */
export function applyLocalChoice(e: EditorValues, value: string): EditorValues {
  const [provider, model] = value.split("::");
  return {
    ...e,
    mode: "local",
    provider,
    baseUrl: provider === "lm_studio" ? LOCAL_LM_STUDIO : LOCAL_OLLAMA,
    vlmModel: model ?? "",
    requiresApiKey: false,
  };
}

/** The compact form's BYOK providers, each loading the first BYOK preset of that provider. */
export const BYOK_PROVIDERS: readonly { provider: string; label: Triple }[] = [
  { provider: "qwen_dashscope", label: ["阿里云百炼 Qwen3-VL-Plus", "Alibaba Bailian Qwen3-VL", "Alibaba Bailian Qwen3-VL"] },
  { provider: "deepseek", label: ["DeepSeek", "DeepSeek", "DeepSeek"] },
  { provider: "siliconflow", label: ["硅基流动 SiliconFlow", "SiliconFlow", "SiliconFlow"] },
  { provider: "openai", label: ["OpenAI", "OpenAI", "OpenAI"] },
  { provider: "openrouter", label: ["OpenRouter", "OpenRouter", "OpenRouter"] },
];

export function byokPresetFor(provider: string): ComputePreset {
  return COMPUTE_PRESETS.find((p) => p.mode === "byok" && p.provider === provider) ?? presetByKey("deepseek");
}

/** Where a channel card click leads: the LAN notice, the first stored profile of that mode, or the card's preset. */
export function channelClick(mode: ChannelMode, profiles: readonly ComputeProfileView[], lanEnabled: boolean):
  | { kind: "lan_locked" }
  | { kind: "profile"; profile: ComputeProfileView }
  | { kind: "preset"; preset: ComputePreset } {
  if (mode === "on_premise" && !lanEnabled) return { kind: "lan_locked" };
  const profile = profiles.find((p) => p.mode === mode);
  if (profile) return { kind: "profile", profile };
  return { kind: "preset", preset: presetByKey(CHANNEL_CARDS.find((c) => c.id === mode)!.defaultPresetKey) };
}

/** Whether a profile card offers deletion: never the hosted profile, never the last one. */
export function canDelete(p: Pick<ComputeProfileView, "mode">, count: number): boolean {
  return count > 1 && p.mode !== "saas";
}

/** Whether a profile is in use: a channel in split mode, else the active profile. */
export function profileInUse(id: string, activeId: string, ch: Channels): boolean {
  return ch.routing === "split" ? id === ch.vlmChannel || id === ch.llmChannel : id === activeId;
}

/** "12.3G" for a model's size in MiB, one decimal of GiB. */
export function modelSizeLabel(sizeMb: number | null): string {
  return sizeMb === null || sizeMb <= 0 ? "" : `(${(sizeMb / 1024).toFixed(1)}G)`;
}
