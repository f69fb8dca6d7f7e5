// Re-transcribing a listed document: the resolved file reaches the import
// queue only while the document's case is still shown, and a failure of
// either step is told there and nowhere else.
import { describe, expect, it } from "vitest";
import { retranscribeSource } from "./retranscribe";

describe("re-transcribing a document's source file", () => {
  // Each row: how resolving the path ends, how the hand-off ends, when the case changes, what was handed off, what is shown.
  const rows: [string, "ok" | "fail", "ok" | "fail", "never" | "after resolve" | "after hand-off", string[], string | null][] = [
    ["both steps succeed", "ok", "ok", "never", ["/abs/case/loan.pdf"], null],
    ["the path cannot be resolved", "fail", "ok", "never", [], "源文件不存在"],
    ["the queue's scan fails", "ok", "fail", "never", ["/abs/case/loan.pdf"], "重新解析失败：busy"],
    ["the case changed before the path came back", "ok", "ok", "after resolve", [], null],
    ["the case changed before a failed resolve came back", "fail", "ok", "after resolve", [], null],
    ["the case changed before the queue's scan failed", "ok", "fail", "after hand-off", ["/abs/case/loan.pdf"], null],
  ];
  it.each(rows)("%s", async (_n, resolveEnds, handOffEnds, change, wantHanded, wantShown) => {
    let current = true;
    const handed: string[] = [];
    const shown = await retranscribeSource("case/loan.pdf", {
      resolve: async (rel) => {
        if (change === "after resolve") current = false;
        if (resolveEnds === "fail") throw new Error("源文件不存在");
        return `/abs/${rel}`;
      },
      handOff: async (path) => {
        handed.push(path);
        if (change === "after hand-off") current = false;
        if (handOffEnds === "fail") throw new Error("重新解析失败：busy");
      },
      isCurrent: () => current,
    });
    expect(handed).toEqual(wantHanded);
    expect(shown).toBe(wantShown);
  });

  // A file imported from outside the vault keeps its absolute path until the
  // next start archives it: that path goes to the queue without the vault's
  // resolver, which refuses absolute paths.
  const stored: [string, string, string][] = [
    ["a POSIX path", "/home/lawyer/案件/借条.pdf", "/home/lawyer/案件/借条.pdf"],
    ["a drive path", "C:\\案件\\借条.pdf", "C:\\案件\\借条.pdf"],
    ["a drive path with slashes", "D:/案件/借条.pdf", "D:/案件/借条.pdf"],
    ["a share", "\\\\server\\案件\\借条.pdf", "\\\\server\\案件\\借条.pdf"],
    ["a path inside the vault", "out/vault/sources/c1/abc/借条.pdf", "/vault/out/vault/sources/c1/abc/借条.pdf"],
    ["a name beginning with a drive-like letter", "C案件/借条.pdf", "/vault/C案件/借条.pdf"],
  ];
  it.each(stored)("%s is handed to the queue as the file it names", async (_n, rel, want) => {
    const handed: string[] = [];
    const resolved: string[] = [];
    const shown = await retranscribeSource(rel, {
      resolve: async (r) => (resolved.push(r), `/vault/${r}`),
      handOff: async (path) => void handed.push(path),
      isCurrent: () => true,
    });
    expect(shown).toBeNull();
    expect(handed).toEqual([want]);
    expect(resolved).toEqual(want === rel ? [] : [rel]);
  });
});
