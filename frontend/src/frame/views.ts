// The seven views of the navigation rail, in rail order with their group,
// icon, label and tooltip in the three languages.
import {
  BookOpen, CalendarClock, FolderKanban, LayoutDashboard, ListChecks, ShieldCheck, TriangleAlert, type LucideIcon,
} from "lucide-react";

export type ViewId = "reader" | "overview" | "timeline" | "anomalies" | "organize" | "redaction" | "pending";

export interface ViewEntry {
  id: ViewId;
  group: 1 | 2 | 3;
  icon: LucideIcon;
  label: [string, string, string];
  tooltip: [string, string, string];
}

export const VIEWS: ViewEntry[] = [
  { id: "reader", icon: BookOpen, group: 1, label: ["阅卷", "Read", "閲覧"], tooltip: ["双栏对照阅读", "Dual-Pane Evidence Reader", "二画面対照リーダー（縦書き・右開き対応）"] },
  { id: "overview", icon: LayoutDashboard, group: 1, label: ["概览", "Brief", "概要"], tooltip: ["案件概览（涉案主体 / 流水 / 印章）", "Case Overview (Parties / Ledger / Seals)", "案件概要（関係者／取引履歴／印章）"] },
  { id: "timeline", icon: CalendarClock, group: 1, label: ["时间", "Time", "時系列"], tooltip: ["事实时间线", "Chronological Fact Timeline", "事実タイムライン（和暦自動換算）"] },
  { id: "anomalies", icon: TriangleAlert, group: 1, label: ["矛盾", "Risks", "矛盾"], tooltip: ["证据矛盾与缺口排查", "Contradictions & Evidence Gaps", "証拠の矛盾と欠落の点検"] },
  { id: "organize", icon: FolderKanban, group: 2, label: ["整理", "Split", "整理"], tooltip: ["卷宗智能拆包与合并（左侧管理 · 右侧原件预览）", "Dossier Split, Merge & Filing (Split-Pane Preview)", "記録の分割・統合・編綴（左で管理・右で原本プレビュー）"] },
  { id: "redaction", icon: ShieldCheck, group: 2, label: ["脱敏", "Mask", "匿名化"], tooltip: ["可逆脱敏导出与外部 AI 还原工作台", "Reversible Redaction & De-anonymization", "可逆匿名化の書き出しと外部 AI 復元"] },
  { id: "pending", icon: ListChecks, group: 3, label: ["待核", "Verify", "要確認"], tooltip: ["待人工核对低置信清单（点击直达低置信类目）", "Low-Confidence OCR Verification Queue", "低信頼度 OCR の要確認リスト"] },
];
