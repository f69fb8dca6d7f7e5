// What the export dialog offers: the seven case reports with their titles,
// descriptions and count chips, the three report formats and the three
// redacted-bundle modes, worded for the case's practice area (transactional
// matters speak of due-diligence workpapers, all others of case reports).
// Fixed data and pure rules; nothing here calls the back end.
import type { CaseSummary } from "../shared/records";
import { normalizePracticeArea } from "../shared/vocab/legal";
import type { Text3 } from "../shared/vocab/text";
import type { BundleMode, ReportFormat } from "./exportRules";

export type ReportCode = "dossier" | "evidence_catalog" | "timeline" | "finance" | "anomalies" | "pending" | "persons_stamps";
/** What the dialog exports: one report, or the whole dossier as a redacted bundle. */
export type ExportContent = ReportCode | "redacted_bundle";

export interface ReportEntry {
  report: ReportCode;
  title: Text3;
  description: Text3;
  csvAllowed: boolean;
}

export interface ExportCatalogue {
  modalTitle: Text3;
  subjectPrefix: Text3;
  reports: readonly ReportEntry[];
}

const DOSSIER_DESCRIPTION: Text3 = [
  "汇总证据目录、主体矩阵、资金流水、印章穿透、时间线、矛盾质证提纲与待核留痕 7 大章节",
  "Combines exhibit list, party matrix, fund ledger, seal audit, timeline, contradictions, and verification log",
  "証拠目録・主体一覧・資金明細・印章調査・時系列・矛盾点の尋問要綱・要確認記録の 7 章をまとめます",
];
const CATALOG_DESCRIPTION: Text3 = [
  "标准诉讼证据列表：序号、文书名称、分类、页数、页码范围、原文件名及待核瑕疵数",
  "Structured table: No., document title, category, page count, page range, source file & pending flags",
  "標準の証拠一覧：番号・文書名・分類・ページ数・ページ範囲・元ファイル名・要確認の件数",
];

/** The six reports after the complete one; they read the same in every practice area. */
const COMMON_REPORTS: readonly ReportEntry[] = [
  {
    report: "timeline",
    title: ["案件事实四要素大事记", "Chronological Fact Timeline", "事実の時系列表"],
    description: [
      "按时间轴排列日期、精度、时间、地点、涉案人物、客观摘要及精准出处页码",
      "Chronological table of dates, precision, location, parties, objective summary, and exact page citations",
      "日付・精度・時刻・場所・関係者・客観的な要約・出典ページを時系列に並べます",
    ],
    csvAllowed: true,
  },
  {
    report: "finance",
    title: ["银行回单与资金流水台账", "Bank Transfers & Financial Ledger", "銀行振込と資金取引の台帳"],
    description: [
      "严格定点数（分转元）付款人、收款人、账号、交易流水号、出处页码及精确汇总行",
      "Exact fixed-point ledger of payers, payees, account numbers, references, source pages, and totals",
      "固定小数点で正確に：支払人・受取人・口座番号・取引番号・出典ページと合計行",
    ],
    csvAllowed: true,
  },
  {
    report: "anomalies",
    title: ["跨证据矛盾排查与质证提纲", "Contradictions & Rebuttal Outline", "証拠間の矛盾点と反論要綱"],
    description: [
      "含 AI 交叉核查与规则检出项、多证据锚定页码链及律师已填写的质证批注",
      "AI & rule-detected conflicts, multi-document page citations, and counsel rebuttal notes",
      "AI とルールが見つけた矛盾、複数証拠の出典ページ、弁護士の反論メモ",
    ],
    csvAllowed: true,
  },
  {
    report: "pending",
    title: ["卷宗瑕疵与人工核对留痕清单", "OCR Uncertainties & Verification Log", "読取りの不確実箇所と確認記録"],
    description: [
      "列出全部印章压字与 [无法辨认] 风险页、核对状态及律师人工复核批注留痕",
      "Lists all seal-overlap and [unreadable] pages, review statuses, and counsel verification notes",
      "印影の重なりと判読不能のページ、確認状況、弁護士の確認メモを一覧にします",
    ],
    csvAllowed: true,
  },
  {
    report: "persons_stamps",
    title: ["涉案主体名录与印章穿透台账", "Litigant Roster & Seal Audit Ledger", "関係者名簿と印章調査台帳"],
    description: [
      "合并当事人/统一社会信用代码/首见文书名录，以及公章/骑缝章/压字记录表",
      "Combines parties, ID/credit codes, first-seen documents, and corporate/perforation seal records",
      "当事者・統一社会信用コード・初出文書の名簿と、社印・割印・印影重なりの記録表",
    ],
    csvAllowed: true,
  },
];

const LITIGATION: ExportCatalogue = {
  modalTitle: ["导出办案成果与庭审台账（100% 本地离线生成）", "Export Case Reports & Trial Ledgers (100% Offline)", "事件の成果物と公判台帳を出力（100% ローカル・オフライン生成）"],
  subjectPrefix: ["当前案件", "Active Case", "現在の事件"],
  reports: [
    { report: "dossier", title: ["全案综合整理报告（完整版）", "Comprehensive Case Master Report (Full)", "事件総合整理報告書（完全版）"], description: DOSSIER_DESCRIPTION, csvAllowed: false },
    { report: "evidence_catalog", title: ["举证目录（证据清单）", "Exhibit & Evidence Catalog", "証拠目録（証拠一覧）"], description: CATALOG_DESCRIPTION, csvAllowed: true },
    ...COMMON_REPORTS,
  ],
};

