// Reading answers through their shapes: a lenient read repairs what is missing
// or mistyped with the field's empty value, a strict read lists every
// difference, and only an answer of the wrong outer kind is refused.
import { describe, expect, it } from "vitest";
import { CaseSummaryRec, DocumentSummaryRec, PageBlockRec, SignedReleaseManifestRec } from "../records";
import { decodeLenient, decodeStrict, int, list, optInt, readAnswer, readAnswerInSlices, record, text, type Field } from "./decode";

describe("lenient reads", () => {
  it("fills every key of the record, whatever the answer lacked", () => {
    const d = decodeLenient(DocumentSummaryRec, { doc_id: "doc_1", page_start: 3, extra: true });
    expect(Object.keys(d)).toEqual([...DocumentSummaryRec.keys]);
    expect(d).toMatchObject({ doc_id: "doc_1", doc_title: "", page_start: 3, page_end: null, page_count: 0, pending_entity_preview: [] });
    expect("extra" in d).toBe(false);
  });

  it.each([
    ["a text where a number is due", { page_count: "7" }, { page_count: 0 }],
    ["a fraction where an integer is due", { page_count: 1.5 }, { page_count: 0 }],
    ["a number where an optional text is due", { doc_type: 5 }, { doc_type: null }],
    ["a list element of the wrong kind", { pending_entity_preview: ["张三", 7] }, { pending_entity_preview: ["张三", ""] }],
    ["a list that is not one", { pending_entity_preview: "张三" }, { pending_entity_preview: [] }],
    ["null for a plain text", { doc_title: null }, { doc_title: "" }],
  ])("repairs %s", (_n, answer, want) => {
    expect(decodeLenient(DocumentSummaryRec, { doc_id: "d", ...answer })).toMatchObject(want);
  });

  it("reads a nested optional record, and a malformed one as null", () => {
    expect(decodeLenient(PageBlockRec, { bbox: { x1: 0.1, y1: 0.2, x2: 0.3, y2: 0.4 } }).bbox).toEqual({ x1: 0.1, y1: 0.2, x2: 0.3, y2: 0.4 });
    expect(decodeLenient(PageBlockRec, { bbox: [0.1, 0.2, 0.3, 0.4] }).bbox).toBeNull();
    expect(decodeLenient(PageBlockRec, { bbox: { x1: "a" } }).bbox).toBeNull();
  });

  it("leaves out an optional request key that was not given", () => {
    expect(decodeLenient(SignedReleaseManifestRec, { alg: "ed25519" })).not.toHaveProperty("payload");
  });
});

describe("strict reads", () => {
  it("name every missing, mistyped and unknown key with its path", () => {
    const { notes } = decodeStrict(list(DocumentSummaryRec), [{ id: "doc_1", doc_title: "合同", page_start: "1" }]);
    expect(notes).toContain("$[0].doc_id: expected text, found nothing");
    expect(notes).toContain("$[0].page_start: expected integer or null, found string");
    expect(notes).toContain("$[0].id: not a field of DocumentSummary");
  });
  it("name a bad cell of a nested list by its path and take the good ones as they are", () => {
    const rows = [["a", "b"], ["c", 7, null], "d"];
    const { value, notes } = decodeStrict(list(list(text)), rows);
    expect(value).toEqual([["a", "b"], ["c", "", ""], []]);
    expect(notes).toEqual(["$[1][1]: expected text, found number", "$[1][2]: expected text, found null", "$[2]: expected list of text, found string"]);
    expect(decodeStrict(list(int), [1, 2.5]).notes).toEqual(["$[1]: expected integer, found number"]);
  });
  it("accept a complete answer without a note", () => {
    const full = decodeLenient(CaseSummaryRec, { id: "case_1", name: "案" });
    expect(decodeStrict(CaseSummaryRec, full).notes).toEqual([]);
  });
});

describe("answers of the wrong outer kind", () => {
  it.each([
    ["list_documents", "an object", list(DocumentSummaryRec), { doc_id: "d" }, "返回数据格式错误: list_documents 应为 list of record DocumentSummary，实际为 object"],
    ["update_case", "null", CaseSummaryRec, null, "返回数据格式错误: update_case 应为 record CaseSummary，实际为 null"],
    ["update_case", "a list", CaseSummaryRec, [], "返回数据格式错误: update_case 应为 record CaseSummary，实际为 array"],
  ])("%s refuses %s", (command, _what, shape, answer, text) => {
    expect(() => readAnswer(command, shape as Field<unknown, boolean>, answer)).toThrow(text);
  });
  it("an empty list is a list", () => {
    expect(readAnswer("list_documents", list(DocumentSummaryRec), [])).toEqual([]);
  });
});

describe("reading a long list in slices", () => {
  const Hit = record("Hit", { id: text, page: optInt });
  const Answer = record("Answer", { total: int, hits: list(Hit) });
  it.each([
    ["a long list, repaired as readAnswer repairs it", { total: 5, hits: [{ id: "a", page: 1 }, { id: 7 }, { id: "c", page: "x" }, { id: "d", extra: 1 }, { id: "e", page: 5 }] }, 2],
    ["a list no longer than a slice", { total: 1, hits: [{ id: "a", page: 1 }] }, 0],
    ["a list that is not one", { total: 1, hits: "none" }, 0],
    ["a record without the list", { total: 2 }, 0],
  ])("%s gives readAnswer's value, with a pause between slices", async (_name, value, pauses) => {
    let paused = 0;
    const got = await readAnswerInSlices("cmd", Answer, "hits", Hit, value, 2, async () => void paused++);
    expect(got).toEqual(readAnswer("cmd", Answer, value));
    expect(paused).toBe(pauses);
  });
  it("refuses an answer of the wrong outer kind as readAnswer does", async () => {
    await expect(readAnswerInSlices("cmd", Answer, "hits", Hit, [1, 2], 2)).rejects.toMatch(/^返回数据格式错误: cmd/);
  });
});
