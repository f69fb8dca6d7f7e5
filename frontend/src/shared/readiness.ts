// The front end's copy of the back end's compute routing rule, so a view can
// explain before starting a job why a case cannot reach a model. It must
// follow the back end's route_compute_profile.
import { getCurrentLang, pickText as pick } from "./currentLang";
import type { UiLang } from "./prefs";

export interface ComputeProfileView {
  id: string;
  name: string;
  mode?: string;
  provider?: string;
  network_scope?: string;
  requires_api_key?: boolean;
  has_api_key?: boolean;
  llm_model?: string;
  vlm_model?: string;
}

export interface SettingsLike {
  profiles?: ComputeProfileView[];
  model?: string;
  compute_routing_mode?: string;
  llm_profile_id?: string | null;
  active_profile_id?: string | null;
  auto_route_by_security?: boolean;
}

export interface Readiness {
  ready: boolean;
  profile: ComputeProfileView | null;
  autoRouted: boolean;
  model: string;
  reason: string | null;
  /** The route is the hosted profile and no account is signed in: the way out is signing in or LOCAL_ONLY. */
  needsSignIn?: boolean;
}

/** The hosted profile's id; it matches the back end's built-in profile. */
export const HOSTED_PROFILE_ID = "prof_kestrelmound_saas";

const isSaas = (p: ComputeProfileView) => p.mode === "saas" || p.provider === "saas";
const hasKey = (p: ComputeProfileView) => !p.requires_api_key || Boolean(p.has_api_key);

function allowed(level: string, p: ComputeProfileView): boolean {
  const scope = p.network_scope ?? "";
  if (level === "local_only") return scope === "loopback";
  if (level === "on_premise") return scope === "loopback" || scope === "private";
  return scope !== "invalid";
}

const ownMode: Record<string, string> = { local_only: "local", on_premise: "on_premise" };

/** Whether `caseInfo` can reach a compute profile for `purpose`, with the reason in `lang` when not. */
export function computeReadiness(
  caseInfo: { security_level?: string } | null | undefined,
  settings: SettingsLike | null | undefined,
  purpose: "llm" | "vlm" = "llm",
  lang: UiLang = getCurrentLang(),
  /** Whether an account is signed in; left out where the caller does not know (the hosted route then counts as ready). */
  signedIn?: boolean,
): Readiness {
  const profiles = settings?.profiles ?? [];
  if (!settings || profiles.length === 0) {
    return {
      ready: false,
      profile: null,
      autoRouted: false,
      model: settings?.model ?? "",
      reason: pick(
        lang,
        "尚未配置算力方案，请点击左下角「设置」配置本地或云端模型。",
        "No compute profile configured. Open Settings to configure a local or cloud model.",
        "計算プロファイルが未設定です。左下の「設定」からローカルまたはクラウドのモデルを設定してください。",
      ),
    };
  }
  const level = caseInfo?.security_level || "byok";
  const byId = (id: string | null | undefined) => (id ? profiles.find((p) => p.id === id) : undefined);
  let base: ComputeProfileView | undefined;
  if (settings.compute_routing_mode === "split" && purpose === "llm" && (settings.llm_profile_id ?? "").trim() !== "") {
    base = byId(settings.llm_profile_id);
  }
  base = base ?? byId(settings.active_profile_id) ?? profiles[0];

  let profile = base;
  let autoRouted = false;
  const LEVEL = level.toUpperCase();
  if (level === "saas") {
    if (!isSaas(base)) {
      const hosted = profiles.find((p) => isSaas(p) || p.id === HOSTED_PROFILE_ID);
      if (hosted) {
        profile = hosted;
        autoRouted = true;
      }
    }
  } else if (!allowed(level, base)) {
    if (settings.auto_route_by_security) {
      const ok = profiles.filter((p) => allowed(level, p) && hasKey(p));
      const routed = ok.find((p) => p.mode === ownMode[level]) ?? ok[0];
      if (!routed) {
        return {
          ready: false,
          profile: null,
          autoRouted: false,
          model: "",
          reason: pick(
            lang,
            `当前案件为 ${LEVEL}，禁止连接公网方案「${base.name}」；请在「设置 → 算力配置」添加本机 Ollama / LM Studio 或内网方案。`,
            `This case is ${LEVEL}: the public profile "${base.name}" is not allowed. Add a local Ollama / LM Studio or an on-premise profile under Settings → Compute.`,
            `この案件は ${LEVEL} のため、公衆網のプロファイル「${base.name}」には接続できません。「設定 → 計算設定」でローカルの Ollama / LM Studio または社内プロファイルを追加してください。`,
          ),
        };
      }
      profile = routed;
      autoRouted = true;
    } else {
      return {
        ready: false,
        profile: base,
        autoRouted: false,
        model: "",
        reason: pick(
          lang,
          `当前案件为 ${LEVEL}，禁止连接「${base.name}」。请切换本地/内网方案或开启自动路由。`,
          `This case is ${LEVEL}: connecting to "${base.name}" is not allowed. Switch to a local or on-premise profile, or turn on automatic routing.`,
          `この案件は ${LEVEL} のため「${base.name}」には接続できません。ローカル／社内プロファイルに切り替えるか、自動ルーティングを有効にしてください。`,
        ),
      };
    }
  }

  // The hosted profile answers only for a signed-in account; offline that
  // never comes, so the two ways out are named, not a dead end.
  if (signedIn === false && isSaas(profile)) {
    return {
      ready: false,
      profile,
      autoRouted,
      model: "",
      needsSignIn: true,
      reason: pick(
        lang,
        `「${profile.name}」需要登录账号才能使用。两种办法：点击左下角账号图标「登录账号」，或「改为本机离线处理 (LOCAL_ONLY)」，文件只在本机转录。`,
        `"${profile.name}" needs a signed-in account. Either sign in with the account icon at the bottom left ("Sign In"), or "Switch to offline processing on this machine (LOCAL_ONLY)" so files are transcribed here only.`,
        `「${profile.name}」を使うにはアカウントへのログインが必要です。左下のアカウントアイコンから「ログイン」するか、「この端末でオフライン処理に切り替える (LOCAL_ONLY)」を選ぶと、ファイルはこの端末だけで文字起こしされます。`,
      ),
    };
  }
  if (profile.requires_api_key && !profile.has_api_key) {
    return {
      ready: false,
      profile,
      autoRouted,
      model: "",
      reason: pick(
        lang,
        `算力方案「${profile.name}」尚未填写 API Key，请在「设置 → 算力配置」补充 Key 或切换为本地免 Key 模型。`,
        `Compute profile "${profile.name}" has no API key. Add one under Settings → Compute, or switch to a local model that needs no key.`,
        `計算プロファイル「${profile.name}」に API キーがありません。「設定 → 計算設定」でキーを追加するか、キー不要のローカルモデルに切り替えてください。`,
      ),
    };
  }
  const llm = (profile.llm_model ?? "").trim();
  const model = purpose === "llm" && llm !== "" ? llm : (profile.vlm_model ?? "").trim();
  if (model === "") {
    return {
      ready: false,
      profile,
      autoRouted,
      model,
      reason: pick(
        lang,
        `算力方案「${profile.name}」尚未填写模型名称。`,
        `Compute profile "${profile.name}" has no model name.`,
        `計算プロファイル「${profile.name}」にモデル名がありません。`,
      ),
    };
  }
  return { ready: true, profile, autoRouted, model, reason: null };
}
