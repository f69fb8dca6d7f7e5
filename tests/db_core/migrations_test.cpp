// Column migrations on databases in the shapes older schema files made, and
// the agreement between schema.sql and what the migrations add.
#include "db/core/migrations.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "db/core/connection.h"
#include "db/core/schema_batches.h"
#include "test_support/vault_fixture.h"
#include "util/text.h"

namespace km::db {
namespace {

using test::column_names;
using test::exec_ok;
using test::scalar;
using test::Vault;

// The main tables as the oldest schema file made them: base columns only,
// no supplementary tables.
constexpr const char* kOldestSchema = R"sql(
CREATE TABLE cases (id TEXT PRIMARY KEY, name TEXT NOT NULL, case_number TEXT, security_level TEXT NOT NULL DEFAULT 'byok',
  mcp_enabled INTEGER NOT NULL DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE raw_files (id TEXT PRIMARY KEY, case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE, file_name TEXT,
  file_rel_path TEXT, file_hash TEXT, file_size INTEGER, file_type TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE documents (id TEXT PRIMARY KEY, case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE, raw_file_id TEXT,
  doc_title TEXT, doc_type TEXT, page_start INTEGER, page_end INTEGER, markdown_rel_path TEXT);
CREATE TABLE pages (id TEXT PRIMARY KEY, case_id TEXT NOT NULL, doc_id TEXT, raw_file_id TEXT, seq_page_num INTEGER,
  printed_page_label TEXT, overprint_num TEXT, image_rel_path TEXT, width INTEGER, height INTEGER, orientation INTEGER,
  layout_overview TEXT);
CREATE TABLE blocks (id TEXT PRIMARY KEY, raw_file_id TEXT, page_id TEXT, doc_id TEXT, case_id TEXT NOT NULL,
  block_index INTEGER, section_key TEXT, block_type TEXT, content_text TEXT, content_markdown TEXT,
  bbox_x1 REAL, bbox_y1 REAL, bbox_x2 REAL, bbox_y2 REAL, timestamp_start_ms INTEGER, timestamp_end_ms INTEGER);
CREATE TABLE pending_verifications (id TEXT PRIMARY KEY, case_id TEXT NOT NULL, doc_id TEXT, page_id TEXT, block_id TEXT,
  item_category TEXT, prompt_message TEXT, status TEXT NOT NULL DEFAULT 'pending', lawyer_note TEXT, verified_at DATETIME);
CREATE TABLE entities_persons (id TEXT PRIMARY KEY, case_id TEXT NOT NULL, name TEXT, id_card_or_code TEXT,
  person_role TEXT, contact_info TEXT, first_seen_doc_id TEXT);
)sql";

// Order matters: ALTER TABLE ADD COLUMN appends, so a grown cases table ends with these names in
// the order the migrations add them. The test below compares the last 18 columns, the length of
// this list, so a new column needs an entry here and a higher count there.
constexpr const char* kLaterCaseColumns[] = {
    "mcp_redact", "redaction_scanned_at", "redaction_scanned_blocks", "practice_area", "source_dir", "filing_dir",
    "local_mirror_dir", "mirror_synced_at", "client_side", "filing_profile", "party_rules_version", "group_name",
    "trial_stage", "trial_stage_source", "case_number_source", "practice_area_source", "client_party_role",
    "custom_hotwords_json"};

// n must not exceed all.size(), or the start iterator would lie before begin().
std::vector<std::string> tail(const std::vector<std::string>& all, std::size_t n) {
  return std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
}

TEST(ColumnMigrations, OldestShapeGainsEveryColumnInOrderWithDefaults) {
  Vault v;
  {
    auto c = v.open();
    exec_ok(c, kOldestSchema);
    exec_ok(c, "INSERT INTO cases (id, name) VALUES ('case_1', '甲')");
  }
  // cases already exists, so init_db skips schema.sql, and whatever is new after this call came
  // from the migrations and the supplementary batches. The block above has ended, so its
  // connection is gone before init_db opens its own.
  auto r = init_db(v.db_path, v.root);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  auto c = v.open();
  EXPECT_EQ(tail(column_names(c, "cases"), 18),
            std::vector<std::string>(std::begin(kLaterCaseColumns), std::end(kLaterCaseColumns)));
  EXPECT_EQ(tail(column_names(c, "documents"), 20).front(), "submitting_party");
  EXPECT_EQ(tail(column_names(c, "documents"), 4),
            (std::vector<std::string>{"semantic_order", "entity_scope_status", "pending_entity_count",
                                      "pending_entity_preview"}));
  EXPECT_EQ(tail(column_names(c, "entities_persons"), 4),
            (std::vector<std::string>{"is_our_client", "role_locked", "counterclaim_role", "appellate_role"}));
  EXPECT_EQ(column_names(c, "pages").back(), "reading_direction");
  // The row was inserted before the migration, so these are the values an old case receives. The
  // empty field between two bars is client_party_role as an empty string; a NULL in any of the
  // five columns would turn the whole || expression into NULL.
  EXPECT_EQ(scalar(c, "SELECT practice_area || '|' || client_side || '|' || trial_stage || '|' || client_party_role "
                      "|| '|' || custom_hotwords_json FROM cases"),
            "general|na|first_instance||[]");
  for (const char* t : {"case_anomalies", "block_vectors", "case_redaction_entries", "case_deliverables",
                        "case_groups", "page_block_translations", "case_ignored_files", "case_semantic_plans",
                        "case_graphs"}) {
    EXPECT_TRUE(test::table_names(c).contains(t)) << t;
  }
}

// An older file's raw files learn their project path: the stored path, unless
// the start-up repair already pointed it at the copy under sources/ (then
// the project file is unknown and stays NULL).
TEST(ColumnMigrations, ProjectPathIsBackfilledFromPathsThatAreNotSourcesCopies) {
  Vault v;
  {
    auto c = v.open();
    exec_ok(c, kOldestSchema);
    // Relative and absolute project paths are copied as stored; a path through out/vault/sources
    // leaves project_path NULL whether it is written with slashes or backslashes, and so does a
    // NULL path.
    exec_ok(c, "INSERT INTO cases (id, name) VALUES ('case_1', '甲');"
               "INSERT INTO raw_files (id, case_id, file_rel_path) VALUES"
               " ('r_proj', 'case_1', 'cases/甲/合同.pdf'), ('r_abs', 'case_1', '/cases/甲/借条.pdf'),"
               " ('r_copy', 'case_1', 'out/vault/sources/case_1/0123456789ab/判决书.pdf'),"
               " ('r_win', 'case_1', 'out\\vault\\sources\\case_1\\0123456789ab\\x.pdf'),"
               " ('r_none', 'case_1', NULL)");
  }
  ASSERT_TRUE(init_db(v.db_path, v.root).has_value());
  auto c = v.open();
  // Without COALESCE, id || '=' || NULL is NULL and group_concat drops it, so rows left unfilled
  // would vanish from the text instead of showing as <null>.
  EXPECT_EQ(scalar(c, "SELECT group_concat(id || '=' || COALESCE(project_path, '<null>'), ' ') FROM "
                      "(SELECT * FROM raw_files ORDER BY id)"),
            "r_abs=/cases/甲/借条.pdf r_copy=<null> r_none=<null> r_proj=cases/甲/合同.pdf r_win=<null>");
}

TEST(ColumnMigrations, StageBackfillRunsOnlyWhenTrialStageIsAdded) {
  Vault v;
  {
    auto c = v.open();
    exec_ok(c, kOldestSchema);
    // practice_area and client_side are added by hand so that the rows can hold real values before
    // the upgrade; trial_stage is left out, which makes init_db add it and run the backfill.
    exec_ok(c, "ALTER TABLE cases ADD COLUMN practice_area TEXT NOT NULL DEFAULT 'general';"
               "ALTER TABLE cases ADD COLUMN client_side TEXT NOT NULL DEFAULT 'na';"
               "INSERT INTO cases (id, name, practice_area, client_side) VALUES"
               " ('c1', 'a', 'administrative', 'claimant'), ('c2', 'b', 'civil', 'respondent'),"
               " ('c3', 'c', 'non_litigation', 'plaintiff'), ('c4', 'd', 'civil', 'plaintiff'),"
               " ('c5', 'e', 'non_litigation', 'claimant');");
  }
  ASSERT_TRUE(init_db(v.db_path, v.root).has_value());
  auto c = v.open();
  struct Row {
    const char* id;
    const char* stage;
    const char* role;
  };
  // non_litigation is decided ahead of the side: c5 is a claimant yet becomes non_litigation.
  // Otherwise the side counts: an administrative claimant gives admin_review (c1), a civil
  // respondent gives arbitration (c2), and a civil plaintiff keeps the default first_instance
  // (c4). The role equals client_side in all five rows.
  for (const Row& row : {Row{"c1", "admin_review", "claimant"}, Row{"c2", "arbitration", "respondent"},
                         Row{"c3", "non_litigation", "plaintiff"}, Row{"c4", "first_instance", "plaintiff"},
                         Row{"c5", "non_litigation", "claimant"}}) {
    EXPECT_EQ(scalar(c, std::string("SELECT trial_stage || '/' || client_party_role FROM cases WHERE id = '") +
                            row.id + "'"),
              std::string(row.stage) + "/" + row.role)
        << row.id;
  }
}

TEST(ColumnMigrations, ExistingTrialStageIsLeftAndRoleBackfillStillRuns) {
  Vault v;
  {
    auto c = v.open();
    exec_ok(c, kOldestSchema);
    // c1 has the same area and side that become admin_review when the column is new. Here
    // trial_stage exists already, so second_instance must survive. client_party_role is still
    // missing and gets its own backfill; for c2 a side of na leaves it empty, so nothing follows
    // the slash.
    exec_ok(c, "ALTER TABLE cases ADD COLUMN practice_area TEXT NOT NULL DEFAULT 'general';"
               "ALTER TABLE cases ADD COLUMN client_side TEXT NOT NULL DEFAULT 'na';"
               "ALTER TABLE cases ADD COLUMN trial_stage TEXT NOT NULL DEFAULT 'first_instance';"
               "INSERT INTO cases (id, name, practice_area, client_side, trial_stage) VALUES"
               " ('c1', 'a', 'administrative', 'claimant', 'second_instance'), ('c2', 'b', 'civil', 'na', 'retrial');");
  }
  ASSERT_TRUE(init_db(v.db_path, v.root).has_value());
  auto c = v.open();
  EXPECT_EQ(scalar(c, "SELECT trial_stage || '/' || client_party_role FROM cases WHERE id = 'c1'"),
            "second_instance/claimant");
  EXPECT_EQ(scalar(c, "SELECT trial_stage || '/' || client_party_role FROM cases WHERE id = 'c2'"), "retrial/");
}

TEST(ColumnMigrations, PresentColumnsAreKeptAndOnlyMissingOnesAdded) {
  Vault v;
  {
    auto c = v.open();
    exec_ok(c, kOldestSchema);
    // The INSERT names no semantic_summary, so the row takes 'kept' from the column default;
    // reading it back after the migration shows that the column was neither recreated nor reset.
    exec_ok(c, "ALTER TABLE documents ADD COLUMN semantic_summary TEXT DEFAULT 'kept';"
               "INSERT INTO cases (id, name) VALUES ('c', 'n');"
               "INSERT INTO documents (id, case_id, doc_title) VALUES ('d', 'c', 't');");
  }
  ASSERT_TRUE(init_db(v.db_path, v.root).has_value());
  auto c = v.open();
  const auto cols = column_names(c, "documents");
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "semantic_summary"), 1);
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "submitting_party"), 1);
  EXPECT_EQ(scalar(c, "SELECT semantic_summary FROM documents"), "kept");
}

