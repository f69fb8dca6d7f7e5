// What the folder audit shows of an audit result: its tone and the five counters.
import type { FolderAuditResult } from "../shared/records";

export type AuditTone = "ok" | "danger" | "warn";

/** Emerald with no issue, rose when folders conflict, else amber. */
export function auditTone(r: Pick<FolderAuditResult, "issue_total" | "conflicts">): AuditTone {
  if (r.issue_total === 0) return "ok";
  return r.conflicts.length > 0 ? "danger" : "warn";
}

export interface AuditCounter {
  id: string;
  label: readonly [string, string, string];
  value: number;
  /** Emerald at 0, else rose for warnings and amber for the rest. */
  tone: AuditTone;
}

export function auditCounters(r: FolderAuditResult): AuditCounter[] {
  const rows: [string, readonly [string, string, string], number, boolean][] = [
    ["conflicts", ["编号冲突", "Conflicts", "番号の衝突"], r.conflicts.length, true],
    ["missing", ["缺失目录", "Missing Folders", "欠落フォルダ"], r.missing_folders.length + r.missing_work_subdirs.length, false],
    ["loose", ["散落文件", "Loose Files", "散在ファイル"], r.loose_files.length, true],
    ["duplicates", ["SHA-256 重复组", "Duplicates", "SHA-256 重複グループ"], r.duplicate_groups.length, true],
    ["naming", ["命名规范提醒", "Naming Warnings", "命名規則の注意"], r.naming_issues.length, false],
  ];
  return rows.map(([id, label, value, warning]) => ({ id, label, value, tone: value === 0 ? "ok" : warning ? "danger" : "warn" }));
}
