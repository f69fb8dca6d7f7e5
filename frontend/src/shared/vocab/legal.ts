// The legal vocabulary: practice areas and their profiles (labels, party
// columns, graph lanes, role names and badges), procedural roles, trial
// stages and their menus, the client's procedural role and side, case-number
// labels, placeholders and the stage read from a case number, and the short
// stage-and-role badge of a case. Codes are the values stored in the case and
// party records. Fixed data: nothing here calls the back end.
import type { UiLang } from "../prefs";
import type { CaseSummary } from "../records";
import { code, own, say, type Text3 } from "./text";
import { getCurrentLang } from "../currentLang";

// ---------------------------------------------------------------------------
// Practice areas.

/** The five areas in the order of every practice-area menu. */
export const PRACTICE_AREAS = ["general", "civil", "criminal", "administrative", "non_litigation"] as const;
export type PracticeArea = (typeof PRACTICE_AREAS)[number];

/** The code trimmed and lower-cased when it is one of the five areas, else "general". */
export function normalizePracticeArea(value: unknown): PracticeArea {
  const v = code(value).toLowerCase();
  return (PRACTICE_AREAS as readonly string[]).includes(v) ? (v as PracticeArea) : "general";
}

/** The eight party roles every profile names. */
export const PARTY_ROLES = ["plaintiff", "defendant", "third_party", "legal_rep", "agent", "guarantor", "witness", "other"] as const;
export type PartyRole = (typeof PARTY_ROLES)[number];

/** The categories of the relationship graph's nodes. */
export const GRAPH_CATEGORIES = ["plaintiff", "defendant", "third_party", "legal_rep", "agent", "court", "subject", "other"] as const;
export type GraphCategory = (typeof GRAPH_CATEGORIES)[number];

// Tint classes: light background, dark text, mid border. Written out whole so
// the style sheet build finds them.
const TINT = {
  slate: "bg-slate-50 text-slate-700 border-slate-200 dark:bg-slate-800/40 dark:text-slate-200 dark:border-slate-600",
  indigo: "bg-indigo-50 text-indigo-700 border-indigo-200 dark:bg-indigo-950/40 dark:text-indigo-200 dark:border-indigo-700",
  rose: "bg-rose-50 text-rose-700 border-rose-200 dark:bg-rose-950/40 dark:text-rose-200 dark:border-rose-700",
  amber: "bg-amber-50 text-amber-800 border-amber-200 dark:bg-amber-950/40 dark:text-amber-200 dark:border-amber-700",
  emerald: "bg-emerald-50 text-emerald-700 border-emerald-200 dark:bg-emerald-950/40 dark:text-emerald-200 dark:border-emerald-700",
} as const;

/** The badge colour classes of each party role, the same in every area. */
export const partyRoleBadgeClasses: Readonly<Record<PartyRole, string>> = {
  plaintiff: TINT.emerald,
  defendant: TINT.rose,
  third_party: TINT.amber,
  legal_rep: TINT.indigo,
  agent: TINT.slate,
  guarantor: TINT.slate,
  witness: TINT.slate,
  other: TINT.slate,
};

interface AreaTexts {
  label: Text3;
  shortLabel: Text3;
  description: Text3;
  badgeCls: string;
  leftTitle: Text3;
  leftEmpty: Text3;
  rightTitle: Text3;
  rightEmpty: Text3;
  thirdTitle: Text3;
  thirdEmpty: Text3;
  leftLane: Text3;
  rightLane: Text3;
  topLane: Text3;
  caseNumberLabel: Text3;
  roles: Record<PartyRole, Text3>;
  graphNodeBadges: Record<GraphCategory, Text3>;
}

