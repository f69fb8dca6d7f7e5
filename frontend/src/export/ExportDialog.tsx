// The export dialog of the active case: one of seven case reports as Word,
// Markdown or CSV, or the whole dossier as a redacted bundle, then the token
// map's backup and a reveal of what was written. The choice of content,
// format, mode and summary survives closing; results and errors are cleared
// whenever the dialog opens, the case changes or another content is chosen,
// and an answer that arrives after that is dropped. One job runs at a time:
// from the click that starts it (before its save dialog opens) until it ends,
// Export, the contents and the options stay locked, so a written bundle and
// its leak warnings are never swapped out from under the lawyer.
import { useEffect, useRef, useState } from "react";
import { FileDown, FolderOpen, KeyRound, Loader2, ShieldCheck } from "lucide-react";
import { openDialog, saveDialog } from "../backend/host";
import { backend } from "../shared/client";
import { formatBytesShort } from "../shared/format";
import { useLanguage } from "../shared/language";
import { fileManagerName } from "../shared/platform";
import type { CaseSummary, ExportReportResult, RedactBackupResult, RedactExportResult, RedactionScanResult } from "../shared/records";
import { Dialog } from "../shared/ui/Dialog";
import { ErrorBox } from "../shared/ui/ErrorBox";
import type { Text3 } from "../shared/vocab/text";
import { BUNDLE_MODES, type ExportContent, exportCatalogue, REPORT_FORMATS, reportChip, reportEntry, type ReportEntry } from "./catalogue";
import { backupMap, exportBundle, type ExportPorts, exportReport } from "./exportFlow";
import { type BundleMode, formatFor, type ReportFormat } from "./exportRules";

export interface ExportDialogProps {
  openModal: boolean;
  activeCase: CaseSummary;
  /** Called after the automatic redaction scan, so the case record is read again. */
  onCaseMutated: () => void;
  onClose: () => void;
  /** The dialogs and commands; the real ones unless a test hands its own. */
  ports?: ExportPorts & { revealInFinder(path: string): Promise<unknown> };
}

const realPorts = {
  saveDialog,
  openDialog,
  exportCaseReport: backend.exportCaseReport,
  scanCaseRedaction: backend.scanCaseRedaction,
  exportRedactedBundle: backend.exportRedactedBundle,
  exportRedactionMapBackup: backend.exportRedactionMapBackup,
  revealInFinder: backend.revealInFinder,
};

// The export jobs' own texts already say what failed ("导出失败: …"), so
// their failures are shown as they came; only the reveal adds its prefix.
type Failure = { prefix: Text3 | null; error: unknown };

