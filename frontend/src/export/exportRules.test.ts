// Proposed export names and paths, the CSV rule and the bundle rule.
import { describe, expect, it } from "vitest";
import { bundleAllowed, bundleFileName, bundleFolderPath, dateStamp, formatFor, mapBackupFileName, reportFileName, safeCaseStem } from "./exportRules";

const day = new Date(Date.UTC(2026, 2, 7, 23, 30));

describe("export file names", () => {
  it("replaces the characters file names may not hold and cuts the case name", () => {
    const rows: [string, number, string][] = [
      ["张三诉李四/借款:纠纷", 32, "张三诉李四_借款_纠纷"],
      ['a\\b*c?d"e<f>g|h', 32, "a_b_c_d_e_f_g_h"],
      ["x".repeat(40), 32, "x".repeat(32)],
      ["x".repeat(40), 24, "x".repeat(24)],
      ["案".repeat(40), 32, "案".repeat(32)],
      ["", 32, ""],
    ];
    for (const [name, max, want] of rows) expect(safeCaseStem(name, max), name).toBe(want);
  });

  it("dates by UTC as eight digits", () => {
    expect(dateStamp(day)).toBe("20260307");
    expect(dateStamp(new Date(Date.UTC(2026, 11, 31, 23, 59)))).toBe("20261231");
  });

  it("builds the report, bundle, folder and backup names", () => {
    expect(reportFileName("王五案", "举证目录（证据清单）", "docx", day)).toBe("王五案_举证目录_证据清单__20260307.docx");
    expect(reportFileName("A/B", "Exhibit (List)", "csv", day)).toBe("A_B_Exhibit _List__20260307.csv");
    // A redacted bundle's name never carries the case name: it holds the parties' names.
    expect(bundleFileName("Redacted_Dossier", "single_md", day)).toBe("Redacted_Dossier_20260307.md");
    expect(bundleFileName("全案脱敏卷宗", "single_docx", day)).toBe("全案脱敏卷宗_20260307.docx");
    expect(bundleFolderPath("/home/u/out///", "Redacted", day)).toBe("/home/u/out/Redacted_20260307");
    expect(mapBackupFileName("y".repeat(40), "Redaction_Cipher_Map", day)).toBe(`${"y".repeat(24)}_Redaction_Cipher_Map_20260307.json`);
  });
});

describe("export choices", () => {
  it("turns CSV into Word for a report that cannot be CSV", () => {
    expect(formatFor(false, "csv")).toBe("docx");
    expect(formatFor(false, "md")).toBe("md");
    expect(formatFor(true, "csv")).toBe("csv");
  });

  it("writes no bundle while no redaction rule is enabled", () => {
    const rows: [number | null | undefined, boolean][] = [[0, false], [null, false], [undefined, false], [1, true], [12, true]];
    for (const [n, want] of rows) expect(bundleAllowed(n), String(n)).toBe(want);
  });
});