const AREAS: Record<PracticeArea, AreaTexts> = {
  general: {
    label: ["通用", "General", "汎用"],
    shortLabel: ["通用", "General", "汎用"],
    description: [
      "中立默认与跨领域复合模式：适用于暂未分类卷宗、行民刑交叉或涉案企业合规等复合案件",
      "Neutral & hybrid mode for general dossiers, cross-practice disputes, academic literature, or compliance reviews",
      "中立の既定・分野横断モード：未分類の記録、民事・刑事・行政の交錯案件や企業コンプライアンス案件に",
    ],
    badgeCls: TINT.slate,
    leftTitle: ["原告 / 申请人", "Plaintiff / Applicant", "原告・申立人"],
    leftEmpty: ["暂未从起诉状、受理通知书或委托书识别原告", "No plaintiff identified from pleadings, notices, or POA yet", "訴状・受理通知・委任状から原告はまだ特定されていません"],
    rightTitle: ["被告 / 被申请人", "Defendant / Respondent", "被告・相手方"],
    rightEmpty: ["暂未从起诉状、受理通知书或委托书识别被告", "No defendant identified from pleadings, notices, or POA yet", "訴状・受理通知・委任状から被告はまだ特定されていません"],
    thirdTitle: ["代理人 / 第三人 / 其他参与人", "Counsel / Third Party / Others", "代理人・第三者・その他の関係者"],
    thirdEmpty: ["暂未识别代理人或第三人", "No counsel or third party identified yet", "代理人・第三者はまだ特定されていません"],
    leftLane: ["发起方 / 权利阵营", "Claimant / Initiating Side", "申立側・権利者側"],
    rightLane: ["相对方 / 对造阵营", "Respondent / Opposing Side", "相手方側"],
    topLane: ["受理机构 / 核心标的", "Forum / Core Subject", "受理機関・中心的な対象"],
    caseNumberLabel: ["案号 / 项目编号（选填）", "Case / Matter No. (optional)", "事件番号・案件番号（任意）"],
    roles: {
      plaintiff: ["发起方 / 原告 / 甲方", "Plaintiff / Claimant", "原告・申立人・甲"],
      defendant: ["相对方 / 被告 / 乙方", "Defendant / Respondent", "被告・相手方・乙"],
      third_party: ["第三人 / 关联方", "Third Party", "第三者・参加人"],
      legal_rep: ["法定代表人", "Legal Representative", "代表者・代表取締役"],
      agent: ["代理人 / 顾问", "Counsel / Advisor", "代理人・弁護士"],
      guarantor: ["担保方", "Guarantor", "保証人"],
      witness: ["证人", "Witness", "証人"],
      other: ["关联主体", "Related Entity", "関連主体"],
    },
    graphNodeBadges: {
      plaintiff: ["发起方 / 权利方", "Claimant", "原告・申立側"],
      defendant: ["相对方 / 对造方", "Respondent", "被告・相手方"],
      third_party: ["第三人 / 关联方", "Third Party", "第三者"],
      legal_rep: ["法定代表人", "Legal Rep", "代表者"],
      agent: ["代理人 / 顾问", "Counsel", "代理人"],
      court: ["受理法院 / 机构", "Court / Forum", "裁判所・機関"],
      subject: ["核心标的 / 合同", "Subject / Contract", "対象・契約"],
      other: ["关联主体", "Related", "関連主体"],
    },
  },
  civil: {
    label: ["民事", "Civil", "民事"],
    shortLabel: ["民事", "Civil", "民事"],
    description: [
      "民商事诉讼与仲裁：聚焦原被告、案由、合同履约、资金流水闭环与违约/侵权举证",
      "Civil & commercial litigation/arbitration: litigants, claims, contract performance, fund flows & breach proof",
      "民商事訴訟・仲裁：当事者、請求原因、契約の履行、資金の流れと債務不履行・不法行為の立証に注目",
    ],
    badgeCls: TINT.indigo,
    leftTitle: ["原告 / 上诉人 / 申请人", "Plaintiff / Appellant / Claimant", "原告・控訴人・申立人"],
    leftEmpty: ["暂未从起诉状、受理通知书或委托书识别原告", "No plaintiff identified from pleadings, court notices, or POA yet", "訴状・裁判所の通知・委任状から原告はまだ特定されていません"],
    rightTitle: ["被告 / 被上诉人 / 被申请人", "Defendant / Appellee / Respondent", "被告・被控訴人・相手方"],
    rightEmpty: ["暂未从起诉状、受理通知书或委托书识别被告", "No defendant identified from pleadings, court notices, or POA yet", "訴状・裁判所の通知・委任状から被告はまだ特定されていません"],
    thirdTitle: ["委托代理人 / 第三人 / 法定代表人", "Counsel / Third Party / Legal Rep", "訴訟代理人・第三者・代表者"],
    thirdEmpty: ["暂未识别代理人或第三人", "No counsel or third party identified yet", "代理人・第三者はまだ特定されていません"],
    leftLane: ["原告 / 权利阵营", "Plaintiff Side", "原告側"],
    rightLane: ["被告 / 相对阵营", "Defendant Side", "被告側"],
    topLane: ["审理法院 / 核心标的", "Court / Subject Matter", "審理裁判所・訴訟物"],
    caseNumberLabel: ["案号（选填，入库后亦可自动回填）", "Case No. (optional)", "事件番号（任意・取込後に自動補完可）"],
    roles: {
      plaintiff: ["原告 / 申请人", "Plaintiff / Claimant", "原告・申立人"],
      defendant: ["被告 / 被申请人", "Defendant / Respondent", "被告・相手方"],
      third_party: ["第三人", "Third Party", "第三者・参加人"],
      legal_rep: ["法定代表人", "Legal Representative", "代表者・代表取締役"],
      agent: ["委托代理人", "Litigation Counsel", "訴訟代理人"],
      guarantor: ["担保人", "Guarantor", "保証人・連帯保証人"],
      witness: ["证人", "Witness", "証人"],
      other: ["关联主体", "Related Entity", "関連当事者"],
    },
    graphNodeBadges: {
      plaintiff: ["原告 / 权利方", "Plaintiff", "原告側"],
      defendant: ["被告 / 相对方", "Defendant", "被告側"],
      third_party: ["第三人", "Third Party", "第三者"],
      legal_rep: ["法定代表人", "Legal Rep", "代表者"],
      agent: ["委托代理人", "Counsel", "代理人"],
      court: ["审理法院", "Court", "裁判所"],
      subject: ["核心标的 / 合同", "Subject / Contract", "訴訟物・契約"],
      other: ["关联主体", "Related", "関連主体"],
    },
  },
  criminal: {
    label: ["刑事", "Criminal", "刑事"],
    shortLabel: ["刑事", "Criminal", "刑事"],
    description: [
      "刑事辩护与控告：聚焦排除合理怀疑、口供补强与客观证据链、留置/强制措施时间线及排非线索",
      "Criminal defense & victim representation: reasonable doubt, corroboration, custody timeline & exclusionary clues",
      "刑事弁護・告訴：合理的疑い、自白の補強と客観証拠の連鎖、身柄拘束の時系列と違法収集証拠排除の手がかりに注目",
    ],
    badgeCls: TINT.rose,
    leftTitle: ["控方（侦查/监察/公诉）与被害人", "Prosecution / Investigators & Victim", "検察・捜査機関と被害者"],
    leftEmpty: ["暂未识别公诉/侦查机关或被害人", "No prosecution authority or victim identified yet", "検察・捜査機関または被害者はまだ特定されていません"],
    rightTitle: ["被告人 / 犯罪嫌疑人", "Defendant / Suspect", "被告人・被疑者"],
    rightEmpty: ["暂未识别被告人或犯罪嫌疑人", "No defendant or suspect identified yet", "被告人・被疑者はまだ特定されていません"],
    thirdTitle: ["辩护人 / 诉讼代理人 / 证人", "Defense Counsel / Witness", "弁護人・代理人・証人"],
    thirdEmpty: ["暂未识别辩护人或证人", "No defense counsel or witness identified yet", "弁護人・証人はまだ特定されていません"],
    leftLane: ["控方 / 被害人阵营", "Prosecution / Victim", "検察・被害者側"],
    rightLane: ["被告人 / 嫌疑人阵营", "Defense / Accused", "弁護・被告人側"],
    topLane: ["审理法院 / 涉案罪名与财物", "Court / Charges & Assets", "裁判所・罪名と押収物"],
    caseNumberLabel: ["刑字案号 / 侦查文号（选填）", "Criminal Case No. (optional)", "刑事事件番号（任意）"],
    roles: {
      plaintiff: ["控方 / 被害人", "Prosecution / Victim", "検察・被害者"],
      defendant: ["被告人 / 嫌疑人", "Defendant / Suspect", "被告人・被疑者"],
      third_party: ["同案关系人", "Co-involved Party", "共犯・関係者"],
      legal_rep: ["单位代表", "Org Representative", "法人代表者"],
      agent: ["辩护人 / 代理人", "Defense Counsel", "弁護人・代理人"],
      guarantor: ["保证人", "Guarantor", "身元引受・保証人"],
      witness: ["证人", "Witness", "証人・参考人"],
      other: ["涉案人员", "Related Person", "関係者"],
    },
    graphNodeBadges: {
      plaintiff: ["控方 / 被害人", "Prosecution", "検察・被害者"],
      defendant: ["被告人 / 嫌疑人", "Accused", "被告人"],
      third_party: ["同案关系人", "Co-involved", "関係者"],
      legal_rep: ["单位代表", "Org Rep", "代表者"],
      agent: ["辩护人 / 代理人", "Defense Counsel", "弁護人"],
      court: ["审理法院", "Court", "裁判所"],
      subject: ["涉案罪名 / 财物", "Charges / Assets", "公訴事実・押収物"],
      other: ["涉案关联方", "Related", "関連主体"],
    },
  },
  administrative: {
    label: ["行政", "Admin", "行政"],
    shortLabel: ["行政", "Admin", "行政"],
    description: [
      "行政复议与行政诉讼：聚焦被诉行政行为、处罚/复议文号、程序合法性与起诉期限审查",
      "Administrative review & litigation: challenged agency action, due process & statutory filing deadlines",
      "行政不服審査・行政訴訟：争われる処分、処分・裁決の文書番号、手続の適法性と出訴期間に注目",
    ],
    badgeCls: TINT.amber,
    leftTitle: ["原告 / 复议申请人", "Plaintiff / Applicant", "原告・審査請求人"],
    leftEmpty: ["暂未识别原告或复议申请人", "No plaintiff or applicant identified yet", "原告・審査請求人はまだ特定されていません"],
    rightTitle: ["被告行政机关 / 复议机关", "Respondent Agency", "被告行政庁・審査庁"],
    rightEmpty: ["暂未识别行政机关", "No administrative agency identified yet", "行政庁はまだ特定されていません"],
    thirdTitle: ["委托代理人 / 利害关系第三人", "Counsel / Interested Third Party", "訴訟代理人・利害関係参加人"],
    thirdEmpty: ["暂未识别代理人或第三人", "No counsel or third party identified yet", "代理人・第三者はまだ特定されていません"],
    leftLane: ["行政相对人 / 申请人", "Applicant / Private Party", "処分の相手方・申立人"],
    rightLane: ["行政机关 / 复议机关", "Administrative Agency", "行政庁・審査庁"],
    topLane: ["审理法院 / 被诉行政行为", "Court / Challenged Action", "裁判所・争われる処分"],
    caseNumberLabel: ["行字案号 / 行政决定文号（选填）", "Admin Case / Order No. (optional)", "行政事件・処分番号（任意）"],
    roles: {
      plaintiff: ["原告 / 复议申请人", "Plaintiff / Applicant", "原告・審査請求人"],
      defendant: ["被告行政机关", "Respondent Agency", "被告行政庁・処分庁"],
      third_party: ["利害关系第三人", "Interested Third Party", "利害関係参加人"],
      legal_rep: ["法定代表人 / 负责人", "Representative", "代表者"],
      agent: ["委托代理人", "Counsel", "訴訟代理人"],
      guarantor: ["关联方", "Related Party", "関連当事者"],
      witness: ["证人", "Witness", "証人"],
      other: ["关联主体", "Related Entity", "関連主体"],
    },
    graphNodeBadges: {
      plaintiff: ["原告 / 相对人", "Plaintiff", "原告"],
      defendant: ["被告行政机关", "Agency", "処分庁"],
      third_party: ["利害关系第三人", "Third Party", "参加人"],
      legal_rep: ["负责人 / 法定代表人", "Representative", "代表者"],
      agent: ["委托代理人", "Counsel", "代理人"],
      court: ["审理法院 / 复议机关", "Court / Review Body", "裁判所・審査庁"],
      subject: ["被诉行政行为", "Challenged Action", "対象処分"],
      other: ["关联主体", "Related", "関連主体"],
    },
  },
  non_litigation: {
    label: ["非诉", "Transactional", "企業法務・非訟"],
    shortLabel: ["非诉", "Corp/M&A", "非訟"],
    description: [
      "尽职调查、投融资并购与商事顾问：聚焦交易各方、标的公司、对价条款、授权完备与合规风险",
      "Due diligence, M&A & corporate advisory: counterparties, target company, consideration, approvals & compliance",
      "デューデリジェンス・M&A・企業法務顧問：取引当事者、対象会社、対価条項、承認手続とコンプライアンスに注目",
    ],
    badgeCls: TINT.emerald,
    leftTitle: ["委托方 / 投资方 / 甲方", "Client / Investor / Party A", "依頼者・投資家・甲"],
    leftEmpty: ["暂未识别委托方或甲方", "No client or Party A identified yet", "依頼者・甲はまだ特定されていません"],
    rightTitle: ["交易相对方 / 转让方 / 乙方", "Counterparty / Seller / Party B", "取引相手方・譲渡人・乙"],
    rightEmpty: ["暂未识别交易相对方或乙方", "No counterparty or Party B identified yet", "取引相手方・乙はまだ特定されていません"],
    thirdTitle: ["标的公司 / 担保方 / 中介机构", "Target Co. / Guarantor / Advisors", "対象会社・保証人・アドバイザー"],
    thirdEmpty: ["暂未识别标的公司、担保方或中介", "No target, guarantor, or advisor identified yet", "対象会社・保証人・アドバイザーはまだ特定されていません"],
    leftLane: ["委托方 / 甲方阵营", "Client / Acquirer Side", "依頼者・買手側"],
    rightLane: ["交易相对方 / 乙方阵营", "Counterparty / Seller Side", "相手方・売手側"],
    topLane: ["监管审批机关 / 核心交易标的", "Regulator / Target Asset", "監督官庁・取引対象"],
    caseNumberLabel: ["项目编号 / 内部立项号（选填）", "Matter / Project Code (optional)", "案件・プロジェクト番号（任意）"],
    roles: {
      plaintiff: ["委托方 / 甲方", "Client / Party A", "依頼者・甲"],
      defendant: ["相对方 / 乙方", "Counterparty / Party B", "相手方・乙"],
      third_party: ["标的公司 / 关联方", "Target / Affiliate", "対象会社・関連会社"],
      legal_rep: ["法定代表人 / 签字代表", "Authorized Signatory", "代表者・署名権者"],
      agent: ["中介机构 / 专项律师", "Legal / Financial Advisor", "法務・財務アドバイザー"],
      guarantor: ["担保方 / 出质人", "Guarantor / Pledgor", "保証人・担保設定者"],
      witness: ["见证人", "Witness", "立会人"],
      other: ["项目相关方", "Related Party", "プロジェクト関係者"],
    },
    graphNodeBadges: {
      plaintiff: ["委托方 / 甲方", "Party A", "依頼者・甲"],
      defendant: ["相对方 / 乙方", "Party B", "相手方・乙"],
      third_party: ["标的公司", "Target Co.", "対象会社"],
      legal_rep: ["法定代表人", "Signatory", "代表者"],
      agent: ["专项顾问", "Advisor", "顧問"],
      court: ["审批 / 监管机构", "Regulator", "監督官庁"],
      subject: ["交易标的 / 协议", "Deal / Agreement", "取引対象・基本契約"],
      other: ["项目相关方", "Related", "関係者"],
    },
  },
};

