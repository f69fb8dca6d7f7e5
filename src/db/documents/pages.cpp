// Assembling one page of a document: the list of its page numbers, the page
// row with its source file, the derived reading direction and extension, the
// page's blocks and its verification items.
#include "db/documents/pages.h"

#include <array>
#include <span>
#include <vector>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "db/core/internal/row_read.h"
#include "db/documents/pending.h"
#include "util/text.h"

namespace km::db {

namespace {

// Layout words of the transcription's page overview. A local feature (a
// binding margin, seals, page edges, header or footer, a part of the page)
// means only that part is vertical; a whole-page marker turns the page.
constexpr std::array<std::string_view, 9> kLocalLayoutMarkers = {
    "装订线", "印章", "公章", "骑缝章", "页边", "侧边", "页眉", "页脚", "局部"};
// These words are looked for as plain substrings, so a bare 竖排 without one of the longer phrases
// around it matches nothing here and does not turn the page.
constexpr std::array<std::string_view, 9> kVerticalLayoutMarkers = {
    "全文竖排", "通篇竖排", "正文竖排", "整体竖排", "竖排古籍", "縦書", "縦組", "右開き", "右起"};

// Compares bytes and stops at the first hit. A marker list must hold no empty string: find()
// reports an empty marker at position 0, so such an entry would match every text.
bool contains_any(std::string_view text, std::span<const std::string_view> markers) {
  for (std::string_view m : markers) {
    if (text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

// The ascending order is part of the result: get_document_page falls back to the front element
// when the requested number is missing, and hands the list on to the view in this order.
Result<std::vector<std::int64_t>> read_page_numbers(Connection& conn, std::string_view case_id,
                                                    std::string_view doc_id) {
  auto st = conn.prepare(
      "SELECT seq_page_num FROM pages WHERE case_id = ?1 AND doc_id = ?2 ORDER BY seq_page_num ASC");
  if (!st) return std::unexpected(st.error());
  st->bind_all(case_id, doc_id);
  return read_rows(*st, [](const Statement& row) { return row.int64(0); });
}

// The page row's own fields and the two lenient ones the view derives from.
struct PageRow {
  DocumentPage page;
  OptText stored_direction;
  OptText layout_overview;
};

// A page is found by case, document and number together. The join on documents is an inner one, so
// a page without its document row counts as not found, while a missing raw file still gives a row,
// with both source fields NULL.
Result<PageRow> read_page_row(Connection& conn, std::string_view case_id, std::string_view doc_id,
                              std::int64_t seq) {
  // COALESCE prefers the document's own raw file and takes the page's when the document names
  // none. With d.raw_file_id = 'A' and p.raw_file_id = 'B' the source is 'A'; with a NULL document
  // value it is 'B'.
  auto st = conn.prepare(
      "SELECT p.id, d.doc_title, d.doc_type, p.printed_page_label, p.overprint_num, p.image_rel_path, "
      "p.width, p.height, p.orientation, p.reading_direction, p.layout_overview, rf.file_name, "
      "rf.file_rel_path FROM pages p JOIN documents d ON d.id = p.doc_id "
      "LEFT JOIN raw_files rf ON rf.id = COALESCE(d.raw_file_id, p.raw_file_id) "
      "WHERE p.case_id = ?1 AND p.doc_id = ?2 AND p.seq_page_num = ?3");
  if (!st) return std::unexpected(st.error());
  st->bind_all(case_id, doc_id, seq);
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return fail(kNoRowsText);
  PageRow r;
  DocumentPage& p = r.page;
  // The reads go by position in the SELECT list above, so a column added in the middle shifts
  // every index after it. New columns are easiest to add at the end.
  KM_DB_READ(p.page_id, st->text(0));
  KM_DB_READ(p.doc_title, internal::nullable_text(st->opt_text(1)));
  KM_DB_READ(p.doc_type, st->opt_text(2));
  KM_DB_READ(p.printed_page_label, st->opt_text(3));
  KM_DB_READ(p.overprint_num, st->opt_text(4));
  KM_DB_READ(p.image_rel_path, internal::nullable_text(st->opt_text(5)));
  KM_DB_READ(p.width, internal::nullable_int64(st->opt_int64(6), 0));
  KM_DB_READ(p.height, internal::nullable_int64(st->opt_int64(7), 0));
  KM_DB_READ(p.orientation, internal::nullable_int64(st->opt_int64(8), 0));
  // These four reads return a plain optional instead of a Result, so an odd value in a direction,
  // overview or file column cannot fail the whole page.
  r.stored_direction = st->text_if_text(9);
  r.layout_overview = st->text_if_text(10);
  p.source_file_name = st->text_if_text(11);
  p.source_file_rel_path = st->text_if_text(12);
  return r;
}

Result<std::vector<PageBlock>> read_page_blocks(Connection& conn, std::string_view page_id) {
  // COALESCE skips NULL but not an empty string: a block with NULL markdown shows its plain text,
  // one with '' markdown keeps ''. The alias has to stay, because read_page_block_row asks for
  // content_markdown by name.
  auto st = conn.prepare(
      "SELECT id, block_index, section_key, block_type, content_text, "
      "COALESCE(content_markdown, content_text) AS content_markdown, bbox_x1, bbox_y1, bbox_x2, bbox_y2, "
      "timestamp_start_ms, timestamp_end_ms FROM blocks WHERE page_id = ?1 ORDER BY block_index ASC");
  if (!st) return std::unexpected(st.error());
  st->bind(1, page_id);
  return read_rows(*st, read_page_block_row);
}

}  // namespace

// Columns are looked up by name, not by position, so a query may list them in any order but must
// give computed ones the expected alias.
Result<PageBlock> read_page_block_row(const Statement& st) {
  PageBlock b;
  std::optional<double> x1;
  KM_DB_READ(x1, st.opt_real("bbox_x1"));
  // bbox_x1 alone decides whether there is a box. When it is NULL the other three are not read at
  // all; with x1 = 10, y1 NULL, x2 = 50 and y2 = 80 the box is (10, 0, 50, 80).
  if (x1) {
    BoundingBox box{.x1 = *x1};
    std::optional<double> v;
    KM_DB_READ(v, st.opt_real("bbox_y1"));
    box.y1 = v.value_or(0.0);
    KM_DB_READ(v, st.opt_real("bbox_x2"));
    box.x2 = v.value_or(0.0);
    KM_DB_READ(v, st.opt_real("bbox_y2"));
    box.y2 = v.value_or(0.0);
    b.bbox = box;
  }
  KM_DB_READ(b.block_id, st.text("id"));
  KM_DB_READ(b.block_index, st.int64("block_index"));
  KM_DB_READ(b.section_key, st.opt_text("section_key"));
  KM_DB_READ(b.block_type, internal::nullable_text(st.opt_text("block_type"), "paragraph"));
  KM_DB_READ(b.content_text, internal::nullable_text(st.opt_text("content_text")));
  KM_DB_READ(b.content_markdown, internal::nullable_text(st.opt_text("content_markdown")));
  KM_DB_READ(b.timestamp_start_ms, st.opt_int64("timestamp_start_ms"));
  KM_DB_READ(b.timestamp_end_ms, st.opt_int64("timestamp_end_ms"));
  return b;
}

// Of the stored values just vertical_rl is final. A stored "ltr" does not settle the matter: with
// the overview 全文竖排 the answer is still vertical_rl.
std::string derive_reading_direction(const OptText& stored, const OptText& layout_overview) {
  if (stored && text::trim(*stored) == kReadingVerticalRl) return std::string(kReadingVerticalRl);
  if (layout_overview) {
    // Local markers have to be tested first, since one overview can hold both kinds. "正文竖排，页眉横排"
    // contains 页眉 and gives ltr, although 正文竖排 would match the second list.
    if (contains_any(*layout_overview, kLocalLayoutMarkers)) return std::string(kReadingLtr);
    if (contains_any(*layout_overview, kVerticalLayoutMarkers)) return std::string(kReadingVerticalRl);
  }
  return std::string(kReadingLtr);
}

// Works on the text alone and never touches the disk. "docs\Scan.PDF" gives "pdf", "a.tar.gz"
// gives "gz", and ".profile" or "scan." give none.
OptText source_extension(const OptText& file_name, const OptText& rel_path) {
  // Presence decides, not content: a file name that is present but empty is still chosen, and the
  // result is then none without a look at the relative path.
  const OptText& source = file_name ? file_name : rel_path;
  if (!source) return std::nullopt;
  // The last component, for either separator (paths may come from Windows).
  std::string_view path = *source;
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Trailing separators are already gone here, so "files/scan.pdf/" yields the name "scan.pdf"
  // rather than an empty one.
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext = text::ascii_lower(text::trim(name.substr(dot + 1)));
  if (ext.empty()) return std::nullopt;
  return ext;
}

Result<DocumentPage> get_document_page(const std::filesystem::path& db_path, std::string_view case_id,
                                       std::string_view doc_id, std::int64_t seq_page_num) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  return get_document_page(*conn, case_id, doc_id, seq_page_num);
}

// Reads the number list, the page row, the blocks and the items in that order, because the later
// steps need the chosen number and the page id found by the earlier ones. It begins no transaction
// itself, which lets a caller run it inside its own.
Result<DocumentPage> get_document_page(Connection& conn, std::string_view case_id, std::string_view doc_id,
                                       std::int64_t seq_page_num) {
  auto numbers = read_page_numbers(conn, case_id, doc_id);
  if (!numbers) return std::unexpected(numbers.error());
  // This test must stay ahead of front() below, which is undefined on an empty vector.
  if (numbers->empty()) return failf("文书 {} 暂无页面数据", doc_id);
  // Starts from the fallback and replaces it on an exact match. For pages 1, 2 and 5 a request for
  // 5 gives 5, and a request for 3 gives 1.
  std::int64_t chosen = numbers->front();
  for (std::int64_t n : *numbers) {
    if (n == seq_page_num) {
      chosen = n;
      break;
    }
  }

  auto row = read_page_row(conn, case_id, doc_id, chosen);
  if (!row) return failf("读取页面失败: {}", row.error().text);
  // Moves just the page member out; the stored direction and layout overview stay in row and are
  // still used further down.
  DocumentPage page = std::move(row->page);
  page.case_id = std::string(case_id);
  page.doc_id = std::string(doc_id);
  page.seq_page_num = chosen;
  // The count must be taken before the next line moves the list away.
  page.total_doc_pages = static_cast<std::int64_t>(numbers->size());
  page.page_numbers_in_doc = std::move(*numbers);
  page.reading_direction = derive_reading_direction(row->stored_direction, row->layout_overview);
  page.source_ext = source_extension(page.source_file_name, page.source_file_rel_path);

  auto blocks = read_page_blocks(conn, page.page_id);
  if (!blocks) return std::unexpected(blocks.error());
  page.blocks = std::move(*blocks);

  // "all" is given explicitly so that confirmed and ignored items reach the reader too, not just
  // the open ones.
  PendingFilter filter{.status = std::string(kPendingFilterAll),
                       .doc_id = std::string(doc_id),
                       .page_id = page.page_id};
  // Open items sort first in the listing, so when a page has more than kPageItemsLimit items the
  // settled ones are cut before any open one.
  auto items = list_pending_verifications(conn, case_id, filter, kPageItemsLimit);
  if (!items) return std::unexpected(items.error());
  page.pending_verifications = std::move(*items);
  return page;
}

// Answers with the stored direction and does not consult the layout overview. A page with a NULL
// direction and the overview 全文竖排 is therefore "ltr" here but vertical_rl in get_document_page.
Result<std::pair<std::string, std::string>> get_page_image_info(const std::filesystem::path& db_path,
                                                                std::string_view case_id,
                                                                std::string_view page_id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  // The lambda gathers the failures of the query so that one place below puts the shared prefix
  // before them; the open error is returned earlier and stays without it.
  auto read = [&]() -> Result<std::pair<std::string, std::string>> {
    auto st = conn->prepare(
        "SELECT image_rel_path, COALESCE(reading_direction, 'ltr') FROM pages WHERE id = ?1 AND case_id = ?2");
    if (!st) return std::unexpected(st.error());
    st->bind_all(page_id, case_id);
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return fail(kNoRowsText);
    std::pair<std::string, std::string> out;
    KM_DB_READ(out.first, st->text(0));
    KM_DB_READ(out.second, st->text(1));
    return out;
  };
  auto info = read();
  if (!info) return failf("查询页面原件路径失败: {}", info.error().text);
  return info;
}

Result<std::optional<PageImageOwner>> find_page_by_image_path(const std::filesystem::path& db_path,
                                                              std::string_view image_rel_path) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto read = [&]() -> Result<std::optional<PageImageOwner>> {
    // Several pages may carry the same image path; ordering by rowid makes the lowest one win each
    // time. The empty-string fallback covers a raw file row with a NULL hash as well as a missing
    // row.
    auto st = conn->prepare(
        "SELECT p.case_id, p.doc_id, COALESCE(r.file_hash, '') FROM pages p "
        "LEFT JOIN raw_files r ON r.id = p.raw_file_id WHERE p.image_rel_path = ?1 ORDER BY p.rowid LIMIT 1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, image_rel_path);
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    // No match is a success holding an empty optional, so callers have to test the Result first
    // and the optional inside it second.
    if (!*more) return std::optional<PageImageOwner>();
    PageImageOwner out;
    KM_DB_READ(out.case_id, st->text(0));
    KM_DB_READ(out.doc_id, st->text(1));
    KM_DB_READ(out.file_hash, st->text(2));
    return std::optional<PageImageOwner>(std::move(out));
  };
  auto owner = read();
  if (!owner) return failf("查询页面原件路径失败: {}", owner.error().text);
  return owner;
}

}  // namespace km::db
