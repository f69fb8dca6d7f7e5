// Request records of the dossier organization panels (evidence catalogue
// detection, smart split and merge, semantic renaming and re-foldering) and
// the builders of their `core.cli` runs, including the rule that decides
// whether a run gets a model. Free JSON values (`items`, `custom_folders`)
// are carried to the jobs exactly as read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/jobs/cli_job.h"

namespace km::lib {

// ---------------------------------------------------------------------------
// Records

// `req` of `detect_dossier_catalogs`.
struct DetectCatalogsRequest {
  std::string case_id;
  std::optional<std::vector<std::string>> doc_ids;  // none: the whole case; [] stays empty
};

// `req` of `propose_dossier_organization`.
struct ProposeOrganizeRequest {
  std::string case_id;
  std::optional<std::vector<std::string>> doc_ids;
  std::string mode;                                // exactly "llm" uses a model; all else rules
  std::optional<std::string> thinking;             // none: "disabled"
  std::optional<bool> use_catalog;                 // none: false
  std::optional<std::vector<std::string>> catalog_ids;
  std::optional<std::string> split_granularity;    // none: "document"
  std::optional<std::string> explicit_party;       // none: ""
};

// One document to form, an element of `groups`.
struct OrganizeGroupInput {
  std::string title;
  std::string doc_type;
  std::optional<double> confidence;
  std::vector<std::string> page_ids;  // reading order
  std::optional<std::string> submitting_party;
  std::optional<std::string> party_reason;
  std::optional<std::string> material_role;
  std::optional<std::string> evidence_no;
  std::optional<std::string> bundle_parent;
};

// `req` of `apply_dossier_organization`.
struct ApplyOrganizeRequest {
  std::string case_id;
  std::vector<OrganizeGroupInput> groups;  // [] is valid
};

// `req` of `propose_semantic_organization`.
struct ProposeSemanticOrganizeRequest {
  std::string case_id;
  std::optional<std::string> mode;         // none: "auto"
  std::optional<std::string> instruction;  // none: ""
  std::optional<std::string> profile;      // none: null
  std::optional<std::string> lang;         // none: "zh"
  std::optional<std::string> side;         // none: null
  std::optional<bool> minimal;             // none: false
  std::optional<std::string> thinking;     // none: "disabled"
};

// `req` of `apply_semantic_organization`.
struct ApplySemanticOrganizeRequest {
  std::string case_id;
  Json items;  // required key; any value, null included
  std::optional<bool> apply_renames;          // none: true
  std::optional<bool> lock_standard_folders;  // none: true
  std::optional<bool> use_custom_folders;     // none: false
};

// `req` of `export_semantic_folders`.
struct ExportSemanticFoldersRequest {
  std::string case_id;
  std::string target_dir;  // used verbatim
  Json custom_folders;     // required key; any value
  Json items;              // required key; any value
  std::optional<std::string> plan_summary;  // none: ""
  std::optional<std::string> instruction;   // none: ""
  std::optional<bool> include_source;       // none: true
};

// The checks a routed organization run needs from its caller: that the case
// exists ("案件不存在: {case_id}" otherwise), and the compute route for the
// case with purpose "llm" (its failure text otherwise).
struct OrganizeRouting {
  std::function<Result<void>()> require_case;
  std::function<Result<RoutedModel>()> route_llm;
};

// ---------------------------------------------------------------------------
// Builders

// `organize-catalogs`: --case-id, --config-stdin; standard input {doc_ids}
// (null when absent).
CliJob catalogs_job(const DetectCatalogsRequest& req);

// Returns "llm" when the request's mode is exactly "llm", else "rules".
std::string_view organize_propose_mode(const ProposeOrganizeRequest& req);

// Returns the route of a dossier organization proposal: none in mode
// "rules"; in mode "llm" the case must exist and the route is required (each
// failure is the answer).
[[nodiscard]] Result<std::optional<RoutedModel>> organize_propose_route(
    const ProposeOrganizeRequest& req, const OrganizeRouting& routing);

// `organize-propose`: --case-id, --mode, --config-stdin; standard input
// {doc_ids, use_catalog, catalog_ids, split_granularity, explicit_party}
// and, with a route, vlm and options {thinking}.
CliJob organize_propose_job(const ProposeOrganizeRequest& req, const std::optional<RoutedModel>& route);

// `organize-apply`: --case-id; standard input {groups}, every group with all
// nine keys (absent values as null).
CliJob organize_apply_job(const ApplyOrganizeRequest& req);

// Returns the route of a semantic proposal: none in mode "rules"; otherwise
// the case must exist (its failure is the answer) and a route is sought: a
// routing failure is the answer in mode "llm" and gives none (the rules) in
// every other mode.
[[nodiscard]] Result<std::optional<RoutedModel>> semantic_propose_route(
    const ProposeSemanticOrganizeRequest& req, const OrganizeRouting& routing);

// `semantic-organize-propose`: --case-id, --config-stdin; standard input
// {mode, instruction, profile, lang, side, minimal} with the defaults, texts
// untrimmed; with a route, `mode` as asked (default "auto") plus vlm and
// options {thinking}; without one, `mode` "rules".
CliJob semantic_propose_job(const ProposeSemanticOrganizeRequest& req,
                            const std::optional<RoutedModel>& route);

// `semantic-organize-apply`: --case-id; standard input {items,
// apply_renames, lock_standard_folders, use_custom_folders}.
CliJob semantic_apply_job(const ApplySemanticOrganizeRequest& req);

// `semantic-organize-export`: --case-id, --target-dir, --config-stdin;
// standard input {custom_folders, items, plan_summary, instruction,
// include_source}.
CliJob semantic_export_job(const ExportSemanticFoldersRequest& req);

}  // namespace km::lib

template <>
struct km::args::RecordTraits<km::lib::DetectCatalogsRequest> {
  static const RecordSpec<km::lib::DetectCatalogsRequest>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::ProposeOrganizeRequest> {
  static const RecordSpec<km::lib::ProposeOrganizeRequest>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::OrganizeGroupInput> {
  static const RecordSpec<km::lib::OrganizeGroupInput>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::ApplyOrganizeRequest> {
  static const RecordSpec<km::lib::ApplyOrganizeRequest>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::ProposeSemanticOrganizeRequest> {
  static const RecordSpec<km::lib::ProposeSemanticOrganizeRequest>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::ApplySemanticOrganizeRequest> {
  static const RecordSpec<km::lib::ApplySemanticOrganizeRequest>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::ExportSemanticFoldersRequest> {
  static const RecordSpec<km::lib::ExportSemanticFoldersRequest>& spec();
};
