// The field tables of the organization requests and their job builders.
#include "lib/organize/organize_requests.h"

namespace km::args {

using namespace km::lib;

const RecordSpec<DetectCatalogsRequest>& RecordTraits<DetectCatalogsRequest>::spec() {
  static const RecordSpec<DetectCatalogsRequest> s("DetectCatalogsRequest", {
      field("case_id", &DetectCatalogsRequest::case_id),
      field("doc_ids", &DetectCatalogsRequest::doc_ids),
  });
  return s;
}

const RecordSpec<ProposeOrganizeRequest>& RecordTraits<ProposeOrganizeRequest>::spec() {
  using R = ProposeOrganizeRequest;
  // `mode` is the one plain string among the options of this record; the other optional fields
  // stay empty when absent and get their defaults in `organize_propose_job`.
  static const RecordSpec<R> s("ProposeOrganizeRequest", {
      field("case_id", &R::case_id),
      field("doc_ids", &R::doc_ids),
      field("mode", &R::mode),
      field("thinking", &R::thinking),
      field("use_catalog", &R::use_catalog),
      field("catalog_ids", &R::catalog_ids),
      field("split_granularity", &R::split_granularity),
      field("explicit_party", &R::explicit_party),
  });
  return s;
}

const RecordSpec<OrganizeGroupInput>& RecordTraits<OrganizeGroupInput>::spec() {
  using R = OrganizeGroupInput;
  // This table also serves the way out: `organize_apply_job` writes the groups back with
  // `args::write_value`, so a key changed here changes both the accepted request and the document
  // sent to the child.
  static const RecordSpec<R> s("OrganizeGroupInput", {
      field("title", &R::title),
      field("doc_type", &R::doc_type),
      field("confidence", &R::confidence),
      field("page_ids", &R::page_ids),
      field("submitting_party", &R::submitting_party),
      field("party_reason", &R::party_reason),
      field("material_role", &R::material_role),
      field("evidence_no", &R::evidence_no),
      field("bundle_parent", &R::bundle_parent),
  });
  return s;
}

const RecordSpec<ApplyOrganizeRequest>& RecordTraits<ApplyOrganizeRequest>::spec() {
  // The elements of `groups` are records themselves and rely on the OrganizeGroupInput table
  // above.
  static const RecordSpec<ApplyOrganizeRequest> s("ApplyOrganizeRequest", {
      field("case_id", &ApplyOrganizeRequest::case_id),
      field("groups", &ApplyOrganizeRequest::groups),
  });
  return s;
}

const RecordSpec<ProposeSemanticOrganizeRequest>& RecordTraits<ProposeSemanticOrganizeRequest>::spec() {
  using R = ProposeSemanticOrganizeRequest;
  static const RecordSpec<R> s("ProposeSemanticOrganizeRequest", {
      field("case_id", &R::case_id),
      field("mode", &R::mode),
      field("instruction", &R::instruction),
      field("profile", &R::profile),
      field("lang", &R::lang),
      field("side", &R::side),
      field("minimal", &R::minimal),
      field("thinking", &R::thinking),
  });
  return s;
}

const RecordSpec<ApplySemanticOrganizeRequest>& RecordTraits<ApplySemanticOrganizeRequest>::spec() {
  using R = ApplySemanticOrganizeRequest;
  // `items` is free JSON, so no table describes its elements and their shape is not checked at
  // this point.
  static const RecordSpec<R> s("ApplySemanticOrganizeRequest", {
      field("case_id", &R::case_id),
      field("items", &R::items),
      field("apply_renames", &R::apply_renames),
      field("lock_standard_folders", &R::lock_standard_folders),
      field("use_custom_folders", &R::use_custom_folders),
  });
  return s;
}

const RecordSpec<ExportSemanticFoldersRequest>& RecordTraits<ExportSemanticFoldersRequest>::spec() {
  using R = ExportSemanticFoldersRequest;
  static const RecordSpec<R> s("ExportSemanticFoldersRequest", {
      field("case_id", &R::case_id),
      field("target_dir", &R::target_dir),
      field("custom_folders", &R::custom_folders),
      field("items", &R::items),
      field("plan_summary", &R::plan_summary),
      field("instruction", &R::instruction),
      field("include_source", &R::include_source),
  });
  return s;
}

}  // namespace km::args

