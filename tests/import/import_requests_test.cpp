// The import request records: their accepted forms, the flag and position
// defaults, and the refusal texts the front end shows.
#include "lib/import/import_requests.h"

#include <gtest/gtest.h>

#include "db/review/ignored_files.h"
#include "test_support/decode.h"

namespace {

using namespace km;
using namespace km::lib;
using km::test::decode;
using km::test::decoded;
using km::test::refusal;

using Case = km::test::DecodeCase;

TEST(ImportRequests, BatchImportRefusals) {
  const Case cases[] = {
      {R"({"req":{"case_id":"c","items":[{"pdf_path":"a.pdf"}]}})", ""},
      {R"({"req":{"case_id":"c","items":[[null,"a.pdf",null,null]]}})", ""},
      {R"({"req":{"case_id":"c","items":[["i","a.pdf","1-3",false,"p","r","m","k"]]}})", ""},
      {R"({"req":["c",[],null]})", ""},
      {R"({"req":{"case_id":"c","items":[[null,"a.pdf",null]]}})",
       "invalid args `req` for command `start_batch_import`: invalid length 3, expected struct "
       "BatchImportItemInput with 8 elements"},
      {R"({"req":{"case_id":"c","items":[{"pdf_path":"a"},{"pages":"1"}]}})",
       "invalid args `req` for command `start_batch_import`: missing field `pdf_path`"},
      {R"({"req":{"case_id":"c","items":{}}})",
       "invalid args `req` for command `start_batch_import`: invalid type: map, expected a sequence"},
      {R"({"req":{"case_id":"c","items":["a.pdf"]}})",
       "invalid args `req` for command `start_batch_import`: invalid type: string \"a.pdf\", expected "
       "struct BatchImportItemInput"},
      {R"({"req":{"case_id":"c","items":[],"resume":"true"}})",
       "invalid args `req` for command `start_batch_import`: invalid type: string \"true\", expected a "
       "boolean"},
      {R"({"req":{"case_id":"c","items":[{"pdf_path":"a","replace":1}]}})",
       "invalid args `req` for command `start_batch_import`: invalid type: integer `1`, expected a "
       "boolean"},
      {R"({"req":{"items":[]}})",
       "invalid args `req` for command `start_batch_import`: missing field `case_id`"},
      {R"({"req":["c",[]]})",
       "invalid args `req` for command `start_batch_import`: invalid length 2, expected struct "
       "BatchImportRequest with 3 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal<BatchImportRequest>("start_batch_import", "req", c.args), c.refused) << c.args;
  }
}

TEST(ImportRequests, ItemWithOnlyAPathIsComplete) {
  auto req = decoded<BatchImportRequest>("start_batch_import", "req",
                                         R"({"req":{"case_id":"c","items":[{"pdf_path":"a.pdf"}]}})");
  ASSERT_EQ(req.items.size(), 1u);
  const auto& item = req.items[0];
  EXPECT_EQ(item.pdf_path, "a.pdf");
  EXPECT_FALSE(item.item_id);
  EXPECT_FALSE(item.pages);
  EXPECT_FALSE(item.replace);
  EXPECT_TRUE(replace_or_default(item.replace));
  EXPECT_FALSE(item.submitting_party || item.party_reason || item.material_role || item.pinned_folder_key);
}

TEST(ImportRequests, ArrayItemTakesPositionsAndLeavesPartyDataOff) {
  auto req = decoded<BatchImportRequest>(
      "start_batch_import", "req", R"({"req":{"case_id":"c","items":[["  id  ","a.pdf"," 2-4 ",false]]}})");
  const auto& item = req.items.at(0);
  EXPECT_EQ(item.item_id, "  id  ");  // never trimmed while decoding
  EXPECT_EQ(item.pages, " 2-4 ");
  EXPECT_EQ(item.replace, false);
  EXPECT_FALSE(item.submitting_party);
}

TEST(ImportRequests, ResumeAbsentOrNullResumes) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"req":{"case_id":"c","items":[]}})", true},
      {R"({"req":{"case_id":"c","items":[],"resume":null}})", true},
      {R"({"req":{"case_id":"c","items":[],"resume":true}})", true},
      {R"({"req":{"case_id":"c","items":[],"resume":false}})", false},
  };
  for (const auto& [args, resumes] : cases) {
    auto req = decoded<BatchImportRequest>("start_batch_import", "req", args);
    EXPECT_EQ(resume_or_default(req.resume), resumes) << args;
  }
}

