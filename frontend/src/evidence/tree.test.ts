import { describe, expect, it } from "vitest";
import type { DocumentSummary } from "../shared/records";
import { treeKeyAction, treeRows, type TreeGroup } from "./tree";

const doc = (id: string) => ({ doc: { doc_id: id } as DocumentSummary, match: {} as never, folderLabel: "", typeLabel: "" });
const groups: TreeGroup[] = [
  { key: "type:contract", label: "合同", docs: [doc("a"), doc("b")] },
  { key: "type:other", label: "其他", docs: [doc("c")] },
  { key: "type:judgment", label: "判决", docs: [] },
];

describe("the evidence tree's keys", () => {
  it("lists headings and the documents of open headings in order", () => {
    expect(treeRows(groups, new Set(["type:other"])).map((r) => r.id)).toEqual(["g:type:contract", "d:a", "d:b", "g:type:other", "g:type:judgment"]);
  });

  it("moves, opens, closes and enters as the tree pattern says", () => {
    const open = treeRows(groups, new Set());
    const closed = treeRows(groups, new Set(["type:contract"]));
    const cases: [typeof open, string, string, unknown][] = [
      [open, "g:type:contract", "ArrowDown", { focus: "d:a" }],
      [open, "d:b", "ArrowDown", { focus: "g:type:other" }],
      [open, "g:type:judgment", "ArrowDown", null], // the last row stays
      [open, "g:type:contract", "ArrowUp", null],
      [open, "d:c", "ArrowUp", { focus: "g:type:other" }],
      [open, "d:b", "Home", { focus: "g:type:contract" }],
      [open, "d:a", "End", { focus: "g:type:judgment" }],
      [open, "g:type:contract", "ArrowRight", { focus: "d:a" }],
      [closed, "g:type:contract", "ArrowRight", { toggle: "type:contract" }],
      [open, "g:type:judgment", "ArrowRight", null], // an open heading without documents
      [open, "d:a", "ArrowRight", null],
      [open, "g:type:contract", "ArrowLeft", { toggle: "type:contract" }],
      [closed, "g:type:contract", "ArrowLeft", null],
      [open, "d:b", "ArrowLeft", { focus: "g:type:contract" }],
      [open, "d:c", "Enter", { open: "c" }],
      [open, "g:type:other", " ", { toggle: "type:other" }],
      [open, "d:a", "a", null],
      [open, "gone", "ArrowDown", { focus: "g:type:contract" }],
      [[], "gone", "ArrowDown", null],
    ];
    for (const [rows, at, key, want] of cases) expect(treeKeyAction(rows, at, key), `${at} ${key}`).toEqual(want);
  });
});
