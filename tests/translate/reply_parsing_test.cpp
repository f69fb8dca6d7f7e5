// Reading translation replies: the fence, the object span, the key names, and
// what a reply without usable entries becomes on pages of one and of two
// blocks.
#include "translate/reply_parsing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace km::translate {
namespace {

TEST(ReplyParsing, StripCodeFence) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"  plain  ", "plain"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```\n  body  \n```  ", "body"},
      {"```json {\"a\":1}```", "json {\"a\":1}"},  // no line feed: the tag stays in the body
      {"```a```b```", "a```b"},                            // before the last fence
      {"```json\n{\"a\":1}", "```json\n{\"a\":1}"},      // no closing fence: kept whole
      {"```\n```", ""},
      {"``", "``"},
      {"\u3000```\nx\n```\u3000", "x"},
  };
  for (const auto& k : cases) EXPECT_EQ(strip_code_fence(k.in), k.out) << k.in;
}

TEST(ReplyParsing, ExtractJsonObject) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Here it is: {\"a\":1} hope it helps", "{\"a\":1}"},
      {"```json\n{\"a\":{\"b\":2}}\n```", "{\"a\":{\"b\":2}}"},
      {"{\"a\":1} and {\"b\":2}", "{\"a\":1} and {\"b\":2}"},
      {"} backwards {", "} backwards {"},
      {"no braces", "no braces"},
      {"```json\n{\"a\":1}", "{\"a\":1}"},  // an unclosed fence still yields the braces inside
  };
  for (const auto& k : cases) EXPECT_EQ(extract_json_object(k.in), k.out) << k.in;
}

const std::vector<TranslationUnit> kTwo = {{"b1", "verbatim_text", "h1", "源一"}, {"b2", "summary", "h2", "源二"}};
const std::vector<TranslationUnit> kOne = {{"b1", "verbatim_text", "h1", "源一"}};

// The translations of the rows in order, joined by "|"; "error: {text}" on failure.
std::string parsed(std::string_view reply, const std::vector<TranslationUnit>& units) {
  auto rows = parse_translation_reply(reply, units);
  if (!rows) return "error: " + rows.error().text;
  std::string out;
  for (const auto& r : *rows) out += (out.empty() ? "" : "|") + r.translated_markdown;
  return out;
}

TEST(ReplyParsing, TwoBlockPages) {
  const std::string unreadable = "error: " + std::string(kUnreadableReplyText);
  struct Case {
    const char* what;
    std::string reply;
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"fenced object", "```json\n{\"translations\":[{\"id\":\"b1\",\"markdown\":\"one\"},{\"id\":\"b2\",\"markdown\":\"two\"}]}\n```",
       "one|two"},
      {"talk around it", "Sure! {\"translations\":[{\"id\":\"b2\",\"markdown\":\"two\"},{\"id\":\"b1\",\"markdown\":\"one\"}]} Done.",
       "one|two"},
      {"two objects", "{\"translations\":[{\"id\":\"b1\",\"markdown\":\"one\"}]}\n{\"translations\":[{\"id\":\"b2\",\"markdown\":\"two\"}]}",
       unreadable},
      {"blocks with block_id and translated_markdown",
       "{\"blocks\":[{\"block_id\":\"b1\",\"translated_markdown\":\"one\"},{\"block_id\":\"b2\",\"text\":\"two\"}]}", "one|two"},
      {"translations wins over blocks even when not a list",
       "{\"translations\":{},\"blocks\":[{\"id\":\"b1\",\"markdown\":\"one\"}]}", unreadable},
      {"numeric id skipped despite block_id",
       "{\"translations\":[{\"id\":1,\"block_id\":\"b1\",\"markdown\":\"one\"},{\"id\":\"b2\",\"markdown\":\"two\"}]}", "源一|two"},
      {"non-string markdown does not fall back to text",
       "{\"translations\":[{\"id\":\"b1\",\"markdown\":5,\"text\":\"one\"},{\"id\":\"b2\",\"markdown\":\"two\"}]}", "源一|two"},
      {"blank translation keeps the source",
       "{\"translations\":[{\"id\":\"b1\",\"markdown\":\" \\n \"},{\"id\":\" b2 \",\"markdown\":\" two \"}]}", "源一|two"},
      {"later entry wins",
       "{\"translations\":[{\"id\":\"b1\",\"markdown\":\"first\"},{\"id\":\"b1\",\"markdown\":\"second\"}]}", "second|源二"},
      {"left-out blocks keep their source", "{\"translations\":[{\"id\":\"b2\",\"markdown\":\"two\"}]}", "源一|two"},
      {"unknown ids beside known ones are dropped",
       "{\"translations\":[{\"id\":\"zz\",\"markdown\":\"x\"},{\"id\":\"b1\",\"markdown\":\"one\"}]}", "one|源二"},
      // Only made-up ids: storing every block untranslated would mark the
      // page complete and serve it from the cache from then on.
      {"only unknown ids", "{\"translations\":[{\"id\":\"zz\",\"markdown\":\"x\"}]}", unreadable},
      {"elements that are not objects", "{\"translations\":[\"b1\",[\"b2\"],null]}", unreadable},
      {"plain text", "just a translation", unreadable},
      {"not an object", "[{\"id\":\"b1\",\"markdown\":\"one\"}]", unreadable},
  };
  for (const auto& k : cases) EXPECT_EQ(parsed(k.reply, kTwo), k.rows) << k.what;
}

TEST(ReplyParsing, OneBlockPages) {
  const std::string unreadable = "error: " + std::string(kUnreadableReplyText);
  struct Case {
    const char* what;
    std::string reply;
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"object", "{\"translations\":[{\"id\":\"b1\",\"markdown\":\"one\"}]}", "one"},
      {"plain text", "The buyer pays within three days.", "The buyer pays within three days."},
      {"fenced plain text", "```markdown\n**Party A** pays\n```", "**Party A** pays"},
      {"object without entries", "{\"result\":\"one\"}", "{\"result\":\"one\"}"},
      // Entries, none of them for this block: a failure, never the reply's
      // own JSON stored as a complete translation.
      {"object with only an unknown id", "{\"translations\":[{\"id\":\"zz\",\"markdown\":\"x\"}]}",
       unreadable},
      {"empty fence", "```\n```", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(parsed(k.reply, kOne), k.rows) << k.what;

  auto rows = parse_translation_reply("one", kOne);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].block_id, "b1");
  EXPECT_EQ((*rows)[0].source_hash, "h1");
}

}  // namespace
}  // namespace km::translate
