import { describe, expect, it } from "vitest";
import type { ProposalGroup, ProposalPage } from "../shared/records";
import {
  applyGroups, caseFolderName, deriveTemplate, effectiveFolders, exportTarget, folderCards, FOLDER_SUFFIX, mergedTitle, mergeGroup, mergePages,
  mergeUp, SEMANTIC_SUFFIX, sideOptions, splitBefore, splitTitle, toggleSelection, versionDocs,
} from "./logic";

describe("the template a case opens with", () => {
  it.each([
    [{ filing_profile: "labor_arbitration", client_side: "plaintiff", practice_area: "civil" }, "labor_arbitration"],
    [{ filing_profile: null, client_side: "respondent", practice_area: "criminal" }, "arbitration"],
    [{ filing_profile: "  ", client_side: "claimant", practice_area: "civil" }, "arbitration"],
    [{ filing_profile: null, client_side: "na", practice_area: "non_litigation" }, "nonlit_general"],
    [{ filing_profile: null, client_side: "defender", practice_area: "criminal" }, "criminal"],
    [{ filing_profile: null, client_side: "na", practice_area: "administrative" }, "administrative"],
    [{ filing_profile: null, client_side: "na", practice_area: "general" }, "civil"],
  ])("%j → %s", (c, want) => expect(deriveTemplate(c)).toBe(want));
  it("is civil without a case", () => expect(deriveTemplate(null)).toBe("civil"));
});

describe("the side choices of a template", () => {
  const profiles = [{ id: "nonlit_general", name: "非诉", group: "nonlit" }, { id: "civil", name: "民事", group: "litigation" }, { id: "nonlit_dd", name: "尽调", group: "nonlit" }];
  it.each([
    ["nonlit_general", []],
    ["nonlit_dd", []],
    ["arbitration", ["claimant", "respondent", "na"]],
    ["labor_arbitration", ["claimant", "respondent", "na"]],
    ["criminal", ["defender", "victim_rep", "na"]],
    ["administrative", ["plaintiff", "defendant", "na"]],
    ["civil", ["plaintiff", "defendant", "na"]],
  ])("%s", (t, ids) => expect(sideOptions(t, profiles, "en").map((o) => o.id)).toEqual(ids));
});

