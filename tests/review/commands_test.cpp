// The fifteen review commands through the router: argument keys and kinds,
// absent versus null, answers in their record forms, the store's texts
// passed on unchanged, and the initialisation of a database file that was
// never set up.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <memory>

#include "lib/router/command_router.h"
#include "test_support/review_fixture.h"
#include "state/app_state.h"
#include "test_support/app_harness.h"
#include "util/crypto.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;

// Sends commands by name with JSON text through the router, over an application state whose
// database path points at the fixture's file. Each answer is compact JSON or a text starting with
// "error: ", so one string comparison covers both outcomes. Ids, tokens and times vary between
// runs, so long answers are checked by prefix or by part, and an id needed later is parsed out of
// an earlier answer. Within a test the calls share one database and must keep their order. Rows
// that the commands do not create are inserted by SQL.
class ReviewCommands : public ::testing::Test {
 protected:
  // The order matters: the vault is handed over before the state is built, and the state must
  // exist before its database path can be set through the pointer.
  ReviewCommands() {
    h.vault = db.vault;
    h.build_state();
    state::set_db_path(*h.state, db.db_path);
    h.route();
  }

  // The answer as compact JSON, or "error: {text}".
  std::string answer(std::string_view name, std::string_view args_text) { return h.answer(name, args_text); }

  // Declared before the harness, so the database fixture is built first and destroyed last, after
  // the state that uses its path.
  review_test::ReviewDb db;
  km::test::AppHarness h;
  // These refer to the harness's pointers themselves, not to what they point at. They are bound
  // before the constructor body fills the pointers and still see the final values.
  std::shared_ptr<state::AppState>& app = h.state;
  std::unique_ptr<CommandRouter>& router = h.router;
};

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST_F(ReviewCommands, AllFifteenAreSynchronousAndBuilt) {
  for (const char* name : {"list_anomalies", "update_anomaly", "list_pending_verifications",
                           "update_pending_verification", "list_redaction_entries", "upsert_redaction_entry",
                           "toggle_redaction_entry", "toggle_all_redaction_entries", "delete_redaction_entry",
                           "list_case_ignored_files", "ignore_case_files", "unignore_case_file", "list_deliverables",
                           "save_deliverable", "delete_deliverable"}) {
    EXPECT_EQ(router->kind_of(name), CommandKind::sync) << name;
    // An empty object lacks required arguments, so an error is an acceptable answer here. Only the
    // text for a command that is not implemented may not come back.
    EXPECT_FALSE(contains(answer(name, "{}"), "功能尚未实现")) << name;
  }
}

TEST_F(ReviewCommands, Anomalies) {
  db.exec(R"sql(
    INSERT INTO case_anomalies (id, case_id, anomaly_type, severity, title, description, status, created_at) VALUES
      ('a1', 'case_1', 'date_conflict', 'high', '日期冲突', '两份合同日期不同', 'open', '2026-01-02 00:00:00'),
      ('a2', 'case_1', 'evidence_gap', 'low', '缺证据', '无收据', 'dismissed', '2026-01-01 00:00:00');
  )sql");
  // Argument keys are in camel case while record fields are in snake case. The prefix pins the
  // order of the fields as well as the values for columns the insert left out, such as "rules" and
  // the empty reference list. It stops before the times.
  const std::string all = answer("list_anomalies", R"({"caseId":"case_1","status":null})");
  EXPECT_TRUE(all.starts_with(R"([{"id":"a1","case_id":"case_1","anomaly_type":"date_conflict","severity":"high",)"
                              R"("title":"日期冲突","description":"两份合同日期不同","evidence_refs":[],)"
                              R"("detection_mode":"rules","status":"open","lawyer_note":null,)"))
      << all;
  EXPECT_TRUE(contains(all, R"("id":"a2")"));
  // Null, an empty text, "all" and a missing key all mean no filter, so the answer must be
  // identical to the first one.
  EXPECT_EQ(answer("list_anomalies", R"({"caseId":"case_1","status":"","anomalyType":"all"})"), all);
  const std::string dismissed = answer("list_anomalies", R"({"caseId":"case_1","status":"dismissed"})");
  EXPECT_TRUE(dismissed.starts_with(R"([{"id":"a2")") && !contains(dismissed, R"("id":"a1")")) << dismissed;
  EXPECT_EQ(answer("list_anomalies", R"({"caseId":"case_1","severity":"ALL"})"), "[]");

  const std::string updated = answer("update_anomaly", R"({"id":"a1","status":"confirmed","lawyerNote":"属实"})");
  EXPECT_TRUE(contains(updated, R"("status":"confirmed","lawyer_note":"属实")")) << updated;
  // An explicit null clears the note that the call before has just stored.
  EXPECT_TRUE(contains(answer("update_anomaly", R"({"id":"a1","status":"open","lawyerNote":null})"),
                       R"("lawyer_note":null)"));
  // The key lawyerNote may be missing. A wrong status gets as far as the store and returns its
  // text, while a missing status is refused earlier, when the arguments are decoded.
  EXPECT_EQ(answer("update_anomaly", R"({"id":"a1","status":"Confirmed"})"), "error: 非法异常项状态: Confirmed");
  EXPECT_EQ(answer("update_anomaly", R"({"id":"zz","status":"open"})"), "error: 异常项不存在: zz");
  EXPECT_TRUE(answer("update_anomaly", R"({"id":"a1"})").starts_with("error: invalid args `status`"));
}