namespace km::lib {

using requests_internal::add;
using requests_internal::vlm_section;

namespace {

// Keeps absent and empty apart: no list becomes null, an empty list becomes [], and ["a", "b"]
// stays in its order. Replacing an absent list with an empty one would turn "the whole case" into
// "no documents".
OrderedJson id_list_or_null(const std::optional<std::vector<std::string>>& ids) {
  return args::write_value(ids);
}

// The model sections a routed run adds to its standard input.
void add_model(OrderedJson& doc, const RoutedModel& route, const std::optional<std::string>& thinking) {
  // Called only when a route exists, so the presence of `vlm` and `options` in a document goes
  // together with a model being used.
  doc["vlm"] = vlm_section(route);
  OrderedJson options = OrderedJson::object();
  // The default replaces an absent value only; an empty text that was sent goes through as it is.
  options["thinking"] = thinking.value_or(std::string(kThinkingDisabled));
  doc["options"] = std::move(options);
}

}  // namespace

CliJob catalogs_job(const DetectCatalogsRequest& req) {
  CliJob job{.subcommand = "organize-catalogs"};
  add(job.options, kOptCaseId, req.case_id);
  job.options.emplace_back(kOptConfigStdin);
  OrderedJson doc = OrderedJson::object();
  doc["doc_ids"] = id_list_or_null(req.doc_ids);
  job.stdin_document = std::move(doc);
  return job;
}

std::string_view organize_propose_mode(const ProposeOrganizeRequest& req) {
  // The comparison is exact, so "LLM", "auto" and an empty mode all give "rules". Both results are
  // string literals, so the returned view stays valid after the request is gone.
  return req.mode == "llm" ? "llm" : "rules";
}

Result<std::optional<RoutedModel>> organize_propose_route(const ProposeOrganizeRequest& req,
                                                          const OrganizeRouting& routing) {
  // A success holding an empty optional means "run by rules". Returning here skips both callbacks,
  // so a rules run neither looks up the case nor asks for a route.
  if (organize_propose_mode(req) != "llm") return std::optional<RoutedModel>{};
  // This must come before `route_llm`, which in the routing made by `organize_routing` reads the
  // security level stored by this check.
  if (auto ok = routing.require_case(); !ok) return std::unexpected(ok.error());
  auto route = routing.route_llm();
  if (!route) return std::unexpected(route.error());
  return std::optional<RoutedModel>(std::move(*route));
}

// The mode comes from the request and the model section from the route, so the two must belong
// together: pass the result of `organize_propose_route` for the same request. An "llm" request
// with an empty route would announce the mode but send no `vlm`.
CliJob organize_propose_job(const ProposeOrganizeRequest& req, const std::optional<RoutedModel>& route) {
  CliJob job{.subcommand = "organize-propose"};
  add(job.options, kOptCaseId, req.case_id);
  // The reduced mode is sent, not the text of the request: a mode of "auto" reaches the child as
  // "rules".
  add(job.options, "--mode", organize_propose_mode(req));
  job.options.emplace_back(kOptConfigStdin);
  OrderedJson doc = OrderedJson::object();
  doc["doc_ids"] = id_list_or_null(req.doc_ids);
  // The optional fields are written with their defaults, so the child gets these keys on every
  // run. The two id lists are the exception in value, not in presence: they show absence as null.
  doc["use_catalog"] = req.use_catalog.value_or(false);
  doc["catalog_ids"] = id_list_or_null(req.catalog_ids);
  doc["split_granularity"] = req.split_granularity.value_or("document");
  doc["explicit_party"] = req.explicit_party.value_or("");
  if (route) add_model(doc, *route, req.thinking);
  job.stdin_document = std::move(doc);
  return job;
}

CliJob organize_apply_job(const ApplyOrganizeRequest& req) {
  CliJob job{.subcommand = "organize-apply"};
  add(job.options, kOptCaseId, req.case_id);
  OrderedJson doc = OrderedJson::object();
  // An empty vector is written as [], so the `groups` key is there even when nothing is to be
  // formed.
  doc["groups"] = args::write_value(req.groups);
  job.stdin_document = std::move(doc);
  return job;
}

Result<std::optional<RoutedModel>> semantic_propose_route(const ProposeSemanticOrganizeRequest& req,
                                                          const OrganizeRouting& routing) {
  // The default stands in for an absent mode only. Any text other than "rules" and "llm" is
  // handled like "auto" below.
  const std::string mode = req.mode.value_or("auto");
  if (mode == "rules") return std::optional<RoutedModel>{};
  // This failure is returned in "auto" as well: falling back to rules covers a missing route, not
  // a missing case.
  if (auto ok = routing.require_case(); !ok) return std::unexpected(ok.error());
  auto route = routing.route_llm();
  if (route) return std::optional<RoutedModel>(std::move(*route));
  // Only a caller who insisted on the model sees the routing error. With no mode given and a
  // failed route, the mode is "auto", this test is false, the empty optional below is returned,
  // and `semantic_propose_job` then writes "rules".
  if (mode == "llm") return std::unexpected(route.error());
  return std::optional<RoutedModel>{};
}

CliJob semantic_propose_job(const ProposeSemanticOrganizeRequest& req,
                            const std::optional<RoutedModel>& route) {
  CliJob job{.subcommand = "semantic-organize-propose"};
  add(job.options, kOptCaseId, req.case_id);
  job.options.emplace_back(kOptConfigStdin);
  OrderedJson doc = OrderedJson::object();
  // Here the route decides, not the request: without one the document says "rules" even if "auto"
  // was asked, so the child is not told to use a model it has no section for. The default has to
  // match the one in `semantic_propose_route`.
  doc["mode"] = route ? req.mode.value_or("auto") : std::string("rules");
  doc["instruction"] = req.instruction.value_or("");
  // `profile` and `side` have no default text, so absence is written as null, while `lang` falls
  // back to "zh".
  doc["profile"] = args::write_value(req.profile);
  doc["lang"] = req.lang.value_or("zh");
  doc["side"] = args::write_value(req.side);
  doc["minimal"] = req.minimal.value_or(false);
  if (route) add_model(doc, *route, req.thinking);
  job.stdin_document = std::move(doc);
  return job;
}

CliJob semantic_apply_job(const ApplySemanticOrganizeRequest& req) {
  CliJob job{.subcommand = "semantic-organize-apply"};
  add(job.options, kOptCaseId, req.case_id);
  OrderedJson doc = OrderedJson::object();
  doc["items"] = to_ordered(req.items);
  // The defaults differ in direction: a request with none of the three flags gives true, true and
  // false. Renames and the folder lock must therefore be switched off explicitly, and custom
  // folders switched on.
  doc["apply_renames"] = req.apply_renames.value_or(true);
  doc["lock_standard_folders"] = req.lock_standard_folders.value_or(true);
  doc["use_custom_folders"] = req.use_custom_folders.value_or(false);
  job.stdin_document = std::move(doc);
  return job;
}

CliJob semantic_export_job(const ExportSemanticFoldersRequest& req) {
  CliJob job{.subcommand = "semantic-organize-export"};
  add(job.options, kOptCaseId, req.case_id);
  add(job.options, "--target-dir", req.target_dir);
  job.options.emplace_back(kOptConfigStdin);
  OrderedJson doc = OrderedJson::object();
  // Both values are copied over in whatever JSON form they came, null included.
  doc["custom_folders"] = to_ordered(req.custom_folders);
  doc["items"] = to_ordered(req.items);
  doc["plan_summary"] = req.plan_summary.value_or("");
  doc["instruction"] = req.instruction.value_or("");
  // The choice travels as a boolean in the document, not as a flag like the one
  // `filing_export_job` adds, and an absent value again means that the originals are included.
  doc["include_source"] = req.include_source.value_or(true);
  job.stdin_document = std::move(doc);
  return job;
}

}  // namespace km::lib