export interface PracticeAreaProfile {
  id: PracticeArea;
  label: string;
  shortLabel: string;
  description: string;
  badgeCls: string;
  partyColumns: { leftTitle: string; leftEmpty: string; rightTitle: string; rightEmpty: string; thirdTitle: string; thirdEmpty: string };
  graphLanes: { leftLane: string; rightLane: string; topLane: string };
  caseNumberLabel: string;
  roles: Record<PartyRole, { label: string; cls: string }>;
  graphNodeBadges: Record<GraphCategory, string>;
}

function mapKeys<K extends string, W>(keys: readonly K[], f: (k: K) => W): Record<K, W> {
  return Object.fromEntries(keys.map((k) => [k, f(k)])) as Record<K, W>;
}

/** The profile of the area (normalised) in `lang`. */
export function practiceAreaProfile(area: unknown, lang: UiLang = getCurrentLang()): PracticeAreaProfile {
  const id = normalizePracticeArea(area);
  const a = AREAS[id];
  return {
    id,
    label: say(a.label, lang),
    shortLabel: say(a.shortLabel, lang),
    description: say(a.description, lang),
    badgeCls: a.badgeCls,
    partyColumns: {
      leftTitle: say(a.leftTitle, lang),
      leftEmpty: say(a.leftEmpty, lang),
      rightTitle: say(a.rightTitle, lang),
      rightEmpty: say(a.rightEmpty, lang),
      thirdTitle: say(a.thirdTitle, lang),
      thirdEmpty: say(a.thirdEmpty, lang),
    },
    graphLanes: { leftLane: say(a.leftLane, lang), rightLane: say(a.rightLane, lang), topLane: say(a.topLane, lang) },
    caseNumberLabel: say(a.caseNumberLabel, lang),
    roles: mapKeys(PARTY_ROLES, (r) => ({ label: say(a.roles[r], lang), cls: partyRoleBadgeClasses[r] })),
    graphNodeBadges: mapKeys(GRAPH_CATEGORIES, (g) => say(a.graphNodeBadges[g], lang)),
  };
}

