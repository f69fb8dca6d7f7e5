// @vitest-environment jsdom
// The chat drawer as the lawyer uses it, over a scripted conversation keeper:
// a citation marker in a table cell opens its page, a drafting skill shows its
// badge and widens the drawer, the send key follows the choice, and a
// local-only case that cannot reach a model cannot send.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bus, EVENT_PREVIEW_EVIDENCE } from "../shared/bus";
import { installFakeBridge } from "../shared/fakeBridge";
import { decodeLenient } from "../shared/records/decode";
import { CaseSummaryRec, SettingsViewRec, type ChatEvent } from "../shared/records";
import { ChatDrawer } from "./ChatDrawer";
import { ChatSessions } from "./chatStore";
import { testPage, type TestPage } from "../shared/testPage";

// The Markdown renderer, counting what it is asked to render.
const rendered: string[] = [];
vi.mock("../shared/Markdown", async (real) => {
  const m = await real<typeof import("../shared/Markdown")>();
  return { Markdown: (p: Parameters<typeof m.Markdown>[0]) => (rendered.push(p.text), m.Markdown(p)) };
});

let page: TestPage;
let host: HTMLDivElement;
let emitChat: ((e: ChatEvent) => void) | null;
let started: unknown[];

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("km_ui_lang_v1", "zh");
  installFakeBridge();
  page = testPage();
  host = page.host;
  started = [];
  emitChat = null;
});
afterEach(() => page.unmount());

const settle = () => act(async () => { for (let i = 0; i < 10; i++) await Promise.resolve(); });
const ready = decodeLenient(SettingsViewRec, { chat_send_key: "enter", active_profile_id: "p", profiles: [{ id: "p", name: "Local", network_scope: "loopback", requires_api_key: false, llm_model: "m" }] });
const caseOf = (o: Record<string, unknown>) => decodeLenient(CaseSummaryRec, { id: "case_1", name: "案", practice_area: "civil", security_level: "byok", ...o });

function sessions(stored: unknown[] = []) {
  return new ChatSessions(
    {
      startCaseChat: (req) => (started.push(req), Promise.resolve("job_1")),
      cancelChat: () => Promise.resolve(null),
      onChatEvent: (h) => ((emitChat = h as (e: ChatEvent) => void), Promise.resolve(() => undefined)),
    },
    { read: () => stored, write: () => undefined, clear: () => undefined },
  );
}

async function mount(props: { activeCase: ReturnType<typeof caseOf>; settings?: typeof ready | null; stored?: unknown[] }) {
  const s = sessions(props.stored);
  await page.render(
    <ChatDrawer open activeCase={props.activeCase} settings={props.settings === undefined ? ready : props.settings} currentDocId="d9" currentPageNo={4} onOpenSettings={() => undefined} sessions={s} />,
  );
  await settle();
  return s;
}
const input = () => host.querySelector<HTMLTextAreaElement>("#km-chat-input")!;
async function type(text: string) {
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    setter.call(input(), text);
    input().dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const key = (init: KeyboardEventInit) => act(async () => void input().dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));

describe("the chat drawer", () => {
  it("turns a citation marker in a table cell into a button that opens its page", async () => {
    const seen: unknown[] = [];
    const off = bus.on(EVENT_PREVIEW_EVIDENCE, (e) => seen.push(e));
    await mount({ activeCase: caseOf({}), stored: [{ id: "a_1", role: "assistant", content: "| 证据 | 页 |\n|---|---|\n| [[cite:doc_1\\|3\\|合同 P3]] | 3 |" }] });
    const button = host.querySelector<HTMLButtonElement>("td [data-cite-marker='doc_1']");
    expect(button?.textContent).toBe("合同 P3");
    await act(async () => button!.click());
    off();
    expect(seen).toEqual([{ caseId: "case_1", refs: [{ doc_id: "doc_1", doc_title: "合同", page_no: 3, quote: "" }], initialIndex: 0 }]);
  });

  it("sends with Enter, breaks the line with Shift+Enter, and carries the open page", async () => {
    await mount({ activeCase: caseOf({}) });
    await type("借款金额？");
    await key({ key: "Enter", shiftKey: true });
    expect(started).toEqual([]);
    await key({ key: "Enter", isComposing: true });
    expect(started).toEqual([]);
    await key({ key: "Enter" });
    await settle();
    expect(started).toHaveLength(1);
    expect(started[0]).toMatchObject({ case_id: "case_1", messages: [{ role: "user", content: "借款金额？" }], thinking: "disabled", current_doc_id: "d9", current_page_no: 4, deliverable_kind: null });
    expect(host.querySelector("#km-chat")?.getAttribute("data-streaming")).toBe("1");
  });

  it.each(["zh", "en", "ja"])("asks in the interface's language %s, whatever the settings last read", async (lang) => {
    localStorage.setItem("km_ui_lang_v1", lang);
    await mount({ activeCase: caseOf({}), settings: decodeLenient(SettingsViewRec, { ...ready, ui_lang: lang === "zh" ? "en" : "zh" }) });
    await type("问");
    await key({ key: "Enter" });
    await settle();
    expect(started).toMatchObject([{ ui_lang: lang }]);
  });

  it("a complaint skill in a criminal case shows its badge and widens a 430 px drawer to 580", async () => {
    await mount({ activeCase: caseOf({ practice_area: "criminal" }) });
    expect(host.querySelector("#km-chat")?.getAttribute("data-width")).toBe("430");
    await type("起草控告状");
    await key({ key: "Enter" });
    await settle();
    await act(async () => emitChat!({ job_id: "job_1", case_id: "case_1", event: "skill_activated", deliverable_kind: "complaint" } as ChatEvent));
    expect(host.querySelector("#km-chat-skill")?.textContent).toContain("刑事控告状");
    expect(host.querySelector("#km-chat")?.getAttribute("data-width")).toBe("580");
    await act(async () => emitChat!({ job_id: "job_1", case_id: "case_1", event: "cancelled" } as ChatEvent));
    expect(host.querySelector("[data-answer-content]")?.textContent).toBe("(Stopped)");
  });

  it("a streamed delta renders only the answer it changes, not the stored ones", async () => {
    await mount({ activeCase: caseOf({}), stored: [{ id: "u_1", role: "user", content: "问" }, { id: "a_1", role: "assistant", content: "旧答" }] });
    await type("再问");
    await key({ key: "Enter" });
    await settle();
    rendered.length = 0;
    for (const c of ["新", "答"]) await act(async () => emitChat!({ job_id: "job_1", case_id: "case_1", event: "delta", content: c } as ChatEvent));
    expect(host.querySelector("[data-message-id='a_1']")?.textContent).toContain("旧答");
    expect(rendered.filter((t) => t === "旧答")).toEqual([]);
    expect(rendered.length).toBeGreaterThan(0);
  });

  it.each([
    ["a local-only case that cannot reach a model is blocked", "local_only", true],
    ["a byok case without a profile only warns", "byok", false],
  ])("%s", async (_n, level, blocked) => {
    await mount({ activeCase: caseOf({ security_level: level }), settings: null });
    expect(host.querySelector("#km-chat-notready")?.getAttribute("data-blocked")).toBe(blocked ? "1" : "0");
    expect(input().disabled).toBe(blocked);
    expect(input().placeholder.includes("本地绝密模式已禁用公网对话")).toBe(blocked);
    if (!blocked) {
      await type("问");
      await key({ key: "Enter" });
      await settle();
      expect(started).toHaveLength(1);
    }
  });
});
