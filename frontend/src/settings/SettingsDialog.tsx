// The workbench settings: one modal with the compute tab (interface language,
// compute channels and profiles, routing, the global switches, page and
// speech options, the database path, the current case's MCP access and its
// vector index), the external AI tab and the courtroom tab. Each opening
// starts from the current settings; Save stores the edited profile, then the
// compute tab's values in one patch. No stored key ever reaches this dialog.
import { Loader2, X } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { backend } from "../shared/client";
import { UI_LANGUAGES, useLanguage } from "../shared/language";
import { pagePlatform } from "../shared/platform";
import type { CaseSummary, EmbeddingStatus, SettingsView } from "../shared/records";
import { Dialog } from "../shared/ui/Dialog";
import { failureText } from "../shared/ui/ErrorBox";
import { inputClass, primaryButton, secondaryButton } from "../shared/ui/formStyles";
import { ComputeChannelSection, failInfo, info, ProfileEditorForm, useComputeActions, useComputeEditorState, type Info } from "./ComputeProfileEditor";
import { initEditor } from "./computeLogic";
import { CourtEnginesPanel, useCourtDownload } from "./CourtEnginesPanel";
import { ExternalAiPanel, useExternalAiState } from "./ExternalAiPanel";
import { toggleAccess, toggleRedaction, type ToggleDeps } from "./mcpLogic";
import {
  ASR_CHIPS, asrProviderOptions, coverageText, formProblem, initialWorkingValues, KEYS_FOR_THIS_RUN_TEXT, mcpAccessState, numberField, ocrOptions, openingKey,
  rebuildDoneText, rebuildRequest, runSave, type SettingsTab, type WorkingValues,
} from "./settingsLogic";

export interface SettingsDialogProps {
  openModal: boolean;
  initialTab?: SettingsTab;
  focusCaseCompute?: boolean;
  launchSeq?: number;
  settings: SettingsView | null;
  cases: readonly CaseSummary[];
  activeCase: CaseSummary | null;
  onClose: () => void;
  onSaved: (v: SettingsView) => void;
  onCaseChanged: () => Promise<unknown> | void;
}

const TABS: { id: SettingsTab; label: readonly [string, string, string] }[] = [
  { id: "vlm", label: ["算力与本地库", "Compute & Local DB", "計算資源とローカル DB"] },
  { id: "mcp", label: ["连接外部 AI", "Connect External AI", "外部AI連携 (MCP)"] },
  { id: "court", label: ["开庭模式", "Courtroom Mode", "法廷モード"] },
];

const smallBtn = "inline-flex items-center gap-1 rounded-md border border-[var(--km-border-strong)] px-2 py-1 text-xs hover:bg-[var(--km-accent-soft)] disabled:opacity-50";

