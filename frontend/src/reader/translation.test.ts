// The reader's page translation: a complete cache is shown without the
// model, an incomplete or unreadable one is translated without force, a
// forced translation without a route sends nothing, and a reply that arrives
// after the lawyer turned the page never fills the new page.
import { describe, expect, it } from "vitest";
import type { PageTranslations, TranslatePageRequest } from "../shared/records";
import type { Readiness } from "../shared/readiness";
import { PageTranslator, type TranslatorBackend } from "./translation";

type Deferred<T> = { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void };
const deferred = <T,>(): Deferred<T> => {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((r, j) => ((resolve = r), (reject = j)));
  return { promise, resolve, reject };
};
const flush = () => new Promise((r) => setTimeout(r, 0));

const answer = (pageId: string, complete: boolean, items: [string, string][], model: string | null = "qwen"): PageTranslations => ({
  case_id: "case_1", page_id: pageId, target_lang: "en", cached: true, complete, model_used: model,
  items: items.map(([block_id, translated_markdown]) => ({ block_id, translated_markdown, model_used: model, updated_at: null })),
});

function rig(ready: Readiness = { ready: true, profile: null, autoRouted: false, model: "m", reason: null }) {
  const cacheReads: { pageId: string; target: string; d: Deferred<PageTranslations> }[] = [];
  const translations: { req: TranslatePageRequest; d: Deferred<PageTranslations> }[] = [];
  const backend: TranslatorBackend = {
    getPageTranslations: (_c, pageId, target) => {
      const d = deferred<PageTranslations>();
      cacheReads.push({ pageId, target, d });
      return d.promise;
    },
    translateDocumentPage: (req) => {
      const d = deferred<PageTranslations>();
      translations.push({ req, d });
      return d.promise;
    },
  };
  const t = new PageTranslator(backend, () => ready, () => "not configured");
  t.setPage({ caseId: "case_1", docId: "doc_1", pageId: "page_1", pageNo: 1 });
  return { t, cacheReads, translations };
}

describe("page translation", () => {
  it("shows a complete cache without calling the model", async () => {
    const { t, cacheReads, translations } = rig();
    const done = t.choose("en");
    cacheReads[0].d.resolve(answer("page_1", true, [["blk_1", "Loan agreement"]]));
    await done;
    expect(t.getSnapshot()).toMatchObject({ target: "en", map: { blk_1: "Loan agreement" }, complete: true, model: "qwen", translating: false });
    expect(translations).toEqual([]);
  });

  it("translates without force when the cache is incomplete or cannot be read", async () => {
    for (const fail of [false, true]) {
      const { t, cacheReads, translations } = rig();
      const done = t.choose("ja");
      if (fail) cacheReads[0].d.reject("cache unreadable");
      else cacheReads[0].d.resolve(answer("page_1", false, [["blk_1", "一部"]]));
      await done;
      await flush();
      expect(translations.map((x) => x.req)).toEqual([{ case_id: "case_1", doc_id: "doc_1", page_no: 1, target_lang: "ja", force: false }]);
      expect(t.getSnapshot().translating).toBe(true);
      translations[0].d.resolve(answer("page_1", true, [["blk_1", "全部"], ["blk_2", "二"]]));
      await flush();
      expect(t.getSnapshot()).toMatchObject({ map: { blk_1: "全部", blk_2: "二" }, complete: true, translating: false, error: null });
    }
  });

  it("sends nothing when forced without a route, and says why", async () => {
    const cases: [Readiness, string][] = [
      [{ ready: false, profile: null, autoRouted: false, model: "", reason: "this case is LOCAL_ONLY" }, "this case is LOCAL_ONLY"],
      [{ ready: false, profile: null, autoRouted: false, model: "", reason: null }, "not configured"],
    ];
    for (const [readiness, error] of cases) {
      const { t, cacheReads, translations } = rig(readiness);
      const done = t.choose("en");
      cacheReads[0].d.resolve(answer("page_1", true, [["blk_1", "x"]]));
      await done;
      await t.translate(true);
      expect(translations).toEqual([]);
      expect(t.getSnapshot().error).toBe(error);
    }
  });

  it("shows a failed translation as its text", async () => {
    const { t, translations } = rig();
    t.choose("en");
    const run = t.translate(false);
    translations[0].d.reject("模型服务不可达");
    await run;
    expect(t.getSnapshot()).toMatchObject({ error: "模型服务不可达", translating: false });
  });

  it("drops a reply that arrives after the page was turned", async () => {
    const { t, cacheReads, translations } = rig();
    const first = t.choose("en");
    cacheReads[0].d.resolve(answer("page_1", false, []));
    await first;
    await flush();
    expect(translations.length).toBe(1);
    // The lawyer turns to page 2 while page 1 is being translated.
    t.setPage({ caseId: "case_1", docId: "doc_1", pageId: "page_2", pageNo: 2 });
    expect(cacheReads.at(-1)).toMatchObject({ pageId: "page_2", target: "en" });
    translations[0].d.resolve(answer("page_1", true, [["blk_p1", "page one"]]));
    await flush();
    expect(t.getSnapshot()).toMatchObject({ map: {}, complete: false, translating: false });
    cacheReads.at(-1)!.d.resolve(answer("page_2", true, [["blk_p2", "page two"]]));
    await flush();
    expect(t.getSnapshot()).toMatchObject({ map: { blk_p2: "page two" }, complete: true });
    // A page turn reads the new page's cache only: no model call.
    expect(translations.length).toBe(1);
  });

  it("clears the map when the new page's cache cannot be read, and starts again from the original for a new document", async () => {
    const { t, cacheReads } = rig();
    const first = t.choose("en");
    cacheReads[0].d.resolve(answer("page_1", true, [["blk_1", "x"]]));
    await first;
    t.setPage({ caseId: "case_1", docId: "doc_1", pageId: "page_2", pageNo: 2 });
    cacheReads.at(-1)!.d.reject("gone");
    await flush();
    expect(t.getSnapshot()).toMatchObject({ target: "en", map: {}, complete: false });
    const reads = cacheReads.length;
    t.setPage({ caseId: "case_1", docId: "doc_2", pageId: "page_9", pageNo: 1 });
    expect(t.getSnapshot()).toMatchObject({ target: "orig", map: {} });
    expect(cacheReads.length).toBe(reads);
  });

  it("choosing the original clears the map and drops the running request", async () => {
    const { t, cacheReads, translations } = rig();
    t.choose("en");
    cacheReads[0].d.resolve(answer("page_1", false, []));
    await flush();
    await flush();
    t.choose("orig");
    translations[0].d.resolve(answer("page_1", true, [["blk_1", "late"]]));
    await flush();
    expect(t.getSnapshot()).toMatchObject({ target: "orig", map: {}, translating: false });
  });
});
