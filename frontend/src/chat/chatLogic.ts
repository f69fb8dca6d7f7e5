// The chat drawer's rules as plain functions: the stored conversation, the
// history a question carries, how each chat event changes the streamed
// answer, the citation markers inside an answer, the drawer's width, the send
// key, the drafting skills' titles and the tool labels.
import type { ChatEvent } from "../shared/records";
import { normalizePracticeArea } from "../shared/vocab/legal";

export interface ChatTrace {
  round: number;
  tool: string;
  args: string;
  /** "..." while the call is still running. */
  summary: string;
}

export interface ChatCitationRef {
  doc_id: string;
  doc_title: string;
  page_no: number;
}

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  reasoning?: string;
  toolTraces?: ChatTrace[];
  citations?: ChatCitationRef[];
  totalTokens?: number;
  cachedTokens?: number;
  elapsedMs?: number;
  streaming?: boolean;
  error?: string;
  deliverableKind?: string;
  skillTitle?: string;
}

/** How many messages a case keeps in local storage, and how many earlier ones a question carries. */
export const STORED_MESSAGES = 40;
export const SENT_HISTORY = 16;
export const RUNNING_SUMMARY = "...";
export const STOPPED_MARK = "*(Stopped)*";

const isText = (v: unknown): v is string => typeof v === "string";
const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function readTrace(v: unknown): ChatTrace | null {
  if (typeof v !== "object" || v === null) return null;
  const t = v as Record<string, unknown>;
  if (!isText(t.tool)) return null;
  return { round: isNum(t.round) ? t.round : 1, tool: t.tool, args: isText(t.args) ? t.args : "", summary: isText(t.summary) ? t.summary : "" };
}

function readCitation(v: unknown): ChatCitationRef | null {
  if (typeof v !== "object" || v === null) return null;
  const c = v as Record<string, unknown>;
  if (!isText(c.doc_id) || c.doc_id === "") return null;
  return { doc_id: c.doc_id, doc_title: isText(c.doc_title) ? c.doc_title : "", page_no: isNum(c.page_no) && c.page_no >= 1 ? Math.floor(c.page_no) : 1 };
}

/**
 * One stored entry as a message, or null when it is none: the stored text is
 * the page's own, but another version or a hand edit may have left anything
 * there. A message read back never streams.
 */
export function readStoredMessage(v: unknown): ChatMessage | null {
  if (typeof v !== "object" || v === null) return null;
  const m = v as Record<string, unknown>;
  if (!isText(m.id) || (m.role !== "user" && m.role !== "assistant") || !isText(m.content)) return null;
  const out: ChatMessage = { id: m.id, role: m.role, content: m.content, streaming: false };
  if (isText(m.reasoning)) out.reasoning = m.reasoning;
  if (Array.isArray(m.toolTraces)) out.toolTraces = m.toolTraces.map(readTrace).filter((t): t is ChatTrace => t !== null);
  if (Array.isArray(m.citations)) out.citations = m.citations.map(readCitation).filter((c): c is ChatCitationRef => c !== null);
  if (isNum(m.totalTokens)) out.totalTokens = m.totalTokens;
  if (isNum(m.cachedTokens)) out.cachedTokens = m.cachedTokens;
  if (isNum(m.elapsedMs)) out.elapsedMs = m.elapsedMs;
  if (isText(m.error)) out.error = m.error;
  if (isText(m.deliverableKind)) out.deliverableKind = m.deliverableKind;
  if (isText(m.skillTitle)) out.skillTitle = m.skillTitle;
  return out;
}

/** A stored list as a conversation: anything but a list reads as empty; entries that are no message are left out. */
export function readStoredConversation(stored: unknown): ChatMessage[] {
  if (!Array.isArray(stored)) return [];
  return stored.map(readStoredMessage).filter((m): m is ChatMessage => m !== null);
}

/** What a conversation is stored as: its last 40 messages, none streaming. */
export function toStored(messages: readonly ChatMessage[]): ChatMessage[] {
  return messages.slice(-STORED_MESSAGES).map((m) => ({ ...m, streaming: false }));
}

/** The messages a question sends: the last 16 earlier ones without an error and with content, then the question. */
export function historyFor(messages: readonly ChatMessage[], question: string): { role: string; content: string }[] {
  const usable = messages.filter((m) => !m.error && m.content.trim() !== "");
  return [...usable.slice(-SENT_HISTORY).map((m) => ({ role: m.role, content: m.content })), { role: "user", content: question }];
}

/** The question and its empty streaming answer, ids from one clock reading. */
export function newExchange(question: string, nowMs: number): [ChatMessage, ChatMessage] {
  return [
    { id: `u_${nowMs}`, role: "user", content: question },
    { id: `a_${nowMs + 1}`, role: "assistant", content: "", streaming: true, toolTraces: [] },
  ];
}

export interface EventOutcome {
  message: ChatMessage;
  /** The answer stopped streaming with this event. */
  ended: boolean;
  /** A drafting skill the event activated, when any. */
  skill: string | null;
}

