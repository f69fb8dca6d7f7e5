// The organization requests: their refusals, the groups written back with
// all nine keys, the free values carried untouched, and which runs get a
// model and with what standard input.
#include "lib/organize/organize_requests.h"

#include <gtest/gtest.h>

#include "test_support/decode.h"

namespace {

using namespace km;
using namespace km::lib;
using km::test::decoded;
using km::test::refusal;

using Options = std::vector<std::string>;

// The model that the fake routing hands out. Its `mode` has no counterpart in `kVlm`, so the
// expected documents also show that this member is not sent to the child.
const RoutedModel kRoute{.provider = "qwen", .mode = "byok", .model = "qwen-max",
                         .base_url = "https://h/v1", .api_key = "k"};
// A member without outer braces, ready to be joined into a larger expected document. Its keys
// stand in the order the job writes them, not sorted, because these tests compare the document
// before any process has seen it.
constexpr const char* kVlm = R"("vlm":{"provider":"qwen","model":"qwen-max","base_url":"https://h/v1","api_key":"k"})";

std::string stdin_text(const CliJob& job) {
  return job.stdin_document ? dump_compact(*job.stdin_document) : "<none>";
}

// Puts the request under the `req` key, the argument name that the refusal texts quote. The
// request may be an object or a positional array; both forms are used below.
std::string req_args(const char* req) { return std::string(R"({"req":)") + req + "}"; }

// Routing callbacks that record whether they were asked.
struct FakeRouting {
  // With the defaults both callbacks succeed, and a test switches off the one it wants to fail.
  // The counters tell a step that was skipped from one that ran and passed.
  bool case_exists = true;
  bool route_ok = true;
  int case_checks = 0;
  int routes = 0;
  // The callbacks hold a pointer to this object, so it has to outlive the returned routing. The
  // tests keep it in a local variable for that reason, and can read the counters after the call.
  OrganizeRouting routing() {
    return {.require_case = [this]() -> Result<void> {
              // Counting comes before the outcome is chosen, so a refused check is counted too.
              // The same holds for the route callback.
              ++case_checks;
              if (!case_exists) return fail("案件不存在: c");
              return {};
            },
            .route_llm = [this]() -> Result<RoutedModel> {
              ++routes;
              if (!route_ok) return fail("当前案件没有可用的算力方案");
              return kRoute;
            }};
  }
};

// Feeds good and bad requests to the decoder alone, with no job built. In the tables an empty
// expected text means that the request is accepted.
TEST(OrganizeRequests, Refusals) {
  // The second row shows that the decoder doesn't judge the mode: "auto" is accepted here and
  // turned into the rules later. In the third, a null `doc_ids` is fine and the missing `mode` is
  // what gets refused. A positional array must have all eight places, so seven fail even though
  // most of them are null.
  const std::tuple<const char*, const char*> propose[] = {
      {R"({"case_id":"c","doc_ids":["a","b"],"mode":"rules"})", ""},
      {R"({"case_id":"c","mode":"auto"})", ""},
      {R"({"case_id":"c","doc_ids":null})",
       "invalid args `req` for command `propose_dossier_organization`: missing field `mode`"},
      {R"({"case_id":"c","doc_ids":"a","mode":"rules"})",
       "invalid args `req` for command `propose_dossier_organization`: invalid type: string \"a\", "
       "expected a sequence"},
      {R"(["c",null,"rules",null,null,null,null])",
       "invalid args `req` for command `propose_dossier_organization`: invalid length 7, expected "
       "struct ProposeOrganizeRequest with 8 elements"},
  };
  for (const auto& [req, refused] : propose) {
    EXPECT_EQ(refusal<ProposeOrganizeRequest>("propose_dossier_organization", "req", req_args(req)), refused) << req;
  }
  // One incomplete group refuses the whole request, as the third row shows with a good first
  // group. In object form a group may leave out its optional members, but in array form it needs
  // nine places, with null for the unused ones. Values are not converted: the text "0.9" is no
  // number for `confidence`, and 7 is no string for a page id.
  const std::tuple<const char*, const char*> apply[] = {
      {R"({"case_id":"c","groups":[]})", ""},
      {R"({"case_id":"c","groups":[["t","other",0.8,["p1"],null,null,null,null,null]]})", ""},
      {R"({"case_id":"c","groups":[{"title":"a","doc_type":"other","page_ids":["p"]},{"title":"b","doc_type":"other"}]})",
       "invalid args `req` for command `apply_dossier_organization`: missing field `page_ids`"},
      {R"({"case_id":"c","groups":[["t","other",0.8,["p1"],null,null,null,null]]})",
       "invalid args `req` for command `apply_dossier_organization`: invalid length 8, expected struct "
       "OrganizeGroupInput with 9 elements"},
      {R"({"case_id":"c","groups":["t"]})",
       "invalid args `req` for command `apply_dossier_organization`: invalid type: string \"t\", expected "
       "struct OrganizeGroupInput"},
      {R"({"case_id":"c","groups":[3]})",
       "invalid args `req` for command `apply_dossier_organization`: invalid type: integer `3`, expected "
       "struct OrganizeGroupInput"},
      {R"({"case_id":"c","groups":[{"title":"a","doc_type":"other","page_ids":null}]})",
       "invalid args `req` for command `apply_dossier_organization`: invalid type: null, expected a "
       "sequence"},
      {R"({"case_id":"c","groups":[{"title":"a","doc_type":"other","page_ids":["p",7]}]})",
       "invalid args `req` for command `apply_dossier_organization`: invalid type: integer `7`, expected a "
       "string"},
      {R"({"case_id":"c","groups":[{"title":"a","doc_type":"other","page_ids":[],"confidence":"0.9"}]})",
       "invalid args `req` for command `apply_dossier_organization`: invalid type: string \"0.9\", "
       "expected f64"},
  };
  for (const auto& [req, refused] : apply) {
    EXPECT_EQ(refusal<ApplyOrganizeRequest>("apply_dossier_organization", "req", req_args(req)), refused) << req;
  }
  // The key must be present although its value is free: a later test accepts `items` as null,
  // while leaving it out is refused here. The same goes for `custom_folders` in the export.
  EXPECT_EQ(refusal<ApplySemanticOrganizeRequest>("apply_semantic_organization", "req", req_args(R"({"case_id":"c"})")),
            "invalid args `req` for command `apply_semantic_organization`: missing field `items`");
  EXPECT_EQ(refusal<ExportSemanticFoldersRequest>("export_semantic_folders", "req",
                                                  req_args(R"({"case_id":"c","target_dir":"/t","items":[]})")),
            "invalid args `req` for command `export_semantic_folders`: missing field `custom_folders`");
  // As an object this request may omit `doc_ids`, but as an array it needs both places, so ["c"]
  // is one short.
  EXPECT_EQ(refusal<DetectCatalogsRequest>("detect_dossier_catalogs", "req", req_args(R"(["c"])")),
            "invalid args `req` for command `detect_dossier_catalogs`: invalid length 1, expected struct "
            "DetectCatalogsRequest with 2 elements");
}

// An absent list and a null one give the same document, while an empty list stays empty, so the
// child can tell "no list given" from "a list with nothing in it".
TEST(OrganizeRequests, CatalogueDetectionDocIds) {
  const std::pair<const char*, const char*> rows[] = {
      {R"({"case_id":"c"})", R"({"doc_ids":null})"},
      {R"({"case_id":"c","doc_ids":null})", R"({"doc_ids":null})"},
      {R"({"case_id":"c","doc_ids":[]})", R"({"doc_ids":[]})"},
      {R"(["c",["d1","d2"]])", R"({"doc_ids":["d1","d2"]})"},
  };
  for (const auto& [req, doc] : rows) {
    auto job = catalogs_job(decoded<DetectCatalogsRequest>("detect_dossier_catalogs", "req", req_args(req)));
    EXPECT_EQ(job.subcommand, "organize-catalogs");
    // The case id travels on the command line and the document ids on standard input, which the
    // last flag announces.
    EXPECT_EQ(job.options, (Options{"--case-id", "c", "--config-stdin"}));
    EXPECT_EQ(stdin_text(job), doc) << req;
  }
}

// Follows one rules request from decoding through the route decision to the finished job, the
// three steps that a proposal takes in that order.
TEST(OrganizeRequests, ManualMergeRunsTheRulesWithDefaults) {
  auto req = decoded<ProposeOrganizeRequest>("propose_dossier_organization", "req",
                                             req_args(R"({"case_id":"c","doc_ids":["a","b"],"mode":"rules"})"));
  FakeRouting fake;
  auto route = organize_propose_route(req, fake.routing());
  // The route has two layers: the outer result says whether the run may go ahead, and the inner
  // optional holds a model if there is one. Success with an empty inside means a run by the rules.
  ASSERT_TRUE(route);
  EXPECT_FALSE(*route);
  // Neither callback was asked, so a rules run depends on no case row and no compute settings at
  // this stage.
  EXPECT_EQ(fake.case_checks + fake.routes, 0);
  auto job = organize_propose_job(req, *route);
  EXPECT_EQ(job.subcommand, "organize-propose");
  EXPECT_EQ(job.options, (Options{"--case-id", "c", "--mode", "rules", "--config-stdin"}));
  // Without a model the document ends after `explicit_party`, with neither `vlm` nor `options`.
  // The mode is not in it either, since this job passes it as an argument.
  EXPECT_EQ(stdin_text(job),
            R"({"doc_ids":["a","b"],"use_catalog":false,"catalog_ids":null,"split_granularity":"document",)"
            R"("explicit_party":""})");
}

TEST(OrganizeRequests, OnlyExactlyLlmUsesAModel) {
  // The comparison is exact: capitals and a leading space are enough to miss it, so "LLM" and "
  // llm" both run by the rules without an error.
  for (const char* mode : {"auto", "", "LLM", " llm", "rules"}) {
    ProposeOrganizeRequest req{.case_id = "c", .mode = mode};
    FakeRouting fake;
    auto route = organize_propose_route(req, fake.routing());
    ASSERT_TRUE(route) << mode;
    EXPECT_FALSE(*route) << mode;
    // The child is given the mode that will really be used, not the text from the request, so it
    // does not have to know "auto" or an empty mode.
    EXPECT_EQ(organize_propose_mode(req), "rules") << mode;
  }
  // `doc_ids` holds an empty list here, which is written as [], whereas an unset optional would be
  // written as null.
  ProposeOrganizeRequest llm{.case_id = "c", .doc_ids = std::vector<std::string>{}, .mode = "llm",
                             .use_catalog = true, .catalog_ids = std::vector<std::string>{"cat1"}};
  FakeRouting fake;
  auto route = organize_propose_route(llm, fake.routing());
  ASSERT_TRUE(route && *route);
  auto job = organize_propose_job(llm, *route);
  EXPECT_EQ(job.options, (Options{"--case-id", "c", "--mode", "llm", "--config-stdin"}));
  // The model and its options follow the ordinary members. The request sets no `thinking`, and the
  // document says "disabled".
  EXPECT_EQ(stdin_text(job),
            std::string(R"({"doc_ids":[],"use_catalog":true,"catalog_ids":["cat1"],"split_granularity":"document",)"
                        R"("explicit_party":"",)") +
                kVlm + R"(,"options":{"thinking":"disabled"}})");

  // The case is checked first and its failure ends the work, so no route is looked up for a case
  // that doesn't exist.
  FakeRouting missing_case{.case_exists = false};
  auto no_case = organize_propose_route(llm, missing_case.routing());
  ASSERT_FALSE(no_case);
  EXPECT_EQ(no_case.error().text, "案件不存在: c");
  EXPECT_EQ(missing_case.routes, 0);
  // The case exists but has no usable profile. An explicit "llm" must then report the routing
  // failure and not quietly run by the rules.
  FakeRouting no_route{.route_ok = false};
  auto refused = organize_propose_route(llm, no_route.routing());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "当前案件没有可用的算力方案");
}

