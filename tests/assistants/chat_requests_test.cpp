// The chat turn and deliverable records, and the citations and tool steps
// read from the chat agent's output lines, which are dropped whole when one
// element does not decode.
#include "lib/assistants/chat_requests.h"

#include <gtest/gtest.h>

#include "test_support/decode.h"

namespace {

using namespace km;
using namespace km::lib;
using km::test::decoded;
using km::test::refusal;

// `req` is pasted in as it stands, so it must already be JSON text. The key has to be the same
// argument name that the callers hand to `refusal` and `decoded`, here `req`.
std::string req_args(const char* req) { return std::string(R"({"req":)") + req + "}"; }

// Pins the complete refusal texts, so a change of wording in the decoder shows up here. An empty
// `messages` list is accepted at this stage; it is `check_chat_messages` that turns it down later.
TEST(ChatRequests, Refusals) {
  // An empty second text means the request decodes. The request may also be a positional array,
  // but then each of the seven places must be filled, with null where there is no value: six
  // elements give `invalid length 6`, while the object form may leave `current_page_no` out. Page
  // -3 passes because the field is a signed integer; 9223372036854775808 is one above the i64
  // maximum and is refused.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"case_id":"c","messages":[]})", ""},
      {R"({"case_id":"c","messages":[["user","hello"]],"current_page_no":-3})", ""},
      {R"(["c",[],null,null,null,null,null])", ""},
      {R"({"case_id":"c","messages":null})",
       "invalid args `req` for command `start_case_chat`: invalid type: null, expected a sequence"},
      {R"({"case_id":"c"})", "invalid args `req` for command `start_case_chat`: missing field `messages`"},
      {R"({"case_id":"c","messages":{}})",
       "invalid args `req` for command `start_case_chat`: invalid type: map, expected a sequence"},
      {R"({"case_id":"c","messages":[["user"]]})",
       "invalid args `req` for command `start_case_chat`: invalid length 1, expected struct "
       "ChatHistoryMessage with 2 elements"},
      {R"({"case_id":"c","messages":[{"role":"user"}]})",
       "invalid args `req` for command `start_case_chat`: missing field `content`"},
      {R"({"case_id":"c","messages":["hello"]})",
       "invalid args `req` for command `start_case_chat`: invalid type: string \"hello\", expected "
       "struct ChatHistoryMessage"},
      {R"({"case_id":"c","messages":[],"current_page_no":2.5})",
       "invalid args `req` for command `start_case_chat`: invalid type: floating point `2.5`, expected i64"},
      {R"({"case_id":"c","messages":[],"current_page_no":"2"})",
       "invalid args `req` for command `start_case_chat`: invalid type: string \"2\", expected i64"},
      {R"({"case_id":"c","messages":[],"current_page_no":9223372036854775808})",
       "invalid args `req` for command `start_case_chat`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {R"(["c",[],null,null,null,null])",
       "invalid args `req` for command `start_case_chat`: invalid length 6, expected struct "
       "StartChatRequest with 7 elements"},
  };
  for (const auto& [req, refused] : rows) {
    EXPECT_EQ(refusal<StartChatRequest>("start_case_chat", "req", req_args(req)), refused) << req;
  }
}

// The two messages are written differently on purpose, one as a pair and one as an object with its
// keys reversed, and must come out as the same struct. Optional fields that are left out stay
// empty here, because defaults are filled in when the configuration document is built.
TEST(ChatRequests, TurnValues) {
  auto req = decoded<StartChatRequest>(
      "start_case_chat", "req",
      req_args(R"({"case_id":"c","messages":[["user","hello"],{"content":"hi","role":"assistant"}],"current_page_no":-3})"));
  EXPECT_EQ(req.messages, (std::vector<ChatHistoryMessage>{{"user", "hello"}, {"assistant", "hi"}}));
  EXPECT_EQ(req.current_page_no, -3);
  EXPECT_FALSE(req.thinking);  // the runner sends "disabled"
  EXPECT_FALSE(req.ui_lang);   // the runner sends the settings' language
  EXPECT_TRUE(check_chat_messages(req));

  // Decoding succeeds and the check after it fails, so the refusal is the bare text without the
  // `invalid args` prefix that decoding errors carry.
  auto empty = decoded<StartChatRequest>("start_case_chat", "req", req_args(R"({"case_id":"c","messages":[]})"));
  auto refused = check_chat_messages(empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "对话消息不能为空");
}