/** The five profiles in menu order. */
export function practiceAreaProfiles(lang: UiLang = getCurrentLang()): PracticeAreaProfile[] {
  return PRACTICE_AREAS.map((a) => practiceAreaProfile(a, lang));
}

/** A party role's label and colour in the area; a missing or unknown role is "other". */
export function partyRoleLabel(area: unknown, role: unknown, lang: UiLang = getCurrentLang()): { label: string; cls: string } {
  const r = code(role);
  const known = (PARTY_ROLES as readonly string[]).includes(r) ? (r as PartyRole) : "other";
  return { label: say(AREAS[normalizePracticeArea(area)].roles[known], lang), cls: partyRoleBadgeClasses[known] };
}

/** Every graph category's fixed Chinese badge, accent and badge colours (theme variables). */
export const graphPartyBadges: Readonly<Record<GraphCategory, { badge: string; accent: string; bg: string; fg: string }>> = {
  plaintiff: { badge: "原告 / 权利方", accent: "#266D4E", bg: "var(--km-ok-bg)", fg: "var(--km-ok)" },
  defendant: { badge: "被告 / 相对方", accent: "#C23B2B", bg: "var(--km-seal-bg)", fg: "var(--km-seal)" },
  third_party: { badge: "第三人", accent: "#9A6700", bg: "var(--km-warn-bg)", fg: "var(--km-warn)" },
  legal_rep: { badge: "法定代表人", accent: "#525866", bg: "var(--km-accent-soft)", fg: "var(--km-text)" },
  agent: { badge: "委托代理人", accent: "#525866", bg: "var(--km-accent-soft)", fg: "var(--km-text-secondary)" },
  court: { badge: "审理法院", accent: "#383B42", bg: "var(--km-accent-soft)", fg: "var(--km-text)" },
  subject: { badge: "核心标的 / 作品 / 合同", accent: "#9A6700", bg: "var(--km-warn-bg)", fg: "var(--km-warn)" },
  other: { badge: "关联主体", accent: "#737373", bg: "var(--km-accent-soft)", fg: "var(--km-text-secondary)" },
};

/** A graph node's colours and badge text: the area's text for its category, else the fixed badge ("other" for unknown ones). */
export function graphNodeBadge(area: unknown, category: unknown, lang: UiLang = getCurrentLang()) {
  const c = code(category);
  const known = (GRAPH_CATEGORIES as readonly string[]).includes(c) ? (c as GraphCategory) : null;
  const style = graphPartyBadges[known ?? "other"];
  const text = known ? say(AREAS[normalizePracticeArea(area)].graphNodeBadges[known], lang) : style.badge;
  return { ...style, badge: text };
}

/** The three sides of the organise view. */
export const PARTY_SIDES = ["plaintiff", "defendant", "third_party"] as const;
const PARTY_SIDE_LABELS: Record<(typeof PARTY_SIDES)[number], Text3> = {
  plaintiff: ["原告/申请方", "Plaintiff / Claimant", "原告・申立人"],
  defendant: ["被告/被申请方", "Defendant / Respondent", "被告・相手方"],
  third_party: ["第三人", "Third Party", "第三者"],
};
export function partySideLabels(lang: UiLang = getCurrentLang()): { id: (typeof PARTY_SIDES)[number]; label: string }[] {
  return PARTY_SIDES.map((id) => ({ id, label: say(PARTY_SIDE_LABELS[id], lang) }));
}

// ---------------------------------------------------------------------------
// Procedural roles of persons.

const APPELLATE_ROLES: Record<string, Text3> = {
  appellant: ["上诉人", "Appellant", "控訴人・上訴人"],
  appellee: ["被上诉人", "Appellee", "被控訴人・被上訴人"],
  cross_appellant: ["双方上诉", "Cross-Appellant", "双方控訴"],
  retrial_applicant: ["再审申请人", "Retrial Applicant", "再審申立人"],
  retrial_respondent: ["再审被申请人", "Retrial Respondent", "再審相手方"],
  prosecutor_protest: ["抗诉机关", "Protesting Prosecutor", "抗訴検察庁"],
  criminal_defendant: ["被告人", "Criminal Defendant", "被告人"],
  private_prosecutor: ["自诉人", "Private Prosecutor", "自訴人"],
  collateral_civil_plaintiff: ["附带民诉原告人", "Incidental Civil Plaintiff", "附帯私訴原告"],
  kousokunin: ["控訴人", "Appellant (Kousoku)", "控訴人"],
  hikousokunin: ["被控訴人", "Appellee (Hikousoku)", "被控訴人"],
  futai_kousokunin: ["附帯控訴人", "Incidental Appellant", "附帯控訴人"],
  isshin_gengoku: ["一審原告（双方控訴）", "1st-Inst. Plaintiff", "一審原告"],
  isshin_hikoku: ["一審被告（双方控訴）", "1st-Inst. Defendant", "一審被告"],
  joukokunin: ["上告人", "Final Appellant", "上告人"],
  hijoukokunin: ["被上告人", "Final Appellee", "被上告人"],
  joukoku_juri_moushitate: ["上告受理申立人", "318 Petitioner", "上告受理申立人"],
  koukokunin: ["抗告人", "Interlocutory Appellant", "抗告人"],
  moushitate_nin: ["申立人", "Applicant", "申立人"],
  aitegata: ["相手方", "Respondent", "相手方"],
  saikensha: ["債権者", "Creditor", "債権者"],
  saimusha: ["債務者", "Debtor", "債務者"],
  petitioner: ["Petitioner", "Petitioner", "申立人 (Petitioner)"],
  respondent: ["Respondent", "Respondent", "被申立人 (Respondent)"],
  relator: ["Relator (Ex rel.)", "Relator", "Relator"],
  claimant: ["Claimant", "Claimant", "Claimant"],
  contemnor: ["Contemnor", "Contemnor", "Contemnor"],
  movant: ["Movant", "Movant", "Movant"],
};

