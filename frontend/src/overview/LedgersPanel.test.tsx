// @vitest-environment jsdom
// The ledgers and the directory as the lawyer sees them: the search field
// only beyond 12 persons, pages of 120 cards, held documents with six names
// and the exclude-all only for two or more, court places left out of a
// non-litigation matter, money with "¥", and a rename to the same name or to
// blanks that sends nothing.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bus, EVENT_DATA_MUTATED } from "../shared/bus";
import { installFakeBridge } from "../shared/fakeBridge";
import { useLanguage } from "../shared/language";
import { decodeLenient } from "../shared/records/decode";
import { CaseOverviewRec } from "../shared/records";
import { LedgersPanel } from "./LedgersPanel";
import { readCaseProfile } from "./profile";
import { testPage, type TestPage } from "../shared/testPage";

let page: TestPage;
let host: HTMLDivElement;
let bridge: ReturnType<typeof installFakeBridge>;
let notices: string[];
const commands = () => bridge.calls.map((c) => c.command);

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("km_ui_lang_v1", "zh");
  notices = [];
  bridge = installFakeBridge();
  page = testPage();
  host = page.host;
});
afterEach(() => {
  page.unmount();
  delete window.__km_host__;
});

const overview = (persons: number, docs: Record<string, unknown>[] = [], extra: Record<string, unknown> = {}) =>
  decodeLenient(CaseOverviewRec, {
    case_summary: { id: "case_1", name: "c" },
    persons: Array.from({ length: persons }, (_, i) => ({ id: `p${i}`, name: `人${i}`, person_role: "other" })),
    stamps: [], transactions: [], total_finance_cents: 0, documents: docs, ...extra,
  });
const places = readCaseProfile({ profile: { locations: [{ category: "court", location: "某法院" }, { category: "address", location: "某街道" }] } });

function render(o: ReturnType<typeof overview>, area: "civil" | "non_litigation" = "civil", onReload: () => Promise<void> | void = () => undefined) {
  const Panel = () => {
    const { tr } = useLanguage();
    return (
      <LedgersPanel caseId="case_1" tr={tr} area={area} overview={o} profile={places} profileLoading={false} preview={() => undefined}
        notice={(t) => notices.push(t)} onReload={onReload} onCaseMutated={() => undefined} onRole={() => undefined} onUnlock={() => undefined} />
    );
  };
  page.renderNow(<Panel />);
}
const cards = () => host.querySelectorAll("[data-directory-person]").length;
const click = (text: string) => act(() => [...host.querySelectorAll("button")].find((b) => b.textContent === text)!.click());

describe("the entity directory", () => {
  it.each([[12, false], [13, true]])("with %d persons the search field shows: %s", (n, shown) => {
    render(overview(n));
    expect(host.querySelector("#km-directory-filter") !== null).toBe(shown);
  });

  it("shows 120 cards of 250, then 240, then all", () => {
    render(overview(250));
    expect(cards()).toBe(120);
    expect(host.querySelector("#km-directory-paging span")?.textContent).toBe("当前展示前 120 / 250 个主体");
    click("加载更多 (+120)");
    expect(cards()).toBe(240);
    click("展开全部");
    expect(cards()).toBe(250);
    expect(host.querySelector("#km-directory-paging")).toBeNull();
    // 250 cards with their role menus take seconds in jsdom while the whole
    // suite runs; the bound is for a hung render, not a speed target.
  }, 60_000);

  it("sends no correction for the same name or blanks", () => {
    render(overview(1));
    const pencil = host.querySelector<HTMLButtonElement>("[data-directory-person] button[aria-label='全案一键订正错字']")!;
    for (const value of ["人0", "   "]) {
      act(() => pencil.click());
      const input = host.querySelector<HTMLInputElement>("[data-directory-person] form input")!;
      act(() => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
      expect(host.querySelector<HTMLButtonElement>("[data-directory-person] form button[type='submit']")!.disabled).toBe(true);
      act(() => host.querySelector("[data-directory-person] form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
      expect(host.querySelector("[data-directory-person] form")).toBeNull();
    }
    expect(commands()).not.toContain("correct_case_term");
  });
});

describe("held documents", () => {
  const held = (id: string, count: number, names: string[]) => ({ doc_id: id, doc_title: id, entity_scope_status: "auto", pending_entity_count: count, pending_entity_preview: names });
  it("shows six of nine names and how many more, and no exclude-all for one document", () => {
    render(overview(0, [held("法规汇编", 40, ["一", "二", "三", "四", "五", "六", "七", "八", "九"])]));
    const row = host.querySelector("[data-held='法规汇编']")!.textContent!;
    expect(row).toContain("暂缓 40 个主体");
    expect(row).toContain("一、二、三、四、五、六");
    expect(row).not.toContain("七");
    expect(row).toContain("等 40 个");
    expect([...host.querySelectorAll("button")].some((b) => b.textContent === "全部不纳入（忽略）")).toBe(false);
  });
  it("offers exclude-all for two", () => {
    render(overview(0, [held("a", 11, ["x"]), held("b", 12, ["y"])]));
    expect([...host.querySelectorAll("button")].some((b) => b.textContent === "全部不纳入（忽略）")).toBe(true);
  });
  it("keeps a saved scope change reported as saved when the refresh after it fails", async () => {
    const mutations: unknown[] = [];
    const off = bus.on(EVENT_DATA_MUTATED, (e) => void mutations.push(e));
    render(overview(0, [held("a", 11, ["x"]), held("b", 12, ["y"])]), "civil", () => Promise.reject("刷新失败"));
    await act(async () => [...host.querySelectorAll("button")].find((b) => b.textContent === "全部不纳入（忽略）")!.click());
    for (let i = 0; i < 3; i++) await act(async () => undefined);
    off();
    expect(commands()).toContain("set_document_entity_scope");
    expect(notices).toHaveLength(1);
    expect(notices[0]).toContain("已设为不纳入本案主体");
    expect(mutations).toEqual([{ caseId: "case_1" }]);
    expect([...host.querySelectorAll("button")].find((b) => b.textContent === "全部不纳入（忽略）")!.disabled).toBe(false);
  });
});

describe("ledgers", () => {
  it.each([["civil", 2], ["non_litigation", 1]] as const)("a %s case lists and counts %d places", (area, n) => {
    render(overview(0), area);
    expect(host.querySelectorAll("#km-places tbody tr")).toHaveLength(n);
    expect(host.querySelector("[data-tab='locations']")?.textContent).toBe(`地点 (${n})`);
  });
  it("shows amounts with ¥ and two decimals", () => {
    render(overview(0, [], { transactions: [{ transaction_id: "t", amount_cents: 5 }, { transaction_id: "u", amount_cents: 100000000 }], total_finance_cents: 100000005 }));
    const amounts = [...host.querySelectorAll("#km-funds tbody tr td:nth-child(4)")].map((td) => td.textContent);
    expect(amounts).toEqual(["¥0.05", "¥1,000,000.00"]);
    expect(host.querySelector("#km-funds")?.textContent).toContain("¥1,000,000.05");
  });
});
