// The rules of the new-case and edit-case forms as plain functions over one
// form value: the default security level, the name taken from a chosen
// folder, how choosing an area, a stage, an appellation or typing a case
// number moves the other fields, and what a submitted form sends. The
// dialogs only render a form and call these.
import type { UiLang } from "../shared/prefs";
import type { CaseSummary } from "../shared/records";
import { getCurrentLang, pickText } from "../shared/currentLang";
import {
  clientPartyRoleOptions, inferTrialStage, normalizePracticeArea, normalizeTrialStage, trialStageOptions,
  type PracticeArea, type StageGroup,
} from "../shared/vocab/legal";

export const SECURITY_LEVELS = ["saas", "byok", "local_only", "on_premise"] as const;
export type SecurityLevel = (typeof SECURITY_LEVELS)[number];

export interface CaseForm {
  name: string;
  caseNumber: string;
  securityLevel: string;
  practiceArea: PracticeArea;
  trialStage: StageGroup;
  stageSource: "auto" | "manual";
  /** The chosen appellation's id, "na" when none. */
  role: string;
  clientSide: string;
  sourceDir: string;
  groupName: string;
}

/** What a form hands to the root's create or update. */
export interface CaseSubmission {
  name: string;
  caseNumber: string | null;
  securityLevel: string;
  practiceArea: PracticeArea;
  clientSide: string;
  /** Null on a new case without a folder; on an edit always a text (empty unbinds). */
  sourceDir: string | null;
  /** Null on a new case without a group; on an edit always a text (empty ungroups). */
  groupName: string | null;
  trialStage: string;
  trialStageSource: "auto" | "manual";
  clientPartyRole: string;
}

/** "byok" when the active profile is a BYOK one holding its key; otherwise "saas". */
export function defaultSecurityLevel(
  settings: { active_profile_id?: string | null; profiles?: readonly { id: string; mode?: string; has_api_key?: boolean }[] } | null | undefined,
): SecurityLevel {
  const active = settings?.profiles?.find((p) => p.id === settings.active_profile_id);
  return active && active.mode === "byok" && active.has_api_key ? "byok" : "saas";
}

const PRODUCT_SUFFIX = "_kestrelmound";

/**
 * The case name a chosen folder suggests: its last component (trailing
 * slashes and backslashes removed) without a trailing "_kESTRELmOUND" in any
 * letter case.
 */
export function nameFromFolder(path: string): string {
  const trimmed = path.trim().replace(/[\\/]+$/, "");
  const last = trimmed.split(/[\\/]/).pop() ?? "";
  return last.toLowerCase().endsWith(PRODUCT_SUFFIX) ? last.slice(0, last.length - PRODUCT_SUFFIX.length).trim() : last.trim();
}

/** A fresh new-case form. */
export function newCaseForm(securityLevel: string, groupName: string): CaseForm {
  return {
    name: "",
    caseNumber: "",
    securityLevel,
    practiceArea: "general",
    trialStage: "first_instance",
    stageSource: "auto",
    role: "na",
    clientSide: "na",
    sourceDir: "",
    groupName,
  };
}

/** Whether `role` is one of the appellations the area offers at the stage ("na" included where any are offered). */
export function roleOffered(area: PracticeArea, stage: StageGroup, role: string, lang: UiLang = getCurrentLang()): boolean {
  return clientPartyRoleOptions(area, stage, lang).some((o) => o.id === role);
}

/** Whether the area's stage menu offers `stage`. */
export function stageOffered(area: PracticeArea, stage: StageGroup, lang: UiLang = getCurrentLang()): boolean {
  return trialStageOptions(area, lang).some((o) => o.id === stage);
}

const keepRole = (f: CaseForm, lang: UiLang): CaseForm =>
  roleOffered(f.practiceArea, f.trialStage, f.role, lang) ? f : { ...f, role: "na", clientSide: "na" };

/** The edit form of a stored case. */
export function editCaseForm(c: CaseSummary, lang: UiLang = getCurrentLang()): CaseForm {
  const area = normalizePracticeArea(c.practice_area);
  const stage = normalizeTrialStage(c.trial_stage, area);
  const storedSide = (c.client_side ?? "").trim() || "na";
  const options = clientPartyRoleOptions(area, stage, lang);
  const stored = (c.client_party_role ?? "").trim();
  let role = "na";
  if (stored && options.some((o) => o.id === stored)) role = stored;
  else if (storedSide !== "na") role = options.find((o) => o.id !== "na" && o.clientSide === storedSide)?.id ?? "na";
  return {
    name: c.name,
    caseNumber: c.case_number ?? "",
    securityLevel: c.security_level || "byok",
    practiceArea: area,
    trialStage: stage,
    stageSource: c.trial_stage_source === "manual" ? "manual" : "auto",
    role,
    clientSide: storedSide,
    sourceDir: c.source_dir ?? "",
    groupName: c.group_name ?? "",
  };
}

