// The external AI tab's rules, free of React: which cases are mounted and
// redacted, the hint and test prompt of each client, the case row texts, the
// access and redaction toggles as steps over the back end, the automatic
// scan's choice and the copy mark. A scan that finds nothing never switches
// a redacted case back to plaintext: redaction stays on until the lawyer
// turns it off.
import { enableSteps } from "../redaction/logic";
import type { CaseSummary, RedactionScanResult } from "../shared/records";

type Triple = readonly [string, string, string];
type CaseLike = Pick<CaseSummary, "id" | "name" | "mcp_enabled" | "mcp_redact" | "redaction_enabled_count" | "redaction_total_count" | "redaction_clean_scanned" | "block_count">;

export const isMounted = (c: Pick<CaseSummary, "mcp_enabled">) => c.mcp_enabled;
export const isRedacted = (c: Pick<CaseSummary, "mcp_redact">) => c.mcp_redact;
/** Scanned and holding no rule: nothing to redact. */
export const isClean = (c: Pick<CaseSummary, "redaction_clean_scanned" | "redaction_total_count">) => c.redaction_clean_scanned && (c.redaction_total_count ?? 0) === 0;

export function mcpClientHint(id: string): Triple {
  if (id === "kimi_work") return ["需在 Kimi 左上角「Work」模式粘贴", "Paste in Kimi's Work mode (top-left)", "Kimi左上の「Work」モードで貼付"];
  if (id === "cursor" || id === "windsurf") return ["在 Agent 对话框粘贴即可验通", "Paste in Agent chat to verify", "Agent のチャットに貼り付けて確認"];
  if (id === "codex") return ["重开后粘贴即可免审批验通", "Reopen app once, then paste to test", "一度開き直してから貼り付けて確認"];
  if (id === "workbuddy") return ["新开会话粘贴即可验证连接", "Open a new session and paste to test", "新しいセッションを開いて貼り付けて確認"];
  if (id === "gemini_cli" || id === "claude_desktop" || id === "claude_code") return ["重开一次后粘贴至对话框验通", "Reopen once, then paste to verify", "一度開き直してからチャットに貼り付けて確認"];
  return ["接入后粘贴至对话框即可验通", "Paste into AI chat to verify MCP", "接続後チャットに貼り付けて MCP を確認"];
}

const LIST = "列出我当前已开启读取的全部案件清单（含案件名称、文书份数、总页数及脱敏状态）。";
const LIST_EN = "list all currently authorized cases (including case title, document count, total pages, and redaction status).";
const LIST_JA = "現在読み取りを許可しているすべての案件（案件名、書類数、総ページ数、匿名化の状態を含む）を一覧にしてください。";

export function mcpTestPrompt(id: string): Triple {
  if (id === "cursor" || id === "windsurf") {
    return [
      `请勿检索当前工作区代码目录，请直接调用已配置的本机 kestrelmound MCP 工具 list_cases，${LIST}`,
      `Do NOT search the local workspace files; directly call the \`list_cases\` tool from the connected local \`kestrelmound\` MCP server and ${LIST_EN}`,
      `ワークスペースのファイルは検索せず、接続済みのローカル \`kestrelmound\` MCP サーバーの \`list_cases\` ツールを直接呼び出し、${LIST_JA}`,
    ];
  }
  if (id === "kimi_work") {
    return [
      `请在当前工作台直接调用已挂载的 kestrelmound MCP 工具 list_cases（请勿通过网络请求探测 URL），${LIST}`,
      `Directly call the \`list_cases\` tool from the mounted local \`kestrelmound\` MCP server in this workspace (do not probe HTTP URLs manually) and ${LIST_EN}`,
      `このワークスペースでマウント済みのローカル \`kestrelmound\` MCP サーバーの \`list_cases\` ツールを直接呼び出し（URL を手動で探らないでください）、${LIST_JA}`,
    ];
  }
  if (id === "gemini_cli") {
    return [
      `请直接调用本机已连接的 kestrelmound MCP 工具 list_cases（请勿使用网页搜索或终端命令猜测），${LIST}`,
      `Directly call the \`list_cases\` tool from the connected local \`kestrelmound\` MCP server (do not use web search or shell commands to guess) and ${LIST_EN}`,
      `接続済みのローカル \`kestrelmound\` MCP サーバーの \`list_cases\` ツールを直接呼び出し（ウェブ検索やシェルコマンドで推測しないでください）、${LIST_JA}`,
    ];
  }
  return [
    `请直接调用本机已连接的 kestrelmound MCP 服务中的 list_cases 工具，${LIST}`,
    `Directly call the \`list_cases\` tool from the connected local \`kestrelmound\` MCP server and ${LIST_EN}`,
    `接続済みのローカル \`kestrelmound\` MCP サーバーの \`list_cases\` ツールを直接呼び出し、${LIST_JA}`,
  ];
}

