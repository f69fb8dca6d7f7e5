// The overview's rules as plain functions: which practice area, trial stage
// and appellation the case shows, how persons fall into the party columns,
// what a trial-stage change sends, and the ledgers' filters, money, places
// and held documents. The view binds them to React.
import type { EvidenceRef } from "../shared/bus";
import { formatCents } from "../shared/format";
import type { CasePerson, CaseSummary, DocumentSummary } from "../shared/records";
import { clientPartyRoleOptions, normalizePracticeArea, normalizeTrialStage, type ClientRoleOption, type PracticeArea } from "../shared/vocab/legal";
import type { UiLang } from "../shared/prefs";
import { firmOf, type CasePlace, type CaseProfile } from "./profile";

/** The fields of the case the view reads: the shell's record, else the overview's summary. */
export type CaseFields = Pick<CaseSummary, "practice_area" | "trial_stage" | "trial_stage_source" | "client_party_role" | "client_side">;

export function caseValue<K extends keyof CaseFields>(shell: Partial<CaseFields> | null | undefined, summary: Partial<CaseFields> | null | undefined, key: K): string {
  const a = shell?.[key];
  if (typeof a === "string") return a;
  const b = summary?.[key];
  return typeof b === "string" ? b : "";
}

/** The profile's practice area, else the case's, else "general". */
export function effectivePracticeArea(profileArea: string | null | undefined, caseArea: string): PracticeArea {
  const p = (profileArea ?? "").trim();
  if (p) return normalizePracticeArea(p);
  return normalizePracticeArea(caseArea.trim() || "general");
}

/** The stage shown: the trial system's canonical stage, else the case's; and whether it was set by hand. */
export function effectiveTrialStage(profile: CaseProfile | null, caseStage: string, caseSource: string, area: PracticeArea) {
  const ts = profile?.profile.trial_system ?? null;
  const canonical = ts?.canonical_trial_stage.trim() ?? "";
  const stage = normalizeTrialStage(canonical || caseStage, area);
  const src = caseSource.trim() || ts?.trial_stage_source.trim() || "";
  return { stage, source: src === "manual" ? ("manual" as const) : ("auto" as const) };
}

/** Our party's appellation among the options: by the stored role id, else by side, else "na". */
export function ourAppellation(options: readonly ClientRoleOption[], clientPartyRole: string, clientSide: string): ClientRoleOption {
  const na = options.find((o) => o.id === "na") ?? { id: "na", label: "", clientSide: "na" };
  const role = clientPartyRole.trim();
  const byId = role ? options.find((o) => o.id === role) : undefined;
  if (byId) return byId;
  if (clientSide && clientSide !== "na") {
    const bySide = options.find((o) => o.id !== "na" && o.clientSide === clientSide);
    if (bySide) return bySide;
  }
  return na;
}

/** What a trial-stage apply sends: the appellation's id ("" for "na" or unknown) and its side ("na" when unknown). */
export function trialStageArgs(area: PracticeArea, stage: string, appellationId: string, lang: UiLang) {
  const opt = clientPartyRoleOptions(area, stage, lang).find((o) => o.id === appellationId);
  return {
    clientPartyRole: !opt || opt.id === "na" ? "" : opt.id,
    clientSide: opt ? opt.clientSide : "na",
  };
}

/** The appellation kept when the stage changes: the current one if the new stage offers it, else "na". */
export function appellationForStage(area: PracticeArea, stage: string, currentId: string, lang: UiLang): string {
  return clientPartyRoleOptions(area, stage, lang).some((o) => o.id === currentId) ? currentId : "na";
}

// Documents whose agents are parties to the deal, not counsel.
const NON_COUNSEL_DOC_TYPES = new Set(["contract", "chat_record", "financial_flow", "forensic_report"]);
const THIRD_ROLES = new Set(["third_party", "legal_rep", "guarantor", "witness"]);

