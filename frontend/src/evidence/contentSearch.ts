// The content search both the sidebar and the palette run: a search starts a
// short pause after the last change of case, query or mode, a newer change
// cancels the pending one, and an answer is kept only while it still answers
// the current request, so what is shown never belongs to a query the lawyer
// has already changed. A plain store the views read with useSyncExternalStore.
import { useEffect, useState, useSyncExternalStore } from "react";
import type { SearchResult } from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";

/** The pause after the last change before a search starts. */
export const SEARCH_DELAY_MS = 180;

export interface SearchRequest {
  caseId: string;
  /** The trimmed query. */
  query: string;
  mode: string;
}

export interface ContentSearchState {
  /** The request the state belongs to; null when nothing is to be searched. */
  request: SearchRequest | null;
  /**
   * The answer to `request`; null before it comes or after a failure. While
   * `searching`, it may be the answer's head alone: the count, no hits yet.
   */
  result: SearchResult | null;
  error: string | null;
  /** A search for `request` is pending or running. */
  searching: boolean;
}

/**
 * Runs one search. A run that can tell the hit count before the hits have
 * arrived passes the answer so far (its hits still empty) to `early`.
 */
export type RunSearch = (r: SearchRequest, early?: (partial: SearchResult) => void) => Promise<SearchResult>;

export interface Timers {
  set: (fn: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

const IDLE: ContentSearchState = { request: null, result: null, error: null, searching: false };

const sameRequest = (a: SearchRequest | null, b: SearchRequest | null) =>
  a === b || (a !== null && b !== null && a.caseId === b.caseId && a.query === b.query && a.mode === b.mode);

export class ContentSearch {
  private state: ContentSearchState = IDLE;
  private listeners = new Set<() => void>();
  private generation = 0;
  private timer: unknown = null;

  constructor(
    private readonly run: RunSearch,
    private readonly delayMs = SEARCH_DELAY_MS,
    private readonly timers: Timers = realTimers,
  ) {}

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly getSnapshot = (): ContentSearchState => this.state;

  /**
   * Follows the request: null (no case, a blank query, a scope without
   * content search) clears the result and error at once; another request
   * drops what was shown and searches after the pause. The same request
   * again changes nothing.
   */
  update(request: SearchRequest | null): void {
    if (sameRequest(request, this.state.request)) return;
    this.cancel();
    if (request === null || request.query === "") {
      this.set(IDLE);
      return;
    }
    this.set({ request, result: null, error: null, searching: true });
    const mine = this.generation;
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.start(request, mine);
    }, this.delayMs);
  }

  /** Searches the current request again now (after the index was rebuilt). */
  refresh(): void {
    const request = this.state.request;
    if (request === null) return;
    this.cancel();
    this.set({ ...this.state, error: null, searching: true });
    this.start(request, this.generation);
  }

  /** Stops: a pending search never starts and answers on their way are dropped. */
  dispose(): void {
    this.cancel();
    this.set(IDLE);
  }

  private start(request: SearchRequest, mine: number): void {
    if (mine !== this.generation) return;
    let pending: Promise<SearchResult>;
    const early = (partial: SearchResult) => {
      if (mine === this.generation) this.set({ request, result: partial, error: null, searching: true });
    };
    try {
      pending = this.run(request, early);
    } catch (e) {
      pending = Promise.reject(e);
    }
    pending.then(
      (result) => {
        if (mine === this.generation) this.set({ request, result, error: null, searching: false });
      },
      (e) => {
        if (mine === this.generation) this.set({ request, result: null, error: failureText(e), searching: false });
      },
    );
  }

  private cancel(): void {
    this.generation++;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }

  private set(next: ContentSearchState): void {
    this.state = next;
    this.listeners.forEach((l) => l());
  }
}

/** A content search that follows `request` while the view is mounted. */
export function useContentSearch(run: RunSearch, request: SearchRequest | null): { state: ContentSearchState; refresh: () => void } {
  const [search] = useState(() => new ContentSearch(run));
  const state = useSyncExternalStore(search.subscribe, search.getSnapshot, search.getSnapshot);
  const caseId = request?.caseId ?? null;
  const query = request?.query ?? "";
  const mode = request?.mode ?? "";
  useEffect(() => {
    search.update(caseId === null ? null : { caseId, query, mode });
  }, [search, caseId, query, mode]);
  useEffect(() => () => search.dispose(), [search]);
  return { state, refresh: () => search.refresh() };
}