const NON_LITIGATION: ExportCatalogue = {
  modalTitle: ["导出尽调工作底稿与核查台账（100% 本地离线生成）", "Export DD Workpapers & Ledgers (100% Offline)", "デューデリジェンス調書と確認台帳を出力（100% ローカル・オフライン生成）"],
  subjectPrefix: ["当前项目", "Active Matter", "現在の案件"],
  reports: [
    { report: "dossier", title: ["尽职调查与交易文件综合核查底稿（完整版）", "Comprehensive DD Master Workpaper (Full)", "デューデリジェンス・取引文書総合調書（完全版）"], description: DOSSIER_DESCRIPTION, csvAllowed: false },
    { report: "evidence_catalog", title: ["尽调资料与交易文件清单", "Due Diligence Document Index", "デューデリジェンス資料・取引文書一覧"], description: CATALOG_DESCRIPTION, csvAllowed: true },
    ...COMMON_REPORTS,
  ],
};

/** The dialog's wording for a practice area. */
export function exportCatalogue(practiceArea: unknown): ExportCatalogue {
  return normalizePracticeArea(practiceArea) === "non_litigation" ? NON_LITIGATION : LITIGATION;
}

/** The chosen report's entry, the first one when the code names none (the bundle, a stale choice). */
export function reportEntry(catalogue: ExportCatalogue, content: ExportContent): ReportEntry {
  return catalogue.reports.find((r) => r.report === content) ?? catalogue.reports[0];
}

export const REPORT_FORMATS: readonly { format: ReportFormat; label: Text3; note: Text3 }[] = [
  {
    format: "docx",
    label: ["Word 文档 (.docx)", "Word Document (.docx)", "Word 文書 (.docx)"],
    note: ["横向 A4 排版表格，Word / Pages / WPS 直开", "Formatted landscape A4 tables for Word / Pages", "横向き A4 の表組み、Word / Pages / WPS でそのまま開けます"],
  },
  {
    format: "md",
    label: ["Markdown (.md)", "Markdown (.md)", "Markdown (.md)"],
    note: ["标准 GFM 表格，适合粘贴进代理词 / Notion", "Standard GFM tables for briefs / Notion", "標準の GFM 表、準備書面や Notion への貼り付けに"],
  },
  {
    format: "csv",
    label: ["Excel 表格 (.csv)", "Excel Spreadsheet (.csv)", "Excel 表 (.csv)"],
    note: ["带 UTF-8 BOM 防乱码，Excel / Numbers 直开", "UTF-8 BOM encoded for Excel / Numbers", "UTF-8 BOM 付きで文字化けせず、Excel / Numbers で開けます"],
  },
];

export const BUNDLE_MODES: readonly { mode: BundleMode; label: Text3; note: Text3 }[] = [
  {
    mode: "single_docx",
    label: ["Word 文档 (.docx)", "Word Document (.docx)", "Word 文書 (.docx)"],
    note: ["单本排版脱敏卷宗，便于发给外部顾问或上传附件", "Single formatted redacted volume for external review", "一冊に組版したマスキング済み記録、外部の顧問への送付や添付に"],
  },
  {
    mode: "single_md",
    label: ["合并 Markdown (.md)", "Merged Markdown (.md)", "結合 Markdown (.md)"],
    note: ["单文件全案脱敏全文，适合直接投喂长上下文外部 AI", "Single redacted file ideal for long-context LLMs", "全件のマスキング済み全文を一つのファイルに、長文対応の外部 AI 向け"],
  },
  {
    mode: "folder_md",
    label: ["按文书分拆文件夹", "Per-Document Folder", "文書ごとのフォルダー"],
    note: ["每份证据独立 .md + 目录索引，适合外部 Agent 本地读取", "Separate .md per exhibit + index for local AI agents", "証拠ごとの .md と目次、ローカルの AI エージェント向け"],
  },
];

/** The counts a chip reads from the case record. */
export type ChipCounts = Pick<
  CaseSummary,
  "doc_count" | "page_count" | "event_count" | "finance_count" | "anomaly_count" | "low_confidence_pending_count" | "pending_count" | "person_count" | "stamp_count"
>;

/** The count chip of a report card. */
export function reportChip(report: ReportCode, c: ChipCounts): Text3 {
  switch (report) {
    case "dossier":
      return [`${c.doc_count} 份文书 · ${c.page_count} 页`, `${c.doc_count} docs · ${c.page_count}p`, `${c.doc_count} 件の文書 · ${c.page_count} ページ`];
    case "evidence_catalog":
      return [`${c.doc_count} 份`, `${c.doc_count} docs`, `${c.doc_count} 件`];
    case "timeline":
      return [`${c.event_count} 条事实`, `${c.event_count} events`, `${c.event_count} 件の事実`];
    case "finance":
      return [`${c.finance_count} 笔流水`, `${c.finance_count} txns`, `${c.finance_count} 件の取引`];
    case "anomalies":
      return [`${c.anomaly_count} 项待处理`, `${c.anomaly_count} items`, `${c.anomaly_count} 件未処理`];
    case "pending":
      // Low-confidence readings are the ones that need a look; other open
      // items only show that something waits.
      if (c.low_confidence_pending_count > 0) {
        const n = c.low_confidence_pending_count;
        return [`${n} 项待核`, `${n} items`, `${n} 件要確認`];
      }
      if (c.pending_count > 0) return ["●", "●", "●"];
      return ["0 项待核", "0 items", "0 件要確認"];
    case "persons_stamps":
      return [`${c.person_count} 主体 · ${c.stamp_count} 印章`, `${c.person_count} parties · ${c.stamp_count} seals`, `${c.person_count} 主体 · ${c.stamp_count} 印章`];
  }
}