// The same group arrives once as an array and once as an object with its keys shuffled, and both
// must produce identical bytes.
TEST(OrganizeRequests, GroupsAreWrittenBackWithAllNineKeys) {
  auto from_array = decoded<ApplyOrganizeRequest>(
      "apply_dossier_organization", "req",
      req_args(R"({"case_id":"c","groups":[["借款合同","contract",1,["p1","p2"],null,null,null,null,null]]})"));
  auto from_object = decoded<ApplyOrganizeRequest>(
      "apply_dossier_organization", "req",
      req_args(R"({"case_id":"c","groups":[{"page_ids":["p1","p2"],"confidence":1,"doc_type":"contract","title":"借款合同"}]})"));
  // The keys follow a fixed order, not that of the request, and the five members that were not
  // given are written as null. The integer 1 is stored as a floating-point number, so it is
  // written as 1.0.
  const char* expected =
      R"({"groups":[{"title":"借款合同","doc_type":"contract","confidence":1.0,"page_ids":["p1","p2"],)"
      R"("submitting_party":null,"party_reason":null,"material_role":null,"evidence_no":null,"bundle_parent":null}]})";
  for (const auto* req : {&from_array, &from_object}) {
    ASSERT_EQ(req->groups.size(), 1u);
    EXPECT_EQ(req->groups[0].confidence, 1.0);
    auto job = organize_apply_job(*req);
    EXPECT_EQ(job.subcommand, "organize-apply");
    EXPECT_EQ(job.options, (Options{"--case-id", "c"}));
    EXPECT_EQ(stdin_text(job), expected);
  }
  // An empty group list is accepted and sent as an empty list, so it still produces a job.
  auto empty = organize_apply_job(decoded<ApplyOrganizeRequest>("apply_dossier_organization", "req",
                                                                req_args(R"({"case_id":"c","groups":[]})")));
  EXPECT_EQ(stdin_text(empty), R"({"groups":[]})");
}