export interface PartyGroups {
  plaintiffs: CasePerson[];
  defendants: CasePerson[];
  counsel: CasePerson[];
  thirds: CasePerson[];
}

/** The three columns' persons; other roles show only in the directory. */
export function partyGroups(
  persons: readonly CasePerson[],
  area: PracticeArea,
  agentFirms: Record<string, string>,
  documents: readonly Pick<DocumentSummary, "doc_id" | "doc_type">[],
): PartyGroups {
  const typeOf = new Map(documents.map((d) => [d.doc_id, d.doc_type ?? ""]));
  const g: PartyGroups = { plaintiffs: [], defendants: [], counsel: [], thirds: [] };
  for (const p of persons) {
    const role = p.person_role ?? "";
    if (role === "plaintiff") g.plaintiffs.push(p);
    else if (role === "defendant") g.defendants.push(p);
    else if (role === "agent") {
      const firstType = p.first_seen_doc_id ? (typeOf.get(p.first_seen_doc_id) ?? "") : "";
      if (p.role_locked || area === "non_litigation" || firmOf(agentFirms, p.name) !== null || !NON_COUNSEL_DOC_TYPES.has(firstType)) g.counsel.push(p);
    } else if (THIRD_ROLES.has(role)) g.thirds.push(p);
  }
  return g;
}

/** The counterclaim suffix of a name. */
export function counterclaimSuffix(role: string | null | undefined, tr: (zh: string, en: string, ja: string) => string): string {
  if (role === "counterclaim_plaintiff") return tr("（反诉原告）", " (Counterclaim Plaintiff)", "（反訴原告）");
  if (role === "counterclaim_defendant") return tr("（反诉被告）", " (Counterclaim Defendant)", "（反訴被告）");
  return "";
}

/** One page to preview: the document's title from the list (else empty), page 1 by default. */
export function previewRef(documents: readonly Pick<DocumentSummary, "doc_id" | "doc_title">[], docId: string, page?: number | null, quote?: string | null): EvidenceRef {
  return {
    doc_id: docId,
    doc_title: documents.find((d) => d.doc_id === docId)?.doc_title ?? "",
    page_no: page && page > 0 ? page : 1,
    quote: quote ?? "",
  };
}

// ---------------------------------------------------------------------------
// Ledgers and the entity directory.

/** "¥" and the amount in cents with two decimals and zh-CN grouping. */
export function money(cents: number): string {
  return `¥${formatCents(cents)}`;
}

/** The places shown and counted: court places are left out of a non-litigation matter. */
export function shownPlaces(places: readonly CasePlace[], area: PracticeArea): CasePlace[] {
  return area === "non_litigation" ? places.filter((p) => p.category !== "court") : [...places];
}

export const PLACE_CATEGORIES = {
  court: { label: ["审理法院", "Court", "審理裁判所"], chip: "indigo" },
  address: { label: ["当事人住所地", "Domicile", "当事者の住所地"], chip: "emerald" },
  event_place: { label: ["事实发生地", "Event Location", "事実発生地"], chip: "amber" },
  other: { label: ["关联地点", "Related Place", "関連地点"], chip: "slate" },
} as const satisfies Record<string, { label: readonly [string, string, string]; chip: string }>;

export function placeCategory(category: string): (typeof PLACE_CATEGORIES)[keyof typeof PLACE_CATEGORIES] {
  return Object.prototype.hasOwnProperty.call(PLACE_CATEGORIES, category)
    ? PLACE_CATEGORIES[category as keyof typeof PLACE_CATEGORIES]
    : PLACE_CATEGORIES.other;
}

/** The persons matching the directory filter (trimmed, lower-cased), in the order received. */
export function filterPersons(persons: readonly CasePerson[], filter: string): CasePerson[] {
  const q = filter.trim().toLowerCase();
  if (!q) return [...persons];
  return persons.filter((p) =>
    [p.name, p.id_card_or_code, p.contact_info, p.first_seen_doc_title].some((f) => typeof f === "string" && f.toLowerCase().includes(q)),
  );
}

