// The column lists of the five migrated tables and the step that adds them.
#include "db/core/migrations.h"

#include <fmt/format.h>

#include "util/text.h"

namespace km::db {

namespace {

// One column an older database may lack. `column` is what the table is searched for, so it must be
// the name that `statement` adds; otherwise the column would look absent on the next run and the
// ALTER would fail as a duplicate. The statement is a std::string because the document list
// formats some of its own.
struct ColumnAddition {
  const char* column;
  std::string statement;
  const char* backfill = nullptr;  // run only right after this ALTER succeeded
};

// Every CHECK and DEFAULT here must equal the column in schema.sql: a new
// database gets the column from there, an old one from here.
constexpr const char* kTrialStageBackfill =
    "UPDATE cases SET trial_stage = CASE "
    "WHEN practice_area = 'non_litigation' THEN 'non_litigation' "
    "WHEN client_side IN ('claimant', 'respondent') AND practice_area = 'administrative' THEN 'admin_review' "
    "WHEN client_side IN ('claimant', 'respondent') THEN 'arbitration' "
    "ELSE 'first_instance' END";

// Copies the side as it stands, with 'na' becoming the empty text: 'plaintiff' stays 'plaintiff'.
// The WHERE leaves a role that is already filled alone.
constexpr const char* kClientPartyRoleBackfill =
    "UPDATE cases SET client_party_role = CASE WHEN client_side = 'na' THEN '' ELSE client_side END "
    "WHERE client_party_role = ''";

// The order matters. The trial_stage backfill reads practice_area and client_side, and the
// client_party_role backfill reads client_side, so those columns must be added earlier in the
// list. A case that gets all of them in one run holds 'general' and 'na' by then, and so ends as
// 'first_instance' with an empty role. SQLite also demands a default other than NULL for a NOT
// NULL column added this way.
const std::vector<ColumnAddition>& case_columns() {
  static const std::vector<ColumnAddition> list = {
      {"mcp_redact", "ALTER TABLE cases ADD COLUMN mcp_redact INTEGER NOT NULL DEFAULT 0 CHECK (mcp_redact IN (0, 1))"},
      {"redaction_scanned_at", "ALTER TABLE cases ADD COLUMN redaction_scanned_at TEXT"},
      {"redaction_scanned_blocks", "ALTER TABLE cases ADD COLUMN redaction_scanned_blocks INTEGER NOT NULL DEFAULT 0"},
      {"practice_area",
       "ALTER TABLE cases ADD COLUMN practice_area TEXT NOT NULL DEFAULT 'general' CHECK (practice_area IN "
       "('general', 'civil', 'criminal', 'administrative', 'non_litigation'))"},
      {"source_dir", "ALTER TABLE cases ADD COLUMN source_dir TEXT"},
      {"filing_dir", "ALTER TABLE cases ADD COLUMN filing_dir TEXT"},
      {"local_mirror_dir", "ALTER TABLE cases ADD COLUMN local_mirror_dir TEXT"},
      {"mirror_synced_at", "ALTER TABLE cases ADD COLUMN mirror_synced_at TEXT"},
      {"client_side",
       "ALTER TABLE cases ADD COLUMN client_side TEXT NOT NULL DEFAULT 'na' CHECK (client_side IN ('na', "
       "'plaintiff', 'defendant', 'claimant', 'respondent', 'defender', 'victim_rep'))"},
      {"filing_profile", "ALTER TABLE cases ADD COLUMN filing_profile TEXT"},
      {"party_rules_version", "ALTER TABLE cases ADD COLUMN party_rules_version INTEGER NOT NULL DEFAULT 0"},
      {"group_name", "ALTER TABLE cases ADD COLUMN group_name TEXT NOT NULL DEFAULT ''"},
      {"trial_stage", "ALTER TABLE cases ADD COLUMN trial_stage TEXT NOT NULL DEFAULT 'first_instance'",
       kTrialStageBackfill},
      {"trial_stage_source", "ALTER TABLE cases ADD COLUMN trial_stage_source TEXT NOT NULL DEFAULT 'auto'"},
      {"case_number_source", "ALTER TABLE cases ADD COLUMN case_number_source TEXT NOT NULL DEFAULT 'auto'"},
      {"practice_area_source", "ALTER TABLE cases ADD COLUMN practice_area_source TEXT NOT NULL DEFAULT 'auto'"},
      {"client_party_role", "ALTER TABLE cases ADD COLUMN client_party_role TEXT NOT NULL DEFAULT ''",
       kClientPartyRoleBackfill},
      {"custom_hotwords_json", "ALTER TABLE cases ADD COLUMN custom_hotwords_json TEXT NOT NULL DEFAULT '[]'"},
  };
  return list;
}

const std::vector<ColumnAddition>& document_columns() {
  // Built once, on first use, since part of the list comes from a loop; later calls return the
  // same vector.
  static const std::vector<ColumnAddition> list = [] {
    std::vector<ColumnAddition> out;
    // These columns differ in name only. The names are string literals, so the pointers kept in
    // the list stay valid.
    for (const char* c :
         {"submitting_party", "party_reason", "material_role", "evidence_no", "bundle_parent", "pinned_folder_key",
          "semantic_summary", "proof_purpose", "semantic_group", "canonical_title", "parent_doc_id",
          "content_simhash", "semantic_rel_kind", "semantic_rel_target_id", "semantic_diff_note",
          "semantic_updated_at"}) {
      // There is no NOT NULL, so existing rows read as empty text but a later write may still
      // store NULL.
      out.push_back({c, fmt::format("ALTER TABLE documents ADD COLUMN {} TEXT DEFAULT ''", c)});
    }
    out.push_back({"semantic_order", "ALTER TABLE documents ADD COLUMN semantic_order INTEGER DEFAULT 0"});
    out.push_back(
        {"entity_scope_status", "ALTER TABLE documents ADD COLUMN entity_scope_status TEXT DEFAULT 'auto'"});
    out.push_back(
        {"pending_entity_count", "ALTER TABLE documents ADD COLUMN pending_entity_count INTEGER DEFAULT 0"});
    out.push_back(
        {"pending_entity_preview", "ALTER TABLE documents ADD COLUMN pending_entity_preview TEXT DEFAULT '[]'"});
    return out;
  }();
  return list;
}

// The two flags start at 0 for existing persons, while the two role columns have no default and
// read as NULL until something fills them.
const std::vector<ColumnAddition>& person_columns() {
  static const std::vector<ColumnAddition> list = {
      {"is_our_client",
       "ALTER TABLE entities_persons ADD COLUMN is_our_client INTEGER NOT NULL DEFAULT 0 CHECK (is_our_client IN (0, 1))"},
      {"role_locked",
       "ALTER TABLE entities_persons ADD COLUMN role_locked INTEGER NOT NULL DEFAULT 0 CHECK (role_locked IN (0, 1))"},
      {"counterclaim_role", "ALTER TABLE entities_persons ADD COLUMN counterclaim_role TEXT"},
      {"appellate_role", "ALTER TABLE entities_persons ADD COLUMN appellate_role TEXT"},
  };
  return list;
}

// Rows of older databases: a path the start-up repair has not yet pointed
// at the sources copy (one holding "sources/<case id>/") is the project file.
constexpr const char* kProjectPathBackfill =
    "UPDATE raw_files SET project_path = file_rel_path WHERE project_path IS NULL AND file_rel_path IS NOT NULL "
    "AND instr(replace(file_rel_path, '\\', '/'), 'sources/' || case_id || '/') = 0";

// With the backfill, "docs/a.pdf" is copied into project_path. For case c1, "sources\c1\a.pdf" is
// compared as "sources/c1/a.pdf", is found at position 1 and stays NULL.
const std::vector<ColumnAddition>& raw_file_columns() {
  static const std::vector<ColumnAddition> list = {
      {"project_path", "ALTER TABLE raw_files ADD COLUMN project_path TEXT", kProjectPathBackfill},
  };
  return list;
}

// Pages stored before this column existed all read as 'ltr'.
const std::vector<ColumnAddition>& page_columns() {
  static const std::vector<ColumnAddition> list = {
      {"reading_direction", "ALTER TABLE pages ADD COLUMN reading_direction TEXT NOT NULL DEFAULT 'ltr'"},
  };
  return list;
}

// Reads the table's columns once, then adds the absent ones in list order, stopping at the first
// ALTER that fails. No transaction is opened here. Columns found present are skipped, so a
// repeated run goes on where an earlier one stopped.
Result<void> migrate_table(Connection& conn, std::string_view table, const std::vector<ColumnAddition>& list) {
  // The table name is one of five constants above, never outside input.
  auto listing = conn.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!listing) return failf("读取 {} 表结构失败: {}", table, listing.error().text);
  // For a table that does not exist SQLite lists no columns, so the first ALTER is tried and its
  // error is what the caller gets.
  const auto present = collect_table_columns(*listing);
  for (const auto& add : list) {
    if (has_column(present, add.column)) continue;
    if (auto r = conn.exec(add.statement); !r) {
      return failf("迁移 {}.{} 列失败: {}", table, add.column, r.error().text);
    }
    // Reached only when the column was absent a moment ago, so a later run never overwrites values
    // changed since. The result is dropped: the migration goes on, and without a backfill the rows
    // hold the column's default.
    if (add.backfill) (void)conn.exec(add.backfill);
  }
  return {};
}

}  // namespace

