// The host facilities forward names and argument objects unchanged and hand
// event payloads, not envelopes, to their handlers.
import { afterEach, describe, expect, it } from "vitest";
import { confirmDialog, invoke, listen, ListAnswerReader, onDragDrop, openDialog, HostBridge } from "./host";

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

describe("ListAnswerReader", () => {
  const answer = {
    case_id: "c",
    query: 'say "hits":[ \\ ]}',
    effective_mode: "fts5_trigram",
    total_hits: 3,
    hits: [
      { block_id: "b1", snippet: "括号 ] } [ { 与 \"引号\" ,", bbox: { x1: 0.1, y1: 0, x2: 1, y2: 1 } },
      { block_id: "b2", snippet: "\\", bbox: null },
      { block_id: "b3", snippet: "", tags: [[1, 2], []] },
    ],
  };
  const body = JSON.stringify({ ok: answer });

  it("gives the head first and the same value however the text is cut", () => {
    for (let size = 1; size <= body.length; size += size < 20 ? 1 : 7) {
      const events: string[] = [];
      const items: unknown[] = [];
      const r = new ListAnswerReader(
        "hits",
        (h) => events.push(`head ${h.total_hits} ${JSON.stringify(h.hits)}`),
        (xs) => {
          events.push("items");
          items.push(...xs);
        },
      );
      for (let i = 0; i < body.length; i += size) r.push(body.slice(i, i + size));
      expect(r.finish()).toEqual({ ok: true, value: answer });
      expect(events[0]).toBe("head 3 []");
      expect(items).toEqual(answer.hits);
    }
  });

  it("reads an empty list, an error and a body of another shape whole", () => {
    const empty = { case_id: "c", query: "q", effective_mode: "m", total_hits: 0, hits: [] };
    const cases: [string, unknown][] = [
      [JSON.stringify({ ok: empty }), { ok: true, value: empty }],
      ['{"err":"没有这个案件"}', { ok: false, error: "没有这个案件" }],
      ['{"ok":[1,2]}', { ok: true, value: [1, 2] }],
      ["not json", { ok: false, error: "invalid answer" }],
      ['{"ok":{"hits":[1,', { ok: false, error: "invalid answer" }],
    ];
    for (const [text, expected] of cases) {
      const r = new ListAnswerReader("hits");
      r.push(text.slice(0, 3));
      r.push(text.slice(3));
      expect(r.finish()).toEqual(expected);
    }
  });

  it("keeps only the text not yet handed over", () => {
    const many = { total_hits: 5000, hits: Array.from({ length: 5000 }, (_, i) => ({ id: `blk_${i}`, text: "违约金".repeat(20) })) };
    const text = JSON.stringify({ ok: many });
    let count = 0;
    const r = new ListAnswerReader("hits", undefined, (xs) => (count += xs.length));
    for (let i = 0; i < text.length; i += 65536) r.push(text.slice(i, i + 65536));
    const end = r.finish();
    expect(end.ok && (end.value as typeof many).hits.length).toBe(5000);
    expect(count).toBe(5000);
    expect((r as unknown as { text: string }).text.length).toBeLessThan(3 * 65536);
  });
});
