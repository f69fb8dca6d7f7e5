// The update dialog and the root's update flow: checks at start, every two
// hours and when the window comes back online, the dialog with the release
// and the progress of an installation, and the top bar's update badge. The
// signature texts name what this platform's updates are really checked with.
import { Loader2, RefreshCw, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { backend, subscribeWhileMounted } from "../shared/client";
import { useLanguage } from "../shared/language";
import type { OtaProgress, UpdateInfo } from "../shared/records";
import { Dialog } from "../shared/ui/Dialog";
import { failureText } from "../shared/ui/ErrorBox";
import { primaryButton, secondaryButton } from "../shared/ui/formStyles";
import { FALLBACK_VERSION } from "../frame/StatusBar";
import { barWidth, formatInstallerSize, formatReleaseDate, onOtaEvent, openAfterCheck, signingPlatform, startingOta, STARTING_OTA_TEXTS, versions, type CheckReason } from "./updateLogic";

export const STARTUP_CHECK_MS = 1200;
export const PERIODIC_CHECK_MS = 7_200_000;

export interface UpdateFlow {
  info: UpdateInfo | null;
  checking: boolean;
  checkError: string | null;
  installing: boolean;
  progress: OtaProgress | null;
  actionError: string | null;
  open: boolean;
  setOpen: (o: boolean) => void;
  check: (reason: CheckReason) => Promise<void>;
  start: () => Promise<void>;
}

/** The root's update state: checks on its schedule and the installation's progress events for the whole run. */
export function useUpdateFlow(): UpdateFlow {
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<OtaProgress | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const announced = useRef<string | null>(null);
  const infoRef = useRef<UpdateInfo | null>(null);
  const installingRef = useRef(false);
  installingRef.current = installing;

  const check = useCallback(async (reason: CheckReason) => {
    setChecking(true);
    if (reason === "manual") {
      setCheckError(null);
      setActionError(null);
    }
    try {
      const answer = await backend.checkAppUpdate();
      infoRef.current = answer;
      setInfo(answer);
      setCheckError(null);
      const r = openAfterCheck(answer, reason, announced.current);
      announced.current = r.announce;
      if (r.open) setOpen(true);
    } catch (e) {
      if (reason === "manual") setCheckError(failureText(e));
    } finally {
      setChecking(false);
    }
  }, []);

  const start = useCallback(async () => {
    const manifest = infoRef.current?.manifest;
    if (!manifest || installingRef.current) return;
    setActionError(null);
    setInstalling(true);
    setProgress(startingOta(infoRef.current?.dmg_size_bytes ?? manifest.payload?.dmg_size_bytes ?? 0));
    try {
      await backend.startAppUpdate(manifest);
    } catch (e) {
      setInstalling(false);
      setActionError(failureText(e));
    }
  }, []);

  useEffect(() => {
    const first = setTimeout(() => void check("startup"), STARTUP_CHECK_MS);
    const every = setInterval(() => void check("periodic"), PERIODIC_CHECK_MS);
    const online = () => void check("periodic");
    window.addEventListener("online", online);
    const off = subscribeWhileMounted(() =>
      backend.onOtaProgress((e) => {
        const r = onOtaEvent(e);
        setProgress(r.progress);
        if (r.failed) {
          setInstalling(false);
          setActionError(r.error ?? "");
          setOpen(true);
        }
      }),
    );
    return () => {
      clearTimeout(first);
      clearInterval(every);
      window.removeEventListener("online", online);
      off();
    };
  }, [check]);

  return { info, checking, checkError, installing, progress, actionError, open, setOpen, check, start };
}


export function UpdateDialog({ flow }: { flow: UpdateFlow }) {
  const { tr, lang } = useLanguage();
  if (!flow.open) return null;
  const info = flow.info;
  const { current, latest } = versions(info, FALLBACK_VERSION);
  const forced = Boolean(info?.force_update);
  const available = Boolean(info?.update_available && info.manifest);
  const close = () => !forced && flow.setOpen(false);
  const platform = signingPlatform(typeof navigator !== "undefined" ? navigator.platform : "", typeof navigator !== "undefined" ? navigator.userAgent : "");
  const size = formatInstallerSize(info?.dmg_size_bytes);
  const date = formatReleaseDate(info?.published_at, lang);
  const p = flow.progress;
  const error = flow.actionError ?? flow.checkError;
  const failedText = tr("更新安装失败", "Update installation failed", "更新のインストールに失敗しました");

  const footer = (
    <>
      <button type="button" className={`${secondaryButton} inline-flex items-center gap-1 whitespace-nowrap`} disabled={flow.checking || flow.installing} onClick={() => void flow.check("manual")} id="km-update-check">
        <RefreshCw size={12} className={flow.checking ? "animate-spin" : ""} aria-hidden="true" /> {tr("重新检查", "Check Again", "再確認")}
      </button>
      {!forced && (
        <button type="button" className={secondaryButton} onClick={close} id="km-update-later">
          {flow.installing ? tr("后台下载", "Hide to Top Bar", "バックグラウンドで続行") : available ? tr("稍后提醒", "Later", "後で") : tr("关闭", "Close", "閉じる")}
        </button>
      )}
      {available && (
        <button type="button" className={`${primaryButton} inline-flex items-center gap-1 whitespace-nowrap`} disabled={flow.installing} onClick={() => void flow.start()} id="km-update-start">
          {flow.installing && <Loader2 size={12} className="animate-spin" aria-hidden="true" />}
          {flow.installing ? tr("正在自动更新…", "Updating…", "更新中…") : tr("一键下载并重启更新", "Download & Restart", "ダウンロードして再起動")}
        </button>
      )}
    </>
  );

  return (
    <Dialog title={tr("软件版本与自动更新", "Software Version & OTA Update", "バージョンと自動更新")} onClose={close} footer={footer} widthClassName="w-[32rem] max-w-full" id="km-update-dialog">
      <div className="space-y-3 text-xs">
        <div className="flex items-center gap-2">
          <span className="flex-1 text-[var(--km-text-secondary)]">
            {tr("kESTRELmOUND / 隼丘", "kESTRELmOUND", "kESTRELmOUND")} · {tr(`当前版本 v${current}`, `Current v${current}`, `現在のバージョン v${current}`)}
          </span>
          {!forced && <button type="button" onClick={close} aria-label={tr("关闭", "Close", "閉じる")} title={tr("关闭", "Close", "閉じる")}><X size={16} aria-hidden="true" /></button>}
        </div>
        {flow.checking && !flow.installing ? (
          <p className="flex items-center gap-2"><Loader2 size={14} className="animate-spin" aria-hidden="true" />{tr("正在通过就近节点检查官方签名新版本…", "Checking nearest CDN node for signed updates…", "最寄りのノードで署名済みの新バージョンを確認中…")}</p>
        ) : available ? (
          <div className="space-y-2 rounded-lg border border-[var(--km-border)] p-3" id="km-update-available">
            <div className="flex flex-wrap items-center gap-2">
              <span className="font-semibold">{tr(`发现新版本 v${latest}`, `New Version v${latest} Available`, `新しいバージョン v${latest} があります`)}</span>
              {forced && <span className="rounded bg-rose-100 px-1 text-rose-800" id="km-update-forced">{tr("重要安全升级", "Critical Update", "重要な更新")}</span>}
              <span className="rounded bg-emerald-100 px-1 text-emerald-800" id="km-update-signed">
                {platform === "windows" ? tr("官方代码签名认证", "Authenticode Signed", "Authenticode 署名済み") : platform === "mac" ? tr("Apple 公证签名", "Apple Notarized", "Apple 公証済み") : tr("Ed25519 官方签名", "Ed25519 Signed", "Ed25519 署名済み")}
              </span>
            </div>
            <div>{`v${current} → v${latest}`}{size && ` · ${size}`}{date && ` · ${date}`}</div>
            {info?.release_notes && (
              <>
                <div className="font-semibold">{tr("本次更新内容", "Release Notes", "更新内容")}</div>
                <div className="max-h-48 overflow-auto whitespace-pre-wrap rounded bg-[var(--km-sidebar)] p-2">{info.release_notes}</div>
              </>
            )}
            {flow.installing && p && (
              <div className="space-y-1" id="km-update-progress">
                <div className="flex items-center gap-2">
                  <Loader2 size={12} className="animate-spin" aria-hidden="true" />
                  <span className="flex-1">{p.message === STARTING_OTA_TEXTS[0] ? tr(...STARTING_OTA_TEXTS) : p.message}</span>
                  <span>{`${Math.round(p.percent)}%`}</span>
                </div>
                <div className="h-1.5 overflow-hidden rounded bg-[var(--km-sidebar)]"><div className="h-full bg-[var(--km-accent)]" style={{ width: `${barWidth(p.percent, 2)}%` }} /></div>
              </div>
            )}
          </div>
        ) : (
          <div className="space-y-1" id="km-update-current">
            <p className="font-semibold">{tr(`当前已是最新版本（v${current}）`, `You're up to date (v${current})`, `最新バージョンです（v${current}）`)}</p>
            <p className="text-[var(--km-text-secondary)]">{tr("有新版本发布时，软件会在右上角自动提示，支持一键下载并无感覆盖更新（本地案卷与数据库完全保留）。", "When a new release is available, a badge appears in the top bar for one-click in-place updates (your local cases and SQLite vault remain intact).", "新しいバージョンが出ると右上に表示され、ワンクリックで更新できます（ローカルの案件とデータベースはそのまま残ります）。")}</p>
          </div>
        )}
        {error !== null && <div className="break-all rounded-md border border-rose-300 bg-rose-50 px-3 py-2 text-rose-900" role="alert" id="km-update-error">{error || failedText}</div>}
        <p className="text-[var(--km-text-muted)]">
          {platform === "windows"
            ? tr("更新包经 Ed25519 签名、SHA-256 摘要与 Microsoft Authenticode 三重强校验，不影响任何本机案卷数据。", "Verified via Ed25519 signature, SHA-256 digest, and Microsoft Authenticode without touching local case files.", "更新パッケージは Ed25519 署名・SHA-256 ダイジェスト・Microsoft Authenticode で検証され、ローカルの案件データには影響しません。")
            : platform === "mac"
              ? tr("更新包经 Ed25519 签名、SHA-256 摘要与 Apple Developer ID 三重强校验，不影响任何本机案卷数据。", "Verified via Ed25519 signature, SHA-256 digest, and Apple Developer ID without touching local case files.", "更新パッケージは Ed25519 署名・SHA-256 ダイジェスト・Apple Developer ID で検証され、ローカルの案件データには影響しません。")
              : tr("更新包经 Ed25519 签名与 SHA-256 摘要双重校验，不影响任何本机案卷数据。", "Verified via Ed25519 signature and SHA-256 digest without touching local case files.", "更新パッケージは Ed25519 署名と SHA-256 ダイジェストで検証され、ローカルの案件データには影響しません。")}
        </p>
      </div>
    </Dialog>
  );
}

/** The top bar's update pill while an update is available: the version, or the percent while installing. */
export function UpdateBadge({ flow }: { flow: UpdateFlow }) {
  const { tr } = useLanguage();
  const info = flow.info;
  if (!info?.update_available) return null;
  const latest = info.latest_version ?? "";
  const pct = Math.round(flow.progress?.percent ?? 0);
  return (
    <button
      type="button" id="km-update-badge" onClick={() => flow.setOpen(true)}
      className="relative inline-flex items-center gap-1 overflow-hidden rounded-full border border-emerald-400 px-2 py-0.5 text-[11px] text-emerald-800"
      title={flow.installing ? tr(`正在下载安装 v${latest}（${pct}%），点击查看详情`, `Installing v${latest} (${pct}%) — click for details`, `v${latest} をインストール中（${pct}%）。クリックで詳細`) : tr(`发现新版本 v${latest}，点击更新并重启`, `Update available (v${latest}) — click to update`, `新しいバージョン v${latest}。クリックで更新して再起動`)}
    >
      {flow.installing ? (
        <>
          <span className="absolute inset-y-0 left-0 bg-emerald-200/60" style={{ width: `${barWidth(flow.progress?.percent ?? 0, 4)}%` }} aria-hidden="true" />
          <Loader2 size={11} className="relative animate-spin" aria-hidden="true" />
          <span className="relative">{tr(`更新中 ${pct}%`, `Updating ${pct}%`, `更新中 ${pct}%`)}</span>
        </>
      ) : (
        <>
          <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-emerald-500" aria-hidden="true" />
          {tr(`点击更新 · v${latest}`, `Update · v${latest}`, `更新 · v${latest}`)}
        </>
      )}
    </button>
  );
}