// Unlike the dossier proposal, this one sends its mode inside the document and knows a middle way,
// "auto", which uses a model if there is one. Each block checks one combination of mode and
// routing outcome.
TEST(OrganizeRequests, SemanticProposalModes) {
  auto bare = decoded<ProposeSemanticOrganizeRequest>("propose_semantic_organization", "req",
                                                      req_args(R"({"case_id":"c"})"));
  // The members written for a request that names just the case. They sit between the mode and the
  // model, so the same text serves both the "auto" and the "rules" documents.
  const std::string defaults = R"("instruction":"","profile":null,"lang":"zh","side":null,"minimal":false)";
  {
    FakeRouting fake;
    auto route = semantic_propose_route(bare, fake.routing());
    ASSERT_TRUE(route && *route);
    auto job = semantic_propose_job(bare, *route);
    EXPECT_EQ(job.subcommand, "semantic-organize-propose");
    EXPECT_EQ(job.options, (Options{"--case-id", "c", "--config-stdin"}));
    EXPECT_EQ(stdin_text(job), R"({"mode":"auto",)" + defaults + "," + kVlm + R"(,"options":{"thinking":"disabled"}})");
  }
  {
    // "auto" without a route falls back to the rules; "llm" answers the failure.
    FakeRouting fake{.route_ok = false};
    // The same failed routing has two outcomes here: an absent mode gives success without a model,
    // and the job then writes "rules" instead of "auto"; "llm" gives the error.
    auto route = semantic_propose_route(bare, fake.routing());
    ASSERT_TRUE(route);
    EXPECT_FALSE(*route);
    EXPECT_EQ(stdin_text(semantic_propose_job(bare, *route)), R"({"mode":"rules",)" + defaults + "}");
    ProposeSemanticOrganizeRequest llm{.case_id = "c", .mode = "llm"};
    auto refused = semantic_propose_route(llm, fake.routing());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "当前案件没有可用的算力方案");
  }
  {
    // A missing case is refused in every mode that may use a model.
    FakeRouting fake{.case_exists = false};
    // The fallback covers a missing route, not a missing case, so even the lenient absent mode is
    // refused here.
    auto refused = semantic_propose_route(bare, fake.routing());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "案件不存在: c");
  }
  {
    // The case is marked as missing on purpose: the rules still go ahead, which proves that the
    // check was not made. `thinking` is "enabled" in the request but doesn't appear in the
    // document, because options are written along with a model.
    FakeRouting fake{.case_exists = false};
    ProposeSemanticOrganizeRequest rules{.case_id = "c", .mode = "rules", .instruction = " 按证据类型 ",
                                         .profile = "civil", .lang = "en", .side = "na", .minimal = true,
                                         .thinking = "enabled"};
    auto route = semantic_propose_route(rules, fake.routing());
    ASSERT_TRUE(route);
    EXPECT_FALSE(*route);
    EXPECT_EQ(fake.case_checks, 0);
    EXPECT_EQ(stdin_text(semantic_propose_job(rules, *route)),
              R"({"mode":"rules","instruction":" 按证据类型 ","profile":"civil","lang":"en","side":"na","minimal":true})");
  }
}

