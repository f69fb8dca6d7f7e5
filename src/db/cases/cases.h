// The case store: listing, creating, editing and deleting cases, their MCP
// switches, their custom hotwords and the party-rules check. Every operation
// opens its own connection for one call (the side processes write the same
// file) and answers a changed case as a CaseSummary read back through the
// shared case query. Classification values are checked by case_vocabulary.h
// before the database is opened; a refused value changes nothing.
//
//   db::CaseFields f{.name = "张三诉李四", .security_level = "byok"};
//   auto created = db::create_case(db_path, f);      // CaseSummary or text
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/records.h"
#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// The party-extraction rules version this store treats as current; the
// party refresh job stamps cases with it. Must match the scripts' rule set.
inline constexpr std::int64_t kCurrentPartyRulesVersion = 13;

// Limits of a case's custom hotword list (characters are Unicode scalars);
// the court mode's hotword editor shows the same limits.
inline constexpr std::size_t kMaxHotwordChars = 48;
inline constexpr std::size_t kMaxCustomHotwords = 120;

// The text the single-case read answers when its row has gone.
inline constexpr const char* kNoRowsText = "Query returned no rows";

// What the case dialogs send for a case, as received (absent keys and nulls
// are none). The store trims and checks every value itself.
struct CaseFields {
  std::string name;
  OptText case_number;
  std::string security_level;
  OptText practice_area;
  OptText client_side;
  OptText filing_profile;
  OptText trial_stage;
  OptText trial_stage_source;
  OptText client_party_role;
};

// What a trial-stage change sends.
struct TrialStageFields {
  OptText trial_stage;
  OptText trial_stage_source;
  OptText client_party_role;
  OptText client_side;
};

// --- Reading cases ---------------------------------------------------------

// Returns the case `case_id` on the caller's connection; fails with the
// database's message, or "Query returned no rows" when there is no such case.
[[nodiscard]] Result<CaseSummary> read_case_summary(Connection& conn, std::string_view case_id);

// Returns every case, newest first (ties by id); fails with the open text or
// the database's message.
[[nodiscard]] Result<std::vector<CaseSummary>> list_cases(const std::filesystem::path& db_path);

// --- Changing cases --------------------------------------------------------

// Returns the new case. Fails with a vocabulary refusal, "案件名称不能为空",
// the open text, "创建案件失败: {e}", or the read-back's text.
[[nodiscard]] Result<CaseSummary> create_case(const std::filesystem::path& db_path, const CaseFields& fields);

// Returns the edited case; values not sent keep what is stored. Reads and
// writes in one immediate transaction, so a side process's change cannot slip
// in between. Fails with the security-level or name refusal, the open text,
// "案件不存在: {id}", a vocabulary refusal, "更新案件失败: {e}", or the
// read-back's text.
[[nodiscard]] Result<CaseSummary> update_case(const std::filesystem::path& db_path, std::string_view case_id,
                                              const CaseFields& fields);

// Returns the case with its trial stage, stage source, client side and role
// set afresh (absent values give the defaults). Fails with the open text,
// "案件不存在: {id}", a vocabulary refusal, "更新案件审级失败: {e}", or the
// read-back's text.
[[nodiscard]] Result<CaseSummary> update_case_trial_stage(const std::filesystem::path& db_path,
                                                          std::string_view case_id,
                                                          const TrialStageFields& fields);

// Deletes the case and, by cascade, every row of it; its folders stay.
// Fails with the open text, "删除案件失败: {e}" or "案件不存在: {id}".
[[nodiscard]] Result<void> delete_case(const std::filesystem::path& db_path, std::string_view case_id);

// --- MCP switches ----------------------------------------------------------

// The refusal when external access is switched on for a case kept on this
// machine; the case list shows it under the switch.
inline constexpr const char* kLocalOnlyMcpRefusal = "保密级别为“仅本机”(local_only)的案件不能开放 MCP 外部访问";

// Returns the flag written. Fails with the open text, the database's message,
// "案件不存在: {id}", or, when switching a "local_only" case on, the refusal
// above (nothing is written).
[[nodiscard]] Result<bool> set_case_mcp_enabled(const std::filesystem::path& db_path, std::string_view case_id,
                                                bool enabled);
// Returns the flag written. Fails with the open text, the database's message
// or "案件不存在: {id}".
[[nodiscard]] Result<bool> set_case_mcp_redact(const std::filesystem::path& db_path, std::string_view case_id,
                                               bool enabled);

// --- Small reads for other subsystems --------------------------------------

// Returns the case's stored security level; none for every failure.
std::optional<std::string> get_case_security_level(const std::filesystem::path& db_path,
                                                   std::string_view case_id);

// Returns true when the case's persons should be extracted again: its party
// rules are older than the current ones and it has documents. False for
// every failure.
bool party_rules_status(const std::filesystem::path& db_path, std::string_view case_id);

// Returns true when a document of the case was stored but its facts were
// never read: no rules-extraction marker and no fact from elsewhere (an
// import whose extract never ran or never committed). When no extraction has
// ever made the marker table, every document without facts counts. False
// for every failure.
bool documents_awaiting_extraction(const std::filesystem::path& db_path, std::string_view case_id);

// --- Custom hotwords ---------------------------------------------------------

// Returns `words` trimmed, without blank ones, ones longer than 48
// characters and repeats (ASCII letters compared without case), first kept,
// at most `limit` of them.
std::vector<std::string> clean_hotwords(std::span<const std::string> words, std::size_t limit);

// Returns the case's cleaned custom hotwords; an unknown case or a stored
// value that is not a JSON array of strings gives []. Fails only with the
// open text.
[[nodiscard]] Result<std::vector<std::string>> get_case_custom_hotwords(const std::filesystem::path& db_path,
                                                                        std::string_view case_id);

// Stores the first 120 cleaned hotwords and returns them. An unknown case
// changes nothing and still succeeds. Fails with the open text or
// "保存案件自定义热词失败: {e}".
[[nodiscard]] Result<std::vector<std::string>> save_case_custom_hotwords(const std::filesystem::path& db_path,
                                                                         std::string_view case_id,
                                                                         std::span<const std::string> hotwords);

}  // namespace km::db
