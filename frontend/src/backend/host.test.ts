// The host facilities forward names and argument objects unchanged and hand
// event payloads, not envelopes, to their handlers.
import { afterEach, describe, expect, it } from "vitest";
import { confirmDialog, invoke, listen, onDragDrop, openDialog, HostBridge } from "./host";

type Call = { command: string; args: Record<string, unknown> };

function fakeBridge(answer: (c: Call) => unknown) {
  const calls: Call[] = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const b: HostBridge = {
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
      return Promise.resolve(() => handlers.get(event)!.delete(handler));
    },
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  (globalThis as { window?: unknown }).window = { __km_host__: b };
  return { calls, emit };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("host facilities", () => {
  it("forwards a command name and its argument object", async () => {
    const { calls } = fakeBridge(() => ({ ok: 1 }));
    await expect(invoke("list_cases", { a: 1 })).resolves.toEqual({ ok: 1 });
    expect(calls).toEqual([{ command: "list_cases", args: { a: 1 } }]);
  });

  it("rejects with the error text when the command fails", async () => {
    fakeBridge(() => {
      throw "案件不存在";
    });
    await expect(invoke("get_case", {})).rejects.toBe("案件不存在");
  });

  it("rejects instead of throwing when no host installed a bridge", async () => {
    (globalThis as { window?: unknown }).window = {};
    await expect(invoke("x")).rejects.toMatch(/bridge unavailable/);
  });

  it("reads a confirm answer as a boolean and passes dialog options through", async () => {
    const { calls } = fakeBridge((c) => (c.command === "__km.dialog.confirm" ? null : ["/a", "/b"]));
    await expect(confirmDialog("删除？")).resolves.toBe(false);
    await expect(openDialog({ directory: true, multiple: true })).resolves.toEqual(["/a", "/b"]);
    expect(calls[1].args).toEqual({ directory: true, multiple: true });
  });

  it("delivers payloads until unsubscribed", async () => {
    const { emit } = fakeBridge(() => null);
    const seen: unknown[] = [];
    const stop = await listen("import-progress", (p) => seen.push(p));
    const drops: unknown[] = [];
    await onDragDrop((e) => drops.push(e.paths));
    emit("import-progress", { stage: "ocr" });
    stop();
    emit("import-progress", { stage: "done" });
    emit("__km.drag-drop", { type: "drop", paths: ["/x.pdf"], position: { x: 1, y: 2 } });
    expect(seen).toEqual([{ stage: "ocr" }]);
    expect(drops).toEqual([["/x.pdf"]]);
  });
});
