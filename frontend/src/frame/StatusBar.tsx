// The 24-pixel status bar: the case's counts and verification link on the
// left; MCP state, version and the mode menu on the right.
import { RefreshCw } from "lucide-react";
import { useCallback, useRef, useState } from "react";
import { useLanguage } from "../shared/language";
import type { CaseSummary, UpdateInfo } from "../shared/records";
import { useDismiss } from "../shared/ui/useDismiss";
import type { ViewId } from "./views";
import { ADVANCED_MODE_ACCELERATOR } from "./menu";

/** The version shown before the first update answer; it matches the program's version. */
export const FALLBACK_VERSION = "0.6.6";

export interface StatusBarProps {
  activeCase: CaseSummary | null;
  advancedMode: boolean;
  updateInfo: Pick<UpdateInfo, "current_version" | "latest_version" | "update_available"> | null;
  checking: boolean;
  onOpenUpdate: () => void;
  onSelectView: (v: ViewId) => void;
  onOpenComputeSettings: () => void;
  onOpenGuide: () => void;
  onSetAdvancedMode: (on: boolean) => void;
}

/** What the version button says: the offered update while one is available, else the running version. */
export function versionLabel(u: StatusBarProps["updateInfo"]): { update: string } | { current: string } {
  if (u?.update_available && u.latest_version) return { update: u.latest_version };
  return { current: u?.current_version || FALLBACK_VERSION };
}

export function StatusBar(p: StatusBarProps) {
  const { tr } = useLanguage();
  const [menu, setMenu] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const c = p.activeCase;
  const closeMenu = useCallback(() => setMenu(false), []);
  useDismiss(menu, menuRef, closeMenu);

  const low = c?.low_confidence_pending_count ?? 0;
  const pending = c?.pending_count ?? 0;
  const version = versionLabel(p.updateInfo);
  return (
    <footer className="flex h-6 shrink-0 items-center gap-3 px-3 text-[11px] text-[var(--km-text-secondary)]" id="km-status-bar">
      <span id="km-status-left">
        {c
          ? tr(
              `${c.doc_count} 份文书 · ${c.page_count} 页 · ${c.block_count} 切片`,
              `${c.doc_count} docs · ${c.page_count} pages · ${c.block_count} blocks`,
              `${c.doc_count} 件の書類 · ${c.page_count} ページ · ${c.block_count} ブロック`,
            )
          : tr("本地 SQLite 只读隔离库就绪", "Local SQLite isolated vault ready", "ローカル SQLite 隔離保管庫の準備完了")}
      </span>
      {low > 0 ? (
        <button type="button" className="text-[var(--km-warn)]" onClick={() => p.onSelectView("pending")}>
          {tr(`${low} 项低置信待核`, `${low} low-conf to verify`, `低信頼度 ${low} 件を要確認`)}
        </button>
      ) : pending > 0 ? (
        <button type="button" onClick={() => p.onSelectView("pending")}>
          · {tr("待核", "Verify", "要確認")}
        </button>
      ) : null}
      <span className="ml-auto" />
      {c && (
        <button type="button" className="hidden md:inline" onClick={() => p.onSelectView("redaction")}>
          {c.mcp_enabled && c.mcp_redact ? (
            <span className="text-[var(--km-ok)]">
              {tr(`MCP 脱敏中 (${c.redaction_enabled_count})`, `MCP Redacting (${c.redaction_enabled_count})`, `MCP 匿名化中 (${c.redaction_enabled_count})`)}
            </span>
          ) : c.mcp_enabled ? (
            <span className="text-[var(--km-warn)]">{tr("MCP 原文直连", "MCP Raw Access", "MCP 原文直結")}</span>
          ) : (
            <span className="text-[var(--km-text-muted)]">{tr("MCP 未开放", "MCP Disabled", "MCP 無効")}</span>
          )}
        </button>
      )}
      <button type="button" onClick={p.onOpenUpdate} id="km-version-button">
        {"update" in version ? (
          <span className="rounded border border-[var(--km-ota-border)] bg-[var(--km-ota-bg)] px-1 text-[var(--km-ota)]">
            {tr(`可更新 v${version.update}`, `Update v${version.update}`, `更新 v${version.update}`)}
          </span>
        ) : (
          <span className="inline-flex items-center gap-1">
            v{version.current} · {tr("检查更新", "Updates", "更新確認")}
            {p.checking && <RefreshCw size={11} className="animate-spin" aria-hidden="true" focusable="false" />}
          </span>
        )}
      </button>
      <div className="relative" ref={menuRef}>
        <button
          type="button"
          id="km-mode-button"
          className={p.advancedMode ? "font-semibold text-[var(--km-text)]" : ""}
          aria-haspopup="true"
          aria-expanded={menu}
          onClick={() => setMenu((o) => !o)}
        >
          {p.advancedMode ? tr("进阶模式", "Advanced", "上級モード") : tr("模式", "Mode", "モード")}
        </button>
        {menu && (
          <div role="group" className="absolute bottom-6 right-0 z-50 w-64 rounded-md border border-[var(--km-border-strong)] bg-[var(--km-surface)] p-2 text-xs text-[var(--km-text)] shadow">
            <label className="flex gap-2">
              <input
                type="checkbox"
                checked={p.advancedMode}
                onChange={(e) => {
                  p.onSetAdvancedMode(e.target.checked);
                  setMenu(false);
                }}
              />
              <span>
                <span className="font-medium">{tr("进阶模式（工程参数）", "Advanced Mode (Engineering)", "上級モード（エンジニアリング設定）")}</span>
                <kbd className="ml-1 text-[10px] text-[var(--km-text-secondary)]">{ADVANCED_MODE_ACCELERATOR}</kbd>
                <span className="mt-0.5 block text-[var(--km-text-secondary)]">
                  {tr(
                    "勾选后显示当前模型与算力路由状态，并在设置页展开 DPI、网格、双通道路由、ASR、向量引擎与局域网共享等工程参数",
                    "Show active model & compute routing badges, plus DPI, tile grid, split routing, ASR, embeddings, and LAN MCP controls in Settings",
                    "現在のモデルと計算ルーティングを表示し、設定画面に DPI・タイル分割・二系統ルーティング・ASR・ベクトルエンジン・LAN 共有などの設定を表示します",
                  )}
                </span>
              </span>
            </label>
            <button type="button" className="mt-2 block w-full text-left" onClick={() => (setMenu(false), p.onOpenComputeSettings())}>
              {tr("打开工作台设置…", "Open Workbench Settings…", "ワークベンチ設定を開く…")}
            </button>
            <button type="button" className="mt-1 block w-full text-left" onClick={() => (setMenu(false), p.onOpenGuide())}>
              {tr("新手入门引导…", "Quick Start Guide…", "クイックスタートガイド…")}
            </button>
          </div>
        )}
      </div>
    </footer>
  );
}
