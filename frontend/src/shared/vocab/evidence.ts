// The labels of what lies in a case: document types, the sections of a
// transcribed page and their card accents, timeline event types and the
// filter chips by practice area, the categories of pending verification items
// and of redaction entries, and the texts of the anomaly view. Codes are the
// values the back end stores; each is trimmed before the lookup.
import { getCurrentLang } from "../currentLang";
import type { UiLang } from "../prefs";
import { normalizePracticeArea } from "./legal";
import { code, own, say, type Text3 } from "./text";

// ---------------------------------------------------------------------------
// Document types.

const DOC_TYPES: Record<string, Text3> = {
  contract: ["合同协议", "Contract", "契約・合意書"],
  pleading: ["诉辩文书", "Pleading", "訴状・準備書面"],
  judgment: ["裁判文书", "Judgment / Ruling", "判決・決定"],
  court_notice: ["传票通知", "Court Notice", "呼出状・通知書"],
  financial_flow: ["银行流水", "Financial Ledger", "振込・取引明細"],
  chat_record: ["聊天记录", "Chat Record", "チャット・通信記録"],
  transcript: ["笔录问话", "Transcript", "調書・尋問記録"],
  forensic_report: ["鉴定公证", "Forensic / Notary", "鑑定・公正証書"],
  evidence_list: ["证据目录", "Exhibit List", "証拠説明書・目録"],
  audio_evidence: ["录音证据", "Audio Evidence", "録音証拠"],
  video_evidence: ["视频证据", "Video Evidence", "映像証拠"],
  other: ["综合材料", "General Document", "その他資料"],
};

/** The order of the document-type options wherever a type is chosen. */
export const docTypeMenuOrder = [
  "pleading", "contract", "judgment", "transcript", "chat_record", "audio_evidence", "video_evidence", "forensic_report",
  "financial_flow", "evidence_list", "court_notice", "other",
] as const;

/** A document type's label; a missing or unknown code reads as "other". */
export function docTypeLabel(type: unknown, lang: UiLang = getCurrentLang()): string {
  return say(own(DOC_TYPES, code(type)) ?? DOC_TYPES.other, lang);
}

// ---------------------------------------------------------------------------
// Page sections.

const SECTIONS: Record<string, Text3> = {
  layout_overview: ["版面概览", "Layout Overview", "レイアウト概要"],
  verbatim_text: ["逐字正文", "Verbatim Text", "逐語本文"],
  table: ["表格", "Tables", "表"],
  figure: ["图形/截图", "Figures & Captures", "図表・画面"],
  stamp_signature: ["印章/签名", "Seals & Signatures", "印章・署名"],
  key_points: ["本页要点", "Key Points", "本頁の要点"],
};
const EMPTY_SECTION: Text3 = ["正文段落", "Paragraph", "本文ブロック"];

/** A section's title: the label of a known key, an unknown key as itself, an empty key as "paragraph". */
export function sectionTitle(key: unknown, lang: UiLang = getCurrentLang()): string {
  const k = code(key);
  if (!k) return say(EMPTY_SECTION, lang);
  const t = own(SECTIONS, k);
  return t ? say(t, lang) : k;
}

/** Border and tint classes of a block card by section key; any other key gets a grey border on white. */
export const sectionAccents: Readonly<Record<string, string>> = {
  layout_overview: "border-slate-300 bg-slate-50/70 dark:border-slate-600 dark:bg-slate-800/40",
  verbatim_text: "border-slate-300 bg-white dark:border-slate-600",
  table: "border-indigo-300/80 bg-indigo-50/20 dark:border-indigo-700/80 dark:bg-indigo-950/20",
  figure: "border-sky-300/80 bg-sky-50/20 dark:border-sky-700/80 dark:bg-sky-950/20",
  stamp_signature: "border-rose-300/80 bg-rose-50/30 dark:border-rose-700/80 dark:bg-rose-950/30",
  key_points: "border-amber-300/80 bg-amber-50/30 dark:border-amber-700/80 dark:bg-amber-950/30",
};
const DEFAULT_ACCENT = "border-slate-300 bg-white dark:border-slate-600";

export function sectionAccent(key: unknown): string {
  return own(sectionAccents, code(key)) ?? DEFAULT_ACCENT;
}

// ---------------------------------------------------------------------------
// Timeline event types.

