// Finding documents by name: the normalisation, the match and where it
// marks, the folder labels of the tree and the file kinds.
import { describe, expect, it } from "vitest";
import type { DocumentSummary } from "../shared/records";
import { extensionOf, fileKind, folderLabels, highlightSegments, matchDocument, normalizeSearchText } from "./match";

const doc = (over: Partial<DocumentSummary>): DocumentSummary => ({
  doc_id: "d", doc_title: "", doc_type: null, page_start: 1, page_end: 1, markdown_rel_path: null, file_name: null, file_rel_path: null,
  page_count: 1, pending_count: 0, low_confidence_pending_count: 0, entity_scope_status: "", pending_entity_count: 0, pending_entity_preview: [],
  ...over,
});

/** The marked runs of a highlight, as text. */
const marks = (text: string, query: string) => highlightSegments(text, query).filter((s) => s.marked).map((s) => s.text);

describe("normalizeSearchText", () => {
  it.each([
    ["full-width letters and digits become ASCII lower case", "ＡＢＣ１２３ｘ", "abc123x"],
    ["the ideographic space becomes a space", "合同\u3000纠纷", "合同 纠纷"],
    ["Chinese brackets", "【甲】〔乙〕［丙］", "[甲][乙][丙]"],
    ["quotes", "「一」『二』“三”‘四’", "\"一\"\"二\"\"三\"'四'"],
    ["enumeration comma, stop and dashes", "甲、乙。—–―", "甲,乙.---"],
    ["other letters lower-cased", "Loan ÄÖ Σ", "loan äö σ"],
    // İ lower-cases to two units; it is kept so positions still line up.
    ["a letter whose lower case is longer is kept", "İx", "İx"],
  ])("%s", (_name, input, want) => {
    expect(normalizeSearchText(input)).toBe(want);
    expect(normalizeSearchText(input).length).toBe(input.length);
  });
});

describe("matchDocument", () => {
  const contract = doc({ doc_title: "abc 合同协议", file_name: "scan_0001.pdf", file_rel_path: "卷一/scan_0001.pdf" });
  it.each([
    ["full-width letters, an ideographic space and Chinese", contract, "ＡＢＣ\u3000合同", "", "", { matches: true, inTitle: true, inFileName: false }],
    ["an empty query matches everything", contract, "   ", "", "", { matches: true, inTitle: false, inFileName: false }],
    ["a word across the space of the title", contract, "abc合同", "", "", { matches: true, inTitle: true, inFileName: false }],
    ["a token nowhere", contract, "合同 判决", "", "", { matches: false, inTitle: false, inFileName: false }],
    ["one token in the title, one in the folder label: not marked in the title", contract, "合同 卷一", "卷一", "", { matches: true, inTitle: false, inFileName: false }],
    ["one token in the title, one in the file name: the file name line shows", contract, "合同 scan", "", "", { matches: true, inTitle: false, inFileName: true }],
    ["the type label is searched", contract, "契约", "", "合同·契约", { matches: true, inTitle: false, inFileName: false }],
    ["a file name equal to the title is no second line", doc({ doc_title: "收条.docx", file_name: "收条.docx", file_rel_path: "卷/收条.docx" }), "收条 卷", "卷", "", { matches: true, inTitle: false, inFileName: false }],
    ["the folders above the case in the stored path are not searched", doc({ doc_title: "收条", file_name: "收条.pdf", file_rel_path: "/home/u/案件/张明华诉李建国借贷/证据/收条.pdf" }), "李建国", "证据", "", { matches: false, inTitle: false, inFileName: false }],
  ])("%s", (_name, d, query, folder, type, want) => {
    expect(matchDocument(d, query, folder, type)).toEqual(want);
  });
});

describe("highlightSegments", () => {
  it.each([
    ["two tokens run together as one mark", "起诉 合同纠纷案", "合同 纠纷", ["合同纠纷"]],
    ["a query without spaces marks across a space of the text", "合同 纠纷", "合同纠纷", ["合同 纠纷"]],
    ["each occurrence, by the normalised text", "Ａbc and ABC", "abc", ["Ａbc", "ABC"]],
    ["nothing found, nothing marked", "借款合同", "收条", []],
  ])("%s", (_name, text, query, want) => {
    expect(marks(text, query)).toEqual(want);
  });
  it("keeps every character of the text, in order", () => {
    const text = "原告张三 诉 被告李四";
    expect(highlightSegments(text, "张三 李四").map((s) => s.text).join("")).toBe(text);
    expect(highlightSegments(text, "")).toEqual([{ text, marked: false }]);
  });
});

describe("folderLabels", () => {
  const labels = (...paths: (string | null)[]) => folderLabels(paths.map((p) => ({ file_rel_path: p })), "根目录");
  it.each([
    ["below the folders every foldered document shares", ["A/B/1.pdf", "A/B/C/2.pdf"], ["根目录", "C"]],
    ["the one foldered document keeps its last folder", ["A/B/1.pdf", "2.pdf", null], ["B", "根目录", "根目录"]],
    ["backslashes and outer slashes", ["\\A\\X\\1.pdf", "/A/Y/2.pdf/"], ["X", "Y"]],
    ["several folders below the shared ones join with a slash", ["案/一/二/1.pdf", "案/三/2.pdf"], ["一 / 二", "三"]],
    ["a bare file name has no folder", ["1.pdf", "2.pdf"], ["根目录", "根目录"]],
    ["the vault's copy of an original has none of the vault's folders",
      ["out/vault/sources/case_f2f0d4e34c40/aacb62eb993a/判决书.pdf", "out/vault/sources/case_f2f0d4e34c40/35598aeb9a05/借条.pdf", "案/证据/3.pdf"],
      ["根目录", "根目录", "证据"]],
  ])("%s", (_name, paths, want) => {
    expect(labels(...paths)).toEqual(want);
  });
});

describe("file kinds", () => {
  it.each([
    [{ file_name: "scan.TIFF" }, "image"],
    [{ file_name: "流水.xlsx" }, "sheet"],
    [{ file_name: "庭审.m4a" }, "audio"],
    [{ file_name: "现场.MOV" }, "video"],
    [{ file_name: "合同.pdf" }, "document"],
    [{ file_name: null, file_rel_path: "a.b/录音.wav" }, "audio"],
    [{ file_name: null, file_rel_path: null, doc_title: "照片.jpg" }, "image"],
    [{ file_name: ".png" }, "document"],
    [{ file_name: "png." }, "document"],
  ])("%j is %s", (d: { file_name: string | null; file_rel_path?: string | null; doc_title?: string }, want) => {
    expect(fileKind({ file_rel_path: null, doc_title: "", ...d })).toBe(want);
  });
  it("has no extension when the dot starts or ends the name", () => {
    expect([extensionOf(".bashrc"), extensionOf("a."), extensionOf("a.Pdf")]).toEqual([null, null, "pdf"]);
  });
});