// The two lists are judged apart from each other: a bad citation costs the citations but leaves
// the tool steps of the same line, and the other way round.
TEST(ChatRequests, AgentLineLists) {
  // The same two values serve as the expected result of the second row and, for the citation, as
  // the input of the writing check at the end.
  const ChatCitation cite{"d1", "合同", 3, "第3页"};
  const ChatToolTrace trace{0, "search", R"({"q":"x"})", "2 hits"};
  // `nullopt` and an empty vector are different answers. A list that is missing, null, of the
  // wrong type or not decodable gives `nullopt`; a list that is present with no elements gives an
  // empty vector.
  struct Row {
    const char* line;
    std::optional<std::vector<ChatCitation>> citations;
    std::optional<std::vector<ChatToolTrace>> traces;
  };
  // In the fourth row the second citation has no `label`, so the sound first one goes too. Tool
  // steps are lost for a round of -1 or 1.5 and for `args` given as an object, since `args` is
  // text that happens to hold JSON. A `page_no` of -2 is kept, because page numbers are signed and
  // rounds are not.
  const Row rows[] = {
      {R"({"event":"delta","content":"x"})", std::nullopt, std::nullopt},
      {R"({"citations":[{"doc_id":"d1","doc_title":"合同","page_no":3,"label":"第3页"}],)"
       R"("tool_traces":[[0,"search","{\"q\":\"x\"}","2 hits"]]})",
       std::vector<ChatCitation>{cite}, std::vector<ChatToolTrace>{trace}},
      {R"({"citations":[],"tool_traces":[]})", std::vector<ChatCitation>{}, std::vector<ChatToolTrace>{}},
      {R"({"citations":[{"doc_id":"d1","doc_title":"合同","page_no":3,"label":"第3页"},{"doc_id":"d2","doc_title":"t","page_no":1}],)"
       R"("tool_traces":[[0,"search","{}","s"]]})",
       std::nullopt, std::vector<ChatToolTrace>{{0, "search", "{}", "s"}}},
      {R"({"citations":null,"tool_traces":[{"round":-1,"tool":"t","args":"a","summary":"s"}]})", std::nullopt,
       std::nullopt},
      {R"({"citations":{},"tool_traces":[{"round":1,"tool":"t","args":{},"summary":"s"}]})", std::nullopt,
       std::nullopt},
      {R"({"citations":"x","tool_traces":[{"round":1.5,"tool":"t","args":"a","summary":"s"}]})", std::nullopt,
       std::nullopt},
      {R"({"citations":[{"doc_id":"d","doc_title":"t","page_no":-2,"label":"l"}]})",
       std::vector<ChatCitation>{{"d", "t", -2, "l"}}, std::nullopt},
  };
  for (const auto& row : rows) {
    auto lists = read_agent_line_lists(km::test::json(row.line));
    EXPECT_EQ(lists.citations, row.citations) << row.line;
    EXPECT_EQ(lists.tool_traces, row.traces) << row.line;
  }
  // Compares the written text itself, so the key order and the unescaped Chinese characters count
  // as well as the values.
  EXPECT_EQ(dump_compact(args::write_value(std::vector<ChatCitation>{cite})),
            R"([{"doc_id":"d1","doc_title":"合同","page_no":3,"label":"第3页"}])");
}

TEST(ChatRequests, DeliverablePayload) {
  // For payloads that are expected to decode; those that may be refused go through `refusal`
  // below, which compares the error text.
  auto save = [](const char* payload) {
    return decoded<db::SaveDeliverablePayload>("save_deliverable", "payload",
                                           std::string(R"({"payload":)") + payload + "}");
  };
  // The first row shows the smallest object used here: a case, a kind and a title. The array form
  // has no such short cut, so four elements are refused where fourteen are expected.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"case_id":"c","doc_kind":"complaint","title":"t"})", ""},
      {R"({"case_id":"c","title":"t"})", "invalid args `payload` for command `save_deliverable`: missing field `doc_kind`"},
      {R"({"case_id":"c","doc_kind":"complaint"})",
       "invalid args `payload` for command `save_deliverable`: missing field `title`"},
      {R"({"case_id":"c","doc_kind":"complaint","title":"t","stance":1})",
       "invalid args `payload` for command `save_deliverable`: invalid type: integer `1`, expected a string"},
      {R"([null,"c","complaint","t"])",
       "invalid args `payload` for command `save_deliverable`: invalid length 4, expected struct "
       "SaveDeliverablePayload with 14 elements"},
  };
  for (const auto& [payload, refused] : refusals) {
    EXPECT_EQ(refusal<db::SaveDeliverablePayload>("save_deliverable", "payload",
                                              std::string(R"({"payload":)") + payload + "}"),
              refused)
        << payload;
  }
  // An unknown kind or status passes decoding; the store's table refuses it.
  EXPECT_EQ(save(R"({"case_id":"c","doc_kind":"memo","title":"t","status":"x"})").doc_kind, "memo");

  // Without an id, or with a blank one, there is no record to update. Blankness is judged after
  // trimming, but the id itself is handed back untouched, so " dlv_1 " keeps both spaces.
  EXPECT_FALSE(deliverable_update_id(save(R"({"case_id":"c","doc_kind":"complaint","title":"t"})")));
  EXPECT_FALSE(deliverable_update_id(save(R"({"id":"   ","case_id":"c","doc_kind":"complaint","title":"t"})")));
  EXPECT_EQ(deliverable_update_id(save(R"({"id":" dlv_1 ","case_id":"c","doc_kind":"complaint","title":"t"})")),
            " dlv_1 ");

  // A missing key and an explicit null end up the same, as an empty optional. An empty string is a
  // value, so `"outline":""` yields a present outline that is written back as `""`.
  auto absent = save(R"({"case_id":"c","doc_kind":"complaint","title":"t"})");
  auto null_outline = save(R"({"case_id":"c","doc_kind":"complaint","title":"t","outline":null,"lint":null})");
  EXPECT_FALSE(absent.outline);
  EXPECT_FALSE(null_outline.outline);
  EXPECT_FALSE(null_outline.lint);
  auto empty_text = save(R"({"case_id":"c","doc_kind":"complaint","title":"t","outline":"","table_rows":[{"a":1}]})");
  // The dereference below needs a value, so the test has to stop here if there is none.
  ASSERT_TRUE(empty_text.outline);
  EXPECT_EQ(dump_compact(*empty_text.outline), R"("")");
  EXPECT_EQ(dump_compact(*empty_text.table_rows), R"([{"a":1}])");
}

}  // namespace
