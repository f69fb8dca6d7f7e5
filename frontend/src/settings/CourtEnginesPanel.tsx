// The courtroom tab: the courtroom options (mute, keep awake, microphone),
// where the case's session transcripts will be filed, and the local engines
// live transcription needs, downloaded only after the lawyer confirms, with
// pause, resume and removal. An option that fails to save goes back to its
// stored value and the back end's text is shown.
import { Check, Loader2, X } from "lucide-react";
import { useEffect, useState } from "react";
import { backend, subscribeWhileMounted } from "../shared/client";
import { useLanguage } from "../shared/language";
import type { CaseSummary, CourtArchiveTarget, CourtInputDevice, CourtLocalEngineProbe, CourtModelDownloadProgress, CourtModelsStatus, SettingsView } from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";
import { inputClass } from "../shared/ui/formStyles";
import {
  disableCourtEngines, downloadButton, failedStartProgress, freeSpaceShown, saveCourtOption, type CourtOptions, modelChip, onProgressEvent, progressPanel, speechChip, STARTING_LABEL, STARTING_LABEL_TEXTS,
  startingProgress,
} from "./courtLogic";

type Options = CourtOptions;
const optionsOf = (v: SettingsView): Options => ({ court_auto_mute: v.court_auto_mute ?? true, court_prevent_sleep: v.court_prevent_sleep ?? true, court_mic_device_id: v.court_mic_device_id ?? "" });

/**
 * The engines' download state; it follows the progress events while the
 * dialog is shown, whichever tab is visible.
 */
export function useCourtDownload(shown: boolean) {
  const [status, setStatus] = useState<CourtModelsStatus | null>(null);
  const [progress, setProgress] = useState<CourtModelDownloadProgress | null>(null);
  const [downloading, setDownloading] = useState(false);
  useEffect(() => {
    if (!shown) return;
    return subscribeWhileMounted(() =>
      backend.onCourtDownloadProgress((e) => {
        const r = onProgressEvent(e);
        setProgress(r.progress);
        setDownloading(r.downloading);
        if (r.rereadStatus) backend.getCourtModelsStatus().then(setStatus).catch(() => undefined);
      }),
    );
  }, [shown]);
  return { status, setStatus, progress, setProgress, downloading, setDownloading };
}
export type CourtDownload = ReturnType<typeof useCourtDownload>;

const btn = "inline-flex items-center gap-1 rounded-md border border-[var(--km-border-strong)] px-2 py-1 text-xs hover:bg-[var(--km-accent-soft)] disabled:opacity-50";
const filled = "inline-flex items-center gap-1 rounded-md bg-[var(--km-accent)] px-2 py-1 text-xs text-white disabled:opacity-50";
const CHIP = { green: "bg-emerald-100 text-emerald-800", amber: "bg-amber-100 text-amber-900", grey: "bg-slate-100 text-slate-700" };

export interface CourtEnginesPanelProps {
  settings: SettingsView;
  activeCase: CaseSummary | null;
  download: CourtDownload;
  /** Changes at every opening of the dialog: the options are read again from the settings. */
  resetKey: number;
  onSaved: (v: SettingsView) => void;
}

