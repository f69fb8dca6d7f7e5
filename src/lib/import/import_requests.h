// Request records of the commands that bring files into a case: one-file and
// batch imports (an item of the permanent ignore list is the store's own
// `db::IgnoreFileInput`). Decoding checks presence and JSON kinds only; the
// consumers trim, look up and apply the absent-value rules noted on each
// field.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/jobs/cli_job.h"

namespace km::lib {

// `req` of `start_import_pdf`: one file into a case.
struct ImportPdfRequest {
  std::string case_id;
  std::string pdf_path;               // any importable kind, despite the key
  std::optional<std::string> pages;   // none or blank: all pages
  std::optional<bool> replace;        // none counts as true
};

// One file of a batch import.
struct BatchImportItemInput {
  std::optional<std::string> item_id;  // none or blank: the batch names it
  std::string pdf_path;
  std::optional<std::string> pages;
  std::optional<bool> replace;         // none counts as true
  // What a folder scan inferred; passed trimmed to the ingest step when not
  // blank. In array form these four may be left off.
  std::optional<std::string> submitting_party;
  std::optional<std::string> party_reason;
  std::optional<std::string> material_role;
  std::optional<std::string> pinned_folder_key;
};

// `req` of `start_batch_import`.
struct BatchImportRequest {
  std::string case_id;
  std::vector<BatchImportItemInput> items;  // empty is refused by the consumer
  std::optional<bool> resume;               // none counts as true
};

// Returns the batch of one that `start_import_pdf` runs for `req`: its case,
// resume true, one item with the request's path, pages and replace.
BatchImportRequest to_batch(const ImportPdfRequest& req);

// Whether an absent replace / resume flag counts as set (it does).
inline bool replace_or_default(const std::optional<bool>& replace) { return replace.value_or(true); }
inline bool resume_or_default(const std::optional<bool>& resume) { return resume.value_or(true); }

}  // namespace km::lib

template <>
struct km::args::RecordTraits<km::lib::ImportPdfRequest> {
  static const RecordSpec<km::lib::ImportPdfRequest>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::BatchImportItemInput> {
  static const RecordSpec<km::lib::BatchImportItemInput>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::BatchImportRequest> {
  static const RecordSpec<km::lib::BatchImportRequest>& spec();
};
