// Small probes of case folders on disk that the data repairs and the folder
// code share: whether a path is an online-only cloud placeholder, which
// source file an engine run folder was made from, and the detection of a
// case's filing folder by its marker file. They read names, attributes and
// small marker files only and never fail.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/core/sqlite.h"

namespace km::db {

// The marker file of a filing folder; written by the filing scripts.
inline constexpr std::string_view kFilingMarkerName = ".legal-case.json";
// A filing folder made by this program ends with this name.
inline constexpr std::string_view kFilingFolderSuffix = "_kESTRELmOUND";
// The engine run report beside a transcript; written by the engine scripts.
inline constexpr std::string_view kRunReportName = "qa_report.json";

// Returns the name an iCloud stub stands for (".report.pdf.icloud" ->
// "report.pdf"), or none when `file_name` is not a stub.
std::optional<std::string> icloud_placeholder_target_name(std::string_view file_name);

// Returns whether `path` stands for an online-only cloud file: an iCloud stub
// name, offline/recall attributes where the platform has them, or, when the
// path itself cannot be read, an existing stub of its name beside it.
bool is_cloud_only_placeholder(const std::filesystem::path& path);

// Returns the trimmed `run_config.input` of the run report in the folder of
// `vault_root`/`markdown_rel_path`, or none (no path, a path leaving the
// vault or absolute, no report, bad JSON, no such text).
std::optional<std::filesystem::path> read_run_input_path(const std::filesystem::path& vault_root,
                                                         const std::optional<std::string>& markdown_rel_path);

// Looks for the filing folder of a case under its project folder (the folder
// itself when it holds the marker, else the best sub-folder holding one) and
// stores it in `cases.filing_dir`. Stores nothing when none qualifies; never
// fails.
void detect_case_filing_dir(Connection& conn, std::string_view case_id, std::string_view case_name,
                            std::string_view source_dir);

}  // namespace km::db
