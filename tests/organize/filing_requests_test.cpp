// The filing requests: their refusals, and the options and standard input of
// the proposal, export and audit runs, with the flag defaults that differ
// (`minimal` only when true, `include_source` unless false).
#include "lib/organize/filing_requests.h"

#include <gtest/gtest.h>

#include "test_support/decode.h"

namespace {

using namespace km;
using namespace km::lib;
using km::test::decoded;
using km::test::refusal;

using Options = std::vector<std::string>;

// These tests follow a filing request from the JSON arguments of a command to the script run built
// from it. Decoding comes first and either refuses with an exact message or gives a typed request;
// filing_propose_job, filing_export_job or filing_audit_job then turns that into a subcommand, a
// list of options and, for the export, a document for standard input. Each table row holds the
// inner request, which the loop wraps in a "req" object before decoding. Option lists are compared
// whole, so their order is pinned too.
TEST(FilingRequests, Refusals) {
  // An empty last column means the request is accepted. A request may also be an array with its
  // fields in order, and then the length must be exactly five; too short and too long have
  // different messages. A misspelt key is not itself reported: "caseId" shows up as the missing
  // field case_id.
  const std::tuple<const char*, const char*, const char*> rows[] = {
      {"propose_case_filing", R"({"req":{"case_id":"c"}})", ""},
      {"propose_case_filing", R"({"req":["c",null,"zh",null,true]})", ""},
      {"propose_case_filing", R"({"req":["c",null,"zh",null]})",
       "invalid args `req` for command `propose_case_filing`: invalid length 4, expected struct "
       "ProposeFilingRequest with 5 elements"},
      {"propose_case_filing", R"({"req":["c",null,"zh",null,true,1]})",
       "invalid args `req` for command `propose_case_filing`: invalid length 6, expected fewer elements "
       "in array"},
      {"propose_case_filing", R"({"req":{"caseId":"c"}})",
       "invalid args `req` for command `propose_case_filing`: missing field `case_id`"},
      {"propose_case_filing", R"({"req":{"case_id":"c","minimal":"true"}})",
       "invalid args `req` for command `propose_case_filing`: invalid type: string \"true\", expected a "
       "boolean"},
      {"propose_case_filing", R"({"req":{"case_id":"c","profile":["civil"]}})",
       "invalid args `req` for command `propose_case_filing`: invalid type: sequence, expected a string"},
      {"propose_case_filing", R"({"req":"c"})",
       "invalid args `req` for command `propose_case_filing`: invalid type: string \"c\", expected struct "
       "ProposeFilingRequest"},
  };
  for (const auto& [command, args, refused] : rows) {
    EXPECT_EQ(refusal<ProposeFilingRequest>(command, "req", args), refused) << args;
  }
  EXPECT_EQ(refusal<ExportFoldersRequest>("export_case_folders", "req", R"({"req":{"case_id":"c"}})"),
            "invalid args `req` for command `export_case_folders`: missing field `target_dir`");
  // For a required field, null is not the same as absent: it is refused for its type, not as
  // missing.
  EXPECT_EQ(refusal<ExportFoldersRequest>("export_case_folders", "req",
                                          R"({"req":{"case_id":"c","target_dir":null}})"),
            "invalid args `req` for command `export_case_folders`: invalid type: null, expected a string");
  EXPECT_EQ(refusal<ExportFoldersRequest>("export_case_folders", "req", R"({"req":["c","/t",null,null,null,null,null]})"),
            "invalid args `req` for command `export_case_folders`: invalid length 7, expected struct "
            "ExportFoldersRequest with 8 elements");
  EXPECT_EQ(refusal<AuditFolderRequest>("audit_case_folder", "req", R"({"req":{"write_report":true}})"),
            "invalid args `req` for command `audit_case_folder`: missing field `target_dir`");
}

TEST(FilingRequests, ProposalOptions) {
  // The case id is passed on with its spaces, while profile, lang and side are trimmed or, when
  // blank or null, left out. The side "na" is an ordinary value and does become an option. The
  // flag --minimal appears for true alone, so false and null look like an absent field.
  const std::pair<const char*, Options> rows[] = {
      {R"({"case_id":"c"})", {"--case-id", "c"}},
      {R"({"case_id":" c ","profile":"   ","lang":"","side":null,"minimal":null})", {"--case-id", " c "}},
      {R"({"case_id":"c","profile":" civil ","lang":"zh","side":"na","minimal":false})",
       {"--case-id", "c", "--profile", "civil", "--lang", "zh", "--side", "na"}},
      {R"({"case_id":"c","side":"plaintiff","minimal":true})", {"--case-id", "c", "--side", "plaintiff", "--minimal"}},
  };
  for (const auto& [req, options] : rows) {
    auto job = filing_propose_job(decoded<ProposeFilingRequest>("propose_case_filing", "req",
                                                                std::string(R"({"req":)") + req + "}"));
    EXPECT_EQ(job.subcommand, "filing-propose");
    EXPECT_EQ(job.options, options) << req;
    // A proposal takes everything from its options, so the job carries no document at all, not
    // even an empty one.
    EXPECT_FALSE(job.stdin_document);
  }
  // The array form must fill the same fields by position: the third element becomes lang, the
  // fifth minimal, and a null second leaves profile unset.
  auto array = decoded<ProposeFilingRequest>("propose_case_filing", "req", R"({"req":["c",null,"zh",null,true]})");
  EXPECT_EQ(array.lang, "zh");
  EXPECT_EQ(array.minimal, true);
  EXPECT_FALSE(array.profile);
}

TEST(FilingRequests, ExportOptionsAndOverrides) {
  // The target directory, like the case id, keeps its spaces. The option --config-stdin is there
  // even without overrides, so the script has to be given a document, and absent or null overrides
  // become "{}". Only include_source set to false adds --md-only; absent, null and true add
  // nothing.
  const std::tuple<const char*, Options, const char*> rows[] = {
      {R"({"case_id":"c","target_dir":" /t "})",
       {"--case-id", "c", "--target-dir", " /t ", "--config-stdin"}, "{}"},
      {R"({"case_id":"c","target_dir":"/t","include_source":null,"overrides":null,"minimal":null})",
       {"--case-id", "c", "--target-dir", "/t", "--config-stdin"}, "{}"},
      {R"({"case_id":"c","target_dir":"/t","overrides":{}})",
       {"--case-id", "c", "--target-dir", "/t", "--config-stdin"}, "{}"},
      {R"({"case_id":"c","target_dir":"/t","profile":"civil","lang":"en","side":"na","minimal":true,"include_source":false,)"
       R"("overrides":{"version_resolutions":{"g1":{"latest_doc_id":"d2","choice":"latest"}},"folder_overrides":{"d1":"03"}}})",
       {"--case-id", "c", "--target-dir", "/t", "--config-stdin", "--profile", "civil", "--lang", "en", "--side", "na",
        "--minimal", "--md-only"},
       R"({"folder_overrides":{"d1":"03"},"version_resolutions":{"g1":{"choice":"latest","latest_doc_id":"d2"}}})"},
      {R"({"case_id":"c","target_dir":"/t","include_source":true,"overrides":"x"})",
       {"--case-id", "c", "--target-dir", "/t", "--config-stdin"}, R"("x")"},
      {R"({"case_id":"c","target_dir":"/t","overrides":[1,2]})",
       {"--case-id", "c", "--target-dir", "/t", "--config-stdin"}, "[1,2]"},
  };
  // Overrides are passed through whatever their JSON type, so a string or an array reaches the
  // script unchanged. Object keys come out sorted: folder_overrides stands before
  // version_resolutions although the request gives them the other way round.
  for (const auto& [req, options, stdin_doc] : rows) {
    auto job = filing_export_job(decoded<ExportFoldersRequest>("export_case_folders", "req",
                                                               std::string(R"({"req":)") + req + "}"));
    EXPECT_EQ(job.subcommand, "filing-export");
    EXPECT_EQ(job.options, options) << req;
    // The document is dereferenced on the next line, so a missing one must end the test here.
    ASSERT_TRUE(job.stdin_document);
    EXPECT_EQ(dump_compact(*job.stdin_document), stdin_doc) << req;
  }
}

TEST(FilingRequests, AuditOptions) {
  // The report flag follows the same rule as minimal: only true adds it. The language is trimmed,
  // so " ja " becomes "ja" and a single space adds no option.
  const std::pair<const char*, Options> rows[] = {
      {R"({"target_dir":"/d","write_report":false})", {"--target-dir", "/d"}},
      {R"({"target_dir":"/d","write_report":true})", {"--target-dir", "/d", "--write-report"}},
      {R"({"target_dir":"/d","lang":" ja "})", {"--target-dir", "/d", "--lang", "ja"}},
      {R"({"target_dir":"/d","lang":" ","write_report":null})", {"--target-dir", "/d"}},
  };
  for (const auto& [req, options] : rows) {
    auto job = filing_audit_job(decoded<AuditFolderRequest>("audit_case_folder", "req",
                                                            std::string(R"({"req":)") + req + "}"));
    EXPECT_EQ(job.subcommand, "filing-audit");
    // The row's request is printed on a mismatch, since the option lists alone do not show which
    // input produced them.
    EXPECT_EQ(job.options, options) << req;
    EXPECT_FALSE(job.stdin_document);
  }
}

}  // namespace
