// The document store: listing with its defaults, rename and retype, the
// delete with everything hanging on a document (and nothing else), and the
// party-admission switch with its effect on the redaction scan marks.
#include <gtest/gtest.h>

#include "db/documents/documents.h"
#include "documents/docs_fixture.h"

namespace km::db {
namespace {

using docs_test::DocsDb;

TEST(ListDocuments, ByTitleWithCountsAndSourceFile) {
  DocsDb db;
  db.exec(R"sql(
    INSERT INTO pending_verifications (id, case_id, doc_id, item_category, prompt_message, status) VALUES
      ('pv1', 'case_1', 'doc_a', 'low_confidence', '?', 'pending'),
      ('pv2', 'case_1', 'doc_a', 'stamp_overlap', '?', 'pending'),
      ('pv3', 'case_1', 'doc_a', 'low_confidence', '?', 'confirmed');
    INSERT INTO documents (id, case_id, doc_title) VALUES ('doc_0', 'case_1', '0 无源文件');
  )sql");
  auto docs = list_documents(db.db_path, "case_1");
  ASSERT_TRUE(docs) << docs.error().text;
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[0].doc_id, "doc_0");
  EXPECT_FALSE((*docs)[0].file_name.has_value());
  const DocumentSummary& a = (*docs)[1];
  EXPECT_EQ(a.doc_id, "doc_a");
  EXPECT_EQ(a.file_name, "卷宗.PDF");
  EXPECT_EQ(a.page_count, 3);
  EXPECT_EQ(a.pending_count, 2);
  EXPECT_EQ(a.low_confidence_pending_count, 1);
  EXPECT_EQ(a.entity_scope_status, "auto");
  EXPECT_EQ((*docs)[2].doc_id, "doc_b");

  auto none = list_documents(db.db_path, "case_2");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ListDocuments, ScopeStatusAndPreviewDefaults) {
  struct Case {
    const char* scope;    // SQL literal
    const char* preview;  // SQL literal
    const char* want_scope;
    std::vector<std::string> want_preview;
  };
  const Case cases[] = {
      {"NULL", "'[\"张三\",\"李四\"]'", "auto", {"张三", "李四"}},
      {"''", "'[1,2]'", "auto", {}},
      {"'   '", "'{\"a\":1}'", "auto", {}},
      {"'  approved '", "'not json'", "approved", {}},
      {"'excluded'", "NULL", "excluded", {}},
      {"'auto'", "' [\"王五\"] '", "auto", {"王五"}},
  };
  for (const Case& c : cases) {
    DocsDb db;
    db.exec(std::string("UPDATE documents SET entity_scope_status = ") + c.scope +
            ", pending_entity_preview = " + c.preview + " WHERE id = 'doc_a'");
    auto docs = list_documents(db.db_path, "case_1");
    ASSERT_TRUE(docs) << docs.error().text;
    EXPECT_EQ(docs->front().entity_scope_status, c.want_scope) << c.scope;
    EXPECT_EQ(docs->front().pending_entity_preview, c.want_preview) << c.preview;
  }
}

// A NULL title (the schema allows one) is an empty title; a title that is
// not text at all still fails the whole list.
TEST(ListDocuments, AnUnreadableTitleFailsTheWholeList) {
  DocsDb db;
  db.exec("UPDATE documents SET doc_title = x'ff00' WHERE id = 'doc_b'");
  auto docs = list_documents(db.db_path, "case_1");
  ASSERT_FALSE(docs);
  EXPECT_FALSE(docs.error().text.empty());
}

TEST(UpdateDocument, TrimsTitleAndDefaultsType) {
  DocsDb db;
  auto d = update_document(db.db_path, "doc_a", "  新标题\u3000", OptText("  "));
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->doc_title, "新标题");
  EXPECT_EQ(d->doc_type, "other");
  EXPECT_EQ(d->page_count, 3);

  d = update_document(db.db_path, "doc_a", "标题", std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->doc_type, "other");
  d = update_document(db.db_path, "doc_a", "标题", OptText(" evidence "));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->doc_type, "evidence");
}

