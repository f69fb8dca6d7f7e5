// The page reader: the chosen page and the page-number list, the derived
// reading direction and source extension, block rows with their bounding
// boxes, the page's verification items, and the image-path lookup.
#include <gtest/gtest.h>

#include "db/documents/pages.h"
#include "documents/docs_fixture.h"

namespace km::db {
namespace {

using docs_test::DocsDb;

TEST(DocumentPage, ChosenPageAndNumberList) {
  DocsDb db;
  struct Case {
    std::int64_t wanted;
    std::int64_t shown;
    const char* page_id;
  };
  // A number outside 1 to 3 shows the first page rather than failing. That includes 4, which does
  // not fall back to the nearest page, 3.
  const Case cases[] = {{2, 2, "page_a2"}, {3, 3, "page_a3"}, {0, 1, "page_a1"}, {-5, 1, "page_a1"}, {4, 1, "page_a1"}};
  for (const Case& c : cases) {
    auto p = get_document_page(db.db_path, "case_1", "doc_a", c.wanted);
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(p->seq_page_num, c.shown) << c.wanted;
    EXPECT_EQ(p->page_id, c.page_id);
    EXPECT_EQ(p->total_doc_pages, 3);
    // The number list and the total describe the whole document, so they stay the same whichever
    // page is shown, even after a fallback.
    EXPECT_EQ(p->page_numbers_in_doc, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(p->doc_title, "A 合同");
    EXPECT_EQ(p->source_file_name, "卷宗.PDF");
    EXPECT_EQ(p->source_ext, "pdf");
  }
}

TEST(DocumentPage, NoPagesInThisCase) {
  DocsDb db;
  // doc_a does exist, but in case_1. Asked for through case_2, it gives the same answer as an
  // unknown id, so the text does not reveal that the document is there.
  EXPECT_EQ(get_document_page(db.db_path, "case_2", "doc_a", 1).error().text, "文书 doc_a 暂无页面数据");
  EXPECT_EQ(get_document_page(db.db_path, "case_1", "doc_zz", 1).error().text, "文书 doc_zz 暂无页面数据");
}

TEST(DocumentPage, BlocksInIndexOrderWithBoxes) {
  DocsDb db;
  // The first block lacks only its last coordinate, and the second lacks only bbox_x1. The pair
  // shows which missing value removes the box.
  db.exec(R"sql(
    UPDATE blocks SET bbox_x1 = 0.1, bbox_y1 = 0.2, bbox_x2 = 0.9, bbox_y2 = NULL WHERE id = 'blk_a1_0';
    UPDATE blocks SET bbox_x1 = NULL, bbox_y1 = 5, bbox_x2 = 6, bbox_y2 = 7,
                      timestamp_start_ms = 1000, timestamp_end_ms = 2500 WHERE id = 'blk_a1_1';
  )sql");
  auto p = get_document_page(db.db_path, "case_1", "doc_a", 1);
  ASSERT_TRUE(p) << p.error().text;
  ASSERT_EQ(p->blocks.size(), 2u);
  const PageBlock& first = p->blocks[0];
  EXPECT_EQ(first.block_id, "blk_a1_0");
  EXPECT_EQ(first.content_markdown, "**甲方**应于三日内付款");
  ASSERT_TRUE(first.bbox);
  EXPECT_DOUBLE_EQ(first.bbox->x2, 0.9);
  // A box whose x1 is set is kept, and its NULL y2 reads as 0.0.
  EXPECT_DOUBLE_EQ(first.bbox->y2, 0.0);
  const PageBlock& second = p->blocks[1];
  // Without x1 there is no box at all, though the other three coordinates are stored.
  EXPECT_FALSE(second.bbox);
  EXPECT_EQ(second.content_markdown, "付款条款");  // no Markdown: the plain text
  EXPECT_EQ(second.timestamp_end_ms, 2500);

  // page_a2 has no blocks. An existing page without content is a success with empty lists, unlike
  // a document without pages.
  auto empty = get_document_page(db.db_path, "case_1", "doc_a", 2);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->blocks.empty());
  EXPECT_TRUE(empty->pending_verifications.empty());
}

TEST(DocumentPage, UnreadableBlockOrPageRowFails) {
  DocsDb db;
  // Values of another type than the column's (a NULL reads as empty).
  db.exec("UPDATE blocks SET content_text = x'00' WHERE id = 'blk_a1_1'");
  auto p = get_document_page(db.db_path, "case_1", "doc_a", 1);
  ASSERT_FALSE(p);
  // The message must name the column that could not be decoded, so that the bad value can be
  // found.
  EXPECT_NE(p.error().text.find("content_text"), std::string::npos) << p.error().text;

  db.exec("UPDATE pages SET width = 'wide' WHERE id = 'page_a2'");
  // The damaged block is still there but sits on page 1, so this failure can come only from the
  // page row's width.
  p = get_document_page(db.db_path, "case_1", "doc_a", 2);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().text.starts_with("读取页面失败: ")) << p.error().text;
}

TEST(DocumentPage, ItemsOfThisPageOnly) {
  DocsDb db;
  // pv2 is inserted before pv1 so that the expected order cannot come from insertion. pv3 belongs
  // to page 2 of the same document, so filtering by document alone would let it in.
  db.exec(R"sql(
    INSERT INTO pending_verifications (id, case_id, doc_id, page_id, block_id, item_category, prompt_message, status) VALUES
      ('pv2', 'case_1', 'doc_a', 'page_a1', 'blk_a1_0', 'low_confidence', '核对金额', 'confirmed'),
      ('pv1', 'case_1', 'doc_a', 'page_a1', NULL, 'stamp_overlap', '核对印章', 'pending'),
      ('pv3', 'case_1', 'doc_a', 'page_a2', NULL, 'low_confidence', '别页', 'pending');
  )sql");
  auto p = get_document_page(db.db_path, "case_1", "doc_a", 1);
  ASSERT_TRUE(p) << p.error().text;
  ASSERT_EQ(p->pending_verifications.size(), 2u);
  EXPECT_EQ(p->pending_verifications[0].id, "pv1");  // pending before confirmed
  // The excerpt is the block's plain text, without the ** marks its Markdown holds.
  EXPECT_EQ(p->pending_verifications[1].block_excerpt, "甲方应于三日内付款");
}

TEST(DocumentPage, SourceFileFallsBackToThePagesOwn) {
  DocsDb db;
  // The document names no raw file, but its page points at raw_2. That file has no name either, so
  // the extension has to come from the path, lower-cased from Tiff to tiff.
  db.exec(R"sql(
    INSERT INTO raw_files (id, case_id, file_name, file_rel_path) VALUES ('raw_2', 'case_1', NULL, 'x/扫描件.Tiff');
    INSERT INTO documents (id, case_id, raw_file_id, doc_title) VALUES ('doc_c', 'case_1', NULL, 'C');
    INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, image_rel_path, width, height, orientation)
      VALUES ('page_c1', 'case_1', 'doc_c', 'raw_2', 1, 'img/c1.png', 1, 1, 0);
  )sql");
  auto p = get_document_page(db.db_path, "case_1", "doc_c", 1);
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_FALSE(p->source_file_name);
  EXPECT_EQ(p->source_file_rel_path, "x/扫描件.Tiff");
  EXPECT_EQ(p->source_ext, "tiff");
}

