// The external AI tab: which cases AI client applications may read over MCP
// and whether redacted, one-click entries in the clients' own configuration
// files with a test prompt for each, and in advanced mode the local MCP HTTP
// service (optionally open to the office network), manual snippets and the
// self-check. Its state lives in a hook the settings dialog owns, so it is
// read at each opening and after each Save.
import { Check, Copy, Eye, EyeOff, Loader2, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { backend } from "../shared/client";
import { useLanguage } from "../shared/language";
import type { CaseSummary, McpClientConfigs, McpHttpStatus, McpSelfCheckReport, SettingsView } from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";
import { inputClass } from "../shared/ui/formStyles";
import {
  autoScanCandidate, CopyMark, isClean, isMounted, maskedToken, mcpClientHint, mcpTestPrompt, portFromField, promptCopiedText, redactionButton,
  rowNotice, scanRedactedCase, toggleAccess, toggleRedaction, type ToggleDeps,
} from "./mcpLogic";

type Triple = readonly [string, string, string];
type Line = Triple | string | null;

export function useExternalAiState() {
  const [configs, setConfigs] = useState<McpClientConfigs | null>(null);
  const [http, setHttp] = useState<McpHttpStatus | null>(null);
  const [port, setPort] = useState<string>("8765");
  const [allowLan, setAllowLan] = useState(false);
  const [success, setSuccess] = useState<Line>(null);
  const [error, setError] = useState<Line>(null);
  const [scanningId, setScanningId] = useState<string | null>(null);
  const scanned = useRef(new Set<string>());
  const [copied, setCopied] = useState<string | null>(null);
  const [copyMark] = useState(() => new CopyMark(setCopied));
  const [preview, setPreview] = useState<string | null>(null);
  const [check, setCheck] = useState<McpSelfCheckReport | null>(null);

  /** Reads the catalogue and the HTTP status; at an opening the LAN switch follows the status too. */
  const refresh = (opening: boolean) => {
    backend.getMcpClientConfigs().then(setConfigs).catch(() => undefined);
    backend
      .getMcpHttpStatus()
      .then((s) => {
        setHttp(s);
        setPort(String(s.port || 8765));
        if (opening) setAllowLan(s.allow_lan);
      })
      .catch(() => undefined);
  };
  const resetMessages = () => {
    setSuccess(null);
    setError(null);
  };
  return {
    configs, setConfigs, http, setHttp, port, setPort, allowLan, setAllowLan, success, setSuccess, error, setError, scanningId, setScanningId,
    scanned, copied, copyMark, preview, setPreview, check, setCheck, refresh, resetMessages,
  };
}

export type ExternalAiState = ReturnType<typeof useExternalAiState>;

const btn = "inline-flex items-center gap-1 rounded-md border border-[var(--km-border-strong)] px-2 py-1 text-xs hover:bg-[var(--km-accent-soft)] disabled:opacity-50";
const filled = "inline-flex items-center gap-1 rounded-md bg-[var(--km-accent)] px-2 py-1 text-xs text-white disabled:opacity-50";

export function ExternalAiPanel(p: { state: ExternalAiState; cases: readonly CaseSummary[]; advanced: boolean; settings: SettingsView; onCaseChanged: () => Promise<unknown> | void }) {
  const { tr } = useLanguage();
  const s = p.state;
  const [clientBusy, setClientBusy] = useState(false);
  const [allBusy, setAllBusy] = useState(false);
  const [httpBusy, setHttpBusy] = useState(false);
  const [checking, setChecking] = useState(false);
  const [openAdvanced, setOpenAdvanced] = useState(false);
  const [showToken, setShowToken] = useState(false);
  const [transport, setTransport] = useState<"http" | "sse">("http");
  const [snippetId, setSnippetId] = useState<string | null>(null);
  const show = (l: Line) => (l === null ? "" : typeof l === "string" ? l : tr(...l));
  const mounted = p.cases.filter(isMounted);

  const deps: ToggleDeps = {
    toggleCaseMcp: backend.toggleCaseMcp,
    toggleCaseMcpRedact: backend.toggleCaseMcpRedact,
    scanCaseRedaction: backend.scanCaseRedaction,
    onCaseChanged: p.onCaseChanged,
    success: s.setSuccess,
    error: s.setError,
    scanning: s.setScanningId,
  };

  // The automatic scan: the first redacted case without rules that has text, once per dialog.
  useEffect(() => {
    const c = autoScanCandidate(p.cases, s.scanned.current, s.scanningId);
    if (!c) return;
    s.scanned.current.add(c.id);
    void scanRedactedCase(c, deps);
    // Re-checked whenever the list or the scan changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.cases, s.scanningId]);

  const copy = (key: string, value: string) =>
    navigator.clipboard
      .writeText(value)
      .then(() => s.copyMark.mark(key))
      .catch(() => s.setError(["无法写入剪贴板，请手动选中文本复制", "Could not write to the clipboard; select the text and copy it by hand", "クリップボードに書き込めません。テキストを選択して手動でコピーしてください"]));
  const copyPrompt = (id: string, name: string) => {
    const prompt = mcpTestPrompt(id);
    void copy(`prompt_${id}`, tr(...prompt));
    s.setPreview(id);
    s.setError(null);
    s.setSuccess(promptCopiedText(id, name, mounted.length > 0));
  };
  const clientAction = async (run: () => Promise<string>) => {
    setClientBusy(true);
    s.resetMessages();
    try {
      s.setSuccess(await run());
      s.refresh(false);
    } catch (e) {
      s.setError(failureText(e));
    } finally {
      setClientBusy(false);
    }
  };
  const installAll = async () => {
    setAllBusy(true);
    s.resetMessages();
    try {
      const r = await backend.installAllDetectedMcpConfigs();
      s.refresh(false);
      const names = r.installed.join("、");
      s.setSuccess(
        r.count > 0
          ? [`✓ 已一键连接本机 ${r.count} 款 AI 软件（${names}）！请退出并重新打开对应软件，即可直接让它查阅您勾选的案件。`, `✓ Connected ${r.count} AI apps (${names}). Quit and reopen them to read the cases you enabled.`, `✓ ${r.count} 個の AI アプリ（${names}）に接続しました。アプリを開き直すと、許可した案件を参照できます。`]
          : ["暂未检测到本机安装的 Claude / Cursor / Kimi 等桌面端，您也可展开下方「高级设置」手动连接。", "No Claude / Cursor / Kimi desktop app detected. You can connect manually under Advanced below.", "Claude / Cursor / Kimi などのデスクトップアプリが見つかりません。下の「上級オプション」から手動で接続できます。"],
      );
      if (r.failed.length) s.setError([`部分写入失败：${r.failed.join("；")}`, `Some entries could not be written: ${r.failed.join("; ")}`, `一部の書き込みに失敗しました：${r.failed.join("；")}`]);
    } catch (e) {
      s.setError(failureText(e));
    } finally {
      setAllBusy(false);
    }
  };
  const httpRun = async (lan = s.allowLan) => {
    const running = s.http?.running ?? false;
    setHttpBusy(true);
    s.resetMessages();
    try {
      if (running && lan === s.allowLan) {
        s.setHttp(await backend.stopMcpHttpServer());
        s.setSuccess(["已停止本机/局域网 MCP HTTP 服务。", "Stopped the local / LAN MCP HTTP service.", "ローカル / LAN の MCP HTTP サービスを停止しました。"]);
      } else {
        const st = await backend.startMcpHttpServer(portFromField(s.port), lan);
        s.setHttp(st);
        s.setPort(String(st.port));
        s.refresh(false);
        const where = st.lan_url || st.local_url;
        s.setSuccess(
          running
            ? st.allow_lan
              ? [`已切换为局域网共享模式：${where}（强制私网 IP + Bearer Token 鉴权）`, `Switched to LAN sharing: ${where} (private IPs + Bearer token only)`, `LAN 共有に切り替えました：${where}（社内 IP と Bearer トークン必須）`]
              : [`已切回仅本机访问模式：${st.local_url}`, `Back to localhost only: ${st.local_url}`, `ローカルのみに戻しました：${st.local_url}`]
            : st.allow_lan
              ? [`局域网只读 MCP 服务已启动（${where}），仅放行局域网私网 IP 且强制 Bearer Token 鉴权。`, `LAN read-only MCP service started (${where}); private LAN IPs only, Bearer token required.`, `LAN 読み取り専用 MCP サービスを開始しました（${where}）。社内 IP のみ、Bearer トークン必須です。`]
              : [`本机只读 MCP HTTP 服务已启动（${st.local_url}），仅监听 127.0.0.1。`, `Local read-only MCP HTTP service started (${st.local_url}); listening on 127.0.0.1 only.`, `ローカル読み取り専用 MCP HTTP サービスを開始しました（${st.local_url}）。127.0.0.1 のみで待ち受けます。`],
        );
      }
    } catch (e) {
      s.setError(failureText(e));
    } finally {
      setHttpBusy(false);
    }
  };
  const switchLan = () => {
    const next = !s.allowLan;
    s.setAllowLan(next);
    if (s.http?.running) void httpRun(next);
  };
  const rotate = async () => {
    setHttpBusy(true);
    s.resetMessages();
    try {
      s.setHttp(await backend.rotateMcpHttpToken());
      s.refresh(false);
      s.setSuccess(["已刷新访问令牌（Bearer Token），旧令牌已立即失效。", "Bearer token rotated; the old token no longer works.", "アクセストークン（Bearer Token）を更新しました。古いトークンは直ちに無効です。"]);
    } catch (e) {
      s.setError(failureText(e));
    } finally {
      setHttpBusy(false);
    }
  };
  const selfCheck = async () => {
    setChecking(true);
    s.setError(null);
    try {
      s.setCheck(await backend.testMcpServer());
    } catch (e) {
      s.setError(failureText(e));
    } finally {
      setChecking(false);
    }
  };

  const clients = s.configs?.clients ?? [];
  const autoClients = clients.filter((c) => c.can_auto_install);
  const snippet = clients.find((c) => c.id === (snippetId ?? "claude_desktop")) ?? clients[0] ?? null;
  const previewClient = clients.find((c) => c.id === s.preview) ?? (s.preview === "generic_mcp" ? { id: "generic_mcp", name: tr("网址模式 / 通用客户端", "HTTP / Generic Client", "URL モード / 汎用クライアント") } : null);
  const exampleName = mounted[0]?.name ?? tr("某某案", "Acme Case", "〇〇事件");
  const copyLabel = (key: string, idle: Triple, done: Triple) => (s.copied === key ? tr(...done) : tr(...idle));

  return (
    <div className="space-y-4 text-xs" id="km-mcp-tab">
      <section className="rounded-lg border border-[var(--km-border)] p-3">
        <div className="flex flex-wrap items-center gap-2">
          <span className="font-semibold">{tr(`当前已挂载至外部 AI 的案件（${mounted.length} 个）`, `Cases Mounted to External AI (${mounted.length})`, `外部 AI にマウント中の案件（${mounted.length} 件）`)}</span>
          <span className="text-[var(--km-text-secondary)]">{tr("支持 WorkBuddy / Claude / Cursor / Antigravity / Kimi 等一键直连", "1-Click connection for WorkBuddy / Claude / Cursor / Antigravity / Kimi", "WorkBuddy / Claude / Cursor / Antigravity / Kimi などにワンクリック接続")}</span>
        </div>
        {mounted.length === 0 ? (
          <p className="mt-2">{tr("尚未挂载任何案件。请在下方「1. 选择允许外部 AI 读取的案件」中点击对应案件右侧的「开启读取」。", "No cases mounted yet. Enable Read Access on any case in Step 1 below.", "まだ案件がマウントされていません。下のステップ 1 で案件の「読み取りを許可」を押してください。")}</p>
        ) : (
          <div className="mt-2 flex flex-wrap gap-1.5" id="km-mounted-chips">
            {mounted.map((c) => (
              <span key={c.id} className="inline-flex items-center gap-1 rounded-full bg-[var(--km-sidebar)] px-2 py-0.5">
                <span className="h-1.5 w-1.5 rounded-full bg-emerald-500" aria-hidden="true" />
                <span data-user-text="">{c.name}</span>
                {c.mcp_redact && c.redaction_enabled_count > 0 ? tr("· 已脱敏", "· Redacted", "· 匿名化済み") : c.redaction_clean_scanned ? tr("· 无敏感信息", "· No PII", "· 機密情報なし") : ""}
              </span>
            ))}
          </div>
        )}
        <div className="mt-2 text-[var(--km-text-secondary)]">
          <div>{tr("连接后，如何在外部 AI（如 WorkBuddy / Claude / Cursor）中选择需要的案件？", "How to select a specific case inside your external AI app?", "接続後、外部 AI（WorkBuddy / Claude / Cursor など）で案件を選ぶには？")}</div>
          <ul className="ml-4 list-disc">
            <li>{tr("只开启 1 个案件时：直接提问即可，系统会自动命中该案件；", "When 1 case is enabled: Just ask directly — it routes to that case automatically;", "案件が 1 件だけのとき：そのまま質問すれば自動でその案件を参照します。")}</li>
            <li>{tr(`同时开启多个案件时：直接在对话中说出案件名称关键词或案号（如「${exampleName}」），或点击输入框 + / @ 点选案件资源。`, `When several cases are enabled: name the case or its number in the chat (e.g. "${exampleName}"), or pick it with + / @ in the input box.`, `複数の案件を許可しているとき：案件名や事件番号（例：「${exampleName}」）を会話で伝えるか、入力欄の + / @ から選んでください。`)}</li>
          </ul>
        </div>
      </section>

      <section className="rounded-lg border border-[var(--km-border)] p-3" id="km-mcp-cases">
        <div className="font-semibold">1 · {tr("选择允许外部 AI 读取的案件", "Select Cases Accessible to External AI", "外部 AI に読み取りを許可する案件")}</div>
        <div className="text-[var(--km-text-secondary)]">{tr("未开启的案件对外部 AI 完全隐藏", "Disabled cases are completely invisible to external AI", "許可していない案件は外部 AI から完全に見えません")}</div>
        {p.cases.length === 0 && <p className="mt-2">{tr("当前暂无案件，请先新建案件后再开启授权。", "No cases yet. Create a case first.", "案件がありません。先に案件を作成してください。")}</p>}
        {p.cases.map((c) => {
          const rb = redactionButton(c, s.scanningId);
          const notice = rowNotice(c, s.scanningId);
          const rules = c.mcp_enabled && c.mcp_redact && c.redaction_enabled_count > 0
            ? tr(` · 已启用 ${c.redaction_enabled_count} 条脱敏规则`, ` · ${c.redaction_enabled_count} redaction rules active`, ` · 匿名化ルール ${c.redaction_enabled_count} 件が有効`)
            : c.mcp_enabled && isClean(c) ? tr(" · 未检出敏感信息（无需脱敏）", " · No sensitive info found (no redaction needed)", " · 機密情報なし（匿名化不要）") : "";
          return (
            <div key={c.id} className="mt-2 rounded-md border border-[var(--km-border)] p-2" data-mcp-case={c.id}>
              <div className="flex flex-wrap items-center gap-2">
                <span className="font-semibold" data-user-text="">{c.name}</span>
                <span className={`rounded px-1 ${c.mcp_enabled ? "bg-emerald-100 text-emerald-800" : "bg-slate-100 text-slate-700"}`}>{c.mcp_enabled ? tr("允许读取", "Mounted", "読み取り許可") : tr("已隔离保护", "Isolated", "隔離保護中")}</span>
                <span className="text-[var(--km-text-secondary)]">{tr(`${c.doc_count} 份文书 · ${c.page_count} 页`, `${c.doc_count} docs · ${c.page_count} pages`, `${c.doc_count} 件の書類 · ${c.page_count} ページ`)}{rules}</span>
                <span className="ml-auto flex gap-1">
                  {c.mcp_enabled && (
                    <button
                      type="button" className={btn} disabled={rb.disabled} onClick={() => void toggleRedaction(c, deps)} data-redact={c.id}
                      title={isClean(c) && !c.mcp_redact ? tr("本案未检出敏感信息，无需开启脱敏；如需手动添加自定义脱敏词，请前往左侧「脱敏」页添加", "No sensitive information found; add custom redaction terms in the Redaction view if needed", "機密情報は見つかりませんでした。独自の匿名化語句は匿名化ビューで追加できます") : undefined}
                    >
                      {s.scanningId === c.id && <Loader2 size={12} className="animate-spin" aria-hidden="true" />}
                      {tr(...rb.label)}
                    </button>
                  )}
                  <button type="button" className={c.mcp_enabled ? filled : btn} onClick={() => void toggleAccess(c, deps)} data-access={c.id} aria-pressed={c.mcp_enabled}>
                    {c.mcp_enabled ? tr("✓ 允许读取", "✓ Enabled", "✓ 許可中") : tr("开启读取", "Enable Access", "読み取りを許可")}
                  </button>
                </span>
              </div>
              {notice === "rules_disabled" && (
                <p className="mt-1 text-amber-800">{tr(`本案已有 ${c.redaction_total_count} 条脱敏规则但当前均未启用，请前往「脱敏」页勾选启用，或关闭脱敏开关。`, `All ${c.redaction_total_count} redaction rules are currently disabled. Enable them in the Redaction view or turn off redaction.`, `${c.redaction_total_count} 件の匿名化ルールはすべて無効です。匿名化ビューで有効にするか、匿名化をオフにしてください。`)}</p>
              )}
              {notice === "scan_needed" && (
                <p className="mt-1 flex items-center gap-2 text-amber-800">
                  {tr("请扫描一次本案敏感信息以生成脱敏规则：", "Run a quick scan to generate redaction rules:", "匿名化ルールを作るため、一度スキャンしてください：")}
                  <button type="button" className={btn} onClick={() => void scanRedactedCase(c, deps)}>{tr("立即扫描", "Scan Now", "今すぐスキャン")}</button>
                </p>
              )}
            </div>
          );
        })}
      </section>

      {s.success !== null && (
        <div className="flex items-start gap-2 rounded-md border border-emerald-300 bg-emerald-50 px-3 py-2 text-emerald-900" id="km-mcp-success" role="status">
          <span className="flex-1 break-all">{show(s.success)}</span>
          <button type="button" aria-label={tr("关闭", "Close", "閉じる")} onClick={() => s.setSuccess(null)}><X size={12} aria-hidden="true" /></button>
        </div>
      )}
      {s.error !== null && <div className="break-all rounded-md border border-rose-300 bg-rose-50 px-3 py-2 text-rose-900" id="km-mcp-error" role="alert">{show(s.error)}</div>}

      {s.configs && (
        <section className="rounded-lg border border-[var(--km-border)] p-3" id="km-mcp-clients">
          <div className="flex flex-wrap items-center gap-2">
            <span className="font-semibold">2 · {tr("点击您电脑上的 AI 软件一键连接", "1-Click Connect to Installed AI Apps", "この PC の AI アプリにワンクリック接続")}</span>
            <button type="button" className={`${filled} ml-auto`} disabled={allBusy || !autoClients.some((c) => c.detected)} onClick={() => void installAll()} id="km-mcp-install-all">
              {allBusy ? tr("正在一键连接…", "Connecting…", "接続中…") : tr("一键连接全部本机 AI 软件", "Connect All Detected Apps", "検出したすべての AI アプリに接続")}
            </button>
          </div>
          <div className="mt-2 grid grid-cols-1 gap-2 sm:grid-cols-2">
            {autoClients.map((c) => (
              <div key={c.id} className="rounded-md border border-[var(--km-border)] p-2" data-client={c.id}>
                <div className="flex items-center gap-1.5">
                  <span className="font-semibold">{c.name}</span>
                  {c.installed ? <span className="rounded bg-emerald-100 px-1 text-emerald-800">{tr("已连接", "Connected", "接続済み")}</span> : c.detected && <span className="rounded bg-sky-100 px-1 text-sky-800">{tr("本机已装", "Detected", "検出済み")}</span>}
                </div>
                <div className="text-[var(--km-text-secondary)]">{c.subtitle}</div>
                <div className="mt-1 flex gap-1">
                  {c.installed ? (
                    <>
                      <button type="button" className={btn} disabled={clientBusy} onClick={() => void clientAction(() => backend.installMcpConfig(c.id))}>{tr("已连接 ✓", "Connected ✓", "接続済み ✓")}</button>
                      <button type="button" className={btn} disabled={clientBusy} onClick={() => void clientAction(() => backend.uninstallMcpConfig(c.id))}>{tr("断开", "Unlink", "切断")}</button>
                    </>
                  ) : (
                    <button type="button" className={c.detected ? filled : btn} disabled={clientBusy} onClick={() => void clientAction(() => backend.installMcpConfig(c.id))}>{tr("一键连接", "Connect", "接続")}</button>
                  )}
                </div>
                <div className="mt-1 flex items-center gap-1 border-t border-[var(--km-border)] pt-1 text-[var(--km-text-secondary)]">
                  <span className="flex-1">{tr(...mcpClientHint(c.id))}</span>
                  <button type="button" className={btn} onClick={() => copyPrompt(c.id, c.name)}>
                    {copyLabel(`prompt_${c.id}`, ["复制测试提示词", "Copy Test Prompt", "テストプロンプトをコピー"], ["已复制提示词", "Prompt Copied", "コピーしました"])}
                  </button>
                </div>
              </div>
            ))}
          </div>
        </section>
      )}

      {previewClient && (
        <section className="rounded-lg border border-[var(--km-border)] p-3" id="km-prompt-preview">
          <div className="flex items-center gap-2">
            <span className="font-semibold">{tr(`「${previewClient.name}」预置测试提示词（已复制到剪贴板，直接粘贴发送）`, `Test Prompt for ${previewClient.name} (Copied — paste & send)`, `「${previewClient.name}」のテストプロンプト（コピー済み。貼り付けて送信）`)}</span>
            <button type="button" className={`${btn} ml-auto`} onClick={() => void copy(`prompt_${previewClient.id}`, tr(...mcpTestPrompt(previewClient.id)))}>
              {copyLabel(`prompt_${previewClient.id}`, ["再次复制", "Copy Again", "もう一度コピー"], ["已复制", "Copied", "コピーしました"])}
            </button>
            <button type="button" aria-label={tr("收起预览", "Hide preview", "プレビューを閉じる")} title={tr("收起预览", "Hide preview", "プレビューを閉じる")} onClick={() => s.setPreview(null)}><X size={12} aria-hidden="true" /></button>
          </div>
          {mounted.length === 0 && <p className="mt-1 text-amber-800">{tr("提醒：您当前尚未在上方「1. 选择允许外部 AI 读取的案件」中开启任何案件，建议先点击某个案件右侧的「开启读取」，再粘贴发送。", "Note: No cases are enabled in Step 1 yet. Enable access on at least one case above so the external AI can list it.", "注意：ステップ 1 でまだ案件を許可していません。外部 AI が一覧できるよう、先に案件の読み取りを許可してください。")}</p>}
          <pre className="mt-1 whitespace-pre-wrap break-all rounded bg-[var(--km-sidebar)] p-2">{tr(...mcpTestPrompt(previewClient.id))}</pre>
        </section>
      )}

      <p className="text-[var(--km-text-secondary)]">{tr("提示：点击「一键连接」后，退出并重新打开一次对应的 AI 软件，即可直接在它的对话框中查阅授权案件。", "Tip: After clicking Connect, quit and reopen the target AI app once so it loads the kESTRELmOUND MCP tools.", "ヒント：「接続」を押した後、対象の AI アプリを一度終了して開き直すと、kESTRELmOUND の MCP ツールが読み込まれます。")}</p>

      {p.advanced && (
        <section className="rounded-lg border border-[var(--km-border)] p-3" id="km-mcp-advanced">
          <button type="button" className="font-semibold underline" aria-expanded={openAdvanced} onClick={() => setOpenAdvanced(!openAdvanced)}>
            {tr("高级选项：局域网共享给同事电脑 / Cherry Studio 网址接入 / 开发者手动配置", "Advanced: Office LAN Sharing / HTTP & SSE URL / Manual JSON Snippet", "上級オプション：社内 LAN 共有 / HTTP・SSE の URL / 手動 JSON スニペット")}
          </button>
          {openAdvanced && (
            <div className="mt-2 space-y-3">
              <div className="space-y-2 rounded-md border border-[var(--km-border)] p-2" id="km-mcp-http">
                <div className="flex flex-wrap items-center gap-2">
                  <span className="font-semibold">{tr("网址模式（HTTP / SSE）与局域网共享服务", "HTTP / SSE Server & LAN Sharing", "URL モード（HTTP / SSE）と LAN 共有サービス")}</span>
                  <span className="rounded bg-[var(--km-sidebar)] px-1" id="km-mcp-http-state">
                    {s.http?.running ? (s.http.allow_lan ? tr("局域网共享中", "LAN Active", "LAN 共有中") : tr("仅本机运行中", "Localhost Active", "ローカルで稼働中")) : tr("未启动", "Stopped", "停止中")}
                  </span>
                </div>
                <p className="text-[var(--km-text-secondary)]">{tr("适合 Cherry Studio、Dify 或同一办公室局域网内的其他电脑通过网址接入。", "For Cherry Studio, Dify, or colleague workstations on the same office LAN.", "Cherry Studio や Dify、同じ社内 LAN の他の PC から URL で接続する場合に。")}</p>
                <div className="flex flex-wrap items-center gap-2">
                  <label className="flex items-center gap-1">
                    {tr("端口", "Port", "ポート")}
                    <input type="number" min={1024} max={65535} className={`${inputClass} w-24`} value={s.port} disabled={s.http?.running} onChange={(e) => s.setPort(e.target.value)} id="km-mcp-port" />
                  </label>
                  <button type="button" className={filled} disabled={httpBusy} onClick={() => void httpRun()} id="km-mcp-http-run">
                    {s.http?.running ? tr("停止服务", "Stop Server", "サービスを停止") : tr("启动网址服务", "Start Server", "URL サービスを開始")}
                  </button>
                </div>
                <div className="flex flex-wrap items-center gap-2">
                  <div className="flex-1">
                    <div>{tr("允许同一 Wi-Fi / 局域网内的同事电脑连接", "Allow colleagues on the same office LAN", "同じ Wi-Fi / LAN の同僚の PC からの接続を許可")}</div>
                    <div className="text-[var(--km-text-secondary)]">{tr("仅放行内网 IP，自动拦截公网请求并要求访问密钥。", "Private LAN IPs only with mandatory Bearer token auth.", "社内 IP のみ許可し、公開ネットワークからの要求は遮断してアクセスキーを要求します。")}</div>
                  </div>
                  <button type="button" className={btn} aria-pressed={s.allowLan} disabled={httpBusy} onClick={switchLan} id="km-mcp-lan">
                    {s.allowLan ? tr("已开启局域网共享", "LAN Enabled", "LAN 共有オン") : tr("仅限本机访问", "Localhost Only", "ローカルのみ")}
                  </button>
                </div>
                {s.http && (
                  <div className="space-y-1">
                    <div className="flex items-center gap-2">
                      <span className="w-24">{tr("本机地址", "Local URL", "ローカル URL")}</span>
                      <code className="flex-1 break-all">{s.http.local_url}</code>
                      <button type="button" className={btn} onClick={() => void copy("http_local_url", s.http!.local_url)}>{copyLabel("http_local_url", ["复制", "Copy", "コピー"], ["已复制", "Copied", "コピーしました"])}</button>
                    </div>
                    <div className="flex items-center gap-2">
                      <span className="w-24">{tr("局域网地址", "LAN URL", "LAN URL")}</span>
                      <code className="flex-1 break-all">{s.allowLan ? s.http.lan_url || tr("未检测到局域网 IP", "No LAN IP", "LAN IP が見つかりません") : tr("开启共享后显示", "Enable LAN to view", "LAN 共有をオンにすると表示")}</code>
                      {s.allowLan && s.http.lan_url && <button type="button" className={btn} onClick={() => void copy("http_lan_url", s.http!.lan_url!)}>{copyLabel("http_lan_url", ["复制", "Copy", "コピー"], ["已复制", "Copied", "コピーしました"])}</button>}
                    </div>
                    <div className="flex items-center gap-2">
                      <span className="w-24">Bearer Token</span>
                      <code className="flex-1 break-all" id="km-mcp-token">{showToken ? s.http.token : maskedToken(s.http.token)}</code>
                      <button type="button" className={btn} aria-pressed={showToken} aria-label={tr("显示令牌", "Show token", "トークンを表示")} onClick={() => setShowToken(!showToken)}>
                        {showToken ? <EyeOff size={12} aria-hidden="true" /> : <Eye size={12} aria-hidden="true" />}
                      </button>
                      <button type="button" className={btn} onClick={() => void copy("http_token", s.http!.token)}>{copyLabel("http_token", ["复制", "Copy", "コピー"], ["已复制", "Copied", "コピーしました"])}</button>
                      <button type="button" className={btn} disabled={httpBusy} onClick={() => void rotate()}>{tr("重置", "Rotate", "再発行")}</button>
                    </div>
                    {!s.http.token_persistent && (
                      <div role="note" className="text-[var(--km-warning,#b45309)]">{tr(
                        "系统密钥环不可用：访问令牌只保存在本次运行的内存中，重启程序后会换新，届时请重新复制配置到 AI 客户端。",
                        "No system keyring: the token lives in memory for this run only and changes after a restart; copy the configuration to your AI clients again then.",
                        "システムのキーリングがありません：トークンは今回の実行中だけメモリに保持され、再起動後に変わります。その際は AI クライアントに設定をコピーし直してください。")}</div>
                    )}
                    <div className="flex flex-wrap items-center gap-2">
                      <div className="inline-flex overflow-hidden rounded-md border border-[var(--km-border-strong)]" role="group">
                        {(["http", "sse"] as const).map((t) => (
                          <button key={t} type="button" aria-pressed={transport === t} onClick={() => setTransport(t)} className={`px-2 py-0.5 ${transport === t ? "bg-[var(--km-accent)] text-white" : ""}`}>{t === "http" ? "Streamable HTTP" : "SSE"}</button>
                        ))}
                      </div>
                      <button type="button" className={btn} onClick={() => copyPrompt("generic_mcp", tr("网址模式 / 通用客户端", "HTTP / Generic Client", "URL モード / 汎用クライアント"))}>{tr("复制测试提示词", "Copy Test Prompt", "テストプロンプトをコピー")}</button>
                      <button type="button" className={btn} onClick={() => void copy("share_http_json", transport === "http" ? s.http!.share_mcp_json : s.http!.share_sse_json)}>
                        {copyLabel("share_http_json", ["复制 JSON 配置", "Copy JSON Config", "JSON 設定をコピー"], ["已复制配置", "Copied", "コピーしました"])}
                      </button>
                    </div>
                  </div>
                )}
              </div>

              {snippet && (
                <div className="space-y-2 rounded-md border border-[var(--km-border)] p-2" id="km-mcp-snippet">
                  <div className="flex flex-wrap gap-1">
                    {clients.map((c) => (
                      <button key={c.id} type="button" aria-pressed={c.id === snippet.id} onClick={() => setSnippetId(c.id)} className={`rounded px-2 py-0.5 ${c.id === snippet.id ? "bg-slate-800 text-white" : "border border-[var(--km-border)]"}`}>{c.name}</button>
                    ))}
                  </div>
                  <div className="flex gap-1">
                    <button type="button" className={btn} onClick={() => copyPrompt(snippet.id, snippet.name)}>{tr("复制测试提示词", "Copy Test Prompt", "テストプロンプトをコピー")}</button>
                    <button type="button" className={btn} onClick={() => void copy("snippet", snippet.config_snippet)}>
                      {s.copied === "snippet" ? <Check size={12} aria-hidden="true" /> : <Copy size={12} aria-hidden="true" />}
                      {s.copied === "snippet" ? tr("已复制", "Copied", "コピーしました") : `${tr("复制", "Copy", "コピー")} ${snippet.format.toUpperCase()}`}
                    </button>
                  </div>
                  <pre className="max-h-48 overflow-auto whitespace-pre rounded bg-slate-900 p-2 text-slate-100">{snippet.config_snippet}</pre>
                </div>
              )}

              <div className="flex flex-wrap items-center gap-2" id="km-mcp-check">
                <span>
                  {tr("连接状态自检：", "MCP Self-Check: ", "MCP 自己診断：")}
                  {!s.check
                    ? tr("可随时检测本地 MCP 服务是否正常工作", "Verify local MCP server readiness anytime", "ローカル MCP サーバーの動作をいつでも確認できます")
                    : s.check.ok
                      ? tr(`正常（共暴露 ${s.check.tools_count} 项证据工具，已授权 ${s.check.authorized_cases.length} 个案件）`, `OK (${s.check.tools_count} tools exposed, ${s.check.authorized_cases.length} cases mounted)`, `正常（ツール ${s.check.tools_count} 個、許可済み案件 ${s.check.authorized_cases.length} 件）`)
                      : `${tr("异常：", "Error: ", "異常：")}${s.check.error ?? ""}`}
                </span>
                <button type="button" className={`${btn} ml-auto`} disabled={checking} onClick={() => void selfCheck()}>{checking ? tr("检测中…", "Checking…", "確認中…") : tr("检测状态", "Run Check", "状態を確認")}</button>
              </div>
            </div>
          )}
        </section>
      )}
    </div>
  );
}