TEST(ColumnMigrations, ColumnDeclaredInOtherLetterCaseCountsAsPresent) {
  // SQLite treats GROUP_NAME and group_name as one column; an exact-case test
  // would ALTER, fail on the duplicate and lock the database out for good.
  Vault v;
  {
    auto c = v.open();
    exec_ok(c, kOldestSchema);
    exec_ok(c, "ALTER TABLE cases ADD COLUMN GROUP_NAME TEXT NOT NULL DEFAULT 'g';"
               "ALTER TABLE pages ADD COLUMN Reading_Direction TEXT NOT NULL DEFAULT 'rtl';");
  }
  auto r = init_db(v.db_path, v.root);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  auto again = init_db(v.db_path, v.root);
  EXPECT_TRUE(again.has_value()) << again.error().text;
  auto c = v.open();
  // has_column compares whole names without regard to letter case: GROUP_NAME is found as
  // group_name, while reading_directio, one letter short, does not match.
  EXPECT_TRUE(has_column(column_names(c, "cases"), "group_name"));
  EXPECT_TRUE(has_column({"Reading_Direction"}, "reading_direction"));
  EXPECT_FALSE(has_column({"reading_directio"}, "reading_direction"));
}

TEST(ColumnMigrations, MissingTableEndsInitWithTheColumnText) {
  Vault v;
  {
    auto c = v.open();
    exec_ok(c, kOldestSchema);
    // cases is kept, so init_db still takes the file for an existing one, skips schema.sql and
    // does not create pages anew; adding the column then has no table to work on.
    exec_ok(c, "DROP TABLE pages;");
  }
  auto r = init_db(v.db_path, v.root);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("迁移 pages.reading_direction 列失败: ")) << r.error().text;
  EXPECT_NE(r.error().text.find("no such table"), std::string::npos) << r.error().text;
  // A path that failed stays unrecorded, so a later ensure_db_initialized does not skip it. The
  // steps completed before the failure are not rolled back.
  EXPECT_FALSE(is_recorded_initialized(v.db_path));
  auto c = v.open();
  // Steps 3 to 7 completed before the failure.
  EXPECT_EQ(column_names(c, "entities_persons").back(), "appellate_role");
}

