// Reading a page's current cached translations and saving fresh ones. The
// reader recomputes each block's source hash on every read; that comparison
// is what retires a translation once its block's text changes.
#include "db/documents/translations_cache.h"

#include <array>

#include "db/core/connection.h"
#include "db/core/hashes.h"
#include "db/core/internal/row_read.h"
#include "util/text.h"

namespace km::db {

namespace {

// The languages the cache's CHECK allows and the translator offers.
constexpr std::array<std::string_view, 3> kTargetLangs = {"zh", "ja", "en"};

// Runs before the database is opened in both entry points. The refusal quotes the argument as
// given, while success returns the normalised form that is bound into the SQL.
Result<std::string> checked_lang(std::string_view target_lang) {
  auto lang = normalize_target_lang(target_lang);
  if (!lang) return failf("不支持的翻译目标语言: {}", target_lang);
  return *lang;
}

// One block of the page with its cached translation, if any.
struct BlockRow {
  std::string block_id;
  std::string source;
  // This and the fields below are none when the LEFT JOIN finds no entry for the block in this
  // language.
  OptText stored_hash;
  OptText translated;
  OptText model;
  OptText updated_at;
};

// Reads by column name, so the names here must match the AS aliases in get_page_translations.
Result<BlockRow> read_block_row(const Statement& st) {
  BlockRow r;
  KM_DB_READ(r.block_id, st.text("block_id"));
  KM_DB_READ(r.source, st.text("source_text"));
  KM_DB_READ(r.stored_hash, st.opt_text("source_hash"));
  KM_DB_READ(r.translated, st.opt_text("translated_markdown"));
  KM_DB_READ(r.model, st.opt_text("model_used"));
  KM_DB_READ(r.updated_at, st.opt_text("updated_at"));
  return r;
}

}  // namespace

std::optional<std::string> normalize_target_lang(std::string_view target_lang) {
  // ASCII folding suffices: no non-ASCII letter lower-cases to an ASCII
  // letter of "zh", "ja" or "en", so Unicode folding accepts the same inputs.
  std::string lang = text::ascii_lower(text::trim(target_lang));
  // The whole text must match: " EN " gives "en", but "en-US" gives none.
  for (std::string_view known : kTargetLangs) {
    if (lang == known) return lang;
  }
  return std::nullopt;
}

// Trimming keeps a translation current when only the whitespace around the text changes: "a" and "
// a\n" hash alike.
std::string translation_source_hash(std::string_view source_text) { return sha256_hex(text::trim(source_text)); }

Result<PageTranslations> get_page_translations(const std::filesystem::path& db_path, std::string_view case_id,
                                               std::string_view page_id, std::string_view target_lang) {
  auto lang = checked_lang(target_lang);
  if (!lang) return std::unexpected(lang.error());
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());

  // The language test sits in the ON clause so that blocks without an entry still come back, with
  // NULLs. In the WHERE clause it would drop them, and an untranslated block could no longer make
  // the page incomplete.
  auto st = conn->prepare(
      "SELECT b.id AS block_id, "
      "COALESCE(NULLIF(TRIM(b.content_markdown), ''), b.content_text) AS source_text, "
      "t.source_hash AS source_hash, t.translated_markdown AS translated_markdown, "
      "t.model_used AS model_used, t.updated_at AS updated_at "
      "FROM blocks b LEFT JOIN page_block_translations t ON t.block_id = b.id AND t.target_lang = ?3 "
      "WHERE b.case_id = ?1 AND b.page_id = ?2 ORDER BY b.block_index ASC");
  if (!st) return std::unexpected(st.error());
  st->bind_all(case_id, page_id, *lang);

  auto rows = read_rows(*st, read_block_row);
  if (!rows) return std::unexpected(rows.error());

  PageTranslations out{.case_id = std::string(case_id), .page_id = std::string(page_id), .target_lang = *lang};
  std::size_t counted = 0;
  for (BlockRow& row : *rows) {
    if (text::trim(row.source).empty()) continue;
    // Counted before the checks below, so a missing, stale or blank translation raises the count
    // without adding an item. With three blocks, one blank and one stale, counted is 2 and items
    // holds 1: cached is true, complete is false.
    ++counted;
    if (!row.stored_hash || !row.translated) continue;
    if (*row.stored_hash != translation_source_hash(row.source)) continue;
    if (text::trim(*row.translated).empty()) continue;
    // Must stay ahead of the push below, which moves row.model away. The first served block that
    // names a model gives the page's model.
    if (!out.model_used && row.model) out.model_used = row.model;
    out.items.push_back(BlockTranslation{.block_id = std::move(row.block_id),
                                         .translated_markdown = std::move(*row.translated),
                                         .model_used = std::move(row.model),
                                         .updated_at = std::move(row.updated_at)});
  }
  out.cached = !out.items.empty();
  // Without the first test a page with no text would be complete, as 0 equals 0.
  out.complete = counted > 0 && counted == out.items.size();
  return out;
}

Result<void> save_page_translations(const std::filesystem::path& db_path, std::string_view case_id,
                                    std::string_view page_id, std::string_view target_lang,
                                    std::string_view model_used, const std::vector<TranslationToSave>& items) {
  auto lang = checked_lang(target_lang);
  if (!lang) return std::unexpected(lang.error());
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  // An early return below leaves before the commit, so the items are stored together or not at
  // all.
  auto tx = Transaction::begin(*conn);
  if (!tx) return std::unexpected(tx.error());

  // The upsert relies on block_id and target_lang being unique together. On a conflict the stored
  // page_id and case_id stay as they were.
  auto st = conn->prepare(
      "INSERT INTO page_block_translations (block_id, page_id, case_id, target_lang, source_hash, "
      "translated_markdown, model_used, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, CURRENT_TIMESTAMP) "
      "ON CONFLICT(block_id, target_lang) DO UPDATE SET source_hash = excluded.source_hash, "
      "translated_markdown = excluded.translated_markdown, model_used = excluded.model_used, "
      "updated_at = CURRENT_TIMESTAMP");
  if (!st) return failf("保存页面翻译缓存失败: {}", st.error().text);
  for (const TranslationToSave& item : items) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st->reset();
    // The values follow ?1 to ?7, page before case. The hash is stored as handed in; one that does
    // not match the block's text makes the reader skip the entry.
    st->bind_all(item.block_id, page_id, case_id, *lang, item.source_hash, item.translated_markdown, model_used);
    if (auto r = st->run(); !r) return failf("保存页面翻译缓存失败: {}", r.error().text);
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace km::db
