import { describe, expect, it } from "vitest";
import { decodeLenient } from "../shared/records/decode";
import { DocumentSummaryRec, RedactionEntryRec } from "../shared/records";
import {
  bundleFolderTarget, bundleSaveName, enableSteps, filterEntries, heldDocuments, hitsDropZone, mapBackupName, mcpBarState,
  pickRestorable, restoreInPlacePath, restoreSaveName, splitAliases,
} from "./logic";

describe("alias lists typed as one text", () => {
  it.each([
    ["张三，小张; 张总\n", ["张三", "小张", "张总"]],
    ["  A , ,B、、C；D", ["A", "B", "C；D"]],
    ["甲,\r\n乙;;丙", ["甲", "乙", "丙"]],
    [" ， ; \n ", []],
    ["", []],
  ])("%j", (typed, want) => expect(splitAliases(typed)).toEqual(want));
});

const entry = (o: Record<string, unknown>) => decodeLenient(RedactionEntryRec, { id: "r", category: "person", original_text: "", aliases: [], token: "", enabled: true, ...o });

describe("the rule filter", () => {
  const entries = [
    entry({ id: "1", category: "person", original_text: "Zhang San", token: "[人物_AB12]", aliases: ["小张"] }),
    entry({ id: "2", category: "phone", original_text: "13800000000", token: "[电话_CD34]" }),
    entry({ id: "3", category: "org", original_text: "某某公司", token: "[单位_EF56]", aliases: ["ZHANG Holdings"] }),
  ];
  it.each([
    ["all", "", ["1", "2", "3"]],
    ["all", "  zhang ", ["1", "3"]],
    ["all", "[人物_ab", ["1"]],
    ["phone", "", ["2"]],
    ["phone", "zhang", []],
    ["all", "小张", ["1"]],
  ])("category %s, text %j", (cat, text, ids) => expect(filterEntries(entries, cat, text).map((e) => e.id)).toEqual(ids));
});

describe("documents the scan holds back", () => {
  const doc = (id: string, status: string, pending: number) => decodeLenient(DocumentSummaryRec, { doc_id: id, doc_title: id, entity_scope_status: status, pending_entity_count: pending });
  it("are those still automatic or unset with entities waiting", () => {
    const docs = [doc("a", "auto", 12), doc("b", "", 3), doc("c", "approved", 40), doc("d", "excluded", 9), doc("e", "auto", 0)];
    expect(heldDocuments(docs).map((d) => d.doc_id)).toEqual(["a", "b"]);
  });
});

describe("the external access switch", () => {
  it.each([
    [false, true, 5, "off"],
    [true, false, 5, "plain"],
    [true, true, 0, "fail_closed"],
    [true, true, 3, "active"],
  ] as const)("mcp %s, redaction %s, %i enabled: %s", (mcp, redact, n, want) => expect(mcpBarState(mcp, redact, n)).toBe(want));

  // A scan that finds nothing never opens the case in plain text: redaction
  // is switched on (or stays on) and access is fail-closed until a rule exists.
  it.each([
    [{ mcpEnabled: false, mcpRedact: false }, 0, { redactOn: true, mcpOn: true, nothingFound: true }],
    [{ mcpEnabled: true, mcpRedact: true }, 0, { redactOn: false, mcpOn: false, nothingFound: true }],
    [{ mcpEnabled: true, mcpRedact: false }, 4, { redactOn: true, mcpOn: false, nothingFound: false }],
    [{ mcpEnabled: false, mcpRedact: true }, 4, { redactOn: false, mcpOn: true, nothingFound: false }],
  ])("%j with %i rules", (flags, total, want) => expect(enableSteps(flags, total)).toEqual(want));
});

describe("export targets and proposed names", () => {
  const may1 = new Date(Date.UTC(2024, 4, 1, 23, 30));
  it("a per-document bundle goes into a dated folder inside the chosen one", () => {
    expect(bundleFolderTarget("F", may1)).toBe("F/脱敏卷宗_20240501");
    expect(bundleFolderTarget("/home/me/out//", may1)).toBe("/home/me/out/脱敏卷宗_20240501");
  });
  it.each([
    ["single_md", "全量脱敏证据材料_20240501.md"],
    ["single_docx", "全量脱敏证据材料_20240501.docx"],
  ] as const)("a single bundle (%s) is named without the case name, which holds the parties' names", (mode, want) =>
    expect(bundleSaveName(mode, may1)).toBe(want));
  it("the map backup keeps 28 characters of the case name", () => {
    expect(mapBackupName(`${"案".repeat(30)}?`)).toBe(`${"案".repeat(28)}_绝密脱敏对照表_仅内部留存.json`);
  });
});

describe("restored file names", () => {
  it.each([
    ["C:/x/brief.DOCX", "C:/x/brief_已还原真名.docx"],
    ["C:/x/brief_已还原真名.docx", "C:/x/brief_已还原真名_已还原真名_2.docx"],
    ["/home/me/意见.v2/notes", "/home/me/意见.v2/notes_已还原真名.md"],
    ["/home/me/draft.", "/home/me/draft_已还原真名.md"],
    ["C:\\x\\答辩.txt", "C:\\x\\答辩_已还原真名.txt"],
  ])("in place of %j", (input, want) => expect(restoreInPlacePath(input)).toBe(want));
  it("save-as proposes the plain restored name even for a restored input", () => {
    expect(restoreSaveName("/a/b_已还原真名.md")).toBe("/a/b_已还原真名_已还原真名.md");
    expect(restoreSaveName("/a/b.Markdown")).toBe("/a/b_已还原真名.markdown");
  });
});

describe("files dropped on the restore zone", () => {
  it.each([
    [["/a/scan.pdf", "/a/brief.DOCX"], "/a/brief.DOCX"],
    [["/a/scan.pdf"], null],
    [["/a/x.md", "/a/y.docx"], "/a/x.md"],
    [["/a/note.Markdown"], "/a/note.Markdown"],
    [["/a/docx"], null],
  ])("%j takes %j", (paths, want) => expect(pickRestorable(paths)).toBe(want));

  const rect = { left: 100, top: 100, right: 300, bottom: 200 };
  it.each([
    [{ x: 90, y: 95 }, 1, true],
    [{ x: 87, y: 150 }, 1, false],
    [{ x: 400, y: 300 }, 2, true],
    [{ x: 200, y: 150 }, 2, true],
    [{ x: 700, y: 500 }, 2, false],
  ])("%j at ratio %i hits: %s", (pos, ratio, want) => expect(hitsDropZone(rect, pos, ratio)).toBe(want));
});
