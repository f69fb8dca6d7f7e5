// The chat drawer's rules: what is stored and sent, how events build the
// answer, the citation markers, the width and the send key.
import { describe, expect, it } from "vitest";
import type { ChatEvent } from "../shared/records";
import {
  applyChatEvent, citeTitle, composerSends, draggedWidth, historyFor, readStoredConversation, shownDrawerWidth, skillTitle,
  splitCitations, toStored, widthButtonTarget, type ChatMessage,
} from "./chatLogic";

const tr = (zh: string) => zh;
const msg = (i: number, extra: Partial<ChatMessage> = {}): ChatMessage => ({ id: `m${i}`, role: i % 2 ? "assistant" : "user", content: `text ${i}`, ...extra });
const ev = (event: string, extra: Partial<ChatEvent> = {}) =>
  ({ event, content: null, reasoning: null, round: null, tool: null, args: null, summary: null, citations: null, tool_traces: null, total_tokens: null, cached_tokens: null, elapsed_ms: null, message: null, deliverable_kind: null, skill_title: null, ...extra }) as ChatEvent;
const streaming: ChatMessage = { id: "a_2", role: "assistant", content: "", streaming: true, toolTraces: [] };

describe("the stored conversation", () => {
  it.each([
    ["no list", { a: 1 }, 0],
    ["a text", "not json", 0],
    ["null", null, 0],
    ["a list with one good and two bad entries", [msg(0), 7, { id: "x", role: "system", content: "" }], 1],
  ])("%s reads as %i messages", (_n, stored, count) => expect(readStoredConversation(stored)).toHaveLength(count));

  it("reads every message back as not streaming", () => {
    expect(readStoredConversation([{ ...msg(1), streaming: true }])[0].streaming).toBe(false);
  });

  it("writes 41 messages back as their last 40, none streaming", () => {
    const all = Array.from({ length: 41 }, (_, i) => msg(i, { streaming: i === 40 }));
    const stored = toStored(all);
    expect(stored).toHaveLength(40);
    expect(stored[0].id).toBe("m1");
    expect(stored.every((m) => m.streaming === false)).toBe(true);
  });
});

describe("the history a question carries", () => {
  it("is the last 16 of the usable earlier messages plus the question", () => {
    // 20 earlier messages, one failed and one blank: 18 usable, the last 16 sent.
    const earlier = Array.from({ length: 20 }, (_, i) => msg(i, i === 5 ? { error: "boom" } : i === 9 ? { content: "  " } : {}));
    const sent = historyFor(earlier, "新问题");
    expect(sent).toHaveLength(17);
    const usable = earlier.filter((_, i) => i !== 5 && i !== 9);
    expect(sent.slice(0, 16).map((m) => m.content)).toEqual(usable.slice(-16).map((m) => m.content));
    expect(sent[16]).toEqual({ role: "user", content: "新问题" });
  });
});

describe("chat events on the streamed answer", () => {
  const run = (events: ChatEvent[], from: ChatMessage = streaming) => events.reduce((m, e) => applyChatEvent(m, e).message, from);

  it("two calls of one tool and one result complete the second call", () => {
    const m = run([ev("tool_call", { tool: "search_evidence", round: 1 }), ev("tool_call", { tool: "search_evidence", round: 2 }), ev("tool_result", { tool: "search_evidence", summary: "3 hits" })]);
    expect(m.toolTraces!.map((t) => t.summary)).toEqual(["...", "3 hits"]);
    expect(run([ev("tool_call", { tool: "x" }), ev("tool_result", { tool: "x" })]).toolTraces![0]).toEqual({ round: 1, tool: "x", args: "", summary: "OK" });
  });

  it.each([
    ["a done with empty content keeps the streamed content", [ev("delta", { content: "合同" }), ev("delta", { content: "金额" }), ev("done", { content: "", total_tokens: 30 })], "合同金额", undefined],
    ["a done with content replaces it", [ev("delta", { content: "草稿" }), ev("done", { content: "终稿" })], "终稿", undefined],
    ["a cancel on an empty answer leaves exactly the stop mark", [ev("cancelled")], "*(Stopped)*", undefined],
    ["a cancel after text adds the mark after an empty line", [ev("delta", { content: "一半" }), ev("cancelled")], "一半\n\n*(Stopped)*", undefined],
    ["an error without a message", [ev("error")], "", "Error"],
    ["an error with its message", [ev("error", { message: "已停止生成" })], "", "已停止生成"],
    ["an unknown event changes nothing", [ev("info", { content: "x" })], "", undefined],
  ])("%s", (_n, events, content, error) => {
    const m = run(events as ChatEvent[]);
    expect(m.content).toBe(content);
    expect(m.error).toBe(error);
  });

  it("a done takes citations, traces and usage and ends the stream", () => {
    const out = applyChatEvent(streaming, ev("done", { content: "答", reasoning: "想", citations: [{ doc_id: "d1", doc_title: "借条", page_no: 2, label: "已阅读" }], tool_traces: [{ round: 1, tool: "read_page", args: "{}", summary: "ok" }], total_tokens: 1234, cached_tokens: 2, elapsed_ms: 900 }));
    expect(out.ended).toBe(true);
    expect(out.message).toMatchObject({ streaming: false, reasoning: "想", citations: [{ doc_id: "d1", doc_title: "借条", page_no: 2 }], totalTokens: 1234, cachedTokens: 2, elapsedMs: 900 });
    expect(out.message.toolTraces).toHaveLength(1);
  });

  it("a skill activation names the skill and keeps earlier values it does not give", () => {
    const out = applyChatEvent({ ...streaming, skillTitle: "旧" }, ev("skill_activated", { deliverable_kind: "complaint" }));
    expect(out.skill).toBe("complaint");
    expect(out.message).toMatchObject({ deliverableKind: "complaint", skillTitle: "旧" });
    expect(skillTitle("complaint", "criminal", tr)).toBe("刑事控告状");
    expect(skillTitle("complaint", "civil", tr)).toBe("民事起诉状");
    expect(skillTitle("evidence_catalog", "non_litigation", tr)).toBe("尽职调查资料目录");
  });
});