TEST(ColumnMigrations, FailingAlterEndsTheStepWithTheColumnText) {
  km::test::TempDir dir;
  auto c = open_db(dir.path() / "p.db");
  ASSERT_TRUE(c.has_value());
  // A virtual table lists its columns but cannot be altered.
  exec_ok(*c, "CREATE VIRTUAL TABLE entities_persons USING fts5(name);");
  // migrate_person_columns is called directly, without init_db, so no other table is needed.
  // is_our_client is the first column it adds, and the step stops at the first ALTER that fails,
  // hence that name in the text.
  auto r = migrate_person_columns(*c);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("迁移 entities_persons.is_our_client 列失败: ")) << r.error().text;
}

// schema.sql and the migrations must describe the same columns and tables:
// a database built from the file and one grown from the oldest shape agree.
TEST(SchemaAgreement, SchemaFileMatchesWhatMigrationsAndBatchesAdd) {
  // Two routes to one schema: fresh has no database file yet, so init_db runs schema.sql; grown
  // already has cases, so the migrations and batches alone build it up from kOldestSchema.
  Vault fresh;
  Vault grown;
  ASSERT_TRUE(init_db(fresh.db_path, fresh.root).has_value());
  {
    auto c = grown.open();
    exec_ok(c, kOldestSchema);
  }
  ASSERT_TRUE(init_db(grown.db_path, grown.root).has_value());
  auto a = fresh.open();
  auto b = grown.open();
  // This third database keeps kOldestSchema untouched; its column names tell base columns from
  // those the migrations added.
  auto old_conn = open_db(":memory:");
  ASSERT_TRUE(old_conn.has_value());
  Connection& old = *old_conn;
  exec_ok(old, kOldestSchema);

  using Info = std::tuple<std::string, std::int64_t, std::string>;  // type, notnull, default
  auto infos = [](Connection& c, const std::string& table) {
    std::map<std::string, Info> out;
    auto st = c.prepare("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?1)");
    st->bind(1, table);
    while (st->step().value_or(false)) {
      out[st->text(0).value()] = {st->text(1).value(), st->int64(2).value(), st->text_or(3, "<none>")};
    }
    return out;
  };
  for (const std::string table : {"cases", "documents", "entities_persons", "pages", "raw_files"}) {
    const auto want = infos(a, table);
    const auto got = infos(b, table);
    std::set<std::string> oldest;
    for (const auto& n : column_names(old, table)) oldest.insert(n);
    for (const auto& [name, info] : got) {
      // Columns the migrations added must match the schema file exactly.
      auto it = want.find(name);
      ASSERT_NE(it, want.end()) << table << "." << name << " is missing from schema.sql";
      // For a base column only its presence is checked; type, NOT NULL and default are not
      // compared.
      if (oldest.contains(name)) continue;  // base columns, declared afresh by the file
      EXPECT_EQ(it->second, info) << table << "." << name;
    }
  }
  // The supplementary tables have the same statements in both places.
  auto sql_of = [](Connection& c) {
    std::map<std::string, std::string> out;
    // Automatic indexes for PRIMARY KEY and UNIQUE have NULL in sql, and text(1).value() below
    // needs a text. Names beginning with sqlite_ are SQLite's own.
    auto st = c.prepare("SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND sql IS NOT NULL");
    while (st->step().value_or(false)) out[st->text(0).value()] = st->text(1).value();
    return out;
  };
  const auto fresh_sql = sql_of(a);
  const auto grown_sql = sql_of(b);
  for (const char* t : {"case_anomalies", "idx_anomalies_case_status", "block_vectors", "idx_block_vectors_case_model",
                        "case_redaction_entries", "idx_redaction_case_enabled", "case_deliverables",
                        "idx_deliverables_case_kind", "case_groups", "page_block_translations", "idx_pbt_page_lang",
                        "case_ignored_files", "case_semantic_plans", "case_graphs"}) {
    // sqlite_master keeps the body of a CREATE statement as written, so this compares text: even a
    // difference in spacing between schema.sql and the batch fails the test.
    ASSERT_TRUE(grown_sql.contains(t)) << t;
    EXPECT_EQ(fresh_sql.at(t), grown_sql.at(t)) << t;
  }
}

TEST(SchemaAgreement, DeliverablesStatementAloneMatchesTheBatch) {
  km::test::TempDir dir;
  auto c = open_db(dir.path() / "d.db");
  ASSERT_TRUE(c.has_value());
  // The order is the point: the table is made by its own statement first, then the batch runs over
  // it. The single index counted below shows that the batch gets past the existing table and still
  // creates what belongs to it.
  exec_ok(*c, kDeliverablesTable);
  exec_ok(*c, kFirstSupplementaryBatch);  // finds the table present
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_deliverables_case_kind'"), "1");
  // The case store's statement is the batch's own, word for word: a column
  // changed in one place only would give two shapes of the same table.
  const std::string batch(kFirstSupplementaryBatch);
  // Trimming takes off the white space around the statement, so the search depends on its wording
  // and not on how the literal begins and ends.
  const std::string alone(km::text::trim(std::string_view(kDeliverablesTable)));
  EXPECT_NE(batch.find(alone), std::string::npos);
}

}  // namespace
}  // namespace km::db
