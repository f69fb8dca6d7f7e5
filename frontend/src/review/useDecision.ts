// A review queue's decision on its selected item, shared by the anomalies and
// the pending queues: one decision at a time, the back end's text on a
// failure (the item left as it was), and the list changed by the answer only
// when no list load happened since the click (a late answer must not rewrite
// a list loaded under another filter or case).
import { useState, type MutableRefObject } from "react";
import { bus, EVENT_DATA_MUTATED } from "../shared/bus";
import { failureText } from "../shared/ui/ErrorBox";
import { afterDecision } from "./logic";

export function useDecision<T extends { id: string }>(queue: {
  items: readonly T[];
  status: string;
  listGeneration: MutableRefObject<number>;
  setItems: (items: T[]) => void;
  setSelected: (id: string | null) => void;
}) {
  const [updating, setUpdating] = useState(false);
  const [decisionError, setDecisionError] = useState<string | null>(null);
  const decide = (caseId: string, send: () => Promise<T>, next: string) => {
    if (updating) return;
    setUpdating(true);
    setDecisionError(null);
    const generation = queue.listGeneration.current;
    const { items, status } = queue;
    send()
      .then(
        (saved) => {
          bus.emit(EVENT_DATA_MUTATED, { caseId });
          if (generation !== queue.listGeneration.current) return;
          const r = afterDecision(items, saved, next, status);
          queue.setItems(r.items);
          queue.setSelected(r.selected);
        },
        (e) => setDecisionError(failureText(e)),
      )
      .finally(() => setUpdating(false));
  };
  return { updating, decisionError, setDecisionError, decide };
}