export function ExportDialog({ openModal, activeCase, onCaseMutated, onClose, ports = realPorts }: ExportDialogProps) {
  const { tr, lang } = useLanguage();
  const say = (t: Text3) => tr(t[0], t[1], t[2]);
  const [content, setContent] = useState<ExportContent>("dossier");
  const [format, setFormat] = useState<ReportFormat>("docx");
  const [mode, setMode] = useState<BundleMode>("single_docx");
  const [includeSummary, setIncludeSummary] = useState(true);
  const [busy, setBusy] = useState<Text3 | null>(null);
  const [reportResult, setReportResult] = useState<ExportReportResult | null>(null);
  const [bundleResult, setBundleResult] = useState<RedactExportResult | null>(null);
  const [nothingToRedact, setNothingToRedact] = useState<RedactionScanResult | null>(null);
  const [backup, setBackup] = useState<RedactBackupResult | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  // Bumped whenever results are cleared: a step started before answers into nothing.
  const generation = useRef(0);
  // Set by the click itself, before any dialog opens: state would only be seen on the next render.
  const inFlight = useRef(false);
  const [running, setRunning] = useState(false);

  const clearResults = () => {
    generation.current += 1;
    setBusy(null);
    setReportResult(null);
    setBundleResult(null);
    setNothingToRedact(null);
    setBackup(null);
    setFailure(null);
  };
  useEffect(clearResults, [openModal, activeCase.id]);

  if (!openModal) return null;

  const catalogue = exportCatalogue(activeCase.practice_area);
  const isBundle = content === "redacted_bundle";
  const entry = reportEntry(catalogue, content);
  const enabledRules = activeCase.redaction_enabled_count ?? 0;

  const choose = (next: ExportContent) => {
    if (inFlight.current) return;
    if (next !== content) clearResults();
    setContent(next);
    if (next !== "redacted_bundle") setFormat((f) => formatFor(reportEntry(catalogue, next).csvAllowed, f));
  };

  /** Runs one step; its outcome lands only if nothing cleared the results meanwhile. */
  const run = async <T,>(step: (ctx: { say: typeof say; busy: (t: Text3) => void }) => Promise<T>, land: (outcome: T) => void) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setRunning(true);
    const mine = generation.current;
    setFailure(null);
    let outcome: T;
    try {
      outcome = await step({ say, busy: (t) => mine === generation.current && setBusy(t) });
    } finally {
      inFlight.current = false;
      setRunning(false);
    }
    if (mine !== generation.current) return;
    setBusy(null);
    land(outcome);
  };

  const onExport = () => {
    if (isBundle) {
      void run(
        (ctx) => exportBundle(ports, ctx, activeCase, mode, includeSummary, onCaseMutated),
        (o) => {
          if (o.kind === "done") {
            setBundleResult(o.result);
            setBackup(null);
          } else if (o.kind === "nothing_to_redact") setNothingToRedact(o.scan);
          else if (o.kind === "failed") setFailure({ prefix: null, error: o.error });
        },
      );
    } else {
      void run(
        (ctx) => exportReport(ports, ctx, activeCase, catalogue, content, format),
        (o) => {
          if (o.kind === "done") setReportResult(o.result);
          else if (o.kind === "failed") setFailure({ prefix: null, error: o.error });
        },
      );
    }
  };

  const onBackup = () =>
    void run(
      (ctx) => backupMap(ports, ctx, activeCase),
      (o) => {
        if (o.kind === "done") setBackup(o.result);
        else if (o.kind === "failed") setFailure({ prefix: null, error: o.error });
      },
    );

  const card = (e: ReportEntry, wide: boolean) => {
    const on = content === e.report;
    return (
      <button
        key={e.report}
        type="button"
        aria-pressed={on}
        data-export-content={e.report}
        disabled={running}
        onClick={() => choose(e.report)}
        className={`disabled:cursor-not-allowed flex flex-col gap-1 rounded-lg border p-3 text-left ${wide ? "col-span-2" : ""} ${on ? "border-[var(--km-accent)] bg-[var(--km-accent-soft)]" : "border-[var(--km-border)] hover:border-[var(--km-border-strong)]"}`}
      >
        <span className="flex items-start gap-2">
          <span className="min-w-0 flex-1 text-sm font-medium">{say(e.title)}</span>
          <span className="shrink-0 rounded-full bg-[var(--km-sidebar)] px-2 py-0.5 text-[11px] tabular-nums text-[var(--km-text-secondary)]">{say(reportChip(e.report, activeCase))}</span>
        </span>
        <span className="text-xs text-[var(--km-text-secondary)]">{say(e.description)}</span>
      </button>
    );
  };

  const option = (key: string, on: boolean, label: Text3, note: Text3, onPick: () => void, disabledNote?: Text3) => (
    <button
      key={key}
      type="button"
      aria-pressed={on}
      disabled={disabledNote !== undefined || running}
      onClick={onPick}
      data-export-option={key}
      className={`flex flex-col gap-0.5 rounded-lg border p-2 text-left disabled:cursor-not-allowed disabled:opacity-50 ${on ? "border-[var(--km-accent)] bg-[var(--km-accent-soft)]" : "border-[var(--km-border)]"}`}
    >
      <span className="text-xs font-medium">{say(label)}</span>
      <span className="text-[11px] text-[var(--km-text-secondary)]">{say(disabledNote ?? note)}</span>
    </button>
  );

  const footer = (
    <>
      <button type="button" className="rounded-md border border-[var(--km-border)] px-3 py-1.5 text-sm" onClick={onClose} id="km-export-close">
        {tr("关闭", "Close", "閉じる")}
      </button>
      <button
        type="button"
        className="inline-flex items-center gap-1.5 rounded-md bg-[var(--km-accent)] px-3 py-1.5 text-sm text-white disabled:opacity-60"
        disabled={busy !== null || running}
        onClick={onExport}
        id="km-export-run"
      >
        {busy ? <Loader2 size={14} className="animate-spin" aria-hidden="true" /> : <FileDown size={14} aria-hidden="true" />}
        {busy ? say(busy) : tr("选择保存位置并导出", "Choose Location & Export", "保存先を選んで出力")}
      </button>
    </>
  );

  return (
    <Dialog title={say(catalogue.modalTitle)} onClose={onClose} footer={footer} widthClassName="w-[672px] max-w-full max-h-[88vh]" id="km-export-dialog">
      <div className="flex flex-col gap-4" data-lang={lang}>
        <p className="text-xs text-[var(--km-text-secondary)]">
          {say(catalogue.subjectPrefix)}：<span data-user-text="">{activeCase.name}</span> ·{" "}
          {tr("纯本地离线生成，无任何网络上传", "Generated 100% locally offline — zero network upload", "完全にローカル・オフラインで生成、ネットワークへの送信なし")}
        </p>

        <section className="flex flex-col gap-2">
          <h3 className="text-xs font-semibold">{tr("1. 选择导出内容", "1. Select Export Content", "1. 出力内容を選択")}</h3>
          <div className="grid grid-cols-2 gap-2">
            {card(catalogue.reports[0], true)}
            <button
              type="button"
              aria-pressed={isBundle}
              data-export-content="redacted_bundle"
              disabled={running}
              onClick={() => choose("redacted_bundle")}
              className={`disabled:cursor-not-allowed col-span-2 flex flex-col gap-1 rounded-lg border p-3 text-left ${isBundle ? "border-emerald-500 bg-emerald-50 dark:bg-emerald-950/30" : "border-[var(--km-border)] hover:border-[var(--km-border-strong)]"}`}
            >
              <span className="flex items-start gap-2">
                <ShieldCheck size={15} className="mt-0.5 shrink-0 text-emerald-600" aria-hidden="true" />
                <span className="min-w-0 flex-1 text-sm font-medium">
                  {tr("脱敏导出（全案隐去真名 / 证件号 / 银行账号 / 联系方式）", "Redacted Export (Masks Real Names, IDs, Accounts & Contacts)", "マスキング出力（実名・身分証番号・口座番号・連絡先を全件で伏せる）")}
                </span>
                <span className="shrink-0 rounded-full bg-emerald-100 px-2 py-0.5 text-[11px] text-emerald-800 dark:bg-emerald-900/50 dark:text-emerald-200" id="km-export-rules-chip">
                  {enabledRules > 0 ? tr(`已启用 ${enabledRules} 条规则`, `${enabledRules} rules active`, `${enabledRules} 件のルールが有効`) : tr("导出时自动扫描识别", "Auto-detect on export", "出力時に自動検出")}
                </span>
              </span>
              <span className="text-xs text-[var(--km-text-secondary)]">
                {tr(
                  "将全案主体、身份证号、银行卡、电话与住址自动替换为稳定代号（如【当事人甲】），安全发给外部顾问或网页版 AI，后续可在「脱敏」页一键还原真名。",
                  "Replaces all parties, ID numbers, bank accounts, phones, and addresses with consistent tokens for safe external AI review; restore real names anytime in the Redaction view.",
                  "全件の関係者・身分証番号・銀行カード・電話・住所を一定の代号（例【当事者甲】）に置き換え、外部の顧問やウェブ版 AI へ安全に渡せます。実名は「マスキング」画面でいつでも復元できます。",
                )}
              </span>
            </button>
            {catalogue.reports.slice(1).map((e) => card(e, false))}
          </div>
        </section>

        <section className="flex flex-col gap-2">
          <h3 className="text-xs font-semibold">{tr("2. 选择输出格式", "2. Select Output Format", "2. 出力形式を選択")}</h3>
          {isBundle ? (
            <>
              <div className="grid grid-cols-3 gap-2">
                {BUNDLE_MODES.map((m) => option(m.mode, mode === m.mode, m.label, m.note, () => setMode(m.mode)))}
              </div>
              <label className="flex items-start gap-2 text-xs">
                <input type="checkbox" className="mt-0.5" checked={includeSummary} disabled={running} onChange={(e) => setIncludeSummary(e.target.checked)} id="km-export-summary" />
                {tr(
                  "卷首附脱敏案情导读与证据清单索引（便于外部 AI 快速读懂全案脉络）",
                  "Prepend redacted case overview & exhibit index for external AI context",
                  "冒頭にマスキング済みの事件概要と証拠一覧を付ける（外部 AI が全体像をすぐ掴めるように）",
                )}
              </label>
            </>
          ) : (
            <div className="grid grid-cols-3 gap-2">
              {REPORT_FORMATS.map((f) =>
                option(f.format, format === f.format, f.label, f.note, () => setFormat(f.format), f.format === "csv" && !entry.csvAllowed ? ["综合报告请用 Word / MD", "Use Word / MD for master report", "総合報告書は Word / MD で"] : undefined),
              )}
            </div>
          )}
        </section>

        {failure && <ErrorBox prefix={failure.prefix ? say(failure.prefix) : ""} error={failure.error} id="km-export-error" />}

        <ExportResults
          reportResult={reportResult}
          bundleResult={bundleResult}
          nothingToRedact={nothingToRedact}
          backup={backup}
          busy={busy !== null || running}
          onBackup={onBackup}
          onReveal={(path) => ports.revealInFinder(path).catch((error: unknown) => setFailure({ prefix: ["打开文件夹失败：", "Could not open the folder: ", "フォルダーを開けませんでした："], error }))}
        />
      </div>
    </Dialog>
  );
}

