// Translating one page against a fake endpoint: the exact request (address,
// headers, body, prompts), the cache short-cut, what is stored, and every
// failure text with nothing stored.
#include "translate/page_translation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/documents/translations_cache.h"
#include "documents/docs_fixture.h"
#include "platform/http_client.h"
#include "translate/fake_model.h"
#include "util/crypto.h"

namespace km::translate {
namespace {

using namespace std::chrono_literals;

// The code is normalised before it is checked, so the error for " DE " quotes "de" and the one for
// "zh-CN" quotes "zh-cn". The ideographic space U+3000 is trimmed like an ASCII space, and an
// empty input leaves a gap in the message.
TEST(TargetLanguage, TrimmedAndLowerCased) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {" EN ", "en"}, {"zh", "zh"}, {"\u3000Ja\n", "ja"},
      {" DE ", "error: 不支持的翻译目标语言: de（仅支持 zh / ja / en）"},
      {"", "error: 不支持的翻译目标语言: （仅支持 zh / ja / en）"},
      {"zh-CN", "error: 不支持的翻译目标语言: zh-cn（仅支持 zh / ja / en）"},
  };
  for (const auto& k : cases) {
    auto lang = target_language_prompt(k.in);
    // Success and failure fold into one string, so a wrongly accepted code shows up as a plain
    // mismatch in the same table.
    EXPECT_EQ(lang ? lang->code : "error: " + lang.error().text, k.out) << k.in;
  }
  EXPECT_EQ(target_language_prompt("ja")->description,
            "日本語（日本の法律・裁判実務の標準用語を用い、正確かつ自然な敬体または書面体）");
}

TEST(TranslationPrompt, TheSystemPromptPerLanguage) {
  // Sizes and digests of the whole prompt: any changed character shows.
  struct Case {
    const char* code;
    std::size_t bytes;
    const char* sha256;
  };
  const std::vector<Case> cases = {
      {"en", 1128, "df2b1282d96b840e3d097bb82c3b399384740bae265b0011c1f7d3c06847245c"},
      {"zh", 1131, "f952b8ac41e4c32892072f25fb7f014911b2de483fcd41d318a022e7e0fa9e8c"},
      {"ja", 1170, "f699128efdf1d6e1a22a4268906c852d2a2419ab39cddcd21eabf918a63182e3"},
  };
  // The size counts UTF-8 bytes, not characters. The digest also catches an edit that leaves the
  // length the same, so any intended change of wording needs new values in all the rows it
  // touches.
  for (const auto& k : cases) {
    const std::string p = translation_system_prompt(target_language_prompt(k.code)->description);
    EXPECT_EQ(p.size(), k.bytes) << k.code;
    EXPECT_EQ(crypto::sha256_hex(p), k.sha256) << k.code;
  }
  // A plain word replaces the table's description here, so the search below shows where the
  // argument lands: between the 【】 brackets.
  const std::string en = translation_system_prompt("English");
  EXPECT_TRUE(en.starts_with("你是一位精通多国法律实务的专业法律证据翻译专家。\n请将")) << en;
  EXPECT_NE(en.find("翻译为【English】。\n\n严格遵守以下铁律：\n1. 只输出合法的 JSON 对象"), std::string::npos);
  EXPECT_FALSE(en.ends_with("\n"));
}