/**
 * The badge of a person's recorded procedural role, or null: for an empty or
 * unknown role, and for a criminal defendant in a criminal case (the
 * defendant needs no extra badge there).
 */
export function appellateRoleLabel(role: unknown, area: unknown, lang: UiLang = getCurrentLang()): string | null {
  const r = code(role);
  if (!r) return null;
  if (r === "criminal_defendant" && normalizePracticeArea(area) === "criminal") return null;
  const t = own(APPELLATE_ROLES, r);
  return t ? say(t, lang) : null;
}

// ---------------------------------------------------------------------------
// Trial stages.

/** The ten stage groups. */
export const STAGE_GROUPS = [
  "first_instance", "second_instance", "third_instance", "death_penalty_review", "retrial", "preservation_enforcement",
  "labor_arbitration", "arbitration", "admin_review", "non_litigation",
] as const;
export type StageGroup = (typeof STAGE_GROUPS)[number];

/** Folds a stored `trial_stage` into its stage group for the area. */
export function normalizeTrialStage(stage: unknown, area: unknown): StageGroup {
  if (normalizePracticeArea(area) === "non_litigation") return "non_litigation";
  const s = code(stage);
  switch (s) {
    case "second_instance":
    case "interlocutory_appeal":
      return "second_instance";
    case "retrial":
    case "retrial_review":
    case "collateral_review":
      return "retrial";
    case "third_instance":
    case "death_penalty_review":
    case "preservation_enforcement":
    case "labor_arbitration":
    case "arbitration":
    case "admin_review":
      return s;
    default:
      return "first_instance";
  }
}

const STAGE_GROUP_LABELS: Record<StageGroup, Text3> = {
  first_instance: ["一审", "1st Inst.", "第一審"],
  second_instance: ["二审", "2nd Inst. / Appeal", "控訴審（二審）"],
  third_instance: ["三审 / 终审", "3rd Inst. / Final", "上告審（三審）"],
  death_penalty_review: ["死刑复核", "Death Penalty Review", "死刑復核"],
  retrial: ["再审 / 申诉", "Retrial", "再審"],
  preservation_enforcement: ["执行 / 保全", "Enforcement", "執行・保全"],
  labor_arbitration: ["劳动仲裁", "Labor Arbitration", "労働仲裁"],
  arbitration: ["商事仲裁", "Arbitration", "商事仲裁"],
  admin_review: ["行政复议", "Admin Review", "行政不服審査"],
  non_litigation: ["非诉", "Non-Litigation", "非訟"],
};

/** The label of a stage's group (a group code is labelled as itself). */
export function trialStageLabel(stage: unknown, lang: UiLang = getCurrentLang()): string {
  const s = code(stage);
  const group = own(STAGE_GROUP_LABELS, s) ? (s as StageGroup) : normalizeTrialStage(s, "general");
  return say(STAGE_GROUP_LABELS[group], lang);
}

type Offered = "all" | "zh" | "en_ja";
const STAGE_MENUS: Record<"criminal" | "administrative" | "civil", [StageGroup, Text3, Offered][]> = {
  criminal: [
    ["first_instance", ["一审 / 审前", "1st Instance / Pre-Trial", "第一審・公判前"], "all"],
    ["second_instance", ["二审（上诉 / 抗诉）", "2nd Instance (Appeal)", "控訴審（第二審）"], "all"],
    ["third_instance", ["—", "3rd Instance / Final Appeal", "上告審（第三審）"], "en_ja"],
    ["death_penalty_review", ["死刑复核", "—", "—"], "zh"],
    ["retrial", ["刑事申诉 / 再审", "Post-Conviction / Retrial", "再審請求"], "all"],
  ],
  administrative: [
    ["first_instance", ["一审", "1st Instance", "第一審"], "all"],
    ["second_instance", ["二审（上诉审）", "2nd Instance (Appeal)", "控訴審（第二審）"], "all"],
    ["third_instance", ["—", "3rd Instance / Certiorari", "上告審（第三審）"], "en_ja"],
    ["retrial", ["再审 / 申诉", "Retrial / Supervisory", "再審"], "all"],
    ["admin_review", ["行政复议", "Administrative Review", "行政不服審査"], "all"],
    ["preservation_enforcement", ["非诉 / 强制执行", "Enforcement", "行政執行"], "all"],
  ],
  civil: [
    ["first_instance", ["一审", "1st Instance (Trial)", "第一審"], "all"],
    ["second_instance", ["二审（上诉审）", "2nd Instance (Appeal)", "控訴審（第二審）"], "all"],
    ["third_instance", ["—", "3rd Instance / Certiorari", "上告審（第三審）"], "en_ja"],
    ["retrial", ["再审 / 申诉", "Retrial / Supervisory", "再審手続"], "all"],
    ["preservation_enforcement", ["执行 / 保全", "Enforcement / Preservation", "民事執行・保全"], "all"],
    ["labor_arbitration", ["劳动仲裁", "—", "—"], "zh"],
    ["arbitration", ["商事仲裁", "Arbitration", "商事仲裁"], "all"],
  ],
};

const offeredIn = (o: Offered, lang: UiLang) => o === "all" || (o === "zh" ? lang === "zh" : lang !== "zh");

/**
 * The stage menu of a case in the area: Chinese offers the stages of the
 * two-instance system (death penalty review, labour arbitration), English and
 * Japanese a third instance instead; non-litigation has no stages.
 */
export function trialStageOptions(area: unknown, lang: UiLang = getCurrentLang()): { id: StageGroup; label: string }[] {
  const a = normalizePracticeArea(area);
  if (a === "non_litigation") return [];
  const menu = STAGE_MENUS[a === "general" ? "civil" : a];
  return menu.filter(([, , o]) => offeredIn(o, lang)).map(([id, t]) => ({ id, label: say(t, lang) }));
}

// ---------------------------------------------------------------------------
// The client's procedural role and side.

export interface ClientRoleOption {
  id: string;
  label: string;
  clientSide: string;
}

type RoleRow = [id: string, label: Text3 | ((admin: boolean) => Text3), clientSide: string];

const NA_TEXT: Text3 = ["暂不确定", "Undecided", "未定"];
const NA_OPTION: RoleRow = ["na", NA_TEXT, "na"];

const belowDefendant = (admin: boolean): Text3 => (admin ? ["一审被告/行政机关", "Agency", "行政側"] : ["一审被告", "1st-Inst. Def.", "一審被告"]);
const belowPlaintiff = (admin: boolean): Text3 => (admin ? ["一审原告/相对人", "Private Pl.", "一審原告"] : ["一审原告", "1st-Inst. Pl.", "一審原告"]);

