// The palette's list for a query and scope, its keys, and the dossier
// tree's grouping, counts and labels.
import { describe, expect, it } from "vitest";
import type { DocumentSummary, SearchHit } from "../shared/records";
import { docTypeLabel } from "../shared/vocab/evidence";
import { folderLabels, prepareDocument } from "./match";
import { listedItems, moveSelection, paletteItems, type PaletteItem, type PaletteScope } from "./palette";
import { baseDocuments, effectiveModeLabel, groupDocuments, hitTarget, prepareTree, rowTooltip, shownDocuments } from "./tree";
import { scrollToShow, visibleRange } from "./WindowedList";

const doc = (doc_id: string, over: Partial<DocumentSummary> = {}): DocumentSummary => ({
  doc_id, doc_title: doc_id, doc_type: null, page_start: 1, page_end: 1, markdown_rel_path: null, file_name: null, file_rel_path: null,
  page_count: 1, pending_count: 0, low_confidence_pending_count: 0, entity_scope_status: "", pending_entity_count: 0, pending_entity_preview: [],
  ...over,
});
const hit = (block_id: string, over: Partial<SearchHit> = {}): SearchHit => ({
  block_id, doc_id: "d1", doc_title: "借款合同", doc_type: null, seq_page_num: 2, printed_page_label: null, overprint_num: null, image_rel_path: null,
  section_key: null, block_type: "paragraph", bm25_score: null, semantic_score: null, match_source: "lexical", bbox: null, snippet: "…",
  ...over,
});

const docs = ["借款合同", "收条", "起诉状", "判决书", "证据目录", "银行流水"].map((t, i) => doc(`d${i}`, { doc_title: t }));
const prepared = docs.map((d) => prepareDocument(d, "", docTypeLabel(d.doc_type, "en")));

/** The list as kind:what lines. */
const list = (scope: PaletteScope, query: string, hits: SearchHit[] = [], lang: "zh" | "en" = "en") =>
  listedItems(paletteItems({ scope, query, lang, theme: "light", serif: false, documents: prepared, hits })).map((it: PaletteItem) =>
    it.kind === "document" ? `doc:${it.doc.doc_title}` : it.kind === "hit" ? `hit:${it.hit.block_id}` : it.kind === "view" ? `view:${it.view.id}` : `action:${it.title}`,
  );

describe("palette items", () => {
  it.each([
    ["'dark' in all lists the theme action and no view", "all", "dark", [], ["action:Switch to Dark Mode"]],
    ["'time' in all lists the timeline view", "all", "time", [], ["view:timeline"]],
    ["a document by name, then its content hits, in all", "all", "合同", [hit("b1"), hit("b2")], ["doc:借款合同", "hit:b1", "hit:b2"]],
    ["name scope: documents only", "name", "合同", [hit("b1")], ["doc:借款合同"]],
    ["content scope: hits only", "content", "合同", [hit("b1")], ["hit:b1"]],
    ["name scope without a query: every document", "name", " ", [], docs.map((d) => `doc:${d.doc_title}`)],
    ["'english' lists the language actions other than the current one", "all", "english", [], ["action:Switch UI language to 简体中文", "action:Switch UI language to 日本語"]],
    ["nothing matches", "all", "zzzz", [], []],
  ] as const)("%s", (_name, scope, query, hits, want) => {
    expect(list(scope, query, [...hits])).toEqual(want);
  });

  it("without a query in all: the first five documents, every view, every action", () => {
    const items = list("all", "");
    expect(items.filter((i) => i.startsWith("doc:"))).toHaveLength(5);
    expect(items.filter((i) => i.startsWith("view:"))).toHaveLength(7);
    expect(items.filter((i) => i.startsWith("action:"))).toEqual([
      "action:Switch UI language to 简体中文", "action:Switch UI language to 日本語", "action:Switch to Dark Mode", "action:Switch prose to Serif font",
      expect.stringMatching(/^action:Toggle AI Evidence Chat Drawer \((⌘|Ctrl\+)J\)$/),
    ]);
  });

  it("lists all 50,000 hits of one term, each once", () => {
    const many = Array.from({ length: 50000 }, (_, i) => hit(`b${i}`));
    const items = paletteItems({ scope: "all", query: "借款", lang: "zh", theme: "dark", serif: true, documents: prepared, hits: many });
    // The one document by name, then every hit, then nothing else matches.
    expect(items.length).toBe(50001);
    expect(items.at(0)?.kind).toBe("document");
    expect([items.at(1), items.at(50000)].map((i) => i?.kind === "hit" && i.hit.block_id)).toEqual(["b0", "b49999"]);
    expect(items.at(50001)).toBeUndefined();
    expect(new Set(listedItems(items).map((i) => i.key)).size).toBe(50001);
  });

  it.each([
    ["ArrowDown", 0, 3, 1], ["ArrowDown", 2, 3, 0], ["ArrowUp", 0, 3, 2], ["Enter", 1, 3, 1], ["ArrowDown", 0, 0, 0],
  ])("%s from %i of %i selects %i", (key, from, count, want) => {
    expect(moveSelection(key, from, count)).toBe(want);
  });

  it.each([
    // [hit's document, page, fallback page, target]
    ["d1", 3, 1, { docId: "d1", pageNo: 3 }],
    ["d1", null, 1, { docId: "d1", pageNo: 1 }],
    ["d1", null, null, null],
    [null, 3, 1, null],
  ] as const)("a hit of %s on page %s (fallback %s) opens %j", (docId, page, fallback, want) => {
    expect(hitTarget({ doc_id: docId, seq_page_num: page }, fallback)).toEqual(want);
  });
});