// The rows also fix precedence and letter case. "deepseek-chat" on a DashScope host gets
// enable_thinking, so the host wins over the model name there. A provider counts when it merely
// contains "qwen", while a model has to begin with it, and a "saas" provider gets the thinking
// member whatever the rest says in its row.
TEST(TranslationRequest, ThinkingSwitchesByProvider) {
  struct Case {
    const char* base_url;
    const char* model;
    const char* provider;
    const char* member;  // "enable_thinking", "thinking" or ""
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/v1", "QWEN-max", "openai", "enable_thinking"},
      {"https://api.example.com/v1", "gpt", "my-Qwen-box", "enable_thinking"},
      {"https://DashScope.aliyuncs.com/v1", "deepseek-chat", "x", "enable_thinking"},
      {"https://api.DeepSeek.com/", "chat", "x", "thinking"},
      {"https://api.example.com", "DeepSeek-R1", "x", "thinking"},
      {"https://gw.example.com", "km-legal", "saas", "thinking"},
      {"https://api.example.com", "gpt-4o", "openai", ""},
      {"https://api.example.com", "my-qwen", "openai", ""},  // begins with, not contains
  };
  for (const auto& k : cases) {
    const state::ComputeRoute route{.provider = k.provider, .base_url = k.base_url, .model = k.model};
    auto body = parse_json(translation_request_body(route, "S", "U"));
    ASSERT_TRUE(body);
    // The body is reduced to the name of the switch it carries, or "" for neither, to compare with
    // the table. The value of the switch is checked separately below.
    const std::string member = body->contains("enable_thinking") ? "enable_thinking"
                               : body->contains("thinking")      ? "thinking"
                                                                 : "";
    EXPECT_EQ(member, k.member) << k.base_url << " " << k.model << " " << k.provider;
    if (member == "enable_thinking") {
      EXPECT_EQ((*body)["enable_thinking"], false);
    }
    if (member == "thinking") {
      EXPECT_EQ(dump_compact((*body)["thinking"]), R"({"type":"disabled"})");
    }
    EXPECT_EQ((*body)["model"], k.model);
  }
  // With no provider or address set, neither switch is added. The literal pins the whole body,
  // including its alphabetical member order, so a new or renamed default member fails here.
  EXPECT_EQ(translation_request_body({.model = "m"}, "S", "U"),
            R"({"max_tokens":8192,"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],)"
            R"("model":"m","temperature":0.1})");
}

TEST(TranslationRequest, Address) {
  // Any number of trailing slashes is dropped, and so are outer spaces. In the last input the
  // space has to go before the slash, or the slash would not be at the end.
  for (const char* base : {"http://h:1/v1", "http://h:1/v1/", "http://h:1/v1///", " http://h:1/v1/ "}) {
    EXPECT_EQ(chat_completions_url(base), "http://h:1/v1/chat/completions") << base;
  }
}

// Each test gets its own database, endpoint and route, so request counts and stored rows start
// from zero. The translate helper reads the route at each call, which lets a test change the key
// or address between two calls.
class PageTranslation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(model.started);
    // The extra slashes and the spaces around the key are deliberate: every test that keeps this
    // route also runs through the clean-up, and the request test expects a single-slash path and
    // "Bearer sk-test".
    route = {.provider = "openai_compatible", .base_url = model.base_url() + "//", .api_key = "  sk-test  ",
             .model = "Fake-Model"};
  }

  // The language goes in as " EN " so that the whole path has to normalise it; the results and the
  // request carry "en".
  Result<db::PageTranslations> translate(const std::string& doc, std::int64_t page, bool force = false,
                                         TranslateOptions options = {}) {
    return translate_page_blocks(db.db_path, route, {.case_id = "case_1", .doc_id = doc, .page_no = page,
                                                     .target_lang = " EN ", .force = force},
                                 options);
  }
  long stored() const { return db.count("page_block_translations"); }

  docs_test::DocsDb db;
  translate_test::FakeModel model;
  state::ComputeRoute route;
};

