// Compute routing: the decision table by security level, split mode, the
// automatic replacement passes, the model, key and compliance-lock checks,
// the hosted gateway, and every refusal text word for word.
#include "state/compute_routing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "settings_state_fixture.h"
#include "state/hosted_gateway.h"

namespace km::state {
namespace {

// Feeds literal profiles and settings to route_compute_profile_in and compares the chosen id, the
// auto flag, the model, the credentials or the refusal text. The builders return plain values, so
// a test edits its own copy of the settings and routes again to see what that one edit changes.
// Hosted profiles also depend on process-wide state: the fixture installs a fake gateway before a
// test and takes it out afterwards, and tests steer it through the shared pointer they keep. The
// last test goes through route_compute_profile with a real state object instead of bare settings.
ModelProfile prof(std::string id, std::string mode, std::string base_url, std::string key = "",
                  bool requires_key = false, std::string vlm = "vlm-m", std::string llm = "llm-m") {
  return ModelProfile{id, "名称-" + id, std::move(mode), "prov-" + id, std::move(base_url), std::move(key),
                      std::move(vlm), std::move(llm), requires_key};
}

const ModelProfile kPublic = prof("pub", "byok", "https://api.example.com/v1", "sk-pub", true);
// Loopback host under mode byok: it lets the table tell a match by mode from a match by host.
const ModelProfile kLoopByok = prof("loop_byok", "byok", "http://127.0.0.1:8000/v1");
const ModelProfile kLoopLocal = prof("loop_local", "local", "http://localhost:11434/v1");
// A private address that is not loopback, so on_premise accepts it and local_only refuses it.
const ModelProfile kPrivate = prof("lan", "on_premise", "http://192.168.1.20:8000/v1");
// Hosted by its mode; the provider built for it is "prov-prof_kestrelmound_saas", not "saas".
const ModelProfile kHosted = prof("prof_kestrelmound_saas", "saas", "https://api.kestrelmound.com/v1/llm");
// Has a key and a model but no URL, so a refusal at level byok can come only from the missing
// endpoint.
const ModelProfile kInvalid = prof("bad", "byok", "", "k", false);

// The first profile becomes the active one, so the order of the list decides where routing starts.
// An empty list leaves the active id empty.
AppSettings with(std::vector<ModelProfile> profiles, bool auto_route = true) {
  AppSettings s = default_settings();
  s.profiles = std::move(profiles);
  s.active_profile_id = s.profiles.empty() ? "" : s.profiles.front().id;
  s.auto_route_by_security = auto_route;
  return s;
}

// Stands in for the account module: it returns base_url with a fixed token, or the failure text
// when one is set. Tests change these fields between calls to steer the next answer.
class FakeGateway final : public HostedGateway {
 public:
  std::optional<std::string> failure;
  std::string base_url = "https://api.kestrelmound.com/v1/llm";
  std::atomic<int> calls{0};
  std::atomic<bool> last_lock{false};
  Result<HostedGatewayAccess> token(bool cn_lock) override {
    ++calls;
    // Recorded before the failure check, so a refused call also shows which lock value routing
    // passed on.
    last_lock = cn_lock;
    if (failure) return fail(*failure);
    return HostedGatewayAccess{base_url, "tok-session"};
  }
};

// googletest builds a new fixture object for each test, so a failure or base_url set in one test
// is gone in the next. The installed gateway is global and outlives the object unless TearDown
// removes it.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override { install_hosted_gateway(gateway); }
  void TearDown() override { install_hosted_gateway(nullptr); }
  std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
};

// One routing decision: settings, level, purpose → chosen id and auto flag, or the text.
struct RouteCase {
  const char* label;
  AppSettings settings;
  std::string level;
  std::string purpose;
  std::string expect_id;  // empty when a refusal is expected
  bool expect_auto = false;
  std::string expect_error;
};

// Each row is one call with its own settings. The expected texts carry the level exactly as it was
// passed in and the name and URL of the active profile.
TEST_F(Routing, DecisionTable) {
  const std::string forbid_active =
      "当前案件保密级别为「{}」，禁止连接当前激活方案「名称-pub」（https://api.example.com/v1）。请手动切换为本地/内网算力方案，或开启「按案件保密级别自动路由」。";
  auto forbid = [&](const std::string& level) {
    std::string t = forbid_active;
    // Replaces the two characters of the placeholder; the copy in t keeps the template intact for
    // another level.
    t.replace(t.find("{}"), 2, level);
    return t;
  };
  // The text for a failed search with auto routing on. It names the profile routing started from,
  // not the candidates it passed over. An unknown level such as "secret" ends here even when the
  // profile is on loopback.
  auto none_usable = [](const std::string& level, const std::string& name) {
    return "当前案件保密级别为「" + level + "」，禁止连接公网端点「" + name +
           "」；且未找到可用的本地/内网算力方案。请在「设置 → 算力配置」添加本机 Ollama / LM Studio 或律所内网端点。";
  };
  // Replacement runs in two passes. For on_premise with pub, loop_local, lan, the third wins
  // because its mode equals the level, though loop_local comes earlier; without lan the second
  // pass takes loop_local by its host. For local_only, "lk" matches by mode and host, but its
  // required key is two spaces, so the search goes on to loop_byok. A profile that is kept reports
  // auto false, and so does saas when no hosted profile exists.
  const std::vector<RouteCase> cases = {
      {"saas picks the first hosted", with({kPublic, kLoopLocal, kHosted}), "saas", "vlm", "prof_kestrelmound_saas", true, ""},
      {"saas keeps a hosted start", [] { auto s = with({kHosted, kPublic}); return s; }(), "saas", "vlm", "prof_kestrelmound_saas", false, ""},
      {"saas without hosted keeps the profile", with({kPublic, kLoopLocal}), "saas", "vlm", "pub", false, ""},
      {"saas no scope test", with({kInvalid, kPublic}), "saas", "vlm", "bad", false, ""},
      {"byok any valid host", with({kPublic, kLoopLocal}), "byok", "vlm", "pub", false, ""},
      {"byok invalid, auto off", with({kInvalid, kPublic}, false), "byok", "vlm", "", false,
       "当前案件保密级别为「byok」，禁止连接当前激活方案「名称-bad」（）。请手动切换为本地/内网算力方案，或开启「按案件保密级别自动路由」。"},
      {"byok invalid, auto on", with({kInvalid, kPublic}), "byok", "vlm", "pub", true, ""},
      {"on_premise private kept", with({kPrivate, kLoopLocal}), "on_premise", "vlm", "lan", false, ""},
      {"on_premise loopback kept", with({kLoopByok, kPrivate}), "on_premise", "vlm", "loop_byok", false, ""},
      {"on_premise public, auto off", with({kPublic, kPrivate}, false), "on_premise", "vlm", "", false, forbid("on_premise")},
      {"on_premise prefers its mode", with({kPublic, kLoopLocal, kPrivate}), "on_premise", "vlm", "lan", true, ""},
      {"on_premise second pass", with({kPublic, kLoopLocal}), "on_premise", "vlm", "loop_local", true, ""},
      {"local_only loopback kept", with({kLoopByok, kLoopLocal}), "local_only", "vlm", "loop_byok", false, ""},
      {"local_only private refused, auto off", with({kPrivate}, false), "local_only", "vlm", "", false,
       "当前案件保密级别为「local_only」，禁止连接当前激活方案「名称-lan」（http://192.168.1.20:8000/v1）。请手动切换为本地/内网算力方案，或开启「按案件保密级别自动路由」。"},
      {"local_only prefers local mode", with({kPublic, kLoopByok, kLoopLocal}), "local_only", "vlm", "loop_local", true, ""},
      {"local_only never a private host", with({kPublic, kPrivate}), "local_only", "vlm", "", false, none_usable("local_only", "名称-pub")},
      {"local_only skips keyless required", with({kPublic, prof("lk", "local", "http://127.0.0.1:1/v1", "  ", true), kLoopByok}),
       "local_only", "vlm", "loop_byok", true, ""},
      {"unknown level, auto off", with({kLoopLocal}, false), "LOCAL_ONLY", "vlm", "", false,
       "当前案件保密级别为「LOCAL_ONLY」，禁止连接当前激活方案「名称-loop_local」（http://localhost:11434/v1）。请手动切换为本地/内网算力方案，或开启「按案件保密级别自动路由」。"},
      {"unknown level, auto on", with({kLoopLocal}), "secret", "vlm", "", false, none_usable("secret", "名称-loop_local")},
      {"no profiles", with({}), "byok", "vlm", "", false, "尚未配置任何算力方案，请先在「设置 → 算力配置」添加方案"},
  };
  for (const auto& c : cases) {
    auto r = route_compute_profile_in(c.settings, c.level, c.purpose);
    if (c.expect_id.empty()) {
      // ASSERT leaves the test on failure, so error() is not read from a result that holds a
      // value. It also means rows after a failing one are not run; the label says where the table
      // stopped.
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().text, c.expect_error) << c.label;
    } else {
      ASSERT_TRUE(r) << c.label << ": " << r.error().text;
      EXPECT_EQ(r->profile_id, c.expect_id) << c.label;
      EXPECT_EQ(r->auto_routed, c.expect_auto) << c.label;
    }
  }
}