/** The bearer token as shown while hidden: its first 10 characters, twelve bullets, its last 4. */
export function maskedToken(token: string): string {
  return token.length <= 14 ? "•".repeat(12) : `${token.slice(0, 10)}${"•".repeat(12)}${token.slice(-4)}`;
}

/** The port field's value as sent: a number from the field, 8765 for anything else or 0. */
export function portFromField(raw: string | number): number {
  const n = typeof raw === "number" ? raw : Number(String(raw).trim());
  return Number.isInteger(n) && n > 0 ? n : 8765;
}

/** The case a shown tab scans by itself: mounted, redacted, no rules at all, not clean, with text, not yet scanned. */
export function autoScanCandidate(cases: readonly CaseLike[], scanned: ReadonlySet<string>, scanningId: string | null): CaseLike | null {
  if (scanningId !== null) return null;
  return (
    cases.find(
      (c) => c.mcp_enabled && c.mcp_redact && c.redaction_enabled_count === 0 && (c.redaction_total_count ?? 0) === 0 && !isClean(c) && c.block_count > 0 && !scanned.has(c.id),
    ) ?? null
  );
}

/** The redaction button of a mounted case's row. */
export function redactionButton(c: CaseLike, scanningId: string | null): { label: Triple; disabled: boolean } {
  if (scanningId === c.id) return { label: ["正在扫描脱敏…", "Scanning…", "スキャン中…"], disabled: true };
  if (c.mcp_redact) return { label: ["✓ 已开启脱敏", "✓ Redaction On", "✓ 匿名化オン"], disabled: false };
  if (isClean(c)) return { label: ["无需脱敏", "No PII Found", "匿名化不要"], disabled: true };
  return { label: ["开启脱敏", "Enable Redaction", "匿名化を有効化"], disabled: false };
}

/** Which notice a mounted, redacted case without an enabled rule shows (none while its scan runs). */
export function rowNotice(c: CaseLike, scanningId: string | null): "rules_disabled" | "scan_needed" | null {
  if (!c.mcp_enabled || !c.mcp_redact || c.redaction_enabled_count > 0 || scanningId === c.id) return null;
  if ((c.redaction_total_count ?? 0) > 0) return "rules_disabled";
  if (!isClean(c)) return "scan_needed";
  return null;
}

export interface ToggleDeps {
  toggleCaseMcp(caseId: string, enabled: boolean): Promise<unknown>;
  toggleCaseMcpRedact(caseId: string, enabled: boolean): Promise<unknown>;
  scanCaseRedaction(caseId: string): Promise<Pick<RedactionScanResult, "total_entries" | "enabled_entries">>;
  onCaseChanged(): Promise<unknown> | void;
  success(t: Triple | null): void;
  /** A failure: the back end's text as is, or a text of the panel's own. */
  error(t: Triple | string | null): void;
  scanning(caseId: string | null): void;
}

const failText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** The access toggle; a failure is shown on the error line instead of being lost. */
export async function toggleAccess(c: CaseLike, d: ToggleDeps): Promise<void> {
  try {
    await d.toggleCaseMcp(c.id, !c.mcp_enabled);
    await d.onCaseChanged();
  } catch (e) {
    d.error(failText(e));
  }
}