TEST_F(ReviewCommands, PendingVerificationsAtMostFiveHundred) {
  db.exec("INSERT INTO documents (id, case_id, doc_title) VALUES ('doc_1', 'case_1', '合同')");
  auto conn = db.open();
  ASSERT_TRUE(conn.exec("BEGIN").has_value());
  // Odd numbers become low_confidence. From 0 to 504 that is 252 rows, against 253 for
  // seal_overlap.
  for (int i = 0; i < 505; ++i) {
    ASSERT_TRUE(conn.execute("INSERT INTO pending_verifications (id, case_id, doc_id, item_category, prompt_message, "
                             "status) VALUES (?1, 'case_1', 'doc_1', ?2, '请核对', 'pending')",
                             fmt::format("pv_{:03}", i), i % 2 ? "low_confidence" : "seal_overlap")
                    .has_value());
  }
  ASSERT_TRUE(conn.exec("COMMIT").has_value());
  // A failed command counts as -1, so it cannot pass for an empty list where 0 is expected.
  auto count_items = [&](std::string_view args) {
    auto a = invoke_and_wait(*router, "list_pending_verifications", *parse_json(args));
    return a ? static_cast<long>(a->size()) : -1L;
  };
  EXPECT_EQ(count_items(R"({"caseId":"case_1"})"), 500);
  EXPECT_EQ(count_items(R"({"caseId":"case_1","status":"all","category":null,"docId":"doc_1"})"), 500);
  // Below the limit of 500, so this is the true number of matching rows, where the two counts
  // above only show the cut.
  EXPECT_EQ(count_items(R"({"caseId":"case_1","category":"low_confidence"})"), 252);
  EXPECT_EQ(count_items(R"({"caseId":"case_1","docId":"all"})"), 0);  // an id, not a filter word

  const std::string done = answer("update_pending_verification", R"({"id":"pv_000","status":"confirmed"})");
  EXPECT_TRUE(contains(done, R"("id":"pv_000")") && contains(done, R"("status":"confirmed")")) << done;
  // The store's own text comes back unchanged, with the refused status at its end.
  EXPECT_EQ(answer("update_pending_verification", R"({"id":"pv_000","status":"done"})"), "error: 非法复核状态: done");
}

