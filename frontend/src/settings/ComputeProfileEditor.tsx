// The compute part of the settings dialog: the channel cards, the compact
// form, the presets, the split between a vision and a chat channel, the saved
// profiles and the full profile editor with its connection test, and the
// discovery of models served on this machine. Its state lives in one hook the
// dialog owns, so Save can store the edited profile. Keys are typed into an
// empty field and shown only in their masked form.
import { Cpu, Eye, Globe, Loader2, Lock, Server, Trash2, Wifi } from "lucide-react";
import { useRef, useState, type RefObject } from "react";
import { backend } from "../shared/client";
import { useLanguage } from "../shared/language";
import { prefs } from "../shared/prefs";
import type { ComputeProfileView, LocalModelDiscovery, ProfileTestResult, SettingsView } from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";
import { inputClass } from "../shared/ui/formStyles";
import {
  applyDiscoveredModel, applyLocalChoice, BYOK_PROVIDERS, byokPresetFor, canDelete, channelClick, CHANNEL_CARDS, editorFromPreset,
  editorFromProfile, ENDPOINTS, INITIAL_EDITOR, keyStateLabel, modelSizeLabel, pickerOption, profileInUse, routingPatch, routingSwitchIds,
  scopeBadge, testRequest, visiblePresets, type ChannelMode, type Channels, type ComputePreset, type EditorValues, type RoutingMode,
} from "./computeLogic";

/** A message of the compute tab in the three languages; `error` draws it as a failure. */
export type Info = { zh: string; en: string; ja: string; error?: boolean } | null;
export const info = (zh: string, en: string, ja: string): Info => ({ zh, en, ja });
export const failInfo = (zh: string, en: string, ja: string): Info => ({ zh, en, ja, error: true });

export interface ComputeEditorState {
  editor: EditorValues;
  setEditor: (f: (e: EditorValues) => EditorValues) => void;
  channels: Channels;
  setChannels: (f: (c: Channels) => Channels) => void;
  testResult: ProfileTestResult | null;
  setTestResult: (r: ProfileTestResult | null) => void;
  discovery: LocalModelDiscovery | null;
  setDiscovery: (d: LocalModelDiscovery | null) => void;
  presetsOpen: boolean;
  setPresetsOpen: (o: boolean) => void;
  keyRef: RefObject<HTMLInputElement | null>;
  editorRef: RefObject<HTMLDivElement | null>;
}

export function useComputeEditorState(): ComputeEditorState {
  const [editor, setEditorState] = useState<EditorValues>(INITIAL_EDITOR);
  const [channels, setChannelsState] = useState<Channels>({ routing: "unified", vlmChannel: "", llmChannel: "" });
  const [testResult, setTestResult] = useState<ProfileTestResult | null>(null);
  const [discovery, setDiscovery] = useState<LocalModelDiscovery | null>(null);
  const [presetsOpen, setPresetsOpen] = useState(false);
  const keyRef = useRef<HTMLInputElement>(null);
  const editorRef = useRef<HTMLDivElement>(null);
  return {
    editor, setEditor: (f) => setEditorState(f), channels, setChannels: (f) => setChannelsState(f), testResult, setTestResult,
    discovery, setDiscovery, presetsOpen, setPresetsOpen, keyRef, editorRef,
  };
}

export interface ComputeSectionProps {
  state: ComputeEditorState;
  view: SettingsView;
  advanced: boolean;
  onSaved: (v: SettingsView) => void;
  setInfo: (i: Info) => void;
}

const chip = "rounded-full border border-[var(--km-border-strong)] px-2.5 py-1 text-xs hover:bg-[var(--km-accent-soft)] disabled:opacity-50";
const smallBtn = "inline-flex items-center gap-1 rounded-md border border-[var(--km-border-strong)] px-2 py-1 text-xs hover:bg-[var(--km-accent-soft)] disabled:opacity-50";
const TONE: Record<string, string> = {
  green: "bg-emerald-100 text-emerald-800 dark:bg-emerald-900/40 dark:text-emerald-200",
  blue: "bg-sky-100 text-sky-800 dark:bg-sky-900/40 dark:text-sky-200",
  indigo: "bg-indigo-100 text-indigo-800 dark:bg-indigo-900/40 dark:text-indigo-200",
  red: "bg-rose-100 text-rose-800 dark:bg-rose-900/40 dark:text-rose-200",
};
const CARD_ICON: Record<ChannelMode, typeof Cpu> = { saas: Globe, byok: Server, local: Cpu, on_premise: Wifi };

