// The verbatim-block write: append and replace rules, the choice of block,
// creating a block, dropping cached translations, that the full-text index
// sees the written text at once, and that a failed call wrote nothing.
#include <gtest/gtest.h>

#include <regex>

#include "db/documents/page_text.h"
#include "db/documents/translations_cache.h"
#include "documents/docs_fixture.h"

namespace km::db {
namespace {

using docs_test::DocsDb;

std::string block_text(const DocsDb& db, const char* id) {
  return db.scalar("SELECT content_text FROM blocks WHERE id = ?1", id);
}
std::string block_markdown(const DocsDb& db, const char* id) {
  return db.scalar("SELECT content_markdown FROM blocks WHERE id = ?1", id);
}

TEST(VerbatimWrite, AppendAndReplaceRules) {
  struct Case {
    const char* stored_text;      // SQL literal
    const char* stored_markdown;  // SQL literal
    const char* mode;
    const char* want_text;
    const char* want_markdown;
  };
  const Case cases[] = {
      {"'旧文本 \u3000\n'", "'旧**文本**  '", "append", "旧文本\n\n新文本", "旧**文本**\n\n新文本"},
      {"'无'", "'无'", "append", "新文本", "新文本"},
      {"'  '", "NULL", "append", "新文本", "新文本"},
      {"''", "''", "append", "新文本", "新文本"},
      // Without Markdown the old text is the Markdown's start too, or the
      // reader would show only the addition.
      {"'旧文本'", "''", "append", "旧文本\n\n新文本", "旧文本\n\n新文本"},
      {"'旧文本'", "NULL", "append", "旧文本\n\n新文本", "旧文本\n\n新文本"},
      {"'旧文本'", "'旧'", "REPLACE", "新文本", "新文本"},
      {"'旧文本'", "'旧'", "Replace", "新文本", "新文本"},
      {"'旧文本'", "'旧'", "replace ", "旧文本\n\n新文本", "旧\n\n新文本"},
      {"'旧文本'", "'旧'", "whatever", "旧文本\n\n新文本", "旧\n\n新文本"},
  };
  for (const Case& c : cases) {
    DocsDb db;
    db.exec(std::string("UPDATE blocks SET content_text = ") + c.stored_text + ", content_markdown = " +
            c.stored_markdown + " WHERE id = 'blk_b1_0'");
    auto page = update_page_verbatim_block(db.db_path, "case_1", "page_b1", c.mode, "  新文本\n");
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_EQ(block_text(db, "blk_b1_0"), c.want_text) << c.stored_text << " " << c.mode;
    EXPECT_EQ(block_markdown(db, "blk_b1_0"), c.want_markdown) << c.stored_text << " " << c.mode;
    ASSERT_EQ(page->blocks.size(), 1u);
    EXPECT_EQ(page->blocks[0].content_text, c.want_text);
    EXPECT_EQ(page->doc_id, "doc_b");
  }
}

TEST(VerbatimWrite, PrefersVerbatimBlockElseLowestIndex) {
  DocsDb db;
  // page_a1: the verbatim block has index 0; give a non-verbatim block a
  // lower index so that only the section decides.
  db.exec("UPDATE blocks SET block_index = -1 WHERE id = 'blk_a1_1'");
  ASSERT_TRUE(update_page_verbatim_block(db.db_path, "case_1", "page_a1", "replace", "改写"));
  EXPECT_EQ(block_text(db, "blk_a1_0"), "改写");
  EXPECT_EQ(block_text(db, "blk_a1_1"), "付款条款");

  // No verbatim block: the lowest index gets the text, nothing is created.
  db.exec("UPDATE blocks SET section_key = 'summary' WHERE id = 'blk_a1_0'");
  ASSERT_TRUE(update_page_verbatim_block(db.db_path, "case_1", "page_a1", "replace", "再改"));
  EXPECT_EQ(block_text(db, "blk_a1_1"), "再改");
  EXPECT_EQ(db.count("blocks", "page_id = 'page_a1'"), 2);
}

TEST(VerbatimWrite, CreatesBlockOnEmptyPage) {
  DocsDb db;
  auto page = update_page_verbatim_block(db.db_path, "case_1", "page_a2", "replace", " 第二页正文 ");
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->seq_page_num, 2);
  ASSERT_EQ(page->blocks.size(), 1u);
  const PageBlock& b = page->blocks[0];
  EXPECT_TRUE(std::regex_match(b.block_id, std::regex("blk_[0-9a-f]{12}"))) << b.block_id;
  EXPECT_EQ(b.block_index, 1);
  EXPECT_EQ(b.section_key, "verbatim_text");
  EXPECT_EQ(b.block_type, "paragraph");
  EXPECT_EQ(b.content_text, "第二页正文");
  EXPECT_EQ(b.content_markdown, "第二页正文");
  EXPECT_EQ(db.scalar("SELECT raw_file_id || '/' || doc_id FROM blocks WHERE page_id = 'page_a2'"), "raw_1/doc_a");
  EXPECT_EQ(db.count("page_block_translations"), 0);
}

TEST(VerbatimWrite, FullTextIndexSeesTheWrite) {
  DocsDb db;
  ASSERT_TRUE(update_page_verbatim_block(db.db_path, "case_1", "page_b1", "append", "驳回原告诉讼请求"));
  ASSERT_TRUE(update_page_verbatim_block(db.db_path, "case_1", "page_a3", "append", "附件清单共三份"));
  auto hits = [&](const char* q) {
    return db.scalar("SELECT group_concat(b.id) FROM blocks_fts JOIN blocks b ON b.rowid = blocks_fts.rowid "
                     "WHERE blocks_fts MATCH ?1",
                     q);
  };
  EXPECT_EQ(hits("诉讼请求"), "blk_b1_0");
  EXPECT_EQ(hits("判决如下"), "blk_b1_0");  // the appended block keeps its old text too
  EXPECT_NE(hits("附件清单"), "<null>");

  ASSERT_TRUE(update_page_verbatim_block(db.db_path, "case_1", "page_b1", "replace", "全新内容文本"));
  EXPECT_EQ(hits("诉讼请求"), "<null>");
  EXPECT_EQ(hits("全新内容"), "blk_b1_0");
}

TEST(VerbatimWrite, DropsTheBlocksTranslationsOnly) {
  DocsDb db;
  db.exec(R"sql(
    INSERT INTO page_block_translations (block_id, page_id, case_id, target_lang, source_hash, translated_markdown)
      VALUES ('blk_a1_0', 'page_a1', 'case_1', 'en', 'h', 'x'), ('blk_a1_0', 'page_a1', 'case_1', 'ja', 'h', 'y'),
             ('blk_a1_1', 'page_a1', 'case_1', 'en', 'h', 'z');
  )sql");
  ASSERT_TRUE(update_page_verbatim_block(db.db_path, "case_1", "page_a1", "append", "补充"));
  EXPECT_EQ(db.count("page_block_translations", "block_id = 'blk_a1_0'"), 0);
  EXPECT_EQ(db.count("page_block_translations", "block_id = 'blk_a1_1'"), 1);
}

// A page that cannot be read back fails the call, and then nothing may have
// been written: the lawyer retries, and an append done twice would double
// the text. Each row breaks the read-back with a row it cannot decode.
TEST(VerbatimWrite, AFailedReadBackWritesNothing) {
  struct Case {
    const char* page_id;
    const char* breaks_read_back;
  };
  const Case cases[] = {
      {"page_a1", "UPDATE blocks SET block_type = x'00' WHERE id = 'blk_a1_1'"},  // appends to blk_a1_0
      {"page_a2", "UPDATE pages SET width = 'wide' WHERE id = 'page_a2'"},       // would create a block
  };
  for (const Case& c : cases) {
    DocsDb db;
    db.exec(c.breaks_read_back);
    db.exec("INSERT INTO page_block_translations (block_id, page_id, case_id, target_lang, source_hash, "
            "translated_markdown) VALUES ('blk_a1_0', 'page_a1', 'case_1', 'en', 'h', 'x')");
    auto page = update_page_verbatim_block(db.db_path, "case_1", c.page_id, "append", "补充");
    EXPECT_FALSE(page) << c.page_id;
    EXPECT_EQ(block_text(db, "blk_a1_0"), "甲方应于三日内付款") << c.page_id;
    EXPECT_EQ(block_markdown(db, "blk_a1_0"), "**甲方**应于三日内付款") << c.page_id;
    EXPECT_EQ(db.count("blocks", "page_id = 'page_a2'"), 0) << c.page_id;
    EXPECT_EQ(db.count("page_block_translations"), 1) << c.page_id;
  }
}

TEST(VerbatimWrite, Refusals) {
  DocsDb db;
  EXPECT_EQ(update_page_verbatim_block(db.db_path, "case_1", "no_such_page", "append", " \u3000\n").error().text,
            "识别文本为空，未执行写入");
  auto other = update_page_verbatim_block(db.db_path, "case_2", "page_a1", "append", "x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "未找到目标页面: Query returned no rows");
  EXPECT_EQ(block_text(db, "blk_a1_0"), "甲方应于三日内付款");
}

}  // namespace
}  // namespace km::db
