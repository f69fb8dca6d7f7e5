// The export catalogue: wording by practice area and the count chips.
import { describe, expect, it } from "vitest";
import { exportCatalogue, reportChip, type ChipCounts, type ReportCode } from "./catalogue";

const counts: ChipCounts = {
  doc_count: 12, page_count: 340, event_count: 25, finance_count: 8, anomaly_count: 3,
  low_confidence_pending_count: 0, pending_count: 0, person_count: 6, stamp_count: 4,
};

describe("the catalogue by practice area", () => {
  it.each([
    ["non_litigation", "导出尽调工作底稿与核查台账（100% 本地离线生成）", "当前项目", "尽调资料与交易文件清单", "尽职调查与交易文件综合核查底稿（完整版）"],
    [" NON_LITIGATION ", "导出尽调工作底稿与核查台账（100% 本地离线生成）", "当前项目", "尽调资料与交易文件清单", "尽职调查与交易文件综合核查底稿（完整版）"],
    ["criminal", "导出办案成果与庭审台账（100% 本地离线生成）", "当前案件", "举证目录（证据清单）", "全案综合整理报告（完整版）"],
    [null, "导出办案成果与庭审台账（100% 本地离线生成）", "当前案件", "举证目录（证据清单）", "全案综合整理报告（完整版）"],
  ])("%j", (area, title, subject, catalog, dossier) => {
    const c = exportCatalogue(area);
    expect(c.modalTitle[0]).toBe(title);
    expect(c.subjectPrefix[0]).toBe(subject);
    expect(c.reports.map((r) => r.report)).toEqual(["dossier", "evidence_catalog", "timeline", "finance", "anomalies", "pending", "persons_stamps"]);
    expect(c.reports[0].title[0]).toBe(dossier);
    expect(c.reports[1].title[0]).toBe(catalog);
    // Only the complete report cannot be a CSV table.
    expect(c.reports.filter((r) => !r.csvAllowed).map((r) => r.report)).toEqual(["dossier"]);
  });
});

describe("the count chips", () => {
  const rows: [ReportCode, Partial<ChipCounts>, string, string][] = [
    ["dossier", {}, "12 份文书 · 340 页", "12 docs · 340p"],
    ["evidence_catalog", {}, "12 份", "12 docs"],
    ["timeline", {}, "25 条事实", "25 events"],
    ["finance", {}, "8 笔流水", "8 txns"],
    ["anomalies", {}, "3 项待处理", "3 items"],
    ["pending", { low_confidence_pending_count: 5, pending_count: 9 }, "5 项待核", "5 items"],
    ["pending", { pending_count: 2 }, "●", "●"],
    ["pending", {}, "0 项待核", "0 items"],
    ["persons_stamps", {}, "6 主体 · 4 印章", "6 parties · 4 seals"],
  ];
  it.each(rows)("%s %j", (report, extra, zh, en) => {
    const chip = reportChip(report, { ...counts, ...extra });
    expect([chip[0], chip[1]]).toEqual([zh, en]);
  });
});