/** The actions of the editor that reach the back end or change what is loaded. */
function useActions(p: ComputeSectionProps) {
  const { state: s, view } = p;
  const [testing, setTesting] = useState(false);
  const [discovering, setDiscovering] = useState(false);
  const [lanEnabled, setLanEnabled] = useState(() => prefs.enterpriseFirmEnabled());
  const [lanNotice, setLanNotice] = useState(false);

  const loadProfile = (profile: ComputeProfileView) => {
    s.setEditor(() => editorFromProfile(profile));
    s.setTestResult(null);
  };
  const loadPreset = (preset: ComputePreset) => {
    s.setEditor(() => editorFromPreset(preset, view.profiles));
    s.setTestResult(null);
    s.setPresetsOpen(false);
    p.setInfo(
      info(
        `已载入模板「${preset.label}」，请核对参数（需要时填写 Key）后点击底部「保存配置」。`,
        `Loaded template "${preset.label}". Check the values (add a key if needed), then click Save Settings.`,
        `テンプレート「${preset.label}」を読み込みました。内容を確認し（必要ならキーを入力）、「設定を保存」を押してください。`,
      ),
    );
  };
  const selectProfile = (profile: ComputeProfileView) => {
    loadProfile(profile);
    p.setInfo(null);
    if (s.channels.routing === "split") {
      p.setInfo(
        info(
          `已载入「${profile.name}」参数至下方编辑框（双通道指派保持不变，填好 Key 后点击底部保存即可）`,
          `Loaded "${profile.name}" into the editor below (channel assignment unchanged; add the key and click Save).`,
          `「${profile.name}」を下の編集欄に読み込みました（チャネル割り当ては変わりません。キーを入力して保存してください）`,
        ),
      );
      return;
    }
    backend
      .selectModelProfile(profile.id)
      .then((v) => {
        s.setChannels((c) => ({ ...c, vlmChannel: v.active_profile_id }));
        p.onSaved(v);
        p.setInfo(info(`已切换当前默认算力方案为「${profile.name}」`, `Default compute profile is now "${profile.name}"`, `既定の計算プロファイルを「${profile.name}」に切り替えました`));
      })
      .catch((e) => p.setInfo(failInfo(`切换方案失败：${failureText(e)}`, `Switching profile failed: ${failureText(e)}`, `プロファイルの切り替えに失敗しました：${failureText(e)}`)));
  };
  const clickCard = (mode: ChannelMode) => {
    const r = channelClick(mode, view.profiles, lanEnabled);
    if (r.kind === "lan_locked") return setLanNotice(true);
    setLanNotice(false);
    if (r.kind === "profile") selectProfile(r.profile);
    else loadPreset(r.preset);
  };
  const enableLan = () => {
    prefs.setEnterpriseFirmEnabled(true);
    setLanEnabled(true);
    setLanNotice(false);
    p.setInfo(
      info(
        "已开启「局域网本地部署模型」，现可配置局域网内其他主机或内网服务器模型。",
        "Intranet LAN models enabled: you can now configure models on other hosts or servers of your office network.",
        "「社内 LAN モデル」を有効にしました。LAN 内の他のホストやサーバーのモデルを設定できます。",
      ),
    );
  };
  const deleteProfile = (profile: ComputeProfileView) => {
    backend
      .deleteModelProfile(profile.id)
      .then((v) => {
        p.onSaved(v);
        s.setChannels((c) => ({ ...c, vlmChannel: v.active_profile_id }));
        const next = v.profiles.find((x) => x.id === v.active_profile_id) ?? v.profiles[0];
        if (next) loadProfile(next);
        p.setInfo(info("已删除该算力方案", "Profile deleted", "プロファイルを削除しました"));
      })
      .catch((e) => p.setInfo(failInfo(`删除失败：${failureText(e)}`, `Delete failed: ${failureText(e)}`, `削除に失敗しました：${failureText(e)}`)));
  };
  const switchRouting = (mode: RoutingMode) => {
    const ids = routingSwitchIds(view, s.channels);
    s.setChannels(() => ({ routing: mode, vlmChannel: ids.vlmId, llmChannel: ids.llmId }));
    backend
      .updateSettings(routingPatch(mode, ids))
      .then(p.onSaved)
      .catch((e) => p.setInfo(failInfo(`切换任务分配模式失败：${failureText(e)}`, `Switching the assignment mode failed: ${failureText(e)}`, `割り当て方式の切り替えに失敗しました：${failureText(e)}`)));
  };
  const pickChannel = (channel: "vlm" | "llm", id: string) => {
    const vlm = channel === "vlm" ? id : s.channels.vlmChannel;
    const llm = channel === "llm" ? id : s.channels.llmChannel;
    s.setChannels((c) => ({ ...c, vlmChannel: vlm, llmChannel: llm }));
    const picked = view.profiles.find((x) => x.id === id);
    if (picked) loadProfile(picked);
    backend
      .updateSettings({ compute_routing_mode: "split", active_profile_id: vlm, llm_profile_id: llm })
      .then(p.onSaved)
      .catch((e) => p.setInfo(failInfo(`保存通道分配失败：${failureText(e)}`, `Saving the channel assignment failed: ${failureText(e)}`, `チャネル割り当ての保存に失敗しました：${failureText(e)}`)));
  };
  const editKey = (id: string) => {
    const picked = view.profiles.find((x) => x.id === id);
    if (picked) loadProfile(picked);
    setTimeout(() => s.keyRef.current?.focus(), 40);
  };
  const runTest = (vision: boolean) => {
    if (testing) return;
    s.setTestResult(null);
    p.setInfo(null);
    setTesting(true);
    backend
      .testModelProfile(testRequest(s.editor, vision))
      .then((r) => s.setTestResult(r))
      .catch((e) => p.setInfo(failInfo(`联通测试异常：${failureText(e)}`, `Connection test error: ${failureText(e)}`, `接続テストのエラー：${failureText(e)}`)))
      .finally(() => setTesting(false));
  };
  const discover = () => {
    if (discovering) return;
    p.setInfo(null);
    setDiscovering(true);
    const url = s.editor.baseUrl.trim();
    backend
      .discoverLocalModels(url || null, s.editor.editingId)
      .then((d) => s.setDiscovery(d))
      .catch((e) => p.setInfo(failInfo(`本机模型探测失败：${failureText(e)}`, `Local model discovery failed: ${failureText(e)}`, `ローカルモデルの検出に失敗しました：${failureText(e)}`)))
      .finally(() => setDiscovering(false));
  };
  const pickModel = (endpoint: { base_url: string; provider: string }, id: string, field: "vlm" | "llm") => {
    s.setEditor((e) => applyDiscoveredModel(e, endpoint, id, field));
    s.setTestResult(null);
    p.setInfo(
      field === "vlm"
        ? info(`已将「${id}」填入视觉解析模型 (VLM)`, `Put "${id}" into the vision model (VLM)`, `「${id}」を視覚モデル (VLM) に入力しました`)
        : info(`已将「${id}」填入文本推理模型 (LLM)`, `Put "${id}" into the text model (LLM)`, `「${id}」をテキストモデル (LLM) に入力しました`),
    );
  };
  return {
    testing, discovering, lanEnabled, lanNotice, clickCard, enableLan, selectProfile, deleteProfile, switchRouting, pickChannel, editKey,
    runTest, discover, pickModel, loadPreset,
  };
}

