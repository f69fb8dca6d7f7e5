// The root's hand-offs to the import queue when a case is created: a fresh
// list unless a batch runs, the dialog opened, a given folder scanned.
import { describe, expect, it } from "vitest";
import { handOffNewCase } from "./rootQueue";
import type { ImportQueue } from "./queue";

function fakeQueue(running: boolean) {
  const log: string[] = [];
  const q = {
    getSnapshot: () => ({ running }),
    clearQueue: () => log.push("clear"),
    setReviewContext: (c: string) => log.push(`context ${c}`),
    scanCaseFolderInBackground: async (id: string, c: string) => void log.push(`scan ${id} ${c}`),
  } as unknown as ImportQueue;
  return { q, log };
}

describe("a new case hands off to the import queue", () => {
  const rows: [string, boolean, string | null, string[]][] = [
    ["idle, with a folder", false, "/cases/a", ["clear", "context new_case", "open", "scan case_1 new_case"]],
    ["idle, a blank folder", false, "  ", ["clear", "context new_case", "open"]],
    ["while a batch runs", true, "/cases/a", ["open", "scan case_1 new_case"]],
  ];
  for (const [name, running, dir, want] of rows) {
    it(name, () => {
      const { q, log } = fakeQueue(running);
      handOffNewCase(q, "case_1", dir, () => log.push("open"));
      expect(log).toEqual(want);
    });
  }
});