TEST_F(ReviewCommands, RedactionMap) {
  // The original text comes back trimmed. The code in the token is random, so the check stops at
  // the underscore after the label.
  const std::string added = answer(
      "upsert_redaction_entry",
      R"({"caseId":"case_1","category":"person","originalText":" 张三 ","aliases":["张某"],"enabled":true})");
  ASSERT_TRUE(added.starts_with(R"({"id":"red_)")) << added;
  EXPECT_TRUE(contains(added, R"("category":"person","original_text":"张三","aliases":["张某"],"token":"[人物_)"));
  EXPECT_TRUE(added.ends_with(R"(,"enabled":true,"source":"manual","hit_count":0})")) << added;
  const std::string id = parse_json(added)->at("id").get<std::string>();

  // A null id means the same as a missing one: a new entry is made. It is stored disabled, which
  // the list order and the counts below rely on.
  EXPECT_TRUE(answer("upsert_redaction_entry",
                     R"({"caseId":"case_1","id":null,"category":"org","originalText":"Acme","aliases":[],"enabled":false})")
                  .starts_with(R"({"id":"red_)"));
  // The aliases must be present, even if empty, and must be texts; enabled must be given too.
  // These calls fail while the arguments are decoded, so none of them adds an entry.
  EXPECT_TRUE(answer("upsert_redaction_entry",
                     R"({"caseId":"case_1","category":"org","originalText":"Acme","enabled":false})")
                  .starts_with("error: invalid args `aliases`"));
  EXPECT_TRUE(answer("upsert_redaction_entry",
                     R"({"caseId":"case_1","category":"org","originalText":"Acme","aliases":[1],"enabled":false})")
                  .starts_with("error: invalid args `aliases`"));
  EXPECT_TRUE(answer("upsert_redaction_entry", R"({"caseId":"case_1","category":"org","originalText":"Acme","aliases":[]})")
                  .starts_with("error: invalid args `enabled`"));
  // A wide blank is a valid text for the decoder, so it is the store that trims it to nothing and
  // refuses it.
  EXPECT_EQ(answer("upsert_redaction_entry",
                   R"({"caseId":"case_1","category":"org","originalText":"　","aliases":[],"enabled":true})"),
            "error: 敏感原文不能为空");
  // The id belongs to case_1, so under case_2 it is unknown. The doubled braces are how fmt writes
  // a literal brace.
  EXPECT_EQ(answer("upsert_redaction_entry",
                   fmt::format(R"({{"caseId":"case_2","id":"{}","category":"org","originalText":"X","aliases":[],"enabled":true}})", id)),
            "error: Query returned no rows");

  const std::string listed = answer("list_redaction_entries", R"({"caseId":"case_1"})");
  EXPECT_TRUE(listed.starts_with(R"([{"id":")" + id)) << listed;  // enabled first

  // The answer is the new state of the entry, so false here means that it was switched off, not
  // that the call failed.
  EXPECT_EQ(answer("toggle_redaction_entry", fmt::format(R"({{"id":"{}","enabled":false}})", id)), "false");
  EXPECT_EQ(answer("toggle_redaction_entry", R"({"id":"nope","enabled":true})"), "error: 脱敏规则不存在: nope");
  // Counts the entries of the case that match, whatever their state before. Null and an empty
  // category also cover both entries, while "person" covers one.
  EXPECT_EQ(answer("toggle_all_redaction_entries", R"({"caseId":"case_1","enabled":true})"), "2");
  EXPECT_EQ(answer("toggle_all_redaction_entries", R"({"caseId":"case_1","enabled":true,"category":null})"), "2");
  EXPECT_EQ(answer("toggle_all_redaction_entries", R"({"caseId":"case_1","enabled":true,"category":"person"})"), "1");
  EXPECT_EQ(answer("toggle_all_redaction_entries", R"({"caseId":"case_1","enabled":true,"category":""})"), "2");
  EXPECT_EQ(answer("delete_redaction_entry", fmt::format(R"({{"id":"{}"}})", id)), "null");
  // Deleting an unknown id gives the same null as a real deletion, so only the count below shows
  // that exactly one entry is gone.
  EXPECT_EQ(answer("delete_redaction_entry", R"({"id":"nope"})"), "null");
  EXPECT_EQ(db.count("case_redaction_entries"), 1);
}

TEST_F(ReviewCommands, IgnoreListAnswersTheWholeList) {
  const fs::path file = db.dir.path() / "证据.pdf";
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // command reads the file.
  std::ofstream(file) << "证据";
  EXPECT_EQ(answer("list_case_ignored_files", R"({"caseId":"case_1"})"), "[]");
  // The hash is stored in lower case, "AA" as "aa", and a missing path becomes an empty text.
  std::string list = answer("ignore_case_files", R"({"caseId":"case_1","items":[{"file_hash":"AA","file_name":"a"}]})");
  EXPECT_TRUE(list.starts_with(R"([{"case_id":"case_1","file_hash":"aa","file_name":"a","file_path":"","created_at":")"))
      << list;
  // With no hash given, the file at the path is read and hashed, and the empty name is filled from
  // the path. The answer has two items because it also holds the earlier one.
  list = answer("ignore_case_files",
                fmt::format(R"({{"caseId":"case_1","items":[{{"file_name":"","file_path":"{}"}}]}})", file.string()));
  EXPECT_EQ(parse_json(list)->size(), 2u) << list;
  EXPECT_TRUE(contains(list, crypto::sha256_hex("证据"))) << list;
  EXPECT_TRUE(contains(list, R"("file_name":"证据.pdf")")) << list;
  // Hash and path can each be left out, as the two accepted items show, but file_name has to be
  // present, even if empty.
  EXPECT_TRUE(answer("ignore_case_files", R"({"caseId":"case_1","items":[{"file_hash":"x"}]})")
                  .starts_with("error: invalid args `items`"));

  // The hash is put in lower case here too, so "AA" finds the entry stored as "aa".
  list = answer("unignore_case_file", R"({"caseId":"case_1","fileHash":"AA"})");
  EXPECT_EQ(parse_json(list)->size(), 1u) << list;
  EXPECT_EQ(answer("list_case_ignored_files", R"({"caseId":"case_1"})"), list);
}

TEST_F(ReviewCommands, Deliverables) {
  // The title is trimmed, the outline keys come back sorted, and the unknown key "extra" is
  // ignored. Fields not sent get defaults: plaintiff, first_instance and draft as texts, null for
  // the optional ones.
  const std::string saved = answer(
      "save_deliverable",
      R"({"payload":{"case_id":"case_1","doc_kind":"complaint","title":" 起诉状 ","outline":{"b":1,"a":2},"extra":1}})");
  ASSERT_TRUE(saved.starts_with(R"({"id":"dlv_)")) << saved;
  EXPECT_TRUE(contains(saved, R"("doc_kind":"complaint","title":"起诉状","stance":"plaintiff","client_party":null,)"
                              R"("opposing_party":null,"court_stage":"first_instance","strategy_note":null,)"
                              R"("outline":{"a":2,"b":1},"content_markdown":"","table_rows":null,"lint":[],)"
                              R"("status":"draft","model_id":null,"total_tokens":0,"version_no":1,)"))
      << saved;
  const std::string id = parse_json(saved)->at("id").get<std::string>();
  // Without an id this is a new record, numbered after the earlier one of the same case and
  // doc_kind although the titles differ.
  EXPECT_TRUE(contains(answer("save_deliverable", R"({"payload":{"case_id":"case_1","doc_kind":"complaint","title":"二"}})"),
                       R"("version_no":2)"));
  // A known id sent with another case is reported as not found, so a save cannot move a document
  // between cases.
  EXPECT_EQ(answer("save_deliverable",
                   fmt::format(R"({{"payload":{{"id":"{}","case_id":"case_2","doc_kind":"complaint","title":"t"}}}})", id)),
            "error: 未找到交付文书: " + id);
  EXPECT_TRUE(answer("save_deliverable", R"({"payload":{"case_id":"case_1","title":"t"}})")
                  .starts_with("error: invalid args `payload`"));

  const std::string listed = answer("list_deliverables", R"({"caseId":"case_1"})");
  // Only the two successful saves are listed; the refused ones stored nothing.
  EXPECT_EQ(parse_json(listed)->size(), 2u);
  EXPECT_EQ(answer("delete_deliverable", fmt::format(R"({{"id":"{}"}})", id)), "null");
  EXPECT_EQ(answer("delete_deliverable", R"({"id":"dlv_none"})"), "null");
  EXPECT_EQ(parse_json(answer("list_deliverables", R"({"caseId":"case_1"})"))->size(), 1u);
}

// The listing commands set up a database file this run has not seen; the
// others work on the file as it is.
TEST_F(ReviewCommands, ListingsInitialiseANewDatabase) {
  // Neither the file nor its directory exists yet. The first listing sets up the database and
  // finds nothing in it; the next two then work on the same file.
  const fs::path fresh = db.dir.path() / "fresh" / "case.db";
  state::set_db_path(*app, fresh);
  EXPECT_EQ(answer("list_redaction_entries", R"({"caseId":"case_1"})"), "[]");
  EXPECT_EQ(answer("list_anomalies", R"({"caseId":"case_1"})"), "[]");
  EXPECT_EQ(answer("list_case_ignored_files", R"({"caseId":"case_1"})"), "[]");

  // Needs a second path, since a listing has already set up the first. No listing may run on this
  // one before the toggle, or the toggle would find a finished database. Only the error prefix is
  // checked, not its wording.
  const fs::path other = db.dir.path() / "other" / "case.db";
  state::set_db_path(*app, other);
  EXPECT_TRUE(answer("toggle_redaction_entry", R"({"id":"x","enabled":true})").starts_with("error: "));
}

}  // namespace
}  // namespace km::lib
