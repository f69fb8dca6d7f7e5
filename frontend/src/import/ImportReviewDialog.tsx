// The review dialog over the import queue: the lawyer sees every file before
// anything is transcribed, unticks files or whole extensions, ignores files
// for good, and then follows the batch row by row. Closing it never stops a
// batch; reopening shows the same queue.
import { Loader2, X } from "lucide-react";
import { useEffect, useState } from "react";
import { openDialog } from "../backend/host";
import { backend } from "../shared/client";
import { formatBytesShort } from "../shared/format";
import { useLanguage } from "../shared/language";
import { bus, EVENT_DATA_MUTATED } from "../shared/bus";
import { computeReadiness } from "../shared/readiness";
import type { CaseSummary, IgnoredFile, SettingsView } from "../shared/records";
import { Dialog } from "../shared/ui/Dialog";
import { IconButton } from "../shared/ui/IconButton";
import { ImportQueue, ImportQueueItem, ImportQueueSnapshot, itemProgressPercent, normaliseExt } from "./queue";
import { extensionChips, groupThousands, mainButton, PICKER_EXTENSIONS, returnsOnNextScan, statusBadge } from "./review";
import { useImportQueue } from "./useImportQueue";

export interface ImportReviewDialogProps {
  openModal: boolean;
  activeCase: CaseSummary;
  settings: SettingsView | null;
  queue: ImportQueue;
  onClose: () => void;
}

const btn = "rounded-md border border-[var(--km-border)] px-2.5 py-1 text-xs disabled:opacity-50";
const primary = "rounded-md bg-indigo-600 px-3 py-1.5 text-xs font-medium text-white disabled:opacity-50";

export function ImportReviewDialog(p: ImportReviewDialogProps) {
  const q = useImportQueue(p.queue);
  if (!p.openModal) return null;
  return <ReviewBody {...p} q={q} />;
}

