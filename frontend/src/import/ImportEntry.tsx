// The top bar's import entries: the queue's progress chip (opens the review
// dialog), the incremental scan of the bound folder and the drop target for
// files dropped on the window or picked by hand. All of them hand their files
// to the one import queue and open the review dialog.
import { FolderSync, Loader2, Upload } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { onDragDrop, openDialog } from "../backend/host";
import { backend, subscribeWhileMounted } from "../shared/client";
import { useLanguage } from "../shared/language";
import type { CaseSummary } from "../shared/records";
import { modalOpen } from "../shared/ui/keys";
import { useImportQueue } from "./useImportQueue";
import { FlowDeps, FlowOutcome, Notice, scanCaseIncremental, stageDroppedFiles } from "./flows";
import type { ImportQueue } from "./queue";

export interface ImportEntryProps {
  activeCase: CaseSummary | null;
  queue: ImportQueue;
  onOpenDialog: () => void;
  /** Re-reads the case list keeping this case. */
  refresh: (caseId: string) => void;
  dataMutated: (caseId: string) => void;
  /** Where notices go when the top bar shows them in its own toast; otherwise shown here. */
  onNotice?: (n: Notice) => void;
  /** Shown between the progress chip and the scan button (the top bar's compute badge). */
  afterChip?: ReactNode;
}

/** Whether a drop at `pos` hits the button's rectangle widened 28 px sideways, 18 above and 24 below. */
export function dropHits(rect: { left: number; right: number; top: number; bottom: number }, pos: { x: number; y: number }, ratio: number): boolean {
  const inside = (x: number, y: number) => x >= rect.left - 28 && x <= rect.right + 28 && y >= rect.top - 18 && y <= rect.bottom + 24;
  const r = ratio > 0 ? ratio : 1;
  return inside(pos.x / r, pos.y / r) || inside(pos.x, pos.y);
}

