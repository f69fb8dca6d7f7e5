// The ignore list and the import scan's lookups. An ignore call hashes its
// files first and only then takes the write lock for its INSERTs, so a side
// process never waits on this call while it reads large files.
#include "db/review/ignored_files.h"

#include <optional>
#include <system_error>

#include "db/core/connection.h"
#include "db/core/folder_probes.h"
#include "db/core/hashes.h"
#include "db/core/internal/row_read.h"
#include "util/text.h"

namespace km::db {

namespace fs = std::filesystem;

namespace {

// The columns are in the order read_ignored_file_row expects. The path is coalesced because that
// reader requires text there, so a NULL path would otherwise fail the whole list.
constexpr std::string_view kListQuery =
    "SELECT case_id, file_hash, file_name, COALESCE(file_path, ''), created_at FROM case_ignored_files "
    "WHERE case_id = ?1 ORDER BY created_at DESC, file_name ASC";

// One item as it will be stored.
struct IgnoreRow {
  // Together with the case id this is the key the INSERT resolves conflicts on.
  std::string hash;
  std::string name;
  std::string path;
};

// Falls back to the default name when the path has no usable last part: "/" is its own parent and
// has an empty file name, and ".." names no file. Invalid UTF-8 is refused as well, so it never
// reaches the name column.
std::string name_from_path(std::string_view path_text) {
  fs::path p(path_text);
  if (!p.has_filename()) p = p.parent_path();  // "a/b/" names "b"
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    return std::string(kIgnoredFileDefaultName);
  }
  return name;
}

// Returns the item as stored, or nullopt when it has neither hash nor path.
std::optional<IgnoreRow> prepare_row(const IgnoreFileInput& item, const IgnoreFileHasher& hasher) {
  IgnoreRow row;
  row.path = text::trim_copy(item.file_path);
  // Lower-cased so that one hash sent in two letter cases meets the same key and becomes one row.
  row.hash = text::ascii_lower(text::trim(item.file_hash));
  if (row.hash.empty()) {
    if (row.path.empty()) return std::nullopt;
    // Reached only when the item brings no hash, so an item that has one costs no file access
    // here.
    row.hash = hasher(fs::path(row.path));
  }
  row.name = text::trim_copy(item.file_name);
  if (row.name.empty()) {
    row.name = row.path.empty() ? std::string(kIgnoredFileDefaultName) : name_from_path(row.path);
  }
  return row;
}

Result<std::vector<IgnoredFile>> list_on(Connection& conn, std::string_view case_id) {
  auto st = conn.prepare(kListQuery);
  if (!st) return std::vector<IgnoredFile>{};  // a database without the table
  st->bind(1, case_id);
  // Only a failed prepare counts as an empty list; an error while reading rows is still returned.
  return read_rows(*st, read_ignored_file_row);
}

// Runs a one-column text query over the case and returns its values
// lower-cased, rows that do not read as text passed over.
Result<std::unordered_set<std::string>> lower_text_set(Statement& st) {
  std::unordered_set<std::string> out;
  while (true) {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    if (auto v = st.text(0)) out.insert(text::ascii_lower(*v));
  }
}

}  // namespace

// The checks run from cheap to costly, and content is read only after all of them pass. Each early
// exit gives the quick fingerprint, so the caller gets an identity in every case.
std::string ignore_hash_for_path(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return file_fingerprint(path);
  if (!fs::is_regular_file(status)) return file_fingerprint(path);
  const auto size = fs::file_size(path, ec);
  // The limit is inclusive: a file of exactly 67108864 bytes is still hashed, one byte more gets
  // the fingerprint.
  if (ec || size > kMaxHashedFileBytes) return file_fingerprint(path);
  // Reading the content of an online-only file would make the sync client download it.
  if (is_cloud_only_placeholder(path)) return file_fingerprint(path);
  auto hash = file_sha256(path);
  return hash ? text::ascii_lower(*hash) : file_fingerprint(path);
}

Result<IgnoredFile> read_ignored_file_row(const Statement& st) {
  IgnoredFile f;
  KM_DB_READ(f.case_id, st.text(0));
  KM_DB_READ(f.file_hash, st.text(1));
  KM_DB_READ(f.file_name, st.text(2));
  KM_DB_READ(f.file_path, st.text(3));
  KM_DB_READ(f.created_at, st.opt_text(4));
  return f;
}

Result<std::vector<IgnoredFile>> ignore_case_files(const fs::path& db_path, std::string_view case_id,
                                                   const std::vector<IgnoreFileInput>& items) {
  return ignore_case_files(db_path, case_id, items, ignore_hash_for_path);
}