// Walks the fallback chain for the starting profile: llm_profile_id for purpose llm in split mode,
// then active_profile_id, then the first profile in the list. Level byok accepts all three hosts,
// so the id returned is the starting one, with no replacement involved.
TEST_F(Routing, StartingProfile) {
  AppSettings s = with({kPublic, kLoopLocal, kPrivate});
  s.compute_routing_mode = "split";
  s.llm_profile_id = "lan";
  s.active_profile_id = "loop_local";
  EXPECT_EQ(route_compute_profile_in(s, "byok", "llm")->profile_id, "lan");
  EXPECT_EQ(route_compute_profile_in(s, "byok", "vlm")->profile_id, "loop_local");
  // An id of blanks counts as unset, and below an id that matches no profile is treated the same
  // way.
  s.llm_profile_id = "   ";
  EXPECT_EQ(route_compute_profile_in(s, "byok", "llm")->profile_id, "loop_local");
  s.llm_profile_id = "deleted";
  EXPECT_EQ(route_compute_profile_in(s, "byok", "llm")->profile_id, "loop_local");
  // Now both ids point nowhere, so the first profile is used. That is a fallback, not a
  // replacement for security, hence auto_routed stays false.
  s.active_profile_id = "gone";
  auto r = route_compute_profile_in(s, "byok", "llm");
  EXPECT_EQ(r->profile_id, "pub");
  EXPECT_FALSE(r->auto_routed);
  s.compute_routing_mode = "unified";
  // This id is valid again, so the result "pub" shows that unified mode ignores it; the active id
  // still matches nothing.
  s.llm_profile_id = "lan";
  EXPECT_EQ(route_compute_profile_in(s, "byok", "llm")->profile_id, "pub");
}

