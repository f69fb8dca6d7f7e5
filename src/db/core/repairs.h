// Data repairs, the last stage of init_db: stored rows brought into the form
// the rest of the system expects (raw files and page images moved inside the
// vault, party columns cleaned, seal-edge checks ignored, filing folders
// detected). Each repair selects only rows that still need it, so running the
// stage again changes nothing it already repaired. Nothing here fails init_db:
// a row that cannot be repaired stays as it was and is tried next time.
#pragma once

#include <filesystem>
#include <string_view>

#include "db/core/sqlite.h"

namespace km::db {

// The note an automatically ignored seal-edge check receives; the front end
// shows it as the check's note.
inline constexpr std::string_view kSealEdgeIgnoreNote =
    "系统自动忽略：骑缝章/边缘残章正常跨页切分，未遮挡正文";

// Runs the five repairs in order. The first two run only when `vault_root`
// can be canonicalised. Never fails.
void run_data_repairs(Connection& conn, const std::filesystem::path& db_path,
                      const std::filesystem::path& vault_root);

// A raw file stored outside the vault gets a verified copy in the "sources"
// folder beside the database, under its case id and the first 12 digits of
// its hash, and its row points to that copy.
void repair_raw_file_paths(Connection& conn, const std::filesystem::path& db_path,
                           const std::filesystem::path& vault_root,
                           const std::filesystem::path& canonical_vault);

// A page of an image file whose image is missing or outside the vault gets a
// copy of the source image in "_pages" beside its document's transcript, or
// points to the source image itself.
void repair_page_image_paths(Connection& conn, const std::filesystem::path& vault_root,
                             const std::filesystem::path& canonical_vault);

// Three clean-ups of the party attribution columns of `documents`.
void repair_document_party_fields(Connection& conn);

// Pending checks that only doubt a seal cut at the page edge become "ignored".
void auto_ignore_seal_edge_checks(Connection& conn);

// Cases with a project folder and no filing folder get one detected.
void backfill_filing_dirs(Connection& conn);

// Returns whether `text` states that something overlaps the text, after
// every negated overlap phrase ("未遮挡", …) has been removed from it.
bool has_overlap_wording(std::string_view text);

// Returns whether a "low_confidence" check text only doubts seal edges: at
// least one clause carries a doubt marker and every such clause names a seal
// edge, names no signature and states no overlap.
bool is_seal_edge_only_doubt(std::string_view text);

}  // namespace km::db