Result<std::vector<IgnoredFile>> ignore_case_files(const fs::path& db_path, std::string_view case_id,
                                                   const std::vector<IgnoreFileInput>& items,
                                                   const IgnoreFileHasher& hasher) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());

  // All file reads happen here, before any lock is held.
  std::vector<IgnoreRow> rows;
  rows.reserve(items.size());
  for (const IgnoreFileInput& item : items) {
    if (auto row = prepare_row(item, hasher)) rows.push_back(std::move(*row));
  }

  {
    auto tx = Transaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    // Ignoring a file again refreshes its name, path and time, which moves it to the top of the
    // list. If two items in one call share a hash, the later one wins.
    auto st = conn->prepare(
        "INSERT INTO case_ignored_files (case_id, file_hash, file_name, file_path, created_at) "
        "VALUES (?1, ?2, ?3, ?4, CURRENT_TIMESTAMP) "
        "ON CONFLICT(case_id, file_hash) DO UPDATE SET file_name = excluded.file_name, "
        "file_path = excluded.file_path, created_at = CURRENT_TIMESTAMP");
    if (!st) return failf("记录永久忽略文件失败: {}", st.error().text);
    for (const IgnoreRow& row : rows) {
      // One prepared statement serves all rows; SQLite refuses new bindings on a statement that
      // has been stepped and not reset.
      st->reset();
      st->bind_all(case_id, row.hash, row.name, row.path);
      if (auto r = st->run(); !r) return failf("记录永久忽略文件失败: {}", r.error().text);
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  }

  auto fresh = open_db(db_path);
  if (!fresh) return std::unexpected(fresh.error());
  return list_on(*fresh, case_id);
}

Result<std::vector<IgnoredFile>> unignore_case_file(const fs::path& db_path, std::string_view case_id,
                                                    std::string_view file_hash) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  const std::string hash = text::ascii_lower(text::trim(file_hash));
  // LOWER on the column also finds rows stored in another letter case. A hash that is not on the
  // list removes nothing, and the call still returns the current list.
  auto removed =
      conn->execute("DELETE FROM case_ignored_files WHERE case_id = ?1 AND LOWER(file_hash) = ?2", case_id, hash);
  if (!removed) return failf("取消忽略文件失败: {}", removed.error().text);
  return list_on(*conn, case_id);
}

Result<std::vector<IgnoredFile>> list_case_ignored_files(const fs::path& db_path, std::string_view case_id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  return list_on(*conn, case_id);
}

std::set<fs::path> list_ignored_file_paths(const fs::path& db_path, std::string_view case_id) {
  std::set<fs::path> out;
  auto conn = open_db(db_path);
  if (!conn) return out;
  auto st = conn->prepare(
      "SELECT COALESCE(file_path, '') FROM case_ignored_files "
      "WHERE case_id = ?1 AND file_path IS NOT NULL AND file_path != ''");
  if (!st) return out;
  st->bind(1, case_id);
  while (true) {
    auto more = st->step();
    if (!more || !*more) return out;
    auto value = st->text(0);
    if (!value) continue;
    const std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) continue;
    const fs::path stored(trimmed);
    // Both spellings go in, so a lookup matches whether it uses the path as stored or with links
    // resolved. For a file that no longer exists only the stored one is kept; the set drops
    // repeats.
    out.insert(stored);
    std::error_code ec;
    auto canonical = fs::canonical(stored, ec);
    if (!ec) out.insert(canonical);
  }
}

Result<std::unordered_set<std::string>> list_ignored_file_hashes(const fs::path& db_path,
                                                                 std::string_view case_id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->prepare(
      "SELECT file_hash FROM case_ignored_files WHERE case_id = ?1 AND file_hash IS NOT NULL AND file_hash != ''");
  if (!st) return std::unordered_set<std::string>{};
  st->bind(1, case_id);
  auto out = lower_text_set(*st);
  // An error while reading gives an empty set too, not the hashes gathered so far.
  return out ? std::move(*out) : std::unordered_set<std::string>{};
}

RawFileSizeSet list_raw_file_sizes(const fs::path& db_path, std::string_view case_id) {
  RawFileSizeSet out;
  auto conn = open_db(db_path);
  if (!conn) return out;
  auto st = conn->prepare(
      "SELECT file_size FROM raw_files WHERE case_id = ?1 AND file_hash IS NOT NULL AND file_hash != ''");
  if (!st) return out;
  st->bind(1, case_id);
  while (true) {
    auto more = st->step();
    if (!more || !*more) return out;
    auto size = st->opt_int64(0);
    if (!size) continue;
    // The outer level is the read's result, the inner one the nullable column. Sizes 1200, 1200
    // and NULL give {1200} with the flag set; a size of 0 sets the flag as well.
    if (*size && **size > 0) {
      out.sizes.insert(**size);
    } else {
      out.has_unsized_file = true;
    }
  }
}

Result<std::unordered_set<std::string>> list_raw_file_hashes(const fs::path& db_path, std::string_view case_id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->prepare(
      "SELECT file_hash FROM raw_files WHERE case_id = ?1 AND file_hash IS NOT NULL AND file_hash != ''");
  // Unlike the ignore list's lookup, a failed prepare is reported here, since an empty set would
  // make every file look as if it had not been imported yet.
  if (!st) return std::unexpected(st.error());
  st->bind(1, case_id);
  return lower_text_set(*st);
}

}  // namespace km::db
