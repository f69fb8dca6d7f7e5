// The 52-pixel rail on the left: the sidebar toggle, the seven views with the
// active case's badges, and at the bottom language, prose font, theme,
// account and settings. Every button is named for assistive technology by its
// tooltip; icons are decoration.
import { CircleUser, Moon, PanelLeftClose, PanelLeftOpen, Settings, Sun, Type } from "lucide-react";
import { UI_LANGUAGES, useLanguage } from "../shared/language";
import { shortcutLabel } from "../shared/platform";
import type { ThemeMode } from "../shared/prefs";
import type { CaseSummary } from "../shared/records";
import { CountBadge, DotBadge } from "../shared/ui/Badge";
import { IconButton } from "../shared/ui/IconButton";
import { MenuButton } from "../shared/ui/Menu";
import { VIEWS, ViewId } from "./views";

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

const railButton =
  "flex h-9 w-9 items-center justify-center rounded-md text-[var(--km-text-secondary)] hover:bg-[var(--km-accent-soft)] disabled:opacity-40";

/** Which badge a view's button carries for the active case. */
export function viewBadge(
  id: ViewId,
  c: Pick<CaseSummary, "low_confidence_pending_count" | "pending_count" | "anomaly_count" | "mcp_enabled" | "mcp_redact"> | null,
): { kind: "count"; tone: "warn" | "danger"; count: number } | { kind: "dot"; tone: "warn" | "ok" } | null {
  if (!c) return null;
  if (id === "pending") {
    if (c.low_confidence_pending_count > 0) return { kind: "count", tone: "warn", count: c.low_confidence_pending_count };
    if (c.pending_count > 0) return { kind: "dot", tone: "warn" };
  }
  if (id === "anomalies" && c.anomaly_count > 0) return { kind: "count", tone: "danger", count: c.anomaly_count };
  if (id === "redaction" && c.mcp_enabled && c.mcp_redact) return { kind: "dot", tone: "ok" };
  return null;
}