/** What a scan of a redacted case reports; redaction stays on whatever the scan found. */
function scanReport(name: string, r: Pick<RedactionScanResult, "total_entries" | "enabled_entries">, automatic: boolean): Triple {
  if (r.total_entries === 0) {
    return [
      `已完成「${name}」全案扫描：本案未检出敏感信息，脱敏开关保持开启（外部 AI 暂看不到本案内容）；如确认无需脱敏，可手动关闭脱敏。`,
      `Scanned "${name}": no sensitive information found. Redaction stays on (external AI sees no content of this case yet); turn redaction off yourself if none is needed.`,
      `「${name}」をスキャンしました：機密情報は見つかりませんでした。匿名化はオンのままです（外部 AI にはまだ内容が見えません）。不要なら手動でオフにしてください。`,
    ];
  }
  if (r.enabled_entries === 0) {
    return automatic
      ? [`「${name}」共识别 ${r.total_entries} 条规则但当前均未启用，请前往「脱敏」页勾选启用或关闭本案脱敏。`, `"${name}": ${r.total_entries} rules found but none is enabled. Enable them in the Redaction view or turn off redaction.`, `「${name}」：${r.total_entries} 件のルールが見つかりましたが、有効なものはありません。匿名化ビューで有効にするか、匿名化をオフにしてください。`]
      : [`已为「${name}」开启脱敏，但 ${r.total_entries} 条脱敏规则均未启用：外部 AI 暂看不到本案内容（安全熔断），请在「脱敏」页勾选启用规则。`, `Redaction is on for "${name}", but none of its ${r.total_entries} rules is enabled: external AI sees nothing of this case (fail-closed). Enable rules in the Redaction view.`, `「${name}」の匿名化をオンにしましたが、${r.total_entries} 件のルールはどれも有効ではありません。外部 AI には本件の内容が見えません（フェイルクローズ）。匿名化ビューでルールを有効にしてください。`];
  }
  return automatic
    ? [`已完成「${name}」敏感信息扫描：共启用 ${r.enabled_entries} 条脱敏规则，实时脱敏转发现已就绪。`, `Scanned "${name}": ${r.enabled_entries} redaction rules enabled; live redaction is ready.`, `「${name}」をスキャンしました：${r.enabled_entries} 件の匿名化ルールを有効にし、リアルタイム匿名化の準備ができました。`]
    : [`已为「${name}」开启脱敏并自动启用 ${r.enabled_entries} 条脱敏规则，外部 AI 仅能看到安全脱敏代号。`, `Redaction enabled for "${name}" with ${r.enabled_entries} rules; external AI sees only safe tokens.`, `「${name}」の匿名化を有効にし、${r.enabled_entries} 件のルールを適用しました。外部 AI には安全なトークンだけが見えます。`];
}

/** The redaction toggle of a case row (or of the compute tab's current-case row). */
export async function toggleRedaction(c: CaseLike & { block_count: number }, d: ToggleDeps): Promise<void> {
  if (!c.mcp_redact && isClean(c)) return;
  d.success(null);
  d.error(null);
  const name = c.name;
  try {
    if (c.mcp_redact) {
      await d.toggleCaseMcpRedact(c.id, false);
      await d.onCaseChanged();
      d.success([`已关闭「${name}」脱敏，切换为显示原始实名信息。`, `Disabled redaction for "${name}".`, `「${name}」の匿名化をオフにし、実名を表示します。`]);
      return;
    }
    if (c.block_count === 0) {
      d.success([`「${name}」暂无已转录文书内容，请先导入并转录案件材料后再扫描开启脱敏。`, `"${name}" has no transcribed documents yet. Import and transcribe files first.`, `「${name}」にはまだ文字起こし済みの書類がありません。先に資料を取り込んで文字起こししてください。`]);
      return;
    }
    if (c.redaction_enabled_count === 0) {
      d.scanning(c.id);
      try {
        const r = await d.scanCaseRedaction(c.id);
        // The lawyer asked for redaction: it goes on whatever the scan found.
        // With no enabled rule the case is fail-closed (external AI sees
        // nothing of it), the same rule the redaction view follows.
        let switched = false;
        try {
          if (enableSteps({ mcpEnabled: c.mcp_enabled, mcpRedact: c.mcp_redact }, r.total_entries).redactOn) {
            await d.toggleCaseMcpRedact(c.id, true);
            switched = true;
          }
        } finally {
          await d.onCaseChanged();
        }
        d.success(switched ? scanReport(name, r, false) : null);
      } finally {
        d.scanning(null);
      }
      return;
    }
    await d.toggleCaseMcpRedact(c.id, true);
    await d.onCaseChanged();
    d.success([`已为「${name}」开启脱敏（共启用 ${c.redaction_enabled_count} 条脱敏规则）。`, `Redaction enabled for "${name}" (${c.redaction_enabled_count} rules active).`, `「${name}」の匿名化を有効にしました（有効なルール ${c.redaction_enabled_count} 件）。`]);
  } catch (e) {
    d.error(failText(e));
  }
}

