// The 52-pixel rail on the left: the sidebar toggle, the seven views with the
// active case's badges, and at the bottom language, prose font, theme,
// account and settings.
import { useEffect, useRef, useState } from "react";
import { UI_LANGUAGES, useLanguage } from "../shared/language";
import { modKeyLabel } from "../shared/platform";
import type { ThemeMode } from "../shared/prefs";
import type { CaseSummary } from "./types";
import { badgeText, VIEWS, ViewId } from "./views";

export interface NavigationRailProps {
  activeView: ViewId;
  activeCase: CaseSummary | null;
  theme: ThemeMode;
  serif: boolean;
  sidebarShown: boolean;
  sidebarHiddenByView: boolean;
  onToggleSidebar: () => void;
  onSelectView: (v: ViewId) => void;
  onToggleTheme: () => void;
  onToggleSerif: () => void;
  onOpenAccount: () => void;
  onOpenSettings: () => void;
}

const railButton = "flex h-9 w-9 items-center justify-center rounded-md text-[var(--km-text-secondary)] hover:bg-[var(--km-accent-soft)] disabled:opacity-40";

export function NavigationRail(p: NavigationRailProps) {
  const { tr, lang, setLang } = useLanguage();
  const [langMenu, setLangMenu] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const mod = modKeyLabel();

  useEffect(() => {
    if (!langMenu) return;
    const close = (e: MouseEvent) => {
      if (!menuRef.current?.contains(e.target as Node)) setLangMenu(false);
    };
    window.addEventListener("mousedown", close);
    return () => window.removeEventListener("mousedown", close);
  }, [langMenu]);

  const sidebarTip = p.sidebarHiddenByView
    ? tr("当前视图自带分栏目录，已自动收起外层目录", "Current view uses its own split pane", "このビューには専用の一覧があるため外側の目録は隠れています")
    : p.sidebarShown
      ? tr(`收起案卷目录 (${mod}B)`, `Hide Dossier Sidebar (${mod}B)`, `記録目録を隠す (${mod}B)`)
      : tr(`展开案卷目录 (${mod}B)`, `Show Dossier Sidebar (${mod}B)`, `記録目録を表示 (${mod}B)`);

  const c = p.activeCase;
  const badge = (id: ViewId) => {
    if (!c) return null;
    if (id === "pending") {
      const low = c.low_confidence_pending_count ?? 0;
      if (low > 0) return <span className="absolute -right-1 -top-1 rounded-full bg-amber-500 px-1 text-[9px] text-white">{badgeText(low)}</span>;
      if ((c.pending_count ?? 0) > 0) return <span className="absolute right-0 top-0 h-1.5 w-1.5 rounded-full bg-amber-500" />;
    }
    if (id === "anomalies" && (c.anomaly_count ?? 0) > 0)
      return <span className="absolute -right-1 -top-1 rounded-full bg-rose-500 px-1 text-[9px] text-white">{badgeText(c.anomaly_count ?? 0)}</span>;
    if (id === "redaction" && c.mcp_enabled && c.mcp_redact)
      return (
        <span
          className="absolute right-0 top-0 h-1.5 w-1.5 rounded-full bg-emerald-500"
          title={tr("MCP 脱敏防火墙已激活", "MCP Redaction Firewall Active", "MCP 匿名化ファイアウォール有効")}
        />
      );
    return null;
  };

  return (
    <nav className="flex w-[52px] shrink-0 flex-col items-center gap-1 py-2" id="km-rail">
      <button type="button" className={railButton} title={sidebarTip} disabled={p.sidebarHiddenByView} onClick={p.onToggleSidebar} id="km-rail-sidebar">
        ☰
      </button>
      {VIEWS.map((v, i) => {
        const active = v.id === p.activeView;
        return (
          <div key={v.id} className="w-full">
            {i > 0 && VIEWS[i - 1].group !== v.group && <hr className="mx-auto my-1 w-6 border-[var(--km-border)]" />}
            <button
              type="button"
              data-view={v.id}
              title={tr(...v.tooltip)}
              onClick={() => p.onSelectView(v.id)}
              className={`relative mx-auto flex w-11 flex-col items-center rounded-md py-1.5 text-[10px] ${
                active ? "bg-[var(--km-accent-soft)] font-bold text-[var(--km-text)]" : "text-[var(--km-text-secondary)]"
              }`}
            >
              {active && <span className="absolute left-0 top-1.5 bottom-1.5 w-[2.5px] rounded bg-[var(--km-accent)]" />}
              <span className="relative text-sm">
                {v.icon}
                {badge(v.id)}
              </span>
              <span>{tr(...v.label)}</span>
            </button>
          </div>
        );
      })}
      <div className="mt-auto flex flex-col items-center gap-1">
        <div className="relative" ref={menuRef}>
          <button
            type="button"
            id="km-lang-button"
            className={railButton}
            title={tr("切换界面语言（中文 / English / 日本語）", "Switch Interface Language (中文 / English / 日本語)", "表示言語を切り替え（中文 / English / 日本語）")}
            onClick={() => setLangMenu((o) => !o)}
          >
            {UI_LANGUAGES.find((l) => l.id === lang)?.short}
          </button>
          {langMenu && (
            <div className="absolute bottom-0 left-11 z-50 w-40 rounded-md border border-[var(--km-border-strong)] bg-[var(--km-surface)] p-1 shadow" role="menu">
              <div className="px-2 py-1 text-[10px] text-[var(--km-text-muted)]">Language</div>
              {UI_LANGUAGES.map((l) => (
                <button
                  key={l.id}
                  type="button"
                  role="menuitem"
                  data-lang={l.id}
                  className={`flex w-full justify-between rounded px-2 py-1 text-xs ${l.id === lang ? "bg-[var(--km-accent-soft)] font-semibold" : ""}`}
                  onClick={() => {
                    setLang(l.id);
                    setLangMenu(false);
                  }}
                >
                  <span>{l.label}</span>
                  <span className="text-[var(--km-text-muted)]">{l.short}</span>
                </button>
              ))}
            </div>
          )}
        </div>
        <button
          type="button"
          className={railButton}
          onClick={p.onToggleSerif}
          title={
            p.serif
              ? tr("当前：衬线阅卷字体（点击切回无衬线黑体）", "Current: Serif font (click for Sans-serif)", "現在：明朝体（クリックでゴシック体に戻す）")
              : tr("切换为衬线阅卷字体（宋体 / 明朝体）", "Switch to Serif Legal Reading Font", "明朝体の閲覧フォントに切り替え")
          }
        >
          <span className={p.serif ? "font-serif" : "font-sans"}>Aa</span>
        </button>
        <button
          type="button"
          id="km-theme-button"
          className={railButton}
          onClick={p.onToggleTheme}
          title={
            p.theme === "dark"
              ? tr("切换为留白纯墨（浅色模式）", "Switch to Light Mode (Pure Ink)", "ライトモードに切り替え")
              : tr("切换为曜石纯墨（深色模式）", "Switch to Dark Mode (Obsidian)", "ダークモードに切り替え")
          }
        >
          {p.theme === "dark" ? "☀" : "☾"}
        </button>
        <button type="button" className={railButton} onClick={p.onOpenAccount} title={tr("账户", "Account", "アカウント")}>
          ◯
        </button>
        <button
          type="button"
          className={railButton}
          onClick={p.onOpenSettings}
          title={tr("算力方案、本地库、界面语言与外部 AI 设置", "Compute Profiles, Local Vault, Language & MCP Settings", "計算プロファイル・ローカル保管庫・表示言語・外部 AI 設定")}
        >
          ⚙
        </button>
      </div>
    </nav>
  );
}