// Names are trimmed, and a blank llm_model falls back to vlm_model: "  " for llm gives "vis". A
// purpose that is neither llm nor vlm uses the vlm model.
TEST_F(Routing, ModelForThePurpose) {
  AppSettings s = with({prof("p", "local", "http://127.0.0.1/v1", "", false, "  vis  ", "  ")});
  EXPECT_EQ(route_compute_profile_in(s, "byok", "llm")->model, "vis");
  s.profiles[0].llm_model = " txt ";
  EXPECT_EQ(route_compute_profile_in(s, "byok", "llm")->model, "txt");
  EXPECT_EQ(route_compute_profile_in(s, "byok", "vlm")->model, "vis");
  EXPECT_EQ(route_compute_profile_in(s, "byok", "other")->model, "vis");
  // Both blank: the refusal names the chosen profile, here the replacement.
  AppSettings t = with({kPublic, prof("p", "local", "http://127.0.0.1/v1", "", false, " ", "")});
  // pub has both models but its public host is refused at local_only, so routing moves to p, and
  // the model check then runs on p.
  auto r = route_compute_profile_in(t, "local_only", "llm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "算力方案「名称-p」尚未填写模型名称。");
}

TEST_F(Routing, KeyAndComplianceLock) {
  // A key of two blanks counts as missing. The level check passes because byok takes this host, so
  // the key is what stops the call.
  AppSettings s = with({prof("p", "byok", "https://api.openai.example/v1", "  ", true)});
  auto r = route_compute_profile_in(s, "byok", "vlm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "算力方案「名称-p」尚未填写 API Key，请先在「设置 → 算力配置」补充 Key 或切换为免 Key 本地模型。");
  // The key is still blank, yet the lock's text comes back: the lock is checked before the key.
  s.cn_compliance_lock = true;
  r = route_compute_profile_in(s, "byok", "vlm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "已开启「中国境内数据合规锁」，已拦截可能出境的模型端点「名称-p」（https://api.openai.example/v1）。请切换为国内厂商（如 DeepSeek、阿里云百炼、硅基流动）、杭州境内节点或本机/局域网离线模型。");
  // The model is checked before the lock.
  s.profiles[0].vlm_model = "";
  EXPECT_EQ(route_compute_profile_in(s, "byok", "vlm").error().text, "算力方案「名称-p」尚未填写模型名称。");
  // Loopback and private hosts pass the lock whatever their names.
  AppSettings t = with({kPrivate, kLoopLocal});
  t.cn_compliance_lock = true;
  EXPECT_TRUE(route_compute_profile_in(t, "byok", "vlm"));
  // The active id is still "lan", which now matches no profile, so routing falls back to the first
  // entry, which is this one. Its public host passes while the lock is on.
  t.profiles[0] = prof("ds", "byok", "https://api.deepseek.com", "sk-x", true);
  auto ok = route_compute_profile_in(t, "byok", "vlm");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->api_key, "sk-x");
  EXPECT_EQ(ok->base_url, "https://api.deepseek.com");
  EXPECT_EQ(ok->provider, "prov-ds");
  EXPECT_EQ(ok->profile_name, "名称-ds");
}

// For a hosted profile the address and key come from the gateway, while the model still comes from
// the profile.
TEST_F(Routing, HostedProfileUsesTheSession) {
  AppSettings s = with({kHosted});
  s.profiles[0].requires_api_key = true;  // its own key plays no part
  auto r = route_compute_profile_in(s, "saas", "llm");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->base_url, "https://api.kestrelmound.com/v1/llm");
  EXPECT_EQ(r->api_key, "tok-session");
  EXPECT_EQ(r->model, "llm-m");
  // A provider of "saas" alone makes a profile hosted too.
  AppSettings p = with({prof("x", "byok", "https://gw.example.com/v1/llm")});
  p.profiles[0].provider = "saas";
  EXPECT_EQ(route_compute_profile_in(p, "byok", "vlm")->api_key, "tok-session");

  // The gateway's refusal must reach the caller unchanged, so the text is compared with the field
  // itself.
  gateway->failure = "使用「隼丘官方内置算力」请先点击左下角账号图标登录账号";
  EXPECT_EQ(route_compute_profile_in(s, "saas", "vlm").error().text, *gateway->failure);
  // Without this reset the lock checks below would get the sign-in text instead.
  gateway->failure.reset();

  s.cn_compliance_lock = true;
  gateway->base_url = "https://us.gateway.example.com/v1/llm";
  r = route_compute_profile_in(s, "saas", "vlm");
  ASSERT_FALSE(r);
  EXPECT_TRUE(gateway->last_lock);
  EXPECT_EQ(r.error().text,
            "已开启「中国境内数据合规锁」，已拦截境外托管网关（https://us.gateway.example.com/v1/llm）。请前往左下角「账号与点数中心 → 高级」确认杭州境内节点可用，或改用国内直连 BYOK / 本机离线模型。");
  // The profile is the same as in the refused call; just the URL returned by the gateway differs.
  // So the lock judges the gateway's address, not the one stored in the profile.
  gateway->base_url = "https://cn.kestrelmound.com/v1/llm";
  EXPECT_TRUE(route_compute_profile_in(s, "saas", "vlm"));

  // At other levels the hosted profile's own URL goes through the scope test.
  AppSettings t = with({kHosted, kLoopLocal}, false);
  // Auto routing is off here, so the loopback profile cannot step in for the refused hosted one.
  EXPECT_FALSE(route_compute_profile_in(t, "local_only", "vlm"));
}

TEST_F(Routing, WithoutAnAccountModuleNobodyIsSignedIn) {
  // Undoes what SetUp installed, so routing finds no gateway and answers with the sign-in text.
  install_hosted_gateway(nullptr);
  auto r = route_compute_profile_in(with({kHosted}), "saas", "vlm");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kHostedSignInRequiredText);
}

TEST_F(Routing, ReadsOneSnapshotOfTheState) {
  test::VaultState v;
  v.set(with({kPublic, kLoopLocal}));
  auto r = route_compute_profile(v.st(), "local_only", "vlm");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->profile_id, "loop_local");
  EXPECT_TRUE(r->auto_routed);
  // Routing never saves its choice.
  EXPECT_EQ(v.settings().active_profile_id, "pub");
  // Neither v.set nor routing may write the settings file, so its absence shows that the choice
  // was not persisted.
  EXPECT_FALSE(std::filesystem::exists(v.settings_file()));
}

}  // namespace
}  // namespace km::state
