// The case operations: each checks its values, opens one connection, runs its
// statements (all values bound) and reads the case back through the shared
// case query.
#include "db/cases/cases.h"

#include <set>
#include <utility>

#include "db/cases/case_vocabulary.h"
#include "db/core/connection.h"
#include "db/core/summary_queries.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/text.h"

namespace km::db {

namespace {

std::optional<std::string_view> view_of(const OptText& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

// The trimmed text, or none when absent or blank.
OptText trimmed_or_none(const OptText& v) {
  if (!v) return std::nullopt;
  std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The role a create or stage change stores before the client side is known:
// none in a non-litigation case, and "na" means none.
std::string initial_role(const OptText& sent, std::string_view practice_area) {
  if (practice_area == kPracticeNonLitigation || !sent) return {};
  std::string_view t = text::trim(*sent);
  if (t == kClientSideNa) return {};
  return std::string(t);
}

// Role and side as a new classification stores them: with no role, the role
// becomes the client side (or stays empty for "na").
struct RoleAndSide {
  std::string role;
  std::string side;
};
Result<RoleAndSide> fresh_role_and_side(const OptText& sent_role, const OptText& sent_side,
                                        std::string_view practice_area) {
  RoleAndSide out;
  out.role = initial_role(sent_role, practice_area);
  auto side = normalize_client_party_role(out.role, view_of(sent_side), practice_area);
  if (!side) return std::unexpected(side.error());
  out.side = std::string(*side);
  if (out.role.empty() && out.side != kClientSideNa) out.role = out.side;
  return out;
}

std::string case_missing(std::string_view case_id) { return "案件不存在: " + std::string(case_id); }

// ---- the steps of update_case

// The stored classification an update's new values are compared with.
struct StoredClassification {
  std::string area;
  std::string area_source;
  OptText number;
  std::string number_source;
};

// Returns the case's stored practice area and case number with their
// sources, or "案件不存在" when there is no such case.
Result<StoredClassification> read_stored_classification(Connection& conn, std::string_view case_id) {
  auto st = conn.prepare(
      "SELECT COALESCE(practice_area, 'general'), COALESCE(practice_area_source, 'auto'), case_number, "
      "COALESCE(case_number_source, 'auto') FROM cases WHERE id = ?1");
  if (!st) return fail(case_missing(case_id));
  st->bind(1, case_id);
  auto row = st->step();
  if (!row || !*row) return fail(case_missing(case_id));
  auto a = st->text(0);
  auto as = st->text(1);
  auto n = st->opt_text(2);
  auto ns = st->text(3);
  if (!a || !as || !n || !ns) return fail(case_missing(case_id));
  return StoredClassification{std::move(*a), std::move(*as), std::move(*n), std::move(*ns)};
}

// A case number the user leaves as it was keeps its source (a number found
// automatically stays "auto"); a new one is the user's; none is "auto".
std::string updated_number_source(const OptText& case_number, const StoredClassification& stored) {
  if (!case_number) return std::string(kSourceAuto);
  const std::string_view stored_trimmed = stored.number ? text::trim(*stored.number) : std::string_view();
  return (!stored_trimmed.empty() && stored_trimmed == *case_number) ? stored.number_source
                                                                     : std::string(kSourceManual);
}

// "general" is the default area, so its source is always "auto"; an area the
// update did not send or did not change keeps its source.
std::string updated_area_source(std::string_view area, const OptText& sent_area, const StoredClassification& stored) {
  if (area == kPracticeGeneral) return std::string(kSourceAuto);
  if (!sent_area || area == stored.area) return stored.area_source;
  return std::string(kSourceManual);
}

// The columns an update writes only when given: none means "leave as stored".
struct KeptOrChanged {
  OptText stage;
  OptText stage_source;
  OptText role;
  OptText side;
  OptText filing;
};

// Returns the stage, role, side and filing profile an update stores, each
// none when none of its inputs was sent; a non-litigation case has no stage,
// role or side of its own. Fails with the vocabulary's text for a value it
// does not know.
Result<KeptOrChanged> kept_or_changed_columns(const CaseFields& f, std::string_view area) {
  const bool non_litigation = area == kPracticeNonLitigation;
  KeptOrChanged out;
  if (f.trial_stage) {
    auto s = normalize_trial_stage(view_of(f.trial_stage), area);
    if (!s) return std::unexpected(s.error());
    out.stage = std::string(*s);
  } else if (non_litigation) {
    out.stage = std::string(kStageNonLitigation);
  }
  if (f.trial_stage_source) out.stage_source = std::string(normalize_value_source(view_of(f.trial_stage_source)));

  if (non_litigation) {
    out.role = std::string();
  } else if (f.client_party_role) {
    std::string_view t = text::trim(*f.client_party_role);
    out.role = t == kClientSideNa ? std::string() : std::string(t);
  }

  if (non_litigation) {
    out.side = std::string(kClientSideNa);
  } else if (out.role) {
    auto s = normalize_client_party_role(*out.role, view_of(f.client_side), area);
    if (!s) return std::unexpected(s.error());
    out.side = std::string(*s);
  } else if (f.client_side) {
    auto s = normalize_client_side(view_of(f.client_side));
    if (!s) return std::unexpected(s.error());
    out.side = std::string(*s);
  }

  out.filing = trimmed_or_none(f.filing_profile);
  if (!out.filing && out.stage) {
    if (auto derived = filing_profile_for_stage(*out.stage)) out.filing = std::string(*derived);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading cases.

Result<CaseSummary> read_case_summary(Connection& conn, std::string_view case_id) {
  auto c = query_case_summary(conn, case_id);
  if (!c) return std::unexpected(c.error());
  if (!*c) return fail(kNoRowsText);
  return std::move(**c);
}

Result<std::vector<CaseSummary>> list_cases(const std::filesystem::path& db_path) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  return query_case_summaries(*conn);
}

// ---------------------------------------------------------------------------
// Changing cases.

Result<CaseSummary> create_case(const std::filesystem::path& db_path, const CaseFields& f) {
  auto level = check_security_level(f.security_level);
  if (!level) return std::unexpected(level.error());
  auto area = normalize_practice_area(view_of(f.practice_area));
  if (!area) return std::unexpected(area.error());
  auto stage = normalize_trial_stage(view_of(f.trial_stage), *area);
  if (!stage) return std::unexpected(stage.error());
  const std::string_view stage_source = normalize_value_source(view_of(f.trial_stage_source));
  auto rs = fresh_role_and_side(f.client_party_role, f.client_side, *area);
  if (!rs) return std::unexpected(rs.error());
  OptText filing = trimmed_or_none(f.filing_profile);
  if (!filing) {
    if (auto derived = filing_profile_for_stage(*stage)) filing = std::string(*derived);
  }
  const std::string name = text::trim_copy(f.name);
  if (name.empty()) return fail("案件名称不能为空");

  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());

  const std::string id = crypto::new_row_id("case_");
  const bool mcp_enabled = *level != kSecurityLocalOnly;
  const OptText case_number = trimmed_or_none(f.case_number);
  const std::string_view number_source = case_number ? kSourceManual : kSourceAuto;
  const std::string_view area_source = *area == kPracticeGeneral ? kSourceAuto : kSourceManual;

  auto inserted = conn->execute(
      "INSERT INTO cases (id, name, case_number, case_number_source, practice_area, practice_area_source, "
      "trial_stage, trial_stage_source, client_side, client_party_role, filing_profile, security_level, "
      "mcp_enabled) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      id, name, case_number, number_source, *area, area_source, *stage, stage_source, rs->side, rs->role, filing,
      f.security_level, mcp_enabled);
  if (!inserted) return failf("创建案件失败: {}", inserted.error().text);
  return read_case_summary(*conn, id);
}

Result<CaseSummary> update_case(const std::filesystem::path& db_path, std::string_view case_id,
                                const CaseFields& f) {
  auto level = check_security_level(f.security_level);
  if (!level) return std::unexpected(level.error());
  const std::string name = text::trim_copy(f.name);
  if (name.empty()) return fail("案件名称不能为空");

  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  // BEGIN IMMEDIATE: what is read below cannot be changed by another writer
  // before this change commits.
  auto txn = Transaction::begin(*conn);
  if (!txn) return std::unexpected(txn.error());

  auto stored = read_stored_classification(*conn, case_id);
  if (!stored) return std::unexpected(stored.error());
  const OptText sent_area = f.practice_area;
  auto area =
      normalize_practice_area(sent_area ? view_of(sent_area) : std::optional<std::string_view>(stored->area));
  if (!area) return std::unexpected(area.error());
  const OptText case_number = trimmed_or_none(f.case_number);
  const std::string number_source = updated_number_source(case_number, *stored);
  const std::string area_source = updated_area_source(*area, sent_area, *stored);
  auto kept = kept_or_changed_columns(f, *area);
  if (!kept) return std::unexpected(kept.error());

  // A case kept on this machine is never left open to external clients.
  const std::string sql = std::string(
                              "UPDATE cases SET name = ?1, case_number = ?2, case_number_source = ?3, "
                              "security_level = ?4, practice_area = ?5, practice_area_source = ?6, "
                              "trial_stage = COALESCE(?7, trial_stage), "
                              "trial_stage_source = COALESCE(?8, trial_stage_source), "
                              "client_side = COALESCE(?9, client_side), "
                              "client_party_role = COALESCE(?10, client_party_role), "
                              "filing_profile = COALESCE(?11, filing_profile)") +
                          (*level == kSecurityLocalOnly ? ", mcp_enabled = 0" : "") +
                          ", updated_at = CURRENT_TIMESTAMP WHERE id = ?12";
  auto changed = conn->execute(sql, name, case_number, number_source, f.security_level, *area, area_source,
                               kept->stage, kept->stage_source, kept->side, kept->role, kept->filing, case_id);
  if (!changed) return failf("更新案件失败: {}", changed.error().text);
  if (*changed == 0) return fail(case_missing(case_id));
  if (auto c = txn->commit(); !c) return failf("更新案件失败: {}", c.error().text);
  return read_case_summary(*conn, case_id);
}

Result<CaseSummary> update_case_trial_stage(const std::filesystem::path& db_path, std::string_view case_id,
                                            const TrialStageFields& f) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  // The stage depends on the stored practice area: read and write together.
  auto txn = Transaction::begin(*conn);
  if (!txn) return std::unexpected(txn.error());

  std::string stored_area;
  {
    auto st = conn->prepare("SELECT COALESCE(practice_area, 'general') FROM cases WHERE id = ?1");
    if (!st) return fail(case_missing(case_id));
    st->bind(1, case_id);
    auto row = st->step();
    if (!row || !*row) return fail(case_missing(case_id));
    auto a = st->text(0);
    if (!a) return fail(case_missing(case_id));
    stored_area = std::move(*a);
  }
  auto area = normalize_practice_area(std::string_view(stored_area));
  if (!area) return std::unexpected(area.error());
  auto stage = normalize_trial_stage(view_of(f.trial_stage), *area);
  if (!stage) return std::unexpected(stage.error());
  const std::string_view stage_source = normalize_value_source(view_of(f.trial_stage_source));
  auto rs = fresh_role_and_side(f.client_party_role, f.client_side, *area);
  if (!rs) return std::unexpected(rs.error());
  std::optional<std::string_view> filing = filing_profile_for_stage(*stage);

  // Leaving an arbitration stage turns an arbitration filing scheme into the
  // civil one; a derived profile always wins.
  auto changed = conn->execute(
      "UPDATE cases SET trial_stage = ?1, trial_stage_source = ?2, client_side = ?3, client_party_role = ?4, "
      "filing_profile = CASE WHEN ?5 IS NOT NULL THEN ?5 "
      "WHEN filing_profile IN ('labor_arbitration', 'arbitration') "
      "AND ?1 NOT IN ('labor_arbitration', 'arbitration') THEN 'civil' "
      "ELSE filing_profile END, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = ?6",
      *stage, stage_source, rs->side, rs->role, filing, case_id);
  if (!changed) return failf("更新案件审级失败: {}", changed.error().text);
  if (auto c = txn->commit(); !c) return failf("更新案件审级失败: {}", c.error().text);
  return read_case_summary(*conn, case_id);
}

Result<void> delete_case(const std::filesystem::path& db_path, std::string_view case_id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto deleted = conn->execute("DELETE FROM cases WHERE id = ?1", case_id);
  if (!deleted) return failf("删除案件失败: {}", deleted.error().text);
  if (*deleted == 0) return fail(case_missing(case_id));
  return {};
}

// ---------------------------------------------------------------------------
// MCP switches.

Result<bool> set_case_mcp_enabled(const std::filesystem::path& db_path, std::string_view case_id, bool enabled) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  // One statement, so a level changed by another writer is seen too.
  auto changed = conn->execute(
      "UPDATE cases SET mcp_enabled = ?1, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ?2 AND (?1 = 0 OR security_level IS NOT 'local_only')",
      enabled, case_id);
  if (!changed) return std::unexpected(changed.error());
  if (*changed > 0) return enabled;
  if (enabled && get_case_security_level(db_path, case_id) == std::optional<std::string>(kSecurityLocalOnly)) {
    return fail(kLocalOnlyMcpRefusal);
  }
  return fail(case_missing(case_id));
}

Result<bool> set_case_mcp_redact(const std::filesystem::path& db_path, std::string_view case_id, bool enabled) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto changed =
      conn->execute("UPDATE cases SET mcp_redact = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2", enabled, case_id);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return fail(case_missing(case_id));
  return enabled;
}

// ---------------------------------------------------------------------------
// Small reads.

std::optional<std::string> get_case_security_level(const std::filesystem::path& db_path, std::string_view case_id) {
  auto conn = open_db(db_path);
  if (!conn) return std::nullopt;
  auto st = conn->prepare("SELECT security_level FROM cases WHERE id = ?1");
  if (!st) return std::nullopt;
  st->bind(1, case_id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto level = st->text(0);
  if (!level) return std::nullopt;
  return std::move(*level);
}

bool party_rules_status(const std::filesystem::path& db_path, std::string_view case_id) {
  auto conn = open_db(db_path);
  if (!conn) return false;
  {
    auto st = conn->prepare("SELECT COALESCE(party_rules_version, 0) FROM cases WHERE id = ?1");
    if (st) {
      st->bind(1, case_id);
      auto row = st->step();
      if (row && *row) {
        auto version = st->int64(0);
        if (version && *version >= kCurrentPartyRulesVersion) return false;
      }
    }
  }
  auto st = conn->prepare("SELECT COUNT(*) FROM documents WHERE case_id = ?1");
  if (!st) return false;
  st->bind(1, case_id);
  auto row = st->step();
  if (!row || !*row) return false;
  auto count = st->int64(0);
  return count && *count > 0;
}

bool documents_awaiting_extraction(const std::filesystem::path& db_path, std::string_view case_id) {
  auto conn = open_db(db_path);
  if (!conn) return false;
  // The extraction's own rule for a document it has never read; the marker
  // is looked at first, so a case whose documents all carry one costs one
  // index probe each.
  const std::string without_facts =
      "NOT EXISTS (SELECT 1 FROM entities_events e WHERE e.doc_id = d.id) "
      "AND NOT EXISTS (SELECT 1 FROM entities_finance f WHERE f.doc_id = d.id) "
      "AND NOT EXISTS (SELECT 1 FROM entities_stamps s WHERE s.doc_id = d.id)";
  const std::string marked =
      "SELECT EXISTS (SELECT 1 FROM documents d WHERE d.case_id = ?1 "
      "AND NOT EXISTS (SELECT 1 FROM rules_extracted_documents m WHERE m.doc_id = d.id) AND " + without_facts + ")";
  const std::string unmarked =
      "SELECT EXISTS (SELECT 1 FROM documents d WHERE d.case_id = ?1 AND " + without_facts + ")";
  auto st = conn->prepare(marked);
  // The marker table is the extraction's: a database no extraction has
  // finished in yet does not have it.
  if (!st) st = conn->prepare(unmarked);
  if (!st) return false;
  st->bind(1, case_id);
  auto row = st->step();
  if (!row || !*row) return false;
  auto found = st->int64(0);
  return found && *found != 0;
}

// ---------------------------------------------------------------------------
// Custom hotwords.

std::vector<std::string> clean_hotwords(std::span<const std::string> words, std::size_t limit) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;  // ASCII-lower-cased
  for (const std::string& word : words) {
    if (out.size() >= limit) break;
    std::string_view t = text::trim(word);
    if (t.empty() || text::scalar_count(t) > kMaxHotwordChars) continue;
    if (!seen.insert(text::ascii_lower(t)).second) continue;
    out.emplace_back(t);
  }
  return out;
}

Result<std::vector<std::string>> get_case_custom_hotwords(const std::filesystem::path& db_path,
                                                          std::string_view case_id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->prepare("SELECT custom_hotwords_json FROM cases WHERE id = ?1");
  if (!st) return std::vector<std::string>{};
  st->bind(1, case_id);
  auto row = st->step();
  if (!row || !*row) return std::vector<std::string>{};
  auto stored = st->text(0);
  if (!stored) return std::vector<std::string>{};
  const std::vector<std::string> words = parse_string_list(*stored);
  return clean_hotwords(words, words.size());
}

Result<std::vector<std::string>> save_case_custom_hotwords(const std::filesystem::path& db_path,
                                                           std::string_view case_id,
                                                           std::span<const std::string> hotwords) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  std::vector<std::string> cleaned = clean_hotwords(hotwords, kMaxCustomHotwords);
  std::string stored = dump_compact(Json(cleaned));
  if (stored.empty()) stored = "[]";
  auto changed = conn->execute(
      "UPDATE cases SET custom_hotwords_json = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2", stored, case_id);
  if (!changed) return failf("保存案件自定义热词失败: {}", changed.error().text);
  return cleaned;
}

}  // namespace km::db
