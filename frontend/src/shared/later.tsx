// Parts of the page fetched when first drawn. Each view and dialog behind
// `lazyPart` is its own script chunk, which the host serves from the same
// embedded files as the page: the first screen carries only what it shows,
// and a view nobody opens is never fetched, parsed or kept in memory. A
// chunk that cannot be fetched fails its render, which the crash guard shows.
import { lazy, Suspense, useState, type ComponentType, type LazyExoticComponent, type ReactNode } from "react";
import { useLanguage } from "./language";

/** The component exported as `name` by the module `load` imports, fetched on its first render. */
export function lazyPart<M extends Record<K, Part>, K extends keyof M>(load: () => Promise<M>, name: K): LazyExoticComponent<M[K]> {
  return lazy(() => load().then((m) => ({ default: m[name] })));
}
// eslint-disable-next-line @typescript-eslint/no-explicit-any -- any props: the export's own type is kept
type Part = ComponentType<any>;

/** What a view shows while its chunk is on its way. */
export function PartLoading() {
  const { tr } = useLanguage();
  return (
    <div className="p-6 text-sm text-[var(--km-text-secondary)]" role="status" data-part-loading="">
      {tr("正在加载…", "Loading…", "読み込み中…")}
    </div>
  );
}

/** A view fetched on first display, with the loading line in its place until it arrives. */
export function LaterView({ children }: { children: ReactNode }) {
  return <Suspense fallback={<PartLoading />}>{children}</Suspense>;
}

/**
 * Draws `children` (a dialog, a drawer) from the first time `when` is true
 * on, and keeps them drawn after: a closed dialog keeps its state and a closed
 * drawer its streaming answer, as they did when drawn from the start. Before
 * that nothing of them is fetched.
 */
export function OnceShown({ when, children }: { when: boolean; children: ReactNode }) {
  const [shown, setShown] = useState(when);
  if (when && !shown) setShown(true);
  return shown || when ? <Suspense fallback={null}>{children}</Suspense> : null;
}