export function ImportEntry({ activeCase, queue, onOpenDialog, refresh, dataMutated, onNotice, afterChip }: ImportEntryProps) {
  const { tr } = useLanguage();
  const q = useImportQueue(queue);
  const [scanning, setScanning] = useState(false);
  const [staging, setStaging] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [over, setOver] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  const dropRef = useRef<HTMLButtonElement>(null);
  const caseRef = useRef(activeCase);
  caseRef.current = activeCase;

  const deps: FlowDeps = {
    backend,
    queue,
    pickFolder: (title) =>
      openDialog({ directory: true, title })
        .then((v) => (typeof v === "string" ? v : Array.isArray(v) ? (v[0] ?? null) : null))
        .catch(() => null),
    refresh,
    dataMutated,
  };
  const depsRef = useRef(deps);
  depsRef.current = deps;

  const apply = (o: FlowOutcome) => {
    if (o.notice) (onNotice ?? setNotice)(o.notice);
    if (o.openDialog) onOpenDialog();
  };
  const applyRef = useRef(apply);
  applyRef.current = apply;

  const stage = (paths: string[]) => {
    const c = caseRef.current;
    if (!c || !paths.length) return;
    setStaging(true);
    stageDroppedFiles(depsRef.current, c, paths)
      .then((o) => applyRef.current(o))
      .finally(() => setStaging(false));
  };
  const stageRef = useRef(stage);
  stageRef.current = stage;

  // The page never navigates to a dropped file.
  useEffect(() => {
    const stop = (e: Event) => e.preventDefault();
    window.addEventListener("dragover", stop);
    window.addEventListener("drop", stop);
    return () => {
      window.removeEventListener("dragover", stop);
      window.removeEventListener("drop", stop);
    };
  }, []);

  // The shell's drag-and-drop stream, followed while a case is active and no dialog is open.
  useEffect(
    () =>
      subscribeWhileMounted(() =>
        onDragDrop((e) => {
          if (!caseRef.current || modalOpen()) {
            setDragging(false);
            setOver(false);
            return;
          }
          const rect = dropRef.current?.getBoundingClientRect();
          const hit = rect ? dropHits(rect, e.position ?? { x: -1e9, y: -1e9 }, window.devicePixelRatio || 1) : false;
          if (e.type === "enter" || e.type === "over") {
            setDragging(true);
            setOver(hit);
          } else if (e.type === "leave") {
            setDragging(false);
            setOver(false);
          } else if (e.type === "drop") {
            setDragging(false);
            setOver(false);
            if (hit && e.paths?.length) stageRef.current(e.paths);
          }
        }),
      ),
    [],
  );

  useEffect(() => setNotice(null), [activeCase?.id]);

  if (!activeCase) return null;

  const scan = () => {
    setScanning(true);
    scanCaseIncremental(deps, activeCase)
      .then(apply)
      .finally(() => setScanning(false));
  };
  const pick = () => {
    openDialog({ multiple: true, title: tr("选择收到的一份或多份材料或 ZIP 压缩包（复制到项目基础文件夹并打开确认清单）", "Choose received files or ZIP archives (copied into the project folder, then listed for review)", "受け取った資料または ZIP を選択（プロジェクトフォルダにコピーして確認リストを開きます）") })
      .then((v) => stage(Array.isArray(v) ? v : typeof v === "string" ? [v] : []))
      .catch(() => undefined);
  };
  const source = (activeCase.source_dir ?? "").trim();

  return (
    <div className="ml-auto flex items-center gap-2 text-xs" id="km-import-entry">
      {notice && (
        <span className={`max-w-[320px] truncate ${notice.kind === "err" ? "text-rose-600" : "text-emerald-600"}`} role={notice.kind === "err" ? "alert" : "status"} id="km-import-notice" title={notice.text}>
          {notice.text}
        </span>
      )}
      {/* Only while work goes on: a listed but unstarted (or refused) batch shows no progress to follow. */}
      {((q.running && q.items.length > 0) || q.finalizingSync) && (
        <button type="button" className="rounded-full border border-[var(--km-border)] px-2 py-0.5 font-mono" onClick={onOpenDialog} id="km-import-chip">
          {q.running && <Loader2 size={11} className="mr-1 inline animate-spin" aria-hidden="true" />}
          {q.finalizingSync ? tr("归档中", "Filing…", "整理中") : `${q.completedCount}/${q.items.length}`}
        </button>
      )}
      {afterChip}
      <button
        type="button"
        className="flex shrink-0 items-center gap-1 whitespace-nowrap rounded-md border border-[var(--km-border)] px-2 py-1 disabled:opacity-50"
        disabled={scanning || q.running}
        onClick={scan}
        id="km-import-scan"
        title={source ? tr(`一键增量扫描项目文件夹（${source}），仅解析新增文件`, `Incremental scan of project folder (${source})`, `プロジェクトフォルダ（${source}）の増分スキャン`) : tr("绑定并增量扫描本案项目文件夹", "Bind & scan project folder", "プロジェクトフォルダを関連付けてスキャン")}
      >
        <FolderSync size={13} className={scanning ? "animate-spin" : ""} aria-hidden="true" />
        <span className="km-topbar-label">{tr("增量扫描", "Scan New", "増分スキャン")}</span>
      </button>
      <button
        ref={dropRef}
        type="button"
        className={`flex shrink-0 items-center gap-1 whitespace-nowrap rounded-md border px-2 py-1 ${over ? "scale-105 border-solid border-[var(--km-accent)]" : dragging ? "border-dashed border-[var(--km-accent)] bg-[var(--km-accent-soft)] ring-2 ring-[var(--km-accent-soft)]" : "border-dashed border-[var(--km-border-strong)]"}`}
        disabled={staging}
        onClick={pick}
        id="km-import-drop"
        data-dragging={dragging ? "1" : "0"}
        title={source ? tr(`将邮件、微信或桌面收到的文件拖入此区域（或点击选择），自动复制到项目夹（${source}）并解析入库`, `Drop files received by mail, chat or on the desktop here (or click to choose); they are copied into the project folder (${source}) and imported`, `メールやチャットで受け取ったファイルをここにドロップ（またはクリックで選択）すると、プロジェクトフォルダ（${source}）にコピーして取り込みます`) : tr("将外部收到的文件直接拖入此区域（或点击选择），自动存入本案项目文件夹", "Drop received files here (or click to choose); they are saved into this case's project folder", "受け取ったファイルをここにドロップ（またはクリックで選択）すると、この案件のプロジェクトフォルダに保存します")}
      >
        {staging ? <Loader2 size={13} className="animate-spin" aria-hidden="true" /> : <Upload size={13} aria-hidden="true" />}
        <span className="km-topbar-label">{over ? tr("松开存入", "Drop Now", "ここで離す") : dragging ? tr("拖入此处", "Drop Here", "ここにドロップ") : tr("拖入新件", "Drop Files", "ファイルをドロップ")}</span>
      </button>
    </div>
  );
}
