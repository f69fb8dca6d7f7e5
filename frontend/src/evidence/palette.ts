// What the command palette offers for a query: documents by name, content
// hits, views and a few actions, in that order, with the key rules of its
// selection. Pure, so the list and the keys are tested without a page.
import type { UiLang } from "../shared/prefs";
import type { DocumentSummary, SearchHit } from "../shared/records";
import { shortcutLabel } from "../shared/platform";
import { say, type Text3 } from "../shared/vocab/text";
import type { ViewId } from "../frame/views";
import { matchPrepared, queryTokens, type PreparedDocument } from "./match";

export type PaletteScope = "all" | "name" | "content";

export interface ViewRegistryEntry {
  id: ViewId;
  name: Text3;
  shortName: Text3;
  order: number;
  /** The case-database tables the view shows (descriptive only). */
  tables: readonly string[];
}

export const VIEW_REGISTRY: readonly ViewRegistryEntry[] = [
  { id: "reader", name: ["双栏对照阅读", "Dual-Pane Reader", "二画面対照リーダー"], shortName: ["对照阅读", "Reader", "対照閲覧"], order: 1, tables: ["pages", "blocks", "pending_verifications"] },
  { id: "overview", name: ["案件概览", "Case Overview", "案件概要"], shortName: ["案件概览", "Overview", "案件概要"], order: 2, tables: ["documents", "entities_persons", "entities_finance", "entities_stamps"] },
  { id: "timeline", name: ["事实时间线", "Fact Timeline", "事実タイムライン"], shortName: ["时间线", "Timeline", "時系列"], order: 3, tables: ["entities_events"] },
  { id: "anomalies", name: ["证据矛盾与缺口检查", "Contradictions & Gaps", "証拠の矛盾と欠落の点検"], shortName: ["矛盾排查", "Anomalies", "矛盾点検"], order: 4, tables: ["case_anomalies", "documents", "pages"] },
  { id: "organize", name: ["卷宗智能拆包与合并", "Dossier Split & Merge", "記録の分割と統合"], shortName: ["卷宗整理", "Organizer", "記録整理"], order: 5, tables: ["documents", "pages", "blocks"] },
  { id: "redaction", name: ["可逆脱敏导出与还原", "Reversible Redaction", "可逆匿名化と復元"], shortName: ["脱敏还原", "Redaction", "匿名化"], order: 6, tables: ["case_redaction_entries", "blocks"] },
  { id: "pending", name: ["待核对清单", "Verification Queue", "要確認リスト"], shortName: ["待核对", "Verify", "要確認"], order: 7, tables: ["pending_verifications", "pages"] },
];

/**
 * Whether a view answers a query: its name or short name in any of the three
 * languages, lower-cased, holds the lower-cased query (every view for none),
 * so "time" finds the timeline whatever the interface language.
 */
export function viewMatches(v: ViewRegistryEntry, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [...v.name, ...v.shortName].some((s) => s.toLowerCase().includes(q));
}

export type PaletteAction =
  | { kind: "language"; lang: UiLang }
  | { kind: "theme" }
  | { kind: "serif" }
  | { kind: "chat" };

export type PaletteItem =
  | { kind: "document"; key: string; doc: DocumentSummary }
  | { kind: "hit"; key: string; hit: SearchHit }
  | { kind: "view"; key: string; view: ViewRegistryEntry }
  | { kind: "action"; key: string; action: PaletteAction; title: string; badge: string };

export const LANGUAGE_NAMES: readonly { id: UiLang; native: string }[] = [
  { id: "zh", native: "简体中文" },
  { id: "en", native: "English" },
  { id: "ja", native: "日本語" },
];

const KEYWORDS = {
  language: "语言language日本語english中文i18n",
  theme: "暗夜深色浅色主题darklightモードテーマ",
  serif: "衬线宋体黑体字体serif明朝ゴシック",
  chat: "ai对话查证助手chatチャット",
} as const;

/** Whether an action is offered: no query, or its keyword string holds the query (both lower-cased). */
const offered = (keywords: string, query: string) => {
  const q = query.trim().toLowerCase();
  return q === "" || keywords.toLowerCase().includes(q);
};