/** How one chat event of the running job changes the streamed answer. */
export function applyChatEvent(m: ChatMessage, e: Pick<ChatEvent, "event" | "content" | "reasoning" | "round" | "tool" | "args" | "summary" | "citations" | "tool_traces" | "total_tokens" | "cached_tokens" | "elapsed_ms" | "message" | "deliverable_kind" | "skill_title">): EventOutcome {
  const same = { message: m, ended: false, skill: null };
  switch (e.event) {
    case "skill_activated":
      return {
        message: { ...m, deliverableKind: e.deliverable_kind ?? m.deliverableKind, skillTitle: e.skill_title ?? m.skillTitle },
        ended: false,
        skill: e.deliverable_kind ?? null,
      };
    case "delta":
      return isText(e.content) ? { ...same, message: { ...m, content: m.content + e.content } } : same;
    case "reasoning_delta":
      return isText(e.content) ? { ...same, message: { ...m, reasoning: (m.reasoning ?? "") + e.content } } : same;
    case "tool_call":
      if (!e.tool) return same;
      return { ...same, message: { ...m, toolTraces: [...(m.toolTraces ?? []), { round: e.round ?? 1, tool: e.tool, args: e.args ?? "", summary: RUNNING_SUMMARY }] } };
    case "tool_result": {
      if (!e.tool) return same;
      const traces = [...(m.toolTraces ?? [])];
      for (let i = traces.length - 1; i >= 0; i--) {
        if (traces[i].tool === e.tool && traces[i].summary === RUNNING_SUMMARY) {
          traces[i] = { ...traces[i], summary: e.summary ? e.summary : "OK" };
          break;
        }
      }
      return { ...same, message: { ...m, toolTraces: traces } };
    }
    case "done": {
      const next: ChatMessage = { ...m, streaming: false };
      if (e.content) next.content = e.content;
      if (e.reasoning) next.reasoning = e.reasoning;
      // Read as stored ones are: no empty document id, a page of at least 1.
      if (e.citations) next.citations = e.citations.map(readCitation).filter((c): c is ChatCitationRef => c !== null);
      if (e.tool_traces) next.toolTraces = e.tool_traces.map((t) => ({ round: t.round, tool: t.tool, args: t.args, summary: t.summary }));
      if (isNum(e.total_tokens)) next.totalTokens = e.total_tokens;
      if (isNum(e.cached_tokens)) next.cachedTokens = e.cached_tokens;
      if (isNum(e.elapsed_ms)) next.elapsedMs = e.elapsed_ms;
      return { message: next, ended: true, skill: null };
    }
    case "error":
      return { message: { ...m, streaming: false, error: e.message ? e.message : "Error" }, ended: true, skill: null };
    case "cancelled":
      return { message: { ...m, streaming: false, content: m.content ? `${m.content}\n\n${STOPPED_MARK}` : STOPPED_MARK }, ended: true, skill: null };
    default:
      return same;
  }
}

// ---------------------------------------------------------------------------
// Citation markers: [[cite:<doc>|<page>|<label>]], the separator also "\|" or ":".
// Each part has a bound, so a long answer full of unclosed markers is scanned
// in linear time, and a page number stays a safe integer.

const CITE = /\[\[cite:([^|:\]\\]{1,128})(?:\\\||\||:)(\d{1,6})(?:\\\||\||:)([^\]]{1,200})\]\]/g;

export type CitePiece = { kind: "text"; text: string } | { kind: "cite"; docId: string; pageNo: number; label: string; title: string };

/** The title a marker's preview shows: its label without a trailing " P<digits>", or the whole label when that leaves nothing. */
export function citeTitle(label: string): string {
  const t = label.replace(/ P\d+$/i, "");
  return t.trim() === "" ? label : t;
}

/** A text cut into its plain pieces and its citation markers; text without a marker is one piece. */
export function splitCitations(text: string): CitePiece[] {
  if (!text.includes("[[cite:")) return [{ kind: "text", text }];
  const out: CitePiece[] = [];
  let last = 0;
  for (const m of text.matchAll(CITE)) {
    const at = m.index ?? 0;
    if (at > last) out.push({ kind: "text", text: text.slice(last, at) });
    const page = Number(m[2]);
    out.push({ kind: "cite", docId: m[1], pageNo: Number.isFinite(page) && page >= 1 ? page : 1, label: m[3], title: citeTitle(m[3]) });
    last = at + m[0].length;
  }
  if (last < text.length) out.push({ kind: "text", text: text.slice(last) });
  return out;
}

// ---------------------------------------------------------------------------
// Width.

export const WIDTH_MIN = 320;
export const WIDTH_MAX = 820;
export const WIDTH_DEFAULT = 430;
export const WIDTH_WIDE = 620;
export const WIDTH_SKILL = 580;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The largest width the drawer may take in its container (or, in a narrow one, by the window). */
export function maxDrawerWidth(containerWidth: number, windowWidth: number): number {
  if (containerWidth > 440) return clamp(containerWidth - 360, WIDTH_MIN, WIDTH_MAX);
  return clamp(Math.round(windowWidth * 0.56), WIDTH_MIN, WIDTH_MAX);
}