describe("each document's effective folder", () => {
  const items = [
    { doc_id: "a", target_key: "05" }, { doc_id: "b", target_key: "05" }, { doc_id: "c", target_key: "05" }, { doc_id: "d", target_key: "02" },
  ];
  // The script writes a group's documents as ids; the records form is accepted too.
  const groups = [
    { group_id: "v1", docs: ["a", "b"], suggested_target_key: "04", old_target_key: "12" },
    { group_id: "v2", docs: [{ doc_id: "c", doc_title: "C" }, { doc_id: "d", doc_title: "D" }], suggested_target_key: "03", old_target_key: "12" },
  ];
  const run = (choices: Record<string, { choice: "latest"; latest_doc_id: string }>, overrides: Record<string, string>) =>
    Object.fromEntries(effectiveFolders(items, groups, choices, overrides));
  it.each([
    ["nothing chosen", {}, {}, { a: "05", b: "05", c: "05", d: "02" }],
    ["the latest of v1 chosen", { v1: { choice: "latest" as const, latest_doc_id: "b" } }, {}, { a: "12", b: "04", c: "05", d: "02" }],
    ["a record-form group", { v2: { choice: "latest" as const, latest_doc_id: "c" } }, {}, { a: "05", b: "05", c: "03", d: "12" }],
    ["an override of a sibling wins", { v1: { choice: "latest" as const, latest_doc_id: "b" } }, { a: "07" }, { a: "07", b: "04", c: "05", d: "02" }],
    ["an override of an unknown document is ignored", {}, { zz: "01" }, { a: "05", b: "05", c: "05", d: "02" }],
  ])("%s", (_n, choices, overrides, want) => expect(run(choices, overrides)).toEqual(want));

  it("shows only folders with items, in folder order, dropping unknown folders", () => {
    const eff = new Map([["a", "05"], ["b", "99"], ["c", "02"], ["d", "05"]]);
    const folders = [{ key: "02", display: "02 证据" }, { key: "03", display: "03" }, { key: "05", display: "05" }];
    const cards = folderCards(folders, items, eff).map((c) => [c.folder.key, c.items.map((i) => i.doc_id)]);
    expect(cards).toEqual([["02", ["c"]], ["05", ["a", "d"]]]);
  });

  it("gives version documents their titles when the script wrote ids", () => {
    expect(versionDocs({ docs: ["a", "zz", 5] }, new Map([["a", "Loan v1"]]))).toEqual([{ doc_id: "a", doc_title: "Loan v1" }, { doc_id: "zz", doc_title: "zz" }]);
  });

  it("tells versions of one title apart by their files", () => {
    const docs = [{ doc_id: "pdf", doc_title: "工商银行流水" }, { doc_id: "xlsx", doc_title: "工商银行流水" }, { doc_id: "v2", doc_title: "工商银行流水（二）" }];
    // file names, then what each button shows beside its title
    const rows: [string, Record<string, string | null>, (string | undefined)[]][] = [
      ["each file its own extension: the extension", { pdf: "工商银行流水.pdf", xlsx: "工商银行流水.xlsx", v2: "流水二.pdf" }, ["PDF", "XLSX", undefined]],
      ["the same extension: the file name", { pdf: "流水/工商银行流水.pdf", xlsx: "工商银行流水 (1).pdf", v2: "流水二.pdf" }, ["流水/工商银行流水.pdf", "工商银行流水 (1).pdf", undefined]],
      ["no file name known: the title alone", { pdf: null, xlsx: "工商银行流水.xlsx" }, [undefined, "XLSX", undefined]],
    ];
    for (const [what, names, want] of rows) {
      expect(versionDocs({ docs }, new Map(), new Map(Object.entries(names))).map((d) => d.detail), what).toEqual(want);
    }
  });
});

describe("folder targets", () => {
  it.each([
    ["/out", "subdir", "A/B:C", FOLDER_SUFFIX, "/out/A_B_C_kESTRELmOUND"],
    ["/out/", "in_place", "A/B:C", FOLDER_SUFFIX, "/out"],
    ["/out//", "subdir", "", FOLDER_SUFFIX, "/out/kESTRELmOUND_kESTRELmOUND"],
    ["/out", "subdir", "张三诉李四", SEMANTIC_SUFFIX, "/out/张三诉李四_语义整理"],
  ] as const)("%s, %s, %j", (chosen, mode, name, suffix, want) => expect(exportTarget(chosen, mode, name, suffix)).toBe(want));
  it("cuts the case name to 40 characters", () => expect(caseFolderName("案".repeat(45))).toBe("案".repeat(40)));
});

const page = (doc: string, n: number, excerpt = ""): ProposalPage => ({ page_id: `${doc}${n}`, source_doc_id: doc, source_doc_title: `T${doc}`, seq_page_num: n, excerpt });
const group = (id: string, pages: ProposalPage[], o: Partial<ProposalGroup> = {}): ProposalGroup => ({
  group_id: id, suggested_title: `G${id}`, suggested_doc_type: "contract", confidence: 0.7, submitting_party: "plaintiff", party_reason: "r", material_role: "m", evidence_no: "E1", bundle_parent: "", pages, ...o,
});

