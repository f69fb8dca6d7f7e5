// Saving, listing and deleting deliverables, and the default export folder.
// Every operation first makes sure the table exists, for database files that
// predate it.
#include "db/review/deliverables.h"

#include <set>
#include <system_error>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "db/cases/folder_rules.h"
#include "db/core/internal/row_read.h"
#include "db/core/schema_batches.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/text.h"

namespace km::db {

namespace fs = std::filesystem;

namespace {

// build_deliverable_record reads these columns by position, from 0 (id) to 18 (updated_at), so a
// column added or moved here must change there too. The text ends without a WHERE clause; each
// caller appends its own, starting with a space.
constexpr std::string_view kDeliverableColumns =
    "SELECT id, case_id, doc_kind, title, stance, client_party, opposing_party, court_stage, strategy_note, "
    "outline_json, content_markdown, table_rows_json, lint_json, status, model_id, total_tokens, version_no, "
    "created_at, updated_at FROM case_deliverables";

// Has to run before the first statement on the table is prepared, because SQLite resolves table
// names while preparing and would already fail there.
Result<void> ensure_table(Connection& conn) {
  if (auto r = conn.exec(kDeliverablesTable); !r) return failf("初始化交付文书表失败: {}", r.error().text);
  return {};
}

// Returns the parsed JSON column, or `fallback` when it is NULL, not text or
// not JSON.
Json json_column(const Statement& st, int index, Json fallback) {
  auto text = st.text(index);
  if (!text) return fallback;
  // Damaged JSON costs only this one field: the row still loads, whereas an unreadable required
  // text column fails the whole record.
  auto value = parse_json(*text);
  return value ? std::move(*value) : fallback;
}

// The compact JSON text of a free value; none when absent or null.
OptText json_text(const std::optional<Json>& value) {
  // A JSON null counts as absent. In an update the COALESCE then keeps the stored outline or
  // table, so sending null does not clear it; for lint the caller turns the missing value into
  // "[]".
  if (!value || value->is_null()) return std::nullopt;
  return dump_compact(*value);
}

// Reading the row again, rather than echoing the payload, gives the caller what the database
// holds, including the version number and timestamps that the payload does not decide.
Result<Deliverable> read_back(Connection& conn, std::string_view id) {
  auto st = conn.prepare(std::string(kDeliverableColumns) + " WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // The write before this succeeded, so no row here means another connection deleted it in
  // between.
  if (!*row) return fail(kNoRowsText);
  return build_deliverable_record(*st);
}

// Inserts a new row with the next version of its case and kind. The version
// query and the INSERT share one write transaction, so two saves at the same
// moment (or a drafting job's) cannot take the same number.
Result<std::string> create_row(Connection& conn, const SaveDeliverablePayload& p, const std::string& title,
                               const OptText& outline, const OptText& table_rows, const std::string& lint) {
  auto tx = Transaction::begin(conn);
  if (!tx) return failf("创建交付文书失败: {}", tx.error().text);

  std::int64_t version = 1;
  // The next number follows the highest stored version, not the number of rows: versions 1, 2 and
  // 4 give 5. With no row yet MAX is NULL, COALESCE makes it 0, and the first version is 1.
  if (auto st = conn.prepare("SELECT COALESCE(MAX(version_no), 0) FROM case_deliverables "
                             "WHERE case_id = ?1 AND doc_kind = ?2")) {
    st->bind_all(p.case_id, p.doc_kind);
    auto row = st->step();
    if (row && *row) {
      if (auto max = st->int64(0)) version = *max + 1;
    }
  }

  std::string id = crypto::new_row_id("dlv_");
  // The model, token count and both timestamps are not listed, so they take the table's own
  // defaults; build_deliverable_record accepts NULL in all four.
  auto inserted = conn.execute(
      "INSERT INTO case_deliverables (id, case_id, doc_kind, title, stance, client_party, opposing_party, "
      "court_stage, strategy_note, outline_json, content_markdown, table_rows_json, lint_json, status, "
      "version_no) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
      id, p.case_id, p.doc_kind, title, p.stance.value_or("plaintiff"), p.client_party, p.opposing_party,
      p.court_stage.value_or("first_instance"), p.strategy_note, outline, p.content_markdown.value_or(""),
      table_rows, lint, p.status.value_or("draft"), version);
  if (!inserted) return failf("创建交付文书失败: {}", inserted.error().text);
  // The id is handed out only once the commit has succeeded, since save_deliverable reads the row
  // back by it right afterwards.
  if (auto r = tx->commit(); !r) return failf("创建交付文书失败: {}", r.error().text);
  return id;
}

}  // namespace

Result<Deliverable> build_deliverable_record(const Statement& st) {
  Deliverable d;
  KM_DB_READ(d.id, st.text(0));
  KM_DB_READ(d.case_id, st.text(1));
  KM_DB_READ(d.doc_kind, st.text(2));
  KM_DB_READ(d.title, st.text(3));
  KM_DB_READ(d.stance, st.text(4));
  KM_DB_READ(d.client_party, st.opt_text(5));
  KM_DB_READ(d.opposing_party, st.opt_text(6));
  KM_DB_READ(d.court_stage, st.text(7));
  KM_DB_READ(d.strategy_note, st.opt_text(8));
  // The three JSON columns bypass the error path. Lint falls back to an empty array, the same
  // value save_deliverable stores when the payload brings none, so readers can expect a list
  // there.
  d.outline = json_column(st, 9, Json(nullptr));
  KM_DB_READ(d.content_markdown, st.text(10));
  d.table_rows = json_column(st, 11, Json(nullptr));
  d.lint = json_column(st, 12, Json::array());
  KM_DB_READ(d.status, st.text(13));
  KM_DB_READ(d.model_id, st.opt_text(14));
  OptInt total_tokens;
  OptInt version_no;
  KM_DB_READ(total_tokens, st.opt_int64(15));
  KM_DB_READ(version_no, st.opt_int64(16));
  // NULL is allowed in both number columns: the tokens then read as 0 and the version as 1, the
  // number create_row gives a first version.
  d.total_tokens = total_tokens.value_or(0);
  d.version_no = version_no.value_or(1);
  KM_DB_READ(d.created_at, st.opt_text(17));
  KM_DB_READ(d.updated_at, st.opt_text(18));
  return d;
}

// The payload's id picks the path: blank goes to create_row, anything else to the UPDATE. Both
// paths leave the final id in one variable and end in read_back, so the caller gets the same kind
// of record either way.
Result<Deliverable> save_deliverable(const fs::path& db_path, const SaveDeliverablePayload& p) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = ensure_table(*conn); !r) return std::unexpected(r.error());