/** The width shown for the chosen one. */
export function shownDrawerWidth(chosen: number, containerWidth: number, windowWidth: number): number {
  if (containerWidth > 440) return clamp(chosen, WIDTH_MIN, maxDrawerWidth(containerWidth, windowWidth));
  return chosen;
}

/** The chosen width while the left edge is dragged from `startX` to `x`. */
export function draggedWidth(startWidth: number, startX: number, x: number, containerWidth: number, windowWidth: number): number {
  return clamp(startWidth + (startX - x), WIDTH_MIN, maxDrawerWidth(containerWidth, windowWidth));
}

/** What the width button sets: back to standard when wide, else 620 or the largest allowed. */
export function widthButtonTarget(shown: number, containerWidth: number, windowWidth: number): number {
  if (shown >= 540) return WIDTH_DEFAULT;
  return Math.min(WIDTH_WIDE, maxDrawerWidth(containerWidth, windowWidth));
}

// ---------------------------------------------------------------------------
// The send key.

export type SendKey = "enter" | "mod_enter";

/** Whether a key-down in the composer sends the question; an input method's keys never do. */
export function composerSends(e: { key: string; shiftKey: boolean; ctrlKey: boolean; metaKey: boolean; isComposing?: boolean; keyCode?: number }, mode: SendKey): boolean {
  if (e.isComposing || e.keyCode === 229 || e.key !== "Enter") return false;
  if (mode === "enter") return !e.shiftKey && !e.ctrlKey && !e.metaKey;
  return e.ctrlKey || e.metaKey;
}

// ---------------------------------------------------------------------------
// Labels.

type Triple = readonly [string, string, string];

export const TOOL_LABELS: Record<string, Triple> = {
  search_evidence: ["全文检索", "Evidence Search", "全文検索"],
  get_document_page: ["精读原页", "Read Page", "原頁を精読"],
  get_case_timeline: ["事实时间线", "Timeline", "事実の時系列"],
  query_transactions: ["资金流水", "Transactions", "資金の流れ"],
  query_stamps: ["印章核查", "Stamp Check", "印章の確認"],
  list_persons: ["主体名录", "Parties", "当事者一覧"],
  list_pending_verifications: ["风险项排查", "Risk Items", "リスク項目の点検"],
  list_case_anomalies: ["矛盾核查", "Contradictions", "矛盾の点検"],
  activate_legal_writing_skill: ["内置文书技能", "Legal Drafting Skill", "内蔵の文書作成スキル"],
};

/** A tool's label, or the tool's own name when it has none. */
export function toolLabel(tool: string, tr: (zh: string, en: string, ja: string) => string): string {
  const l = TOOL_LABELS[tool];
  return l ? tr(...l) : tool;
}

const SKILL_TITLES: Record<string, Partial<Record<string, Triple>> & { other: Triple }> = {
  complaint: {
    administrative: ["行政起诉状", "Administrative Complaint", "行政訴訟の訴状"],
    criminal: ["刑事控告状", "Criminal Complaint", "刑事告訴状"],
    other: ["民事起诉状", "Statement of Claim", "民事訴状"],
  },
  defense: {
    criminal: ["刑事答辩意见书", "Criminal Defense Submission", "刑事弁護意見書"],
    administrative: ["行政答辩状", "Administrative Defense", "行政訴訟の答弁書"],
    other: ["民事答辩状", "Statement of Defense", "民事答弁書"],
  },
  evidence_catalog: { non_litigation: ["尽职调查资料目录", "Due Diligence Document Index", "デューデリジェンス資料目録"], other: ["证据目录", "Schedule of Evidence", "証拠目録"] },
  cross_exam: { criminal: ["刑事质证与排非意见", "Criminal Evidence & Exclusion Brief", "刑事の証拠意見と違法証拠排除意見"], other: ["质证意见", "Cross-Examination & Evidence Objections", "証拠に対する意見"] },
  attorney_opinion: { criminal: ["刑事辩护词", "Criminal Defense Brief", "刑事弁論要旨"], other: ["代理词", "Counsel's Written Submissions", "代理人意見書"] },
  trial_outline: { criminal: ["刑事庭审辩护提纲", "Criminal Trial Defense Outline", "刑事公判の弁護要綱"], other: ["庭审提纲", "Trial & Examination Outline", "審理要綱"] },
  lawyer_letter: { other: ["律师函", "Formal Demand Letter", "弁護士通知書"] },
  legal_opinion: { other: ["专项法律意见书", "Legal Opinion Memorandum", "法律意見書"] },
};

/** The document title of a drafting skill in a case of `practiceArea`; null for an unknown kind. */
export function skillTitle(kind: string, practiceArea: unknown, tr: (zh: string, en: string, ja: string) => string): string | null {
  const row = SKILL_TITLES[kind];
  if (!row) return null;
  return tr(...(row[normalizePracticeArea(practiceArea)] ?? row.other));
}

/** A whole number with thousands separators (1,234). */
export function groupDigits(n: number): string {
  return Math.round(n).toLocaleString("en-US");
}