TEST(ReadingDirection, StoredValueThenLayoutMarkers) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> overview;
    const char* want;
  };
  // A stored vertical_rl wins once its spaces are trimmed, but the match is case-sensitive, so
  // VERTICAL_RL is ignored. A stored ltr does not settle the matter: an overview describing the
  // whole text as vertical overrides it. Mentions of vertical text beside a seam stamp or in a
  // footer do not count, since there the words need not describe the body.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "ltr"},
      {" vertical_rl ", "页眉有装订线", "vertical_rl"},
      {"ltr", "全文竖排，古籍影印", "vertical_rl"},
      {std::nullopt, "正文竖排，右侧有骑缝章", "ltr"},
      {"ltr", "页脚竖排小字", "ltr"},
      {"VERTICAL_RL", "普通横排", "ltr"},
      {std::nullopt, "縦書きの文書", "vertical_rl"},
      {"ltr", "横排正文", "ltr"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derive_reading_direction(c.stored, c.overview), c.want)
        << c.stored.value_or("<null>") << " | " << c.overview.value_or("<null>");
  }
}

TEST(SourceExtension, LastComponentLowerCased) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> rel_path;
    std::optional<std::string> want;
  };
  // A present file name decides alone: README gives no extension even though the path ends in
  // .pdf. Only the last path component counts, split at / or \, so the dot in dir.v2 is not taken
  // for one. Within it the last dot decides, giving gz for a.tar.GZ, while a leading dot or a
  // trailing one gives none.
  const Case cases[] = {
      {"合同.DOCX", "a/b.pdf", "docx"},
      {"README", "a/b.pdf", std::nullopt},
      {".bashrc", std::nullopt, std::nullopt},
      {std::nullopt, "dir.v2/扫描件.JPG", "jpg"},
      {std::nullopt, "dir.v2\\raw", std::nullopt},
      {std::nullopt, "C:\\案卷\\证据.Xlsx", "xlsx"},
      {"a.tar.GZ", std::nullopt, "gz"},
      {"trailing.", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source_extension(c.name, c.rel_path), c.want) << c.name.value_or("<null>");
  }
}

TEST(PageImageInfo, StoredValuesOnly) {
  DocsDb db;
  db.exec("UPDATE pages SET layout_overview = '全文竖排' WHERE id = 'page_a1'");
  auto info = get_page_image_info(db.db_path, "case_1", "page_a1");
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->first, "img/a1.png");
  // This lookup returns the direction as stored and ignores the layout overview set above.
  EXPECT_EQ(info->second, "ltr");
  auto page = get_document_page(db.db_path, "case_1", "doc_a", 1);
  ASSERT_TRUE(page);
  // The page reader derives the direction for the same row, so the two calls differ here: ltr from
  // the lookup, vertical_rl from the page.
  EXPECT_EQ(page->reading_direction, "vertical_rl");

  // The page id is valid but the case is not its own, so the lookup fails instead of returning the
  // path.
  auto other_case = get_page_image_info(db.db_path, "case_2", "page_a1");
  ASSERT_FALSE(other_case);
  EXPECT_TRUE(other_case.error().text.starts_with("查询页面原件路径失败: ")) << other_case.error().text;
}

}  // namespace
}  // namespace km::db