export function NavigationRail(p: NavigationRailProps) {
  const { tr, lang, setLang } = useLanguage();
  const key = shortcutLabel("B");

  const sidebarTip = p.sidebarHiddenByView
    ? tr("当前视图自带分栏目录，已自动收起外层目录", "Current view uses its own split pane", "このビューには専用の一覧があるため外側の目録は隠れています")
    : p.sidebarShown
      ? tr(`收起案卷目录 (${key})`, `Hide Dossier Sidebar (${key})`, `記録目録を隠す (${key})`)
      : tr(`展开案卷目录 (${key})`, `Show Dossier Sidebar (${key})`, `記録目録を表示 (${key})`);

  const badge = (id: ViewId) => {
    const b = viewBadge(id, p.activeCase);
    if (!b) return null;
    if (b.kind === "count") {
      const label =
        id === "pending"
          ? tr(`${b.count} 项低置信待核`, `${b.count} low-confidence to verify`, `低信頼度 ${b.count} 件を要確認`)
          : tr(`${b.count} 项矛盾`, `${b.count} contradictions`, `矛盾 ${b.count} 件`);
      return <CountBadge count={b.count} tone={b.tone} label={label} />;
    }
    if (b.tone === "ok") return <DotBadge tone="ok" label={tr("MCP 脱敏防火墙已激活", "MCP Redaction Firewall Active", "MCP 匿名化ファイアウォール有効")} />;
    return <DotBadge tone="warn" label={tr("有待核对项", "Items to verify", "要確認項目あり")} />;
  };

  return (
    <nav className="flex w-[52px] shrink-0 flex-col items-center gap-1 py-2" id="km-rail" aria-label={tr("视图", "Views", "ビュー")}>
      <IconButton
        id="km-rail-sidebar"
        className={railButton}
        icon={p.sidebarShown ? PanelLeftClose : PanelLeftOpen}
        label={sidebarTip}
        disabled={p.sidebarHiddenByView}
        pressed={p.sidebarShown}
        onClick={p.onToggleSidebar}
      />
      {VIEWS.map((v, i) => {
        const active = v.id === p.activeView;
        const Icon = v.icon;
        return (
          <div key={v.id} className="w-full">
            {i > 0 && VIEWS[i - 1].group !== v.group && <hr className="mx-auto my-1 w-6 border-[var(--km-border)]" />}
            <button
              type="button"
              data-view={v.id}
              title={tr(...v.tooltip)}
              aria-current={active ? "page" : undefined}
              onClick={() => p.onSelectView(v.id)}
              className={`relative mx-auto flex w-11 flex-col items-center gap-0.5 rounded-md py-1.5 text-[10px] ${
                active ? "bg-[var(--km-accent-soft)] font-bold text-[var(--km-text)]" : "text-[var(--km-text-secondary)]"
              }`}
            >
              {active && <span className="absolute bottom-1.5 left-0 top-1.5 w-[2.5px] rounded bg-[var(--km-accent)]" />}
              <Icon size={18} strokeWidth={1.75} aria-hidden="true" focusable="false" />
              <span className="max-w-full truncate px-0.5">{tr(...v.label)}</span>
              {badge(v.id)}
            </button>
          </div>
        );
      })}
      <div className="mt-auto flex flex-col items-center gap-1">
        <MenuButton
          buttonId="km-lang-button"
          buttonClassName={`${railButton} text-xs font-semibold`}
          label={tr("切换界面语言（中文 / English / 日本語）", "Switch Interface Language (中文 / English / 日本語)", "表示言語を切り替え（中文 / English / 日本語）")}
          menuClassName="absolute bottom-0 left-11 w-40"
          heading="Language"
          items={(close) =>
            UI_LANGUAGES.map((l) => (
              <button
                key={l.id}
                type="button"
                role="menuitemradio"
                data-lang={l.id}
                lang={l.docLang}
                aria-checked={l.id === lang}
                className={`flex w-full justify-between rounded px-2 py-1 text-xs ${l.id === lang ? "bg-[var(--km-accent-soft)] font-semibold" : ""}`}
                onClick={() => {
                  setLang(l.id);
                  close();
                }}
              >
                <span>{l.label}</span>
                <span className="text-[var(--km-text-secondary)]">{l.short}</span>
              </button>
            ))
          }
        >
          {UI_LANGUAGES.find((l) => l.id === lang)?.short}
        </MenuButton>
        <IconButton
          className={railButton}
          icon={Type}
          pressed={p.serif}
          onClick={p.onToggleSerif}
          label={
            p.serif
              ? tr("当前：衬线阅卷字体（点击切回无衬线黑体）", "Current: Serif font (click for Sans-serif)", "現在：明朝体（クリックでゴシック体に戻す）")
              : tr("切换为衬线阅卷字体（宋体 / 明朝体）", "Switch to Serif Legal Reading Font", "明朝体の閲覧フォントに切り替え")
          }
        />
        <IconButton
          id="km-theme-button"
          className={railButton}
          icon={p.theme === "dark" ? Sun : Moon}
          pressed={p.theme === "dark"}
          onClick={p.onToggleTheme}
          label={
            p.theme === "dark"
              ? tr("切换为留白纯墨（浅色模式）", "Switch to Light Mode (Pure Ink)", "ライトモードに切り替え")
              : tr("切换为曜石纯墨（深色模式）", "Switch to Dark Mode (Obsidian)", "ダークモードに切り替え")
          }
        />
        <IconButton className={railButton} icon={CircleUser} onClick={p.onOpenAccount} label={tr("账户", "Account", "アカウント")} />
        <IconButton
          className={railButton}
          icon={Settings}
          onClick={p.onOpenSettings}
          label={tr("算力方案、本地库、界面语言与外部 AI 设置", "Compute Profiles, Local Vault, Language & MCP Settings", "計算プロファイル・ローカル保管庫・表示言語・外部 AI 設定")}
        />
      </div>
    </nav>
  );
}
