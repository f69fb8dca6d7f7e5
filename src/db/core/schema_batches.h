// The supplementary batches: tables that older schema files lacked,
// added by init_db to a database that misses any of them. Every statement is
// CREATE ... IF NOT EXISTS, so a batch may run on a database that holds some
// of its objects. The same statements stand in schema.sql; a test checks that
// both give the same tables.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "db/core/sqlite.h"

namespace km::db {

// The case_deliverables table alone, without its index: the case store runs
// it before it uses the table, and the first batch holds the same text, so
// the two can never give two shapes of the table.
inline constexpr std::string_view kDeliverablesTable = R"sql(
CREATE TABLE IF NOT EXISTS case_deliverables (
  id TEXT PRIMARY KEY,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  doc_kind TEXT NOT NULL CHECK (doc_kind IN ('complaint', 'defense', 'evidence_catalog', 'cross_exam', 'attorney_opinion', 'trial_outline', 'lawyer_letter', 'legal_opinion')),
  title TEXT NOT NULL,
  stance TEXT NOT NULL DEFAULT 'plaintiff',
  client_party TEXT,
  opposing_party TEXT,
  court_stage TEXT NOT NULL DEFAULT 'first_instance',
  strategy_note TEXT,
  outline_json TEXT,
  content_markdown TEXT NOT NULL DEFAULT '',
  table_rows_json TEXT,
  lint_json TEXT,
  status TEXT NOT NULL DEFAULT 'outline' CHECK (status IN ('outline', 'draft', 'final')),
  model_id TEXT,
  total_tokens INTEGER DEFAULT 0,
  version_no INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
)sql";

namespace internal {

// The first batch around the case_deliverables statement.
inline constexpr std::string_view kFirstBatchHead = R"sql(
CREATE TABLE IF NOT EXISTS case_anomalies (
  id TEXT PRIMARY KEY,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  anomaly_type TEXT NOT NULL CHECK (anomaly_type IN ('amount_mismatch', 'date_conflict', 'party_or_stamp_mismatch', 'evidence_gap', 'factual_contradiction', 'procedural_risk')),
  severity TEXT NOT NULL DEFAULT 'medium' CHECK (severity IN ('high', 'medium', 'low')),
  title TEXT NOT NULL,
  description TEXT NOT NULL,
  evidence_refs_json TEXT NOT NULL DEFAULT '[]',
  detection_mode TEXT NOT NULL DEFAULT 'rules' CHECK (detection_mode IN ('rules', 'llm')),
  status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'confirmed', 'dismissed')),
  lawyer_note TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_anomalies_case_status ON case_anomalies (case_id, status, severity);

CREATE TABLE IF NOT EXISTS block_vectors (
  block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  model_id TEXT NOT NULL,
  dimensions INTEGER NOT NULL,
  vector_blob BLOB NOT NULL,
  content_hash TEXT NOT NULL,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (block_id, model_id)
);
CREATE INDEX IF NOT EXISTS idx_block_vectors_case_model ON block_vectors (case_id, model_id);

CREATE TABLE IF NOT EXISTS case_redaction_entries (
  id TEXT PRIMARY KEY,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  category TEXT NOT NULL CHECK (category IN ('person', 'org', 'authority', 'id_number', 'phone', 'bank_account', 'case_number', 'address', 'account_id', 'custom')),
  original_text TEXT NOT NULL,
  aliases_json TEXT NOT NULL DEFAULT '[]',
  token TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  source TEXT NOT NULL DEFAULT 'auto' CHECK (source IN ('auto', 'manual')),
  hit_count INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (case_id, token)
);
CREATE INDEX IF NOT EXISTS idx_redaction_case_enabled ON case_redaction_entries (case_id, enabled, category);
)sql";
inline constexpr std::string_view kFirstBatchTail = R"sql(CREATE INDEX IF NOT EXISTS idx_deliverables_case_kind ON case_deliverables (case_id, doc_kind, updated_at DESC);
)sql";

// The characters of `Parts` one after the other, NUL-terminated.
template <const std::string_view&... Parts>
inline constexpr auto kJoined = [] {
  std::array<char, (Parts.size() + ... + 1)> out{};
  std::size_t at = 0;
  ((std::copy(Parts.begin(), Parts.end(), out.begin() + at), at += Parts.size()), ...);
  return out;
}();

inline constexpr auto& kFirstBatchText = kJoined<kFirstBatchHead, kDeliverablesTable, kFirstBatchTail>;

}  // namespace internal

// case_anomalies, block_vectors, case_redaction_entries, case_deliverables
// (the case store runs the case_deliverables statement alone before it uses
// the table: kDeliverablesTable).
inline constexpr std::string_view kFirstSupplementaryBatch{internal::kFirstBatchText.data(),
                                                         internal::kFirstBatchText.size() - 1};

// case_groups, page_block_translations, case_ignored_files.
inline constexpr const char* kSecondSupplementaryBatch = R"sql(
CREATE TABLE IF NOT EXISTS case_groups (
  name TEXT PRIMARY KEY,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS page_block_translations (
  block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  target_lang TEXT NOT NULL CHECK (target_lang IN ('zh', 'ja', 'en')),
  source_hash TEXT NOT NULL,
  translated_markdown TEXT NOT NULL,
  model_used TEXT,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (block_id, target_lang)
);
CREATE INDEX IF NOT EXISTS idx_pbt_page_lang ON page_block_translations (page_id, target_lang);

CREATE TABLE IF NOT EXISTS case_ignored_files (
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  file_hash TEXT NOT NULL,
  file_name TEXT NOT NULL,
  file_path TEXT NOT NULL DEFAULT '',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (case_id, file_hash)
);
)sql";

// case_semantic_plans (used only by the case-processing scripts).
inline constexpr const char* kThirdSupplementaryBatch = R"sql(
CREATE TABLE IF NOT EXISTS case_semantic_plans (
  case_id TEXT PRIMARY KEY REFERENCES cases(id) ON DELETE CASCADE,
  instruction TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT 'rules',
  custom_folders_json TEXT NOT NULL DEFAULT '[]',
  plan_json TEXT NOT NULL DEFAULT '{}',
  total_tokens INTEGER NOT NULL DEFAULT 0,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
)sql";

// case_graphs (written by the graph script, read by the case profile).
inline constexpr const char* kFourthSupplementaryBatch = R"sql(
CREATE TABLE IF NOT EXISTS case_graphs (
  case_id TEXT PRIMARY KEY REFERENCES cases(id) ON DELETE CASCADE,
  graph_json TEXT NOT NULL DEFAULT '{}',
  data_fingerprint TEXT NOT NULL DEFAULT '',
  model_id TEXT,
  total_tokens INTEGER NOT NULL DEFAULT 0,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
)sql";


// Returns the names of a prepared "SELECT name FROM sqlite_master WHERE
// type='table'". Unreadable rows are skipped; a stepping failure ends the
// collection early without an error.
std::set<std::string> collect_table_names(Statement& query);

}  // namespace km::db
