// The redaction view: the case's reversible token map (scan, add, edit,
// enable, delete, back up), the export of a fully redacted bundle, the
// restore of real names into text and files that come back from outside,
// and the bar that switches the case's external (MCP) access between plain
// and redacted. Rule changes show at once only where the back end confirms
// them; a failed toggle puts the row back.
import { useEffect, useMemo, useRef, useState } from "react";
import { Copy, FileText, FolderOpen, Loader2, Plus, Search, ShieldAlert, ShieldCheck, Trash2, X } from "lucide-react";
import { onDragDrop, openDialog, saveDialog } from "../backend/host";
import { bus, EVENT_DATA_MUTATED } from "../shared/bus";
import { backend, subscribeWhileMounted } from "../shared/client";
import { formatBytesShort } from "../shared/format";
import { useLanguage } from "../shared/language";
import { fileManagerName } from "../shared/platform";
import type {
  CaseSummary, DocumentSummary, RedactExportResult, RedactionEntry, RestoreFileResult, RestoreTextResult,
} from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";
import { IconButton } from "../shared/ui/IconButton";
import { useCaseData } from "../shared/useCaseData";
import { redactionCategoryLabel } from "../shared/vocab/evidence";
import { bundleAllowed } from "../export/exportRules";
import {
  baseName, bundleFolderTarget, bundleSaveName, categoryChip, editAliases, enableSteps, filterEntries, heldDocuments, hitsDropZone,
  mapBackupName, mcpBarState, PAGE_FIRST, PAGE_MORE, pickRestorable, REDACTION_CATEGORIES, restoreInPlacePath, restoreParts,
  restoreSaveName, showAliases, splitAliases, type ExportMode,
} from "./logic";

export interface RedactionViewProps {
  caseId: string | null;
  activeCase: CaseSummary | null;
  /** The shell reloads the case list, so the MCP flags and rule counts refresh. */
  onCaseChanged: () => void;
  onOpenMcpSettings?: () => void;
}

type Tab = "map" | "export" | "restore";

// Tokens as the back end writes them (their labels are Chinese in every
// interface language), shown in the texts as examples.
const TOKEN_PERSON = "[人物_7K2A]";
const TOKEN_ORG = "[单位_B4Q8]";
const TOKEN_ANY = "[人物_XXXX]";

const btn = "inline-flex items-center gap-1 rounded-md border border-[var(--km-border-strong)] px-2.5 py-1 text-xs hover:bg-[var(--km-hover)] disabled:opacity-50";
const primary = "inline-flex items-center gap-1 rounded-md bg-indigo-600 px-3 py-1.5 text-xs font-medium text-white hover:bg-indigo-700 disabled:opacity-50";

interface Loaded { entries: RedactionEntry[]; docs: DocumentSummary[] }