/**
 * A practice area chosen: the stage stays when the area offers it, else first
 * instance; an appellation the area and stage do not offer goes back to "na".
 * In the new-case form (`criminalLocks`), a criminal case on a public level
 * ("byok", "saas") moves to "local_only".
 */
export function withArea(f: CaseForm, area: PracticeArea, criminalLocks: boolean, lang: UiLang = getCurrentLang()): CaseForm {
  const stage = stageOffered(area, f.trialStage, lang) ? f.trialStage : "first_instance";
  const level = criminalLocks && area === "criminal" && (f.securityLevel === "byok" || f.securityLevel === "saas") ? "local_only" : f.securityLevel;
  return keepRole({ ...f, practiceArea: area, trialStage: stage, securityLevel: level }, lang);
}

/** A stage button pressed: that stage, chosen by hand. */
export function withStage(f: CaseForm, stage: StageGroup, lang: UiLang = getCurrentLang()): CaseForm {
  return keepRole({ ...f, trialStage: stage, stageSource: "manual" }, lang);
}

/**
 * Back to automatic detection. The new-case form also returns to first
 * instance (`resetStage`); the edit form keeps the stage it has.
 */
export function withAutoStage(f: CaseForm, resetStage: boolean, lang: UiLang = getCurrentLang()): CaseForm {
  if (!resetStage) return { ...f, stageSource: "auto" };
  return keepRole({ ...f, stageSource: "auto", trialStage: "first_instance" }, lang);
}

/** An appellation pressed: its role and the client side it carries. */
export function withRole(f: CaseForm, role: string, lang: UiLang = getCurrentLang()): CaseForm {
  const o = clientPartyRoleOptions(f.practiceArea, f.trialStage, lang).find((r) => r.id === role);
  return o ? { ...f, role: o.id, clientSide: o.clientSide } : f;
}

/**
 * The case number typed. With `infer` (the new-case form), while the stage is
 * detected automatically, a stage the number names and the area offers is
 * taken (the source stays automatic).
 */
export function withCaseNumber(f: CaseForm, caseNumber: string, infer: boolean, lang: UiLang = getCurrentLang()): CaseForm {
  const next = { ...f, caseNumber };
  if (!infer || f.stageSource !== "auto" || f.practiceArea === "non_litigation") return next;
  const stage = inferTrialStage(caseNumber);
  if (!stage || !stageOffered(f.practiceArea, stage, lang)) return next;
  return keepRole({ ...next, trialStage: stage }, lang);
}

/** A folder chosen: the field holds it, and a blank name takes the folder's. */
export function withFolder(f: CaseForm, path: string): CaseForm {
  return { ...f, sourceDir: path, name: f.name.trim() === "" ? nameFromFolder(path) : f.name };
}

/** A group chip pressed: that group, or none when it was already the value. */
export function withGroupChip(f: CaseForm, group: string): CaseForm {
  return { ...f, groupName: f.groupName.trim() === group ? "" : group };
}

/** The message a blank name shows on submit; null when the form may be sent. */
export function nameProblem(f: CaseForm, lang: UiLang = getCurrentLang()): string | null {
  if (f.name.trim() !== "") return null;
  return f.practiceArea === "non_litigation"
    ? pickText(lang, "请先填写项目 / 事项名称", "Enter a project or matter name first", "先にプロジェクト・案件名を入力してください")
    : pickText(lang, "请先填写案件名称", "Enter a case name first", "先に案件名を入力してください");
}

const orNone = (v: string) => (v.trim() === "" ? null : v.trim());

/**
 * What the form sends. Non-litigation has its own stage, no side and no
 * appellation; otherwise the side is the chosen appellation's (the held side
 * when it is not offered) and "na" sends no appellation. A new case sends
 * none for a blank folder or group; an edit sends both as texts, since an
 * empty one unbinds the folder or ungroups the case.
 */
export function submission(f: CaseForm, kind: "new" | "edit", lang: UiLang = getCurrentLang()): CaseSubmission {
  const nonLit = f.practiceArea === "non_litigation";
  const option = clientPartyRoleOptions(f.practiceArea, f.trialStage, lang).find((o) => o.id === f.role);
  return {
    name: f.name.trim(),
    caseNumber: orNone(f.caseNumber),
    securityLevel: f.securityLevel,
    practiceArea: f.practiceArea,
    clientSide: nonLit ? "na" : (option?.clientSide ?? f.clientSide),
    sourceDir: kind === "edit" ? f.sourceDir.trim() : orNone(f.sourceDir),
    groupName: kind === "edit" ? f.groupName.trim() : orNone(f.groupName),
    trialStage: nonLit ? "non_litigation" : f.trialStage,
    trialStageSource: f.stageSource,
    clientPartyRole: nonLit || f.role === "na" ? "" : f.role,
  };
}
