// The sign-in and account rules, free of React: the gateway a sign-in goes
// to before the gateway is saved, the gateway field as the window opens, the
// checks made before a code is asked for or checked, and the lawyer's card
// as the form shows and saves it.
import type { AccountStatus, LawyerProfile } from "../shared/records";

type Triple = readonly [string, string, string];

/** The gateway of the maker's service, as the build sets them by default. */
export const GATEWAYS = {
  mainland: "https://api-cn.kestrelmound.com",
  global: "https://api.kestrelmound.com",
  localTunnel: "http://127.0.0.1:8787",
} as const;

export const GATEWAY_CHIPS: readonly { label: Triple; value: string }[] = [
  { label: ["智能按 IP 自动分配（大陆阿里云 · 海外 Cloudflare）", "Auto Geo-IP (Mainland CN Aliyun · Global Cloudflare)", "IP に応じて自動割り当て（中国本土 Aliyun · 海外 Cloudflare）"], value: "auto" },
  { label: ["强制中国大陆 · 阿里云节点", "Force Mainland CN · Aliyun", "中国本土 · Aliyun ノードに固定"], value: GATEWAYS.mainland },
  { label: ["强制国际 · Cloudflare 节点", "Force Global · Cloudflare", "国際 · Cloudflare ノードに固定"], value: GATEWAYS.global },
  { label: ["本机隧道测试", "Local Dev Tunnel", "ローカルトンネルのテスト"], value: GATEWAYS.localTunnel },
];

/** The gateway sent with a code request and check: the typed address, or null for "auto" (any case) or blank. */
export function gatewayOverride(field: string): string | null {
  const v = field.trim();
  return v === "" || v.toLowerCase() === "auto" ? null : v;
}

/** What the gateway save stores: the typed address, "auto" when blank. */
export function gatewaySaveValue(field: string): string {
  return field.trim() || "auto";
}

/** The gateway field as the window opens: the manual address, else "auto". */
export function gatewayFieldFromStatus(s: Pick<AccountStatus, "gateway_mode" | "api_base_url"> | null): string {
  return s && s.gateway_mode === "manual" && s.api_base_url ? s.api_base_url : "auto";
}

/** The gateway named in the advanced link: its region label, else its address, else null for "automatic". */
export function gatewayLabel(s: Pick<AccountStatus, "gateway_region_label" | "api_base_url"> | null): string | null {
  return s?.gateway_region_label || s?.api_base_url || null;
}

/** Whether an e-mail may be sent a code: trimmed, not empty and holding "@". */
export function emailAccepted(email: string): boolean {
  const e = email.trim();
  return e !== "" && e.includes("@");
}

/**
 * Whether a typed code may be checked: the account window takes any code
 * that is not blank; the guide wants at least four characters.
 */
export function codeAccepted(code: string, minLength: number): boolean {
  const c = code.trim();
  return c !== "" && c.length >= minLength;
}

export const TITLES: readonly { value: string; label: Triple }[] = [
  { value: "律师", label: ["律师", "Attorney-at-Law", "弁護士"] },
  { value: "实习律师", label: ["实习律师", "Trainee Solicitor", "実習弁護士"] },
  { value: "律师助理", label: ["律师助理", "Paralegal", "パラリーガル"] },
];

export const CARD_KEYS = ["law_firm_cn", "law_firm_en", "lawyer_name", "lawyer_title", "lawyer_license_no", "lawyer_phone", "law_firm_address", "law_firm_phone"] as const;

/** The card form from the stored card: missing texts empty, the title "律师" when none is stored. */
export function cardForm(p: Partial<LawyerProfile> | null | undefined): LawyerProfile {
  const t = (k: keyof LawyerProfile) => (typeof p?.[k] === "string" ? (p[k] as string) : "");
  return {
    law_firm_cn: t("law_firm_cn"),
    law_firm_en: t("law_firm_en"),
    law_firm_address: t("law_firm_address"),
    law_firm_phone: t("law_firm_phone"),
    lawyer_name: t("lawyer_name"),
    lawyer_title: t("lawyer_title") || "律师",
    lawyer_license_no: t("lawyer_license_no"),
    lawyer_phone: t("lawyer_phone"),
  };
}

/** The message after a gateway save, by the mode the answer reports. */
export function gatewaySavedText(s: Pick<AccountStatus, "gateway_mode" | "gateway_region_label" | "api_base_url">): Triple {
  if (s.gateway_mode === "auto") {
    const where = s.gateway_region_label || s.api_base_url;
    return [`已启用按访问 IP 自动分配（${where}）`, `Auto Geo-IP routing enabled (${where})`, `アクセス元 IP による自動割り当てを有効にしました（${where}）`];
  }
  return [`已手动指定网关为：${s.api_base_url}`, `Gateway set manually to: ${s.api_base_url}`, `ゲートウェイを手動で指定しました：${s.api_base_url}`];
}

/** How the quick start guide was left. */
export type GuideEnd = "close" | "create_case";

/** Whether the guide opens by itself once everything is loaded: not after the guide was completed, and not for a signed-in lawyer with cases. */
export function firstRunAction(onboardingCompleted: boolean, signedIn: boolean, caseCount: number): "none" | "mark_completed" | "show" {
  if (onboardingCompleted) return "none";
  return signedIn && caseCount > 0 ? "mark_completed" : "show";
}