type Actions = ReturnType<typeof useActions>;

/** The channel section: cards, compact form or presets, routing, profile cards and discovery. */
export function ComputeChannelSection(p: ComputeSectionProps & { actions: Actions; visionProbe: boolean }) {
  const { tr } = useLanguage();
  const { state: s, view, advanced, actions: a } = p;
  const e = s.editor;
  const edited = view.profiles.find((x) => x.id === e.editingId) ?? null;
  const routing = s.channels.routing;
  return (
    <section className="space-y-3" id="km-compute-channels">
      <div className="flex flex-wrap items-center gap-2">
        <h3 className="text-sm font-semibold">{tr("选择模型接入方式（4 种途径）", "Choose Model Compute Channel (4 Modes)", "モデル接続方式の選択（4 種類）")}</h3>
        <button
          type="button" className={`${smallBtn} ml-auto`} onClick={a.discover} disabled={a.discovering} id="km-discover-models"
          title={tr("扫描本机 11434 (Ollama) / 1234 (LM Studio) / 8000 (vLLM) 已安装模型", "Scan local ports 11434 (Ollama) / 1234 (LM Studio) / 8000 (vLLM)", "ローカルの 11434 (Ollama) / 1234 (LM Studio) / 8000 (vLLM) をスキャン")}
        >
          {a.discovering && <Loader2 size={12} className="animate-spin" aria-hidden="true" />}
          {tr("探测本机模型", "Discover Local Models", "ローカルモデルを検出")}
        </button>
        {advanced && (
          <button type="button" className={smallBtn} aria-pressed={s.presetsOpen} onClick={() => s.setPresetsOpen(!s.presetsOpen)} id="km-presets-toggle">
            {tr("更多厂商模板", "Provider Presets", "プロバイダーのテンプレート")}
          </button>
        )}
      </div>
      <div className="grid grid-cols-1 gap-2 sm:grid-cols-2 lg:grid-cols-4">
        {CHANNEL_CARDS.map((c) => {
          const Icon = CARD_ICON[c.id];
          const locked = c.id === "on_premise" && !a.lanEnabled;
          const selected = e.mode === c.id;
          return (
            <button
              key={c.id} type="button" onClick={() => a.clickCard(c.id)} aria-pressed={selected} data-channel={c.id}
              className={`rounded-lg border p-2.5 text-left text-xs ${selected ? "border-[var(--km-accent)] bg-[var(--km-accent-soft)]" : "border-[var(--km-border)]"} ${locked ? "opacity-50" : ""}`}
            >
              <div className="flex items-center gap-1.5 font-semibold">
                {locked ? <Lock size={14} aria-hidden="true" /> : <Icon size={14} aria-hidden="true" />}
                <span>{tr(...c.title)}</span>
                <span className="ml-auto rounded bg-[var(--km-sidebar)] px-1 text-[10px] font-normal">{tr(...c.tag)}</span>
              </div>
              <p className="mt-1 text-[var(--km-text-secondary)]">{tr(...c.desc)}</p>
            </button>
          );
        })}
      </div>
      {a.lanNotice && (
        <div className="flex items-center gap-2 rounded-md border border-amber-300 bg-amber-50 px-3 py-2 text-xs text-amber-900 dark:bg-amber-950/30 dark:text-amber-100" id="km-lan-notice">
          <span>{tr("局域网本地部署模型当前已锁定，开启后可连接局域网内其他主机 Ollama 或内网 GPU 集群。", "LAN On-Premise mode is locked. Enable it to connect to office LAN Ollama or vLLM servers.", "社内 LAN モデルはロック中です。有効にすると LAN 内の Ollama や GPU クラスターに接続できます。")}</span>
          <button type="button" className={`${smallBtn} ml-auto`} onClick={a.enableLan}>{tr("开启局域网模型", "Enable LAN Mode", "LAN モデルを有効化")}</button>
        </div>
      )}
      {!advanced && <CompactForm {...p} edited={edited} />}
      {advanced && s.presetsOpen && (
        <div className="space-y-2" id="km-preset-list">
          <p className="text-xs text-[var(--km-text-secondary)]">{tr("选择厂商或本地推理模板（点击载入表单，填写后点击底部「保存配置」即可新增）：", "Select a provider or local engine template (loads into form below; click Save to add):", "プロバイダーまたはローカル推論のテンプレートを選択（下のフォームに読み込み、「設定を保存」で追加）：")}</p>
          <div className="flex flex-wrap gap-1.5">
            {visiblePresets(a.lanEnabled).map((preset) => (
              <button key={preset.key} type="button" className={chip} onClick={() => a.loadPreset(preset)} data-preset={preset.key}>{preset.label}</button>
            ))}
          </div>
        </div>
      )}
      {advanced && (
        <div className="space-y-2 rounded-lg border border-[var(--km-border)] p-3" id="km-routing-box">
          <div className="text-xs font-semibold">{tr("接口任务分配方式", "API Task Assignment Mode", "API タスクの割り当て方式")}</div>
          <p className="text-xs text-[var(--km-text-secondary)]">{tr("可让单套 API 负责全部任务，也可拆分为「扫描转写用百炼 Qwen3-VL + 对话分析用 DeepSeek」双通道。", "Use one unified API for everything, or split VLM scan transcription (e.g. Qwen3-VL) and Chat/Analysis (e.g. DeepSeek).", "1 つの API ですべてを処理するか、スキャンの文字起こし（例：Qwen3-VL）と対話・分析（例：DeepSeek）に分けられます。")}</p>
          <div className="inline-flex overflow-hidden rounded-md border border-[var(--km-border-strong)] text-xs" role="group">
            {(["unified", "split"] as const).map((m) => (
              <button key={m} type="button" aria-pressed={routing === m} data-routing={m} onClick={() => a.switchRouting(m)} className={`px-3 py-1 ${routing === m ? "bg-[var(--km-accent)] text-white" : ""}`}>
                {m === "unified" ? tr("单接口负责全部", "Single Unified API", "単一 API ですべて") : tr("拆分 VLM 转写 + 对话通道", "Split VLM + Chat APIs", "VLM 文字起こしと対話チャネルを分割")}
              </button>
            ))}
          </div>
          {routing === "split" &&
            (["vlm", "llm"] as const).map((ch) => (
              <label key={ch} className="flex flex-wrap items-center gap-2 text-xs">
                <span className="w-64">{ch === "vlm" ? tr("① 扫描件 / 图片视觉转写（VLM）", "① Scan & Image Transcription (VLM)", "① スキャン・画像の視覚文字起こし（VLM）") : tr("② 右侧对话 · 概览 · 拆包 · 翻译（LLM）", "② Chat · Overview · Split · Translate (LLM)", "② 対話 · 概要 · 分割 · 翻訳（LLM）")}</span>
                <select
                  className={`${inputClass} w-auto min-w-64`} value={ch === "vlm" ? s.channels.vlmChannel : s.channels.llmChannel}
                  onChange={(ev) => a.pickChannel(ch, ev.target.value)} data-picker={ch}
                >
                  {view.profiles.map((x) => {
                    const o = pickerOption(x, ch);
                    return <option key={x.id} value={x.id}>{`${o.name} (${o.model}) · ${o.ready ? tr("就绪", "Ready", "準備完了") : tr("待填Key", "Needs Key", "キー未入力")}`}</option>;
                  })}
                </select>
                <button type="button" className="text-[var(--km-accent)] underline" onClick={() => a.editKey(ch === "vlm" ? s.channels.vlmChannel : s.channels.llmChannel)}>{tr("编辑此通道 Key", "Edit Key", "このチャネルのキーを編集")}</button>
              </label>
            ))}
        </div>
      )}
      {advanced && (
        <div className="grid grid-cols-1 gap-2 sm:grid-cols-2" id="km-profile-cards">
          {view.profiles.map((x) => {
            const badge = scopeBadge(x.network_scope);
            const inUse = profileInUse(x.id, view.active_profile_id, s.channels);
            const llm = x.llm_model && x.llm_model !== x.vlm_model ? ` · LLM: ${x.llm_model}` : "";
            return (
              <div
                key={x.id} role="button" tabIndex={0} data-profile={x.id} onClick={() => a.selectProfile(x)} onKeyDown={(ev) => ev.key === "Enter" && a.selectProfile(x)}
                className={`cursor-pointer rounded-lg border p-2 text-xs ${x.id === e.editingId ? "border-[var(--km-accent)] ring-2 ring-[var(--km-accent-soft)]" : "border-[var(--km-border)]"}`}
              >
                <div className="flex items-center gap-1.5">
                  <span className={`h-2 w-2 rounded-full ${inUse ? "bg-emerald-500" : "bg-slate-300"}`} aria-hidden="true" />
                  <span className="font-semibold" data-user-text="">{x.name}</span>
                  {routing === "split" ? (
                    <>
                      {x.id === s.channels.vlmChannel && <span className="rounded bg-[var(--km-sidebar)] px-1">VLM</span>}
                      {x.id === s.channels.llmChannel && <span className="rounded bg-[var(--km-sidebar)] px-1">{tr("对话", "Chat", "対話")}</span>}
                    </>
                  ) : (
                    x.id === view.active_profile_id && <span className="rounded bg-[var(--km-sidebar)] px-1">{tr("默认", "Active", "既定")}</span>
                  )}
                  <span className={`rounded px-1 ${TONE[badge.tone]}`}>{tr(...badge.label)}</span>
                  {canDelete(x, view.profiles.length) && (
                    <button
                      type="button" className="ml-auto text-[var(--km-text-muted)] hover:text-rose-600" title={tr("删除方案", "Delete profile", "プロファイルを削除")} aria-label={tr("删除方案", "Delete profile", "プロファイルを削除")}
                      onClick={(ev) => { ev.stopPropagation(); a.deleteProfile(x); }} data-delete={x.id}
                    >
                      <Trash2 size={13} aria-hidden="true" />
                    </button>
                  )}
                </div>
                <div className="mt-1 text-[var(--km-text-secondary)]">{`VLM: ${x.vlm_model}${llm}`}</div>
                <div className="mt-0.5 flex gap-2 text-[var(--km-text-muted)]">
                  <span className="truncate font-mono">{x.base_url}</span>
                  <span className="shrink-0" data-key-state={x.id}>{tr(...keyStateLabel(x))}{x.has_api_key ? ` (${x.api_key_masked})` : ""}</span>
                </div>
              </div>
            );
          })}
        </div>
      )}
      {s.discovery && (
        <div className="rounded-lg border border-[var(--km-border)] p-3 text-xs" id="km-discovery">
          <div className="flex items-center">
            <span className="font-semibold">{tr("本机 / 自定义端点模型探测结果", "Discovered Local / Endpoint Models", "ローカル / カスタムエンドポイントの検出結果")}</span>
            <button type="button" className="ml-auto underline" onClick={() => s.setDiscovery(null)}>{tr("收起", "Hide", "閉じる")}</button>
          </div>
          {s.discovery.endpoints.map((ep) => (
            <div key={ep.base_url} className="mt-2">
              <div>
                {`${ep.label} (${ep.base_url}) `}
                {ep.reachable
                  ? tr(`在线 · ${ep.models.length} 个模型 (${ep.elapsed_ms}ms)`, `Online · ${ep.models.length} models (${ep.elapsed_ms}ms)`, `オンライン · ${ep.models.length} 個のモデル (${ep.elapsed_ms}ms)`)
                  : tr("未检测到运行中服务", "Not running", "稼働中のサービスなし")}
              </div>
              {ep.reachable && (
                <div className="mt-1 flex flex-wrap gap-1">
                  {ep.models.slice(0, 16).map((m) => (
                    <span key={m.id} className="inline-flex items-center gap-1 rounded border border-[var(--km-border)] px-1.5 py-0.5">
                      {m.is_vision_hint && <Eye size={11} aria-label="Vision Multimodal" />}
                      <span className="font-mono">{m.id}</span>
                      <span>{modelSizeLabel(m.size_mb)}</span>
                      <button type="button" className="underline" onClick={() => a.pickModel(ep, m.id, "vlm")}>VLM</button>
                      <button type="button" className="underline" onClick={() => a.pickModel(ep, m.id, "llm")}>LLM</button>
                    </span>
                  ))}
                </div>
              )}
            </div>
          ))}
        </div>
      )}
    </section>
  );
}