export interface PaletteInput {
  scope: PaletteScope;
  query: string;
  lang: UiLang;
  theme: "light" | "dark";
  serif: boolean;
  /** The case's documents, prepared with their type label only. */
  documents: readonly PreparedDocument[];
  /** The content hits of the current query (none while searching or on failure). */
  hits: readonly SearchHit[];
}

/**
 * The palette's items, read by position. The hits are not copied into the
 * list: an item is made for a hit only when its row is drawn, so an answer
 * of tens of thousands of hits costs the list nothing to build.
 */
export interface PaletteList {
  readonly length: number;
  at(index: number): PaletteItem | undefined;
}

/** Every item of a list, in order (for a short list, or a test). */
export function listedItems(list: PaletteList): PaletteItem[] {
  return Array.from({ length: list.length }, (_, i) => list.at(i)!);
}

/** The palette's items, in order: documents, content hits, views, actions. */
export function paletteItems(p: PaletteInput): PaletteList {
  const head: PaletteItem[] = [];
  const tail: PaletteItem[] = [];
  let items = head;
  const query = p.query.trim();
  if (p.scope !== "content") {
    if (query) {
      const tokens = queryTokens(query);
      for (const d of p.documents) if (matchPrepared(d, tokens).matches) items.push({ kind: "document", key: `d:${d.doc.doc_id}`, doc: d.doc });
    } else {
      const docs = p.scope === "name" ? p.documents : p.documents.slice(0, 5);
      for (const d of docs) items.push({ kind: "document", key: `d:${d.doc.doc_id}`, doc: d.doc });
    }
  }
  const hits = p.scope !== "name" && query ? p.hits : [];
  items = tail;
  if (p.scope === "all") {
    for (const view of VIEW_REGISTRY) if (viewMatches(view, query)) items.push({ kind: "view", key: `v:${view.id}`, view });
    const tr = (zh: string, en: string, ja: string) => say([zh, en, ja], p.lang);
    const chatKey = shortcutLabel("J");
    if (offered(KEYWORDS.language, query)) {
      for (const l of LANGUAGE_NAMES) {
        if (l.id === p.lang) continue;
        items.push({ kind: "action", key: `a:lang:${l.id}`, action: { kind: "language", lang: l.id }, title: `${tr("切换界面语言为", "Switch UI language to", "表示言語を切り替え：")} ${l.native}`, badge: tr("语言", "Language", "言語") });
      }
    }
    if (offered(KEYWORDS.theme, query)) {
      const title = p.theme === "dark" ? tr("切换为留白纯墨（浅色模式）", "Switch to Light Mode", "ライトモードに切り替え") : tr("切换为曜石纯墨（暗夜模式）", "Switch to Dark Mode", "ダークモードに切り替え");
      items.push({ kind: "action", key: "a:theme", action: { kind: "theme" }, title, badge: tr("外观", "Theme", "外観") });
    }
    if (offered(KEYWORDS.serif, query)) {
      const title = p.serif ? tr("正文切换为无衬线黑体", "Switch prose to Sans-serif", "本文をゴシック体に切り替え") : tr("正文切换为衬线字体（宋体 / 明朝体）", "Switch prose to Serif font", "本文を明朝体に切り替え");
      items.push({ kind: "action", key: "a:serif", action: { kind: "serif" }, title, badge: tr("排版", "Font", "書体") });
    }
    if (offered(KEYWORDS.chat, query)) {
      items.push({ kind: "action", key: "a:chat", action: { kind: "chat" }, title: tr(`打开 / 收起右侧对话窗口 (${chatKey})`, `Toggle AI Evidence Chat Drawer (${chatKey})`, `右側のチャットを開く／閉じる (${chatKey})`), badge: tr("对话", "Chat", "チャット") });
    }
  }
  const length = head.length + hits.length + tail.length;
  return {
    length,
    at(i) {
      if (i < 0 || i >= length) return undefined;
      if (i < head.length) return head[i];
      const h = i - head.length;
      if (h < hits.length) return { kind: "hit", key: `h:${h}:${hits[h].block_id}`, hit: hits[h] };
      return tail[h - hits.length];
    },
  };
}

/** The selection after a key: Down and Up move with wrap-around; other keys leave it. */
export function moveSelection(key: string, index: number, count: number): number {
  if (count === 0) return 0;
  if (key === "ArrowDown") return (index + 1) % count;
  if (key === "ArrowUp") return (index - 1 + count) % count;
  return index;
}
