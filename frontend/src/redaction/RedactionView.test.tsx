// @vitest-environment jsdom
// The redaction view over a scripted back end: what the lawyer sees after a
// rule toggle fails, after "enable all" fails, and after enabling redacted
// external access on a case whose scan finds nothing.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { LanguageProvider } from "../shared/language";
import { decodeLenient } from "../shared/records/decode";
import { CaseSummaryRec } from "../shared/records";
import { RedactionView } from "./RedactionView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Call = { command: string; args: Record<string, unknown> };
let calls: Call[];
let answer: (c: Call) => unknown;
let root: Root | null = null;
let host: HTMLDivElement;

beforeEach(() => {
  calls = [];
  localStorage.setItem("km_ui_lang_v1", "zh");
  window.__km_host__ = {
    invoke(command, args) {
      const c = { command, args };
      calls.push(c);
      try {
        return Promise.resolve(answer(c));
      } catch (e) {
        return Promise.reject(String(e));
      }
    },
    listen: () => Promise.resolve(() => undefined),
  };
  host = document.createElement("div");
  document.body.appendChild(host);
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host.remove();
});

const rule = (id: string, enabled: boolean) => ({ id, case_id: "case_1", category: "person", original_text: `名${id}`, aliases: [], token: `[人物_${id}]`, enabled, source: "auto", hit_count: 1 });
const theCase = (o: Record<string, unknown> = {}) => decodeLenient(CaseSummaryRec, { id: "case_1", name: "张三案", doc_count: 1, page_count: 2, ...o });

async function mount(c = theCase(), changed: () => void = () => undefined) {
  root = createRoot(host);
  await act(async () => {
    root!.render(
      <LanguageProvider>
        <RedactionView caseId="case_1" activeCase={c} onCaseChanged={changed} />
      </LanguageProvider>,
    );
  });
  await settle();
}
const settle = () => act(async () => { for (let i = 0; i < 5; i++) await Promise.resolve(); });
const text = (sel: string) => host.querySelector(sel)?.textContent ?? null;
const rowEnabled = (id: string) => host.querySelector(`[data-entry="${id}"]`)?.getAttribute("data-enabled");

describe("the redaction view", () => {
  it("puts a rule back as it was when its toggle fails, and says why", async () => {
    answer = (c) => {
      if (c.command === "list_redaction_entries") return [rule("A", true), rule("B", true)];
      if (c.command === "list_documents") return [];
      if (c.command === "toggle_redaction_entry") throw "数据库已锁定";
      return null;
    };
    await mount();
    expect(rowEnabled("A")).toBe("1");
    await act(async () => host.querySelector<HTMLInputElement>('[data-entry="A"] input[type=checkbox]')!.click());
    await settle();
    expect(calls.filter((c) => c.command === "toggle_redaction_entry").map((c) => c.args)).toEqual([{ id: "A", enabled: false }]);
    expect(rowEnabled("A")).toBe("1");
    expect(text("#km-redaction-error")).toContain("数据库已锁定");
  });

  it("shows a rule as stored after two quick clicks whose toggles both fail", async () => {
    const pending: (() => void)[] = [];
    answer = (c) => {
      if (c.command === "list_redaction_entries") return [rule("A", false)];
      if (c.command === "list_documents") return [];
      if (c.command === "toggle_redaction_entry") return new Promise((_r, reject) => pending.push(() => reject("数据库已锁定")));
      return null;
    };
    await mount();
    const box = () => host.querySelector<HTMLInputElement>('[data-entry="A"] input[type=checkbox]')!;
    await act(async () => box().click());
    await act(async () => box().click());
    expect(box().disabled).toBe(true);
    for (const fail of pending.splice(0)) {
      fail();
      await settle();
    }
    expect(rowEnabled("A")).toBe("0");
    expect(box().disabled).toBe(false);
    expect(text("#km-redaction-error")).toContain("数据库已锁定");
  });

  it("reloads the map after enable-all, also when it fails", async () => {
    let lists = 0;
    answer = (c) => {
      if (c.command === "list_redaction_entries") return lists++ === 0 ? [rule("A", false)] : [rule("A", true)];
      if (c.command === "list_documents") return [];
      if (c.command === "toggle_all_redaction_entries") throw "部分失败";
      return null;
    };
    await mount();
    expect(rowEnabled("A")).toBe("0");
    await act(async () => host.querySelector<HTMLButtonElement>("#km-redaction-all-on")!.click());
    await settle();
    expect(calls.find((c) => c.command === "toggle_all_redaction_entries")?.args).toEqual({ caseId: "case_1", enabled: true, category: null });
    expect(lists).toBe(2);
    expect(rowEnabled("A")).toBe("1");
    expect(text("#km-redaction-error")).toContain("部分失败");
  });

  it("keeps redaction on when the scan finds nothing, opening access fail-closed", async () => {
    answer = (c) => {
      if (c.command === "list_redaction_entries" || c.command === "list_documents") return [];
      if (c.command === "scan_case_redaction") return { case_id: "case_1", added: 0, updated: 0, total_entries: 0, enabled_entries: 0, scanned_blocks: 3 };
      if (c.command.startsWith("toggle_case_mcp")) return true;
      return null;
    };
    let changed = 0;
    await mount(theCase({ mcp_enabled: false, mcp_redact: false }), () => changed++);
    await act(async () => host.querySelector<HTMLButtonElement>("#km-redaction-enable")!.click());
    await settle();
    const switches = calls.filter((c) => c.command.startsWith("toggle_case_mcp")).map((c) => [c.command, c.args.enabled]);
    expect(switches).toEqual([["toggle_case_mcp_redact", true], ["toggle_case_mcp", true]]);
    expect(changed).toBe(1);
    expect(text("#km-redaction-success")).toContain("实时脱敏保持开启");
    expect(text("#km-redaction-error")).toBeNull();
  });

  it("shows the fail-closed bar when access is redacted but no rule is enabled", async () => {
    answer = (c) => (c.command === "list_redaction_entries" ? [rule("A", false)] : []);
    await mount(theCase({ mcp_enabled: true, mcp_redact: true }));
    expect(host.querySelector("#km-redaction-mcp")?.getAttribute("data-state")).toBe("fail_closed");
    expect(text("#km-redaction-mcp")).toContain("安全熔断");
  });

  it("reloads the case's flags when opening access fails after redaction was switched on", async () => {
    answer = (c) => {
      if (c.command === "list_redaction_entries") return [rule("A", true)];
      if (c.command === "list_documents") return [];
      if (c.command === "toggle_case_mcp_redact") return true;
      if (c.command === "toggle_case_mcp") throw "保密级别为“仅本机”(local_only)的案件不能开放 MCP 外部访问";
      return null;
    };
    let changed = 0;
    await mount(theCase({ mcp_enabled: false, mcp_redact: false }), () => changed++);
    await act(async () => host.querySelector<HTMLButtonElement>("#km-redaction-enable")!.click());
    await settle();
    expect(calls.some((c) => c.command === "scan_case_redaction")).toBe(false);
    expect(changed).toBe(1);
    expect(text("#km-redaction-error")).toBe("切换 MCP 脱敏转发失败：保密级别为“仅本机”(local_only)的案件不能开放 MCP 外部访问");
  });
});
