// The courtroom tab's rules, free of React: the two engine chips, which
// download button shows, what the progress panel draws, and how each
// download progress event moves the panel's state.
import type { CourtLocalEngineProbe, CourtModelDownloadProgress, CourtModelsStatus, SettingsView, UpdateSettingsPayload } from "../shared/records";

type Triple = readonly [string, string, string];
export type Tone = "green" | "amber" | "grey";

export function speechChip(s: CourtModelsStatus | null): { suffix: Triple; tone: Tone } {
  if (s?.acoustic_ready) return { suffix: [" · 已就绪", " · Ready", " · 準備完了"], tone: "green" };
  if (s?.acoustic_upgrade_available) return { suffix: [" · 待升级多语种", " · Multilingual Update", " · 多言語版に更新可"], tone: "amber" };
  return { suffix: [" · 待下载", " · Pending", " · 未ダウンロード"], tone: "grey" };
}

export function modelChip(s: CourtModelsStatus | null, probe: CourtLocalEngineProbe | null): { suffix: Triple; tone: Tone } {
  if (s?.ollama_gemma_installed || probe?.model_installed) return { suffix: [" · 已复用 Ollama", " · Ollama Ready", " · Ollama を利用"], tone: "green" };
  if (s?.llama_runtime_ready && s.gemma_weights_ready) return { suffix: [" · 已就绪", " · Ready", " · 準備完了"], tone: "green" };
  return { suffix: [" · 待下载", " · Pending", " · 未ダウンロード"], tone: "grey" };
}

/** The download button's text, or null when none is offered (downloading, or everything ready). */
export function downloadButton(s: CourtModelsStatus | null, downloading: boolean): Triple | null {
  if (downloading || s?.all_ready) return null;
  if (s?.acoustic_upgrade_available) return ["升级中英日多语种包 (~192 MB)", "Upgrade Multilingual ASR (~192 MB)", "中英日多言語パックに更新 (~192 MB)"];
  if ((s?.disk_usage_bytes ?? 0) > 0) return ["继续下载", "Resume Download", "ダウンロードを再開"];
  return ["一键下载模型", "Download Models", "モデルをダウンロード"];
}

export function freeSpaceShown(s: CourtModelsStatus | null, downloading: boolean): boolean {
  return !downloading && (s?.disk_usage_bytes ?? 0) > 0;
}

const MIB = 1048576;

export interface ProgressPanel {
  /** The label, or null for the default "downloading" text. */
  label: string | null;
  failed: boolean;
  /** "3.2 MB/s", only while downloading with a speed above 0. */
  speed: string | null;
  /** "42.5%", only while downloading. */
  percent: string | null;
  /** The bar's width in percent (2–100), only while downloading. */
  bar: number | null;
  /** "120 MB / 2850 MB", only while downloading with a known total. */
  bytes: string | null;
}

/** What the progress panel draws, or null when it is hidden. */
export function progressPanel(p: CourtModelDownloadProgress | null, downloading: boolean): ProgressPanel | null {
  if (!downloading && (!p || p.stage === "done" || !p.label)) return null;
  const pct = p && Number.isFinite(p.percent) ? p.percent : 0;
  return {
    label: p?.label || null,
    failed: p?.stage === "error",
    speed: downloading && p && p.speed_bps > 0 ? `${(p.speed_bps / MIB).toFixed(1)} MB/s` : null,
    percent: downloading ? `${pct.toFixed(1)}%` : null,
    bar: downloading ? Math.min(100, Math.max(2, pct || 0)) : null,
    bytes: downloading && p && p.total_bytes > 0 ? `${Math.round(p.downloaded_bytes / MIB)} MB / ${Math.round(p.total_bytes / MIB)} MB` : null,
  };
}

/** The label of the progress shown as a download starts; the panel shows it in the interface language. */
export const STARTING_LABEL = "正在连接高速镜像源…";
export const STARTING_LABEL_TEXTS: Triple = [STARTING_LABEL, "Connecting to mirror…", "ミラーに接続中…"];

/** The progress shown as a download starts. */
export function startingProgress(): CourtModelDownloadProgress {
  return { stage: "acoustic", label: STARTING_LABEL, downloaded_bytes: 0, total_bytes: 0, percent: 0, speed_bps: 0, error: null };
}

/** The progress shown when the download could not start. */
export function failedStartProgress(error: string): CourtModelDownloadProgress {
  return { stage: "error", label: error, downloaded_bytes: 0, total_bytes: 0, percent: 0, speed_bps: 0, error };
}

/** One progress event: it becomes the progress; a final stage ends the download and asks for the status again. */
export function onProgressEvent(e: CourtModelDownloadProgress): { progress: CourtModelDownloadProgress; downloading: boolean; rereadStatus: boolean } {
  const final = e.stage === "done" || e.stage === "cancelled" || e.stage === "error";
  return { progress: e, downloading: !final, rereadStatus: final };
}

export type CourtOptions = { court_auto_mute: boolean; court_prevent_sleep: boolean; court_mic_device_id: string };

/**
 * One courtroom option saved at once: the control shows the new value while
 * the save runs; a failed save puts the stored value back and names the
 * back end's text, so the lawyer never sees an option that was not stored.
 */
export async function saveCourtOption(
  before: CourtOptions,
  patch: Partial<CourtOptions>,
  d: { show(o: CourtOptions): void; updateSettings(p: UpdateSettingsPayload): Promise<SettingsView>; saved(v: SettingsView): void; failed(text: string): void },
): Promise<void> {
  d.show({ ...before, ...patch });
  try {
    d.saved(await d.updateSettings(patch));
  } catch (e) {
    d.show(before);
    d.failed(e instanceof Error ? e.message : String(e));
  }
}

/** The courtroom engines switched off: confirmed only turns false once the settings say so; a failure names its text. */
export async function disableCourtEngines(d: { updateSettings(p: UpdateSettingsPayload): Promise<SettingsView>; confirmed(on: boolean): void; saved(v: SettingsView): void; failed(text: string): void }): Promise<void> {
  try {
    const v = await d.updateSettings({ court_enabled_confirmed: false });
    d.confirmed(false);
    d.saved(v);
  } catch (e) {
    d.failed(e instanceof Error ? e.message : String(e));
  }
}
