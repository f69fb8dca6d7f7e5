// The top bar's compute badge: whether it shows for the active case, and its
// tooltip, from the front end's copy of the routing rule for vision and chat.
import type { UiLang } from "../shared/prefs";
import type { AccountStatus, CaseSummary, SettingsView } from "../shared/records";
import { computeReadiness } from "../shared/readiness";
import { getCurrentLang, pickText } from "../shared/currentLang";

export interface ComputeBadge {
  ready: boolean;
  tooltip: string;
}

const named = (name: string | undefined, fallback: string, model: string) => `${name || fallback}${model ? ` (${model})` : ""}`;

/**
 * Null without a case, or when both vision and chat are ready and advanced
 * mode is off. Not ready: the vision reason, else the chat reason, then the
 * way to the settings. Ready: the kind of connection and what it uses.
 */
export function computeBadge(
  c: Pick<CaseSummary, "security_level"> | null,
  settings: SettingsView | null,
  auth: Pick<AccountStatus, "gateway_region_label"> | null,
  lang: UiLang = getCurrentLang(),
): ComputeBadge | null {
  if (!c) return null;
  const t = (zh: string, en: string, ja: string) => pickText(lang, zh, en, ja);
  const vlm = computeReadiness(c, settings, "vlm", lang);
  const llm = computeReadiness(c, settings, "llm", lang);
  if (!vlm.ready || !llm.ready) {
    const reason = (!vlm.ready ? vlm.reason : llm.reason) || t("尚未配置可用模型连接", "Compute not configured", "利用できるモデル接続が未設定です");
    return { ready: false, tooltip: `${reason} · ${t("点击进入算力设置", "Click for Compute Settings", "クリックして計算設定へ")}` };
  }
  if (!settings?.advanced_mode) return null;
  const split = settings.compute_routing_mode === "split" && vlm.profile?.id !== llm.profile?.id;
  let detail = split
    ? `VLM: ${named(vlm.profile?.name, "VLM", vlm.model)} · ${t("对话", "Chat", "チャット")}: ${named(llm.profile?.name, "LLM", llm.model)}`
    : named(llm.profile?.name, t("默认算力", "Default Compute", "既定の計算"), llm.model);
  const mode = llm.profile?.mode || "";
  const level = c.security_level;
  let kind: string;
  if (mode === "local" || (!mode && level === "local_only")) kind = t("本机离线模型连接", "Local Offline Model", "ローカルのオフラインモデル接続");
  else if (mode === "on_premise" || (!mode && level === "on_premise")) kind = t("局域网本地部署模型", "Private LAN Model", "LAN 内のオンプレミスモデル");
  else if (mode === "saas" || (!mode && level === "saas")) {
    kind = t("官方内置算力连接", "Managed Cloud Compute", "公式の内蔵計算接続");
    const region = (auth?.gateway_region_label ?? "").trim();
    if (region) detail += ` · ${region}`;
  } else kind = t("自有 API Key (BYOK) 连接", "BYOK API Connection", "自前 API キー (BYOK) 接続");
  return { ready: true, tooltip: `${kind} · ${detail}` };
}
