// The edit-case dialog: the case's fields, its project folder with the
// offline mirror and relocation box, and deleting the case. Saving and
// deleting go to the root; the mirror actions run here against the back end
// and tell the root the case changed. Failures stay in the error box and the
// dialog, its form and the last mirror status stay as they were.
import { FolderOpen, HardDrive, Loader2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useLanguage } from "../shared/language";
import { formatBytes } from "../shared/format";
import type { CaseMirrorStatus, CaseSummary } from "../shared/records";
import { Dialog } from "../shared/ui/Dialog";
import { ErrorBox } from "../shared/ui/ErrorBox";
import { AreaField, CaseNumberField, Field, GroupField, SecurityField, StageField } from "./CaseFormFields";
import { inputClass, primaryButton, secondaryButton } from "../shared/ui/formStyles";
import { editCaseForm, nameProblem, submission, type CaseForm, type CaseSubmission } from "./caseForm";
import { mirrorBoxShown, mirrorControls, runMirrorAction, type MirrorAction, type MirrorBackend, type MirrorControls } from "./mirror";

export interface EditCaseDialogProps {
  activeCase: CaseSummary;
  groups: readonly string[];
  backend: MirrorBackend & { revealInFinder(path: string): Promise<unknown> };
  pickFolder: (title: string) => Promise<string | null>;
  onSave: (caseId: string, s: CaseSubmission) => Promise<unknown>;
  onDelete: (caseId: string) => Promise<unknown>;
  /** After a successful save or delete. */
  onDone: () => void;
  /** The case's folder or mirror changed: the root re-reads the case. */
  onCaseChanged: (caseId: string) => void;
  onClose: () => void;
}

const smallButton =
  "inline-flex items-center gap-1 rounded-md border border-[var(--km-border-strong)] px-2 py-1 text-xs hover:bg-[var(--km-accent-soft)] disabled:opacity-50";

