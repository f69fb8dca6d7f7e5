// The live transcript of a hearing or meeting as plain data and rules: how
// each event of the live worker changes the speakers and lines, the role
// choices a mode offers, giving a speaker or a single line a role, merging
// two speakers, and the case's hotwords as the lawyer types them.
import type { CasePerson } from "../shared/records";

export type SessionMode = "court" | "meeting";

export interface LiveSpeaker {
  id: string;
  clusterIndex: number;
  roleCategory: string;
  displayLabel: string;
}

export interface BasisRef {
  docId: string;
  docTitle: string;
  pageNo: number;
  exhibitTag?: string;
  highlightTerm: string | null;
}

export interface LiveUtterance {
  id: string;
  speakerId: string;
  offsetSec: number;
  wallClock: string;
  text: string;
  starred: boolean;
  responseSuggestion: { text: string; basisRefs: BasisRef[] } | null;
  overrideRole?: string;
  overrideLabel?: string;
}

export interface Transcript {
  speakers: LiveSpeaker[];
  utterances: LiveUtterance[];
  /** Set while the lines are the layout preview's samples. */
  preview: boolean;
}

export const EMPTY_TRANSCRIPT: Transcript = { speakers: [], utterances: [], preview: false };
export const UNASSIGNED = "unassigned";

/** What the event handler needs of the moment: the overlay's elapsed seconds, the clock and randomness. */
export interface EventContext {
  elapsedSec: number;
  nowMs: number;
  /** The local time of day, "HH:MM:SS". */
  timeOfDay: string;
  random: () => number;
}

export interface LiveOutcome {
  transcript: Transcript;
  /** A new worker message (a text), its clearing (null), or no change (undefined). */
  workerMessage?: string | null;
  /** The end of the transcript should come into view. */
  scroll: boolean;
  /** The worker ended on its own: the session is to be stopped, so the
   * microphone and the recording do not run on without a transcript. */
  stopSession?: boolean;
}

/** The back end's message for a worker whose output ended without a stop. */
export const WORKER_EXITED_TEXT = "本地语音工作进程已退出";

/** The worker message to show once `next` arrives over `shown`: the exit
 * that follows the worker's own account of a failure (an engine that died,
 * input it could not read) keeps that account in front, since it says why.
 * Any other message (a notice about the model endpoint, say) gives way. */
export function workerMessageAfter(shown: string | null, next: string | null): string | null {
  if (next !== WORKER_EXITED_TEXT || !shown) return next;
  if (shown.endsWith(WORKER_EXITED_TEXT)) return shown;
  return shown.startsWith("本地语音引擎") || shown.startsWith("语音") ? `${shown}；${next}` : next;
}

type Payload = Record<string, unknown>;
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** Five random base-36 characters. */
function randomSuffix(random: () => number): string {
  let s = "";
  for (let i = 0; i < 5; i++) s += Math.floor(random() * 36).toString(36);
  return s;
}

/** The cluster index a speaker id implies: the number its digits form, else 1. */
export function clusterFromId(id: string): number {
  const digits = id.replace(/\D/g, "");
  const n = digits === "" ? NaN : Number(digits);
  return Number.isFinite(n) ? n : 1;
}

function normaliseRefs(v: unknown): BasisRef[] {
  if (!Array.isArray(v)) return [];
  const out: BasisRef[] = [];
  for (const r of v) {
    if (typeof r !== "object" || r === null) continue;
    const o = r as Payload;
    const docId = str(o.docId) ?? str(o.doc_id);
    if (!docId) continue;
    const page = num(o.pageNo) ?? num(o.page_no);
    const ref: BasisRef = {
      docId,
      docTitle: str(o.docTitle) || str(o.doc_title) || "在卷证据",
      pageNo: page !== null && page >= 1 ? Math.floor(page) : 1,
      highlightTerm: str(o.highlightTerm) ?? str(o.highlight_term) ?? null,
    };
    const tag = str(o.exhibitTag) ?? str(o.exhibit_tag);
    if (tag) ref.exhibitTag = tag;
    out.push(ref);
  }
  return out;
}