export function RedactionView({ caseId, activeCase, onCaseChanged, onOpenMcpSettings }: RedactionViewProps) {
  const { tr } = useLanguage();
  const [tab, setTab] = useState<Tab>("map");
  const loaded = useCaseData<Loaded>(caseId, (id) =>
    Promise.all([backend.listRedactionEntries(id), backend.listDocuments(id).catch(() => [] as DocumentSummary[])]).then(([entries, docs]) => ({ entries, docs: [...docs] })),
  );
  const [entries, setEntries] = useState<RedactionEntry[]>([]);
  const [docs, setDocs] = useState<DocumentSummary[]>([]);
  const [success, setSuccess] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [category, setCategory] = useState("all");
  const [filter, setFilter] = useState("");
  const [pageSize, setPageSize] = useState(PAGE_FIRST);
  const [busy, setBusy] = useState({ scan: false, scope: false, mcp: false, add: false, export: false, restoreText: false, restoreFile: false });
  const [form, setForm] = useState({ category: "person", original: "", aliases: "" });
  const [aliasEdit, setAliasEdit] = useState<{ id: string; text: string } | null>(null);
  // Rules whose toggle is still on its way: their box stays locked, so a
  // second click cannot race the first and a failure's revert is always right.
  const [toggling, setToggling] = useState<ReadonlySet<string>>(new Set());
  const togglingRef = useRef(new Set<string>());
  const [mode, setMode] = useState<ExportMode>("single_md");
  const [includeSummary, setIncludeSummary] = useState(true);
  const [exportResult, setExportResult] = useState<RedactExportResult | null>(null);
  const [restoreInput, setRestoreInput] = useState("");
  const [textResult, setTextResult] = useState<RestoreTextResult | null>(null);
  const [copied, setCopied] = useState(false);
  const [restoreFile, setRestoreFile] = useState<string | null>(null);
  const [fileResult, setFileResult] = useState<RestoreFileResult | null>(null);
  const [drag, setDrag] = useState({ window: false, zone: false });
  const zone = useRef<HTMLDivElement>(null);
  const caseRef = useRef(caseId);
  caseRef.current = caseId;

  const setBusyFlag = (k: keyof typeof busy, v: boolean) => setBusy((b) => ({ ...b, [k]: v }));
  const fail = (prefix: string) => (e: unknown) => setError(`${prefix}${failureText(e)}`);

  // Each answer of the loader replaces what the table shows.
  useEffect(() => {
    if (loaded.caseId !== caseId) return;
    setEntries(loaded.data?.entries ?? []);
    setDocs(loaded.data?.docs ?? []);
  }, [loaded.data, loaded.caseId, caseId]);
  useEffect(() => {
    if (loaded.error) setError(loaded.error);
  }, [loaded.error]);
  // Another case: banners, results and paging start again; tab, filters, mode and inputs stay.
  useEffect(() => {
    setSuccess(null);
    setError(null);
    setExportResult(null);
    setTextResult(null);
    setFileResult(null);
    setPageSize(PAGE_FIRST);
  }, [caseId]);

  const enabledCount = useMemo(() => entries.filter((e) => e.enabled).length, [entries]);
  const shown = useMemo(() => filterEntries(entries, category, filter), [entries, category, filter]);
  const held = useMemo(() => heldDocuments(docs), [docs]);
  const clearBanners = () => {
    setSuccess(null);
    setError(null);
  };
  const reload = () => loaded.reload();
  const fm = fileManagerName();
  const revealLabel = tr(`在${fm[0]}中显示`, `Show in ${fm[1]}`, `${fm[2]}で表示`);
  const reveal = (path: string) => void backend.revealInFinder(path).catch(fail(tr("打开位置失败：", "Could not reveal: ", "場所を開けませんでした：")));

  // Drops on the restore zone: followed only while the restore tab is shown.
  useEffect(() => {
    if (tab !== "restore" || !caseId) return;
    return subscribeWhileMounted(() =>
      onDragDrop((e) => {
        const rect = zone.current?.getBoundingClientRect();
        const inZone = rect ? hitsDropZone(rect, e.position, window.devicePixelRatio || 1) : false;
        if (e.type === "enter" || e.type === "over") setDrag({ window: true, zone: inZone });
        else if (e.type === "leave") setDrag({ window: false, zone: false });
        else {
          setDrag({ window: false, zone: false });
          if (!inZone || e.paths.length === 0) return;
          const path = pickRestorable(e.paths);
          if (path === null) {
            setError(tr("方式二仅支持拖入 .docx、.md 或 .txt 格式的可编辑文档进行还原。", "Mode 2 supports .docx, .md, or .txt documents only.", "方式二は .docx、.md、.txt の編集可能な文書のみ復元できます。"));
            return;
          }
          setRestoreFile(path);
          setError(null);
          setFileResult(null);
        }
      }),
    );
  }, [tab, caseId, tr]);

  if (!caseId || !activeCase) {
    return <p className="p-6 text-sm text-[var(--km-text-secondary)]">{tr("请先选择案件卷宗库", "Select a case dossier first", "先に案件記録を選択してください")}</p>;
  }
  const theCase = activeCase;
  const theCaseId = caseId;

  // --- MCP bar -------------------------------------------------------------
  const enableLiveRedaction = async () => {
    if (busy.mcp) return;
    clearBanners();
    setBusyFlag("mcp", true);
    // Whether a switch went through before a later step failed: the shell must reload the flags either way.
    let switched = false;
    try {
      let e = enabledCount;
      let t = entries.length;
      if (e === 0) {
        const scan = await backend.scanCaseRedaction(theCaseId);
        e = scan.enabled_entries;
        t = scan.total_entries;
        reload();
      }
      const steps = enableSteps({ mcpEnabled: theCase.mcp_enabled, mcpRedact: theCase.mcp_redact }, t);
      if (steps.redactOn) {
        await backend.toggleCaseMcpRedact(theCaseId, true);
        switched = true;
      }
      if (steps.mcpOn) {
        await backend.toggleCaseMcp(theCaseId, true);
        switched = true;
      }
      onCaseChanged();
      switched = false;
      if (steps.nothingFound) {
        setSuccess(tr(
          "已完成全案扫描：本案未检出敏感信息。实时脱敏保持开启，在添加至少 1 条规则前外部 AI 看不到本案任何内容（安全熔断）；如需开放，请先在下方手动添加敏感词。",
          "Scan complete: no sensitive entities found. Live redaction stays on, so external AI sees nothing of this case until at least one rule is added (fail-closed); add terms below first.",
          "全件スキャン完了：機微情報は検出されませんでした。リアルタイム匿名化はオンのままで、規則を 1 件以上追加するまで外部 AI には本件の内容は一切見えません（フェイルクローズ）。先に下で語句を追加してください。",
        ));
      } else if (e > 0) {
        setSuccess(tr(
          `已安全开启「MCP 实时脱敏转发」（${e} 条规则生效）：外部客户端现可直接检索本案且仅见脱敏代号，支持以代号双向检索。`,
          `Live MCP redaction is on (${e} rules active): external clients can search this case and see pseudonym tokens only, searchable both ways.`,
          `MCP リアルタイム匿名化を有効にしました（有効な規則 ${e} 件）：外部クライアントは本件を検索でき、匿名コードのみが見えます（コードでの双方向検索に対応）。`,
        ));
      } else {
        setSuccess(tr(
          "已开启「MCP 实时脱敏转发」，但当前规则均处于未启用状态，请先勾选启用至少 1 条规则。",
          "Live MCP redaction is on, but every rule is disabled: enable at least one rule first.",
          "MCP リアルタイム匿名化を有効にしましたが、すべての規則が無効です。先に 1 件以上の規則を有効にしてください。",
        ));
      }
    } catch (err) {
      if (switched) onCaseChanged();
      fail(tr("切换 MCP 脱敏转发失败：", "Switching live MCP redaction failed: ", "MCP 匿名化の切り替えに失敗しました："))(err);
    } finally {
      setBusyFlag("mcp", false);
    }
  };
  const switchToPlain = () => {
    if (busy.mcp) return;
    clearBanners();
    setBusyFlag("mcp", true);
    backend
      .toggleCaseMcpRedact(theCaseId, false)
      .then(() => {
        onCaseChanged();
        setSuccess(tr("已关闭本案「MCP 实时脱敏转发」，外部 MCP 现为明文直通模式。", "Live MCP redaction is off for this case: external MCP now reads plain text.", "本件の MCP リアルタイム匿名化をオフにしました。外部 MCP は平文で読み取ります。"));
      })
      .catch(fail(tr("切换失败：", "Switch failed: ", "切り替えに失敗しました：")))
      .finally(() => setBusyFlag("mcp", false));
  };

  const bar = mcpBarState(theCase.mcp_enabled, theCase.mcp_redact, enabledCount);
  const barText = {
    fail_closed: tr("已开启但规则为 0 条（已触发安全熔断拦截，点击「自动扫描敏感词」后生效）", "Enabled with 0 rules (fail-closed — run Auto-Scan below to activate)", "有効ですが規則は 0 件です（フェイルクローズで遮断中。下の「自動スキャン」で有効化）"),
    active: tr(`保护生效中（${enabledCount} 条规则）· 外部 Agent 仅见脱敏代号，支持代号双向检索`, `Active (${enabledCount} rules) · External AI sees pseudonym tokens only with bidirectional search`, `保護中（規則 ${enabledCount} 件）· 外部 AI には匿名コードのみ表示、コードでの双方向検索に対応`),
    plain: tr("外部 MCP 当前为「明文直通」模式，高敏案件建议切换为实时脱敏转发", "External MCP is currently in Plaintext mode — switch to Live Redaction for sensitive cases", "外部 MCP は現在「平文」モードです。機微な案件ではリアルタイム匿名化に切り替えてください"),
    off: tr("当前案件未开放外部 MCP，可一键开启「只读 + 实时脱敏转发」供外部 AI 安全检索", "External MCP is disabled — enable Read-Only + Live Redaction in 1 click", "この案件は外部 MCP に公開されていません。ワンクリックで「読み取り専用＋リアルタイム匿名化」を有効にできます"),
  }[bar];
  const barTone = bar === "active" ? "border-emerald-300 bg-emerald-50 text-emerald-900 dark:border-emerald-800 dark:bg-emerald-950/40 dark:text-emerald-200"
    : bar === "fail_closed" ? "border-amber-300 bg-amber-50 text-amber-900 dark:border-amber-800 dark:bg-amber-950/40 dark:text-amber-200"
      : "border-[var(--km-border)] bg-[var(--km-hover)]";

  // --- Map tab ---------------------------------------------------------------
  const setScope = (docIds: string[], status: "approved" | "excluded") => {
    if (busy.scope) return;
    clearBanners();
    setBusyFlag("scope", true);
    backend
      .setDocumentEntityScope(theCaseId, docIds, status)
      .then(() => {
        reload();
        onCaseChanged();
        bus.emit(EVENT_DATA_MUTATED, { caseId: theCaseId });
        const n = docIds.length;
        setSuccess(status === "approved"
          ? tr(`已将 ${n} 份超阈值文件纳入本案主体范围；如需将其主体同步加入脱敏对照表，请点击「一键自动扫描全案敏感词」。`, `${n} held file(s) are now in the case's entity scope; run Auto-Scan to add their entities to the map.`, `閾値超過の ${n} 件を本件の主体範囲に含めました。対照表にも加えるには「全件自動スキャン」を実行してください。`)
          : tr(`已确认忽略 ${n} 份参考/超阈值文件的无关主体，扫描敏感词时将自动跳过。`, `Unrelated entities of ${n} reference/high-density file(s) are ignored; scans will skip them.`, `参考・閾値超過の ${n} 件の無関係な主体を除外しました。スキャン時は自動的にスキップします。`));
      })
      .catch((e) => setError(failureText(e)))
      .finally(() => setBusyFlag("scope", false));
  };

  const scan = () => {
    if (busy.scan) return;
    clearBanners();
    setBusyFlag("scan", true);
    backend
      .scanCaseRedaction(theCaseId)
      .then((r) => {
        reload();
        setSuccess(r.total_entries === 0
          ? tr(
            "自动扫描完成：本案未检出姓名、机构、证件号等敏感信息（如需对特定词汇脱敏，可在下方手动添加）。已开启的实时脱敏保持开启，在添加规则前外部 AI 看不到本案内容。",
            "Scan complete: No sensitive entities detected in this case (you may still add custom terms below). Live redaction, where on, stays on: external AI sees nothing of this case until a rule is added.",
            "自動スキャン完了：氏名・機関・証明書番号などの機微情報は検出されませんでした（特定の語句は下で手動追加できます）。オンのリアルタイム匿名化はそのままで、規則を追加するまで外部 AI には本件の内容は見えません。",
          )
          : tr(
            `自动扫描完成：新增 ${r.added} 条、更新 ${r.updated} 条，当前共 ${r.total_entries} 条脱敏规则（已启用 ${r.enabled_entries} 条，已有代号保持稳定不变）。`,
            `Scan complete: ${r.added} added, ${r.updated} updated, ${r.total_entries} rules in total (${r.enabled_entries} enabled; existing tokens unchanged).`,
            `自動スキャン完了：追加 ${r.added} 件、更新 ${r.updated} 件、規則は計 ${r.total_entries} 件（有効 ${r.enabled_entries} 件、既存のコードは変わりません）。`,
          ));
        onCaseChanged();
      })
      .catch((e) => setError(failureText(e)))
      .finally(() => setBusyFlag("scan", false));
  };

  const toggleAll = (enabled: boolean) => {
    clearBanners();
    backend
      .toggleAllRedactionEntries(theCaseId, enabled, category === "all" ? null : category)
      .then(() => onCaseChanged())
      .catch((e) => setError(failureText(e)))
      .finally(reload);
  };

  const addRule = () => {
    const original = form.original.trim();
    if (busy.add || original === "") return;
    clearBanners();
    setBusyFlag("add", true);
    backend
      .upsertRedactionEntry({ caseId: theCaseId, id: null, category: form.category, originalText: original, aliases: splitAliases(form.aliases), enabled: true })
      .then((saved) => {
        setEntries((list) => [saved, ...list.filter((x) => x.id !== saved.id)]);
        setForm((f) => ({ ...f, original: "", aliases: "" }));
        setSuccess(tr(`已添加脱敏规则：「${saved.original_text}」→ ${saved.token}`, `Rule added: "${saved.original_text}" → ${saved.token}`, `規則を追加しました：「${saved.original_text}」→ ${saved.token}`));
        onCaseChanged();
      })
      .catch((e) => setError(failureText(e)))
      .finally(() => setBusyFlag("add", false));
  };

  const toggleOne = (entry: RedactionEntry) => {
    if (togglingRef.current.has(entry.id)) return;
    const mark = (on: boolean) => {
      if (on) togglingRef.current.add(entry.id);
      else togglingRef.current.delete(entry.id);
      setToggling(new Set(togglingRef.current));
    };
    const next = !entry.enabled;
    const put = (enabled: boolean) => setEntries((list) => list.map((x) => (x.id === entry.id ? { ...x, enabled } : x)));
    mark(true);
    put(next);
    backend
      .toggleRedactionEntry(entry.id, next)
      .then(() => onCaseChanged())
      .catch((e) => {
        // The rule is as it was: show it so, never as switched.
        put(entry.enabled);
        setError(failureText(e));
      })
      .finally(() => mark(false));
  };

  const saveAliases = (entry: RedactionEntry, typed: string) => {
    backend
      .upsertRedactionEntry({ caseId: theCaseId, id: entry.id, category: entry.category, originalText: entry.original_text, aliases: splitAliases(typed), enabled: entry.enabled })
      .then((saved) => {
        setEntries((list) => list.map((x) => (x.id === entry.id ? saved : x)));
        setAliasEdit(null);
        onCaseChanged();
      })
      .catch((e) => setError(failureText(e)));
  };

  const remove = (entry: RedactionEntry) => {
    backend
      .deleteRedactionEntry(entry.id)
      .then(() => {
        setEntries((list) => list.filter((x) => x.id !== entry.id));
        onCaseChanged();
      })
      .catch((e) => setError(failureText(e)));
  };

  const backup = async () => {
    const path = await saveDialog({ defaultPath: mapBackupName(theCase.name), filters: [{ name: "JSON 对照表 (0600)", extensions: ["json"] }] }).catch(() => null);
    if (!path) return;
    setError(null);
    backend
      .exportRedactionMapBackup(theCaseId, path)
      .then((r) => setSuccess(tr(`对照表已以 0600 权限安全备份（共 ${r.entry_count} 条，严禁外发）：${r.output_path}`, `Map backed up with 0600 permissions (${r.entry_count} entries; never share it): ${r.output_path}`, `対照表を 0600 権限でバックアップしました（${r.entry_count} 件、外部送付厳禁）：${r.output_path}`)))
      .catch((e) => setError(failureText(e)));
  };

  // --- Export tab ------------------------------------------------------------
  const runExport = async () => {
    if (busy.export || !bundleAllowed(enabledCount)) return;
    setError(null);
    setExportResult(null);
    let target: string | null;
    if (mode === "folder_md") {
      const chosen = await openDialog({ directory: true }).catch(() => null);
      target = typeof chosen === "string" ? bundleFolderTarget(chosen) : null;
    } else {
      const word = mode === "single_docx";
      target = await saveDialog({
        defaultPath: bundleSaveName(mode),
        filters: [{ name: word ? "Word 文档 (.docx)" : "Markdown (.md)", extensions: [word ? "docx" : "md"] }],
      }).catch(() => null);
    }
    if (!target) return;
    setBusyFlag("export", true);
    backend
      .exportRedactedBundle({ case_id: theCaseId, mode, output_path: target, include_summary: includeSummary })
      .then(setExportResult)
      .catch((e) => setError(failureText(e)))
      .finally(() => setBusyFlag("export", false));
  };

  // --- Restore tab -----------------------------------------------------------
  const restoreText = () => {
    if (busy.restoreText || restoreInput.trim() === "") return;
    setBusyFlag("restoreText", true);
    backend
      .restoreRedactedText(theCaseId, restoreInput)
      .then((r) => {
        setTextResult(r);
        setCopied(false);
      })
      .catch((e) => setError(failureText(e)))
      .finally(() => setBusyFlag("restoreText", false));
  };
  const copyRestored = () => {
    if (!textResult) return;
    void navigator.clipboard?.writeText(textResult.restored_text).then(() => {
      setCopied(true);
      setTimeout(() => setCopied(false), 1800);
    }, (e: unknown) => setError(failureText(e)));
  };
  const chooseRestoreFile = async () => {
    const chosen = await openDialog({ filters: [{ name: "外部 Agent 加工成果 (.docx / .md / .txt)", extensions: ["docx", "md", "markdown", "txt"] }] }).catch(() => null);
    if (typeof chosen !== "string") return;
    setRestoreFile(chosen);
    setFileResult(null);
    setError(null);
  };
  const restoreFileTo = (input: string, output: string) => {
    setBusyFlag("restoreFile", true);
    setError(null);
    backend
      .restoreRedactedFile(theCaseId, input, output)
      .then(setFileResult)
      .catch((e) => setError(failureText(e)))
      .finally(() => setBusyFlag("restoreFile", false));
  };
  const restoreInPlace = () => {
    if (!restoreFile || busy.restoreFile) return;
    restoreFileTo(restoreFile, restoreInPlacePath(restoreFile));
  };
  const restoreSaveAs = async () => {
    if (!restoreFile || busy.restoreFile) return;
    const ext = restoreParts(restoreFile).ext;
    const out = await saveDialog({ defaultPath: restoreSaveName(restoreFile), filters: [{ name: `还原文件 (.${ext})`, extensions: [ext] }] }).catch(() => null);
    if (out) restoreFileTo(restoreFile, out);
  };

  const pageShown = shown.slice(0, pageSize);
  const tabs: [Tab, string][] = [
    ["map", tr(`1. 敏感词对照表 (${enabledCount}/${entries.length})`, `1. Mapping Vault (${enabledCount}/${entries.length})`, `1. 機微語句対照表 (${enabledCount}/${entries.length})`)],
    ["export", tr("2. 全量脱敏导出", "2. Redacted Export", "2. 全件匿名化エクスポート")],
    ["restore", tr("3. 加工成果一键还原", "3. 1-Click Restore", "3. 加工成果のワンクリック復元")],
  ];

  return (
    <div className="flex flex-col gap-3 text-sm" id="km-redaction" data-tab={tab}>
      <header>
        <h2 className="text-base font-semibold">{tr("刑事 / 高敏案件可逆脱敏导出与一键还原", "Reversible Pseudonymization, Export & 1-Click Restore", "刑事・高機密案件の可逆匿名化エクスポートとワンクリック復元")}</h2>
        <p className="mt-1 text-xs text-[var(--km-text-secondary)]">
          {tr(
            `对照表严格留在本地 SQLite（永不对外部 MCP 暴露），采用语义随机代号（如 ${TOKEN_PERSON}）确保外部 AI 加工零逻辑损耗。`,
            `Mapping vault stays strictly in local SQLite (never exposed to MCP), using deterministic tokens like ${TOKEN_PERSON} for lossless AI drafting.`,
            `対照表はローカルの SQLite にのみ保存され（外部 MCP には一切公開されません）、${TOKEN_PERSON} のような意味付きランダムコードで外部 AI の加工でも論理が失われません。`,
          ).split(TOKEN_PERSON).flatMap((piece, i) => (i === 0 ? [piece] : [<code key={i} data-user-text="">{TOKEN_PERSON}</code>, piece]))}
        </p>
      </header>

      <div className={`flex flex-wrap items-center gap-2 rounded-lg border px-3 py-2 text-xs ${barTone}`} id="km-redaction-mcp" data-state={bar}>
        {bar === "active" ? <ShieldCheck size={16} aria-hidden="true" /> : <ShieldAlert size={16} aria-hidden="true" />}
        <span className="font-medium">{tr("MCP 实时脱敏转发：", "Live MCP Redaction: ", "MCP リアルタイム匿名化：")}</span>
        <span className="min-w-0 flex-1">{barText}</span>
        {theCase.mcp_enabled && theCase.mcp_redact ? (
          <>
            <button type="button" className={btn} disabled={busy.mcp} onClick={switchToPlain} id="km-redaction-plain">
              {tr("切回明文", "Plaintext", "平文に戻す")}
            </button>
            {onOpenMcpSettings && (
              <button type="button" className={btn} disabled={busy.mcp} onClick={onOpenMcpSettings}>
                {tr("外部客户端配置", "MCP Clients", "外部クライアント設定")}
              </button>
            )}
          </>
        ) : (
          <button type="button" className={primary} disabled={busy.mcp} onClick={() => void enableLiveRedaction()} id="km-redaction-enable">
            {busy.mcp && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
            {theCase.mcp_enabled ? tr("开启实时脱敏转发", "Enable Live Redaction", "リアルタイム匿名化を有効化") : tr("一键开启 MCP 脱敏转发", "Enable Redacted MCP", "匿名化 MCP をワンクリックで有効化")}
          </button>
        )}
      </div>

      {success !== null && (
        <div className="flex items-start gap-2 rounded-md border border-emerald-300 bg-emerald-50 px-3 py-2 text-xs text-emerald-900 dark:border-emerald-800 dark:bg-emerald-950/40 dark:text-emerald-200" id="km-redaction-success" role="status">
          <span className="min-w-0 flex-1 break-all">{success}</span>
          <IconButton icon={X} iconSize={14} label={tr("关闭", "Dismiss", "閉じる")} onClick={() => setSuccess(null)} />
        </div>
      )}
      {error !== null && (
        <div className="flex items-start gap-2 rounded-md border border-rose-300 bg-rose-50 px-3 py-2 text-xs text-rose-800 dark:border-rose-800 dark:bg-rose-950/40 dark:text-rose-200" id="km-redaction-error" role="alert">
          <span className="min-w-0 flex-1 break-all">{error}</span>
          <IconButton icon={X} iconSize={14} label={tr("关闭", "Dismiss", "閉じる")} onClick={() => setError(null)} />
        </div>
      )}

      <div className="flex gap-1 border-b border-[var(--km-border)]" role="tablist">
        {tabs.map(([id, label]) => (
          <button
            key={id} type="button" role="tab" aria-selected={tab === id} id={`km-redaction-tab-${id}`}
            className={`-mb-px border-b-2 px-3 py-1.5 text-xs ${tab === id ? "border-indigo-600 font-semibold" : "border-transparent text-[var(--km-text-secondary)]"}`}
            onClick={() => setTab(id)}
          >
            {label}
          </button>
        ))}
      </div>

      {tab === "map" && (
        <section className="flex flex-col gap-3" aria-labelledby="km-redaction-tab-map">
          {held.length > 0 && (
            <div className="rounded-md border border-amber-300 bg-amber-50 p-3 text-xs text-amber-900 dark:border-amber-800 dark:bg-amber-950/40 dark:text-amber-200" id="km-redaction-held">
              <div className="flex items-start gap-2">
                <span className="flex-1">
                  {(() => {
                    const n = held.length;
                    const m = held.reduce((s, d) => s + d.pending_entity_count, 0);
                    return tr(
                      `本案检出 ${n} 份法规指南或单文件超 10 个主体的材料（共暂缓 ${m} 个主体），自动扫描敏感词时已默认跳过以防无关主体污染对照表。`,
                      `${n} statutory/high-density file(s) (>10 new entities) are held back from auto-scan by default to prevent unrelated entities from flooding the vault (${m} entities held).`,
                      `法令・ガイドライン、または 1 件で主体が 10 を超える資料を ${n} 件検出しました（保留中の主体 ${m} 件）。無関係な主体で対照表が汚れないよう、自動スキャンでは既定でスキップします。`,
                    );
                  })()}
                </span>
                <button type="button" className={btn} disabled={busy.scope} onClick={() => setScope(held.map((d) => d.doc_id), "excluded")}>
                  {tr("确认全部不纳入", "Confirm Exclude All", "すべて除外を確定")}
                </button>
              </div>
              <div className="mt-2 flex flex-wrap gap-1.5">
                {held.map((d) => (
                  <span key={d.doc_id} data-held={d.doc_id} className="inline-flex items-center gap-1 rounded-full border border-amber-300 bg-white/60 px-2 py-0.5 dark:bg-black/20">
                    <span className="max-w-[240px] truncate" title={d.doc_title} data-user-text="">{d.doc_title}</span>
                    <span>({d.pending_entity_count})</span>
                    <button type="button" className="underline" disabled={busy.scope} onClick={() => setScope([d.doc_id], "approved")}>{tr("纳入", "Include", "含める")}</button>
                    <button type="button" className="underline" disabled={busy.scope} onClick={() => setScope([d.doc_id], "excluded")}>{tr("忽略", "Ignore", "除外")}</button>
                  </span>
                ))}
              </div>
            </div>
          )}

          <div className="flex flex-wrap items-center gap-2">
            <button type="button" className={primary} disabled={busy.scan} onClick={scan} id="km-redaction-scan">
              {busy.scan ? <Loader2 size={14} className="animate-spin" aria-hidden="true" /> : <Search size={14} aria-hidden="true" />}
              {busy.scan ? tr("扫描全案中…", "Scanning…", "全件スキャン中…") : tr("一键自动扫描全案敏感词", "Auto-Scan Sensitive Entities", "全件の機微語句を自動スキャン")}
            </button>
            <button type="button" className={btn} disabled={entries.length === 0} onClick={() => void backup()} id="km-redaction-backup">
              {tr("备份对照表 (0600)", "Backup Vault (0600)", "対照表をバックアップ (0600)")}
            </button>
            <input
              className="min-w-[180px] flex-1 rounded-md border border-[var(--km-border-strong)] bg-transparent px-2 py-1 text-xs"
              value={filter}
              placeholder={tr("过滤原文 / 别名 / 代号…", "Filter text / alias / token…", "原文・別名・コードで絞り込み…")}
              aria-label={tr("过滤原文 / 别名 / 代号…", "Filter text / alias / token…", "原文・別名・コードで絞り込み…")}
              onChange={(e) => {
                setFilter(e.target.value);
                setPageSize(PAGE_FIRST);
              }}
            />
            <select
              className="rounded-md border border-[var(--km-border-strong)] bg-[var(--km-surface)] px-2 py-1 text-xs"
              value={category}
              aria-label={tr("类别", "Category", "カテゴリ")}
              onChange={(e) => {
                setCategory(e.target.value);
                setPageSize(PAGE_FIRST);
              }}
            >
              <option value="all">{tr(`全部类别 (${entries.length})`, `All Categories (${entries.length})`, `全カテゴリ (${entries.length})`)}</option>
              {REDACTION_CATEGORIES.map((c) => <option key={c} value={c}>{redactionCategoryLabel(c)}</option>)}
            </select>
            <button type="button" className={btn} onClick={() => toggleAll(true)} id="km-redaction-all-on">{tr("全选", "Enable All", "すべて有効")}</button>
            <button type="button" className={btn} onClick={() => toggleAll(false)} id="km-redaction-all-off">{tr("取消", "Disable All", "すべて無効")}</button>
          </div>

          <form
            className="flex flex-wrap items-center gap-2"
            onSubmit={(e) => {
              e.preventDefault();
              addRule();
            }}
          >
            <select className="rounded-md border border-[var(--km-border-strong)] bg-[var(--km-surface)] px-2 py-1 text-xs" value={form.category} aria-label={tr("类别", "Category", "カテゴリ")} onChange={(e) => setForm((f) => ({ ...f, category: e.target.value }))}>
              {REDACTION_CATEGORIES.map((c) => <option key={c} value={c}>{redactionCategoryLabel(c)}</option>)}
            </select>
            <input
              className="min-w-[200px] flex-1 rounded-md border border-[var(--km-border-strong)] bg-transparent px-2 py-1 text-xs" id="km-redaction-add-original"
              value={form.original} onChange={(e) => setForm((f) => ({ ...f, original: e.target.value }))}
              placeholder={tr("手动输入需脱敏的真实姓名 / 单位 / 涉密项目名…", "Enter real name, company, or confidential project term…", "匿名化する実名・団体名・機密案件名を入力…")}
              aria-label={tr("敏感原文", "Original Text", "機微な原文")}
            />
            <input
              className="min-w-[200px] flex-1 rounded-md border border-[var(--km-border-strong)] bg-transparent px-2 py-1 text-xs" id="km-redaction-add-aliases"
              value={form.aliases} onChange={(e) => setForm((f) => ({ ...f, aliases: e.target.value }))}
              placeholder={tr("关联简称/别名（逗号分隔，同代号）", "Aliases / short names (comma-separated)", "略称・別名（カンマ区切り、同じコード）")}
              aria-label={tr("关联简称 / 别名", "Aliases", "略称・別名")}
            />
            <button type="submit" className={primary} disabled={busy.add || form.original.trim() === ""} id="km-redaction-add">
              <Plus size={14} aria-hidden="true" />
              {tr("添加规则", "Add Rule", "規則を追加")}
            </button>
          </form>

          <div className="max-h-[60vh] overflow-auto rounded-md border border-[var(--km-border)]">
            <table className="w-full border-collapse text-xs" id="km-redaction-table">
              <thead className="sticky top-0 bg-[var(--km-surface)] text-left text-[var(--km-text-secondary)]">
                <tr>
                  <th className="px-2 py-1.5">{tr("启用", "On", "有効")}</th>
                  <th className="px-2 py-1.5">{tr("类别", "Category", "カテゴリ")}</th>
                  <th className="px-2 py-1.5">{tr("敏感原文", "Original Text", "機微な原文")}</th>
                  <th className="px-2 py-1.5">{tr("关联简称 / 别名", "Aliases", "略称・別名")}</th>
                  <th className="px-2 py-1.5">{tr("随机脱敏代号", "Token", "匿名コード")}</th>
                  <th className="px-2 py-1.5">{tr("命中", "Hits", "ヒット")}</th>
                  <th className="px-2 py-1.5">{tr("操作", "Del", "操作")}</th>
                </tr>
              </thead>
              <tbody>
                {loaded.loading && entries.length === 0 ? (
                  <tr><td colSpan={7} className="px-2 py-6 text-center text-[var(--km-text-secondary)]">{tr("加载敏感词对照表…", "Loading mapping vault…", "対照表を読み込み中…")}</td></tr>
                ) : entries.length === 0 ? (
                  <tr>
                    <td colSpan={7} className="px-2 py-6 text-center text-[var(--km-text-secondary)]">
                      <div className="font-medium">{tr("尚未生成本案敏感词对照表", "No redaction rules generated yet", "本件の対照表はまだありません")}</div>
                      <div className="mt-1">{tr("点击上方「一键自动扫描全案敏感词」，自动提取当事人、单位、证件号、电话、银行账号与案号", "Run Auto-Scan above to extract parties, organisations, ID numbers, phones, bank accounts and case numbers", "上の「全件自動スキャン」で当事者・団体・証明書番号・電話・口座番号・事件番号を自動抽出します")}</div>
                    </td>
                  </tr>
                ) : shown.length === 0 ? (
                  <tr><td colSpan={7} className="px-2 py-6 text-center text-[var(--km-text-secondary)]">{tr("当前筛选条件下无匹配规则", "No rules match the current filter", "条件に一致する規則はありません")}</td></tr>
                ) : (
                  pageShown.map((e) => (
                    <tr key={e.id} className={`border-t border-[var(--km-border)] ${e.enabled ? "" : "opacity-50"}`} data-entry={e.id} data-enabled={e.enabled ? "1" : "0"}>
                      <td className="px-2 py-1">
                        <input type="checkbox" checked={e.enabled} disabled={toggling.has(e.id)} onChange={() => toggleOne(e)} aria-label={tr("启用", "On", "有効")} />
                      </td>
                      <td className="px-2 py-1"><span className={`rounded-full px-2 py-0.5 ${categoryChip(e.category)}`}>{redactionCategoryLabel(e.category)}</span></td>
                      <td className="px-2 py-1 font-medium" data-user-text="">{e.original_text}</td>
                      <td className="px-2 py-1">
                        {aliasEdit?.id === e.id ? (
                          <span className="flex items-center gap-1">
                            <input className="min-w-[120px] flex-1 rounded border border-[var(--km-border-strong)] bg-transparent px-1" value={aliasEdit.text} autoFocus onChange={(ev) => setAliasEdit({ id: e.id, text: ev.target.value })} aria-label={tr("关联简称 / 别名", "Aliases", "略称・別名")} />
                            <button type="button" className={btn} onClick={() => saveAliases(e, aliasEdit.text)}>{tr("保存", "Save", "保存")}</button>
                            <button type="button" className={btn} onClick={() => setAliasEdit(null)}>{tr("取消", "Cancel", "キャンセル")}</button>
                          </span>
                        ) : e.aliases.length > 0 ? (
                          <button type="button" className="text-left hover:underline" onClick={() => setAliasEdit({ id: e.id, text: editAliases(e.aliases) })}>
                            <span data-user-text="">{showAliases(e.aliases)}</span>
                          </button>
                        ) : (
                          <button type="button" className="text-[var(--km-text-secondary)] hover:underline" onClick={() => setAliasEdit({ id: e.id, text: "" })}>
                            + {tr("添加简称", "Add alias", "略称を追加")}
                          </button>
                        )}
                      </td>
                      <td className="px-2 py-1 font-mono">{e.token}</td>
                      <td className="px-2 py-1">{e.hit_count}</td>
                      <td className="px-2 py-1"><IconButton icon={Trash2} iconSize={14} label={tr("删除", "Delete", "削除")} onClick={() => remove(e)} /></td>
                    </tr>
                  ))
                )}
              </tbody>
            </table>
          </div>
          {shown.length > pageSize && (
            <div className="flex flex-wrap items-center gap-2 text-xs text-[var(--km-text-secondary)]" id="km-redaction-paging">
              <span>{tr(`当前显示前 ${pageSize} / ${shown.length} 条规则（搜索、全选与脱敏导出均覆盖全量规则，无数量上限）`, `Showing ${pageSize} of ${shown.length} rules (search, toggle-all & export apply to all rules with no limit)`, `${shown.length} 件中 ${pageSize} 件を表示（検索・一括切替・エクスポートは全規則が対象、上限なし）`)}</span>
              <button type="button" className={btn} onClick={() => setPageSize((n) => n + PAGE_MORE)}>{tr("加载更多 (+200)", "Load More (+200)", "さらに表示 (+200)")}</button>
              <button type="button" className={btn} onClick={() => setPageSize(shown.length)}>{tr("展开全部", "Show All", "すべて表示")}</button>
            </div>
          )}
        </section>
      )}

      {tab === "export" && (
        <section className="flex flex-col gap-3" aria-labelledby="km-redaction-tab-export">
          <div>
            <h3 className="font-semibold">{tr("全量导出脱敏转录卷宗（不含对照表，可安全交由外部 Agent 加工）", "Export Pseudonymized Dossier Bundle (Zero mapping vault included)", "匿名化した全文記録をエクスポート（対照表は含まず、外部 AI に安全に渡せます）")}</h3>
            <p className="mt-1 text-xs text-[var(--km-text-secondary)]">
              {tr(`当前已启用 ${enabledCount} 条脱敏规则，将覆盖本案全部 ${theCase.doc_count} 份文书 / ${theCase.page_count} 页转录文本。`, `${enabledCount} active rules will replace entities across all ${theCase.doc_count} docs / ${theCase.page_count} pages.`, `有効な規則 ${enabledCount} 件で、本件の全 ${theCase.doc_count} 件・${theCase.page_count} ページの書き起こしを置き換えます。`)}
              {enabledCount === 0 && (
                <button type="button" className="ml-2 text-indigo-600 underline" onClick={() => setTab("map")} id="km-redaction-go-scan">{tr("先去扫描敏感词 →", "Scan Entities First →", "先に機微語句をスキャン →")}</button>
              )}
            </p>
          </div>
          <div className="grid grid-cols-1 gap-2 md:grid-cols-3" role="radiogroup">
            {([
              ["single_md", tr("合并单份 Markdown (.md)", "Single Combined Markdown (.md)", "単一の Markdown に結合 (.md)"), tr("适合直接拖入 Claude / ChatGPT / Kimi / DeepSeek 对话框通读全案", "Ideal for dropping directly into Claude, ChatGPT, or DeepSeek chat", "Claude・ChatGPT・DeepSeek などのチャットにそのまま入れて全件を通読するのに最適")],
              ["single_docx", tr("合并单份 Word (.docx)", "Single Combined Word (.docx)", "単一の Word に結合 (.docx)"), tr("A4 纵向排版，适合交由团队成员或外部顾问审阅批注", "Formatted A4 Word document for co-counsel review & markup", "A4 縦の書式で、チームや外部の専門家による校閲に最適")],
              ["folder_md", tr("按文书拆分脱敏文件夹", "Per-Document Markdown Folder", "文書ごとの匿名化フォルダ"), tr("每份证据独立 .md 文件，适合挂入 WorkBuddy / Codex / Cursor 工作区", "One .md per exhibit — ideal for WorkBuddy, Codex, or Cursor workspaces", "証拠ごとに独立した .md。WorkBuddy・Codex・Cursor のワークスペースに最適")],
            ] as [ExportMode, string, string][]).map(([id, title, hint]) => (
              <button
                key={id} type="button" role="radio" aria-checked={mode === id} data-mode={id}
                className={`flex flex-col items-start gap-1 rounded-lg border p-3 text-left text-xs ${mode === id ? "border-indigo-500 bg-indigo-50 dark:bg-indigo-950/40" : "border-[var(--km-border)]"}`}
                onClick={() => setMode(id)}
              >
                <span className="flex items-center gap-1 font-semibold">
                  {id === "folder_md" ? <FolderOpen size={14} aria-hidden="true" /> : <FileText size={14} aria-hidden="true" />}
                  {title}
                </span>
                <span className="text-[var(--km-text-secondary)]">{hint}</span>
              </button>
            ))}
          </div>
          <label className="flex items-center gap-2 text-xs">
            <input type="checkbox" checked={includeSummary} onChange={(e) => setIncludeSummary(e.target.checked)} />
            {tr("同时附带已脱敏的「证据目录 + 事实时间线 + 资金流水台账」摘要", "Include pseudonymized Evidence Schedule, Timeline & Funds Ledger summary", "匿名化済みの「証拠目録＋事実タイムライン＋資金取引台帳」の要約も付ける")}
          </label>
          <div>
            <button type="button" className={primary} disabled={busy.export || !bundleAllowed(enabledCount)} onClick={() => void runExport()} id="km-redaction-export">
              {busy.export && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
              {busy.export ? tr("正在全量脱敏导出…", "Exporting…", "全件匿名化エクスポート中…") : tr("选择保存位置并全量脱敏导出", "Choose Destination & Export", "保存先を選んで全件匿名化エクスポート")}
            </button>
          </div>
          {exportResult && (
            <div className="rounded-lg border border-emerald-300 bg-emerald-50 p-3 text-xs text-emerald-900 dark:border-emerald-800 dark:bg-emerald-950/40 dark:text-emerald-200" id="km-redaction-export-result">
              <div className="font-semibold">{tr("全量脱敏导出成功！", "Redacted Bundle Exported!", "全件匿名化エクスポートが完了しました！")}</div>
              {(() => {
                const r = exportResult;
                const size = formatBytesShort(r.size_bytes);
                return <div className="mt-1">{tr(`共导出 ${r.docs_exported} 份文书 / ${r.pages_exported} 页 · 替换 ${r.total_replacements} 处（${r.unique_tokens_used} 个代号）· ${size}`, `Exported ${r.docs_exported} docs / ${r.pages_exported} pages · ${r.total_replacements} replacements (${r.unique_tokens_used} tokens) · ${size}`, `${r.docs_exported} 件・${r.pages_exported} ページをエクスポート · ${r.total_replacements} 箇所を置換（コード ${r.unique_tokens_used} 個）· ${size}`)}</div>;
              })()}
              <div className="mt-1 flex items-center gap-2">
                <code className="break-all" data-user-text="" id="km-redaction-export-path">{exportResult.output_path}</code>
                <button type="button" className={btn} onClick={() => reveal(exportResult.output_path)}>{revealLabel}</button>
              </div>
              {exportResult.residual_warnings.length === 0 ? (
                <div className="mt-2">{tr("导出后自动泄露自检通过：未发现残留身份证号或手机号，且未包含任何对照表。", "Post-export leak audit passed: 0 residual ID/phone patterns and zero mapping vault data.", "エクスポート後の漏えい自己点検に合格：身分証番号・携帯番号の残存なし、対照表も含まれていません。")}</div>
              ) : (
                <div className="mt-2 rounded border border-amber-300 bg-amber-50 p-2 text-amber-900 dark:bg-amber-950/40 dark:text-amber-200" id="km-redaction-warnings">
                  <div className="font-semibold">{tr("导出后泄密风险复核提醒：", "Residual PII Review Warnings:", "エクスポート後の漏えいリスク確認：")}</div>
                  {exportResult.residual_warnings.map((w, i) => <div key={i}>• {w}</div>)}
                </div>
              )}
            </div>
          )}
        </section>
      )}

      {tab === "restore" && (
        <section className="flex flex-col gap-4" aria-labelledby="km-redaction-tab-restore">
          <div>
            <h3 className="font-semibold">{tr("方式一：外部 Agent 文本即时还原（辩护词 / 质证意见 / 阅卷笔录）", "Mode 1: Instant Text Paste Restore", "方式一：外部 AI のテキストを即時復元（弁論要旨・証拠意見・閲覧メモ）")}</h3>
            <p className="mt-1 text-xs text-[var(--km-text-secondary)]">{tr(`粘贴带 ${TOKEN_ANY} 等代号的文本，自动兼容漏掉方括号的容错还原，并检出未匹配代号。`, `Paste text containing ${TOKEN_ANY} tokens; includes bracket-drop fault tolerance & unresolved token alerts.`, `${TOKEN_ANY} などのコードを含むテキストを貼り付けます。角括弧が抜けていても復元し、未一致のコードを検出します。`)}</p>
            <div className="mt-2 grid grid-cols-1 gap-2 md:grid-cols-2">
              <label className="flex flex-col gap-1 text-xs">
                {tr("粘贴外部 Agent 输出（含脱敏代号）", "Paste Pseudonymized AI Output", "外部 AI の出力を貼り付け（匿名コード入り）")}
                <textarea rows={10} className="rounded-md border border-[var(--km-border-strong)] bg-transparent p-2 font-mono" value={restoreInput} id="km-redaction-restore-input"
                  onChange={(e) => setRestoreInput(e.target.value)}
                  placeholder={tr(`例如：辩护人认为，起诉书指控 ${TOKEN_PERSON} 于 2021 年从 ${TOKEN_ORG} 离职后……`, `e.g. The defence submits that after ${TOKEN_PERSON} left ${TOKEN_ORG} in 2021…`, `例：起訴状は ${TOKEN_PERSON} が 2021 年に ${TOKEN_ORG} を退職した後……と指摘するが、弁護人は`)} />
              </label>
              <label className="flex flex-col gap-1 text-xs">
                {tr("还原后真实文书终稿", "Restored True-Name Final Text", "復元後の実名最終稿")}
                <textarea rows={10} readOnly className="rounded-md border border-[var(--km-border-strong)] bg-[var(--km-hover)] p-2" value={textResult?.restored_text ?? ""} id="km-redaction-restore-output"
                  placeholder={tr("点击「一键还原真名」后，此处输出完整真实姓名/单位/账号终稿…", "Click Restore Real Names to output the final text with real names, organisations and accounts…", "「実名に復元」を押すと、実名・団体名・口座番号入りの最終稿がここに出力されます…")} />
              </label>
            </div>
            <div className="mt-2 flex flex-wrap items-center gap-2 text-xs">
              <button type="button" className={primary} disabled={busy.restoreText || restoreInput.trim() === ""} onClick={restoreText} id="km-redaction-restore-text">
                {busy.restoreText && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
                {tr("一键还原真名", "Restore Real Names", "実名に復元")}
              </button>
              <button type="button" className={btn} disabled={!textResult} onClick={copyRestored}>
                <Copy size={14} aria-hidden="true" />
                {copied ? tr("已复制终稿", "Copied", "コピーしました") : tr("一键复制终稿", "Copy Restored Text", "最終稿をコピー")}
              </button>
              {textResult && (
                <span id="km-redaction-restore-summary">
                  {tr(`还原完成：精确替换 ${textResult.exact_replacements} 处（涉及 ${textResult.unique_tokens_restored} 个实体）`, `Restored ${textResult.exact_replacements} exact matches (${textResult.unique_tokens_restored} entities)`, `復元完了：完全一致 ${textResult.exact_replacements} 箇所（対象 ${textResult.unique_tokens_restored} 件）`)}
                  {textResult.unresolved_tokens.length > 0 && <span className="ml-2 text-amber-700">⚠ {tr("未匹配代号：", "Unresolved tokens: ", "未一致のコード：")}{textResult.unresolved_tokens.join(", ")}</span>}
                </span>
              )}
            </div>
          </div>

          <div>
            <h3 className="font-semibold">{tr("方式二：Word (.docx) / Markdown / TXT 文档整篇还原（支持直接拖入文件）", "Mode 2: Full Document Restore (.docx / .md / .txt — Drag & Drop Supported)", "方式二：Word (.docx)・Markdown・TXT 文書の全体復元（ドラッグ＆ドロップ対応）")}</h3>
            <p className="mt-1 text-xs text-[var(--km-text-secondary)]">{tr("将外部 AI 生成的文档直接拖入下方区域（或点击选择），保留原有 Word 样式与表格排版还原全部真实姓名、证件号与账号。", "Drop a document an external AI produced below (or click to choose); every real name, ID number and account is restored, keeping Word styles and tables.", "外部 AI が作成した文書を下の領域にドロップ（またはクリックで選択）すると、Word の書式と表を保ったまま実名・証明書番号・口座番号をすべて復元します。")}</p>
            <div
              ref={zone}
              id="km-redaction-dropzone"
              data-drag={drag.zone ? "zone" : drag.window ? "window" : ""}
              className={`mt-2 rounded-lg border-2 border-dashed p-4 text-center text-xs ${drag.zone ? "border-emerald-500 bg-emerald-50 dark:bg-emerald-950/40" : drag.window ? "border-indigo-400 bg-indigo-50 dark:bg-indigo-950/40" : "border-[var(--km-border-strong)]"}`}
            >
              {restoreFile === null ? (
                <button type="button" className="w-full" onClick={() => void chooseRestoreFile()}>
                  <div>{drag.zone ? tr("松开鼠标，载入此待还原文档", "Release to load document", "マウスを離すとこの文書を読み込みます") : tr("将外部加工好的 .docx / .md / .txt 文件直接拖入此处，或点击选择文档", "Drop a .docx, .md, or .txt file here, or click to select", "外部で加工した .docx・.md・.txt をここにドロップ、またはクリックして選択")}</div>
                  <div className="mt-1 text-[var(--km-text-secondary)]">{tr(`支持从${fm[0]}、桌面、微信或邮件直接拖入`, `Drag directly from ${fm[1]}, Desktop, Mail, or chat apps`, `${fm[2]}・デスクトップ・メール・チャットから直接ドラッグできます`)}</div>
                </button>
              ) : (
                <div className="flex items-center gap-2 text-left">
                  <FileText size={18} aria-hidden="true" />
                  <div className="min-w-0 flex-1">
                    <div className="truncate font-medium" data-user-text="">{baseName(restoreFile)}</div>
                    <div className="truncate text-[var(--km-text-secondary)]" data-user-text="" id="km-redaction-restore-file">{restoreFile}</div>
                  </div>
                  <button type="button" className={btn} onClick={() => void chooseRestoreFile()}>{tr("更换文件", "Change File", "ファイルを変更")}</button>
                  <IconButton icon={X} iconSize={14} label={tr("清除", "Clear", "クリア")} onClick={() => { setRestoreFile(null); setFileResult(null); }} />
                </div>
              )}
            </div>
            <div className="mt-2 flex flex-wrap gap-2">
              <button type="button" className={primary} disabled={busy.restoreFile || restoreFile === null} onClick={restoreInPlace} id="km-redaction-restore-in-place">
                {busy.restoreFile && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
                {tr("一键原地还原", "1-Click Restore in Place", "ワンクリックでその場に復元")}
              </button>
              <button type="button" className={btn} disabled={busy.restoreFile || restoreFile === null} onClick={() => void restoreSaveAs()}>{tr("另存为…", "Save Restored As…", "名前を付けて保存…")}</button>
            </div>
            {fileResult && (
              <div className="mt-2 rounded-lg border border-emerald-300 bg-emerald-50 p-3 text-xs text-emerald-900 dark:border-emerald-800 dark:bg-emerald-950/40 dark:text-emerald-200" id="km-redaction-file-result">
                {(() => {
                  const size = formatBytesShort(fileResult.size_bytes);
                  return <div className="font-semibold">{tr(`文档还原成功：替换 ${fileResult.exact_replacements} 处（${size}）`, `Restored ${fileResult.exact_replacements} replacements (${size})`, `文書を復元しました：${fileResult.exact_replacements} 箇所を置換（${size}）`)}</div>;
                })()}
                <div className="mt-1 flex items-center gap-2">
                  <code className="break-all" data-user-text="" id="km-redaction-file-output">{fileResult.output_path}</code>
                  <button type="button" className={btn} onClick={() => reveal(fileResult.output_path)}>{revealLabel}</button>
                </div>
                {fileResult.unresolved_tokens.length > 0 && <div className="mt-1 text-amber-700">⚠ {tr("残留未识别代号：", "Unresolved tokens: ", "未識別のコードが残っています：")}{fileResult.unresolved_tokens.join(", ")}</div>}
              </div>
            )}
          </div>
        </section>
      )}
    </div>
  );
}
