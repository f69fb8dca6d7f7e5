// The redacted export request: its refusals, and the exact command line the
// builder makes of it (the summary left out only when asked with false).
#include "lib/redaction/redaction_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support/decode.h"

namespace {

using namespace km::lib;
using km::test::decoded;
using km::test::expect_refusals;

using Options = std::vector<std::string>;

// Decodes JSON arguments into a RedactExportRequest, builds the job from it and compares the
// subcommand and the full option list. Malformed arguments then go to expect_refusals, which pins
// the whole error text for each.
TEST(RedactionRequests, RedactedExportSummaryOnlyOffWhenFalse) {
  // The bool tells whether --no-summary is expected. A missing key, null and true all leave the
  // flag out. The last row passes the fields by position instead of by name.
  const std::pair<const char*, bool> rows[] = {
      {R"({"req":{"case_id":"c","mode":"single_md","output_path":"/o"}})", false},
      {R"({"req":{"case_id":"c","mode":"single_md","output_path":"/o","include_summary":null}})", false},
      {R"({"req":{"case_id":"c","mode":"single_md","output_path":"/o","include_summary":true}})", false},
      {R"({"req":["c","single_md","/o",false]})", true},
  };
  for (const auto& [args, no_summary] : rows) {
    auto job = redacted_export_job(decoded<RedactExportRequest>("export_redacted_bundle", "req", args));
    // The vectors are compared element by element, so the order of the options counts and the flag
    // has to come last.
    Options expected{"--case-id", "c", "--mode", "single_md", "--output", "/o"};
    if (no_summary) expected.emplace_back("--no-summary");
    EXPECT_EQ(job.subcommand, "redact-export");
    EXPECT_EQ(job.options, expected) << args;
  }
  // The positional form needs exactly four values, and the text "false" is not converted to a
  // boolean.
  expect_refusals<RedactExportRequest>({
      {"export_redacted_bundle", R"({"req":["c","single_md","/o"]})",
       "invalid args `req` for command `export_redacted_bundle`: invalid length 3, expected struct "
       "RedactExportRequest with 4 elements"},
      {"export_redacted_bundle", R"({"req":["c","single_md","/o",null,1]})",
       "invalid args `req` for command `export_redacted_bundle`: invalid length 5, expected fewer "
       "elements in array"},
      {"export_redacted_bundle", R"({"req":{"case_id":"c","mode":"m","output_path":"o","include_summary":"false"}})",
       "invalid args `req` for command `export_redacted_bundle`: invalid type: string \"false\", "
       "expected a boolean"},
  });
}

}  // namespace
