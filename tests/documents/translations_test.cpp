// The page translation cache: language normalisation, which stored entries
// are current (the source hash decides), the page flags and model, and the
// all-or-nothing save.
#include <gtest/gtest.h>

#include <cctype>

#include "db/core/hashes.h"
#include "db/documents/page_text.h"
#include "db/documents/translations_cache.h"
#include "documents/docs_fixture.h"

namespace km::db {
namespace {

using docs_test::DocsDb;

// Source texts of the fixture's page_a1 blocks as the cache hashes them.
const std::string kA1Source0 = "**甲方**应于三日内付款";
// A text that drifted from what the cache hashes for this block would give a hash that no longer
// matches, and entries saved with it would read back as stale.
const std::string kA1Source1 = "付款条款";

TEST(TranslationLang, Normalised) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  const Case cases[] = {{" ZH\u3000", "zh"}, {"Ja", "ja"}, {"en", "en"}, {"fr", std::nullopt},
                        {"zh-CN", std::nullopt}, {"", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(normalize_target_lang(c.in), c.want) << c.in;

  DocsDb db;
  // The refusal quotes the argument untrimmed, so two spaces follow the colon: one from the
  // message, one from the input.
  EXPECT_EQ(get_page_translations(db.db_path, "case_1", "page_a1", " zh-CN ").error().text,
            "不支持的翻译目标语言:  zh-CN ");
  // The language is checked even when there are no items to save.
  EXPECT_EQ(save_page_translations(db.db_path, "case_1", "page_a1", "fr", "m", {}).error().text,
            "不支持的翻译目标语言: fr");
}

TEST(TranslationCache, SaveThenReadInBlockOrder) {
  DocsDb db;
  // The blocks are handed over in reverse, so the order asserted below has to come from the page
  // and not from the save. The language goes in as " EN " and is found again under "en".
  ASSERT_TRUE(save_page_translations(db.db_path, "case_1", "page_a1", " EN ", "model-x",
                                     {{"blk_a1_1", translation_source_hash(kA1Source1), "Payment terms"},
                                      {"blk_a1_0", translation_source_hash(kA1Source0), "**Party A** pays"}}));
  auto t = get_page_translations(db.db_path, "case_1", "page_a1", "en");
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(t->target_lang, "en");
  EXPECT_TRUE(t->cached);
  EXPECT_TRUE(t->complete);
  EXPECT_EQ(t->model_used, "model-x");
  // Stops the test here on a short list, since the lines below index both items.
  ASSERT_EQ(t->items.size(), 2u);
  EXPECT_EQ(t->items[0].block_id, "blk_a1_0");
  EXPECT_EQ(t->items[1].translated_markdown, "Payment terms");
  EXPECT_TRUE(t->items[0].updated_at.has_value());

  // Another language is a separate entry.
  auto ja = get_page_translations(db.db_path, "case_1", "page_a1", "ja");
  ASSERT_TRUE(ja);
  EXPECT_FALSE(ja->cached);
  EXPECT_FALSE(ja->complete);
}

TEST(TranslationCache, CurrencyFollowsTheSourceHash) {
  DocsDb db;
  // The page now has four blocks, the last of them only blanks.
  db.exec("INSERT INTO blocks (id, raw_file_id, page_id, doc_id, case_id, block_index, content_text) VALUES "
          "('blk_a1_2', 'raw_1', 'page_a1', 'doc_a', 'case_1', 2, '第三块'), "
          "('blk_a1_3', 'raw_1', 'page_a1', 'doc_a', 'case_1', 3, '  ')");
  // The right digest in the wrong case: hashes are compared as exact text. The cast to unsigned
  // char is needed because toupper is undefined for negative char values.
  const std::string upper_hash = [] {
    std::string h = translation_source_hash("第三块");
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  // The save succeeds with all three items; whether an entry counts is decided when the page is
  // read.
  ASSERT_TRUE(save_page_translations(db.db_path, "case_1", "page_a1", "zh", "m1",
                                     {{"blk_a1_0", translation_source_hash(kA1Source0), "甲方付款"},
                                      {"blk_a1_1", translation_source_hash(kA1Source1), " \n "},
                                      {"blk_a1_2", upper_hash, "第三"}}));
  auto t = get_page_translations(db.db_path, "case_1", "page_a1", "zh");
  ASSERT_TRUE(t);
  // One current entry is enough for cached, while complete also needs the other blocks that have
  // text.
  EXPECT_TRUE(t->cached);
  EXPECT_FALSE(t->complete);  // a blank translation and an upper-case hash never count
  ASSERT_EQ(t->items.size(), 1u);
  EXPECT_EQ(t->items[0].block_id, "blk_a1_0");

  // Editing the block's text retires its translation.
  ASSERT_TRUE(update_page_verbatim_block(db.db_path, "case_1", "page_a1", "append", "补充"));
  t = get_page_translations(db.db_path, "case_1", "page_a1", "zh");
  ASSERT_TRUE(t);
  // blk_a1_0 held the page's one current entry, so losing it clears both the flag and the model.
  EXPECT_FALSE(t->cached);
  EXPECT_FALSE(t->model_used);
}

TEST(TranslationCache, StaleHashAfterEditByAnotherWriter) {
  DocsDb db;
  ASSERT_TRUE(save_page_translations(db.db_path, "case_1", "page_b1", "en", "m",
                                     {{"blk_b1_0", translation_source_hash("判决如下"), "Judgment"}}));
  // Proves the entry was current before the edit, so the change seen below is due to the UPDATE
  // alone.
  ASSERT_TRUE(get_page_translations(db.db_path, "case_1", "page_b1", "en")->complete);
  // A script rewrites the text without touching the cache.
  db.exec("UPDATE blocks SET content_text = '判决如下：驳回' WHERE id = 'blk_b1_0'");
  auto t = get_page_translations(db.db_path, "case_1", "page_b1", "en");
  ASSERT_TRUE(t);
  // The stored hash still describes the old text, and the read compares it with the text as it is
  // now.
  EXPECT_FALSE(t->cached);
  EXPECT_FALSE(t->complete);
}

TEST(TranslationCache, PageModelIsFirstPresentOne) {
  DocsDb db;
  // Written by SQL because one save gives all its items the same model, and this page needs a NULL
  // beside a named one.
  db.exec("INSERT INTO page_block_translations (block_id, page_id, case_id, target_lang, source_hash, "
          "translated_markdown, model_used) VALUES "
          "('blk_a1_0', 'page_a1', 'case_1', 'en', '" + translation_source_hash(kA1Source0) + "', 'a', NULL), "
          "('blk_a1_1', 'page_a1', 'case_1', 'en', '" + translation_source_hash(kA1Source1) + "', 'b', 'second')");
  auto t = get_page_translations(db.db_path, "case_1", "page_a1", "en");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->model_used, "second");
  // The page's model is not copied back into an item that has none.
  EXPECT_FALSE(t->items[0].model_used);
}

TEST(TranslationCache, EmptyPagesAndUnknownPages) {
  DocsDb db;
  // A block of blanks, U+3000 included, leaves the page with nothing to translate.
  db.exec("INSERT INTO blocks (id, raw_file_id, page_id, doc_id, case_id, content_text) VALUES "
          "('blk_a2', 'raw_1', 'page_a2', 'doc_a', 'case_1', ' \u3000 ')");
  for (const char* page : {"page_a2", "page_a3", "no_such_page"}) {
    auto t = get_page_translations(db.db_path, "case_1", page, "en");
    ASSERT_TRUE(t) << t.error().text;
    EXPECT_FALSE(t->cached) << page;
    // Having nothing to translate does not make a page complete, and an unknown page is an empty
    // answer, not an error.
    EXPECT_FALSE(t->complete) << page;
    EXPECT_TRUE(t->items.empty());
    EXPECT_FALSE(t->model_used);
    EXPECT_EQ(t->page_id, page);
  }
  auto other_case = get_page_translations(db.db_path, "case_2", "page_a1", "en");
  ASSERT_TRUE(other_case);
  EXPECT_FALSE(other_case->cached);
}

TEST(TranslationCache, SecondSaveReplacesAndFailedSaveStoresNothing) {
  DocsDb db;
  const std::string h = translation_source_hash(kA1Source0);
  ASSERT_TRUE(save_page_translations(db.db_path, "case_1", "page_a1", "en", "m1", {{"blk_a1_0", h, "one"}}));
  // Same block and language as the save before: the row is overwritten, text and model together.
  ASSERT_TRUE(save_page_translations(db.db_path, "case_1", "page_a1", "en", "m2", {{"blk_a1_0", h, "two"}}));
  EXPECT_EQ(db.count("page_block_translations"), 1);
  EXPECT_EQ(db.scalar("SELECT translated_markdown || '/' || model_used FROM page_block_translations"), "two/m2");

  // The first item is valid on its own, so finding no "ja" row afterwards shows that it was undone
  // when the second failed.
  auto r = save_page_translations(db.db_path, "case_1", "page_a1", "ja", "m",
                                  {{"blk_a1_0", h, "いち"}, {"no_such_block", h, "x"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("保存页面翻译缓存失败: ")) << r.error().text;
  EXPECT_EQ(db.count("page_block_translations", "target_lang = 'ja'"), 0);

  // Saving an empty list is a success.
  EXPECT_TRUE(save_page_translations(db.db_path, "case_1", "page_a1", "ja", "m", {}));
}

}  // namespace
}  // namespace km::db
