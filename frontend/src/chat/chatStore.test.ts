// The page's one conversation keeper: two drawers on one case share one
// history and never write an older copy over the other's; events reach the
// case whose job they name, also those that came before the start answered;
// a failed start shows in the answer's place.
import { describe, expect, it } from "vitest";
import type { ChatEvent } from "../shared/records";
import type { ChatMessage } from "./chatLogic";
import { ChatSessions, type ChatBackend, type ChatStorage } from "./chatStore";

function harness(stored: Record<string, unknown> = {}) {
  const saved = new Map<string, ChatMessage[] | unknown>(Object.entries(stored));
  const storage: ChatStorage = {
    read: (c) => saved.get(c) ?? null,
    write: (c, m) => void saved.set(c, m),
    clear: (c) => void saved.delete(c),
  };
  let handler: ((e: ChatEvent) => void) | null = null;
  let subscriptions = 0;
  const starts: { req: unknown; resolve: (id: string) => void; reject: (e: unknown) => void }[] = [];
  const cancels: string[] = [];
  const backend: ChatBackend = {
    startCaseChat: (req) => new Promise((resolve, reject) => starts.push({ req, resolve, reject })),
    cancelChat: (jobId) => (cancels.push(jobId), Promise.resolve(null)),
    onChatEvent: (h) => {
      subscriptions++;
      handler = h as (e: ChatEvent) => void;
      return Promise.resolve(() => {
        subscriptions--;
        handler = null;
      });
    },
  };
  let clock = 1000;
  const sessions = new ChatSessions(backend, storage, () => (clock += 10));
  const emit = (job_id: string, event: string, extra: Partial<ChatEvent> = {}) => handler?.({ job_id, case_id: "", event, content: null, reasoning: null, round: null, tool: null, args: null, summary: null, citations: null, tool_traces: null, total_tokens: null, cached_tokens: null, elapsed_ms: null, message: null, deliverable_kind: null, skill_title: null, ...extra } as ChatEvent);
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return { sessions, saved, starts, cancels, emit, tick, subscriptions: () => subscriptions };
}

const opts = { thinking: "disabled", current_doc_id: null, current_page_no: null, deliverable_kind: null, ui_lang: "zh" };

describe("two drawers on one case", () => {
  it("share one conversation, and the stored history holds every exchange", async () => {
    const h = harness({ case_1: [{ id: "u_1", role: "user", content: "旧问题" }] });
    // The main window's drawer and the overlay's embedded one, both connected.
    const offMain = h.sessions.connect();
    const offEmbedded = h.sessions.connect();
    await h.tick();
    expect(h.subscriptions()).toBe(1);

    expect(h.sessions.send("case_1", "第一问", opts)).toBe(true);
    h.starts[0].resolve("job_1");
    await h.tick();
    h.emit("job_1", "done", { content: "第一答" });
    // The other drawer asks next: it sees the first exchange and carries it.
    expect(h.sessions.send("case_1", "第二问", opts)).toBe(true);
    expect((h.starts[1].req as { messages: { content: string }[] }).messages.map((m) => m.content)).toEqual(["旧问题", "第一问", "第一答", "第二问"]);
    h.starts[1].resolve("job_2");
    await h.tick();
    h.emit("job_2", "done", { content: "第二答" });

    const stored = (h.saved.get("case_1") as ChatMessage[]).map((m) => m.content);
    expect(stored).toEqual(["旧问题", "第一问", "第一答", "第二问", "第二答"]);
    offMain();
    expect(h.subscriptions()).toBe(1);
    offEmbedded();
    expect(h.subscriptions()).toBe(0);
  });

  it("refuse a second question while an answer of the case streams, and a clear while it does", async () => {
    const h = harness();
    h.sessions.connect();
    await h.tick();
    expect(h.sessions.send("case_1", "问", opts)).toBe(true);
    expect(h.sessions.send("case_1", "再问", opts)).toBe(false);
    expect(h.sessions.send("case_1", "   ", opts)).toBe(false);
    expect(h.sessions.clear("case_1")).toBe(false);
    expect(h.starts).toHaveLength(1);
  });
});

describe("events", () => {
  it("that came before the start answered are played once its job id is known", async () => {
    const h = harness();
    h.sessions.connect();
    await h.tick();
    h.sessions.send("case_1", "问", opts);
    h.emit("job_1", "delta", { content: "早" });
    h.emit("job_other", "delta", { content: "别人的" });
    h.emit("job_1", "done", { content: "" });
    h.starts[0].resolve("job_1");
    await h.tick();
    const chat = h.sessions.get("case_1");
    expect(chat.streaming).toBe(false);
    expect(chat.messages[1].content).toBe("早");
  });

  it("of a case left behind still land in that case's conversation", async () => {
    const h = harness();
    h.sessions.connect();
    await h.tick();
    h.sessions.send("case_1", "问一", opts);
    h.starts[0].resolve("job_1");
    await h.tick();
    // The lawyer switches to case 2 and asks there while case 1 still streams.
    h.sessions.send("case_2", "问二", opts);
    h.starts[1].resolve("job_2");
    await h.tick();
    h.emit("job_1", "delta", { content: "一的答" });
    h.emit("job_1", "done", {});
    h.emit("job_2", "cancelled");
    expect(h.sessions.get("case_1").messages[1].content).toBe("一的答");
    expect(h.sessions.get("case_2").messages[1].content).toBe("*(Stopped)*");
  });

  it("a stop asks the back end to cancel the running job, also one pressed before the start answered", async () => {
    const h = harness();
    h.sessions.connect();
    await h.tick();
    h.sessions.send("case_1", "问", opts);
    h.sessions.cancel("case_1");
    expect(h.cancels).toEqual([]);
    h.starts[0].resolve("job_9");
    await h.tick();
    expect(h.cancels).toEqual(["job_9"]);
    h.sessions.cancel("case_1");
    expect(h.cancels).toEqual(["job_9", "job_9"]);
  });

  it("a stop pressed before a start that fails is forgotten with it", async () => {
    const h = harness();
    h.sessions.send("case_1", "问", opts);
    h.sessions.cancel("case_1");
    h.starts[0].reject("no");
    await h.tick();
    h.sessions.send("case_1", "再问", opts);
    h.starts[1].resolve("job_2");
    await h.tick();
    expect(h.cancels).toEqual([]);
  });

  it.each(["done", "error", "cancelled"])("an answer's %s is kept however many events came before the start answered", async (end) => {
    const h = harness();
    h.sessions.connect();
    await h.tick();
    h.sessions.send("case_1", "问", opts);
    for (let i = 0; i < 4100; i++) h.emit("job_1", "delta", { content: "x" });
    h.emit("job_1", end, { content: "全文", message: "失败" });
    h.starts[0].resolve("job_1");
    await h.tick();
    expect(h.sessions.get("case_1").streaming).toBe(false);
    expect(h.sessions.send("case_1", "下一问", opts)).toBe(true);
  });
});

it("a failed start shows its text in the answer's place and is stored", async () => {
  const h = harness();
  h.sessions.send("case_1", "问", opts);
  h.starts[0].reject("功能尚未实现: start_case_chat");
  await h.tick();
  const chat = h.sessions.get("case_1");
  expect(chat.streaming).toBe(false);
  expect(chat.messages[1]).toMatchObject({ error: "功能尚未实现: start_case_chat", streaming: false });
  expect(h.saved.get("case_1")).toHaveLength(2);
  expect(h.sessions.clear("case_1")).toBe(true);
  expect(h.saved.has("case_1")).toBe(false);
});
