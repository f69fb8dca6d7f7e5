// The update check against the scripted fake service: what each answer of
// a candidate means, which candidates are asked, the version ranking and the
// answer record; and the command over the router.
#include "updates/update_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/router/command_router.h"
#include "lib/updates/update_service.h"
#include "test_support/app_harness.h"
#include "test_support/fake_service.h"
#include "updates/signing.h"
#include "util/crypto.h"

namespace {

using namespace km;
using namespace km::updates;
using km::test::FakeReply;
using km::test::FakeService;
using km::test::TestKey;

// The route is registered by path alone. The request itself carries the platform and the current
// version in its query, as RequestFormAndTrailingSlashes spells out.
constexpr const char* kPath = "/v1/releases/latest";
// Sixty-four characters is the length of a SHA-256 digest in hex. The value only has to have that
// form, because nothing is downloaded here.
const std::string kDigest(64, 'b');

// `extra` is pasted in just before the closing brace, so it must be empty or begin with a comma:
// `,"published_at":0` adds one more member. `version` goes in unescaped.
std::string payload(const std::string& version, const std::string& extra = "") {
  return R"({"v":1,"platform":"linux-x86_64","version":")" + version + R"(","dmg_sha256":")" + kDigest +
         R"(","download_urls":["https://a.example/x.tar.gz"])" + extra + "}";
}

// The service's answer with a release signed by `key`.
std::string release_answer(const TestKey& key, const std::string& payload_text) {
  // The signature covers exactly the bytes of `payload_text`. A check passes it only when its
  // options hold the public half of the same `key`, which is how a row with a fresh TestKey() gets
  // its refusal.
  const auto m = km::test::signed_by(key, payload_text);
  // `has_release` has to be the boolean true; the rows with "true" as a string and with 1 are read
  // as no release.
  return Json{{"has_release", true},
              {"manifest",
               {{"payload_b64", m.payload_b64}, {"signature_b64", m.signature_b64}, {"alg", "ed25519"}, {"key_id", "k1"}}}}
      .dump();
}

// One fake service and one key pair for each test. options() gives the check the public half, so
// releases signed with `key` verify.
struct CheckFixture {
  FakeService service;
  TestKey key;

  // The version and the clock are fixed, so that rankings and the whole record, `checked_at`
  // included, can be compared exactly.
  UpdateCheckOptions options() const {
    UpdateCheckOptions o;
    o.current_version = "0.6.6";
    o.public_key = key.public_key;
    o.now = [] { return std::int64_t{1700000000}; };
    // A reply that is held back is given up after this time and the next candidate is asked, so it
    // also bounds how long the held row takes.
    o.request_timeout = std::chrono::milliseconds(1500);
    return o;
  }
  // Three distinct texts for the one fake.
  std::vector<std::string> three() const {
    // All three spellings reach the same port, so the scripted replies are used up in candidate
    // order, while `gateway_used` still tells which candidate answered.
    const std::string port = std::to_string(service.port());
    return {"http://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/", "http://localhost:" + port};
  }
  // `prefer` does not change which gateways are asked here; it comes back in the record as
  // `prefer_cn_mirrors`.
  Result<UpdateInfo> check(std::vector<std::string> gateways, bool prefer = false) {
    return check_for_update({.gateways = std::move(gateways), .prefer_mainland = prefer}, options());
  }
};

