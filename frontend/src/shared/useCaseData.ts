// The one way a case view loads its data: it loads for the view's case, keeps
// what it shows when a refresh fails (and says why), reloads whenever a view
// reports a change of that case on the bus, and drops answers that arrive
// after the case changed or the view went. The rules live in CaseDataLoader,
// a plain object the hook only wires to React.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { bus as pageBus, EVENT_DATA_MUTATED, PageEventBus } from "./bus";
import { failureText } from "./ui/ErrorBox";

export interface CaseDataState<T> {
  /** The case the data belong to. */
  caseId: string | null;
  /** The last data loaded for this case; kept when a later load fails. */
  data: T | null;
  /** The text of the last failed load, cleared by the next success. */
  error: string | null;
  loading: boolean;
}

const EMPTY: CaseDataState<never> = { caseId: null, data: null, error: null, loading: false };

export class CaseDataLoader<T> {
  private state: CaseDataState<T> = EMPTY;
  private listeners = new Set<() => void>();
  private generation = 0;
  private offBus: (() => void) | null = null;

  constructor(
    private readonly load: (caseId: string) => Promise<T>,
    private readonly bus: PageEventBus = pageBus,
  ) {}

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly getSnapshot = (): CaseDataState<T> => this.state;

  /** Follows `caseId`: data of another case are cleared at once, then it loads. */
  start(caseId: string | null): void {
    this.stop();
    if (caseId !== this.state.caseId) this.set({ caseId, data: null, error: null, loading: false });
    if (caseId === null) return;
    this.offBus = this.bus.on(EVENT_DATA_MUTATED, (e) => {
      if (e.caseId === this.state.caseId) this.reload();
    });
    this.reload();
  }

  /** Stops following: answers still on their way are dropped. */
  stop(): void {
    this.offBus?.();
    this.offBus = null;
    this.generation++;
    if (this.state.loading) this.set({ ...this.state, loading: false });
  }

  /** Loads again for the current case; only the newest load's answer is kept. Settles when this load does. */
  reload(): Promise<void> {
    const caseId = this.state.caseId;
    if (caseId === null) return Promise.resolve();
    const mine = ++this.generation;
    this.set({ ...this.state, loading: true });
    let pending: Promise<T>;
    try {
      pending = this.load(caseId);
    } catch (e) {
      pending = Promise.reject(e);
    }
    return pending.then(
      (data) => {
        if (mine === this.generation) this.set({ caseId, data, error: null, loading: false });
      },
      (e) => {
        if (mine === this.generation) this.set({ ...this.state, error: failureText(e), loading: false });
      },
    );
  }

  /**
   * Replaces what is shown by `change(shown)` until the next load answers: a
   * view's own edit (a person moved, a graph drawn) shows at once. A load on
   * its way keeps its place and its answer replaces the edit.
   */
  update(change: (shown: T | null) => T | null): void {
    if (this.state.caseId === null) return;
    this.set({ ...this.state, data: change(this.state.data) });
  }

  private set(next: CaseDataState<T>): void {
    this.state = next;
    this.listeners.forEach((l) => l());
  }
}

/**
 * Loads `load(caseId)` for a case view. `deps` are the other inputs of the
 * load (a filter, a page): when one changes the data reload and what is shown
 * stays until the answer comes.
 */
export function useCaseData<T>(caseId: string | null, load: (caseId: string) => Promise<T>, deps: readonly unknown[] = []) {
  const loadRef = useRef(load);
  loadRef.current = load;
  const [loader] = useState(() => new CaseDataLoader<T>((id) => loadRef.current(id)));
  const state = useSyncExternalStore(loader.subscribe, loader.getSnapshot, loader.getSnapshot);
  useEffect(() => {
    loader.start(caseId);
    return () => loader.stop();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [loader, caseId, ...deps]);
  return { ...state, reload: () => loader.reload(), update: (change: (shown: T | null) => T | null) => loader.update(change) };
}

/**
 * `value` once it has stayed the same for `ms`: the filters a view loads by
 * while the lawyer types, so quick keystrokes send one request. Values are
 * compared by their JSON text.
 */
export function useSettled<T>(value: T, ms: number): T {
  const key = JSON.stringify(value);
  const [settled, setSettled] = useState<{ key: string; value: T }>({ key, value });
  useEffect(() => {
    if (key === settled.key) return;
    const timer = setTimeout(() => setSettled({ key, value }), ms);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- `value` is `key`
  }, [key, ms, settled.key]);
  return settled.value;
}
