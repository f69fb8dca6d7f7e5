// The search commands through the router, as the front end sends them:
// "search_evidence" with its argument kinds and answers, and the timeline and
// index status over the case store's own search neighbour.
#include <gtest/gtest.h>

#include <string>

#include "lib/search/search_commands.h"
#include "lib/router/command_router.h"
#include "search/search_fixture.h"
#include "state/app_state.h"
#include "test_support/app_harness.h"

namespace km::lib {
namespace {

// Sends search commands through the router to a real case database and checks what comes back. The
// fixture builds the database, points the application state at it and routes the commands with the
// store's own case search. Tests then either compare the answer as text or expand it to look at
// single fields. Block vectors are absent until a test calls index_case, and that decides whether
// a hybrid search can answer with a fused ranking.
class SearchCommands : public ::testing::Test {
 protected:
  // The order matters: build_state must run before h.state is dereferenced, and the neighbour must
  // be in the config before it is moved into route.
  SearchCommands() {
    h.vault = db.vault;
    h.build_state();
    state::set_db_path(*h.state, db.db_path);
    RouterConfig c;
    c.neighbours.case_search = make_store_case_search();
    h.route(std::move(c));
  }

  std::string answer(std::string_view name, std::string_view args) { return h.answer(name, args); }

  // Declared before the harness, so it is constructed first and destroyed last, after the state
  // that holds its path.
  search_test::SearchDb db;
  km::test::AppHarness h;
};

TEST_F(SearchCommands, ArgumentKinds) {
  // Optional keys may be null or left out with the same result. A limit of -3 lifts the limit, so
  // all four case_1 blocks with "付款" count. 9223372036854775808 is one more than an int64 can hold
  // and is refused, as are a fraction and a text.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"caseId":"case_1","query":"判决","mode":null,"docId":null,"sectionKey":null,"limit":null})",
       R"("effective_mode":"exact_substring_short_cjk","total_hits":1)"},
      {R"({"caseId":"case_1","query":"判决"})", R"("effective_mode":"exact_substring_short_cjk","total_hits":1)"},
      {R"({"caseId":"case_1","query":"付款","limit":-3})", R"("total_hits":4)"},
      {R"({"caseId":"case_1","query":"付款","limit":10.5})",
       "error: invalid args `limit` for command `search_evidence`: invalid type: floating point `10.5`, expected i64"},
      {R"({"caseId":"case_1","query":"付款","limit":"10"})", "error: invalid args `limit` for command `search_evidence`"},
      {R"({"caseId":"case_1","query":"付款","limit":9223372036854775808})",
       "error: invalid args `limit` for command `search_evidence`"},
      {R"({"caseId":"case_1"})", "error: invalid args `query` for command `search_evidence`: command search_evidence "
                                 "missing required key query"},
      {R"({"caseId":"case_1","query":"付款","mode":3})", "error: invalid args `mode` for command `search_evidence`"},
  };
  for (const auto& [args, expected] : cases) {
    const std::string a = answer("search_evidence", args);
    EXPECT_NE(a.find(expected), std::string::npos) << args << "\n" << a;
  }
}

TEST_F(SearchCommands, HybridLimitZeroAnswersEachTermKind) {
  // Without stored vectors the default mode reports a lexical label, as in the test above; with
  // them it reports "hybrid_rrf".
  db.index_case("case_1");
  const std::pair<const char*, const char*> cases[] = {
      {"违约金", "fts5_trigram"},
      {"付款", "exact_substring_short_cjk"},
      {"违约金 付款", "fts5_trigram+like"},
  };
  for (const auto& [query, lexical] : cases) {
    Json args = {{"caseId", "case_1"}, {"query", query}, {"mode", "hybrid"}, {"limit", 0}};
    auto a = h.call_with("search_evidence", args);
    ASSERT_TRUE(a.has_value()) << a.error().text;
    // The answer is carried as the text written from the rows.
    const OrderedJson r = expand_written(*a);
    // With vectors the answer is fused; every lexical hit is in it.
    EXPECT_EQ(r["effective_mode"], "hybrid_rrf") << query;
    // Stops here on an empty list, since the loop below would then pass without checking a single
    // hit.
    ASSERT_FALSE(r["hits"].empty()) << query;
    EXPECT_EQ(r["total_hits"], r["hits"].size());
    for (const auto& hit : r["hits"]) {
      EXPECT_FALSE(hit["snippet"].get<std::string>().empty());
      // Only the key is required, because some blocks are stored with incomplete coordinates.
      EXPECT_TRUE(hit.contains("bbox"));
    }
    // The fused label hides which lexical path ran, so the same query is repeated in exact mode to
    // reveal it.
    Json exact = args;
    exact["mode"] = "exact";
    auto e = h.call_with("search_evidence", exact);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(expand_written(*e)["effective_mode"], lexical) << query;
  }
}

TEST_F(SearchCommands, TimelineAndIndexStatusAnswerRecords) {
  db.exec(R"sql(
    INSERT INTO entities_events (id, case_id, doc_id, page_id, block_id, event_date_sort, date_precision,
                                 involved_persons, event_title, event_type) VALUES
      ('ev_1', 'case_1', 'doc_a', 'page_a1', 'blk_a1_0', '2024-01-02', 'day', '["张三"]', '付款', 'payment');
  )sql");
  // Comparing the whole text fixes the key order and the explicit nulls too. The type "all" does
  // not filter out the "payment" event, and the title and page number come from the event's
  // document and page.
  EXPECT_EQ(answer("get_case_timeline", R"({"caseId":"case_1","eventType":"all","personName":"张三"})"),
            R"([{"id":"ev_1","event_date_raw":null,"event_date_sort":"2024-01-02","date_precision":"day",)"
            R"("event_time":null,"event_location":null,"involved_persons":["张三"],"event_title":"付款",)"
            R"("event_summary":null,"event_type":"payment","doc_id":"doc_a","doc_title":"A 合同","seq_page_num":1,)"
            R"("printed_page_label":null,"block_id":"blk_a1_0"}])");
  EXPECT_EQ(answer("get_case_timeline", R"({"caseId":"case_1","personName":"李四"})"), "[]");
  // Must be asked before index_case. The total of six is the base fixture's three blocks plus
  // three added for case_1; the block of case_2 is not counted.
  EXPECT_EQ(answer("get_embedding_status", R"({"caseId":"case_1"})"),
            R"({"case_id":"case_1","active_model":null,"dimensions":0,"indexed_blocks":0,"total_blocks":6})");
  db.index_case("case_1");
  EXPECT_EQ(answer("get_embedding_status", R"({"caseId":"case_1"})"),
            R"({"case_id":"case_1","active_model":"local-legal-tfidf-256","dimensions":256,"indexed_blocks":6,)"
            R"("total_blocks":6})");
}

}  // namespace
}  // namespace km::lib
