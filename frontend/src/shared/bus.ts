// The in-page event bus by which views tell each other about changes; views
// never call each other. Handlers run synchronously inside `emit`.
import type { BoundingBox } from "./records";

export const EVENT_DATA_MUTATED = "km:data-mutated";
export const EVENT_CASE_CLIENTS_UPDATED = "km:case-clients-updated";
export const EVENT_FOCUS_EVIDENCE = "km:focus-evidence";
export const EVENT_PREVIEW_EVIDENCE = "km:preview-evidence";
export const EVENT_OPEN_NEW_CASE = "km:open-new-case";

/** A passage to preview: the same record as a finding's evidence reference. */
export type { AnomalyRef as EvidenceRef } from "./records";
import type { AnomalyRef as EvidenceRef } from "./records";

export interface BusPayloads {
  [EVENT_DATA_MUTATED]: { caseId: string };
  [EVENT_CASE_CLIENTS_UPDATED]: { caseId: string };
  [EVENT_FOCUS_EVIDENCE]: {
    caseId: string;
    docId: string;
    pageNo: number;
    highlightTerm: string;
    /** The hit's box on the page, as the search answers it. */
    bbox?: BoundingBox | null;
    /** The block the hit came from. */
    blockId?: string | null;
  };
  [EVENT_PREVIEW_EVIDENCE]: { caseId: string; refs?: EvidenceRef[]; initialIndex?: number };
  [EVENT_OPEN_NEW_CASE]: Record<string, never>;
}

type Handler = (payload: never) => void;

export class PageEventBus {
  private handlers = new Map<string, Set<Handler>>();

  /** Adds `handler`; returns the function that removes exactly this handler. */
  on<K extends keyof BusPayloads>(event: K, handler: (payload: BusPayloads[K]) => void): () => void {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    const h = handler as Handler;
    set.add(h);
    return () => {
      this.handlers.get(event)?.delete(h);
    };
  }

  /** Calls every handler of `event` in the order added; a throwing handler is not caught. */
  emit<K extends keyof BusPayloads>(event: K, payload: BusPayloads[K]): void {
    // Iterating the live set skips a handler removed earlier in this emit.
    this.handlers.get(event)?.forEach((h) => (h as (p: BusPayloads[K]) => void)(payload));
  }
}

export const bus = new PageEventBus();