TEST(UpdateDocument, Refusals) {
  DocsDb db;
  EXPECT_EQ(update_document(db.db_path, "doc_a", "\u3000\u3000", std::nullopt).error().text, "文书名称不能为空");
  EXPECT_EQ(update_document(db.db_path, "doc_zz", "x", std::nullopt).error().text, "文书不存在: doc_zz");
  EXPECT_EQ(db.scalar("SELECT doc_title FROM documents WHERE id = 'doc_a'"), "A 合同");
}

TEST(DeleteDocument, RemovesEverythingHangingOnItAndKeepsSharedRawFile) {
  DocsDb db;
  db.exec(R"sql(
    INSERT INTO pending_verifications (id, case_id, doc_id, page_id, block_id, item_category, prompt_message)
      VALUES ('pv1', 'case_1', 'doc_a', 'page_a1', 'blk_a1_0', 'low_confidence', '?'),
             ('pv_b', 'case_1', 'doc_b', 'page_b1', 'blk_b1_0', 'low_confidence', '?');
    INSERT INTO entities_events (id, case_id, doc_id, page_id, event_title) VALUES
      ('ev1', 'case_1', 'doc_a', 'page_a1', '签约'), ('ev_b', 'case_1', 'doc_b', NULL, '判决');
    INSERT INTO entities_stamps (id, case_id, doc_id, block_id, entity_name) VALUES
      ('st1', 'case_1', 'doc_a', 'blk_a1_0', '甲公司');
    INSERT INTO entities_finance (id, case_id, doc_id, block_id, amount_cents) VALUES
      ('fi1', 'case_1', 'doc_a', 'blk_a1_0', 100);
    INSERT INTO entities_persons (id, case_id, name, first_seen_doc_id, role_locked)
      VALUES ('per_1', 'case_1', '张三', 'doc_a', 1);
    INSERT INTO block_vectors (block_id, case_id, model_id, dimensions, vector_blob, content_hash) VALUES
      ('blk_a1_0', 'case_1', 'm', 2, x'0000', 'h'), ('blk_b1_0', 'case_1', 'm', 2, x'0000', 'h');
    INSERT INTO page_block_translations (block_id, page_id, case_id, target_lang, source_hash, translated_markdown)
      VALUES ('blk_a1_0', 'page_a1', 'case_1', 'en', 'h', 'pay'), ('blk_b1_0', 'page_b1', 'case_1', 'en', 'h', 'judgment');
  )sql");
  ASSERT_EQ(db.count("blocks_fts", "blocks_fts MATCH '三日内'"), 1);

  auto gone = delete_document(db.db_path, "doc_a");
  ASSERT_TRUE(gone) << gone.error().text;
  EXPECT_EQ(*gone, "case_1");

  struct Left {
    const char* table;
    long rows;
  };
  const Left left[] = {
      {"documents", 1},     {"pages", 1},        {"blocks", 1},          {"pending_verifications", 1},
      {"entities_events", 1}, {"entities_stamps", 0}, {"entities_finance", 0}, {"block_vectors", 1},
      {"page_block_translations", 1}, {"raw_files", 1}, {"entities_persons", 1}, {"blocks_fts", 1},
  };
  for (const Left& l : left) EXPECT_EQ(db.count(l.table), l.rows) << l.table;
  EXPECT_EQ(db.count("blocks_fts", "blocks_fts MATCH '三日内'"), 0);
  EXPECT_EQ(db.scalar("SELECT first_seen_doc_id FROM entities_persons"), "<null>");
  EXPECT_EQ(db.scalar("PRAGMA foreign_key_check"), "<no row>");

  // The last document of the raw file takes the raw file with it.
  ASSERT_TRUE(delete_document(db.db_path, "doc_b"));
  EXPECT_EQ(db.count("raw_files"), 0);
  EXPECT_EQ(db.count("blocks_fts"), 0);
  EXPECT_EQ(db.scalar("PRAGMA foreign_key_check"), "<no row>");
}

