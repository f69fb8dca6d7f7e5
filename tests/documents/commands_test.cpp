// The twelve document, page and person commands through the router: the
// argument keys and their kinds, answers in the record forms, absent versus
// null versus false, store texts passed on unchanged, and the neighbours
// (the original opener and the search subsystem) behind their ports.
#include <gtest/gtest.h>

#include <memory>

#include "documents/docs_fixture.h"
#include "lib/router/command_router.h"
#include "lib/documents/document_ports.h"
#include "state/app_state.h"
#include "test_support/app_harness.h"

namespace km::lib {
namespace {

// Stands in for the system opener: the document id alone decides the outcome, "gone" failing and
// other ids returning one fixed path, so a test can check both what the router passed in and how
// success and failure come back as text.
struct FakeOpener final : DocumentOpener {
  std::vector<std::string> calls;
  Result<std::string> open_in_system_app(const std::filesystem::path& db, const std::filesystem::path& vault,
                                         const std::string& case_id, const std::string& doc_id) override {
    // Only the last component of each path is kept, so expectations do not depend on the fixture's
    // directory. The call is recorded before the failure branch, so a failed open counts too.
    calls.push_back(db.filename().string() + "|" + vault.filename().string() + "|" + case_id + "|" + doc_id);
    if (doc_id == "gone") return fail("无法调用系统应用打开文件: no program");
    return std::string("/vault/cases/卷宗.pdf");
  }
};

// Both search operations write to the same call list, in order. Status calls carry a "status|"
// prefix that tells them apart from timeline calls.
struct FakeSearch final : CaseSearch {
  std::vector<std::string> calls;
  Result<std::vector<db::TimelineEvent>> search_case_events(const std::filesystem::path&, const std::string& case_id,
                                                            const std::optional<std::string>& type,
                                                            const std::optional<std::string>& person) override {
    calls.push_back(case_id + "|" + type.value_or("<none>") + "|" + person.value_or("<none>"));
    db::TimelineEvent e;
    e.id = "ev_1";
    e.event_title = "签约";
    e.block_id = "blk_1";
    return std::vector<db::TimelineEvent>{e};
  }
  Result<db::EmbeddingStatus> compute_embedding_status(const std::filesystem::path& db,
                                                       const std::string& case_id) override {
    calls.push_back("status|" + case_id + "|" + db.filename().string());
    return db::EmbeddingStatus{.case_id = case_id, .total_blocks = 3};
  }
};

class DocumentCommands : public ::testing::Test {
 protected:
  // The state must be built before set_db_path, which dereferences it. The fakes already exist
  // here, because member initialisers run before the constructor body.
  DocumentCommands() {
    h.vault = db.vault;
    h.build_state();
    state::set_db_path(*h.state, db.db_path);
    make_router(true);
  }

  // May be called again in the middle of a test: the state and the fakes stay, only the routing is
  // set up anew. With false, both ports are left unset.
  void make_router(bool with_neighbours) {
    RouterConfig c;
    if (with_neighbours) {
      c.neighbours.document_opener = opener;
      c.neighbours.case_search = search;
    }
    h.route(std::move(c));
  }

  // The answer as compact JSON, or "error: {text}".
  std::string answer(std::string_view name, std::string_view args_text) { return h.answer(name, args_text); }