// Separates answers that settle the check from those that pass it on. A 404 or a body that parses
// as JSON settles it, with a result or an error; a 5xx status, a dropped or held connection and a
// body that is not JSON move on to the next candidate.
TEST(UpdateCheck, EachAnswerOfTheFirstCandidate) {
  CheckFixture f;
  const auto cands = f.three();
  struct Row {
    // One reply for each request, in order. A good release placed second shows whether the check
    // went on: after a 500 it is fetched, after a 404 it is not.
    std::vector<FakeReply> replies;
    std::string failure;      // "" when the check answers
    std::string gateway;      // the answering candidate
    std::size_t requests;     // candidates asked
  };
  // Signed with the fixture's key, so a check that reaches it succeeds and names the candidate
  // that served it.
  const std::string good = release_answer(f.key, payload("0.7.0"));
  const Row rows[] = {
      // 404: no release, whatever a later candidate would say.
      {{{.status = 404}, {.status = 200, .body = good}}, "", cands[0], 1},
      {{{.status = 500}, {.status = 200, .body = good}}, "", cands[1], 2},
      {{{.drop = true}, {.status = 200, .body = good}}, "", cands[1], 2},
      {{{.hold = "never"}, {.status = 200, .body = good}}, "", cands[1], 2},
      {{{.status = 200, .body = "not json"}, {.status = 200, .body = good}}, "", cands[1], 2},
      // Only the last failure's text survives.
      {{{.status = 500}, {.status = 503}, {.status = 502}},
       "更新网关响应异常 (" + cands[2] + "): HTTP 502 Bad Gateway", "", 3},
      {{{.status = 200, .body = "[1]"}}, "", cands[0], 1},
      {{{.status = 200, .body = R"({"has_release":"true"})"}}, "", cands[0], 1},
      {{{.status = 200, .body = R"({"has_release":1})"}}, "", cands[0], 1},
      {{{.status = 200, .body = R"({"has_release":true})"}}, "更新响应缺少签名清单 (manifest)", "", 1},
      {{{.status = 200, .body = R"({"has_release":true,"manifest":null})"}},
       "解析签名清单失败: invalid type: null, expected struct SignedReleaseManifest", "", 1},
      // A bad manifest ends the check; the next candidate is not asked.
      {{{.status = 200, .body = release_answer(TestKey(), payload("0.7.0"))}, {.status = 200, .body = good}},
       "更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新", "", 1},
  };
  for (const auto& row : rows) {
    // The request log has to start empty in each row, or the count below would include the
    // requests of earlier rows.
    f.service.reset();
    f.service.route("GET", kPath, row.replies);
    auto info = f.check(cands);
    // Exactly one of the two texts is set in each row, so together they name the expected outcome.
    SCOPED_TRACE(row.failure + row.gateway);
    if (row.failure.empty()) {
      ASSERT_TRUE(info) << info.error().text;
      EXPECT_EQ(info->gateway_used, row.gateway);
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().text, row.failure);
    }
    // The count catches a check that has the right result but asked one candidate too many.
    EXPECT_EQ(f.service.requests().size(), row.requests);
    f.service.release("never");
  }
}