// The persons the deleted document brought: one no remaining admitted
// document names goes, unless the lawyer wrote something into it (a locked
// role, a contact, a number no text gives, the client mark); one named
// elsewhere moves on to the first document naming it. A number read only
// from the deleted document goes with it, unless the lawyer's row holds it.
TEST(DeleteDocument, ThePersonsOnlyItNamedGoAndTheRestMoveOn) {
  DocsDb db;
  db.exec(R"sql(
    INSERT INTO documents (id, case_id, doc_title, doc_type, entity_scope_status) VALUES
      ('doc_x', 'case_1', 'X 排除', 'other', 'excluded');
    INSERT INTO pages (id, case_id, doc_id, seq_page_num, image_rel_path, width, height, orientation) VALUES
      ('page_x1', 'case_1', 'doc_x', 1, 'img/x1.png', 1, 1, 0);
    INSERT INTO blocks (id, page_id, doc_id, case_id, block_index, section_key, block_type, content_text) VALUES
      ('blk_a1_2', 'page_a1', 'doc_a', 'case_1', 2, 'verbatim_text', 'paragraph',
       '原告李娜，公民身份号码110101198003050026；被告张伟，身份证号320102197501020011；证人孙丽、周七、吴八'),
      ('blk_b1_1', 'page_b1', 'doc_b', 'case_1', 1, 'verbatim_body', 'paragraph', '原告李娜与被告张伟借款纠纷'),
      ('blk_x1_0', 'page_x1', 'doc_x', 'case_1', 0, 'verbatim_body', 'paragraph', '证人周七');
    INSERT INTO entities_persons (id, case_id, name, person_role, first_seen_doc_id, id_card_or_code, contact_info,
                                  role_locked, is_our_client) VALUES
      ('per_li', 'case_1', '李娜', 'plaintiff', 'doc_a', '110101198003050026', NULL, 0, 0),
      ('per_zhang', 'case_1', '张伟', 'defendant', 'doc_b', '320102197501020011', NULL, 0, 0),
      ('per_sun', 'case_1', '孙丽', 'witness', 'doc_a', NULL, NULL, 0, 0),
      ('per_zhou', 'case_1', '周七', 'witness', 'doc_a', NULL, NULL, 0, 0),
      ('per_wu', 'case_1', '吴八', 'witness', 'doc_a', '110101198003050026', NULL, 1, 0),
      ('per_contact', 'case_1', '郑九', 'other', 'doc_a', NULL, '13800000000', 0, 0),
      ('per_number', 'case_1', '冯十', 'other', 'doc_a', '律师填写的号码', NULL, 0, 0),
      ('per_client', 'case_1', '陈一', 'plaintiff', 'doc_a', NULL, NULL, 0, 1),
      ('per_lawyer', 'case_1', '褚二', 'other', NULL, NULL, NULL, 0, 0);
  )sql");
  ASSERT_TRUE(delete_document(db.db_path, "doc_a"));

  struct Person {
    const char* id;
    const char* left;  // first_seen_doc_id|id_card_or_code, or <no row>
  };
  const Person want[] = {
      {"per_li", "doc_b|<null>"},                     // named elsewhere; its number was read only from doc_a
      {"per_zhang", "doc_b|<null>"},
      {"per_sun", "<no row>"},                        // named only in doc_a
      {"per_zhou", "<no row>"},                       // else only in an excluded document
      {"per_wu", "<null>|110101198003050026"},        // the lawyer's row keeps its number
      {"per_contact", "<null>|<null>"},
      {"per_number", "<null>|律师填写的号码"},
      {"per_client", "<null>|<null>"},
      {"per_lawyer", "<null>|<null>"},
  };
  for (const Person& p : want) {
    EXPECT_EQ(db.scalar(std::string("SELECT COALESCE(first_seen_doc_id, '<null>') || '|' || "
                                     "COALESCE(id_card_or_code, '<null>') FROM entities_persons WHERE id = '") +
                        p.id + "'"),
              p.left)
        << p.id;
  }
}