/** The short form outside advanced mode, shaped by the chosen channel. */
function CompactForm(p: ComputeSectionProps & { actions: Actions; edited: ComputeProfileView | null; visionProbe: boolean }) {
  const { tr } = useLanguage();
  const { state: s, actions: a, edited } = p;
  const e = s.editor;
  return (
    <div className="space-y-2 rounded-lg border border-[var(--km-border)] p-3 text-xs" id="km-compact-form">
      {e.mode === "saas" && <p>{tr("官方内置算力已就绪 · 自动按地域就近调度，无需配置 API Key", "Built-in Cloud AI ready · Geo-routed automatically, zero API key needed", "内蔵クラウド AI の準備完了 · 地域に応じて自動で振り分け、API キーは不要")}</p>}
      {e.mode === "byok" && (
        <div className="flex flex-wrap items-end gap-2">
          <label className="flex flex-col gap-1">
            <span>{tr("云端模型服务商", "Cloud Provider", "クラウドプロバイダー")}</span>
            <select className={`${inputClass} w-auto`} value={e.provider} onChange={(ev) => a.loadPreset(byokPresetFor(ev.target.value))} id="km-byok-provider">
              {BYOK_PROVIDERS.map((b) => <option key={b.provider} value={b.provider}>{tr(...b.label)}</option>)}
            </select>
          </label>
          <KeyField {...p} edited={edited} compact />
          <button type="button" className={smallBtn} onClick={() => a.runTest(p.visionProbe)} disabled={a.testing}>
            {a.testing ? tr("检测中…", "Testing…", "確認中…") : tr("测试", "Test", "テスト")}
          </button>
        </div>
      )}
      {e.mode === "on_premise" && (
        <div className="grid grid-cols-2 gap-2">
          <label className="flex flex-col gap-1">
            <span>{tr("局域网内网服务地址", "LAN Endpoint URL", "LAN エンドポイント URL")}</span>
            <input className={`${inputClass} font-mono`} value={e.baseUrl} placeholder={ENDPOINTS.lanVllm} onChange={(ev) => s.setEditor((x) => ({ ...x, baseUrl: ev.target.value }))} />
          </label>
          <label className="flex flex-col gap-1">
            <span>{tr("内网视觉模型名称", "LAN Model Name", "LAN 視覚モデル名")}</span>
            <input className={inputClass} value={e.vlmModel} placeholder="Qwen2.5-VL-72B-Instruct" onChange={(ev) => s.setEditor((x) => ({ ...x, vlmModel: ev.target.value }))} />
          </label>
        </div>
      )}
      <label className="flex flex-wrap items-center gap-2">
        <span>{tr("本机离线模型选择（Ollama / LM Studio）", "Local Offline Model Selector (Ollama / LM Studio)", "ローカルオフラインモデルの選択（Ollama / LM Studio）")}</span>
        <select
          className={`${inputClass} w-auto`} disabled={e.mode !== "local"} value={e.mode === "local" ? `${e.provider}::${e.vlmModel}` : ""}
          onChange={(ev) => s.setEditor((x) => applyLocalChoice(x, ev.target.value))}
        >
          {e.mode !== "local" ? (
            <option value="">{tr("点击上方「本机离线模型」卡片后可在此选择", "Select 'Local Offline Model' above to choose", "上の「ローカルオフラインモデル」を選ぶとここで選択できます")}</option>
          ) : (
            [`ollama::${e.vlmModel || "qwen2.5vl:7b"}`, "ollama::qwen2.5vl:7b", "lm_studio::qwen2.5-vl-7b-instruct"]
              .filter((v, i, all) => all.indexOf(v) === i)
              .map((v) => <option key={v} value={v}>{`${v.startsWith("lm_studio") ? "LM Studio" : "Ollama"} · ${v.split("::")[1]}`}</option>)
          )}
        </select>
      </label>
      {s.testResult && (
        <p className={s.testResult.ok ? "text-emerald-700" : "text-rose-700"} id="km-test-line">{s.testResult.summary}</p>
      )}
    </div>
  );
}

