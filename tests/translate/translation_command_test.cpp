// translate_document_page through the router, as the reader calls it: the
// argument record, the language check, the cache short-cut before any case
// lookup or routing, and the routed model of the case.
#include <gtest/gtest.h>

#include <string>

#include "db/documents/translations_cache.h"
#include "documents/docs_fixture.h"
#include "state/compute_routing.h"
#include "test_support/app_harness.h"
#include "translate/fake_model.h"

namespace km::translate {
namespace {

// Sends translate_document_page through the router with a document database and a fake model
// behind it, and compares mostly the beginning of the answer text. The constructor hands the
// database to the state as vault and path, then builds the routes. A test that expects a fresh
// translation calls route_to_fake first, because until then routing refuses every case. The
// request count of the fake tells a translation from a cached answer: it stays the same when the
// cache replies.
class TranslationCommand : public ::testing::Test {
 protected:
  TranslationCommand() {
    h.vault = db.vault;
    h.build_state();
    state::set_db_path(*h.state, db.db_path);
    h.route();
  }

  // Points the profile a "byok" case routes to at the fake model.
  void route_to_fake(const std::string& key = "sk-route") {
    // Every profile gets a key before the route is asked for, since routing refuses profiles
    // without one and there would be no profile id to redirect.
    ASSERT_TRUE(state::change_settings(*h.state, [&](state::AppSettings& s) -> Result<void> {
      for (auto& p : s.profiles) p.api_key = key;
      return {};
    }));
    auto route = state::route_compute_profile(*h.state, "byok", state::kPurposeLlm);
    ASSERT_TRUE(route) << route.error().text;
    auto changed = state::change_settings(*h.state, [&](state::AppSettings& s) -> Result<void> {
      for (auto& p : s.profiles) {
        // Only the profile the route names is pointed at the fake, so a request that arrives there
        // also shows that the command used this route.
        if (p.id == route->profile_id) {
          p.base_url = model.base_url();
          p.llm_model = "fake-llm";
          p.api_key = key;
        }
      }
      return {};
    });
    ASSERT_TRUE(changed) << changed.error().text;
  }

  // The text goes in unquoted, so it must itself be JSON, an object or an array: `["case_1"]`
  // becomes `{"req":["case_1"]}`.
  std::string translate(const std::string& req) { return h.answer("translate_document_page", R"({"req":)" + req + "}"); }

  docs_test::DocsDb db;
  km::test::AppHarness h;
  translate_test::FakeModel model;
};

TEST_F(TranslationCommand, TranslatesThenAnswersFromTheCache) {
  ASSERT_TRUE(model.started);
  route_to_fake();
  EXPECT_EQ(h.router->kind_of("translate_document_page"), lib::CommandKind::async);

  // The language is trimmed and put in lower case before use: " EN " comes back as "en", and the
  // later call with "en" finds the stored page.
  const std::string first = translate(R"({"case_id":"case_1","doc_id":"doc_a","page_no":1,"target_lang":" EN "})");
  EXPECT_TRUE(first.starts_with(R"({"case_id":"case_1","page_id":"page_a1","target_lang":"en","cached":false,)"
                                R"("complete":true,"model_used":"fake-llm","items":[{"block_id":"blk_a1_0",)"
                                R"("translated_markdown":"EN:**甲方**应于三日内付款","model_used":"fake-llm",)"))
      << first;
  ASSERT_EQ(model.http.count(), 1u);
  EXPECT_EQ(model.http.requests()[0].header("Authorization"), "Bearer sk-route");

  // The array form; the cache answers without a request.
  const std::string again = translate(R"(["case_1","doc_a",1,"en"])");
  EXPECT_TRUE(again.starts_with(R"({"case_id":"case_1","page_id":"page_a1","target_lang":"en","cached":true,)"
                                R"("complete":true,)"))
      << again;
  EXPECT_EQ(model.http.count(), 1u);

  // The fifth array element is `force`: the page is complete in the cache, yet a second request
  // goes out.
  EXPECT_NE(translate(R"(["case_1","doc_a",1,"en",true])").find(R"("cached":false)"), std::string::npos);
  EXPECT_EQ(model.http.count(), 2u);
}

TEST_F(TranslationCommand, TheCacheNeedsNoCaseLookupNorRoute) {
  // The default profiles have no key: routing refuses every case.
  ASSERT_TRUE(db::save_page_translations(db.db_path, "case_1", "page_b1", "ja", "m",
                                         {{"blk_b1_0", db::translation_source_hash("判决如下"), "判決は次のとおり"}}));
  // Complete in the cache: answered without a route.
  EXPECT_TRUE(translate(R"({"case_id":"case_1","doc_id":"doc_b","page_no":1,"target_lang":"ja"})")
                  .starts_with(R"({"case_id":"case_1","page_id":"page_b1","target_lang":"ja","cached":true,)"));

  // `answer` is the beginning of the expected text. The cached Japanese page would answer for
  // doc_b, so the row that has to reach routing sets `force`.
  struct Case {
    const char* req;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"case_id":"case_1","doc_id":"doc_b","page_no":1,"target_lang":" DE "})",
       "error: 不支持的翻译目标语言: de（仅支持 zh / ja / en）"},
      {R"({"case_id":"nope","doc_id":"doc_b","page_no":1,"target_lang":"ja","force":true})", "error: 案件不存在: nope"},
      {R"({"case_id":"CASE_1","doc_id":"doc_a","page_no":1,"target_lang":"ja","force":true})",
       "error: 案件不存在: CASE_1"},
      {R"({"case_id":"case_1","doc_id":"doc_x","page_no":1,"target_lang":"ja"})", "error: 文书 doc_x 暂无页面数据"},
      {R"({"case_id":"case_1","doc_id":"doc_b","page_no":1,"target_lang":"ja","force":true})",
       "error: 算力方案「"},
      {R"({"case_id":"case_1","doc_id":"doc_b","page_no":1,"target_lang":"ja","force":null})",
       "error: invalid args `req` for command `translate_document_page`: "},
      {R"({"case_id":"case_1","doc_id":"doc_b","page_no":1.5,"target_lang":"ja"})",
       "error: invalid args `req` for command `translate_document_page`: "},
  };
  for (const auto& k : cases) {
    const std::string got = translate(k.req);
    // A prefix is enough because some messages go on with details the rows leave open, such as the
    // profile name after 「.
    EXPECT_TRUE(got.starts_with(k.answer)) << k.req << "\n" << got;
  }
  EXPECT_EQ(h.answer("translate_document_page", "{}"),
            "error: invalid args `req` for command `translate_document_page`: command translate_document_page missing "
            "required key req");
  // Covers the whole test: neither the cached answer nor a refusal reached the model.
  EXPECT_EQ(model.http.count(), 0u);
}

}  // namespace
}  // namespace km::translate
