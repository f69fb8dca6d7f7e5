// The page request records of the document commands: their accepted forms,
// the defaults, and the refusal texts the front end shows.
#include "lib/documents/document_requests.h"

#include <gtest/gtest.h>

#include <array>

#include "test_support/decode.h"

namespace {

using namespace km::lib;
using km::test::decoded;
using km::test::refusal;

using Case = km::test::DecodeCase;

// Each row is raw argument JSON together with the refusal it must produce. The rectangle must hold
// exactly four numbers: three elements and five elements are refused with different texts, and an
// object in its place is told the expected length.
TEST(DocumentRequests, RegionOcr) {
  // An empty second string means the arguments decode. The accepted rows cover both forms of the
  // record, an object with named fields and an array giving the fields by position.
  const Case cases[] = {
      {R"({"req":{"case_id":"c","page_id":"p","norm_rect":[0,0,1,1]}})", ""},
      {R"({"req":["c","p",[0.1,0.2,0.3,0.4]]})", ""},
      {R"({"req":{"case_id":"c","page_id":"p","norm_rect":[0,0,1]}})",
       "invalid args `req` for command `ocr_cropped_page_region`: invalid length 3, expected an array "
       "of length 4"},
      {R"({"req":{"case_id":"c","page_id":"p","norm_rect":[0,0,1,1,1]}})",
       "invalid args `req` for command `ocr_cropped_page_region`: invalid length 5, expected fewer "
       "elements in array"},
      {R"({"req":{"case_id":"c","page_id":"p","norm_rect":[0,"0",1,1]}})",
       "invalid args `req` for command `ocr_cropped_page_region`: invalid type: string \"0\", expected "
       "f64"},
      {R"({"req":{"case_id":"c","page_id":"p","norm_rect":{}}})",
       "invalid args `req` for command `ocr_cropped_page_region`: invalid type: map, expected an array "
       "of length 4"},
      {R"({"req":{"case_id":"c","page_id":"p","norm_rect":[0,0,1,1],"rotation_deg":90.5}})",
       "invalid args `req` for command `ocr_cropped_page_region`: invalid type: floating point `90.5`, "
       "expected i32"},
      {R"({"req":{"case_id":"c","page_id":"p"}})",
       "invalid args `req` for command `ocr_cropped_page_region`: missing field `norm_rect`"},
  };
  // The texts are compared whole, so a changed word, command name or argument name fails the row.
  // The streamed arguments tell which row it was, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal<RegionOcrRequest>("ocr_cropped_page_region", "req", c.args), c.refused) << c.args;
  }
  // The table shows only that input is accepted, so the decoded values are checked here. The
  // integers 0 and 1 must arrive as doubles, and a negative rotation is kept as given.
  auto whole = decoded<RegionOcrRequest>("ocr_cropped_page_region", "req",
                                         R"({"req":{"case_id":"c","page_id":"p","norm_rect":[0,0,1,1],"rotation_deg":-90}})");
  EXPECT_EQ(whole.norm_rect, (std::array<double, 4>{0.0, 0.0, 1.0, 1.0}));
  EXPECT_EQ(whole.rotation_deg, -90);
  // Three positional values leave out the rotation, which must then be 0.
  auto short_array = decoded<RegionOcrRequest>("ocr_cropped_page_region", "req", R"({"req":["c","p",[0,0,1,1]]})");
  EXPECT_EQ(short_array.rotation_deg, 0);
}

// The page number is strict about its type but not about its range: 0 and -2 decode, while "3",
// 2.5 and even the whole number 3.0 are refused.
TEST(DocumentRequests, TranslatePage) {
  // A null for force is refused, although leaving the field out is fine, so an explicit null does
  // not stand for the default.
  const Case cases[] = {
      {R"({"req":{"case_id":"c","doc_id":"d","page_no":0,"target_lang":" EN "}})", ""},
      {R"({"req":{"case_id":"c","doc_id":"d","page_no":-2,"target_lang":"fr"}})", ""},
      {R"({"req":["c","d",3,"zh"]})", ""},
      {R"({"req":{"case_id":"c","doc_id":"d","page_no":"3","target_lang":"zh"}})",
       "invalid args `req` for command `translate_document_page`: invalid type: string \"3\", expected "
       "i64"},
      {R"({"req":{"case_id":"c","doc_id":"d","page_no":2.5,"target_lang":"zh"}})",
       "invalid args `req` for command `translate_document_page`: invalid type: floating point `2.5`, "
       "expected i64"},
      {R"({"req":{"case_id":"c","doc_id":"d","page_no":3.0,"target_lang":"zh"}})",
       "invalid args `req` for command `translate_document_page`: invalid type: floating point `3.0`, "
       "expected i64"},
      {R"({"req":{"case_id":"c","doc_id":"d","page_no":1,"target_lang":"zh","force":null}})",
       "invalid args `req` for command `translate_document_page`: invalid type: null, expected a "
       "boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal<TranslatePageRequest>("translate_document_page", "req", c.args), c.refused) << c.args;
  }
  // Page 0 and the padded language reach the consumer unchanged, since decoding normalizes
  // neither.
  auto req = decoded<TranslatePageRequest>("translate_document_page", "req",
                                           R"({"req":{"case_id":"c","doc_id":"d","page_no":0,"target_lang":" EN "}})");
  EXPECT_EQ(req.target_lang, " EN ");  // the consumer trims and lower-cases
  EXPECT_FALSE(req.force);
  EXPECT_FALSE(decoded<TranslatePageRequest>("translate_document_page", "req", R"({"req":["c","d",3,"zh"]})").force);
}

}  // namespace