const EVENT_TYPES: Record<string, Text3> = {
  all: ["全部事件", "All Events", "全イベント"],
  contract: ["签约合意", "Contract", "契約・合意"],
  payment: ["资金往来", "Payment", "資金移動・支払"],
  litigation: ["诉讼仲裁", "Litigation", "訴訟・裁判手続"],
  investigation: ["侦查强制", "Investigation", "捜査・身柄拘束"],
  admin_action: ["行政行为", "Admin Action", "行政処分・手続"],
  closing: ["交割审批", "Closing", "クロージング・承認"],
  corporate: ["工商治理", "Corporate", "会社登記・機関決定"],
  forensic: ["鉴定公证", "Forensic", "鑑定・公証"],
  breach: ["违约侵权", "Breach / Tort", "債務不履行・不法行為"],
  delivery: ["送达催告", "Notice / Delivery", "送達・催告・引渡"],
  employment: ["人事任免", "Employment", "雇用・人事"],
  other: ["其他节点", "Other", "その他"],
};

/** An event type's label; a missing code reads as "all", an unknown one is shown as itself. */
export function timelineEventTypeLabel(type: unknown, lang: UiLang = getCurrentLang()): string {
  const k = code(type) || "all";
  const t = own(EVENT_TYPES, k);
  return t ? say(t, lang) : k;
}

const FILTERS: Record<string, readonly string[]> = {
  criminal: ["all", "investigation", "litigation", "payment", "forensic", "breach", "delivery", "contract"],
  administrative: ["all", "admin_action", "litigation", "delivery", "payment", "forensic", "corporate", "contract"],
  non_litigation: ["all", "contract", "closing", "corporate", "payment", "forensic", "delivery", "employment"],
  civil: ["all", "contract", "payment", "corporate", "employment", "delivery", "breach", "forensic", "litigation"],
  general: ["all", "contract", "payment", "litigation", "investigation", "admin_action", "closing", "corporate", "forensic", "breach", "delivery", "employment"],
};

/** The timeline's filter chips for the area, in order. */
export function timelineTypeFilters(area: unknown): readonly string[] {
  return FILTERS[normalizePracticeArea(area)];
}

// ---------------------------------------------------------------------------
// Pending verification and redaction categories.

const PENDING: Record<string, Text3> = {
  all: ["全部类别", "All Categories", "全カテゴリ"],
  low_confidence: ["字迹存疑 / 不可辨", "Low OCR Confidence", "判読困難・要確認文字"],
  stamp_overlap: ["印章压字遮挡", "Seal Overlapping Text", "印影と文字の重なり"],
  logic_conflict: ["跨页公章校准", "Cross-Page Seal Calibration", "頁間印影照合メモ"],
  zip_member_skipped: ["压缩包内未导入的文件", "Archive Member Not Imported", "圧縮ファイル内の未取り込みファイル"],
};
export const pendingCategories = ["all", "low_confidence", "stamp_overlap", "logic_conflict", "zip_member_skipped"] as const;

/** A pending item's category; a missing code reads as "all", an unknown one is shown as itself. */
export function pendingCategoryLabel(category: unknown, lang: UiLang = getCurrentLang()): string {
  const k = code(category) || "all";
  const t = own(PENDING, k);
  return t ? say(t, lang) : k;
}

const REDACTION: Record<string, Text3> = {
  all: ["全部类别", "All", "すべて"],
  person: ["自然人姓名", "Person Name", "個人名"],
  org: ["公司 / 机构", "Organization", "法人・団体名"],
  authority: ["法院 / 办案机关", "Court / Authority", "裁判所・官公庁"],
  id_number: ["身份证 / 信用代码", "ID / Credit Code", "個人番号・法人番号"],
  phone: ["手机号 / 电话", "Phone Number", "電話番号"],
  bank_account: ["银行卡 / 账号", "Bank Account", "銀行口座番号"],
  case_number: ["案号 / 文号", "Case Number", "事件番号・文書番号"],
  address: ["详细地址", "Address", "住所・所在地"],
  account_id: ["社交账号 / 邮箱", "Account / Email", "アカウント・メール"],
  custom: ["自定义词条", "Custom Term", "カスタム語句"],
};
export const redactionCategories = [
  "all", "person", "org", "authority", "id_number", "phone", "bank_account", "case_number", "address", "account_id", "custom",
] as const;

/** A redaction entry's category; a missing code reads as "custom", an unknown one is shown as itself. */
export function redactionCategoryLabel(category: unknown, lang: UiLang = getCurrentLang()): string {
  const k = code(category) || "custom";
  const t = own(REDACTION, k);
  return t ? say(t, lang) : k;
}

// ---------------------------------------------------------------------------
// Anomaly view texts.

export const ANOMALY_TYPES = [
  "amount_mismatch", "date_conflict", "party_or_stamp_mismatch", "evidence_gap", "factual_contradiction", "procedural_risk",
] as const;