/** A second-instance label: the Chinese and Japanese forms name the party below, the English one is fixed. */
const below = (zh: string, ja: string, en: string, part: (admin: boolean) => Text3) => (admin: boolean): Text3 => {
  const p = part(admin);
  return [`${zh}（${p[0]}）`, en, `${ja}（${p[2]}）`];
};

const CRIMINAL_ROLES: Partial<Record<StageGroup, RoleRow[]>> & { other: RoleRow[] } = {
  second_instance: [
    ["crim_appellant_defender", ["上诉人（原审被告人）· 辩护人", "Defendant-Appellant (Defense)", "控訴人・被告人（弁護人）"], "defender"],
    ["crim_appellee_defender", ["原审被告人（抗诉 / 同案上诉）· 辩护人", "Defendant-Appellee (Defense)", "被控訴・被告人（弁護人）"], "defender"],
    ["crim_victim_rep", ["被害人 / 附带民诉代理人", "Victim / Civil Counsel", "被害者参加人（代理人）"], "victim_rep"],
  ],
  death_penalty_review: [
    ["death_review_or_final_defender", ["被复核被告人 · 辩护人", "Defendant on Death Penalty Review", "死刑復核被告人（弁護人）"], "defender"],
    ["crim_victim_rep", ["被害人近亲属 · 诉讼代理人", "Victim's Family Counsel", "被害者遺族代理人"], "victim_rep"],
  ],
  third_instance: [
    ["death_review_or_final_defender", ["上告被告人 · 辩护人", "Defendant on Final Appeal", "被告人（上告弁護人）"], "defender"],
    ["crim_victim_rep", ["被害人方 · 诉讼代理人", "Victim's Counsel", "被害者参加人代理人"], "victim_rep"],
  ],
  retrial: [
    ["crim_retrial_defender", ["申诉人 / 原审被告人 · 辩护人", "Petitioner / Convicted Defendant", "再審請求人・被告人（弁護人）"], "defender"],
    ["crim_retrial_victim", ["被害人申诉方 · 诉讼代理人", "Victim Petitioner", "被害者側代理人"], "victim_rep"],
  ],
  other: [
    ["defender", ["被告人 / 犯罪嫌疑人（辩护人）", "Defendant / Suspect (Defense)", "被告人・被疑者（弁護人）"], "defender"],
    ["victim_rep", ["被害人 / 自诉人（诉讼代理人）", "Victim / Private Prosecutor", "被害者・自訴人（代理人）"], "victim_rep"],
    ["collateral_civil_plaintiff", ["附带民事诉讼原告人", "Incidental Civil Plaintiff", "附帯私訴原告"], "victim_rep"],
  ],
};

// Civil, administrative and general cases, by stage group (checked in this order).
const OTHER_ROLES: Partial<Record<StageGroup, RoleRow[]>> = {
  labor_arbitration: [
    ["labor_claimant", ["申请人", "Applicant (Labor Arb.)", "申立人"], "claimant"],
    ["labor_respondent", ["被申请人", "Respondent (Employer/Party)", "被申立人"], "respondent"],
    ["labor_counter_claimant", ["反申请申请人（本案被申请人）", "Counter-Applicant", "反訴申立人"], "respondent"],
    ["third_party", ["第三人", "Third Party", "第三者・参加人"], "na"],
  ],
  arbitration: [
    ["claimant", ["仲裁申请人", "Claimant", "申立人"], "claimant"],
    ["respondent", ["仲裁被申请人", "Respondent", "被申立人・相手方"], "respondent"],
    ["arb_counterclaimant", ["仲裁反请求申请人（本请求被申请人）", "Counter-Claimant", "反訴申立人"], "respondent"],
  ],
  admin_review: [
    ["claimant", ["复议申请人（行政相对人）", "Review Applicant", "審査請求人"], "claimant"],
    ["respondent", ["复议被申请人（行政机关）", "Respondent Agency", "処分庁"], "respondent"],
    ["third_party", ["复议第三人", "Third Party", "参加人"], "na"],
  ],
  preservation_enforcement: [
    ["enforcement_applicant", ["申请执行人 / 保全申请人", "Judgment Creditor / Applicant", "債権者・申立人"], "plaintiff"],
    ["person_subject_to_enforcement", ["被执行人 / 被保全人", "Judgment Debtor / Respondent", "債務者・相手方"], "defendant"],
    ["outsider_objector", ["案外异议人 / 利害关系人", "Third-Party Objector", "第三者異議原告"], "na"],
  ],
  second_instance: [
    ["appellant_def", below("上诉人", "控訴人", "Defendant-Appellant", belowDefendant), "defendant"],
    ["appellant_pl", below("上诉人", "控訴人", "Plaintiff-Appellant", belowPlaintiff), "plaintiff"],
    ["appellee_pl", below("被上诉人", "被控訴人", "Plaintiff-Appellee", belowPlaintiff), "plaintiff"],
    ["appellee_def", below("被上诉人", "被控訴人", "Defendant-Appellee", belowDefendant), "defendant"],
    ["orig_third_party", ["原审第三人", "Third Party Below", "原審参加人"], "na"],
  ],
  third_instance: [
    ["final_appellant_def", ["上告人 / 声请人（原审被告）", "Petitioner (Def. Below)", "上告人・申立人（一審被告）"], "defendant"],
    ["final_appellant_pl", ["上告人 / 声请人（原审原告）", "Petitioner (Pl. Below)", "上告人・申立人（一審原告）"], "plaintiff"],
    ["final_appellee_pl", ["被上告人 / 相对人（原审原告）", "Respondent (Pl. Below)", "被上告人・相手方（一審原告）"], "plaintiff"],
    ["final_appellee_def", ["被上告人 / 相对人（原审被告）", "Respondent (Def. Below)", "被上告人・相手方（一審被告）"], "defendant"],
  ],
  retrial: [
    ["retrial_applicant_def", ["再审申请人（原审被告）", "Retrial Applicant (Def.)", "再審申立人（元被告）"], "defendant"],
    ["retrial_applicant_pl", ["再审申请人（原审原告）", "Retrial Applicant (Pl.)", "再審申立人（元原告）"], "plaintiff"],
    ["retrial_respondent_pl", ["再审被申请人（原审原告）", "Retrial Respondent (Pl.)", "再審相手方（元原告）"], "plaintiff"],
    ["retrial_respondent_def", ["再审被申请人（原审被告）", "Retrial Respondent (Def.)", "再審相手方（元被告）"], "defendant"],
    ["orig_third_party", ["原审第三人", "Third Party Below", "原審参加人"], "na"],
  ],
};
const ADMIN_FIRST: RoleRow[] = [
  ["admin_plaintiff", ["原告（行政相对人）", "Plaintiff (Private Party)", "原告（処分相手方）"], "plaintiff"],
  ["admin_defendant", ["被告（行政机关）", "Defendant (Agency)", "被告（行政庁側）"], "defendant"],
  ["third_party", ["第三人", "Third Party", "参加人・第三者"], "na"],
];
const CIVIL_FIRST: RoleRow[] = [
  ["plaintiff", ["原告", "Plaintiff", "原告"], "plaintiff"],
  ["defendant", ["被告", "Defendant", "被告"], "defendant"],
  ["counterclaim_plaintiff", ["反诉原告（本诉被告）", "Counterclaim Plaintiff", "反訴原告（本訴被告）"], "defendant"],
  ["third_party", ["第三人", "Third Party", "第三者・参加人"], "na"],
];

