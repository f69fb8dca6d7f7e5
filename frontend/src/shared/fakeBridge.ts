// A fake host bridge for unit tests: records every invocation, answers from a
// function, and plays back events to the handlers registered with listen.
import type { HostBridge } from "../backend/host";

export type Invocation = { command: string; args: Record<string, unknown> };

export function installFakeBridge(answer: (c: Invocation) => unknown = () => null) {
  const calls: Invocation[] = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const bridge: HostBridge = {
    invoke(command, args) {
      calls.push({ command, args });
      try {
        return Promise.resolve(answer({ command, args }));
      } catch (e) {
        return Promise.reject(String(e));
      }
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return Promise.resolve(() => {
        handlers.get(event)!.delete(handler);
      });
    },
  };
  // In a page (jsdom) the bridge goes onto the real window; without one a
  // bare object stands in for it.
  const g = globalThis as { window?: { __km_host__?: HostBridge } };
  if (g.window) g.window.__km_host__ = bridge;
  else g.window = { __km_host__: bridge };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  const listeners = (event: string) => handlers.get(event)?.size ?? 0;
  return { calls, emit, listeners };
}

/** A Map-backed local storage; `broken` makes every access throw. */
export function installFakeStorage(initial: Record<string, string> = {}, broken = false) {
  const m = new Map(Object.entries(initial));
  const fail = () => {
    if (broken) throw new Error("storage unavailable");
  };
  const storage = {
    getItem: (k: string) => (fail(), m.has(k) ? m.get(k)! : null),
    setItem: (k: string, v: string) => (fail(), void m.set(k, String(v))),
    removeItem: (k: string) => (fail(), void m.delete(k)),
  };
  Object.defineProperty(globalThis, "localStorage", { value: storage, configurable: true, writable: true });
  return m;
}
