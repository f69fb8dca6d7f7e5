// The reader's page translation as a small external store: the chosen
// target, the translated text per block, whether the page's translation is
// complete, and the running request or its failure. Every answer is tied to
// the case, document, page and target it was asked for and dropped once the
// lawyer moved on, so a late reply never fills another page's map.
import type { PageTranslations, TranslatePageRequest } from "../shared/records";
import type { Readiness } from "../shared/readiness";
import { failureText } from "../shared/ui/ErrorBox";
import { CurrentKey } from "./reader";

export type TranslationTarget = "orig" | "zh" | "ja" | "en";
export const TRANSLATION_TARGETS: readonly TranslationTarget[] = ["orig", "zh", "ja", "en"];

export interface TranslationView {
  target: TranslationTarget;
  /** Translated Markdown by block id. */
  map: Readonly<Record<string, string>>;
  complete: boolean;
  model: string | null;
  translating: boolean;
  error: string | null;
}

export interface TranslatorBackend {
  getPageTranslations(caseId: string, pageId: string, targetLang: string): Promise<PageTranslations>;
  translateDocumentPage(req: TranslatePageRequest): Promise<PageTranslations>;
}

/** The page being read: what a translation is asked for. */
export interface TranslatedPage {
  caseId: string;
  docId: string;
  pageId: string;
  pageNo: number;
}

const EMPTY: TranslationView = { target: "orig", map: {}, complete: false, model: null, translating: false, error: null };

function mapOf(t: PageTranslations): Record<string, string> {
  const m: Record<string, string> = {};
  for (const it of t.items) m[it.block_id] = it.translated_markdown;
  return m;
}

export class PageTranslator {
  private view: TranslationView = EMPTY;
  private page: TranslatedPage | null = null;
  private doc = "";
  private readonly gate = new CurrentKey();
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly backend: TranslatorBackend,
    /** The compute route for purpose "llm", with its reason in the interface language. */
    private readonly readiness: () => Readiness,
    /** The text when no route is ready and it gives no reason. */
    private readonly notConfigured: () => string,
  ) {}

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  getSnapshot = (): TranslationView => this.view;

  private set(patch: Partial<TranslationView>): void {
    this.view = { ...this.view, ...patch };
    this.listeners.forEach((l) => l());
  }

  private rekey(): void {
    const p = this.page;
    this.gate.set(p?.caseId, p?.docId, p?.pageId, this.view.target);
  }

  /**
   * The page shown changed. A new case or document starts again from the
   * original; a new page of the same document with a language chosen reads
   * that page's cache (no model call), and a failed read clears the map.
   */
  setPage(page: TranslatedPage | null): void {
    const docKey = page ? `${page.caseId}\u0000${page.docId}` : "";
    const samePage = page && this.page && page.pageId === this.page.pageId && docKey === this.doc;
    if (samePage) {
      this.page = page;
      return;
    }
    this.page = page;
    if (docKey !== this.doc) {
      this.doc = docKey;
      this.view = EMPTY;
      this.rekey();
      this.listeners.forEach((l) => l());
      return;
    }
    this.rekey();
    if (!page || this.view.target === "orig") {
      this.set({ translating: false, error: null });
      return;
    }
    this.set({ map: {}, complete: false, model: null, translating: false, error: null });
    void this.gate.follow(
      this.backend.getPageTranslations(page.caseId, page.pageId, this.view.target),
      (t) => this.set({ map: mapOf(t), complete: t.complete, model: t.model_used }),
      () => this.set({ map: {}, complete: false, model: null }),
    );
  }

  /** The lawyer chose a target: the original clears the map; a language shows its cache or translates what is missing. */
  choose(target: TranslationTarget): Promise<void> {
    this.view = { ...this.view, target, map: {}, complete: false, model: null, translating: false, error: null };
    this.rekey();
    this.listeners.forEach((l) => l());
    const page = this.page;
    if (target === "orig" || !page) return Promise.resolve();
    return this.gate.follow(
      this.backend.getPageTranslations(page.caseId, page.pageId, target),
      (t) => {
        this.set({ map: mapOf(t), complete: t.complete, model: t.model_used });
        if (!t.complete) void this.translate(false);
      },
      () => void this.translate(false),
    );
  }

  /**
   * Translates the page into the chosen target. Forced (the re-translate
   * button), it first checks the case can reach a model and sends nothing
   * when it cannot.
   */
  translate(force: boolean): Promise<void> {
    const page = this.page;
    const target = this.view.target;
    if (!page || target === "orig") return Promise.resolve();
    if (force) {
      const r = this.readiness();
      if (!r.ready) {
        this.set({ error: r.reason ?? this.notConfigured(), translating: false });
        return Promise.resolve();
      }
    }
    this.set({ translating: true, error: null });
    const req: TranslatePageRequest = { case_id: page.caseId, doc_id: page.docId, page_no: page.pageNo, target_lang: target, force };
    return this.gate.follow(
      this.backend.translateDocumentPage(req),
      (t) => this.set({ map: { ...this.view.map, ...mapOf(t) }, complete: t.complete, model: t.model_used, translating: false }),
      (e) => this.set({ error: failureText(e), translating: false }),
    );
  }
}