  docs_test::DocsDb db;
  km::test::AppHarness h;
  // These two refer to the harness's own pointers, not to the objects behind them, so they see
  // what the constructor body and later make_router calls put there. They must stay declared after
  // h.
  std::shared_ptr<state::AppState>& app = h.state;
  std::unique_ptr<CommandRouter>& router = h.router;
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeSearch> search = std::make_shared<FakeSearch>();
};

TEST_F(DocumentCommands, AllTwelveAreSynchronous) {
  for (const char* name : {"list_documents", "update_document", "delete_document", "open_doc_in_system_app",
                           "update_page_verbatim_block", "get_page_translations", "get_embedding_status",
                           "get_case_timeline", "toggle_person_client", "update_person_role", "unlock_person_role",
                           "upsert_manual_person"}) {
    EXPECT_EQ(router->kind_of(name), CommandKind::sync) << name;
  }
}

TEST_F(DocumentCommands, Documents) {
  const std::string list = answer("list_documents", R"({"caseId":"case_1","extra":1})");
  EXPECT_TRUE(list.starts_with(R"([{"doc_id":"doc_a","doc_title":"A 合同","doc_type":"contract",)")) << list;

  // doc_a was listed as "contract" just before, so "other" here shows that leaving out docType
  // resets the type instead of keeping the stored one.
  EXPECT_TRUE(answer("update_document", R"({"docId":"doc_a","docTitle":" 新 "})").find(R"("doc_type":"other")") !=
              std::string::npos);
  // The type is already "other" by now, so this shows that an explicit null is accepted and ends
  // in the same value as an absent key.
  EXPECT_TRUE(answer("update_document", R"({"docId":"doc_a","docTitle":"新","docType":null})")
                  .find(R"("doc_type":"other")") != std::string::npos);
  // U+3000, the full-width space, counts as blank, so the title is empty after trimming. A missing
  // key, checked next, fails earlier with an argument error instead.
  EXPECT_EQ(answer("update_document", R"({"docId":"doc_a","docTitle":"\u3000"})"), "error: 文书名称不能为空");
  EXPECT_EQ(answer("update_document", R"({"docId":"doc_a"})"),
            "error: invalid args `docTitle` for command `update_document`: command update_document missing "
            "required key docTitle");

  // The answer is the id of the case the document belonged to. The order matters: the second
  // delete fails because the first one removed the row.
  EXPECT_EQ(answer("delete_document", R"({"docId":"doc_b"})"), R"("case_1")");
  EXPECT_EQ(answer("delete_document", R"({"docId":"doc_b"})"), "error: 文书不存在: doc_b");
}

TEST_F(DocumentCommands, OpenOriginalThroughTheOpener) {
  EXPECT_EQ(answer("open_doc_in_system_app", R"({"caseId":"case_1","docId":"doc_a"})"), R"("/vault/cases/卷宗.pdf")");
  EXPECT_EQ(answer("open_doc_in_system_app", R"({"caseId":"case_1","docId":"gone"})"),
            "error: 无法调用系统应用打开文件: no program");
  ASSERT_EQ(opener->calls.size(), 2u);
  EXPECT_EQ(opener->calls[0], "kestrelmound.db|vault|case_1|doc_a");

  // Without an opener port the command is still known to the router but answers with a "not
  // implemented" error.
  make_router(false);
  EXPECT_EQ(answer("open_doc_in_system_app", R"({"caseId":"case_1","docId":"doc_a"})"),
            "error: 功能尚未实现: open_doc_in_system_app");
}

TEST_F(DocumentCommands, PageTextAndTranslations) {
  const std::string page =
      answer("update_page_verbatim_block", R"({"caseId":"case_1","pageId":"page_b1","mode":"append","text":"驳回"})");
  EXPECT_TRUE(page.starts_with(R"({"case_id":"case_1","doc_id":"doc_b","doc_title":"B 判决",)")) << page;
  // In the raw string \n\n is four characters, the JSON escapes of two line breaks: append puts a
  // blank line between the stored text and the new one.
  EXPECT_NE(page.find(R"("content_text":"判决如下\n\n驳回")"), std::string::npos) << page;
  EXPECT_EQ(answer("update_page_verbatim_block", R"({"caseId":"case_1","pageId":"page_b1","mode":"append","text":" "})"),
            "error: 识别文本为空，未执行写入");

  // " EN" comes back as "en", so the language is trimmed and lowercased before it is checked. With
  // no translations stored the answer is an empty, uncached set, not an error.
  EXPECT_EQ(answer("get_page_translations", R"({"caseId":"case_1","pageId":"page_b1","targetLang":" EN"})"),
            R"({"case_id":"case_1","page_id":"page_b1","target_lang":"en","cached":false,"complete":false,)"
            R"("model_used":null,"items":[]})");
  EXPECT_EQ(answer("get_page_translations", R"({"caseId":"case_1","pageId":"page_b1","targetLang":"fr"})"),
            "error: 不支持的翻译目标语言: fr");
}

TEST_F(DocumentCommands, SearchNeighbours) {
  // The first 16 characters end at the first letter of the second key, enough to show a list whose
  // first event is the fake's.
  EXPECT_EQ(answer("get_case_timeline", R"({"caseId":"case_1"})").substr(0, 16), R"([{"id":"ev_1","e)");
  // A null eventType reaches the port as absent, just like the missing key in the call before.
  answer("get_case_timeline", R"({"caseId":"case_1","eventType":null,"personName":"张三"})");
  // Neither value gets special treatment on the way: "all" and the empty name are handed on as
  // they are.
  answer("get_case_timeline", R"({"caseId":"case_1","eventType":"all","personName":""})");
  ASSERT_EQ(search->calls.size(), 3u);
  EXPECT_EQ(search->calls[0], "case_1|<none>|<none>");
  EXPECT_EQ(search->calls[1], "case_1|<none>|张三");
  EXPECT_EQ(search->calls[2], "case_1|all|");

  EXPECT_EQ(answer("get_embedding_status", R"({"caseId":"case_1"})"),
            R"({"case_id":"case_1","active_model":null,"dimensions":0,"indexed_blocks":0,"total_blocks":3})");
}

TEST_F(DocumentCommands, EmbeddingStatusInitialisesANewDatabaseFirst) {
  const auto fresh = db.vault / "fresh" / "kestrelmound.db";
  // The path is switched under the existing router, so the commands must pick it up from the state
  // at call time.
  state::set_db_path(*app, fresh);
  EXPECT_EQ(answer("get_embedding_status", R"({"caseId":"case_9"})").substr(0, 20), R"({"case_id":"case_9",)");
  // The fake search does not touch the database, so this mark can only come from the command
  // itself, made on the way to the port.
  EXPECT_TRUE(db::is_recorded_initialized(fresh));
  EXPECT_EQ(search->calls.back(), "status|case_9|kestrelmound.db");

  // The other commands go straight to their store operation.
  const auto other = db.vault / "other" / "kestrelmound.db";
  state::set_db_path(*app, other);
  // The listing fails on the new path, and the check below shows that the failed call did not
  // initialise the database as a side effect.
  EXPECT_TRUE(answer("list_documents", R"({"caseId":"case_9"})").starts_with("error: "));
  EXPECT_FALSE(db::is_recorded_initialized(other));
}

TEST_F(DocumentCommands, Persons) {
  // Inserted directly, so the id is known and the client mark starts as 1, which gives the toggle
  // to false something to change.
  db.exec("INSERT INTO entities_persons (id, case_id, name, person_role, is_our_client) VALUES "
          "('per_1', 'case_1', '张三', 'plaintiff', 1)");
  EXPECT_EQ(answer("toggle_person_client", R"({"caseId":"case_1","personId":"per_1","isOurClient":false})"), "false");
  EXPECT_TRUE(answer("toggle_person_client", R"({"caseId":"case_1","personId":"per_1","isOurClient":"yes"})")
                  .starts_with("error: invalid args `isOurClient` for command `toggle_person_client`: invalid type"));
  EXPECT_EQ(answer("update_person_role", R"({"caseId":"case_1","personId":"per_1","personRole":"witness"})"), "null");
  // Role names are matched by case: "witness" was accepted one call earlier, "Witness" is refused.
  EXPECT_EQ(answer("update_person_role", R"({"caseId":"case_1","personId":"per_1","personRole":"Witness"})"),
            "error: 不支持的主体角色类型: Witness");
  EXPECT_EQ(answer("unlock_person_role", R"({"caseId":"case_1","personId":"per_1"})"), "null");
  EXPECT_EQ(answer("unlock_person_role", R"({"caseId":"case_1","personId":"per_zz"})"),
            "error: 未找到对应当事人记录: per_zz");

  // Merge by name; an absent or null flag keeps the stored mark, false clears it.
  db.exec("UPDATE entities_persons SET is_our_client = 1 WHERE id = 'per_1'");
  // No personId is given, yet per_1 comes back, so the name found the row. role_locked is true
  // even though the role was unlocked above: setting a role by hand locks it.
  EXPECT_EQ(answer("upsert_manual_person",
                   R"({"caseId":"case_1","name":"张三","personRole":"agent","isOurClient":null})"),
            R"({"id":"per_1","name":"张三","id_card_or_code":null,"person_role":"agent","counterclaim_role":null,)"
            R"("appellate_role":null,"contact_info":null,"first_seen_doc_id":null,"first_seen_doc_title":null,)"
            R"("is_our_client":true,"role_locked":true})");
  EXPECT_NE(answer("upsert_manual_person",
                   R"({"caseId":"case_1","personId":"per_1","name":"张三","personRole":"agent","isOurClient":false})")
                .find(R"("is_our_client":false)"),
            std::string::npos);
  // A name not yet in the case creates a person. The id is generated, so only its prefix is
  // checked, and with no stored mark to keep, the absent flag becomes false.
  const std::string added = answer("upsert_manual_person", R"({"caseId":"case_1","name":"李四","personRole":"other"})");
  EXPECT_TRUE(added.starts_with(R"({"id":"per_)")) << added;
  EXPECT_NE(added.find(R"("is_our_client":false)"), std::string::npos);
}

}  // namespace
}  // namespace km::lib