/** How one "court-live-event" changes the transcript. */
export function applyLiveEvent(t: Transcript, payload: unknown, ctx: EventContext): LiveOutcome {
  const same: LiveOutcome = { transcript: t, scroll: false };
  if (typeof payload !== "object" || payload === null) return same;
  const e = payload as Payload;
  switch (e.event) {
    case "ready":
      return { ...same, workerMessage: null };
    case "error": {
      const m = str(e.message);
      if (!m) return same;
      return m === WORKER_EXITED_TEXT ? { ...same, workerMessage: m, stopSession: true } : { ...same, workerMessage: m };
    }
    case "speakers_merged": {
      const from = str(e.from_speaker_id);
      const into = str(e.into_speaker_id);
      if (!from || !into || from === into) return same;
      const label = str(e.label);
      const role = str(e.role_category);
      const speakers = t.speakers
        .filter((s) => s.id !== from)
        .map((s) => (s.id === into && label ? { ...s, displayLabel: label, roleCategory: role ?? s.roleCategory } : s));
      const utterances = t.utterances.map((u) => (u.speakerId === from ? { ...u, speakerId: into } : u));
      return { transcript: { ...t, speakers, utterances }, scroll: false };
    }
    case "utterance": {
      const text = (str(e.text) ?? "").trim();
      if (text === "") return same;
      const base = t.preview ? EMPTY_TRANSCRIPT : t;
      const id = str(e.utterance_id) || `utt_${ctx.nowMs}_${randomSuffix(ctx.random)}`;
      const speakerId = str(e.speaker_id) || "spk_1";
      const cluster = num(e.cluster_index) ?? clusterFromId(speakerId);
      const wallClock = str(e.wall_clock) || ctx.timeOfDay;
      const offset = ctx.elapsedSec > 0 ? ctx.elapsedSec : Math.max(0, Math.round(num(e.offset_sec) ?? 0));
      const speakers = base.speakers.some((s) => s.id === speakerId)
        ? base.speakers
        : [...base.speakers, { id: speakerId, clusterIndex: cluster, roleCategory: UNASSIGNED, displayLabel: `声纹 #${cluster}` }];
      const known = base.utterances.some((u) => u.id === id);
      const utterances = known ? base.utterances : [...base.utterances, { id, speakerId, offsetSec: offset, wallClock, text, starred: false, responseSuggestion: null }];
      if (known && !t.preview) return same;
      return { transcript: { speakers, utterances, preview: false }, scroll: !known };
    }
    case "utterance_enriched": {
      const id = str(e.utterance_id);
      const i = id ? t.utterances.findIndex((u) => u.id === id) : -1;
      if (i < 0) return same;
      const u = { ...t.utterances[i] };
      const corrected = (str(e.corrected_text) ?? "").trim();
      if (corrected !== "") u.text = corrected;
      let scroll = false;
      const sug = e.response_suggestion;
      if (typeof sug === "object" && sug !== null) {
        const s = sug as Payload;
        const text = (str(s.text) ?? "").trim();
        if (text !== "") {
          u.responseSuggestion = { text, basisRefs: normaliseRefs(s.basisRefs ?? s.basis_refs) };
          scroll = true;
        }
      }
      const utterances = t.utterances.slice();
      utterances[i] = u;
      return { transcript: { ...t, utterances }, scroll };
    }
    default:
      return same;
  }
}

// ---------------------------------------------------------------------------
// Roles.

export interface RoleChoice {
  roleCategory: string;
  label: string;
}

type Tr = (zh: string, en: string, ja: string) => string;
type PersonLike = Pick<CasePerson, "name" | "is_our_client" | "person_role">;