/** The key field: always empty at first, the stored key shown only masked beside it. */
function KeyField(p: ComputeSectionProps & { edited: ComputeProfileView | null; compact?: boolean }) {
  const { tr } = useLanguage();
  const { state: s, edited } = p;
  const e = s.editor;
  const saved = Boolean(edited?.has_api_key);
  const noKey = !e.requiresApiKey || e.mode === "saas";
  const placeholder = noKey
    ? tr("当前方案无需 API Key", "No API key needed", "このプロファイルに API キーは不要です")
    : saved
      ? p.compact
        ? tr("已保存，输入新 Key 可覆盖", "Saved — enter to replace", "保存済み。新しいキーで上書き")
        : tr("输入新 Key 以覆盖，或留空保持不变", "Enter new key to overwrite, or leave blank", "新しいキーで上書き、または空欄のまま維持")
      : "sk-…";
  return (
    <label className="flex min-w-48 flex-1 flex-col gap-1">
      <span>
        API Key
        {saved && (p.compact ? ` (${edited!.api_key_masked})` : tr(`（已安全保存：${edited!.api_key_masked}，留空保持不变）`, ` (Saved: ${edited!.api_key_masked} — leave blank to keep)`, `（保存済み：${edited!.api_key_masked}。空欄なら維持）`))}
      </span>
      <input
        ref={s.keyRef} type="password" autoComplete="off" className={`${inputClass} font-mono`} value={e.apiKey} placeholder={placeholder}
        disabled={noKey} onChange={(ev) => s.setEditor((x) => ({ ...x, apiKey: ev.target.value }))} id="km-profile-key" data-masked={saved ? edited!.api_key_masked : ""}
      />
    </label>
  );
}

