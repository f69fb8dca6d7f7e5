// The read-only audit of a dossier folder on disk: missing folders, numbering
// conflicts, loose files, duplicates and naming problems, with the report
// saved into the folder's 97/03 subfolder on request. Nothing else in the
// folder is changed.
import { useEffect, useRef, useState } from "react";
import { FolderSearch, Loader2 } from "lucide-react";
import { openDialog } from "../backend/host";
import { backend } from "../shared/client";
import { useLanguage } from "../shared/language";
import type { FolderAuditResult } from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";
import { auditCounters, auditTone } from "./audit";

const btn = "inline-flex items-center gap-1 rounded-md border border-[var(--km-border-strong)] px-2.5 py-1 text-xs hover:bg-[var(--km-hover)] disabled:opacity-50";

export function FolderAuditPanel({ folder }: { folder: string | null }) {
  const { tr, lang } = useLanguage();
  const [path, setPath] = useState(folder ?? "");
  const [auditing, setAuditing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [result, setResult] = useState<FolderAuditResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const first = useRef(true);
  // Only the latest audit speaks: an earlier folder's late answer (or
  // failure) never replaces the report of the folder asked for last.
  const gen = useRef(0);
  useEffect(() => () => void ++gen.current, []);

  const audit = (target: string, writeReport: boolean) => {
    const dir = target.trim();
    if (dir === "") return;
    const mine = ++gen.current;
    const latest = () => mine === gen.current;
    setAuditing(!writeReport);
    setSaving(writeReport);
    setError(null);
    backend
      .auditCaseFolder({ target_dir: dir, lang, write_report: writeReport })
      .then((r) => latest() && setResult(r))
      .catch((e) => latest() && setError(failureText(e)))
      .finally(() => {
        if (!latest()) return;
        setAuditing(false);
        setSaving(false);
      });
  };

  // A folder handed in later (not the first) is taken and audited read-only.
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    if (folder && folder !== path) {
      setPath(folder);
      audit(folder, false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [folder]);

  const choose = async () => {
    const chosen = await openDialog({ directory: true, title: tr("选择要体检的本地案件目录（严格只读，不修改任何文件）", "Select local dossier directory to audit (strictly read-only)", "点検するローカルの案件フォルダを選択（読み取り専用、ファイルは変更しません）") }).catch(() => null);
    if (typeof chosen !== "string") return;
    setPath(chosen);
    audit(chosen, false);
  };

  const counters = result ? auditCounters(result) : [];
  const tone = result ? auditTone(result) : "ok";
  const box = { ok: "border-emerald-300 bg-emerald-50 text-emerald-900 dark:bg-emerald-950/40 dark:text-emerald-200", danger: "border-rose-300 bg-rose-50 text-rose-900 dark:bg-rose-950/40 dark:text-rose-200", warn: "border-amber-300 bg-amber-50 text-amber-900 dark:bg-amber-950/40 dark:text-amber-200" }[tone];
  const valueTone = { ok: "text-emerald-600", danger: "text-rose-600", warn: "text-amber-600" };

  return (
    <div className="flex flex-col gap-3 text-sm" id="km-folder-audit">
      <div className="flex flex-wrap items-center gap-2">
        <button type="button" className={btn} onClick={() => void choose()}>
          <FolderSearch size={14} aria-hidden="true" />
          {tr("选择本地案卷目录", "Select Folder", "フォルダを選択")}
        </button>
        <input
          className="min-w-[240px] flex-1 rounded-md border border-[var(--km-border-strong)] bg-transparent px-2 py-1 font-mono text-xs" id="km-audit-path"
          value={path} onChange={(e) => setPath(e.target.value)}
          placeholder={tr("选择或粘贴任意本地标准案件目录路径…", "Select or paste a local dossier directory path…", "ローカルの案件フォルダのパスを選択または貼り付け…")}
          aria-label={tr("选择或粘贴任意本地标准案件目录路径…", "Select or paste a local dossier directory path…", "ローカルの案件フォルダのパスを選択または貼り付け…")}
        />
        <button type="button" className={btn} disabled={auditing || path.trim() === ""} onClick={() => audit(path, false)} id="km-audit-run">
          {auditing && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
          {auditing ? tr("正在体检…", "Auditing…", "点検中…") : tr("开始只读体检", "Run Read-Only Audit", "読み取り専用で点検")}
        </button>
        {result && (
          <>
            <button type="button" className={btn} disabled={saving} onClick={() => audit(result.target_dir, true)} id="km-audit-save">
              {saving && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
              {tr("保存体检报告到 97/03", "Save Report to 97/03", "点検レポートを 97/03 に保存")}
            </button>
            <button type="button" className={btn} onClick={() => void backend.revealInFinder(result.report_path || result.target_dir).catch((e) => setError(failureText(e)))} id="km-audit-open">
              {tr("打开目录", "Open Folder", "フォルダを開く")}
            </button>
          </>
        )}
      </div>
      {error !== null && <div className="break-all rounded-md border border-rose-300 bg-rose-50 px-3 py-2 text-xs text-rose-800 dark:bg-rose-950/40 dark:text-rose-200" role="alert" id="km-audit-error">{error}</div>}
      {!result && !auditing && (
        <div className="rounded-lg border-2 border-dashed border-[var(--km-border-strong)] p-5 text-center text-xs">
          <div className="font-semibold">{tr("案卷实体目录只读体检（不移动、不改名、不删除任何文件）", "Read-Only Dossier Directory Audit (Zero file mutation)", "案件フォルダの読み取り専用点検（移動・名前変更・削除は一切しません）")}</div>
          <p className="mt-1 text-[var(--km-text-secondary)]">{tr("支持检查 kESTRELmOUND 导出的标准 00–13 目录或团队共享目录：自动核验缺失目录、编号冲突、根目录散落文件、跨目录 SHA-256 重复件与命名规范。", "Checks standard 00–13 dossier folders for missing directories, numbering conflicts, loose root files, SHA-256 duplicates, and naming issues.", "kESTRELmOUND が書き出した標準の 00–13 フォルダやチームの共有フォルダを点検：欠落フォルダ・番号の衝突・ルートの散在ファイル・フォルダ間の SHA-256 重複・命名規則を自動で確認します。")}</p>
          <button type="button" className={`${btn} mt-3`} onClick={() => void choose()}>{tr("选择目录开始体检", "Choose Folder to Audit", "フォルダを選んで点検")}</button>
        </div>
      )}
      {result && (
        <div className={`rounded-lg border p-3 text-xs ${box}`} id="km-audit-result" data-issues={result.issue_total}>
          <div className="font-semibold">
            {result.issue_total === 0
              ? tr("案卷目录结构健康，未发现异常", "Dossier folder structure is healthy — 0 issues", "フォルダ構成は健全です。問題は 0 件")
              : tr(`检出 ${result.issue_total} 项可优化问题`, `${result.issue_total} folder hygiene issues detected`, `改善できる問題を ${result.issue_total} 件検出`)}
          </div>
          <div className="mt-1 flex flex-wrap gap-3">
            <span>{tr("模板：", "Profile: ", "テンプレート：")}{result.profile_name}</span>
            <span>{tr("语言：", "Lang: ", "言語：")}{result.lang}</span>
            <span>{tr("已扫描：", "Scanned: ", "走査済み：")}{result.total_files_scanned}</span>
            <span>{tr("空文件夹：", "Empty: ", "空フォルダ：")}{result.empty_folders.length}</span>
          </div>
          <div className="mt-2 grid grid-cols-5 gap-2">
            {counters.map((c) => (
              <div key={c.id} className="rounded border border-[var(--km-border)] bg-[var(--km-surface)] p-2 text-center" data-counter={c.id}>
                <div className={`text-lg font-semibold ${valueTone[c.tone]}`}>{c.value}</div>
                <div className="text-[var(--km-text-secondary)]">{tr(...c.label)}</div>
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