// After a delete no finding or graph edge names the deleted document: what
// the lawyer reviewed keeps its status and note and loses the reference
// (even its last one); an untouched finding keeps the references it has
// elsewhere, and is withdrawn when it had none.
TEST(DeleteDocument, FindingsAndGraphEdgesLoseTheDeletedDocument) {
  DocsDb db;
  const std::string a1 = R"({"doc_id":"doc_a","doc_title":"A 合同","page_no":1,"quote":"甲方应于三日内付款"})";
  const std::string a3 = R"({"doc_id":"doc_a","doc_title":"A 合同","page_no":3,"quote":"第三页"})";
  const std::string b1 = R"({"doc_id":"doc_b","doc_title":"B 判决","page_no":1,"quote":"判决如下"})";
  struct Case {
    const char* id;
    const char* mode;
    const char* status;
    const char* note;     // SQL literal
    std::string refs;     // as stored
    const char* after;    // status|note|refs, or nullptr when withdrawn
  };
  // The Python side writes ", " between entries; a row the delete does not
  // touch keeps its text byte for byte.
  const std::string untouched_text = "[" + b1 + "]";
  const std::string b1_only = "[" + b1 + "]";
  const Case cases[] = {
      {"rule_only_on_a", "rules", "open", "NULL", "[" + a1 + "]", nullptr},
      {"model_only_on_a", "llm", "open", "'  '", "[" + a1 + ", " + a3 + "]", nullptr},
      {"rule_on_a_and_b", "rules", "open", "NULL", "[" + a1 + ", " + b1 + "]", "open|-|"},
      {"model_on_b_and_a", "llm", "open", "NULL", "[" + b1 + ", " + a3 + "]", "open|-|"},
      {"dismissed_on_a", "rules", "dismissed", "'已核实'", "[" + a1 + "]", "dismissed|已核实|[]"},
      {"noted_open_on_a", "llm", "open", "'待补证据'", "[" + a3 + "]", "open|待补证据|[]"},
      {"confirmed_on_a_and_b", "rules", "confirmed", "NULL", "[" + a3 + ", " + b1 + "]", "confirmed|-|"},
      {"untouched_on_b", "rules", "open", "NULL", untouched_text, "open|-|"},
      {"unreadable", "rules", "open", "NULL", "not json", "open|-|not json"},
  };
  for (const Case& c : cases) {
    db.exec(std::string("INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description, "
                        "evidence_refs_json, detection_mode, status, lawyer_note) VALUES ('") +
            c.id + "', 'case_1', 'amount_mismatch', '" + c.id + "', '说明', '" + c.refs + "', '" + c.mode + "', '" +
            c.status + "', " + c.note + ")");
  }
  db.exec(R"sql(
    INSERT INTO case_graphs (case_id, graph_json, data_fingerprint) VALUES ('case_1', '{"nodes":[{"id":"a"}],"edges":[
      {"source":"a","target":"b","doc_id":"doc_a","doc_title":"A 合同","page_no":2},
      {"source":"a","target":"c","doc_id":"doc_b","doc_title":"B 判决","page_no":1},
      {"source":"b","target":"c","doc_id":null,"doc_title":"","page_no":null}],"summary":"s"}', 'fp');
  )sql");

  ASSERT_TRUE(delete_document(db.db_path, "doc_a"));

  for (const Case& c : cases) {
    const std::string row = db.scalar(
        "SELECT status || '|' || COALESCE(lawyer_note, '-') || '|' || evidence_refs_json FROM case_anomalies "
        "WHERE id = ?1",
        c.id);
    if (c.after == nullptr) {
      EXPECT_EQ(row, "<no row>") << c.id;
      continue;
    }
    std::string want = c.after;
    if (want.back() == '|') want += (std::string_view(c.id) == "untouched_on_b") ? untouched_text : b1_only;
    EXPECT_EQ(row, want) << c.id;
  }
  EXPECT_EQ(db.scalar("SELECT json(graph_json) FROM case_graphs"),
            R"({"nodes":[{"id":"a"}],"edges":[{"source":"a","target":"c","doc_id":"doc_b","doc_title":"B 判决",)"
            R"("page_no":1},{"source":"b","target":"c","doc_id":null,"doc_title":"","page_no":null}],"summary":"s"})");
  EXPECT_EQ(db.count("(SELECT evidence_refs_json AS refs FROM case_anomalies WHERE json_valid(evidence_refs_json)) a, "
                     "json_each(a.refs) r",
                     "json_extract(r.value, '$.doc_id') NOT IN (SELECT id FROM documents)"),
            0);
}

// A saved folder plan naming the deleted document would refuse to be applied
// or exported ("文书不属于本案件"); it keeps its other items and the rest.
TEST(DeleteDocument, TheSavedFolderPlanLosesTheDeletedDocumentsItem) {
  DocsDb db;
  db.exec(R"sql(
    INSERT INTO case_semantic_plans (case_id, plan_json) VALUES ('case_1', '{"plan_summary":"按证据类型",
      "items":[{"doc_id":"doc_a","canonical_title":"合同","target_folder_key":"03"},
               {"doc_id":"doc_b","canonical_title":"判决","target_folder_key":"01"}],"total_tokens":0}');
  )sql");
  ASSERT_TRUE(delete_document(db.db_path, "doc_a"));
  EXPECT_EQ(db.scalar("SELECT plan_json FROM case_semantic_plans"),
            R"({"plan_summary":"按证据类型","items":[{"doc_id":"doc_b","canonical_title":"判决",)"
            R"("target_folder_key":"01"}],"total_tokens":0})");
}