// The request line, the headers and the record for "no release", then the two failures that need
// no answer from a service.
TEST(UpdateCheck, RequestFormAndTrailingSlashes) {
  CheckFixture f;
  f.service.route("GET", kPath, {{.status = 404}});
  // The trailing slashes are dropped when the request is built, so the target still begins with
  // one slash, but `gateway_used` returns the text as it was given.
  const std::string slashed = f.service.base_url() + "//";
  auto info = f.check({slashed}, true);
  ASSERT_TRUE(info) << info.error().text;
  auto requests = f.service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/releases/latest?platform=linux-x86_64&current_version=0.6.6");
  EXPECT_EQ(requests[0].header("User-Agent"), "Kestrelmound-Desktop/0.6.6");
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_EQ(dump_compact(args::write_record(*info)),
            R"({"current_version":"0.6.6","latest_version":null,"update_available":false,"force_update":false,)"
            R"("release_notes":"","dmg_size_bytes":0,"published_at":null,"gateway_used":")" + slashed +
                R"(","prefer_cn_mirrors":true,"manifest":null,"checked_at":1700000000})");

  const std::string port = std::to_string(f.service.port());
  // Nothing is expected to listen on port 1. The reason after the prefix comes from the system, so
  // only the prefix is compared.
  auto refused = f.check({"http://127.0.0.1:1"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("连接更新网关失败 (http://127.0.0.1:1): ")) << refused.error().text;
  // With no candidate there is no last failure to report, so a general text is returned.
  auto none = f.check({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "当前无法连接官方更新网关，请检查网络后重试");
}

TEST(UpdateCheck, VersionsDecideAvailabilityAndForce) {
  CheckFixture f;
  struct Row {
    std::string version, extra;
    bool available, force;
  };
  // The current version is 0.6.6. A minimum of 0.6.7 lies above it and forces the update; a
  // minimum of 0.6.6 is met and does not. Parts compare as numbers, so 0.10.0 is newer although it
  // sorts lower as text. A leading "v", a suffix and a fourth part do not count.
  const Row rows[] = {
      {"0.7.0", "", true, false},
      {"0.7.0", R"(,"min_supported_version":"0.6.7")", true, true},
      {"0.7.0", R"(,"min_supported_version":"0.6.6")", true, false},
      // Not newer: the minimum is not consulted.
      {"0.6.6", R"(,"min_supported_version":"0.9.0")", false, false},
      {"v0.6.6", "", false, false},
      {"0.6.6-beta", "", false, false},
      {"0.6.6+build7", "", false, false},
      {"0.10.0", "", true, false},
      {"0.6.6.9", "", false, false},
  };
  for (const auto& row : rows) {
    f.service.reset();
    f.service.route("GET", kPath,
                    {{.status = 200, .body = release_answer(f.key, payload(row.version, R"(,"release_notes":"新版")" +
                                                                                        row.extra))}});
    auto info = f.check({f.service.base_url()});
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(info->update_available, row.available) << row.version << row.extra;
    EXPECT_EQ(info->force_update, row.force) << row.version << row.extra;
    // The version is reported as the release spells it, "v0.6.6" included, even when it is not
    // newer.
    EXPECT_EQ(info->latest_version, row.version);
    EXPECT_EQ(info->release_notes, "新版");
    // The manifest is handed on only with an available update, so a caller cannot start an install
    // from an answer that offers none.
    EXPECT_EQ(info->manifest.has_value(), row.available);
  }
}

TEST(UpdateCheck, TheAnswerCarriesTheVerifiedPayload) {
  CheckFixture f;
  // The unsigned copy says otherwise; only the signed payload comes back.
  const std::string signed_text = payload("0.7.0", R"(,"dmg_size_bytes":42,"published_at":1690000000)");
  const auto m = km::test::signed_by(f.key, signed_text);
  // The upper-case algorithm name is accepted and, like the key id, returned unchanged. The
  // unsigned `payload` names 9.9.9 to show that it is replaced.
  const Json answer = {{"has_release", true},
                       {"manifest",
                        {{"payload_b64", m.payload_b64},
                         {"signature_b64", m.signature_b64},
                         {"alg", "ED25519"},
                         {"key_id", "k9"},
                         {"payload",
                          {{"v", 1}, {"platform", "x"}, {"version", "9.9.9"}, {"dmg_sha256", "x"}}}}}};
  f.service.route("GET", kPath, {{.status = 200, .body = answer.dump()}});
  auto info = f.check({f.service.base_url()});
  ASSERT_TRUE(info) << info.error().text;
  ASSERT_TRUE(info->manifest);
  ASSERT_TRUE(info->manifest->payload);
  EXPECT_EQ(info->manifest->payload->version, "0.7.0");
  EXPECT_EQ(info->manifest->alg, "ED25519");
  EXPECT_EQ(info->manifest->key_id, "k9");
  EXPECT_EQ(info->dmg_size_bytes, 42u);
  EXPECT_EQ(info->published_at, 1690000000);
  EXPECT_EQ(info->latest_version, "0.7.0");

  // A publication time of 0 or below is unknown.
  for (const char* published : {"0", "-5"}) {
    f.service.reset();
    f.service.route("GET", kPath,
                    {{.status = 200, .body = release_answer(f.key, payload("0.7.0", std::string(R"(,"published_at":)") +
                                                                                        published))}});
    auto again = f.check({f.service.base_url()});
    ASSERT_TRUE(again) << again.error().text;
    // Decoding alone keeps such a number, as PayloadFieldsAndDefaults shows for -1; it is the
    // check that turns it into an absent value.
    EXPECT_FALSE(again->published_at) << published;
  }
}

TEST(UpdateCheck, TheCommandAnswersTheRecord) {
  CheckFixture f;
  f.service.route("GET", kPath, {{.status = 404}});
  km::test::AppHarness h;
  h.build_state();
  lib::RouterConfig config;
  // Notes the flag of each call for candidates, so the end of the test can tell how often and with
  // what they were asked for.
  std::vector<bool> locks;
  config.neighbours.updater = lib::make_update_service({
      .candidates =
          [&](bool force_mainland) {
            locks.push_back(force_mainland);
            return account::GatewayCandidates{.gateways = {f.service.base_url()}, .prefer_mainland = force_mainland};
          },
      .check = f.options(),
  });
  h.route(std::move(config));
  EXPECT_EQ(h.router->kind_of("check_app_update"), lib::CommandKind::async);
  EXPECT_EQ(h.answer("check_app_update"),
            R"({"current_version":"0.6.6","latest_version":null,"update_available":false,"force_update":false,)"
            R"("release_notes":"","dmg_size_bytes":0,"published_at":null,"gateway_used":")" +
                f.service.base_url() + R"(","prefer_cn_mirrors":false,"manifest":null,"checked_at":1700000000})");
  // Replaces the 404 for the same path, so the second command meets a release without a manifest.
  f.service.route("GET", kPath, {{.status = 200, .body = R"({"has_release":true})"}});
  EXPECT_EQ(h.answer("check_app_update"), "error: 更新响应缺少签名清单 (manifest)");
  // Two commands made two calls: the candidates are asked for anew each time, and a command
  // without arguments passes false.
  EXPECT_EQ(locks, (std::vector<bool>{false, false}));
}

}  // namespace