describe("manual merge", () => {
  it("keeps the selection in click order", () => {
    expect(toggleSelection(toggleSelection(toggleSelection([], "B"), "A"), "C")).toEqual(["B", "A", "C"]);
    expect(toggleSelection(["B", "A", "C"], "A")).toEqual(["B", "C"]);
  });
  it("orders the pages of B before those of A when B was clicked first, each by page number, others last", () => {
    const returned = [group("1", [page("A", 2), page("B", 3), page("X", 1)]), group("2", [page("A", 1), page("B", 1)])];
    expect(mergePages(returned, ["B", "A"]).map((p) => p.page_id)).toEqual(["B1", "B3", "A1", "A2", "X1"]);
  });
  it.each([
    ["借款合同（第3页）", "借款合同"],
    ["转账记录_12", "转账记录"],
    ["12", "12"],
    ["收据 - 第 2 页", "收据"],
    ["判决书(3)", "判决书"],
    ["", "合并整理文书"],
  ])("the title of %j is %j", (t, want) => expect(mergedTitle(t)).toBe(want));
  it("makes one group from the first selected document and the first returned group", () => {
    const docs = [{ doc_id: "B", doc_title: "借款合同（第3页）", doc_type: "contract" }, { doc_id: "A", doc_title: "A", doc_type: null }];
    const g = mergeGroup([group("1", [page("A", 1)]), group("2", [page("B", 1)], { submitting_party: "defendant" })], ["B", "A"], docs, 42)!;
    expect(g).toMatchObject({ group_id: "grp_merge_42", suggested_title: "借款合同", suggested_doc_type: "contract", confidence: 1, submitting_party: "plaintiff", party_reason: "", evidence_no: "E1", bundle_parent: "" });
    expect(g.pages.map((p) => p.page_id)).toEqual(["B1", "A1"]);
    expect(mergeGroup([group("1", [])], ["B"], docs, 1)).toBeNull();
  });
});

describe("splitting and merging groups", () => {
  const g = group("g", [page("D", 1, "首页"), page("D", 2, "## 收据\n第二行"), page("D", 3, "")], { bundle_parent: "" });
  it.each([[0], [3], [7], [-1]])("a cut at %i changes nothing", (k) => expect(splitBefore([g], 0, k, 1)).toEqual([g]));
  it("a cut before page 2 keeps page 1 and starts a group titled by the moved page's first line", () => {
    const [a, b] = splitBefore([g], 0, 1, 99, () => 0.5);
    expect(a.pages.map((p) => p.page_id)).toEqual(["D1"]);
    expect(b).toMatchObject({ group_id: "grp_split_99_iiii", suggested_title: "收据", suggested_doc_type: "contract", submitting_party: "plaintiff", evidence_no: "", bundle_parent: "TD", confidence: 1 });
    expect(b.pages.map((p) => p.page_id)).toEqual(["D2", "D3"]);
  });
  it("a moved page without an excerpt continues the old title", () => {
    expect(splitBefore([g], 0, 2, 1)[1].suggested_title).toBe("Gg（续拆）");
    expect(splitTitle("#  " + "长".repeat(40), "x")).toBe("长".repeat(28));
  });
  it("merge up joins a group into the one before it, which keeps its other fields", () => {
    const groups = [group("1", [page("A", 1)]), group("2", [page("B", 1)], { suggested_title: "Other" }), group("3", [page("C", 1)])];
    const out = mergeUp(groups, 1);
    expect(out.map((x) => [x.group_id, x.suggested_title, x.pages.map((p) => p.page_id)])).toEqual([["1", "G1", ["A1", "B1"]], ["3", "G3", ["C1"]]]);
    expect(mergeUp(groups, 0)).toEqual(groups);
  });
  it("an apply sends a blank title as untitled and every page id in order", () => {
    expect(applyGroups([group("1", [page("A", 2), page("A", 1)], { suggested_title: "   ", suggested_doc_type: "" })])).toEqual([
      { title: "未命名整理文书", doc_type: "other", confidence: 0.7, submitting_party: "plaintiff", party_reason: "r", material_role: "m", evidence_no: "E1", bundle_parent: "", page_ids: ["A2", "A1"] },
    ]);
  });
});