TEST(ImportRequests, ImportPdfArrayNeedsEveryPosition) {
  EXPECT_EQ(refusal<ImportPdfRequest>("start_import_pdf", "req", R"({"req":["c","a.pdf",null]})"),
            "invalid args `req` for command `start_import_pdf`: invalid length 3, expected struct "
            "ImportPdfRequest with 4 elements");
  auto req = decoded<ImportPdfRequest>("start_import_pdf", "req", R"({"req":["c","a.pdf",null,null]})");
  EXPECT_EQ(req.case_id, "c");
  EXPECT_FALSE(req.replace);
}

TEST(ImportRequests, ImportPdfBecomesABatchOfOne) {
  auto req = decoded<ImportPdfRequest>("start_import_pdf", "req",
                                       R"({"req":{"case_id":"c","pdf_path":"a.pdf","pages":"1","replace":false}})");
  auto batch = to_batch(req);
  EXPECT_EQ(batch.case_id, "c");
  EXPECT_EQ(batch.resume, true);
  ASSERT_EQ(batch.items.size(), 1u);
  EXPECT_EQ(batch.items[0].pdf_path, "a.pdf");
  EXPECT_EQ(batch.items[0].pages, "1");
  EXPECT_EQ(batch.items[0].replace, false);
  EXPECT_FALSE(batch.items[0].item_id);
  EXPECT_FALSE(batch.items[0].submitting_party);
}

TEST(ImportRequests, IgnoreList) {
  auto read = [](std::string_view args) {
    const Json body = km::test::json(args);
    return args::read_args<std::string, std::vector<db::IgnoreFileInput>>(
        "ignore_case_files", args::Body::json(body), "caseId", "items");
  };
  const Case cases[] = {
      {R"({"caseId":"c","items":[{"file_name":"a.pdf"}]})", ""},
      {R"({"caseId":"c","items":[{"file_hash":"","file_name":"a","file_path":"/x/a"}]})", ""},
      {R"({"caseId":"c","items":[["h","a.pdf"]]})", ""},
      {R"({"caseId":"c","items":[[]]})",
       "invalid args `items` for command `ignore_case_files`: invalid length 1, expected struct "
       "IgnoreFileInput with 3 elements"},
      {R"({"caseId":"c","items":[["h"]]})",
       "invalid args `items` for command `ignore_case_files`: invalid length 1, expected struct "
       "IgnoreFileInput with 3 elements"},
      {R"({"caseId":"c","items":{}})",
       "invalid args `items` for command `ignore_case_files`: invalid type: map, expected a sequence"},
      {R"({"caseId":"c","items":[{"file_hash":null,"file_name":"a"}]})",
       "invalid args `items` for command `ignore_case_files`: invalid type: null, expected a string"},
      {R"({"items":[]})",
       "invalid args `caseId` for command `ignore_case_files`: command ignore_case_files missing "
       "required key caseId"},
  };
  for (const auto& c : cases) {
    auto r = read(c.args);
    EXPECT_EQ(r ? std::string() : r.error().text, c.refused) << c.args;
  }
  auto only_name = read(R"({"caseId":"c","items":[{"file_name":"a.pdf"}]})");
  ASSERT_TRUE(only_name);
  const auto& item = std::get<1>(*only_name).at(0);
  EXPECT_EQ(item.file_hash, "");
  EXPECT_EQ(item.file_path, "");
}

}  // namespace
