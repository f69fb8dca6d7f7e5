// The compute badge: hidden when all is ready and advanced mode is off; the
// reason when vision or chat cannot reach a model; otherwise the kind of
// connection and the profiles in use.
import { describe, expect, it } from "vitest";
import { decodeLenient } from "../shared/records/decode";
import { SettingsViewRec } from "../shared/records";
import { computeBadge } from "./computeBadge";

const profile = (id: string, o: Record<string, unknown> = {}) => ({
  id, name: id.toUpperCase(), mode: "byok", provider: "deepseek", network_scope: "public", requires_api_key: true, has_api_key: true,
  vlm_model: `${id}-vl`, llm_model: `${id}-chat`, ...o,
});
const settings = (o: Record<string, unknown>) => decodeLenient(SettingsViewRec, { active_profile_id: "a", compute_routing_mode: "single", profiles: [profile("a")], ...o });

describe("computeBadge", () => {
  it.each<[string, string, Record<string, unknown>, string | null, { ready: boolean; tooltip: string } | null]>([
    ["all ready, advanced mode off: hidden", "byok", {}, null, null],
    ["all ready, advanced mode on: kind and profile", "byok", { advanced_mode: true }, null, { ready: true, tooltip: "自有 API Key (BYOK) 连接 · A (a-chat)" }],
    [
      "split routing over two profiles names both",
      "byok",
      { advanced_mode: true, compute_routing_mode: "split", llm_profile_id: "b", profiles: [profile("a"), profile("b", { mode: "local", network_scope: "loopback" })] },
      null,
      { ready: true, tooltip: "本机离线模型连接 · VLM: A (a-vl) · 对话: B (b-chat)" },
    ],
    [
      "the hosted profile adds the gateway's region",
      "saas",
      { advanced_mode: true, active_profile_id: "s", profiles: [profile("s", { mode: "saas", requires_api_key: false, has_api_key: false })] },
      "中国大陆",
      { ready: true, tooltip: "官方内置算力连接 · S (s-chat) · 中国大陆" },
    ],
    [
      "a missing key shows the reason, even with advanced mode off",
      "byok",
      { profiles: [profile("a", { has_api_key: false })] },
      null,
      { ready: false, tooltip: "算力方案「A」尚未填写 API Key，请在「设置 → 算力配置」补充 Key 或切换为本地免 Key 模型。 · 点击进入算力设置" },
    ],
    [
      "a local-only case on a public profile is not ready",
      "local_only",
      {},
      null,
      { ready: false, tooltip: "当前案件为 LOCAL_ONLY，禁止连接「A」。请切换本地/内网方案或开启自动路由。 · 点击进入算力设置" },
    ],
  ])("%s", (_n, level, o, region, want) => {
    expect(computeBadge({ security_level: level }, settings(o), region ? { gateway_region_label: region } : null, "zh")).toEqual(want);
  });

  it("shows nothing without a case", () => expect(computeBadge(null, settings({ profiles: [] }), null, "zh")).toBeNull());
});
