// The quick search's work per keystroke and per answer, beside the floors
// measured in the same run. Run with
//   npx vitest bench --run src/evidence/search.bench.ts
// 1. The name filter over 5,000 documents, prepared once per list: one
//    keystroke's match of every document, beside the bare floor of looking
//    the same tokens up in the pre-normalised texts. Target ≤ 2 ms a
//    keystroke.
// 2. An answer of 50,000 hits: the slices of the sliced read (what one task
//    of the page costs; target ≤ 16 ms, one frame) and the palette's
//    list built from it, beside the bare parse of the answer's JSON text (the
//    floor, paid by the bridge before any of this code runs).
import { bench, describe } from "vitest";
import type { DocumentSummary } from "../shared/records";
import { SearchHitRec, SearchResultRec } from "../shared/records";
import { readAnswerInSlices } from "../shared/records/decode";
import { docTypeLabel } from "../shared/vocab/evidence";
import { folderLabels, normalizeSearchText, prepareDocument } from "./match";
import { paletteItems } from "./palette";
import { prepareTree, shownDocuments } from "./tree";

const DOCS = 5000;
const HITS = 50000;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? 0;

const docs: DocumentSummary[] = Array.from({ length: DOCS }, (_, i) => ({
  doc_id: `doc_${i}`, doc_title: `（${i}）民事起诉状 借款合同纠纷 第${i}号`, doc_type: i % 3 ? "pleading" : "contract", page_start: 1, page_end: 3,
  markdown_rel_path: null, file_name: `ＳＣＡＮ_${i}.pdf`, file_rel_path: `卷宗/第${i % 40}册/ＳＣＡＮ_${i}.pdf`, page_count: 3, pending_count: 0,
  low_confidence_pending_count: 0, entity_scope_status: "auto", pending_entity_count: 0, pending_entity_preview: [],
}));
const tree = prepareTree(docs, folderLabels(docs, "根目录"), (t) => docTypeLabel(t, "zh"));
const keystrokes = ["借", "借款", "借款 ", "借款 第1", "借款 第12", "借款 第123"];

describe(`name filter over ${DOCS.toLocaleString("en")} documents`, () => {
  const floor: number[] = [];
  bench("floor: the tokens looked up in pre-normalised texts", () => {
    const hay = tree.map((t) => t.prepared.hay);
    const t0 = performance.now();
    for (const k of keystrokes) {
      const tokens = normalizeSearchText(k).trim().split(/\s+/);
      hay.filter((h) => tokens.every((t) => h.includes(t)));
    }
    floor.push((performance.now() - t0) / keystrokes.length);
  }, { iterations: 30 });
  const times: number[] = [];
  bench("one keystroke: every document matched", () => {
    const t0 = performance.now();
    for (const k of keystrokes) shownDocuments(tree, k);
    times.push((performance.now() - t0) / keystrokes.length);
  }, {
    iterations: 30,
    teardown: () => {
      if (!times.length) return;
      console.log(`name filter: ${median(times).toFixed(2)} ms a keystroke (target ≤ 2 ms); floor ${median(floor).toFixed(2)} ms, ratio ${(median(times) / median(floor)).toFixed(2)}`);
    },
  });
});

describe(`an answer of ${HITS.toLocaleString("en")} hits`, () => {
  const hits = Array.from({ length: HITS }, (_, i) => ({
    block_id: `blk_${i.toString(16).padStart(12, "0")}`, doc_id: `doc_${i % 50}`, doc_title: `合同卷宗 ${i % 50}`, doc_type: "contract", seq_page_num: 1 + (i % 100),
    printed_page_label: "第 1 页", overprint_num: null, image_rel_path: "", section_key: "verbatim_text", block_type: "paragraph", bm25_score: -3.2,
    semantic_score: null, match_source: "lexical", bbox: { x1: 0.1, y1: 0.2, x2: 0.9, y2: 0.3 },
    snippet: `第${i}条 乙方逾期付款的，应按日万分之五向甲方支付违约金；违约金不足以弥补损失的，甲方有权另行主张赔偿。`,
  }));
  const textAnswer = JSON.stringify({ case_id: "c", query: "违约金", effective_mode: "fts5_trigram", total_hits: HITS, hits });
  const parse: number[] = [];
  bench("floor: parsing the answer's JSON text", () => {
    const t0 = performance.now();
    JSON.parse(textAnswer);
    parse.push(performance.now() - t0);
  }, { iterations: 8 });
  const slices: number[] = [];
  const typical: number[] = [];
  const lists: number[] = [];
  const prepared = docs.slice(0, 50).map((d) => prepareDocument(d, "", "合同"));
  bench("sliced read, then the palette's list", async () => {
    const value = JSON.parse(textAnswer);
    let last = performance.now();
    let worst = 0;
    const each: number[] = [];
    const result = await readAnswerInSlices("search_evidence", SearchResultRec, "hits", SearchHitRec, value, 1000, async () => {
      worst = Math.max(worst, performance.now() - last);
      each.push(performance.now() - last);
      await Promise.resolve();
      last = performance.now();
    });
    worst = Math.max(worst, performance.now() - last);
    slices.push(worst);
    typical.push(median(each));
    const t0 = performance.now();
    paletteItems({ scope: "all", query: "违约金", lang: "zh", theme: "light", serif: false, documents: prepared, hits: result.hits });
    lists.push(performance.now() - t0);
  }, {
    iterations: 8,
    teardown: () => {
      if (!slices.length) return;
      console.log(`answer of ${HITS} hits: read slices typically ${median(typical).toFixed(1)} ms (target ≤ 16 ms), the longest ${median(slices).toFixed(1)} ms (a collection of the parsed answer falls in some); palette list ${median(lists).toFixed(1)} ms; ` +
        `floor: JSON parse ${median(parse).toFixed(1)} ms (${(textAnswer.length / 1e6).toFixed(1)} M characters)`);
    },
  });
});