/** The role choices offered in `mode`, from the case's persons, the lawyer's name and the practice area. */
export function rolePalette(mode: SessionMode, persons: readonly PersonLike[], lawyerName: string, practiceArea: string, tr: Tr): RoleChoice[] {
  const clients = persons.filter((p) => p.is_our_client);
  if (mode === "meeting") {
    const lawyer = lawyerName.trim();
    const out: RoleChoice[] = [
      { roleCategory: "our_side", label: lawyer ? tr(`承办律师·${lawyer}`, `Counsel (${lawyer})`, `担当弁護士·${lawyer}`) : tr("承办律师", "Counsel", "担当弁護士") },
    ];
    const first = clients.slice(0, 3);
    if (first.length === 0) out.push({ roleCategory: "client_party", label: tr("委托人", "Client", "依頼人") });
    for (const c of first) out.push({ roleCategory: "client_party", label: tr(`委托人·${c.name}`, `Client (${c.name})`, `依頼人·${c.name}`) });
    out.push({ roleCategory: "companion", label: tr("家属/随行", "Family / Companion", "家族・同行者") });
    out.push({ roleCategory: "third_party", label: tr("其他与会人", "Other Attendee", "その他の出席者") });
    return out;
  }
  const out: RoleChoice[] = [{ roleCategory: "judge", label: tr("审判人员", "Judge", "裁判官") }];
  if (practiceArea === "criminal") out.push({ roleCategory: "prosecutor", label: tr("公诉人", "Prosecutor", "検察官") });
  const ours = clients[0];
  out.push({ roleCategory: "our_side", label: ours ? tr(`我方·${ours.name}`, `Our Side (${ours.name})`, `当方·${ours.name}`) : tr("我方", "Our Side", "当方") });
  const others = persons.filter((p) => !p.is_our_client && !["judge", "court", "excluded"].includes(p.person_role ?? "")).slice(0, 3);
  if (others.length === 0) out.push({ roleCategory: "other_side", label: tr("对方", "Opposing", "相手方") });
  others.forEach((p, i) => {
    const n = others.length >= 2 ? String(i + 1) : "";
    out.push({ roleCategory: "other_side", label: tr(`他方${n}·${p.name}`, `Opposing (${p.name})`, `相手方${n}·${p.name}`) });
  });
  out.push({ roleCategory: "third_party", label: tr("第三人/证人", "3rd Party / Witness", "第三者・証人") });
  return out;
}

/** The speakers still needing a role: unassigned, with at least one line without a role of its own. */
export function speakersNeedingRole(t: Transcript): LiveSpeaker[] {
  return t.speakers.filter((s) => s.roleCategory === UNASSIGNED && t.utterances.some((u) => u.speakerId === s.id && !u.overrideRole));
}

/** A line's label: its own, else its speaker's, else none. */
export function lineLabel(t: Transcript, u: LiveUtterance): string | null {
  return u.overrideLabel || t.speakers.find((s) => s.id === u.speakerId)?.displayLabel || null;
}

/** A line's role: its own, else its speaker's, else unassigned. */
export function lineRole(t: Transcript, u: LiveUtterance): string {
  return u.overrideRole || t.speakers.find((s) => s.id === u.speakerId)?.roleCategory || UNASSIGNED;
}

const moveLines = (us: LiveUtterance[], from: string, into: string) =>
  us.map((u) => (u.speakerId === from ? { ...u, speakerId: into, overrideRole: undefined, overrideLabel: undefined } : u));

/** A role call the back end should hear about: set_court_live_speaker_role. */
export interface SpeakerRoleCall {
  speakerId: string;
  roleCategory: string;
  label: string;
}

/** A reassignment call: reassign_court_utterance_speaker. */
export interface ReassignCall {
  utteranceId: string;
  targetSpeakerId: string;
  roleCategory: string;
  label: string;
}

/**
 * Gives speaker `id` a role choice: a speaker already holding that role and
 * label takes all its lines (and `id` goes), else `id` takes the role.
 */
export function assignSpeakerRole(t: Transcript, id: string, choice: RoleChoice): { transcript: Transcript; call: SpeakerRoleCall } {
  const call = { speakerId: id, roleCategory: choice.roleCategory, label: choice.label };
  const holder = t.speakers.find((s) => s.id !== id && s.roleCategory === choice.roleCategory && s.displayLabel === choice.label);
  if (holder) {
    return { transcript: { ...t, speakers: t.speakers.filter((s) => s.id !== id), utterances: moveLines(t.utterances, id, holder.id) }, call };
  }
  return { transcript: { ...t, speakers: t.speakers.map((s) => (s.id === id ? { ...s, roleCategory: choice.roleCategory, displayLabel: choice.label } : s)) }, call };
}