// No answer is set, so the fake echoes each block it received with "EN:" in front, wrapped in a
// ```json fence. A correct result therefore shows that the text and ids made the round trip and
// that the fence was removed.
TEST_F(PageTranslation, SendsThePageAndStoresTheReply) {
  auto t = translate("doc_a", 1);
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_TRUE(dump_compact(db::to_json(*t))
                  .starts_with(R"({"case_id":"case_1","page_id":"page_a1","target_lang":"en","cached":false,)"
                               R"("complete":true,"model_used":"Fake-Model","items":[{"block_id":"blk_a1_0",)"));
  ASSERT_EQ(t->items.size(), 2u);
  EXPECT_EQ(t->items[0].translated_markdown, "EN:**甲方**应于三日内付款");
  EXPECT_EQ(t->items[1].translated_markdown, "EN:付款条款");
  EXPECT_EQ(t->model_used, "Fake-Model");

  ASSERT_EQ(model.http.count(), 1u);
  const auto req = model.http.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "Kestrelmound-Desktop/0.6.6");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");

  // The user message is itself JSON, indented by two spaces, with non-ASCII text left unescaped.
  // Only id, markdown and section are sent per block.
  const std::string user =
      "{\n"
      "  \"blocks\": [\n"
      "    {\n"
      "      \"id\": \"blk_a1_0\",\n"
      "      \"markdown\": \"**甲方**应于三日内付款\",\n"
      "      \"section\": \"verbatim_text\"\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"blk_a1_1\",\n"
      "      \"markdown\": \"付款条款\",\n"
      "      \"section\": \"summary\"\n"
      "    }\n"
      "  ],\n"
      "  \"doc_title\": \"A 合同\",\n"
      "  \"page_no\": 1,\n"
      "  \"target_language\": \"en\"\n"
      "}";
  // The indented text above becomes a string value here, so the dump escapes its quotes and line
  // breaks. Comparing dumps checks the body byte for byte.
  const Json expected = {
      {"max_tokens", 8192},
      {"messages", Json::array({{{"content", translation_system_prompt(target_language_prompt("en")->description)},
                                 {"role", "system"}},
                                {{"content", user}, {"role", "user"}}})},
      {"model", "Fake-Model"},
      {"temperature", 0.1}};
  EXPECT_EQ(req.body, dump_compact(expected));

  // Stored under the source hashes, so the cache takes it as current.
  EXPECT_EQ(db.scalar("SELECT source_hash FROM page_block_translations WHERE block_id = ?1", "blk_a1_1"),
            crypto::sha256_hex("付款条款"));
  EXPECT_EQ(db.scalar("SELECT model_used FROM page_block_translations WHERE block_id = ?1", "blk_a1_0"), "Fake-Model");
}

// The request count tells a cached answer from a fresh one: it stays at 1 for the repeat, then
// rises to 2 when forced and to 3 after the edit.
TEST_F(PageTranslation, TheCacheAnswersUntilForcedOrChanged) {
  ASSERT_TRUE(translate("doc_a", 1));
  auto again = translate("doc_a", 1);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(again->cached);
  EXPECT_TRUE(again->complete);
  EXPECT_EQ(model.http.count(), 1u);

  // These texts differ from the echoed "EN:" ones, so the result can only have come from the new
  // reply, not from the stored rows.
  model.reply_content(R"({"translations":[{"id":"blk_a1_0","markdown":"forced"},{"id":"blk_a1_1","markdown":"f2"}]})");
  auto forced = translate("doc_a", 1, true);
  ASSERT_TRUE(forced) << forced.error().text;
  EXPECT_FALSE(forced->cached);
  EXPECT_EQ(forced->items[0].translated_markdown, "forced");
  EXPECT_EQ(model.http.count(), 2u);

  // One changed block sends the whole page again.
  db.exec("UPDATE blocks SET content_markdown = '**甲方**应于五日内付款' WHERE id = 'blk_a1_0'");
  model.reply_content(R"({"translations":[{"id":"blk_a1_0","markdown":"five"},{"id":"blk_a1_1","markdown":"f3"}]})");
  auto changed = translate("doc_a", 1);
  ASSERT_TRUE(changed) << changed.error().text;
  EXPECT_FALSE(changed->cached);
  EXPECT_EQ(model.http.count(), 3u);
  auto sent = parse_json(model.http.requests().back().body);
  ASSERT_TRUE(sent);
  // This is the source of blk_a1_1, which was not edited. Finding it in the request shows that
  // unchanged blocks are sent along, and the new "f3" below that their translation is replaced.
  EXPECT_NE((*sent)["messages"][1]["content"].get<std::string>().find("付款条款"), std::string::npos);
  EXPECT_EQ(changed->items[1].translated_markdown, "f3");
}