/** The scan of a redacted case without rules (by itself once per dialog, or by "Scan Now"); redaction stays on. */
export async function scanRedactedCase(c: CaseLike & { block_count: number }, d: ToggleDeps): Promise<void> {
  const name = c.name;
  d.scanning(c.id);
  d.success(null);
  d.error(null);
  try {
    if (c.block_count === 0) {
      d.success([`「${name}」暂无已转录文书内容，脱敏开关保持开启，请导入转录材料后再扫描。`, `"${name}" has no transcribed documents yet; redaction stays on. Import and transcribe files, then scan.`, `「${name}」にはまだ文字起こし済みの書類がありません。匿名化はオンのままです。資料を取り込んで文字起こししてからスキャンしてください。`]);
      return;
    }
    const r = await d.scanCaseRedaction(c.id);
    await d.onCaseChanged();
    d.success(scanReport(name, r, true));
  } catch (e) {
    const t = failText(e);
    d.error([`自动扫描失败：${t}`, `Automatic scan failed: ${t}`, `自動スキャンに失敗しました：${t}`]);
  } finally {
    d.scanning(null);
  }
}

/**
 * The "copied" mark of one item: marking another item replaces it, and the
 * time-out of an earlier mark never clears a later one.
 */
export class CopyMark {
  private seq = 0;
  key: string | null = null;
  constructor(private readonly changed: (key: string | null) => void, private readonly later: (f: () => void, ms: number) => void = (f, ms) => void setTimeout(f, ms)) {}
  mark(key: string): void {
    const mine = ++this.seq;
    this.key = key;
    this.changed(key);
    this.later(() => {
      if (this.seq !== mine) return;
      this.key = null;
      this.changed(null);
    }, 1800);
  }
}

/** The success line after a test prompt was copied. */
export function promptCopiedText(clientId: string, name: string, anyMounted: boolean): Triple {
  if (!anyMounted) {
    return [
      `已复制「${name}」测试提示词！提示：您尚未在上方步骤 1 开启任何案件读取，建议先点击案件右侧「开启读取」再粘贴测试。`,
      `Copied the test prompt for "${name}". Note: no case is enabled in Step 1 yet — enable access on a case first, then paste.`,
      `「${name}」のテストプロンプトをコピーしました。注意：ステップ 1 でまだ案件を許可していません。先に案件の読み取りを有効にしてから貼り付けてください。`,
    ];
  }
  if (clientId === "kimi_work") {
    return [`✓ 已复制「${name}」专属测试提示词，请在 Kimi 左上角切至「Work」模式后粘贴发送即可验证！`, `✓ Copied the test prompt for "${name}". Switch Kimi to Work mode (top-left), then paste and send to verify.`, `✓ 「${name}」専用のテストプロンプトをコピーしました。Kimi 左上で「Work」モードに切り替えてから貼り付けて送信してください。`];
  }
  return [`✓ 已复制「${name}」专属测试提示词，直接粘贴到它的对话框发送即可验证连接并列出案件！`, `✓ Copied the test prompt for "${name}". Paste it into its chat and send to verify the connection and list cases.`, `✓ 「${name}」専用のテストプロンプトをコピーしました。チャットに貼り付けて送信すると、接続を確認し案件を一覧できます。`];
}