/** The procedural roles the client can hold in the area at the stage, ending with "na"; none for non-litigation. */
export function clientPartyRoleOptions(area: unknown, stage: unknown, lang: UiLang = getCurrentLang()): ClientRoleOption[] {
  const a = normalizePracticeArea(area);
  if (a === "non_litigation") return [];
  const group = normalizeTrialStage(stage, a);
  const rows =
    a === "criminal"
      ? (CRIMINAL_ROLES[group] ?? CRIMINAL_ROLES.other)
      : (OTHER_ROLES[group] ?? (a === "administrative" ? ADMIN_FIRST : CIVIL_FIRST));
  const admin = a === "administrative";
  return [...rows, NA_OPTION].map(([id, label, clientSide]) => ({
    id,
    label: say(typeof label === "function" ? label(admin) : label, lang),
    clientSide,
  }));
}

const SIDES: Record<"criminal" | "administrative" | "civil", [string, Text3][]> = {
  criminal: [
    ["defender", ["辩护人（辩方）", "Defense Counsel", "弁護人（弁護側）"]],
    ["victim_rep", ["被害人代理人", "Victim's Counsel", "被害者代理人"]],
  ],
  administrative: [
    ["plaintiff", ["原告 / 申请人", "Plaintiff / Applicant", "原告・申立人"]],
    ["defendant", ["行政机关方", "Agency / Respondent", "行政庁側"]],
  ],
  civil: [
    ["plaintiff", ["原告", "Plaintiff", "原告"]],
    ["defendant", ["被告", "Defendant", "被告"]],
    ["claimant", ["仲裁申请人", "Claimant", "申立人"]],
    ["respondent", ["仲裁被申请人", "Respondent", "相手方・被申立人"]],
  ],
};

/** The simple side menu of the area, ending with "na"; none for non-litigation. */
export function clientSideOptions(area: unknown, lang: UiLang = getCurrentLang()): { id: string; label: string }[] {
  const a = normalizePracticeArea(area);
  if (a === "non_litigation") return [];
  const rows = SIDES[a === "general" ? "civil" : a];
  const na: [string, Text3] = ["na", NA_TEXT];
  return [...rows, na].map(([id, t]) => ({ id, label: say(t, lang) }));
}

// ---------------------------------------------------------------------------
// Case numbers.

const PLACEHOLDERS: { group: StageGroup | "other"; area: "criminal" | "administrative" | "any" | "other"; text: Text3 }[] = [
  { group: "labor_arbitration", area: "any", text: ["例如：京朝劳人仲字〔2026〕第12345号 / 沪劳人仲（2026）办字第456号", "e.g. JingChao Labor Arb. [2026] No. 12345", "例：京朝労人仲字〔2026〕第12345号"] },
  { group: "arbitration", area: "any", text: ["例如：（2026）京仲案字第0890号", "e.g. Case No. CIETAC-2026-0890", "例：（2026）仲案第0890号"] },
  { group: "admin_review", area: "any", text: ["例如：沪府复字（2026）第105号", "e.g. Admin Review No. 2026-105", "例：令和6年審査請求第105号"] },
  { group: "preservation_enforcement", area: "any", text: ["例如：（2026）沪0115执5600号 / 财保120号", "e.g. Case No. 2026-EX-5600", "例：令和6年（ル）第560号"] },
  { group: "retrial", area: "criminal", text: ["例如：（2026）京刑申66号 / 刑再12号", "e.g. Post-Conviction No. 26-066", "例：令和6年（た）第12号"] },
  { group: "retrial", area: "other", text: ["例如：（2026）最高法民申1024号 / 民再88号", "e.g. Retrial Petition No. 26-1024", "例：令和6年（ム）第88号"] },
  { group: "death_penalty_review", area: "any", text: ["例如：（2026）最高法刑核10203040号", "e.g. SPC Death Penalty Review No.", "例：（2026）最高法刑核10203040号"] },
  { group: "third_instance", area: "criminal", text: ["例如：令和6年（あ）第318号", "e.g. No. 26-410 (Certiorari)", "例：令和6年（あ）第318号"] },
  { group: "third_instance", area: "other", text: ["例如：令和6年（受）第318号 / No. 26-410", "e.g. No. 26-410 (U.S. Supreme Court)", "例：令和6年（受）第318号"] },
  { group: "second_instance", area: "criminal", text: ["例如：（2026）沪01刑终108号", "e.g. Docket No. 26-1099 (Cir.)", "例：令和6年（う）第108号"] },
  { group: "second_instance", area: "administrative", text: ["例如：（2026）沪03行终88号", "e.g. Docket No. 26-1420 (Cir.)", "例：令和6年（行コ）第88号"] },
  { group: "second_instance", area: "other", text: ["例如：（2026）沪01民终678号", "e.g. Docket No. 26-1420 (2d Cir.)", "例：令和6年（ネ）第678号"] },
  { group: "other", area: "criminal", text: ["例如：（2026）沪01刑初108号", "e.g. Case No. 1:26-cr-00108", "例：令和6年（わ）第108号"] },
  { group: "other", area: "administrative", text: ["例如：（2026）沪0115行初256号", "e.g. Case No. 1:26-cv-00256", "例：令和6年（行ウ）第256号"] },
  { group: "other", area: "other", text: ["例如：（2026）沪0120民初32146号", "e.g. Case No. 1:26-cv-01234", "例：令和6年（ワ）第12345号"] },
];

/** The case-number field's placeholder for the area and stage: the first row whose group and area match. */
export function caseNumberPlaceholder(area: unknown, stage: unknown, lang: UiLang = getCurrentLang()): string {
  const a = normalizePracticeArea(area);
  const g = normalizeTrialStage(stage, a);
  const groupRows = PLACEHOLDERS.filter((r) => r.group === g);
  const rows = groupRows.length > 0 ? groupRows : PLACEHOLDERS.filter((r) => r.group === "other");
  const row = rows.find((r) => r.area === "any" || r.area === a) ?? rows.find((r) => r.area === "other")!;
  return say(row.text, lang);
}

/** A marker in parentheses, full-width or half-width, spaces allowed inside. */
const inParens = (alternatives: string[]) => new RegExp(`[（(]\\s*(?:${alternatives.join("|")})\\s*[）)]`);