function ReviewBody({ activeCase, settings, queue, onClose, q }: ImportReviewDialogProps & { q: ImportQueueSnapshot }) {
  const { tr, lang } = useLanguage();
  const caseId = activeCase.id;
  const [info, setInfo] = useState<string | null>(null);
  const [busyScan, setBusyScan] = useState(false);
  const [ignored, setIgnored] = useState<IgnoredFile[]>([]);
  const [ignoredOpen, setIgnoredOpen] = useState(false);
  const [logsOpen, setLogsOpen] = useState(false);
  const [ignoring, setIgnoring] = useState<Set<string>>(new Set());
  // Whether an account is signed in (unknown until asked): the hosted route needs one.
  const [signedIn, setSignedIn] = useState<boolean | undefined>(undefined);
  const [switching, setSwitching] = useState(false);
  const [switchError, setSwitchError] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    backend
      .getAuthStatus()
      .then((a) => current && setSignedIn(a.logged_in))
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [caseId]);

  // The one-click way out offline: the case's level becomes LOCAL_ONLY; the
  // queue is not touched, so the files stay listed and ticked as they were.
  const switchToLocalOnly = async () => {
    setSwitching(true);
    setSwitchError(null);
    try {
      const c = activeCase;
      await backend.updateCase(c.id, c.name, c.case_number, "local_only", c.practice_area, c.client_side, c.filing_profile, c.source_dir ?? "", c.group_name ?? "", c.trial_stage, c.trial_stage_source, c.client_party_role);
      queue.clearError();
      bus.emit(EVENT_DATA_MUTATED, { caseId: c.id });
    } catch (e) {
      setSwitchError(tr(`切换失败：${e}`, `Switching failed: ${e}`, `切り替えに失敗しました：${e}`));
    } finally {
      setSwitching(false);
    }
  };

  useEffect(() => {
    let current = true;
    backend
      .listCaseIgnoredFiles(caseId)
      .then((list) => current && setIgnored(list))
      .catch(() => current && setIgnored([]));
    return () => {
      current = false;
    };
  }, [caseId]);

  const pending = q.items.filter((i) => i.status !== "completed");
  const selectedCount = pending.filter((i) => i.file.selected).length;
  const unselected = pending.length - selectedCount;
  const chips = extensionChips(q.items);
  const cloudPending = pending.filter((i) => i.file.cloud_status === "cloud_only");
  const allCloudSelected = cloudPending.length > 0 && cloudPending.every((i) => i.file.selected);
  const busy = q.scanningFolder || busyScan;
  const hasFolder = Boolean((activeCase.source_dir ?? "").trim() || (activeCase.filing_dir ?? "").trim());
  // Texts that promise an unticked file back hold only when every such file lies in the case's folders.
  const comesBack = (i: ImportQueueItem) => returnsOnNextScan(i.file, activeCase);
  const unselectedAllReturn = pending.filter((i) => !i.file.selected).every(comesBack);
  const readiness = computeReadiness(activeCase, settings, "vlm", lang, signedIn);
  // The refusal of a start names the same two ways out as the warning.
  const refusedForSignIn = !!q.errorMsg && /登录|sign in|ログイン/i.test(q.errorMsg) && activeCase.security_level !== "local_only";
  const offerLocalOnly = (readiness.needsSignIn || refusedForSignIn) && !q.running;
  const localOnlyButton = offerLocalOnly && (
    <div className="mt-1.5 flex flex-wrap items-center gap-2">
      <button type="button" id="km-import-local-only" className="rounded-md border border-amber-500 bg-[var(--km-surface)] px-2.5 py-1 text-xs font-medium disabled:opacity-50" disabled={switching} onClick={() => void switchToLocalOnly()}>
        {switching ? tr("正在切换…", "Switching…", "切り替え中…") : tr("改为本机离线处理 (LOCAL_ONLY)", "Switch to offline processing on this machine (LOCAL_ONLY)", "この端末でオフライン処理に切り替える (LOCAL_ONLY)")}
      </button>
      <span>{tr("或点击左下角账号图标「登录账号」", "or sign in with the account icon at the bottom left", "または左下のアカウントアイコンから「ログイン」")}</span>
      {switchError && <span className="text-rose-600">{switchError}</span>}
    </div>
  );
  const main = mainButton(q.items);

  const title =
    q.reviewContext === "new_case"
      ? tr("新建案件 · 预备转录文件确认清单", "New Case · Pre-Transcription File Review", "新規案件 · 変換前ファイル確認リスト")
      : q.reviewContext === "incremental"
        ? tr("增量扫描 · 预备转录文件确认清单", "Incremental Scan · Pre-Transcription File Review", "増分スキャン · 変換前ファイル確認リスト")
        : q.reviewContext === "drop"
          ? tr("拖入新件 · 预备转录文件确认清单", "Dropped Files · Pre-Transcription File Review", "ドロップしたファイル · 変換前ファイル確認リスト")
          : tr(
              "预备转录确认与解析队列（支持中 / 英 / 日竖排 PDF · Office · 音视频 · ZIP）",
              "Pre-Transcription Review & Queue (PDF · Office · Media · ZIP)",
              "変換前確認と解析キュー（PDF · Office · 音声動画 · ZIP）",
            );

  const close = () => {
    if (!q.running && pending.length > 0 && selectedCount === 0) queue.clearQueue();
    onClose();
  };

  const addFiles = async () => {
    const picked = await openDialog({
      multiple: true,
      filters: [{ name: tr("全部支持证据与压缩包 (PDF / Office / 图片 / 音视频 / ZIP)", "All supported evidence & archives (PDF / Office / Images / Media / ZIP)", "対応する証拠と圧縮ファイル (PDF / Office / 画像 / 音声動画 / ZIP)"), extensions: PICKER_EXTENSIONS }],
    }).catch(() => null);
    const paths = Array.isArray(picked) ? picked : typeof picked === "string" ? [picked] : [];
    if (!paths.length) return;
    setBusyScan(true);
    setInfo(tr("正在后台校验所选文件并展开压缩包…", "Checking the chosen files and unpacking archives…", "選択したファイルを確認し、圧縮ファイルを展開しています…"));
    try {
      const n = await queue.addPaths(paths, caseId);
      setInfo(tr(`已加入 ${n} 份待确认材料（ZIP 压缩包已自动展开，重复或已忽略项已过滤）`, `Added ${n} files for review (ZIP archives unpacked; duplicates and ignored files left out)`, `確認待ちの資料を ${n} 件追加しました（ZIP は展開済み、重複と無視済みは除外）`));
    } catch (e) {
      setInfo(tr(`添加文件失败：${e}`, `Adding files failed: ${e}`, `ファイルの追加に失敗しました：${e}`));
    } finally {
      setBusyScan(false);
    }
  };

  const addFolder = async () => {
    const picked = await openDialog({ directory: true }).catch(() => null);
    const dir = typeof picked === "string" ? picked : Array.isArray(picked) ? picked[0] : null;
    if (!dir) return;
    setBusyScan(true);
    setInfo(tr("正在后台递归扫描文件夹并核对增量材料…", "Scanning the folder and its sub-folders…", "フォルダを再帰的にスキャンしています…"));
    try {
      const n = await queue.addPaths([dir], caseId);
      setInfo(
        n > 0
          ? tr(`已递归扫描目录（含内部 ZIP 自动解包），新增 ${n} 份材料待您确认`, `Scanned the folder (ZIP archives unpacked): ${n} new files to review`, `フォルダをスキャンしました（ZIP は展開済み）。確認待ちの新しい資料 ${n} 件`)
          : tr("所选目录下未发现新的待确认证据文件（或均已在队列/忽略名单中）", "No new evidence files in this folder (or all are listed or ignored)", "このフォルダに新しい証拠ファイルはありません（またはすべてリスト済み・無視済み）"),
      );
    } catch (e) {
      setInfo(tr(`扫描文件夹失败：${e}`, `Folder scan failed: ${e}`, `フォルダのスキャンに失敗しました：${e}`));
    } finally {
      setBusyScan(false);
    }
  };

  const rescan = async () => {
    setBusyScan(true);
    setInfo(tr("正在后台扫描关联目录并核对增量文件…", "Scanning the bound folders for new files…", "関連フォルダをスキャンしています…"));
    try {
      const r = await backend.scanIncrementalCaseFolder(caseId, null);
      const counts = (r.counts ?? {}) as { total?: number };
      const candidates = Array.isArray(r.candidates) ? r.candidates : [];
      const skippedIngested = Number(r.skipped_ingested ?? 0);
      const skippedIgnored = Number(r.skipped_ignored ?? 0);
      if ((counts.total ?? candidates.length) > 0) {
        queue.enqueueIncrementalCandidates(caseId, candidates as never[], "incremental", false);
        const ign = skippedIgnored > 0 ? tr(`，已过滤 ${skippedIgnored} 份永久忽略文件`, `, ${skippedIgnored} ignored files left out`, `、無視済み ${skippedIgnored} 件を除外`) : "";
        setInfo(tr(`已从关联工作目录发现并列出 ${counts.total ?? candidates.length} 份待确认材料（跳过 ${skippedIngested} 份已入库旧件${ign}）`, `Listed ${counts.total ?? candidates.length} new files from the bound folders (${skippedIngested} already imported skipped${ign})`, `関連フォルダから確認待ちの資料 ${counts.total ?? candidates.length} 件を表示しました（取り込み済み ${skippedIngested} 件をスキップ${ign}）`));
      } else {
        setInfo(tr(`关联工作目录暂无未入库的新材料（已跳过 ${skippedIngested} 份已入库旧件）`, `No new files in the bound folders (${skippedIngested} already imported skipped)`, `関連フォルダに未取り込みの新しい資料はありません（取り込み済み ${skippedIngested} 件をスキップ）`));
      }
    } catch (e) {
      setInfo(tr(`增量扫描失败：${e}`, `Incremental scan failed: ${e}`, `増分スキャンに失敗しました：${e}`));
    } finally {
      setBusyScan(false);
    }
  };

  const ignore = async (i: ImportQueueItem) => {
    setIgnoring((s) => new Set(s).add(i.item_id));
    try {
      const list = await backend.ignoreCaseFiles(caseId, [{ file_hash: i.file.sha256 ?? "", file_name: i.file.file_name, file_path: i.file.pdf_path }]);
      setIgnored(list);
      queue.removeItem(i.item_id);
      const name = i.file.file_name;
      setInfo(tr(`已将「${name}」设为永久忽略，后续增量扫描将自动跳过（可在下方忽略名单中恢复）`, `"${name}" is ignored for good; later scans skip it (restore it from the list below)`, `「${name}」を永久に無視します。以後のスキャンでは除外されます（下の一覧から復元できます）`));
    } catch (e) {
      setInfo(tr(`设置忽略失败：${e}`, `Ignoring failed: ${e}`, `無視の設定に失敗しました：${e}`));
    } finally {
      setIgnoring((s) => {
        const n = new Set(s);
        n.delete(i.item_id);
        return n;
      });
    }
  };

  const restore = async (f: IgnoredFile) => {
    try {
      const list = await backend.unignoreCaseFile(caseId, f.file_hash);
      setIgnored(list);
      let added = 0;
      if (f.file_path && !q.running) added = await queue.addPaths([f.file_path], caseId).catch(() => 0);
      setInfo(
        added > 0
          ? tr(`已恢复「${f.file_name}」并重新加入当前预备转录清单`, `Restored "${f.file_name}" and listed it again`, `「${f.file_name}」を復元し、確認リストに戻しました`)
          : tr(`已取消忽略「${f.file_name}」，下次增量扫描将重新列出`, `"${f.file_name}" is no longer ignored; the next scan lists it again`, `「${f.file_name}」の無視を解除しました。次回の増分スキャンで再表示されます`),
      );
    } catch (e) {
      setInfo(tr(`恢复忽略文件失败：${e}`, `Restoring failed: ${e}`, `無視ファイルの復元に失敗しました：${e}`));
    }
  };

  const profileLine = (() => {
    if (!settings?.advanced_mode) return null;
    const r = readiness;
    const model = r.model;
    const name = r.profile ? `${r.profile.name} / ${model}` : model;
    return ` · ${tr("视觉算力：", "VLM Compute: ", "視覚計算：")}${name} (grid=${settings.tile_grid || "2x3"} workers=${settings.workers || 5})`;
  })();

  const showProgress = (q.running || q.completedCount > 0 || q.failedCount > 0) && q.items.length > 0;
  const barColour = q.failedCount > 0 && !q.running ? "bg-amber-500" : q.batchPercent >= 100 ? "bg-emerald-500" : "bg-indigo-500";

  const badgeText = (i: ImportQueueItem) => {
    const b = statusBadge(i);
    switch (b.kind) {
      case "completed":
        return tr("已入库", "Ingested", "取り込み済み");
      case "failed":
        return tr("失败", "Failed", "失敗");
      case "cancelled":
        return tr("已中止", "Cancelled", "中止");
      case "ingesting":
        return tr("写库中", "Indexing", "書き込み中");
      case "extracting":
        return tr("抽时间线", "Extracting", "抽出中");
      case "pages":
        return `${b.done}/${b.total}p`;
      case "parsing":
        return tr("解析中", "Parsing", "解析中");
      case "cloudPending":
        return tr("云端待拉取", "Cloud Pending", "クラウド取得待ち");
      case "scanLater":
        return tr("稍后扫描", "Scan Later", "後でスキャン");
      default:
        return tr("本次转录", "Selected", "今回変換");
    }
  };

  const footerText = q.running
    ? tr("每完成 1 份即实时入库，可点击「后台运行」边解析边阅卷。", "Each finished file is imported at once; choose \"Run in Background\" to read while the rest is parsed.", "1 件終わるごとに取り込まれます。「バックグラウンドで実行」で解析しながら閲覧できます。")
    : unselected > 0
      ? unselectedAllReturn
        ? tr(`未勾选的 ${unselected} 份「稍后扫描」材料本次不会转录，后续点「增量扫描」会自动再次列出。`, `${unselected} unticked files are skipped this time; the next incremental scan lists them again.`, `チェックのない ${unselected} 件は今回変換されません。次回の増分スキャンで再表示されます。`)
        : tr(`未勾选的 ${unselected} 份材料本次不会转录，并将从清单移除；项目文件夹以外添加的文件需重新添加。`, `${unselected} unticked files are skipped and leave the list; files added from outside the project folder must be added again.`, `チェックのない ${unselected} 件は変換されずリストから外れます。プロジェクトフォルダ外から追加したファイルは再度追加が必要です。`)
      : tr("确认无误后点击右侧按钮开始转录；支持含中文/日文文件名的 ZIP 压缩包自动解包。", "Check the list, then start on the right; ZIP archives with Chinese or Japanese names are unpacked.", "確認したら右のボタンで変換を開始します。日本語・中国語名の ZIP も展開できます。");

  const mainLabel =
    main.kind === "skip"
      ? unselectedAllReturn
        ? tr(`确认跳过本次 (${main.pending} 份留待下次增量)`, `Skip This Time (${main.pending} kept for the next scan)`, `今回はスキップ (${main.pending} 件は次回の増分へ)`)
        : tr(`确认跳过本次 (${main.pending} 份)`, `Skip This Time (${main.pending})`, `今回はスキップ (${main.pending} 件)`)
      : main.kind === "reparse"
        ? tr(`重新解析全部 (${main.total} 份)`, `Re-parse All (${main.total})`, `すべて再解析 (${main.total} 件)`)
        : main.unselected > 0
          ? tr(`确认并开始转录 (${main.selected} 份 · 稍后 ${main.unselected} 份)`, `Confirm & Start (${main.selected} · later ${main.unselected})`, `確認して変換開始 (${main.selected} 件 · 後で ${main.unselected} 件)`)
          : tr(`确认并开始转录 (${main.selected} 份)`, `Confirm & Start (${main.selected})`, `確認して変換開始 (${main.selected} 件)`);

  const onMain = () => {
    if (main.kind === "skip") {
      queue.clearQueue();
      onClose();
      return;
    }
    void queue.startBatch(caseId);
  };

  const footer = (
    <div className="flex w-full flex-wrap items-center gap-2" id="km-import-footer">
      <span className="mr-auto max-w-[50%] text-xs text-[var(--km-text-secondary)]" id="km-import-footer-text">
        {footerText}
      </span>
      {q.running ? (
        <>
          <button type="button" className={btn} onClick={onClose} id="km-import-background">
            {tr("后台运行", "Run in Background", "バックグラウンドで実行")}
          </button>
          <button type="button" className={btn} onClick={() => void queue.cancelActive()} disabled={q.cancelling} id="km-import-stop">
            {q.cancelling ? tr("正在中止…", "Stopping…", "中止しています…") : tr("中止任务", "Stop", "中止")}
          </button>
        </>
      ) : (
        <>
          <button type="button" className={btn} onClick={close} id="km-import-close-footer">
            {pending.length > 0 ? tr("全部稍后扫描", "Scan Later", "すべて後でスキャン") : tr("关闭", "Close", "閉じる")}
          </button>
          {q.failedCount > 0 && (
            <button type="button" className={btn} onClick={() => void queue.retryFailed(caseId)} id="km-import-retry">
              {tr(`仅重试失败项 (${q.failedCount})`, `Retry Failed (${q.failedCount})`, `失敗のみ再試行 (${q.failedCount})`)}
            </button>
          )}
          <button type="button" className={primary} onClick={onMain} disabled={q.items.length === 0} id="km-import-start">
            {mainLabel}
          </button>
        </>
      )}
    </div>
  );

  return (
    <Dialog title={title} onClose={close} footer={footer} widthClassName="w-[768px] max-w-full max-h-[88vh]" id="km-import-dialog">
      <div className="mb-2 flex items-start gap-2 text-xs text-[var(--km-text-secondary)]">
        <span className="min-w-0 flex-1 truncate">
          {tr("目标案件：", "Case: ", "対象案件：")}
          <span data-user-text="">{activeCase.name}</span>
          {profileLine}
        </span>
        <IconButton
          icon={X}
          iconSize={16}
          id="km-import-close"
          label={
            q.running
              ? tr("最小化到后台继续运行", "Continue running in background", "バックグラウンドで実行を続ける")
              : pending.every(comesBack)
                ? tr("关闭（未开始的文件将保留至下次增量扫描）", "Close", "閉じる")
                : tr("关闭", "Close", "閉じる")
          }
          onClick={q.running ? onClose : close}
        />
      </div>
      {!readiness.ready && (
        <div id="km-import-readiness" className="mb-2 rounded-md border border-amber-300 bg-amber-50 px-3 py-2 text-xs text-amber-900 dark:border-amber-800 dark:bg-amber-950/40 dark:text-amber-200">
          {readiness.reason}
          {localOnlyButton}
        </div>
      )}
      {!q.running && pending.length > 0 && (
        <p className="mb-2 text-xs text-[var(--km-text-secondary)]">
          {unselectedAllReturn && pending.every(comesBack)
            ? tr(
                "请先筛选确认要转录的文件：取消勾选或按扩展名一键取消（如跳过 .mp4）即为「稍后扫描」，后续点击增量扫描时仍会重新列出；点击行右侧「忽略」则永久跳过不再提示。",
                "Choose the files to transcribe first: untick files or whole extensions (for example .mp4) to scan them later; the next incremental scan lists them again. \"Ignore\" on a row skips a file for good.",
                "変換するファイルを先に選んでください。チェックを外すか拡張子ごとに外すと「後でスキャン」になり、次回の増分スキャンで再表示されます。行の「無視」で永久に除外します。",
              )
            : tr(
                "请先筛选确认要转录的文件：取消勾选或按扩展名一键取消（如跳过 .mp4）即本次跳过；项目文件夹以外添加的文件跳过后需重新添加；点击行右侧「忽略」则永久跳过不再提示。",
                "Choose the files to transcribe first: untick files or whole extensions (for example .mp4) to skip them this time; files added from outside the project folder must then be added again. \"Ignore\" on a row skips a file for good.",
                "変換するファイルを先に選んでください。チェックを外すか拡張子ごとに外すと今回はスキップされます。プロジェクトフォルダ外から追加したファイルは再度追加が必要です。行の「無視」で永久に除外します。",
              )}
        </p>
      )}
      <div className="mb-2 flex flex-wrap items-center gap-2">
        <button type="button" className={btn} onClick={() => void addFiles()} disabled={q.running} id="km-import-add-files">
          {tr("添加文件 / ZIP", "Add Files / ZIP", "ファイル / ZIP を追加")}
        </button>
        <button type="button" className={btn} onClick={() => void addFolder()} disabled={q.running} id="km-import-add-folder">
          {tr("导入整个文件夹", "Add Folder", "フォルダを追加")}
        </button>
        {hasFolder && (
          <button type="button" className={btn} onClick={() => void rescan()} disabled={q.running || busy} id="km-import-rescan">
            {tr("重新扫描项目夹", "Re-scan Folder", "プロジェクトフォルダを再スキャン")}
          </button>
        )}
        <label className="ml-auto flex items-center gap-1 text-xs">
          <input type="checkbox" checked={q.resume} disabled={q.running} onChange={(e) => queue.setResume(e.target.checked)} id="km-import-resume" />
          {tr("断点续传", "Resume cache", "途中から再開")}
        </label>
        {q.items.length > 0 && !q.running && (
          <button type="button" className={btn} onClick={() => queue.clearQueue()} id="km-import-clear">
            {tr("清空列表", "Clear", "リストを消去")}
          </button>
        )}
      </div>
      {!q.running && chips.length > 0 && (
        <div className="mb-2 rounded-md border border-[var(--km-border)] p-2" id="km-import-chips">
          <div className="mb-1 flex items-center gap-2 text-xs">
            <span className="mr-auto">
              {tr(
                `按文件类型一键筛选（点击类型标签即可在本次跳过或恢复，共 ${pending.length} 份：本次转录 ${selectedCount} 份 · 稍后扫描 ${unselected} 份）`,
                `Filter by file type (click a type to skip or restore it this time; ${pending.length} in all: ${selectedCount} now · ${unselected} later)`,
                `ファイル種別で絞り込み（種別をクリックで今回スキップ／復帰、計 ${pending.length} 件：今回 ${selectedCount} 件 · 後で ${unselected} 件）`,
              )}
            </span>
            <button type="button" className={btn} onClick={() => queue.setAllSelected(true)}>
              {tr("全选", "Select All", "すべて選択")}
            </button>
            <button type="button" className={btn} onClick={() => queue.setAllSelected(false)}>
              {tr("全部稍后扫描", "Skip All for Now", "すべて後でスキャン")}
            </button>
          </div>
          <div className="flex flex-wrap gap-1.5">
            {chips.map((c) => {
              const cls =
                c.state === "all"
                  ? "border-indigo-500 bg-indigo-600 text-white"
                  : c.state === "none"
                    ? "border-dashed border-[var(--km-border-strong)] text-[var(--km-text-muted)]"
                    : "border-amber-400 bg-amber-50 text-amber-900 dark:bg-amber-950/40 dark:text-amber-200";
              const label = c.state === "all" ? `.${c.ext} (${c.total})` : c.state === "none" ? `.${c.ext} (${tr("跳过", "skip", "スキップ")} ${c.total})` : `.${c.ext} (${c.selected}/${c.total})`;
              const tip =
                c.state === "all"
                  ? pending.filter((i) => i.file.ext === c.ext).every(comesBack)
                    ? tr(`点击在本次跳过全部 .${c.ext} 文件（共 ${c.total} 份，下次增量扫描仍会列出）`, `Skip all .${c.ext} files this time (${c.total})`, `今回 .${c.ext} ファイルをすべてスキップ（${c.total} 件）`)
                    : tr(`点击在本次跳过全部 .${c.ext} 文件（共 ${c.total} 份）`, `Skip all .${c.ext} files this time (${c.total})`, `今回 .${c.ext} ファイルをすべてスキップ（${c.total} 件）`)
                  : tr(`点击将全部 .${c.ext} 文件纳入本次转录（共 ${c.total} 份）`, `Include all .${c.ext} files this time (${c.total})`, `.${c.ext} ファイルをすべて今回の変換に含める（${c.total} 件）`);
              return (
                <button
                  key={c.ext}
                  type="button"
                  data-ext={c.ext}
                  data-state={c.state}
                  title={tip}
                  className={`rounded-full border px-2 py-0.5 font-mono text-xs ${cls}`}
                  onClick={() => queue.setExtensionSelected(normaliseExt(c.ext), c.state !== "all")}
                >
                  {label}
                </button>
              );
            })}
          </div>
        </div>
      )}
      {!q.running && cloudPending.length > 0 && (
        <div className="mb-2 flex items-start gap-2 rounded-md border border-sky-300 bg-sky-50 p-2 text-xs text-sky-900 dark:border-sky-800 dark:bg-sky-950/40 dark:text-sky-200">
          <span className="flex-1">
            {tr(
              `检测到 ${cloudPending.length} 份仅存储在云盘（iCloud / OneDrive / 网盘）尚未下载到本机的文件，扫描已自动跳过读取以防卡死，并默认不勾选。可先转录本机就绪材料，或勾选云端文件在转录时自动按需拉取（45s 无响应自动保护跳过）。`,
              `${cloudPending.length} files live only in a cloud drive (iCloud / OneDrive / others) and are not on this machine; the scan did not read them and left them unticked. Transcribe the local files first, or tick the cloud files to fetch them during transcription (skipped after 45 s without progress).`,
              `${cloudPending.length} 件のファイルはクラウド（iCloud / OneDrive など）にのみあり、この端末にありません。読み込みを避け、チェックを外しています。ローカルの資料を先に変換するか、チェックして変換時に取得できます（45 秒応答がなければスキップ）。`,
            )}
          </span>
          <button type="button" className={btn} onClick={() => queue.setCloudOnlySelected(!allCloudSelected)}>
            {allCloudSelected ? tr("取消勾选云端文件", "Uncheck Cloud Files", "クラウドファイルのチェックを外す") : tr("勾选全部云端文件（转录时自动拉取）", "Select Cloud Files (Auto-Download)", "クラウドファイルをすべて選択（変換時に取得）")}
          </button>
        </div>
      )}
      <div className="mb-2 space-y-1 text-xs" id="km-import-messages">
        {busy && !info && (
          <div className="flex items-center gap-1 text-[var(--km-text-secondary)]">
            <Loader2 size={12} className="animate-spin" aria-hidden="true" />
            {tr("正在快速扫描项目文件夹（自动识别并跳过云盘占位文件的阻塞读取）…", "Scanning the project folder (cloud placeholders are recognised and not read)…", "プロジェクトフォルダをスキャンしています（クラウドのプレースホルダーは読み込みません）…")}
          </div>
        )}
        {info && <div id="km-import-info">{info}</div>}
        {q.errorMsg && (
          <div className="text-rose-600" role="alert" id="km-import-error">
            {q.errorMsg}
            {readiness.ready && localOnlyButton}
          </div>
        )}
        {q.summaryMessage && (
          <div className="text-emerald-600" id="km-import-summary">
            {q.summaryMessage}
          </div>
        )}
      </div>
      {showProgress && (
        <div className="mb-2" id="km-import-progress">
          <div className="flex items-center text-xs">
            <span id="km-import-progress-text">
              {tr("转录进度：", "Progress: ", "変換の進捗：")}
              {q.completedCount}/{q.items.length} {tr("份已完成", "completed", "件完了")}
              {q.failedCount > 0 && ` (${q.failedCount} ${tr("失败/中止", "failed", "失敗/中止")})`}
            </span>
            <span className="ml-auto font-mono">
              {q.batchPercent}%{q.totalTokens > 0 && ` · ${groupThousands(q.totalTokens)} tok`}
            </span>
          </div>
          <div className="mt-1 h-1.5 rounded bg-[var(--km-border)]">
            <div className={`h-1.5 rounded ${barColour}`} style={{ width: `${q.batchPercent}%` }} />
          </div>
        </div>
      )}
      <div className="max-h-[300px] overflow-auto rounded-md border border-[var(--km-border)]" id="km-import-list">
        {q.items.length === 0 ? (
          <div className="p-4 text-center text-xs text-[var(--km-text-secondary)]">
            {busy ? (
              <>
                <div className="font-medium">{tr("案件已创建成功，正在后台扫描项目文件夹材料清单…", "Case created! Scanning project folder in background…", "案件を作成しました。プロジェクトフォルダをスキャンしています…")}</div>
                <div>{tr("云端未下载文件将自动免读取识别，绝不卡死；您也可以随时关闭此窗口稍后再扫", "Cloud-only files are recognised without reading them; you can close this window and scan later", "クラウドのみのファイルは読み込まずに識別します。このウィンドウを閉じて後でスキャンすることもできます")}</div>
              </>
            ) : (
              <>
                <div className="font-medium">{tr("当前没有待确认转录的文件", "No files waiting for transcription review", "確認待ちのファイルはありません")}</div>
                <div>{tr("可点击上方按钮选择文件、ZIP 压缩包或整个文件夹；添加后会在此列出供您勾选确认后再开始转录", "Use the buttons above to choose files, ZIP archives or a whole folder; they are listed here for review before transcription", "上のボタンでファイル、ZIP、フォルダを選べます。ここに表示され、確認してから変換を開始します")}</div>
              </>
            )}
          </div>
        ) : (
          q.items.map((i, n) => (
            <ItemRow
              key={i.item_id}
              item={i}
              n={n + 1}
              running={q.running}
              comesBack={comesBack(i)}
              badge={badgeText(i)}
              ignoring={ignoring.has(i.item_id)}
              queue={queue}
              onIgnore={() => void ignore(i)}
            />
          ))
        )}
      </div>
      {ignored.length > 0 && (
        <div className="mt-2 text-xs" id="km-import-ignored">
          <button type="button" className="underline" onClick={() => setIgnoredOpen((o) => !o)} aria-expanded={ignoredOpen}>
            {tr(`本案已永久忽略的文件 (${ignored.length} 份 · 点击查看或恢复)`, `Permanently Ignored Files (${ignored.length} · click to view or restore)`, `この案件で永久に無視したファイル (${ignored.length} 件 · クリックで表示・復元)`)}
          </button>
          {ignoredOpen && (
            <ul className="mt-1 space-y-1">
              {ignored.map((f) => (
                <li key={f.file_hash} className="flex items-center gap-2">
                  <span title={f.file_path} data-user-text="" className="font-medium">
                    {f.file_name}
                  </span>
                  <span className="min-w-0 flex-1 truncate text-[var(--km-text-muted)]" data-user-text="">
                    {f.file_path}
                  </span>
                  <button type="button" className={btn} onClick={() => void restore(f)}>
                    {tr("恢复扫描", "Restore", "スキャンに戻す")}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {q.logCount > 0 && (
        <div className="mt-2 text-xs" id="km-import-logs">
          <button type="button" className="underline" onClick={() => setLogsOpen((o) => !o)} aria-expanded={logsOpen}>
            {tr(`边车实时日志 (${q.logCount} 条)`, `Live Engine Logs (${q.logCount})`, `エンジンのリアルタイムログ (${q.logCount} 行)`)}
          </button>
          {logsOpen && (
            <pre className="mt-1 max-h-48 overflow-auto whitespace-pre-wrap rounded bg-zinc-900 p-2 font-mono text-[11px] text-zinc-100" data-user-text="">
              {q.logs.join("\n")}
            </pre>
          )}
        </div>
      )}
    </Dialog>
  );
}

function ItemRow(p: {
  item: ImportQueueItem;
  n: number;
  running: boolean;
  comesBack: boolean;
  badge: string;
  ignoring: boolean;
  queue: ImportQueue;
  onIgnore: () => void;
}) {
  const { tr } = useLanguage();
  const i = p.item;
  const f = i.file;
  const editable = !p.running && i.status !== "completed";
  const pct = itemProgressPercent(i);
  const spinning = ["starting", "transcribing", "ingesting", "extracting"].includes(i.status);
  const sub = i.message || (editable && !f.selected
    ? p.comesBack
      ? tr("本次跳过（稍后扫描）· 下次点击增量扫描时仍会出现在确认清单中", "Skipped this time (scan later) · listed again by the next incremental scan", "今回はスキップ（後でスキャン）· 次回の増分スキャンで再表示されます")
      : tr("本次跳过 · 开始转录后将从清单移除", "Skipped this time · leaves the list when the batch starts", "今回はスキップ · 変換開始時にリストから外れます")
    : "");
  return (
    <div className="border-b border-[var(--km-border)] px-2 py-1.5 last:border-b-0" data-item-id={i.item_id} data-status={i.status} data-file-name={f.file_name}>
      <div className="flex items-center gap-2 text-xs">
        {editable && (
          <input
            type="checkbox"
            checked={f.selected}
            onChange={() => p.queue.toggleItemSelected(i.item_id)}
            title={
              f.selected
                ? p.comesBack
                  ? tr("取消勾选即设为「稍后扫描」（本次跳过，下次增量扫描仍会列出）", "Untick to scan later (skipped now, listed again by the next incremental scan)", "チェックを外すと「後でスキャン」（今回はスキップ、次回の増分スキャンで再表示）")
                  : tr("取消勾选即本次跳过（项目文件夹以外的文件不会自动再次列出）", "Untick to skip it this time (files from outside the project folder are not listed again)", "チェックを外すと今回はスキップ（プロジェクトフォルダ外のファイルは再表示されません）")
                : tr("勾选以纳入本次转录", "Tick to include in this batch", "チェックして今回の変換に含める")
            }
          />
        )}
        <span className="w-6 text-right font-mono text-[var(--km-text-muted)]">{p.n}.</span>
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-1.5">
            <span title={f.pdf_path} className={`truncate font-medium ${f.selected || !editable ? "" : "line-through opacity-60"}`} data-user-text="">
              {f.file_name}
            </span>
            <span className="font-mono text-[var(--km-text-muted)]">.{f.ext}</span>
            <span className="text-[var(--km-text-muted)]">{formatBytesShort(f.size_bytes)}</span>
            {f.cloud_status === "cloud_only" && (
              <span
                className="rounded bg-sky-100 px-1 text-sky-800 dark:bg-sky-950 dark:text-sky-200"
                title={tr("该文件当前仅存放在云盘（尚未下载到本机磁盘），勾选后将在转录开始时按需拉取并带 45s 超时保护", "Cloud-only placeholder file; if checked, Kestrelmound will request on-demand download with a 45s stall guard", "クラウドのみのファイルです。チェックすると変換開始時に取得します（45 秒の停止保護付き）")}
              >
                {tr("云端未下载", "Cloud Only", "クラウドのみ")}
              </span>
            )}
            {f.zip_source && (
              <span className="rounded bg-[var(--km-accent-soft)] px-1" data-user-text="">
                {tr(`来自 ${f.zip_source}`, `From ${f.zip_source}`, `${f.zip_source} から`)}
              </span>
            )}
          </div>
          {sub && <div className="truncate text-[var(--km-text-secondary)]" data-user-text="">{sub}</div>}
        </div>
        {editable && f.selected && f.ext === "pdf" && (
          <input
            className="w-24 rounded border border-[var(--km-border)] bg-transparent px-1 py-0.5"
            value={f.pages}
            placeholder={tr("页码如 1-5", "Pages e.g. 1-5", "ページ例 1-5")}
            title={tr("可选页码子集，留空解析全部页", "Optional page range; empty parses every page", "任意のページ範囲。空欄なら全ページを解析")}
            onChange={(e) => p.queue.updateItemPages(i.item_id, e.target.value)}
          />
        )}
        <span
          className={`flex items-center gap-1 rounded px-1.5 py-0.5 ${i.status === "completed" ? "bg-emerald-100 text-emerald-800 dark:bg-emerald-950 dark:text-emerald-200" : i.status === "failed" || i.status === "cancelled" ? "bg-rose-100 text-rose-800 dark:bg-rose-950 dark:text-rose-200" : "bg-[var(--km-accent-soft)]"}`}
          data-badge-status={i.status}
        >
          {spinning && <Loader2 size={11} className="animate-spin" aria-hidden="true" />}
          {p.badge}
        </span>
        {editable && (
          <button type="button" className={btn} disabled={p.ignoring} onClick={p.onIgnore}>
            {tr("忽略", "Ignore", "無視")}
          </button>
        )}
        {i.status === "completed" && !p.running && (
          <button type="button" className={btn} onClick={() => p.queue.removeItem(i.item_id)}>
            {tr("从列表移除", "Remove from list", "リストから削除")}
          </button>
        )}
      </div>
      {(pct > 0 || i.status === "failed") && (
        <div className="mt-1 h-0.5 rounded bg-[var(--km-border)]">
          <div
            className={`h-0.5 rounded ${i.status === "failed" ? "bg-rose-500" : i.status === "completed" ? "bg-emerald-500" : "bg-indigo-500"}`}
            style={{ width: `${i.status === "failed" ? 100 : pct}%` }}
          />
        </div>
      )}
    </div>
  );
}