TEST_F(PageTranslation, PagesWithoutTextAndMissingPageNumbers) {
  auto empty = translate("doc_a", 3);
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(dump_compact(db::to_json(*empty)),
            R"({"case_id":"case_1","page_id":"page_a3","target_lang":"en","cached":false,"complete":true,)"
            R"("model_used":null,"items":[]})");
  EXPECT_EQ(model.http.count(), 0u);

  // A number the document lacks: its first page; no key, no Authorization.
  route.api_key = " \t ";
  // Plain prose is accepted because the page has a single block, so there is no doubt which one it
  // belongs to. The same kind of reply for the two-block page is an error in the failure table.
  model.reply_content("Judgment as follows");
  auto first = translate("doc_b", 99);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->page_id, "page_b1");
  ASSERT_EQ(first->items.size(), 1u);
  EXPECT_EQ(first->items[0].translated_markdown, "Judgment as follows");
  EXPECT_EQ(model.http.requests().back().header("Authorization"), "<none>");

  // Markdown of line breaks only: the plain text is translated, while the
  // cache read takes that Markdown as the source, finds it blank and counts
  // the block as having no text.
  db.exec("UPDATE blocks SET content_markdown = '\n\n' WHERE id = 'blk_b1_0'");
  model.reply_content("Judgment");
  auto blank = translate("doc_b", 1, true);
  ASSERT_TRUE(blank) << blank.error().text;
  // The search runs on the raw body, where the user message is a string inside JSON, so its quotes
  // appear with backslashes.
  EXPECT_NE(model.http.requests().back().body.find(R"(\"markdown\": \"判决如下\")"), std::string::npos);
  EXPECT_TRUE(blank->items.empty());
  EXPECT_FALSE(blank->complete);
  EXPECT_EQ(db.scalar("SELECT translated_markdown FROM page_block_translations WHERE block_id = ?1", "blk_b1_0"),
            "Judgment");
}

TEST_F(PageTranslation, EveryFailureTextAndNothingStored) {
  // The key is masked before the text is cut: the expected part is 38 characters up to the space
  // after the four bullets, plus 262 x's, which makes 300. Cutting first would leave only 259 x's,
  // as the key is three characters longer than its mask.
  const std::string long_error = R"({"error":{"message":"invalid key sk-test )" + std::string(400, 'x') + "\"}}";
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"401 with the key quoted", 401, long_error,
       "翻译接口返回错误 HTTP 401: " + std::string(R"({"error":{"message":"invalid key •••• )") + std::string(262, 'x')},
      {"not JSON", 200, "<html>gateway</html>", "解析翻译接口响应失败: "},
      {"no choices", 200, R"({"choices":[]})", "翻译模型返回了空内容，请重试或检查模型配置。"},
      {"choices not a list", 200, R"({"choices":{}})", "翻译模型返回了空内容，请重试或检查模型配置。"},
      {"null content", 200, R"({"choices":[{"message":{"content":null}}]})", "翻译模型返回了空内容，请重试或检查模型配置。"},
      {"blank content", 200, translate_test::FakeModel::completion(" \n\u3000"),
       "翻译模型返回了空内容，请重试或检查模型配置。"},
      {"unreadable", 200, translate_test::FakeModel::completion("Here you go: A pays in three days."),
       "未能从模型输出中解析出结构化译文，请重试。"},
      {"made-up ids", 200,
       translate_test::FakeModel::completion(R"({"translations":[{"id":"blk_x","markdown":"x"}]})"),
       "未能从模型输出中解析出结构化译文，请重试。"},
  };
  // The cases can share one page without forcing only because each leaves nothing stored; a saved
  // row could let the cache answer for the next case.
  for (const auto& k : cases) {
    model.answer_with(k.status, k.body);
    auto t = translate("doc_a", 1);
    ASSERT_FALSE(t) << k.what;
    // Only the beginning is compared, since the parse error goes on with detail of its own.
    EXPECT_TRUE(t.error().text.starts_with(k.text)) << k.what << ": " << t.error().text;
    EXPECT_EQ(t.error().text.find("sk-test"), std::string::npos) << k.what;
    EXPECT_EQ(stored(), 0) << k.what;
  }
  // A one-block page too: entries for none of its blocks are a failure, not
  // the reply's own JSON stored as the block's translation.
  model.answer_with(200, translate_test::FakeModel::completion(R"({"translations":[{"id":"blk_x","markdown":"x"}]})"));
  auto one = translate("doc_b", 1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().text, "未能从模型输出中解析出结构化译文，请重试。");
  EXPECT_EQ(stored(), 0);
}