/** Merges speaker `from` into `into`: every line moves with its own role cleared, one reassignment per line. */
export function mergeSpeakers(t: Transcript, from: string, into: string): { transcript: Transcript; calls: ReassignCall[] } {
  const target = t.speakers.find((s) => s.id === into);
  if (!target || from === into) return { transcript: t, calls: [] };
  const calls = t.utterances.filter((u) => u.speakerId === from).map((u) => ({ utteranceId: u.id, targetSpeakerId: into, roleCategory: target.roleCategory, label: target.displayLabel }));
  return { transcript: { ...t, speakers: t.speakers.filter((s) => s.id !== from), utterances: moveLines(t.utterances, from, into) }, calls };
}

/** A choice for one line: a role, or another (unassigned) speaker to move it to. */
export type LineChoice = { kind: "role"; choice: RoleChoice } | { kind: "speaker"; speakerId: string };

/** Gives one line a role or moves it to a speaker, as the line's role menu does. */
export function assignLine(t: Transcript, utteranceId: string, pick: LineChoice): { transcript: Transcript; call: ReassignCall | null } {
  const line = t.utterances.find((u) => u.id === utteranceId);
  if (!line) return { transcript: t, call: null };
  const own = t.speakers.find((s) => s.id === line.speakerId);
  const target =
    pick.kind === "speaker"
      ? t.speakers.find((s) => s.id === pick.speakerId) ?? null
      : t.speakers.find((s) => s.roleCategory === pick.choice.roleCategory && s.displayLabel === pick.choice.label) ?? null;
  const role = target ? target.roleCategory : pick.kind === "role" ? pick.choice.roleCategory : UNASSIGNED;
  const label = target ? target.displayLabel : pick.kind === "role" ? pick.choice.label : "";
  const linesOfOwn = t.utterances.filter((u) => u.speakerId === line.speakerId).length;
  if (target) {
    const utterances = t.utterances.map((u) => (u.id === utteranceId ? { ...u, speakerId: target.id, overrideRole: undefined, overrideLabel: undefined } : u));
    const dropOwn = own && own.roleCategory === UNASSIGNED && own.id !== target.id && linesOfOwn === 1;
    const speakers = dropOwn ? t.speakers.filter((s) => s.id !== own.id) : t.speakers;
    return { transcript: { ...t, speakers, utterances }, call: { utteranceId, targetSpeakerId: target.id, roleCategory: role, label } };
  }
  if (own && own.roleCategory === UNASSIGNED && linesOfOwn === 1) {
    const speakers = t.speakers.map((s) => (s.id === own.id ? { ...s, roleCategory: role, displayLabel: label } : s));
    return { transcript: { ...t, speakers }, call: { utteranceId, targetSpeakerId: "", roleCategory: role, label } };
  }
  const utterances = t.utterances.map((u) => (u.id === utteranceId ? { ...u, overrideRole: role, overrideLabel: label } : u));
  return { transcript: { ...t, utterances }, call: { utteranceId, targetSpeakerId: "", roleCategory: role, label } };
}

/** Flips a line's key-point star. */
export function toggleStar(t: Transcript, utteranceId: string): Transcript {
  return { ...t, utterances: t.utterances.map((u) => (u.id === utteranceId ? { ...u, starred: !u.starred } : u)) };
}

// ---------------------------------------------------------------------------
// Hotwords.

const HOTWORD_SPLIT = /[,，、;；\r\n]+/;

/** The pieces of a typed input: split at commas, enumeration commas, semicolons and line breaks, trimmed, 1 to 48 characters. */
export function splitHotwords(input: string): string[] {
  return input
    .split(HOTWORD_SPLIT)
    .map((p) => p.trim())
    .filter((p) => [...p].length >= 1 && [...p].length <= 48);
}

/** The custom list with the input's new pieces appended (a word equal but for letter case counts as present); null when the input adds nothing to send. */
export function addHotwords(custom: readonly string[], input: string): string[] | null {
  const pieces = splitHotwords(input);
  if (pieces.length === 0) return null;
  const out = [...custom];
  for (const p of pieces) if (!out.some((w) => w.toLowerCase() === p.toLowerCase())) out.push(p);
  return out;
}

/** The words to send when `word` is removed (exact match). */
export function removeHotword(custom: readonly string[], word: string): string[] {
  return custom.filter((w) => w !== word);
}

/** The microphone level bar's width in per cent: level × 900, rounded, within 8..100. */
export function levelBarPercent(level: number): number {
  return Math.min(100, Math.max(8, Math.round(level * 900)));
}