export function CourtEnginesPanel(p: CourtEnginesPanelProps) {
  const { tr } = useLanguage();
  const d = p.download;
  const [options, setOptions] = useState<Options>(() => optionsOf(p.settings));
  const [confirmed, setConfirmed] = useState(p.settings.court_enabled_confirmed);
  const [devices, setDevices] = useState<CourtInputDevice[]>([]);
  const [target, setTarget] = useState<CourtArchiveTarget | null>(null);
  const [probe, setProbe] = useState<CourtLocalEngineProbe | null>(null);
  const [probing, setProbing] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [savingOption, setSavingOption] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [message, setMessage] = useState<{ text: string; error: boolean } | null>(null);

  useEffect(() => {
    setOptions(optionsOf(p.settings));
    setConfirmed(p.settings.court_enabled_confirmed);
    setConfirmOpen(false);
    setMessage(null);
    // Only a new opening reads the options again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.resetKey]);

  // The tab's reads, again whenever the case changes.
  const caseId = p.activeCase?.id ?? null;
  useEffect(() => {
    let live = true;
    backend.listCourtInputDevices().then((l) => live && setDevices(l)).catch(() => live && setDevices([]));
    setTarget(null);
    if (caseId) backend.previewCourtArchiveTarget(caseId, null).then((t) => live && setTarget(t)).catch(() => undefined);
    setProbing(true);
    Promise.all([backend.probeCourtLocalEngine().catch(() => null), backend.getCourtModelsStatus().catch(() => null)]).then(([pr, st]) => {
      if (!live) return;
      setProbe(pr);
      if (st) {
        d.setStatus(st);
        d.setDownloading(st.downloading);
      }
      setProbing(false);
    });
    return () => {
      live = false;
    };
    // The download state belongs to the dialog; only the case re-runs the reads.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [caseId]);

  const fail = (e: unknown) => setMessage({ text: failureText(e), error: true });

  const saveOption = async (patch: Partial<Options>) => {
    setSavingOption(true);
    await saveCourtOption(options, patch, { show: setOptions, updateSettings: backend.updateSettings, saved: p.onSaved, failed: (t) => setMessage({ text: t, error: true }) });
    setSavingOption(false);
  };

  const startDownload = async () => {
    setMessage(null);
    d.setDownloading(true);
    d.setProgress(startingProgress());
    try {
      const st = await backend.startCourtModelsDownload();
      d.setStatus(st);
      d.setDownloading(st.downloading);
    } catch (e) {
      d.setDownloading(false);
      d.setProgress(failedStartProgress(failureText(e)));
    }
  };

  const confirm = async () => {
    setSavingOption(true);
    try {
      const model = (p.settings.court_local_model_id ?? "").trim() || "gemma4:e2b";
      const v = await backend.updateSettings({ court_enabled_confirmed: true, court_engine_mode: "local_gemma4_e2b", court_local_model_id: model });
      setConfirmed(true);
      setConfirmOpen(false);
      p.onSaved(v);
      const st = await backend.getCourtModelsStatus().catch(() => null);
      if (st) d.setStatus(st);
      if (!st?.all_ready) void startDownload();
    } catch (e) {
      fail(e);
    } finally {
      setSavingOption(false);
    }
  };

  const disable = async () => {
    setSavingOption(true);
    await disableCourtEngines({ updateSettings: backend.updateSettings, confirmed: setConfirmed, saved: p.onSaved, failed: (t) => setMessage({ text: t, error: true }) });
    setSavingOption(false);
  };

  const remove = async () => {
    setRemoving(true);
    try {
      d.setStatus(await backend.removeCourtLocalModels());
      d.setProgress(null);
    } catch (e) {
      fail(e);
    } finally {
      setRemoving(false);
    }
  };

  const st = d.status;
  const speech = speechChip(st);
  const model = modelChip(st, probe);
  const dl = downloadButton(st, d.downloading);
  const panel = progressPanel(d.progress, d.downloading);

  return (
    <div className="space-y-4 text-xs" id="km-court-tab">
      {message && (
        <div className={`flex items-start gap-2 rounded-md border px-3 py-2 ${message.error ? "border-rose-300 bg-rose-50 text-rose-900" : "border-emerald-300 bg-emerald-50 text-emerald-900"}`} id="km-court-message" role={message.error ? "alert" : "status"}>
          <span className="flex-1 break-all">{message.text}</span>
          <button type="button" aria-label={tr("关闭", "Close", "閉じる")} onClick={() => setMessage(null)}><X size={12} aria-hidden="true" /></button>
        </div>
      )}
      <section className="space-y-2 rounded-lg border border-[var(--km-border)] p-3">
        <label className="flex items-center gap-2">
          <input type="checkbox" checked={options.court_auto_mute} disabled={savingOption} onChange={(e) => void saveOption({ court_auto_mute: e.target.checked })} id="km-court-mute" />
          {tr("开启开庭模式同步静音电脑（结束后恢复之前设置）", "Mute computer audio on entry (restore previous setting on exit)", "法廷モード中は PC の音声をミュート（終了後に元に戻す）")}
        </label>
        <label className="flex items-center gap-2">
          <input type="checkbox" checked={options.court_prevent_sleep} disabled={savingOption} onChange={(e) => void saveOption({ court_prevent_sleep: e.target.checked })} id="km-court-awake" />
          {tr("开启开庭模式防止电脑休眠（结束后恢复之前设置）", "Prevent computer sleep during session (restore previous setting on exit)", "法廷モード中は PC のスリープを防止（終了後に元に戻す）")}
        </label>
        <label className="flex flex-wrap items-center gap-2">
          <span>{tr("收音麦克风设备", "Microphone Input Device", "マイク入力デバイス")}</span>
          <select className={`${inputClass} w-auto`} value={options.court_mic_device_id} disabled={savingOption} onChange={(e) => void saveOption({ court_mic_device_id: e.target.value })} id="km-court-mic">
            <option value="">{tr("系统默认麦克风", "System Default Microphone", "システム既定のマイク")}</option>
            {devices.map((dev) => <option key={dev.id} value={dev.id}>{dev.name}{dev.is_default ? tr("（默认）", " (Default)", "（既定）") : ""}</option>)}
          </select>
        </label>
        <div>
          <span>{tr("庭审记录归档目录", "Transcript Filing Directory", "審理記録の保存先フォルダ")}</span>{" "}
          {p.activeCase && target ? <span className="font-mono" data-user-text="">{`${target.display_label}：${target.target_dir}`}</span> : <span>{tr("优先归入庭审目录，无则归入项目目录", "Hearing folder if present, else project root", "審理フォルダがあればそこへ、なければプロジェクトフォルダへ")}</span>}
        </div>
      </section>

      <section className="space-y-2 rounded-lg border border-[var(--km-border)] p-3" id="km-court-engines">
        <div className="flex items-center gap-2">
          <span className="font-semibold">{tr("本地声纹、识别与推理模型", "Local Voiceprint, ASR & Gemma 4 E2B", "ローカルの声紋・認識・推論モデル")}</span>
          <span className="text-[var(--km-text-secondary)]">SenseVoice + CAM++ + Gemma 4 E2B</span>
        </div>
        {!confirmed ? (
          <div className="space-y-2">
            <p>{tr("启用开庭模式需手动确认后下载本地模型", "Confirm manually to enable and download local models", "法廷モードを使うには、確認のうえローカルモデルをダウンロードします")}</p>
            {!confirmOpen ? (
              <button type="button" className={filled} onClick={() => setConfirmOpen(true)} id="km-court-confirm">{tr("确认开启本地模型", "Confirm & Enable", "確認して有効化")}</button>
            ) : (
              <div className="space-y-2 rounded-md border border-amber-300 bg-amber-50 p-2 text-amber-900" id="km-court-confirm-box">
                <p>{tr("确认启用并拉取本地语音声纹引擎与 Gemma 4 E2B 模型（共约 2.85 GB，支持断点续传）？", "Confirm enabling and downloading local voiceprint/ASR + Gemma 4 E2B (~2.85 GB, resumable)?", "ローカルの音声・声紋エンジンと Gemma 4 E2B（約 2.85 GB、再開可能）を有効にしてダウンロードしますか？")}</p>
                <div className="flex gap-2">
                  <button type="button" className={btn} onClick={() => setConfirmOpen(false)}>{tr("取消", "Cancel", "キャンセル")}</button>
                  <button type="button" className={filled} disabled={savingOption} onClick={() => void confirm()} id="km-court-confirm-download">{tr("确认并下载", "Confirm & Download", "確認してダウンロード")}</button>
                </div>
              </div>
            )}
          </div>
        ) : (
          <div className="space-y-2">
            <div className="flex flex-wrap items-center gap-2">
              <span className={`inline-flex items-center gap-1 rounded px-1.5 py-0.5 ${CHIP[speech.tone]}`} id="km-court-speech-chip">
                {speech.tone === "green" && <Check size={11} aria-hidden="true" />}
                {tr("语音与声纹引擎", "ASR & Voiceprint", "音声・声紋エンジン")}{tr(...speech.suffix)}
              </span>
              <span className={`inline-flex items-center gap-1 rounded px-1.5 py-0.5 ${CHIP[model.tone]}`} id="km-court-model-chip">
                {model.tone === "green" && <Check size={11} aria-hidden="true" />}
                Gemma 4 E2B{tr(...model.suffix)}
              </span>
              {probing && <Loader2 size={12} className="animate-spin" aria-hidden="true" />}
              <span className="ml-auto flex gap-1">
                {dl && <button type="button" className={filled} onClick={() => void startDownload()} id="km-court-download">{tr(...dl)}</button>}
                {freeSpaceShown(st, d.downloading) && (
                  <button type="button" className={btn} disabled={removing} onClick={() => void remove()} title={tr("删除已下载的本地开庭模型以释放磁盘空间", "Delete downloaded court models to free disk space", "ダウンロード済みの法廷モデルを削除して空き容量を増やします")}>{tr("清理空间", "Free Space", "容量を解放")}</button>
                )}
                <button type="button" className={btn} disabled={d.downloading || savingOption} onClick={() => void disable()} id="km-court-disable">{tr("停用", "Disable", "無効化")}</button>
              </span>
            </div>
            {panel && (
              <div className="space-y-1 rounded-md border border-[var(--km-border)] p-2" id="km-court-progress">
                <div className="flex items-center gap-2">
                  <span className={`flex-1 break-all ${panel.failed ? "text-rose-700" : ""}`}>
                    {panel.label === null ? tr("正在下载本地模型…", "Downloading local models…", "ローカルモデルをダウンロード中…") : panel.label === STARTING_LABEL ? tr(...STARTING_LABEL_TEXTS) : panel.label}
                  </span>
                  {panel.speed && <span>{panel.speed}</span>}
                  {panel.percent && <span>{panel.percent}</span>}
                  {d.downloading && <button type="button" className={btn} onClick={() => void backend.cancelCourtModelsDownload().catch(() => undefined)} id="km-court-pause">{tr("暂停", "Pause", "一時停止")}</button>}
                </div>
                {panel.bar !== null && (
                  <div className="h-1.5 overflow-hidden rounded bg-[var(--km-sidebar)]">
                    <div className="h-full bg-[var(--km-accent)]" style={{ width: `${panel.bar}%` }} />
                  </div>
                )}
                {panel.bytes && <div className="text-[var(--km-text-secondary)]">{panel.bytes}</div>}
              </div>
            )}
          </div>
        )}
      </section>
    </div>
  );
}