/** The full profile editor of advanced mode, with its connection test and result. */
export function ProfileEditorForm(p: ComputeSectionProps & { actions: Actions; visionProbe: boolean; setVisionProbe: (v: boolean) => void }) {
  const { tr } = useLanguage();
  const { state: s, view, actions: a } = p;
  const e = s.editor;
  const edited = view.profiles.find((x) => x.id === e.editingId) ?? null;
  const saas = e.mode === "saas";
  const set = (patch: Partial<EditorValues>) => s.setEditor((x) => ({ ...x, ...patch }));
  const r = s.testResult;
  return (
    <div ref={s.editorRef} className="space-y-2 rounded-lg border border-[var(--km-border)] p-3 text-xs" id="km-profile-editor">
      <div className="flex flex-wrap items-center gap-2">
        <span className="font-semibold">
          {e.editingId ? tr("编辑方案：", "Edit Profile: ", "プロファイルを編集：") : tr("新建算力方案：", "New Profile: ", "新しいプロファイル：")}
          <span data-user-text="">{e.name}</span>
        </span>
        <label className="ml-auto flex items-center gap-1">
          <input type="checkbox" checked={p.visionProbe} onChange={(ev) => p.setVisionProbe(ev.target.checked)} />
          {tr("含图片视觉探针", "Include Vision Probe", "画像の視覚プローブを含める")}
        </label>
        <button type="button" className={smallBtn} onClick={() => a.runTest(p.visionProbe)} disabled={a.testing} id="km-profile-test">
          {a.testing ? tr("探针检测中…", "Testing…", "確認中…") : tr("测试连接", "Test Connection", "接続テスト")}
        </button>
      </div>
      <div className="grid grid-cols-1 gap-2 sm:grid-cols-2">
        <label className="flex flex-col gap-1">
          <span>{tr("方案显示名称", "Profile Name", "プロファイル名")}</span>
          <input className={inputClass} value={e.name} disabled={saas} data-user-text="" placeholder="e.g. Local Ollama Qwen2.5-VL" onChange={(ev) => set({ name: ev.target.value })} id="km-profile-name" />
        </label>
        <label className="flex flex-col gap-1">
          <span>{tr("接入途径", "Channel Mode", "接続方式")}</span>
          <select className={inputClass} value={e.mode} onChange={(ev) => set(ev.target.value === "local" ? { mode: "local", requiresApiKey: false } : { mode: ev.target.value })} id="km-profile-mode">
            <option value="byok">{tr("用户自带 Key (BYOK)", "Own API Key (BYOK)", "自前のキー (BYOK)")}</option>
            <option value="local">{tr("本机离线大模型", "Local Offline", "ローカルオフライン")}</option>
            <option value="on_premise">{tr("律所私有内网", "Intranet LAN", "事務所の社内 LAN")}</option>
            <option value="saas">{tr("软件托管通道 (SaaS)", "Built-in Cloud (SaaS)", "内蔵クラウド (SaaS)")}</option>
          </select>
        </label>
        <label className="flex flex-col gap-1 sm:col-span-2">
          <span>{tr("OpenAI 兼容 Base URL", "OpenAI-Compatible Base URL", "OpenAI 互換 Base URL")}</span>
          <input className={`${inputClass} font-mono`} value={e.baseUrl} disabled={saas} placeholder={`${ENDPOINTS.openai} / ${ENDPOINTS.localOllama}`} onChange={(ev) => set({ baseUrl: ev.target.value })} id="km-profile-url" />
        </label>
        <label className="flex flex-col gap-1">
          <span>{tr("视觉解析模型 (VLM · 拆解扫描件/PDF)", "Vision Model (VLM · Scan/PDF OCR)", "視覚モデル (VLM · スキャン/PDF の読み取り)")}</span>
          <input className={inputClass} value={e.vlmModel} disabled={saas} placeholder="deepseek-flash / qwen2.5vl:7b" onChange={(ev) => set({ vlmModel: ev.target.value })} id="km-profile-vlm" />
        </label>
        <label className="flex flex-col gap-1">
          <span>{tr("文本推理模型 (LLM · 留空共用 VLM)", "Text Reasoning Model (LLM · blank uses VLM)", "テキスト推論モデル (LLM · 空欄なら VLM と共用)")}</span>
          <input className={inputClass} value={e.llmModel} disabled={saas} placeholder={tr("留空则共用左侧 VLM 模型", "Leave blank to share VLM model", "空欄なら左の VLM モデルを共用")} onChange={(ev) => set({ llmModel: ev.target.value })} id="km-profile-llm" />
        </label>
        <label className="flex items-center gap-1 sm:col-span-2">
          <input type="checkbox" checked={!e.requiresApiKey} disabled={saas} onChange={(ev) => set({ requiresApiKey: !ev.target.checked })} id="km-profile-nokey" />
          {tr("免 API Key（本机 Ollama / LM Studio）", "No API Key Required (Local)", "API キー不要（ローカルの Ollama / LM Studio）")}
        </label>
        <div className="sm:col-span-2">
          <KeyField {...p} edited={edited} />
        </div>
      </div>
      {r && (
        <div className={`rounded-md border px-3 py-2 ${r.ok ? "border-emerald-300 bg-emerald-50 text-emerald-900" : r.text_ok ? "border-amber-300 bg-amber-50 text-amber-900" : "border-rose-300 bg-rose-50 text-rose-900"}`} id="km-test-result">
          <div>{r.summary}</div>
          <div>{r.text_ok ? `LLM(${r.text_model}): OK ${r.text_elapsed_ms ?? 0}ms` : `LLM(${r.text_model}): FAIL`}</div>
          {r.vision_ok !== null && <div>{r.vision_ok ? `VLM(${r.vision_model}): OK ${r.vision_elapsed_ms ?? 0}ms` : `VLM(${r.vision_model}): FAIL`}</div>}
          <div>{tr("允许级别: ", "Allowed: ", "許可レベル: ")}{r.allowed_security_levels.length ? r.allowed_security_levels.join(" / ") : "—"}</div>
          {(r.vision_error || r.text_error) && <div className="break-all">{r.vision_error || r.text_error}</div>}
        </div>
      )}
    </div>
  );
}

export { useActions as useComputeActions };
