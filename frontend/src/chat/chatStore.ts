// The one keeper of every case's conversation, shared by every chat drawer on
// the page (the main window's and the one the court overlay embeds). Each
// drawer reads its case's conversation from here and sends through here, so
// two drawers showing the same case see the same messages and never write
// their own older copy over the other's stored history. The chat events are
// followed once for the page, however many drawers are mounted, and each
// event goes to the case whose job it belongs to, so an answer that streams
// while the lawyer switched cases still lands in its own conversation.
import { backend as realBackend, subscribeWhileMounted } from "../shared/client";
import { prefs } from "../shared/prefs";
import type { ChatEvent, StartChatRequest } from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";
import { applyChatEvent, historyFor, newExchange, readStoredConversation, toStored, type ChatMessage } from "./chatLogic";

export interface CaseChat {
  messages: readonly ChatMessage[];
  /** Set while an answer of this case streams. */
  streaming: boolean;
  /** The running job, once its start answered. */
  jobId: string | null;
  /** The answer being streamed. */
  answerId: string | null;
}

export type ChatBackend = Pick<typeof realBackend, "startCaseChat" | "cancelChat" | "onChatEvent">;

export interface ChatStorage {
  read(caseId: string): unknown;
  write(caseId: string, messages: ChatMessage[]): void;
  clear(caseId: string): void;
}

const pageStorage: ChatStorage = {
  read: (caseId) => prefs.chatHistory(caseId),
  write: (caseId, messages) => prefs.setChatHistory(caseId, messages),
  clear: (caseId) => prefs.clearChatHistory(caseId),
};

/** What a question sends beside its history. */
export type SendOptions = Omit<StartChatRequest, "case_id" | "messages">;

/** Events kept while a start has not answered yet, at most (an answer's end is always kept). */
const EARLY_EVENTS = 4000;
const ENDS = new Set(["done", "error", "cancelled"]);

export class ChatSessions {
  private chats = new Map<string, CaseChat>();
  private listeners = new Set<() => void>();
  private connections = 0;
  private stop: (() => void) | null = null;
  private pendingStarts = 0;
  private early: ChatEvent[] = [];
  /** Answers whose stop was pressed before their start answered. */
  private stopAsked = new Set<string>();

  constructor(
    private readonly backend: ChatBackend,
    private readonly storage: ChatStorage = pageStorage,
    private readonly now: () => number = () => Date.now(),
  ) {}

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The conversation of `caseId`, read from storage the first time it is asked for. */
  readonly get = (caseId: string): CaseChat => {
    let c = this.chats.get(caseId);
    if (!c) {
      c = { messages: readStoredConversation(this.storage.read(caseId)), streaming: false, jobId: null, answerId: null };
      this.chats.set(caseId, c);
    }
    return c;
  };

  /** Follows the chat events while at least one drawer is connected; returns the disconnect. */
  connect(): () => void {
    this.connections++;
    if (this.connections === 1) this.stop = subscribeWhileMounted(() => this.backend.onChatEvent((e) => this.handle(e)));
    let done = false;
    return () => {
      if (done) return;
      done = true;
      this.connections--;
      if (this.connections === 0) {
        this.stop?.();
        this.stop = null;
      }
    };
  }

  private set(caseId: string, next: CaseChat, store: boolean): void {
    this.chats.set(caseId, next);
    if (store) this.storage.write(caseId, toStored(next.messages));
    this.listeners.forEach((l) => l());
  }

  /**
   * Asks `question` in `caseId`; false when nothing was sent (blank, or an
   * answer of this case still streams). A failed start becomes the answer's
   * error.
   */
  send(caseId: string, question: string, options: SendOptions): boolean {
    const text = question.trim();
    const chat = this.get(caseId);
    if (text === "" || chat.streaming) return false;
    const history = historyFor(chat.messages, text);
    const [q, a] = newExchange(text, this.now());
    this.set(caseId, { messages: [...chat.messages, q, a], streaming: true, jobId: null, answerId: a.id }, false);
    this.pendingStarts++;
    this.backend.startCaseChat({ case_id: caseId, messages: history, ...options }).then(
      (jobId) => {
        this.pendingStarts--;
        const now = this.get(caseId);
        if (this.stopAsked.delete(a.id)) this.backend.cancelChat(jobId).catch(() => undefined);
        if (now.answerId === a.id) {
          this.set(caseId, { ...now, jobId }, false);
          // Events of this job that came before its start answered.
          const mine = this.early.filter((e) => e.job_id === jobId);
          this.early = this.early.filter((e) => e.job_id !== jobId);
          mine.forEach((e) => this.handle(e));
        }
        if (this.pendingStarts === 0) this.early = [];
      },
      (e) => {
        this.pendingStarts--;
        this.stopAsked.delete(a.id);
        if (this.pendingStarts === 0) this.early = [];
        const now = this.get(caseId);
        if (now.answerId !== a.id) return;
        const messages = now.messages.map((m) => (m.id === a.id ? { ...m, streaming: false, error: failureText(e) } : m));
        this.set(caseId, { messages, streaming: false, jobId: null, answerId: null }, true);
      },
    );
    return true;
  }

  /** Asks the back end to stop the running answer of `caseId`; it ends when the job says so. */
  cancel(caseId: string): void {
    const chat = this.get(caseId);
    if (chat.jobId) this.backend.cancelChat(chat.jobId).catch(() => undefined);
    // Not started yet: the stop is sent once the job's id is known.
    else if (chat.streaming && chat.answerId) this.stopAsked.add(chat.answerId);
  }

  /** Empties the conversation of `caseId` and removes its stored copy; refused while it streams. */
  clear(caseId: string): boolean {
    const chat = this.get(caseId);
    if (chat.streaming) return false;
    this.chats.set(caseId, { messages: [], streaming: false, jobId: null, answerId: null });
    this.storage.clear(caseId);
    this.listeners.forEach((l) => l());
    return true;
  }

  /** Listeners told about a drafting skill an answer activated: case id and kind. */
  private skillListeners = new Set<(caseId: string, kind: string) => void>();
  onSkill(listener: (caseId: string, kind: string) => void): () => void {
    this.skillListeners.add(listener);
    return () => this.skillListeners.delete(listener);
  }

  /** One chat event: it changes the answer of the case whose job it names, if any. */
  handle(e: ChatEvent): void {
    for (const [caseId, chat] of this.chats) {
      if (!chat.streaming || chat.jobId === null || chat.jobId !== e.job_id) continue;
      const i = chat.messages.findIndex((m) => m.id === chat.answerId);
      if (i < 0) return;
      const out = applyChatEvent(chat.messages[i], e);
      const messages = chat.messages.slice();
      messages[i] = out.message;
      if (out.ended) this.set(caseId, { messages, streaming: false, jobId: null, answerId: null }, true);
      else this.set(caseId, { ...chat, messages }, false);
      if (out.skill) this.skillListeners.forEach((l) => l(caseId, out.skill!));
      return;
    }
    // A job whose start has not answered yet: kept until it does.
    if (this.pendingStarts > 0 && (this.early.length < EARLY_EVENTS || ENDS.has(e.event))) this.early.push(e);
  }
}

/** The page's one conversation keeper. */
export const chatSessions = new ChatSessions(realBackend);