std::vector<std::string> collect_table_columns(Statement& listing) {
  std::vector<std::string> out;
  while (true) {
    auto row = listing.step();
    // A step that fails ends the list just as the last row does. If a column is missed that way,
    // migrate_table tries to add it and SQLite refuses the duplicate, so the failure shows there.
    if (!row || !*row) break;
    // Column 1 of a table_info row, counted from 0, is the column's name.
    if (auto name = listing.text(1)) out.push_back(std::move(*name));
  }
  return out;
}

bool has_column(const std::vector<std::string>& columns, std::string_view name) {
  for (const auto& c : columns) {
    // SQLite treats column names without regard to ASCII case, so "Source_Dir" must count as
    // source_dir; an exact comparison would lead to an ALTER that fails.
    if (text::iequals_ascii(c, name)) return true;
  }
  return false;
}

// Each of these functions ties one table to its own list. No backfill reads another table, so they
// do not depend on the order in which they are called.
Result<void> migrate_case_columns(Connection& conn) { return migrate_table(conn, "cases", case_columns()); }
Result<void> migrate_document_columns(Connection& conn) {
  return migrate_table(conn, "documents", document_columns());
}
Result<void> migrate_person_columns(Connection& conn) {
  return migrate_table(conn, "entities_persons", person_columns());
}
Result<void> migrate_page_columns(Connection& conn) { return migrate_table(conn, "pages", page_columns()); }
Result<void> migrate_raw_file_columns(Connection& conn) {
  return migrate_table(conn, "raw_files", raw_file_columns());
}

}  // namespace km::db