const STAGE_PATTERNS: [RegExp, StageGroup][] = [
  [/劳人仲|劳仲|劳争仲|人仲/, "labor_arbitration"],
  [/民申|行申|刑申|民再|行再|刑再|民抗|刑抗/, "retrial"],
  [inParens(["ム", "再", "た"]), "retrial"],
  [/刑核/, "death_penalty_review"],
  [inParens(["オ", "受", "ツ", "行ツ", "行ヒ", "あ"]), "third_instance"],
  [/民终|行终|刑终|知民终|知行终/, "second_instance"],
  [inParens(["ネ", "行ネ", "レ", "行コ", "う"]), "second_instance"],
  [/执异|执复|执保|财保|行保|\d执\d/, "preservation_enforcement"],
  [inParens(["ヨ", "ル", "ケ", "ヌ", "ヲ"]), "preservation_enforcement"],
  [/仲案|仲裁|贸仲|北仲|深国仲|沪仲/, "arbitration"],
  [/复字|行复|复议/, "admin_review"],
  [/民初|行初|刑初|知民初/, "first_instance"],
  [inParens(["ワ", "ハ", "行ウ", "わ", "ろ"]), "first_instance"],
  [/(?<![A-Za-z])-c[vr]-(?![A-Za-z])/i, "first_instance"],
];

/** The stage a case number names, or null: the first matching pattern in order. */
export function inferTrialStage(caseNumber: unknown): StageGroup | null {
  const n = code(caseNumber);
  if (!n) return null;
  for (const [re, stage] of STAGE_PATTERNS) if (re.test(n)) return stage;
  return null;
}

// ---------------------------------------------------------------------------
// The stage-and-role badge of a case.

const BADGE_STAGES: Partial<Record<string, Text3>> = {
  first_instance: ["一审", "1st Inst.", "第一審"],
  second_instance: ["二审", "Appeal", "控訴審"],
  third_instance: ["三审", "3rd Inst.", "上告審"],
  death_penalty_review: ["死刑复核", "Death Review", "死刑復核"],
  retrial: ["再审", "Retrial", "再審"],
  preservation_enforcement: ["执行", "Enforcement", "執行"],
  labor_arbitration: ["劳动仲裁", "Labor Arb.", "労働仲裁"],
  arbitration: ["商事仲裁", "Arbitration", "商事仲裁"],
  admin_review: ["复议", "Admin Rev.", "不服審査"],
};

const BADGE_ROLES: Record<string, Text3> = {
  plaintiff: ["原告方", "Plaintiff", "原告側"],
  defendant: ["被告方", "Defendant", "被告側"],
  counterclaim_plaintiff: ["反诉原告", "Counterclaim Pl.", "反訴原告"],
  third_party: ["第三人", "3rd Party", "参加人"],
  admin_plaintiff: ["原告方", "Plaintiff", "原告側"],
  admin_defendant: ["行政机关方", "Agency", "行政庁側"],
  appellant_def: ["上诉人(原审被告)", "Def.-Appellant", "控訴人(一審被告)"],
  appellant_pl: ["上诉人(原审原告)", "Pl.-Appellant", "控訴人(一審原告)"],
  appellee_pl: ["被上诉人(原审原告)", "Pl.-Appellee", "被控訴人(一審原告)"],
  appellee_def: ["被上诉人(原审被告)", "Def.-Appellee", "被控訴人(一審被告)"],
  orig_third_party: ["原审第三人", "3rd Party", "原審参加人"],
  final_appellant_def: ["上告人(原审被告)", "Petitioner(Def.)", "上告人(一審被告)"],
  final_appellant_pl: ["上告人(原审原告)", "Petitioner(Pl.)", "上告人(一審原告)"],
  final_appellee_pl: ["被上告人(原审原告)", "Respondent(Pl.)", "被上告人(一審原告)"],
  final_appellee_def: ["被上告人(原审被告)", "Respondent(Def.)", "被上告人(一審被告)"],
  retrial_applicant_def: ["再审申请人(原审被告)", "Retrial App.(Def.)", "再審申立人(元被告)"],
  retrial_applicant_pl: ["再审申请人(原审原告)", "Retrial App.(Pl.)", "再審申立人(元原告)"],
  retrial_respondent_pl: ["再审被申请人(原审原告)", "Retrial Resp.(Pl.)", "再審相手方(元原告)"],
  retrial_respondent_def: ["再审被申请人(原审被告)", "Retrial Resp.(Def.)", "再審相手方(元被告)"],
  enforcement_applicant: ["申请执行人", "Creditor", "債権者"],
  person_subject_to_enforcement: ["被执行人", "Debtor", "債務者"],
  outsider_objector: ["案外异议人", "Objector", "第三者異議"],
  labor_claimant: ["申请人", "Applicant", "申立人"],
  labor_respondent: ["被申请人", "Respondent", "被申立人"],
  labor_counter_claimant: ["反申请申请人", "Counter-Applicant", "反訴申立人"],
  claimant: ["申请人", "Claimant", "申立人"],
  respondent: ["被申请人", "Respondent", "被申立人"],
  arb_counterclaimant: ["反请求人", "Counter-Claimant", "反訴申立人"],
  defender: ["辩方", "Defense", "弁護側"],
  criminal_defendant: ["辩方", "Defense", "弁護側"],
  crim_appellant_defender: ["上诉辩方", "Def.-Appellant", "控訴弁護"],
  crim_appellee_defender: ["原审被告人辩方", "Defense", "被告人弁護"],
  death_review_or_final_defender: ["复核/上告辩方", "Final Defense", "上告弁護"],
  crim_retrial_defender: ["申诉辩方", "Retrial Defense", "再審弁護"],
  victim_rep: ["被害人代理", "Victim Rep.", "被害者代理"],
  victim_private_prosecutor: ["被害人/自诉方", "Victim/Priv. Pros.", "被害者・自訴側"],
  collateral_civil_plaintiff: ["附带民诉原告", "Civil Pl.", "附帯私訴原告"],
  crim_victim_rep: ["被害人代理", "Victim Rep.", "被害者代理"],
  crim_retrial_victim: ["被害人申诉", "Victim Pet.", "被害者代理"],
};

/**
 * The short stage-and-role text shown with a case, or null: none for
 * non-litigation; at first instance the role alone; otherwise stage and role
 * joined by " · ", or whichever of the two exists.
 */
export function caseStageBadge(
  c: Partial<Pick<CaseSummary, "practice_area" | "trial_stage" | "client_party_role" | "client_side">>,
  lang: UiLang = getCurrentLang(),
): string | null {
  if (normalizePracticeArea(c.practice_area ?? "general") === "non_litigation") return null;
  const stage = code(c.trial_stage) || "first_instance";
  const role = code(c.client_party_role);
  const side = code(c.client_side) || "na";
  const roleEntry = role ? own(BADGE_ROLES, role) : side !== "na" ? own(BADGE_ROLES, side) : undefined;
  const roleText = roleEntry ? say(roleEntry, lang) : "";
  if (stage === "first_instance") return roleText || null;
  const stageEntry = own(BADGE_STAGES, stage);
  const stageText = stageEntry ? say(stageEntry, lang) : "";
  return [stageText, roleText].filter(Boolean).join(" · ") || null;
}