TEST_F(PageTranslation, FailuresBeforeAnAnswer) {
  // An unexpected success becomes "ok" and fails the comparison, instead of error() being read
  // from a result that holds a value.
  auto text_of = [](const Result<db::PageTranslations>& t) { return t ? std::string("ok") : t.error().text; };

  // A key that would end the header line: refused, nothing sent.
  route.api_key = "sk-test\r\nX-Evil: injected";
  EXPECT_EQ(text_of(translate("doc_a", 1)),
            "请求翻译模型失败（Fake-Model）: 请求头 Authorization 的值含有换行或控制字符，未发送");
  route.api_key = "sk-test";
  route.base_url = "file:///etc";
  EXPECT_EQ(text_of(translate("doc_a", 1)), "请求翻译模型失败（Fake-Model）: 只支持 http 与 https 地址，不支持 file://");
  EXPECT_EQ(model.http.count(), 0u);

  // Nothing is expected to listen on port 1, so the connection fails. The rest of the message
  // depends on the system, hence the prefix check.
  route.base_url = "http://127.0.0.1:1/v1";
  EXPECT_TRUE(text_of(translate("doc_a", 1)).starts_with("请求翻译模型失败（Fake-Model）: ")) << text_of(translate("doc_a", 1));

  route.base_url = model.base_url();
  // The reply comes after 1500 ms and the call allows 300 ms, so the timeout ends it first.
  model.answer_with(200, translate_test::FakeModel::completion("late"), 1500ms);
  EXPECT_TRUE(text_of(translate("doc_a", 1, false, {.timeout = 300ms})).starts_with("请求翻译模型失败（Fake-Model）: "));

  // An endpoint that never stops sending is cut at the cap.
  model.answer_with(200, std::string(platform::kDefaultMaxBodyBytes + 1, ' '));
  EXPECT_EQ(text_of(translate("doc_a", 1)), "读取翻译响应失败: 响应正文超过 16777216 字节上限");

  // The oversized answer is still set, yet the error is about the document: missing pages are
  // reported without waiting on the endpoint's reply.
  EXPECT_EQ(text_of(translate("doc_gone", 1)), "文书 doc_gone 暂无页面数据");
  EXPECT_EQ(stored(), 0);
}

TEST_F(PageTranslation, AFailedSaveKeepsThePreviousRows) {
  // This first run is needed so that rows exist: the next save then updates them, and the trigger
  // fires on updates only.
  ASSERT_TRUE(translate("doc_a", 1));
  // The second row of the next save fails: the first must not stay changed.
  db.exec(R"sql(CREATE TRIGGER refuse_second BEFORE UPDATE ON page_block_translations
                WHEN NEW.block_id = 'blk_a1_1' BEGIN SELECT RAISE(ABORT, 'disk full'); END;)sql");
  model.reply_content(R"({"translations":[{"id":"blk_a1_0","markdown":"new"},{"id":"blk_a1_1","markdown":"new"}]})");
  // The sources are unchanged, so without force the cache would answer and no save would be tried.
  auto t = translate("doc_a", 1, true);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text, "保存页面翻译缓存失败: disk full");
  // RAISE(ABORT) undoes only the failing statement, so the old text is back here only if the save
  // rolls back its earlier update as well.
  EXPECT_EQ(db.scalar("SELECT translated_markdown FROM page_block_translations WHERE block_id = ?1", "blk_a1_0"),
            "EN:**甲方**应于三日内付款");
}

}  // namespace
}  // namespace km::translate