export const DIRECTORY_PAGE = 120;
/** The directory's search field shows only beyond this many persons. */
export const DIRECTORY_SEARCH_FROM = 12;

/** A document whose new entities the back end held back for the lawyer to decide. */
export function isHeld(d: Pick<DocumentSummary, "entity_scope_status" | "pending_entity_count">): boolean {
  const s = d.entity_scope_status || "auto";
  return s === "auto" && d.pending_entity_count > 0;
}

/** The held entities' count and up to six of their names, with how many more there are. */
export function heldPreview(d: Pick<DocumentSummary, "pending_entity_count" | "pending_entity_preview">) {
  const n = d.pending_entity_count > 0 ? d.pending_entity_count : d.pending_entity_preview.length;
  return { count: n, names: d.pending_entity_preview.slice(0, 6), more: n > 6 ? n - 6 : 0 };
}

export function manuallyScoped(documents: readonly DocumentSummary[]) {
  const list = documents.filter((d) => d.entity_scope_status === "approved" || d.entity_scope_status === "excluded");
  return { list, approved: list.filter((d) => d.entity_scope_status === "approved").length, excluded: list.filter((d) => d.entity_scope_status === "excluded").length };
}

/** Whether a rename would change anything: a new, non-blank name that differs from the old one. */
export function renameTarget(oldName: string, field: string): string | null {
  const next = field.trim();
  return next && next !== oldName ? next : null;
}

/** The first `n` characters of a title and "… " when there is one (for the source column). */
export function shortTitle(title: string | null | undefined, n: number): string {
  const t = title ?? "";
  if (!t) return "";
  return `${Array.from(t).slice(0, n).join("")}… `;
}

/** Whether the case record handed in disagrees with the overview's summary on the fields the back end may fill in. */
export function summaryDiffers(
  shell: Partial<Pick<CaseSummary, "id" | "case_number" | "trial_stage" | "practice_area">> | null | undefined,
  summary: Pick<CaseSummary, "id" | "case_number" | "trial_stage" | "practice_area">,
): boolean {
  if (!shell || shell.id !== summary.id) return false;
  const t = (v: unknown) => (v == null ? "" : String(v));
  return (["case_number", "trial_stage", "practice_area"] as const).some((k) => t(shell[k]) !== t(summary[k]));
}

// The words the profile's rules put before a tag (where an amount was
// claimed, awarded or found, a member of the bench): shown in the interface
// language; any other prefix is the documents' own text and shown as it is.
const TAG_PREFIXES: Record<string, readonly [string, string]> = {
  诉请: ["Claimed", "請求"],
  判决: ["Awarded", "判決"],
  "诉请·判决": ["Claimed · Awarded", "請求・判決"],
  查明: ["Found", "認定"],
  约定: ["Agreed", "約定"],
  流水: ["Ledger", "取引明細"],
  审判长: ["Presiding Judge", "裁判長"],
  审判员: ["Judge", "裁判官"],
  代理审判员: ["Acting Judge", "代理裁判官"],
  人民陪审员: ["People's Assessor", "人民陪審員"],
  陪审员: ["Assessor", "陪審員"],
  法官助理: ["Judge's Assistant", "裁判官補佐"],
  书记员: ["Clerk", "書記官"],
  承办法官: ["Judge in Charge", "担当裁判官"],
  承办人: ["Officer in Charge", "担当者"],
  执行员: ["Enforcement Officer", "執行官"],
  首席仲裁员: ["Presiding Arbitrator", "首席仲裁人"],
  仲裁员: ["Arbitrator", "仲裁人"],
};

/** A tag's prefix in the interface language (zh: as the profile gives it). */
export function tagPrefixLabel(prefix: string, lang: UiLang): string {
  if (lang === "zh" || !Object.prototype.hasOwnProperty.call(TAG_PREFIXES, prefix)) return prefix;
  return TAG_PREFIXES[prefix][lang === "en" ? 0 : 1];
}