export function EditCaseDialog(p: EditCaseDialogProps) {
  const { tr, lang } = useLanguage();
  const c = p.activeCase;
  const [form, setForm] = useState<CaseForm>(() => editCaseForm(c, lang));
  const [status, setStatus] = useState<CaseMirrorStatus | null>(null);
  const [action, setAction] = useState<MirrorAction | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [busy, setBusy] = useState(false);
  const nameRef = useRef<HTMLInputElement>(null);
  useEffect(() => nameRef.current?.focus(), []);

  // The mirror status as the dialog opens; a failure leaves the box without one.
  useEffect(() => {
    let cancelled = false;
    p.backend
      .getCaseMirrorStatus(c.id)
      .then((s) => !cancelled && setStatus(s))
      .catch(() => undefined);
    return () => {
      cancelled = true;
    };
    // Read once per opening, for the case it opened with.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [c.id]);

  const folderTitle = tr("选择案件项目文件夹（案卷或材料存放目录）", "Select Case Project Folder (evidence / dossier directory)", "案件のプロジェクトフォルダを選択（記録・資料の保存先）");
  const chooseFolder = async () => {
    const dir = await p.pickFolder(folderTitle);
    if (dir) setForm((f) => ({ ...f, sourceDir: dir }));
  };

  const run = (kind: MirrorAction, customFolder = false) => {
    if (action) return;
    setAction(kind);
    setError(null);
    setMessage(null);
    runMirrorAction(
      { backend: p.backend, pickFolder: p.pickFolder, caseChanged: p.onCaseChanged },
      { action: kind, caseId: c.id, storedSourceDir: c.source_dir, folderField: form.sourceDir, customFolder },
      lang,
    )
      .then((o) => {
        if ("error" in o) setError(o.error);
        else if (!o.cancelled) {
          setStatus(o.status);
          setMessage(o.message);
          if (o.sourceDir !== undefined) setForm((f) => ({ ...f, sourceDir: o.sourceDir! }));
        }
      })
      .finally(() => setAction(null));
  };

  const save = () => {
    if (busy || action) return;
    const why = nameProblem(form, lang);
    setProblem(why);
    if (why) return;
    setBusy(true);
    setError(null);
    p.onSave(c.id, submission(form, "edit", lang)).then(
      () => {
        setBusy(false);
        p.onDone();
      },
      (e) => {
        setBusy(false);
        setError(e);
      },
    );
  };

  const remove = () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    p.onDelete(c.id).then(
      () => {
        setBusy(false);
        p.onDone();
      },
      (e) => {
        setBusy(false);
        setError(e);
      },
    );
  };

  const ctl = mirrorControls(status, action, form.sourceDir);

  const footer = (
    <>
      <button type="button" className={secondaryButton} onClick={p.onClose} id="km-case-cancel">
        {tr("关闭", "Close", "閉じる")}
      </button>
      <button type="button" className={primaryButton} disabled={busy || action !== null} onClick={save} id="km-case-submit">
        {busy ? tr("保存中…", "Saving…", "保存中…") : tr("保存修改", "Save Changes", "変更を保存")}
      </button>
    </>
  );

  return (
    <Dialog id="km-edit-case-dialog" title={tr("编辑案件信息与离线目录", "Edit Case & Offline Mirror", "案件情報とオフラインミラーの編集")} onClose={p.onClose} footer={footer} widthClassName="w-[680px] max-w-full max-h-[90vh]">
      <Field label={tr("案件名称 *", "Case Name *", "案件名 *")} htmlFor="km-case-name">
        <input
          id="km-case-name"
          ref={nameRef}
          className={inputClass}
          value={form.name}
          aria-invalid={problem ? true : undefined}
          onChange={(e) => {
            setForm({ ...form, name: e.target.value });
            if (problem && e.target.value.trim()) setProblem(null);
          }}
        />
        {problem && (
          <p className="mt-1 text-xs text-rose-600" id="km-case-name-problem" role="alert">
            {problem}
          </p>
        )}
      </Field>
      <GroupField form={form} kind="edit" groups={p.groups} onChange={setForm} />
      <Field label={tr("项目文件夹（增量扫描与右上角拖入文件的保存目录）", "Project Folder (target for incremental scan & dropped files)", "プロジェクトフォルダ（増分スキャンとドロップしたファイルの保存先）")}>
        <div className="flex items-center gap-2">
          <button type="button" className={`${smallButton} shrink-0`} onClick={() => void chooseFolder()} id="km-case-folder-pick">
            <FolderOpen size={13} aria-hidden="true" />
            {form.sourceDir.trim() ? tr("更换…", "Change…", "変更…") : tr("选择目录…", "Choose…", "選択…")}
          </button>
          {form.sourceDir.trim() ? (
            <>
              <span className="min-w-0 flex-1 truncate font-mono text-xs" id="km-case-folder-path" title={form.sourceDir} data-user-text="">
                {form.sourceDir}
              </span>
              <button type="button" className={`${smallButton} shrink-0`} onClick={() => setForm((f) => ({ ...f, sourceDir: "" }))} id="km-case-folder-clear">
                {tr("解除绑定", "Unbind folder", "関連付けを解除")}
              </button>
            </>
          ) : (
            <span className="text-xs text-[var(--km-text-muted)]">{tr("未绑定项目文件夹", "No folder bound", "フォルダ未設定")}</span>
          )}
        </div>
      </Field>
      {mirrorBoxShown(form.sourceDir, c, status) && (
        <MirrorBox status={status} controls={ctl} action={action} message={message} onRun={run} onReveal={(dir) => p.backend.revealInFinder(dir).catch((e) => setError(e))} />
      )}
      <AreaField form={form} kind="edit" onChange={setForm} />
      <StageField form={form} kind="edit" onChange={setForm} />
      <CaseNumberField form={form} kind="edit" onChange={setForm} />
      <SecurityField form={form} kind="edit" onChange={setForm} />
      <ErrorBox prefix={tr("操作失败：", "Failed: ", "操作に失敗しました：")} error={error} id="km-case-error" />
      <div className="mt-4">
        {confirmDelete ? (
          <div className="rounded-md border border-rose-300 bg-rose-50 p-3 text-xs text-rose-900 dark:border-rose-800 dark:bg-rose-950/40 dark:text-rose-100" id="km-case-delete-box">
            <p>
              {tr("确定删除案件「", "Delete case “", "案件「")}
              <b data-user-text="">{c.name}</b>
              {tr(
                `」及其下 ${c.doc_count} 份文书 / ${c.page_count} 页索引吗？（仅清理本地 SQLite 记录，磁盘上的原始 PDF 文件不会被删除）`,
                `” with its ${c.doc_count} documents / ${c.page_count} indexed pages? (Only the local SQLite records are removed; the original PDF files on disk are not deleted.)`,
                `」とその ${c.doc_count} 件の書類・${c.page_count} ページの索引を削除しますか？（ローカルの SQLite の記録のみを消去し、ディスク上の元の PDF ファイルは削除されません）`,
              )}
            </p>
            <div className="mt-2 flex gap-2">
              <button type="button" className="rounded-md bg-rose-700 px-2.5 py-1 text-white disabled:opacity-50" disabled={busy} onClick={remove} id="km-case-delete-confirm">
                {tr("确认永久删除", "Confirm Delete", "完全に削除する")}
              </button>
              <button type="button" className={smallButton} onClick={() => setConfirmDelete(false)} id="km-case-delete-cancel">
                {tr("取消", "Cancel", "キャンセル")}
              </button>
            </div>
          </div>
        ) : (
          <button type="button" className="text-xs text-rose-700 underline dark:text-rose-300" onClick={() => setConfirmDelete(true)} id="km-case-delete">
            {tr("删除整个案件卷宗库…", "Delete entire case dossier…", "案件記録をすべて削除…")}
          </button>
        )}
      </div>
    </Dialog>
  );
}

export interface MirrorBoxProps {
  status: CaseMirrorStatus | null;
  controls: MirrorControls;
  action: MirrorAction | null;
  message: string | null;
  onRun: (action: MirrorAction, customFolder?: boolean) => void;
  onReveal: (dir: string) => void;
}

/** The offline mirror and relocation box: its badges, the ready panel or the offer to create one, and the move. */
export function MirrorBox({ status, controls, action, message, onRun, onReveal }: MirrorBoxProps) {
  const { tr } = useLanguage();
  const spin = (kind: MirrorAction) => (action === kind ? <Loader2 size={12} className="animate-spin" aria-hidden="true" /> : null);
  return (
    <section className="mb-4 rounded-lg border border-[var(--km-border)] p-3 text-xs" id="km-mirror-box">
      <div className="mb-2 flex flex-wrap items-center gap-2">
        <HardDrive size={14} aria-hidden="true" />
        <span className="font-semibold">{tr("外出离线镜像 & 项目目录迁移", "Offline Local Mirror & Folder Relocation", "外出用オフラインミラーとフォルダの移動")}</span>
        {controls.external && (
          <span className="rounded bg-[var(--km-accent-soft)] px-1.5 py-0.5 text-[10px]" id="km-mirror-nas">
            {tr("检测到 NAS / 外置盘", "NAS / External Drive", "NAS・外付けドライブを検出")}
          </span>
        )}
        {controls.primaryOnline !== null && (
          <span
            className={`rounded px-1.5 py-0.5 text-[10px] ${controls.primaryOnline ? "bg-[var(--km-ok-bg)] text-[var(--km-ok)]" : "bg-[var(--km-warn-bg)] text-[var(--km-warn)]"}`}
            id="km-mirror-primary"
            data-online={controls.primaryOnline ? "1" : "0"}
          >
            {controls.primaryOnline ? tr("主目录在线", "Primary Online", "主フォルダ接続中") : tr("主目录当前离线", "Primary Offline", "主フォルダ未接続")}
          </span>
        )}
      </div>
      {controls.ready && status ? (
        <div className="rounded-md border border-emerald-300 bg-emerald-50 p-2.5 text-emerald-900 dark:border-emerald-800 dark:bg-emerald-950/40 dark:text-emerald-100" id="km-mirror-ready">
          <div className="flex items-center gap-2">
            <span className="font-medium" id="km-mirror-ready-text">
              {tr(
                `🟢 本机离线镜像就绪（${status.mirror_file_count} 份 · ${formatBytes(status.mirror_total_bytes)}）`,
                `🟢 Local Mirror Ready (${status.mirror_file_count} files · ${formatBytes(status.mirror_total_bytes)})`,
                `🟢 ローカルミラー準備完了（${status.mirror_file_count} 件 · ${formatBytes(status.mirror_total_bytes)}）`,
              )}
            </span>
            <button type="button" className="ml-auto underline" id="km-mirror-reveal" onClick={() => onReveal(status.local_mirror_dir ?? "")}>
              {tr("打开目录", "Reveal", "フォルダを開く")}
            </button>
          </div>
          <div className="mt-1 truncate font-mono text-[11px]" title={status.local_mirror_dir ?? ""} data-user-text="">
            {status.local_mirror_dir}
          </div>
          {controls.unsynced > 0 && (
            <p className="mt-1.5 text-amber-800 dark:text-amber-200" id="km-mirror-unsynced">
              {tr(
                `检测到外出期间本机新增/修改 ${controls.unsynced} 份材料，连上主目录（NAS）后请点击「回所同步」。`,
                `${controls.unsynced} new/modified local file(s) pending sync back to primary folder.`,
                `外出中にこの PC で追加・変更された資料が ${controls.unsynced} 件あります。主フォルダ（NAS）に接続したら「主フォルダへ同期」を押してください。`,
              )}
            </p>
          )}
          <div className="mt-2 flex flex-wrap gap-1.5">
            <button type="button" className={smallButton} disabled={controls.syncBackDisabled} onClick={() => onRun("sync_up")} id="km-mirror-sync-up">
              {spin("sync_up")}
              {tr("回所同步至主目录", "Sync Back to Primary", "主フォルダへ同期")}
            </button>
            <button type="button" className={smallButton} disabled={controls.refreshDisabled} onClick={() => onRun("sync_down")} id="km-mirror-refresh">
              {spin("sync_down")}
              {tr("更新本机镜像", "Refresh Mirror", "ミラーを更新")}
            </button>
            <button type="button" className={smallButton} disabled={controls.releaseDisabled} onClick={() => onRun("release")} id="km-mirror-release">
              {spin("release")}
              {tr("释放本机空间", "Release Mirror", "ミラーを解放")}
            </button>
          </div>
        </div>
      ) : (
        <div>
          <p className="text-[var(--km-text-secondary)]">
            {tr(
              "不动原 NAS 目录；一键把原件增量镜像到本机硬盘，外出断网亦可随时查阅 PDF/Word/音视频并拖入新证据，回所后一键增量同步回 NAS。",
              "Leaves the NAS folder as it is: copies the originals to this computer's disk, so PDFs, Word files, audio and video stay readable offline and new evidence can be added; back at the office, one click syncs it to the NAS.",
              "元の NAS フォルダはそのままに、原本をこの PC のディスクへ増分ミラーします。外出先でオフラインでも PDF・Word・音声・動画を閲覧でき、新しい証拠も追加できます。戻ったらワンクリックで NAS へ同期します。",
            )}
          </p>
          <div className="mt-2 flex flex-wrap gap-1.5">
            <button type="button" className={smallButton} disabled={controls.createDisabled} onClick={() => onRun("sync_down")} id="km-mirror-create">
              {spin("sync_down")}
              {tr("一键建立外出离线镜像", "Create Offline Mirror", "オフラインミラーを作成")}
            </button>
            <button type="button" className={smallButton} disabled={controls.createDisabled} onClick={() => onRun("sync_down", true)} id="km-mirror-custom">
              {tr("自选本机目录…", "Custom Local Folder…", "保存先を選択…")}
            </button>
          </div>
        </div>
      )}
      <div className="mt-3 flex flex-wrap items-center gap-2 border-t border-[var(--km-border)] pt-2">
        <span className="text-[var(--km-text-secondary)]">{tr("更换硬盘或彻底搬家？可完整复制并改绑主目录：", "Changing drives permanently? Copy & rebind primary folder:", "ドライブの交換や移転の場合は、丸ごとコピーして主フォルダを付け替えられます：")}</span>
        <button type="button" className={smallButton} disabled={controls.relocateDisabled} onClick={() => onRun("relocate")} id="km-mirror-relocate">
          {spin("relocate")}
          {tr("永久迁移项目文件夹…", "Relocate Folder…", "プロジェクトフォルダを移動…")}
        </button>
      </div>
      {message && (
        <p className="mt-2 break-all rounded-md border border-emerald-300 bg-emerald-50 px-2.5 py-1.5 text-emerald-900 dark:border-emerald-800 dark:bg-emerald-950/40 dark:text-emerald-100" id="km-mirror-message" role="status">
          {message}
        </p>
      )}
    </section>
  );
}