it("a done's citations are read as stored ones: no empty document id, a page of at least 1", () => {
  const out = applyChatEvent(streaming, ev("done", { citations: [{ doc_id: "", doc_title: "空", page_no: 2, label: "" }, { doc_id: "d1", doc_title: "借条", page_no: 0, label: "" }, { doc_id: "d2", doc_title: "合同", page_no: 3.7, label: "" }] }));
  expect(out.message.citations).toEqual([{ doc_id: "d1", doc_title: "借条", page_no: 1 }, { doc_id: "d2", doc_title: "合同", page_no: 3 }]);
});

describe("citation markers", () => {
  it.each([
    ["[[cite:doc_1|3|合同 P3]]", { docId: "doc_1", pageNo: 3, label: "合同 P3", title: "合同" }],
    ["[[cite:doc_1\\|3\\|合同 P3]]", { docId: "doc_1", pageNo: 3, label: "合同 P3", title: "合同" }],
    ["[[cite:doc_2:12:借条 p12]]", { docId: "doc_2", pageNo: 12, label: "借条 p12", title: "借条" }],
    ["[[cite:d|1|P1]]", { docId: "d", pageNo: 1, label: "P1", title: "P1" }],
    ["[[cite:d|999999|P1]]", { docId: "d", pageNo: 999999, label: "P1", title: "P1" }],
  ])("%s", (text, want) => expect(splitCitations(text)).toEqual([{ kind: "cite", ...want }]));

  it.each([
    ["a page of seven digits", "[[cite:d|1234567|P1]]"],
    ["a document id over 128 characters", `[[cite:${"d".repeat(129)}|1|P1]]`],
    ["a label over 200 characters", `[[cite:d|1|${"甲".repeat(201)}]]`],
    ["thousands of unclosed markers", "[[cite:a|1|".repeat(3000)],
  ])("%s is plain text", (_n, text) => expect(splitCitations(text)).toEqual([{ kind: "text", text }]));

  it("keeps the text around markers and leaves text without one alone", () => {
    expect(splitCitations("见[[cite:a|2|甲 P2]]与[[cite:b|4|乙]]。").map((p) => (p.kind === "text" ? p.text : `<${p.docId}:${p.pageNo}>`))).toEqual(["见", "<a:2>", "与", "<b:4>", "。"]);
    expect(splitCitations("[[cite:bad]] 没有页码")).toEqual([{ kind: "text", text: "[[cite:bad]] 没有页码" }]);
    expect(citeTitle("Contract P7")).toBe("Contract");
  });
});

describe("the drawer's width", () => {
  it.each([
    ["a wide container keeps the chosen width", 430, 1400, 1440, 430],
    ["a 900 px container shows 800 as 540", 800, 900, 1440, 540],
    ["a narrow container shows the chosen width", 800, 300, 1440, 800],
    ["never below 320", 200, 1400, 1440, 320],
  ])("%s", (_n, chosen, container, win, shown) => expect(shownDrawerWidth(chosen, container, win)).toBe(shown));

  it.each([
    ["dragging left widens up to the container's limit", 430, 1000, 700, 1400, 1440, 730],
    ["dragging far left stops at 820", 430, 1000, 0, 1400, 1440, 820],
    ["dragging right narrows to 320", 430, 1000, 1400, 1400, 1440, 320],
    ["a narrow container limits by 56 % of the window", 430, 1000, 500, 400, 1000, 560],
  ])("%s", (_n, start, from, to, container, win, want) => expect(draggedWidth(start, from, to, container, win)).toBe(want));

  it.each([
    [430, 1400, 620],
    [560, 1400, 430],
    [430, 900, 540],
  ])("the width button at %i in %i sets %i", (shown, container, want) => expect(widthButtonTarget(shown, container, 1440)).toBe(want));
});

describe("the send key", () => {
  const key = (extra: Partial<Parameters<typeof composerSends>[0]>) => ({ key: "Enter", shiftKey: false, ctrlKey: false, metaKey: false, ...extra });
  it.each([
    ["enter", key({}), true],
    ["enter", key({ shiftKey: true }), false],
    ["enter", key({ isComposing: true }), false],
    ["enter", key({ keyCode: 229 }), false],
    ["enter", key({ key: "a" }), false],
    ["mod_enter", key({}), false],
    ["mod_enter", key({ ctrlKey: true }), true],
    ["mod_enter", key({ metaKey: true }), true],
    ["mod_enter", key({ ctrlKey: true, isComposing: true }), false],
  ] as const)("%s with %j sends: %s", (mode, e, want) => expect(composerSends(e, mode)).toBe(want));
});