TEST(DeleteDocument, KeepsRawFileStillNamedByAnotherDocumentsPages) {
  DocsDb db;
  // doc_c names no source of its own; its page does. Deleting the raw file
  // would cascade to that page and its block.
  db.exec(R"sql(
    DELETE FROM documents WHERE id = 'doc_b';
    INSERT INTO documents (id, case_id, raw_file_id, doc_title) VALUES ('doc_c', 'case_1', NULL, 'C');
    INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num) VALUES ('page_c1', 'case_1', 'doc_c', 'raw_1', 1);
    INSERT INTO blocks (id, raw_file_id, page_id, doc_id, case_id, content_text) VALUES
      ('blk_c', 'raw_1', 'page_c1', 'doc_c', 'case_1', 'c');
  )sql");
  ASSERT_TRUE(delete_document(db.db_path, "doc_a"));
  EXPECT_EQ(db.count("raw_files"), 1);
  EXPECT_EQ(db.count("pages", "doc_id = 'doc_c'"), 1);
  EXPECT_EQ(db.count("blocks", "id = 'blk_c'"), 1);
}

TEST(DeleteDocument, UnknownIdChangesNothing) {
  DocsDb db;
  auto r = delete_document(db.db_path, "doc_zz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "文书不存在: doc_zz");
  EXPECT_EQ(db.count("documents"), 2);
  EXPECT_EQ(db.count("raw_files"), 1);
}

TEST(DeleteDocument, FailedStepRollsBackEverything) {
  DocsDb db;
  // A trigger that refuses the document row's deletion makes step 5 fail
  // after pages and blocks were already deleted in the transaction.
  db.exec(R"sql(
    CREATE TRIGGER refuse_doc_delete BEFORE DELETE ON documents BEGIN
      SELECT RAISE(ABORT, 'refused');
    END;
  )sql");
  auto r = delete_document(db.db_path, "doc_a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "删除文书记录失败: refused");
  EXPECT_EQ(db.count("pages", "doc_id = 'doc_a'"), 3);
  EXPECT_EQ(db.count("blocks", "doc_id = 'doc_a'"), 2);
  EXPECT_EQ(db.count("blocks_fts", "blocks_fts MATCH '三日内'"), 1);
}

TEST(EntityScope, StatusCheckAndScanMarks) {
  DocsDb db;
  auto marks = [&] {
    return db.scalar("SELECT COALESCE(redaction_scanned_at, 'none') || '/' || redaction_scanned_blocks "
                     "FROM cases WHERE id = 'case_1'");
  };
  db.exec("UPDATE cases SET redaction_scanned_at = '2026-01-01', redaction_scanned_blocks = 3 WHERE id = 'case_1'");

  EXPECT_EQ(set_document_entity_scope(db.db_path, "case_1", {"doc_a"}, "Approved").error().text,
            "无效的文件主体准入状态: Approved");
  EXPECT_EQ(set_document_entity_scope(db.db_path, "case_1", {"doc_a"}, " bogus ").error().text,
            "无效的文件主体准入状态: bogus");

  auto n = set_document_entity_scope(db.db_path, "case_1", {" doc_a ", "", "doc_b"}, " excluded ");
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(db.scalar("SELECT entity_scope_status FROM documents WHERE id = 'doc_a'"), "excluded");
  EXPECT_EQ(marks(), "2026-01-01/3");

  // Another case's ids change nothing, so the marks stay.
  n = set_document_entity_scope(db.db_path, "case_2", {"doc_a"}, "approved");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(marks(), "2026-01-01/3");

  n = set_document_entity_scope(db.db_path, "case_1", {"doc_a"}, "approved");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(marks(), "none/0");
}

TEST(EntityScope, EmptyListNeverOpensTheDatabase) {
  auto n = set_document_entity_scope("/proc/no-such-dir/x/kestrelmound.db", "case_1", {}, "approved");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace km::db