const TYPE_LABELS: Record<(typeof ANOMALY_TYPES)[number], Text3> = {
  amount_mismatch: ["金额差额 / 流水异常", "Amount / Ledger Mismatch", "金額不一致・入出金異常"],
  date_conflict: ["时间冲突 / 期限风险", "Date / Limitation Conflict", "日付矛盾・時効期間リスク"],
  party_or_stamp_mismatch: ["主体 / 印章不一致", "Party / Seal Mismatch", "当事者・印影の不一致"],
  evidence_gap: ["证据 / 资料链条缺口", "Evidence Chain Gap", "立証・資料チェーンの欠落"],
  factual_contradiction: ["实质事实矛盾", "Factual Contradiction", "事実認定・供述の矛盾"],
  procedural_risk: ["程序 / 瑕疵风险", "Procedural Risk", "手続上の瑕疵・リスク"],
};

interface AnomalyTexts {
  headerTitle: Text3;
  headerSubtitle: Text3;
  noteLabel: Text3;
  notePlaceholder: Text3;
  confirmBtnLabel: Text3;
}

const ANOMALY_VARIANTS: Record<"non_litigation" | "criminal" | "other", AnomalyTexts> = {
  non_litigation: {
    headerTitle: ["交易条款冲突、合规风险与尽调缺口核查", "Deal Clause Conflicts, Compliance & DD Gaps", "取引条項の衝突・コンプライアンスリスク・DD 欠落の点検"],
    headerSubtitle: [
      "每条核查结论严格锚定原始文件页码，零幻觉可溯源；人工复核留痕可直接导出工作底稿。",
      "Every finding is strictly anchored to source pages; lawyer review notes export directly to DD workpapers.",
      "各指摘は原資料の頁に厳格に紐づき、出典をたどれます。弁護士の確認記録はそのまま DD 調書に出力できます。",
    ],
    noteLabel: ["律师尽调核查意见 / 勤勉尽责留痕（写入本地 SQLite）", "Counsel DD Review Note (Saved locally in SQLite)", "弁護士 DD 確認メモ（ローカル SQLite に保存）"],
    notePlaceholder: [
      "例如：已核对原件，建议在交易主协议中补充交割先决条件（CP）并在披露函中列明豁免范围。",
      "e.g. Verified against original; add as a Closing Condition (CP) in the SPA and disclose in Schedule 3.",
      "例：原本と照合済み。基本契約にクロージング前提条件（CP）として追加し、開示書面に免除範囲を明記する。",
    ],
    confirmBtnLabel: ["采纳纳入尽调报告 / 底稿", "Adopt into DD Report", "DD 報告書に採用"],
  },
  criminal: {
    headerTitle: ["刑事证据矛盾、孤证缺口与排非线索核查", "Criminal Evidence Contradictions & Exclusionary Clues", "刑事証拠の矛盾・孤立証拠・違法収集証拠の手がかりの点検"],
    headerSubtitle: [
      "围绕「排除合理怀疑」与口供补强规则逐页锚定原件，已采纳/排除的辩护复核记录永久保留。",
      "Page-anchored audit around reasonable doubt and corroboration rules; defense review notes persist locally.",
      "「合理的な疑い」と自白の補強法則に沿って原本の頁ごとに点検し、採用・除外した弁護側の確認記録はローカルに保存されます。",
    ],
    noteLabel: ["辩护意见 / 排非申请批注（写入本地 SQLite）", "Defense / Exclusionary Note (Saved locally)", "弁護意見・証拠排除申立てメモ（ローカルに保存）"],
    notePlaceholder: [
      "例如：第 2 次讯问笔录与提讯登记时间倒挂，拟作为非法证据排除线索申请调取同步录音录像。",
      "e.g. Interrogation #2 timestamp conflicts with detention log; move to subpoena interrogation video.",
      "例：第 2 回取調べ調書の時刻が出房記録と矛盾。違法収集証拠排除の手がかりとして取調べ録画の開示を求める。",
    ],
    confirmBtnLabel: ["采纳纳入辩护词 / 排非", "Adopt for Defense Brief", "弁論要旨に採用"],
  },
  other: {
    headerTitle: ["跨证据矛盾、异常与举证缺口检查", "Cross-Evidence Contradictions & Proof Gaps", "証拠間の矛盾・異常・立証の欠落の点検"],
    headerSubtitle: [
      "每条结论严格锚定真实文书页码，零幻觉可溯源；已采纳/排除的律师复核记录永久保留。",
      "Every finding is anchored to verified source pages with zero hallucination; counsel review notes persist locally.",
      "各指摘は実在の文書の頁に厳格に紐づき、出典をたどれます。採用・除外した弁護士の確認記録はローカルに保存されます。",
    ],
    noteLabel: ["律师质证 / 核查意见批注（写入本地 SQLite）", "Counsel Review & Rebuttal Note (Saved locally)", "弁護士の証拠意見・確認メモ（ローカルに保存）"],
    notePlaceholder: [
      "例如：作为庭审核心质证意见，要求对方说明流水差额及合同履行真实合意。",
      "e.g. Raise at hearing to challenge the ledger discrepancy and lack of delivery proof.",
      "例：期日での中心的な証拠意見として、入出金の差額と契約履行の合意の実在について相手方に説明を求める。",
    ],
    confirmBtnLabel: ["采纳纳入质证 / 代理意见", "Adopt into Counsel Brief", "代理人意見に採用"],
  },
};