export interface ExportResultsProps {
  reportResult: ExportReportResult | null;
  bundleResult: RedactExportResult | null;
  nothingToRedact: RedactionScanResult | null;
  backup: RedactBackupResult | null;
  busy: boolean;
  onBackup: () => void;
  onReveal: (path: string) => void;
}

/** What the last export wrote (or why it wrote nothing), with the reveal and, for a bundle, the map backup. */
export function ExportResults({ reportResult, bundleResult, nothingToRedact, backup, busy, onBackup, onReveal }: ExportResultsProps) {
  const { tr } = useLanguage();
  const fm = fileManagerName();
  const reveal = (path: string) => (
    <button
      type="button"
      className="inline-flex items-center gap-1 rounded border border-[var(--km-border)] px-2 py-0.5 text-xs hover:bg-[var(--km-accent-soft)]"
      onClick={() => onReveal(path)}
      data-km-reveal=""
    >
      <FolderOpen size={12} aria-hidden="true" />
      {tr(`在${fm[0]}中显示`, `Show in ${fm[1]}`, `${fm[2]}で表示`)}
    </button>
  );
  return (
    <>
      {nothingToRedact && (
        <div className="rounded-md border border-amber-300 bg-amber-50 px-3 py-2 text-xs text-amber-900 dark:border-amber-800 dark:bg-amber-950/40 dark:text-amber-200" role="status" id="km-export-nothing">
          {tr(
            `自动扫描后仍没有启用的脱敏规则（共 ${nothingToRedact.total_entries} 条规则），未写出任何文件：没有规则的“脱敏卷宗”仍是真名原文。如需脱敏特定词汇，请先在「脱敏」页添加或启用规则。`,
            `After the automatic scan no redaction rule is enabled (${nothingToRedact.total_entries} rules in all), so nothing was written: a bundle without rules would still carry the real names. Add or enable rules in the Redaction view first.`,
            `自動検出の後も有効なマスキングルールがないため（ルールは全 ${nothingToRedact.total_entries} 件）、何も書き出していません。ルールのない記録は実名のままです。先に「マスキング」画面でルールを追加または有効にしてください。`,
          )}
        </div>
      )}

      {reportResult && (
        <div className="flex flex-col gap-1 rounded-md border border-emerald-300 bg-emerald-50 px-3 py-2 text-xs text-emerald-900 dark:border-emerald-800 dark:bg-emerald-950/40 dark:text-emerald-200" id="km-export-result">
          <span className="font-medium">
            {tr(
              `导出成功（共 ${reportResult.row_count} 行数据 · ${formatBytesShort(reportResult.size_bytes)}）`,
              `Exported (${reportResult.row_count} rows · ${formatBytesShort(reportResult.size_bytes)})`,
              `出力しました（${reportResult.row_count} 行 · ${formatBytesShort(reportResult.size_bytes)}）`,
            )}
          </span>
          <span className="break-all font-mono" data-user-text="" id="km-export-result-path">
            {reportResult.output_path}
          </span>
          <span>{reveal(reportResult.output_path)}</span>
        </div>
      )}

      {bundleResult && (
        <div className="flex flex-col gap-1.5 rounded-md border border-emerald-300 bg-emerald-50 px-3 py-2 text-xs text-emerald-900 dark:border-emerald-800 dark:bg-emerald-950/40 dark:text-emerald-200" id="km-export-bundle-result">
          <span className="font-medium">
            {tr(
              `脱敏卷宗导出成功（${bundleResult.docs_exported} 份文书 · 共替换 ${bundleResult.total_replacements} 处敏感词）`,
              `Redacted bundle exported (${bundleResult.docs_exported} docs · ${bundleResult.total_replacements} replacements)`,
              `マスキング記録を出力しました（${bundleResult.docs_exported} 件の文書 · 置換 ${bundleResult.total_replacements} 箇所）`,
            )}
          </span>
          <span className="break-all font-mono" data-user-text="" id="km-export-result-path">
            {bundleResult.output_path}
          </span>
          {bundleResult.residual_warnings.length === 0 ? (
            <span id="km-export-leak-ok">
              {tr(
                "导出后自动泄露自检通过：未发现残留身份证号或手机号，且未包含任何对照表。",
                "Post-export leak audit passed: 0 residual ID/phone patterns and zero mapping vault data.",
                "出力後の漏えい自己点検に合格：身分証番号や携帯番号の残りはなく、対照表も含まれていません。",
              )}
            </span>
          ) : (
            <div className="rounded border border-amber-300 bg-amber-50 px-2 py-1.5 text-amber-900 dark:border-amber-800 dark:bg-amber-950/40 dark:text-amber-200" role="alert" id="km-export-leak-warnings">
              <div className="font-medium">{tr("导出后泄密风险复核提醒：", "Residual PII Review Warnings:", "出力後の漏えいリスク確認：")}</div>
              {bundleResult.residual_warnings.map((w, i) => (
                <div key={i} className="break-all" data-user-text="">
                  • {w}
                </div>
              ))}
            </div>
          )}
          <span className="flex flex-wrap items-center gap-2">
            {reveal(bundleResult.output_path)}
            <button
              type="button"
              className="inline-flex items-center gap-1 rounded border border-amber-400 px-2 py-0.5 text-xs text-amber-900 hover:bg-amber-100 disabled:opacity-50 dark:text-amber-200"
              title={tr("单独备份本案真名与代号对照表（0600 权限保存，严禁外发）", "Backup confidential token-to-real-name cipher map (chmod 0600)", "実名と代号の対照表を別途バックアップ（0600 で保存、外部送付厳禁）")}
              disabled={busy}
              onClick={onBackup}
              id="km-export-backup"
            >
              <KeyRound size={12} aria-hidden="true" />
              {tr("备份对照表", "Backup Map", "対照表をバックアップ")}
            </button>
          </span>
          {backup && (
            <span className="break-all" id="km-export-backup-result">
              {tr(
                `已备份还原对照表（共 ${backup.entry_count} 条规则，权限 0600，严禁随卷外发）：${backup.output_path}`,
                `Saved cipher map (${backup.entry_count} rules, chmod 0600 — keep confidential): ${backup.output_path}`,
                `復元対照表をバックアップしました（ルール ${backup.entry_count} 件、権限 0600、記録と一緒に外部へ出さないでください）：${backup.output_path}`,
              )}
            </span>
          )}
        </div>
      )}
    </>
  );
}