describe("the dossier tree", () => {
  const caseDocs = [
    doc("a", { doc_title: "起诉状", doc_type: "pleading", file_rel_path: "案/诉讼/起诉状.pdf", pending_count: 2 }),
    doc("b", { doc_title: "借款合同", doc_type: "contract", file_rel_path: "案/证据/合同.pdf", file_name: "合同.pdf" }),
    doc("c", { doc_title: "答辩状", doc_type: "pleading", file_rel_path: "案/诉讼/答辩状.pdf" }),
    doc("d", { doc_title: "照片", doc_type: "", file_rel_path: "案/证据/照片.jpg" }),
  ];
  const tree = prepareTree(caseDocs, folderLabels(caseDocs, "Root"), (t) => docTypeLabel(t, "en"));
  const groups = (byFolder: boolean, query = "", pendingOnly = false) =>
    groupDocuments(shownDocuments(baseDocuments(tree, pendingOnly), query), byFolder).map((g) => [g.key, g.label, g.docs.map((s) => s.doc.doc_id).join("")]);

  it.each([
    ["by type, in order of first appearance, none as other", false, "", false, [["type:pleading", "Pleading", "ac"], ["type:contract", "Contract", "b"], ["type:other", "General Document", "d"]]],
    ["by folder below the shared one", true, "", false, [["folder:诉讼", "诉讼", "ac"], ["folder:证据", "证据", "bd"]]],
    ["a name filter matching a folder label", true, "证据", false, [["folder:证据", "证据", "bd"]]],
    ["a name filter matching only the folder every document shares (the case's own) finds none", true, "案", false, []],
    ["a name filter matching a type label", false, "contract", false, [["type:contract", "Contract", "b"]]],
    ["pending only", false, "", true, [["type:pleading", "Pleading", "a"]]],
  ] as const)("%s", (_name, byFolder, query, pendingOnly, want) => {
    expect(groups(byFolder, query, pendingOnly)).toEqual(want);
  });

  it.each([
    [{ doc_title: "合同", file_name: "合同.pdf", page_count: 3, low_confidence_pending_count: 2 }, "合同 [合同.pdf] (3p · !2)"],
    [{ doc_title: "合同.pdf", file_name: "合同.pdf", page_count: 1, low_confidence_pending_count: 0 }, "合同.pdf (1p)"],
    [{ doc_title: "收条", file_name: null, page_count: 2, low_confidence_pending_count: 0 }, "收条 (2p)"],
  ])("tooltip of %j", (d, want) => {
    expect(rowTooltip(d)).toBe(want);
  });

  it.each([
    ["hybrid_rrf", "RRF Hybrid"], ["semantic_vector", "Semantic"], ["exact_substring_short_cjk", "FTS5"], ["fts5_trigram", "FTS5"],
  ])("the mode %s reads %s", (mode, want) => {
    expect(effectiveModeLabel(mode)[1]).toBe(want);
  });
});

describe("the windowed list", () => {
  it.each([
    // [rows, height, scrollTop, viewport, range]
    [50000, 52, 0, 520, { first: 0, last: 16 }],
    [50000, 52, 52 * 25000, 520, { first: 24994, last: 25016 }],
    [50000, 52, 52 * 49999, 520, { first: 49993, last: 50000 }],
    [3, 52, 0, 520, { first: 0, last: 3 }],
    [0, 52, 0, 520, { first: 0, last: 0 }],
  ])("%i rows of %i px at %i in %i px render %j", (count, h, top, vp, want) => {
    expect(visibleRange(count, h, top, vp)).toEqual(want);
  });
  it.each([
    [0, 0, null], [10, 0, 52 * 11 - 520], [3, 52 * 5, 52 * 3], [12, 52 * 5, null],
  ])("row %i with the list at %i scrolls to %s", (index, top, want) => {
    expect(scrollToShow(index, 52, top, 520)).toBe(want);
  });
});
