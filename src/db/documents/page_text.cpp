// The verbatim-block write: find the page, pick its verbatim block (or its
// first block), append or replace, drop the block's cached translations, or
// create the block; then read the page back through the page reader, all in
// one transaction. The schema's triggers keep the full-text index in step
// with both writes.
#include "db/documents/page_text.h"

#include <string>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "db/core/internal/row_read.h"
#include "db/documents/pages.h"
#include "util/crypto.h"
#include "util/text.h"

namespace km::db {

namespace {

struct TargetPage {
  std::string doc_id;
  std::string raw_file_id;
  std::int64_t seq_page_num = 0;
};

Result<TargetPage> read_target_page(Connection& conn, std::string_view case_id, std::string_view page_id) {
  auto st = conn.prepare("SELECT doc_id, raw_file_id, seq_page_num FROM pages WHERE id = ?1 AND case_id = ?2");
  if (!st) return std::unexpected(st.error());
  st->bind_all(page_id, case_id);
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return fail(kNoRowsText);
  TargetPage p;
  KM_DB_READ(p.doc_id, st->text(0));
  KM_DB_READ(p.raw_file_id, st->text(1));
  KM_DB_READ(p.seq_page_num, st->int64(2));
  return p;
}

struct FoundBlock {
  std::string id;
  std::string text;
  std::string markdown;
};

// The page's verbatim block with the lowest index, else its lowest block;
// none when it has no block or the lookup fails.
std::optional<FoundBlock> find_target_block(Connection& conn, std::string_view case_id, std::string_view page_id) {
  auto st = conn.prepare(
      "SELECT id, COALESCE(content_text, ''), COALESCE(content_markdown, '') FROM blocks "
      "WHERE page_id = ?1 AND case_id = ?2 "
      "ORDER BY CASE WHEN section_key IN ('verbatim_text', 'verbatim_body') THEN 0 ELSE 1 END, "
      "block_index ASC LIMIT 1");
  if (!st) return std::nullopt;
  st->bind_all(page_id, case_id);
  auto more = st->step();
  if (!more || !*more) return std::nullopt;
  auto id = st->text(0);
  auto txt = st->text(1);
  auto md = st->text(2);
  if (!id || !txt || !md) return std::nullopt;
  return FoundBlock{std::move(*id), std::move(*txt), std::move(*md)};
}

std::string appended(std::string_view existing, std::string_view addition) {
  std::string out(text::trim_end(existing));
  out += "\n\n";
  out += addition;
  return out;
}

}  // namespace

Result<DocumentPage> update_page_verbatim_block(const std::filesystem::path& db_path, std::string_view case_id,
                                                std::string_view page_id, std::string_view mode,
                                                std::string_view new_text) {
  const std::string written = text::trim_copy(new_text);
  if (written.empty()) return fail("识别文本为空，未执行写入");

  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  // The page is read back inside the write's transaction: an answer of
  // failure must mean nothing was written, or a retry would append twice.
  auto tx = Transaction::begin(*conn);
  if (!tx) return failf("写入页面正文块失败: {}", tx.error().text);
  auto page = read_target_page(*conn, case_id, page_id);
  if (!page) return failf("未找到目标页面: {}", page.error().text);

  if (auto block = find_target_block(*conn, case_id, page_id)) {
    std::string content = written;
    std::string markdown = written;
    const std::string_view current = text::trim(block->text);
    const bool replace = text::iequals_ascii(mode, kWriteModeReplace);
    if (!replace && !current.empty() && current != kEmptyTranscriptMarker) {
      content = appended(block->text, written);
      // A block read without Markdown shows its plain text, so that text is
      // what the appended Markdown must keep (not an empty start).
      markdown = appended(text::trim(block->markdown).empty() ? block->text : block->markdown, written);
    }
    auto changed = conn->execute("UPDATE blocks SET content_text = ?1, content_markdown = ?2 "
                                 "WHERE id = ?3 AND case_id = ?4",
                                 content, markdown, block->id, case_id);
    if (!changed) return failf("写入页面正文块失败: {}", changed.error().text);
    // A stale entry would not be served anyway (its source hash no longer
    // matches), so a failure to drop it is not worth failing the write.
    (void)conn->execute("DELETE FROM page_block_translations WHERE block_id = ?1", block->id);
  } else {
    auto inserted = conn->execute(
        "INSERT INTO blocks (id, raw_file_id, page_id, doc_id, case_id, block_index, section_key, block_type, "
        "content_text, content_markdown) VALUES (?1, ?2, ?3, ?4, ?5, 1, 'verbatim_text', 'paragraph', ?6, ?6)",
        crypto::new_row_id("blk_"), page->raw_file_id, page_id, page->doc_id, case_id, written);
    if (!inserted) return failf("新建页面正文块失败: {}", inserted.error().text);
  }

  auto shown = get_document_page(*conn, case_id, page->doc_id, page->seq_page_num);
  if (!shown) return std::unexpected(shown.error());  // the transaction rolls back
  if (auto r = tx->commit(); !r) return failf("写入页面正文块失败: {}", r.error().text);
  return shown;
}

}  // namespace km::db
