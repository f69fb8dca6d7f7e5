// The update flow's rules, free of React: when a check opens the dialog,
// how sizes, dates and versions are shown, and how each "ota-progress" event
// moves the root's update state.
import type { OtaProgress, UpdateInfo } from "../shared/records";
import type { UiLang } from "../shared/prefs";

export type CheckReason = "startup" | "periodic" | "manual";

/** Whether a check's answer opens the dialog, and the version it then announces. */
export function openAfterCheck(info: Pick<UpdateInfo, "update_available" | "manifest" | "force_update" | "latest_version">, reason: CheckReason, lastAnnounced: string | null): { open: boolean; announce: string | null } {
  if (!info.update_available || !info.manifest) return { open: false, announce: lastAnnounced };
  const latest = info.latest_version ?? "";
  const open = reason === "startup" || info.force_update || (reason === "periodic" && latest !== "" && latest !== lastAnnounced);
  return { open, announce: open ? latest : lastAnnounced };
}

/** "12.3 MB" from 1 MiB up, whole "KB" below, nothing for 0 or no size. */
export function formatInstallerSize(bytes: number | null | undefined): string {
  if (!bytes || bytes <= 0) return "";
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${Math.round(bytes / 1024)} KB`;
}

const LOCALES: Record<UiLang, string> = { zh: "zh-CN", en: "en-US", ja: "ja-JP" };

/** The release date in the interface language's form, or "" when unknown. */
export function formatReleaseDate(publishedAt: number | null | undefined, lang: UiLang): string {
  if (!publishedAt || publishedAt <= 0) return "";
  return new Date(publishedAt * 1000).toLocaleDateString(LOCALES[lang], { year: "numeric", month: "2-digit", day: "2-digit" });
}

export function versions(info: Pick<UpdateInfo, "current_version" | "latest_version"> | null, own: string): { current: string; latest: string } {
  const current = info?.current_version || own;
  return { current, latest: info?.latest_version || current };
}

/** The progress shown the moment an update starts. */
export function startingOta(total: number | null | undefined): OtaProgress {
  return { stage: "downloading", downloaded_bytes: 0, total_bytes: total ?? 0, percent: 0.5, message: "正在初始化安全更新通道…", error: null };
}
export const STARTING_OTA_TEXTS = ["正在初始化安全更新通道…", "Initializing secure OTA channel…", "安全な更新チャネルを初期化中…"] as const;

/** An "ota-progress" event: a failure ends the installation, names its error and opens the dialog. */
export function onOtaEvent(e: OtaProgress): { progress: OtaProgress; failed: false } | { progress: OtaProgress; failed: true; error: string | null } {
  if (e.stage === "failed") return { progress: e, failed: true, error: e.error || e.message || null };
  return { progress: e, failed: false };
}

/** A progress bar's width: the percent limited to [min, 100]. */
export function barWidth(percent: number, min: number): number {
  return Math.min(100, Math.max(min, Number.isFinite(percent) ? percent : 0));
}

export type SigningPlatform = "windows" | "mac" | "other";

/** The platform the update texts speak of: Windows or a Mac by the browser's texts, else this build's own. */
export function signingPlatform(platform: string, userAgent: string): SigningPlatform {
  const text = platform || userAgent;
  if (/win/i.test(text)) return "windows";
  if (/mac/i.test(text)) return "mac";
  return "other";
}