/** The anomaly view's texts for the area (non-litigation, criminal, or the one for every other area). */
export function anomalyViewTexts(area: unknown, lang: UiLang = getCurrentLang()) {
  const a = normalizePracticeArea(area);
  const v = ANOMALY_VARIANTS[a === "non_litigation" || a === "criminal" ? a : "other"];
  return {
    headerTitle: say(v.headerTitle, lang),
    headerSubtitle: say(v.headerSubtitle, lang),
    noteLabel: say(v.noteLabel, lang),
    notePlaceholder: say(v.notePlaceholder, lang),
    confirmBtnLabel: say(v.confirmBtnLabel, lang),
    typeLabels: Object.fromEntries(ANOMALY_TYPES.map((t) => [t, say(TYPE_LABELS[t], lang)])) as Record<(typeof ANOMALY_TYPES)[number], string>,
  };
}

// ---------------------------------------------------------------------------
// Security levels, as the case dialogs offer them.

export const SECURITY_LEVELS = ["saas", "byok", "local_only", "on_premise"] as const;
export type SecurityLevel = (typeof SECURITY_LEVELS)[number];

const SAAS_TEXT: Text3 = [
  "内置算力（官方免配 Key · 大陆走阿里云 / 海外走 Cloudflare）",
  "Built-in Cloud Compute (Zero-Key · Auto CN Aliyun / Global Cloudflare)",
  "内蔵クラウド計算（キー不要・中国本土は Aliyun／海外は Cloudflare 経由）",
];
const SECURITY_TEXTS: Record<"new" | "edit", Record<SecurityLevel, Text3>> = {
  new: {
    saas: SAAS_TEXT,
    byok: ["BYOK 自备 Key（支持 DeepSeek / 阿里云百炼 / OpenAI）", "BYOK Own API Key (DeepSeek / Alibaba Bailian / OpenAI)", "BYOK 自前のキー（DeepSeek／Alibaba Bailian／OpenAI 対応）"],
    local_only: ["LOCAL_ONLY 本地绝密（拦截一切公网请求，默认关闭 MCP）", "LOCAL_ONLY Air-Gapped (Blocks all public requests, MCP off by default)", "LOCAL_ONLY 完全ローカル（公衆網への通信を遮断・MCP は既定で無効）"],
    on_premise: ["ON_PREMISE 律所内网私有节点（仅放行局域网）", "ON_PREMISE Law Firm Intranet (LAN only)", "ON_PREMISE 事務所内ネットワーク（LAN のみ許可）"],
  },
  edit: {
    saas: SAAS_TEXT,
    byok: ["BYOK 公有云自备 Key", "BYOK Own Cloud API Key", "BYOK 自前のクラウド API キー"],
    local_only: ["LOCAL_ONLY 本地绝密（切换后自动关闭外部 MCP）", "LOCAL_ONLY Air-Gapped (Disables external MCP)", "LOCAL_ONLY 完全ローカル（切替で外部 MCP を自動的に無効化）"],
    on_premise: ["ON_PREMISE 律所内网私有节点", "ON_PREMISE Law Firm Intranet", "ON_PREMISE 事務所内ネットワーク"],
  },
};

/** The security-level options of the new-case or the edit dialog, in order. */
export function securityLevelOptions(dialog: "new" | "edit", lang: UiLang = getCurrentLang()): { id: SecurityLevel; label: string }[] {
  return SECURITY_LEVELS.map((id) => ({ id, label: say(SECURITY_TEXTS[dialog][id], lang) }));
}

/** A stored level's label (the edit dialog's text); an unknown level is shown in upper case as itself. */
export function securityLevelLabel(level: unknown, lang: UiLang = getCurrentLang()): string {
  const k = code(level).toLowerCase();
  const t = own(SECURITY_TEXTS.edit, k);
  return t ? say(t, lang) : k.toUpperCase();
}
