import { describe, expect, it } from "vitest";
import { decodeLenient } from "../shared/records/decode";
import { FolderAuditResultRec } from "../shared/records";
import { auditCounters, auditTone } from "./audit";

const result = (o: Record<string, unknown>) => decodeLenient(FolderAuditResultRec, { target_dir: "/f", issue_total: 0, ...o });

describe("the folder audit's summary", () => {
  it.each([
    [{ issue_total: 0 }, "ok"],
    [{ issue_total: 3, conflicts: [{ kind: "same_number" }] }, "danger"],
    [{ issue_total: 3, missing_folders: ["02"] }, "warn"],
  ])("%j is %s", (r, tone) => expect(auditTone(result(r))).toBe(tone));

  it("counts missing folders with missing work subfolders, amber; warnings rose; zero emerald", () => {
    const r = result({ issue_total: 5, missing_folders: ["03", "07"], missing_work_subdirs: ["97/03"], loose_files: ["a.pdf"], duplicate_groups: [] });
    expect(auditCounters(r).map((c) => [c.id, c.value, c.tone])).toEqual([
      ["conflicts", 0, "ok"],
      ["missing", 3, "warn"],
      ["loose", 1, "danger"],
      ["duplicates", 0, "ok"],
      ["naming", 0, "ok"],
    ]);
  });
});