  // Prepared before the branch so that creating and updating store the same trimmed title and the
  // same compact JSON text.
  const std::string title(text::trim(p.title));
  const OptText outline = json_text(p.outline);
  const OptText table_rows = json_text(p.table_rows);
  const std::string lint = json_text(p.lint).value_or("[]");

  std::string id;
  // Trimming only decides whether an id was given; the WHERE clause compares the id exactly as
  // sent.
  if (p.id && !text::trim(*p.id).empty()) {
    // Kind, version, model, tokens and creation time never change here; an
    // absent outline or table keeps the stored one, every other field takes
    // its default.
    auto changed = conn->execute(
        "UPDATE case_deliverables SET title = ?1, stance = ?2, client_party = ?3, opposing_party = ?4, "
        "court_stage = ?5, strategy_note = ?6, outline_json = COALESCE(?7, outline_json), "
        "content_markdown = ?8, table_rows_json = COALESCE(?9, table_rows_json), lint_json = ?10, "
        "status = ?11, updated_at = CURRENT_TIMESTAMP WHERE id = ?12 AND case_id = ?13",
        title, p.stance.value_or("plaintiff"), p.client_party, p.opposing_party,
        p.court_stage.value_or("first_instance"), p.strategy_note, outline, p.content_markdown.value_or(""),
        table_rows, lint, p.status.value_or("draft"), *p.id, p.case_id);
    if (!changed) return failf("保存交付文书失败: {}", changed.error().text);
    // SQLite counts matched rows even when their values stay the same, so zero means that no row
    // has this id within this case. An id that belongs to another case ends here too and that row
    // stays untouched.
    if (*changed == 0) return failf("未找到交付文书: {}", *p.id);
    id = *p.id;
  } else {
    auto created = create_row(*conn, p, title, outline, table_rows, lint);
    if (!created) return std::unexpected(created.error());
    id = std::move(*created);
  }
  return read_back(*conn, id);
}

