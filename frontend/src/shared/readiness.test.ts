// The routing rule as views see it before a job: base profile, security
// levels, auto-routing, keys and model names.
import { describe, expect, it } from "vitest";
import { ComputeProfileView, computeReadiness, SettingsLike } from "./readiness";

const p = (id: string, extra: Partial<ComputeProfileView> = {}): ComputeProfileView => ({
  id, name: id, mode: "byok", provider: "openai", network_scope: "public", requires_api_key: false, llm_model: "m-" + id, vlm_model: "", ...extra,
});

const cloud = p("cloud", { requires_api_key: true, has_api_key: true });
const lanNoKey = p("lan", { mode: "on_premise", network_scope: "private", requires_api_key: true, has_api_key: false });
const loopOther = p("loop_other", { mode: "byok", network_scope: "loopback" });
const loopLocal = p("loop_local", { mode: "local", network_scope: "loopback" });

const settings = (profiles: ComputeProfileView[], extra: Partial<SettingsLike> = {}): SettingsLike => ({
  profiles, active_profile_id: profiles[0]?.id, auto_route_by_security: true, ...extra,
});

describe("computeReadiness", () => {
  it("without settings or profiles: not ready, with the settings' model", () => {
    expect(computeReadiness(null, null)).toMatchObject({ ready: false, profile: null, model: "" });
    const r = computeReadiness(null, { profiles: [], model: "qwen" }, "llm", "en");
    expect(r).toMatchObject({ ready: false, model: "qwen" });
    expect(r.reason).toBe("No compute profile configured. Open Settings to configure a local or cloud model.");
  });

  it("a local_only case with a public active profile auto-routes to the first loopback local profile with its key", () => {
    const r = computeReadiness({ security_level: "local_only" }, settings([cloud, loopOther, loopLocal]));
    expect(r).toMatchObject({ ready: true, autoRouted: true, model: "m-loop_local" });
    expect(r.profile?.id).toBe("loop_local");
  });

  it("falls back to the first allowed profile with its key when none has the level's mode", () => {
    const r = computeReadiness({ security_level: "on_premise" }, settings([cloud, lanNoKey, loopOther]));
    expect(r.profile?.id).toBe("loop_other");
    expect(r.autoRouted).toBe(true);
  });

  it("nothing allowed: not ready, naming the level and the base profile", () => {
    const r = computeReadiness({ security_level: "local_only" }, settings([cloud]));
    expect(r).toMatchObject({ ready: false, profile: null });
    expect(r.reason).toBe("当前案件为 LOCAL_ONLY，禁止连接公网方案「cloud」；请在「设置 → 算力配置」添加本机 Ollama / LM Studio 或内网方案。");
  });

  it("auto-routing off: not ready with the base profile", () => {
    const r = computeReadiness({ security_level: "local_only" }, settings([cloud, loopLocal], { auto_route_by_security: false }), "llm", "en");
    expect(r.profile?.id).toBe("cloud");
    expect(r.ready).toBe(false);
    expect(r.reason).toContain('"cloud"');
  });

  it("no case counts as byok: anything but an invalid scope is allowed", () => {
    expect(computeReadiness(undefined, settings([cloud])).ready).toBe(true);
    const bad = p("bad", { network_scope: "invalid" });
    const r = computeReadiness(null, settings([bad, cloud]));
    expect(r.profile?.id).toBe("cloud");
  });

  it("split routing uses the llm profile for llm only, and the active one when the id is unknown", () => {
    const s = settings([cloud, loopLocal], { compute_routing_mode: "split", llm_profile_id: "loop_local", active_profile_id: "cloud" });
    expect(computeReadiness(null, s, "llm").profile?.id).toBe("loop_local");
    expect(computeReadiness(null, { ...s, llm_profile_id: "gone" }, "llm").profile?.id).toBe("cloud");
    expect(computeReadiness(null, s, "vlm").profile?.id).toBe("cloud");
  });

  it("a saas case takes the hosted profile when the base is not hosted, else the base", () => {
    const hosted = p("prof_kestrelmound_saas", { mode: "byok", provider: "x" });
    const r = computeReadiness({ security_level: "saas" }, settings([cloud, hosted]));
    expect(r).toMatchObject({ autoRouted: true, ready: true });
    expect(r.profile?.id).toBe("prof_kestrelmound_saas");
    expect(computeReadiness({ security_level: "saas" }, settings([cloud])).profile?.id).toBe("cloud");
  });

  it("a profile that needs a key it lacks, or has no model, is not ready", () => {
    const nokey = p("k", { requires_api_key: true, has_api_key: false });
    expect(computeReadiness(null, settings([nokey])).reason).toContain("尚未填写 API Key");
    const nomodel = p("n", { llm_model: "  ", vlm_model: " " });
    expect(computeReadiness(null, settings([nomodel])).reason).toBe("算力方案「n」尚未填写模型名称。");
  });

  it("the model is the trimmed llm model for llm, else the vlm model", () => {
    const both = p("b", { llm_model: " l ", vlm_model: " v " });
    expect(computeReadiness(null, settings([both]), "llm").model).toBe("l");
    expect(computeReadiness(null, settings([both]), "vlm").model).toBe("v");
    expect(computeReadiness(null, settings([p("o", { llm_model: "", vlm_model: "v" })]), "llm").model).toBe("v");
  });
});

describe("the hosted route without a session", () => {
  const hosted = { id: "prof_kestrelmound_saas", name: "隼丘官方内置算力", mode: "saas", provider: "saas", network_scope: "public", requires_api_key: false, vlm_model: "km-vlm" };
  const settings = { profiles: [hosted], active_profile_id: hosted.id };
  it("is not ready when nobody is signed in, and names both ways out", () => {
    const r = computeReadiness({ security_level: "saas" }, settings, "vlm", "zh", false);
    expect(r).toMatchObject({ ready: false, needsSignIn: true });
    expect(r.reason).toContain("登录账号");
    expect(r.reason).toContain("改为本机离线处理 (LOCAL_ONLY)");
    expect(computeReadiness({ security_level: "saas" }, settings, "vlm", "en", false).reason).toContain("LOCAL_ONLY");
    expect(computeReadiness({ security_level: "saas" }, settings, "vlm", "ja", false).reason).toContain("LOCAL_ONLY");
  });
  it("is ready when signed in, or when the caller does not know", () => {
    expect(computeReadiness({ security_level: "saas" }, settings, "vlm", "zh", true).ready).toBe(true);
    expect(computeReadiness({ security_level: "saas" }, settings, "vlm", "zh").ready).toBe(true);
  });
});
