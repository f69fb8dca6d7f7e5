// The content search's timing and its answers: a search starts after the
// pause, a newer change cancels a pending one, and an answer is kept only
// while it still answers the current request, whatever order answers come in.
import { describe, expect, it } from "vitest";
import type { SearchResult } from "../shared/records";
import { ContentSearch, type SearchRequest, type Timers } from "./contentSearch";

/** Timers run by hand, and a search whose answers the test releases one by one. */
function harness() {
  const timers: { fn: () => void; ms: number; live: boolean }[] = [];
  const fake: Timers = {
    set: (fn, ms) => {
      const t = { fn, ms, live: true };
      timers.push(t);
      return t;
    },
    clear: (h) => {
      (h as { live: boolean }).live = false;
    },
  };
  const calls: { r: SearchRequest; resolve: (v: SearchResult) => void; reject: (e: unknown) => void; early?: (p: SearchResult) => void }[] = [];
  const search = new ContentSearch(
    (r, early) => new Promise<SearchResult>((resolve, reject) => calls.push({ r, resolve, reject, early })),
    180,
    fake,
  );
  const elapse = () => {
    for (const t of timers.splice(0)) if (t.live) t.fn();
  };
  const answer = (query: string, hits = 1): SearchResult => ({ case_id: "c", query, effective_mode: "hybrid_rrf", total_hits: hits, hits: [] });
  const flush = () => new Promise((r) => setTimeout(r, 0));
  return { search, calls, timers, elapse, answer, flush };
}

const req = (query: string, caseId = "c", mode = "hybrid"): SearchRequest => ({ caseId, query, mode });

describe("content search", () => {
  it("waits the pause, and a change within it cancels the pending search", () => {
    const h = harness();
    h.search.update(req("张"));
    h.search.update(req("张三"));
    expect(h.timers.filter((t) => t.live).map((t) => t.ms)).toEqual([180]);
    expect(h.search.getSnapshot()).toMatchObject({ searching: true, result: null });
    h.elapse();
    expect(h.calls.map((c) => c.r.query)).toEqual(["张三"]);
  });

  it.each([
    // [answers released in this order, the query whose answer is shown]
    ["the older answer arrives last", ["张", "张三"], "张三"],
    ["the newer answer arrives last", ["张三", "张"], "张三"],
  ])("keeps only the current query's answer when %s", async (_name, order, shown) => {
    const h = harness();
    h.search.update(req("张"));
    h.elapse();
    h.search.update(req("张三"));
    h.elapse();
    // While the newer search runs, nothing of the older query is shown.
    expect(h.search.getSnapshot()).toMatchObject({ request: req("张三"), result: null, searching: true });
    for (const q of order) h.calls.find((c) => c.r.query === q)!.resolve(h.answer(q));
    await h.flush();
    expect(h.search.getSnapshot().result?.query).toBe(shown);
    expect(h.search.getSnapshot().searching).toBe(false);
  });

  it.each([
    ["the case", req("合同", "other")],
    ["the mode", req("合同", "c", "exact")],
    ["emptying the query", null],
  ])("drops an answer that arrives after a change of %s", async (_name, next) => {
    const h = harness();
    h.search.update(req("合同"));
    h.elapse();
    h.search.update(next);
    h.calls[0].resolve(h.answer("合同"));
    h.calls[0].reject("late failure");
    await h.flush();
    const s = h.search.getSnapshot();
    expect(s.result).toBeNull();
    expect(s.error).toBeNull();
    expect(s.request).toEqual(next);
  });

  it("shows a failure's text, clears it on the next search, and clears both when the query empties", async () => {
    const h = harness();
    h.search.update(req("合同"));
    h.elapse();
    h.calls[0].reject("数据库已锁定");
    await h.flush();
    expect(h.search.getSnapshot()).toMatchObject({ error: "数据库已锁定", result: null, searching: false });
    h.search.update(req("合同书"));
    expect(h.search.getSnapshot().error).toBeNull();
    h.elapse();
    h.calls[1].resolve(h.answer("合同书", 50000));
    await h.flush();
    expect(h.search.getSnapshot().result?.total_hits).toBe(50000);
    h.search.update(req(""));
    expect(h.search.getSnapshot()).toEqual({ request: null, result: null, error: null, searching: false });
  });

  it("the same request again does not search again; a refresh does, at once", async () => {
    const h = harness();
    h.search.update(req("合同"));
    h.elapse();
    h.calls[0].resolve(h.answer("合同"));
    await h.flush();
    h.search.update(req("合同"));
    expect(h.timers.filter((t) => t.live)).toEqual([]);
    h.search.refresh();
    expect(h.calls).toHaveLength(2);
    h.search.dispose();
    h.calls[1].resolve(h.answer("合同"));
    await h.flush();
    expect(h.search.getSnapshot().result).toBeNull();
  });

  it("shows the count of a search's head while its hits arrive, never a replaced query's", () => {
    const h = harness();
    h.search.update(req("违约金"));
    h.elapse();
    const first = h.calls[0];
    first.early?.(h.answer("违约金", 50000));
    expect(h.search.getSnapshot()).toMatchObject({ searching: true, result: { total_hits: 50000, hits: [] } });
    h.search.update(req("违约金 付款"));
    first.early?.(h.answer("违约金", 7));
    expect(h.search.getSnapshot()).toMatchObject({ request: req("违约金 付款"), result: null, searching: true });
  });
});