Result<std::vector<Deliverable>> list_deliverables(const fs::path& db_path, std::string_view case_id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = ensure_table(*conn); !r) return std::unexpected(r.error());
  // CURRENT_TIMESTAMP has a resolution of one second, so versions 3 and 4 saved within the same
  // second tie on updated_at; version_no then puts 4 first.
  auto st =
      conn->prepare(std::string(kDeliverableColumns) + " WHERE case_id = ?1 ORDER BY updated_at DESC, version_no DESC");
  if (!st) return std::unexpected(st.error());
  st->bind(1, case_id);
  return read_rows(*st, build_deliverable_record);
}

Result<void> delete_deliverable(const fs::path& db_path, std::string_view id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = ensure_table(*conn); !r) return std::unexpected(r.error());
  // Matches on the id alone, and the number of removed rows is not looked at, which is why an
  // unknown id succeeds. The remaining versions keep their numbers.
  auto removed = conn->execute("DELETE FROM case_deliverables WHERE id = ?1", id);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

// ---------------------------------------------------------------------------
// Export folder

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  // The error_code overload turns a failed lookup, such as a denied or unreachable path, into "not
  // a folder" instead of an exception.
  return fs::is_directory(p, ec);
}

fs::path fallback_dir(const fs::path& vault_root) {
  fs::path out = vault_root;
  for (std::string_view part : kDeliverableFallbackDir) out /= fs::path(part);
  return out;
}

// The case's project folder, trimmed, when it names an existing folder.
std::optional<fs::path> project_folder(Connection& conn, std::string_view case_id) {
  auto st = conn.prepare("SELECT source_dir FROM cases WHERE id = ?1");
  if (!st) return std::nullopt;
  st->bind(1, case_id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto value = st->text(0);
  if (!value) return std::nullopt;
  // The trimmed view points into `value`, which must outlive it; the returned path makes its own
  // copy.
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty() || !is_dir(fs::path(trimmed))) return std::nullopt;
  return fs::path(trimmed);
}

// The existing parent folders of the case's raw files, earliest file first,
// repeats kept.
std::vector<fs::path> raw_file_folders(Connection& conn, const fs::path& vault_root, std::string_view case_id) {
  std::vector<fs::path> out;
  // The order matters because the caller may export to the first folder. rowid settles ties
  // between files recorded in the same second, in favour of the lower one.
  auto st = conn.prepare("SELECT file_rel_path FROM raw_files WHERE case_id = ?1 ORDER BY created_at ASC, rowid ASC");
  if (!st) return out;
  st->bind(1, case_id);
  while (true) {
    auto more = st->step();
    if (!more || !*more) return out;
    auto value = st->text(0);
    if (!value) continue;
    const fs::path given(*value);
    // A relative path is taken as lying under the vault root.
    fs::path path = given.is_absolute() ? given : vault_root / given;
    std::error_code ec;
    // Resolving links and ".." lets two spellings of one folder count as one later. If the file
    // itself is gone this fails and the path stays as joined, so its folder still counts as long
    // as it exists.
    if (auto canonical = fs::canonical(path, ec); !ec) path = std::move(canonical);
    if (path.has_parent_path() && is_dir(path.parent_path())) out.push_back(path.parent_path());
  }
}

}  // namespace

// Reads only the cases and raw_files tables, so it does not create the deliverables table first.
fs::path resolve_deliverable_export_dir(const fs::path& db_path, const fs::path& vault_root,
                                        std::string_view case_id) {
  auto conn = open_db(db_path);
  if (!conn) return fallback_dir(vault_root);
  if (auto project = project_folder(*conn, case_id)) return *project / fs::path(kDeliverableExportFolderName);

  const std::vector<fs::path> folders = raw_file_folders(*conn, vault_root, case_id);
  if (folders.empty()) return fallback_dir(vault_root);
  // The set serves only for counting; `folders` keeps its file order, so front() is the earliest
  // file's folder. Files all in /a/x give /a/x itself, without the export subfolder, while files
  // in /a/x and /a/y go on to look for a common folder.
  const std::set<fs::path> distinct(folders.begin(), folders.end());
  if (distinct.size() < 2) return folders.front();
  auto common = common_parent_dir(folders);
  // When there is no common folder, or it may not hold case files, the export goes to the earliest
  // file's folder instead.
  if (common && is_dir(*common) && !is_forbidden_project_folder(*common, vault_root)) {
    return *common / fs::path(kDeliverableExportFolderName);
  }
  return folders.front();
}

}  // namespace km::db