export function SettingsDialog(p: SettingsDialogProps) {
  const { tr, lang, setLang } = useLanguage();
  const platform = pagePlatform();
  const initialTab = p.initialTab ?? "vlm";
  const focusCaseCompute = p.focusCaseCompute ?? false;
  const launchSeq = p.launchSeq ?? 0;
  const view = p.settings;
  const [tab, setTab] = useState<SettingsTab>(initialTab);
  const [values, setValues] = useState<WorkingValues | null>(null);
  const [message, setMessage] = useState<Info>(null);
  const [saving, setSaving] = useState(false);
  const [visionProbe, setVisionProbe] = useState(true);
  const [embedding, setEmbedding] = useState<EmbeddingStatus | null>(null);
  const [vector, setVector] = useState({ provider: "local_builtin", model: "bge-m3", baseUrl: "http://127.0.0.1:11434/v1" });
  const [vectorMsg, setVectorMsg] = useState<Info>(null);
  const [rebuilding, setRebuilding] = useState(false);
  const [courtReset, setCourtReset] = useState(0);
  const initKeyRef = useRef<string | null>(null);
  const compute = useComputeEditorState();
  const ext = useExternalAiState();
  const courtDownload = useCourtDownload(p.openModal);
  const formRef = useRef<HTMLFormElement>(null);
  const onSaved = p.onSaved;
  const computeProps = { state: compute, view: view!, advanced: Boolean(view?.advanced_mode), onSaved, setInfo: setMessage };
  const actions = useComputeActions(computeProps);

  // The visible tab follows every opening.
  useEffect(() => {
    if (p.openModal) setTab(initialTab);
  }, [p.openModal, initialTab, launchSeq]);

  // Once per opening: the editor, the working values, the transient messages and the reads for the other tabs.
  useEffect(() => {
    if (!p.openModal || !view) {
      initKeyRef.current = null;
      return;
    }
    const key = openingKey(launchSeq, initialTab, focusCaseCompute);
    if (initKeyRef.current === key) return;
    initKeyRef.current = key;
    const init = initEditor(view, compute.editor, { focusCaseCompute, activeCase: p.activeCase });
    compute.setEditor(() => init.editor);
    compute.setTestResult(null);
    compute.setPresetsOpen(false);
    const routing = view.compute_routing_mode === "split" ? "split" : "unified";
    compute.setChannels(() => ({ routing, vlmChannel: view.active_profile_id, llmChannel: view.llm_profile_id ?? "" }));
    setValues(initialWorkingValues(view, platform));
    setMessage(null);
    setVectorMsg(null);
    setCourtReset((n) => n + 1);
    ext.resetMessages();
    ext.refresh(true);
    if (focusCaseCompute && initialTab === "vlm") {
      setTimeout(() => {
        if (init.needsKey && compute.keyRef.current) {
          compute.keyRef.current.scrollIntoView({ block: "center", behavior: "smooth" });
          compute.keyRef.current.focus();
        } else compute.editorRef.current?.scrollIntoView({ block: "nearest", behavior: "smooth" });
      }, 60);
    }
    // Runs for a new opening only; later views while open must not re-initialise.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.openModal, view, launchSeq, initialTab, focusCaseCompute]);

  // The vector index status each time the dialog is shown and whenever the case changes.
  const caseId = p.activeCase?.id ?? null;
  useEffect(() => {
    if (!p.openModal) return;
    setEmbedding(null);
    if (!caseId) return;
    let live = true;
    backend
      .getEmbeddingStatus(caseId)
      .then((s) => live && setEmbedding(s))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [p.openModal, caseId]);

  if (!p.openModal || !view) return null;
  const advanced = view.advanced_mode;
  const v = values ?? initialWorkingValues(view, platform);
  const set = (patch: Partial<WorkingValues>) => setValues({ ...v, ...patch });
  const activeCase = p.activeCase;

  const save = async (ev: FormEvent) => {
    ev.preventDefault();
    if (saving || formProblem(v)) return;
    setMessage(null);
    setSaving(true);
    try {
      const ch = compute.channels;
      const result = await runSave({
        editor: compute.editor,
        channels: ch,
        values: v,
        before: view,
        upsertProfile: backend.upsertModelProfile,
        updateSettings: backend.updateSettings,
        readSettings: backend.getSettings,
        onSaved,
        takeProfileId: (id) => compute.setEditor((e) => (e.editingId === null ? { ...e, editingId: id } : e)),
      });
      if (!result.ok) {
        const t = failureText(result.error);
        setMessage(failInfo(`保存失败：${t}`, `Save failed: ${t}`, `保存に失敗しました：${t}`));
        return;
      }
      const { ids } = result;
      compute.setChannels((c) => ({ ...c, vlmChannel: ids.activeId, llmChannel: ids.llmId || c.llmChannel }));
      compute.setEditor((e) => ({ ...e, apiKey: "" }));
      setValues({ ...v, asr_api_key: "" });
      ext.refresh(true);
      if (result.keysForThisRun) {
        setMessage(info(KEYS_FOR_THIS_RUN_TEXT, "Saved, but no system keyring is available: the keys work for this run only", "保存しましたが、システムのキーリングが使えないため、キーはこの実行中のみ有効です"));
      } else {
        setMessage(info("算力方案与全局参数已安全保存（文件权限 0600，绝不通过命令行传递 Key）", "Compute profiles and settings saved securely (file mode 0600; keys never passed on a command line)", "計算プロファイルと全体設定を安全に保存しました（ファイル権限 0600、キーはコマンドラインで渡しません）"));
      }
    } catch (e) {
      const t = failureText(e);
      setMessage(failInfo(`保存失败：${t}`, `Save failed: ${t}`, `保存に失敗しました：${t}`));
    } finally {
      setSaving(false);
    }
  };

  const rebuild = async () => {
    if (rebuilding || !activeCase) return;
    setRebuilding(true);
    setVectorMsg(null);
    try {
      const r = await backend.rebuildCaseEmbeddings(rebuildRequest(activeCase.id, vector.provider, vector.model, vector.baseUrl));
      backend.getEmbeddingStatus(activeCase.id).then(setEmbedding).catch(() => undefined);
      setVectorMsg(info(...rebuildDoneText(r)));
    } catch (e) {
      const t = failureText(e);
      setVectorMsg(failInfo(`索引构建失败：${t}`, `Index build failed: ${t}`, `索引の構築に失敗しました：${t}`));
    } finally {
      setRebuilding(false);
    }
  };

  const rowDeps: ToggleDeps = {
    toggleCaseMcp: backend.toggleCaseMcp,
    toggleCaseMcpRedact: backend.toggleCaseMcpRedact,
    scanCaseRedaction: backend.scanCaseRedaction,
    onCaseChanged: p.onCaseChanged,
    success: (t) => setMessage(t ? info(...t) : null),
    error: (t) => setMessage(t === null ? null : typeof t === "string" ? failInfo(t, t, t) : failInfo(...t)),
    scanning: ext.setScanningId,
  };
  const msgText = (m: Info) => (m ? tr(m.zh, m.en, m.ja) : "");
  const failed = (m: Info) => Boolean(m?.error);

  const footer =
    tab === "vlm" ? (
      <>
        <button type="button" className={secondaryButton} onClick={p.onClose}>{tr("关闭", "Close", "閉じる")}</button>
        <button type="submit" form="km-settings-form" className={primaryButton} disabled={saving} id="km-settings-save">
          {saving ? tr("保存中…", "Saving…", "保存中…") : tr("保存配置", "Save Settings", "設定を保存")}
        </button>
      </>
    ) : (
      <button type="button" className={primaryButton} onClick={p.onClose}>{tr("完成", "Done", "完了")}</button>
    );

  return (
    <Dialog title={tr("工作台设置", "Workbench Settings", "ワークベンチ設定")} onClose={p.onClose} footer={footer} widthClassName="w-[48rem] max-w-full max-h-[90vh]!" id="km-settings">
      <div className="mb-3 flex flex-wrap items-center gap-1" role="tablist">
        {TABS.map((t) => (
          <button key={t.id} type="button" role="tab" aria-selected={tab === t.id} data-tab={t.id} onClick={() => setTab(t.id)} className={`rounded-md px-3 py-1 text-xs ${tab === t.id ? "bg-[var(--km-accent)] text-white" : "hover:bg-[var(--km-accent-soft)]"}`}>
            {tr(...t.label)}
          </button>
        ))}
        {advanced && <span className="ml-2 rounded bg-amber-100 px-1.5 py-0.5 text-[10px] text-amber-900" id="km-advanced-badge">{tr("进阶模式已开启", "Advanced Mode ON", "上級モード オン")}</span>}
        <button type="button" className="ml-auto rounded p-1 hover:bg-[var(--km-accent-soft)]" onClick={p.onClose} aria-label={tr("关闭", "Close", "閉じる")} title={tr("关闭", "Close", "閉じる")}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>

      {tab === "vlm" && (
        <form ref={formRef} id="km-settings-form" className="space-y-4" onSubmit={save}>
          <div className="flex flex-wrap items-center gap-2">
            <div>
              <div className="text-sm font-semibold">{tr("软件界面语言", "Interface Language", "表示言語")}</div>
              <div className="text-xs text-[var(--km-text-secondary)]">{tr("即时切换全局菜单、提示与内置 AI 回复语言", "Instantly switches UI labels & default AI response language", "メニュー・ヒント・内蔵 AI の回答言語をすぐに切り替えます")}</div>
            </div>
            <div className="ml-auto flex gap-1">
              {UI_LANGUAGES.map((l) => (
                <button key={l.id} type="button" aria-pressed={lang === l.id} data-lang={l.id} onClick={() => setLang(l.id)} className={`rounded-md border px-2 py-1 text-xs ${lang === l.id ? "border-[var(--km-accent)] bg-[var(--km-accent-soft)]" : "border-[var(--km-border)]"}`}>
                  {l.label}
                </button>
              ))}
            </div>
          </div>

          <ComputeChannelSection {...computeProps} actions={actions} visionProbe={visionProbe} />

          <div className="space-y-1.5 text-xs">
            {advanced && (
              <label className="flex items-start gap-2">
                <input type="checkbox" checked={v.auto_route_by_security} onChange={(e) => set({ auto_route_by_security: e.target.checked })} id="km-auto-route" />
                <span><b>{tr("按案件保密级别自动路由本地算力", "Auto-route local compute by case security level", "案件の機密レベルに応じてローカル計算へ自動切替")}</b>{tr("：打开 LOCAL_ONLY / ON_PREMISE 案件时自动切换本地/内网方案", ": Automatically switches to Local / LAN profiles for LOCAL_ONLY or ON_PREMISE cases", "：LOCAL_ONLY / ON_PREMISE の案件ではローカル / LAN のプロファイルに自動で切り替えます")}</span>
              </label>
            )}
            <label className="flex items-start gap-2">
              <input type="checkbox" checked={v.cn_compliance_lock} onChange={(e) => set({ cn_compliance_lock: e.target.checked })} id="km-cn-lock" />
              <span><b>{tr("仅限境内节点（防数据出境合规锁）", "Mainland China Endpoints Only (Cross-Border Data Lock)", "中国本土のエンドポイントのみ（越境データロック）")}</b>{tr("：开启后硬拦截境外模型端点（如 OpenAI / OpenRouter），仅允许本机离线、局域网及境内节点", ": Blocks non-CN cloud endpoints (OpenAI / OpenRouter), allowing only localhost, LAN, and domestic nodes", "：国外のモデルエンドポイント（OpenAI / OpenRouter など）を遮断し、ローカル・LAN・国内ノードのみ許可します")}</span>
            </label>
            {advanced && (
              <label className="flex items-start gap-2">
                <input type="checkbox" checked={v.telemetry_enabled} onChange={(e) => set({ telemetry_enabled: e.target.checked })} id="km-telemetry" />
                <span><b>{tr("自动上报脱敏运行与错误诊断日志", "Auto-report sanitized error & crash diagnostics", "匿名化した稼働・エラー診断ログを自動送信")}</b>{tr("：仅上报错误码、耗时与用量统计，严格剥离案名、文件名、案卷正文与 API Key；「本地绝密 / 内网专有」案件始终硬性禁用", ": Uploads sanitized error codes & usage metrics only (never case names, file names, content, or API keys; strictly disabled for LOCAL_ONLY / ON_PREMISE cases)", "：エラーコード・所要時間・使用量のみ送信し、案件名・ファイル名・本文・API キーは含めません（LOCAL_ONLY / ON_PREMISE の案件では常に無効）")}</span>
              </label>
            )}
          </div>

          {!advanced && (
            <div className="space-y-2 text-xs text-[var(--km-text-secondary)]">
              <div className="flex items-center gap-2">
                <button type="button" className={smallBtn} onClick={() => actions.runTest(visionProbe)} disabled={actions.testing} id="km-quick-test">
                  {actions.testing ? tr("检测中…", "Testing…", "確認中…") : tr("测试连接", "Test Connection", "接続テスト")}
                </button>
                {compute.testResult && <span className={compute.testResult.ok ? "text-emerald-700" : "text-rose-700"}>{compute.testResult.summary}</span>}
              </div>
              <p>
                {platform === "mac"
                  ? tr("提示：当前为默认精简设置。如需配置 PDF DPI、2D 网格、双通道任务拆分、语音转写 (ASR)、向量检索底座或诊断日志上报，可在窗口底栏右侧「模式」或 macOS 程序坞图标右键菜单中勾选「进阶模式」。", "Tip: Showing essential settings. Enable 'Advanced Mode' from the bottom status bar or macOS Dock context menu to configure DPI, tile grid, split routing, ASR, vector index, or diagnostics.", "ヒント：基本設定のみ表示中です。DPI・タイル・分割ルーティング・音声文字起こし・ベクトル索引・診断ログを設定するには、下部ステータスバーの「モード」または Dock のメニューで「上級モード」を有効にしてください。")
                  : tr("提示：当前为默认精简设置。如需配置 PDF DPI、2D 网格、双通道任务拆分、语音转写 (ASR)、向量检索底座或诊断日志上报，可在窗口底栏右侧「模式」或窗口菜单中勾选「进阶模式」。", "Tip: Showing essential settings. Enable 'Advanced Mode' from the bottom status bar's Mode menu or the window menu to configure DPI, tile grid, split routing, ASR, vector index, or diagnostics.", "ヒント：基本設定のみ表示中です。DPI・タイル・分割ルーティング・音声文字起こし・ベクトル索引・診断ログを設定するには、下部ステータスバーの「モード」またはウィンドウメニューで「上級モード」を有効にしてください。")}
              </p>
            </div>
          )}

          {advanced && (
            <>
              <ProfileEditorForm {...computeProps} actions={actions} visionProbe={visionProbe} setVisionProbe={setVisionProbe} />
              <div className="grid grid-cols-2 gap-2 text-xs sm:grid-cols-5">
                <label className="flex flex-col gap-1">
                  <span>{tr("本地 OCR 底座", "Local OCR Base", "ローカル OCR")}</span>
                  <select className={inputClass} value={v.local_ocr} onChange={(e) => set({ local_ocr: e.target.value })} id="km-local-ocr">
                    {ocrOptions(platform).map((o) => <option key={o.value} value={o.value}>{tr(...o.label)}</option>)}
                  </select>
                </label>
                <label className="flex flex-col gap-1">
                  <span>{tr("2D 网格", "2D Tile Grid", "2D タイル")}</span>
                  <input className={`${inputClass} font-mono`} value={v.tile_grid} onChange={(e) => set({ tile_grid: e.target.value })} id="km-tile-grid" />
                </label>
                <label className="flex flex-col gap-1">
                  <span>{tr("思考模式", "Thinking Mode", "思考モード")}</span>
                  <select className={inputClass} value={v.thinking} onChange={(e) => set({ thinking: e.target.value })} id="km-thinking">
                    {["disabled", "low", "default"].map((t) => <option key={t} value={t}>{t}</option>)}
                  </select>
                </label>
                <label className="flex flex-col gap-1">
                  <span>{tr("并发数", "Workers", "並列数")}</span>
                  <input type="number" min={1} max={12} required className={inputClass} value={v.workers || ""} onChange={(e) => set({ workers: numberField(e.target.value) })} id="km-workers" />
                </label>
                <label className="flex flex-col gap-1">
                  <span>PDF DPI</span>
                  <input type="number" min={100} max={400} required className={inputClass} value={v.dpi || ""} onChange={(e) => set({ dpi: numberField(e.target.value) })} id="km-dpi" />
                </label>
              </div>

              <div className="space-y-2 rounded-lg border border-[var(--km-border)] p-3 text-xs" id="km-asr-box">
                <div className="font-semibold">{tr("音视频语音转写 (ASR · 用于录音与视频音轨证据)", "Audio / Video Speech Transcription (ASR)", "音声・動画の文字起こし (ASR)")}</div>
                <div className="flex flex-wrap gap-1.5">
                  {ASR_CHIPS.map((c) => (
                    <button key={c.label[1]} type="button" className="rounded-full border border-[var(--km-border-strong)] px-2 py-0.5" onClick={() => set({ asr_provider: c.provider, asr_base_url: c.baseUrl, asr_model: c.model })}>
                      {tr(...c.label)}
                    </button>
                  ))}
                </div>
                <div className="grid grid-cols-1 gap-2 sm:grid-cols-2">
                  <select className={inputClass} value={v.asr_provider} onChange={(e) => set({ asr_provider: e.target.value })} id="km-asr-provider">
                    {asrProviderOptions(platform).map((o) => <option key={o.value} value={o.value}>{tr(...o.label)}</option>)}
                  </select>
                  <input className={`${inputClass} font-mono`} value={v.asr_base_url} placeholder="ASR Base URL" onChange={(e) => set({ asr_base_url: e.target.value })} id="km-asr-url" />
                  <input className={inputClass} value={v.asr_model} placeholder="Model (e.g. FunAudioLLM/SenseVoiceSmall / whisper-1)" onChange={(e) => set({ asr_model: e.target.value })} id="km-asr-model" />
                  <input
                    type="password" autoComplete="off" className={`${inputClass} font-mono`} value={v.asr_api_key} onChange={(e) => set({ asr_api_key: e.target.value })} id="km-asr-key"
                    placeholder={view.has_asr_api_key ? `${tr("已保存 Key", "Saved Key", "保存済みキー")} (${view.asr_api_key_masked})` : tr("ASR API Key（本机端点可留空）", "ASR API Key (optional for local)", "ASR API キー（ローカルなら空欄可）")}
                  />
                </div>
              </div>

              <label className="flex flex-col gap-1 text-xs">
                <span className="font-semibold">{tr("本地 SQLite 数据库路径", "Local SQLite Database Path", "ローカル SQLite データベースのパス")}</span>
                <input className={`${inputClass} font-mono`} value={v.db_path} onChange={(e) => set({ db_path: e.target.value })} id="km-db-path" />
              </label>

              {activeCase && (
                <>
                  <div className="flex flex-wrap items-center gap-2 rounded-lg border border-[var(--km-border)] p-3 text-xs" id="km-case-mcp-row">
                    <div className="min-w-0 flex-1">
                      <div className="font-semibold">{tr("当前案件外部只读 MCP 授权", "Current Case Read-Only MCP Access", "現在の案件の外部読み取り MCP 許可")}</div>
                      <div>
                        <span data-user-text="">{activeCase.name}</span>
                        {`（${tr(...mcpAccessState(activeCase))}）`}
                      </div>
                    </div>
                    {activeCase.mcp_enabled && (
                      <button type="button" className={smallBtn} disabled={ext.scanningId === activeCase.id} onClick={() => void toggleRedaction(activeCase, rowDeps)}>
                        {activeCase.mcp_redact ? tr("脱敏转发中", "Redacted", "匿名化中") : tr("明文直通", "Plaintext", "平文")}
                      </button>
                    )}
                    <button type="button" className={smallBtn} onClick={() => void toggleAccess(activeCase, rowDeps)} aria-pressed={activeCase.mcp_enabled}>
                      {activeCase.mcp_enabled ? tr("已开启", "Enabled", "有効") : tr("已关闭", "Disabled", "無効")}
                    </button>
                  </div>

                  <div className="space-y-2 rounded-lg border border-[var(--km-border)] p-3 text-xs" id="km-vector-box">
                    <div className="font-semibold">{tr("本地语义混合检索向量索引（支持中/英/日三语）", "Local Hybrid Semantic Vector Index (CN / EN / JA)", "ローカル意味検索ベクトル索引（中・英・日対応）")}</div>
                    <div className="flex items-center gap-2">
                      <span>{tr("当前覆盖：", "Indexed: ", "索引済み：")}{coverageText(embedding) ?? tr("加载中…", "Loading…", "読み込み中…")}</span>
                      <button type="button" className={`${smallBtn} ml-auto`} onClick={() => void rebuild()} disabled={rebuilding}>
                        {rebuilding && <Loader2 size={12} className="animate-spin" aria-hidden="true" />}
                        {rebuilding ? tr("构建中…", "Rebuilding…", "構築中…") : tr("重建本案向量", "Rebuild Vectors", "この案件のベクトルを再構築")}
                      </button>
                    </div>
                    <select className={inputClass} value={vector.provider} onChange={(e) => setVector({ ...vector, provider: e.target.value })}>
                      <option value="local_builtin">{tr("内置零依赖中英日法律语义引擎（离线瞬时，推荐）", "Built-in Zero-Dependency Trilingual Legal Vector Engine (Offline, Recommended)", "内蔵の中英日法律ベクトルエンジン（オフライン、推奨）")}</option>
                      <option value="openai_compatible">{tr("本地 Ollama / OpenAI 兼容 Embeddings API", "Local Ollama / OpenAI-Compatible Embeddings API", "ローカル Ollama / OpenAI 互換 Embeddings API")}</option>
                    </select>
                    {vector.provider === "openai_compatible" && (
                      <div className="grid grid-cols-2 gap-2">
                        <input className={inputClass} value={vector.model} placeholder="bge-m3 / nomic-embed-text" onChange={(e) => setVector({ ...vector, model: e.target.value })} />
                        <input className={`${inputClass} font-mono`} value={vector.baseUrl} onChange={(e) => setVector({ ...vector, baseUrl: e.target.value })} />
                      </div>
                    )}
                    {vectorMsg && <p className={failed(vectorMsg) ? "text-rose-700" : "text-emerald-700"}>{msgText(vectorMsg)}</p>}
                  </div>
                </>
              )}
            </>
          )}

          {message && (
            <p className={`break-all text-xs ${failed(message) ? "text-rose-700" : "text-emerald-700"}`} id="km-settings-message" role="status">{msgText(message)}</p>
          )}
        </form>
      )}
      {tab === "mcp" && <ExternalAiPanel state={ext} cases={p.cases} advanced={advanced} settings={view} onCaseChanged={p.onCaseChanged} />}
      {tab === "court" && <CourtEnginesPanel settings={view} activeCase={activeCase} download={courtDownload} resetKey={courtReset} onSaved={onSaved} />}
    </Dialog>
  );
}