TEST(OrganizeRequests, SemanticApplyAndExportCarryFreeValues) {
  // `items` goes through whatever its type, even null or 7, so checking it is left to the child.
  // In the positional row false switches `apply_renames` off, but null for `lock_standard_folders`
  // counts as not given and becomes true.
  const std::pair<const char*, const char*> apply[] = {
      {R"({"case_id":"c","items":[{"doc_id":"d","apply_rename":true}]})",
       R"({"items":[{"apply_rename":true,"doc_id":"d"}],"apply_renames":true,"lock_standard_folders":true,"use_custom_folders":false})"},
      {R"({"case_id":"c","items":null})",
       R"({"items":null,"apply_renames":true,"lock_standard_folders":true,"use_custom_folders":false})"},
      {R"(["c",7,false,null,true])",
       R"({"items":7,"apply_renames":false,"lock_standard_folders":true,"use_custom_folders":true})"},
  };
  for (const auto& [req, doc] : apply) {
    auto job = semantic_apply_job(decoded<ApplySemanticOrganizeRequest>("apply_semantic_organization", "req", req_args(req)));
    EXPECT_EQ(job.subcommand, "semantic-organize-apply");
    EXPECT_EQ(job.options, (Options{"--case-id", "c"}));
    EXPECT_EQ(stdin_text(job), doc) << req;
  }
  // The outer keys keep a fixed order, while the keys inside a free value come out sorted, so
  // "key","display" turns into "display","key". A null `include_source` gives true, the same as
  // leaving it out, and just an explicit false turns it off.
  const std::pair<const char*, const char*> exports[] = {
      {R"({"case_id":"c","target_dir":"/t","custom_folders":[{"key":"01","display":"起诉"}],"items":[]})",
       R"({"custom_folders":[{"display":"起诉","key":"01"}],"items":[],"plan_summary":"","instruction":"","include_source":true})"},
      {R"({"case_id":"c","target_dir":"/t","custom_folders":null,"items":{},"plan_summary":"s","instruction":"i","include_source":false})",
       R"({"custom_folders":null,"items":{},"plan_summary":"s","instruction":"i","include_source":false})"},
      {R"({"case_id":"c","target_dir":"/t","custom_folders":[],"items":[],"include_source":null})",
       R"({"custom_folders":[],"items":[],"plan_summary":"","instruction":"","include_source":true})"},
  };
  for (const auto& [req, doc] : exports) {
    auto job = semantic_export_job(decoded<ExportSemanticFoldersRequest>("export_semantic_folders", "req", req_args(req)));
    EXPECT_EQ(job.subcommand, "semantic-organize-export");
    // The target folder is an argument, not part of the document. This job also carries
    // --config-stdin, which the semantic apply above leaves out although both send a document.
    EXPECT_EQ(job.options, (Options{"--case-id", "c", "--target-dir", "/t", "--config-stdin"}));
    EXPECT_EQ(stdin_text(job), doc) << req;
  }
}

}  // namespace
