// A case database with one case, two documents cut from one source file, and
// pages and blocks on them, for the document, page, review, translation and
// party store tests. Tests add what else they need with exec().
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test_support/case_fixture.h"

namespace km::docs_test {

class DocsDb : public cases_test::CaseDb {
 public:
  // case_1 with doc_a ("A 合同", pages 1-3) and doc_b ("B 判决", page 1), both
  // cut from raw_1; page_a1 holds two blocks, page_b1 one.
  DocsDb() {
    exec(R"sql(
      INSERT INTO cases (id, name, security_level) VALUES ('case_1', '张三诉李四', 'byok');
      INSERT INTO cases (id, name, security_level) VALUES ('case_2', '另案', 'byok');
      INSERT INTO raw_files (id, case_id, file_name, file_rel_path) VALUES
        ('raw_1', 'case_1', '卷宗.PDF', 'cases/case_1/卷宗.PDF');
      INSERT INTO documents (id, case_id, raw_file_id, doc_title, doc_type, page_start, page_end) VALUES
        ('doc_a', 'case_1', 'raw_1', 'A 合同', 'contract', 1, 3),
        ('doc_b', 'case_1', 'raw_1', 'B 判决', 'judgment', 4, 4);
      INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, image_rel_path, width, height, orientation) VALUES
        ('page_a1', 'case_1', 'doc_a', 'raw_1', 1, 'img/a1.png', 1240, 1754, 0),
        ('page_a2', 'case_1', 'doc_a', 'raw_1', 2, 'img/a2.png', 1240, 1754, 0),
        ('page_a3', 'case_1', 'doc_a', 'raw_1', 3, 'img/a3.png', 1240, 1754, 90),
        ('page_b1', 'case_1', 'doc_b', 'raw_1', 1, 'img/b1.png', 1240, 1754, 0);
      INSERT INTO blocks (id, raw_file_id, page_id, doc_id, case_id, block_index, section_key, block_type, content_text, content_markdown) VALUES
        ('blk_a1_0', 'raw_1', 'page_a1', 'doc_a', 'case_1', 0, 'verbatim_text', 'paragraph', '甲方应于三日内付款', '**甲方**应于三日内付款'),
        ('blk_a1_1', 'raw_1', 'page_a1', 'doc_a', 'case_1', 1, 'summary', 'paragraph', '付款条款', NULL),
        ('blk_b1_0', 'raw_1', 'page_b1', 'doc_b', 'case_1', 0, 'verbatim_body', 'paragraph', '判决如下', NULL);
    )sql");
  }
};

}  // namespace km::docs_test
