// What the schema file promises beyond table names: the trigram index follows
// every change of blocks, and deleting a case or a document removes its rows.
#include <gtest/gtest.h>

#include "db/core/connection.h"
#include "db/core/sqlite.h"
#include "test_support/vault_fixture.h"

namespace km::db {
namespace {

using test::exec_ok;
using test::scalar;
using test::Vault;

// GoogleTest builds a new SchemaTest for every TEST_F, so the deletes and updates of one test do
// not reach the next. The seed gives case_a two documents that share one raw file and case_b a
// single document, which leaves each delete a neighbouring row whose survival can be checked.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs against a
    // vault whose database was not created.
    ASSERT_TRUE(init_db(v.db_path, v.root).has_value());
    c = v.open();
    // Parents are inserted before the rows that name them: cases, raw files, documents, pages,
    // blocks, then the rows that point at blocks. Every table listed in the case deletion test
    // needs a case_a row here. Without one its expected count of 0 would hold even if nothing were
    // deleted.
    exec_ok(c, R"sql(
      INSERT INTO cases (id, name) VALUES ('case_a', 'A'), ('case_b', 'B');
      INSERT INTO raw_files (id, case_id, file_name) VALUES ('raw_a', 'case_a', 'a.pdf'), ('raw_b', 'case_b', 'b.pdf');
      INSERT INTO documents (id, case_id, raw_file_id, doc_title) VALUES
        ('doc_a1', 'case_a', 'raw_a', '起诉状'), ('doc_a2', 'case_a', 'raw_a', '证据'), ('doc_b', 'case_b', 'raw_b', '答辩状');
      INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num) VALUES
        ('pg_a1', 'case_a', 'doc_a1', 'raw_a', 1), ('pg_a2', 'case_a', 'doc_a2', 'raw_a', 1), ('pg_b', 'case_b', 'doc_b', 'raw_b', 1);
      INSERT INTO blocks (id, raw_file_id, page_id, doc_id, case_id, block_index, content_text) VALUES
        ('blk_a1', 'raw_a', 'pg_a1', 'doc_a1', 'case_a', 1, '原告张三诉被告李四借款合同纠纷'),
        ('blk_a2', 'raw_a', 'pg_a2', 'doc_a2', 'case_a', 1, '银行转账记录一份'),
        ('blk_b', 'raw_b', 'pg_b', 'doc_b', 'case_b', 1, '被告王五答辩意见');
      INSERT INTO pending_verifications (id, case_id, doc_id, page_id, block_id, item_category) VALUES
        ('pv_a1', 'case_a', 'doc_a1', 'pg_a1', 'blk_a1', 'low_confidence');
      INSERT INTO entities_persons (id, case_id, name, first_seen_doc_id) VALUES ('per_1', 'case_a', '张三', 'doc_a1');
      INSERT INTO entities_events (id, case_id, doc_id, page_id, block_id) VALUES ('ev_1', 'case_a', 'doc_a1', 'pg_a1', 'blk_a1');
      INSERT INTO entities_stamps (id, case_id, doc_id, block_id) VALUES ('st_1', 'case_a', 'doc_a1', 'blk_a1');
      INSERT INTO entities_finance (id, case_id, doc_id, block_id, amount_cents) VALUES ('fi_1', 'case_a', 'doc_a2', 'blk_a2', 100);
      INSERT INTO page_block_translations (block_id, page_id, case_id, target_lang, source_hash, translated_markdown)
        VALUES ('blk_a1', 'pg_a1', 'case_a', 'en', 'h', 'Plaintiff');
      INSERT INTO block_vectors (block_id, case_id, model_id, dimensions, vector_blob, content_hash)
        VALUES ('blk_a1', 'case_a', 'm', 1, x'00', 'h');
      INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description) VALUES ('an_1', 'case_a', 'evidence_gap', 't', 'd');
      INSERT INTO case_redaction_entries (id, case_id, category, original_text, token) VALUES ('red_1', 'case_a', 'person', '张三', 'P1');
      INSERT INTO case_ignored_files (case_id, file_hash, file_name) VALUES ('case_a', 'h', 'x');
      INSERT INTO case_semantic_plans (case_id) VALUES ('case_a');
      INSERT INTO case_deliverables (id, case_id, doc_kind, title) VALUES ('dlv_1', 'case_a', 'complaint', 't');
    )sql");
  }

  // Returns the ids of the blocks whose text matches, joined by commas in id order, or an empty
  // string when none match. Because the index is joined to blocks by rowid, an index entry without
  // a block does not show up in the result.
  std::string hits(const std::string& phrase) {
    // The inner query sorts before group_concat runs, so that two hits come out as "blk_a1,blk_b"
    // and can be compared as one string.
    auto st = c.prepare(
        "SELECT group_concat(b.id, ',') FROM (SELECT b.id FROM blocks_fts JOIN blocks b ON b.rowid = blocks_fts.rowid "
        "WHERE blocks_fts MATCH ?1 ORDER BY b.id) b");
    EXPECT_TRUE(st.has_value());
    // The double quotes make the text an FTS5 phrase, so it is matched as consecutive characters
    // and not parsed as query syntax. A phrase that itself holds a double quote would break out of
    // them.
    st->bind(1, "\"" + phrase + "\"");
    // An aggregate without GROUP BY yields one row even when nothing matched. The step must
    // therefore be true, and the NULL in that row becomes "" through text_or.
    EXPECT_TRUE(st->step().value_or(false));
    return st->text_or(0, "");
  }

  // Both arguments are spliced into the SQL, so pass only fixed text from the tests. The count
  // comes back as a string, hence comparisons with "0" rather than 0, and the default condition
  // "1" keeps every row.
  std::string count(const std::string& table, const std::string& where = "1") {
    return scalar(c, "SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }

  // Members are destroyed in reverse order, so the connection goes before the vault it was opened
  // from. Keep the vault declared first.
  Vault v;
  Connection c;
};

// Covers the three ways a block can change. The phrase 被告李四 has four characters and so two
// trigrams; blk_b also contains 被告, but 王五 follows there, which is why only blk_a1 matches.
TEST_F(SchemaTest, TrigramIndexFollowsInsertUpdateAndDelete) {
  EXPECT_EQ(hits("借款合同"), "blk_a1");
  EXPECT_EQ(hits("被告"), "");  // two characters: below the trigram length
  EXPECT_EQ(hits("被告李四"), "blk_a1");

  // An update has to do two things to the index: add the new text, so blk_b now appears for 借款合同,
  // and take out the old text, so 王五答辩 finds nothing.
  exec_ok(c, "UPDATE blocks SET content_text = '借款合同已经解除' WHERE id = 'blk_b'");
  EXPECT_EQ(hits("借款合同"), "blk_a1,blk_b");
  EXPECT_EQ(hits("王五答辩"), "");

  // Other columns changing leaves the index alone.
  exec_ok(c, "UPDATE blocks SET block_index = 9 WHERE id = 'blk_b'");
  EXPECT_EQ(hits("借款合同"), "blk_a1,blk_b");

  exec_ok(c, "DELETE FROM blocks WHERE id = 'blk_a1'");
  EXPECT_EQ(hits("借款合同"), "blk_b");
  // Three blocks were seeded and one was deleted, so two index rows remain.
  EXPECT_EQ(count("blocks_fts"), "2");
}

TEST_F(SchemaTest, ReplaceIntoBlocksLeavesNoStaleIndexRow) {
  // REPLACE deletes the conflicting row and inserts a new one, so columns left out here, such as
  // raw_file_id, take their defaults instead of keeping the old values as an UPDATE would.
  exec_ok(c, "INSERT OR REPLACE INTO blocks (id, page_id, doc_id, case_id, content_text) "
             "VALUES ('blk_b', 'pg_b', 'doc_b', 'case_b', '全新的文字内容')");
  EXPECT_EQ(hits("全新的文字"), "blk_b");
  EXPECT_EQ(hits("王五答辩"), "");
  // The replaced row's old index entry (REPLACE fires no delete trigger)
  // joins no block, so search never returns it; a block that later gets the
  // same rowid clears it first.
  exec_ok(c, "INSERT INTO blocks (id, case_id, content_text) VALUES ('blk_new', 'case_b', '另一段新的文字')");
  EXPECT_EQ(hits("另一段新"), "blk_new");
}

// Counts without a condition are used where the seed holds rows for doc_a1 alone, so 0 means its
// row went. Translations and vectors are seeded without a document id; they are tied to doc_a1
// through blk_a1, so their removal has to pass through the block or page.
TEST_F(SchemaTest, DeletingADocumentRemovesItsRowsEverywhere) {
  exec_ok(c, "DELETE FROM documents WHERE id = 'doc_a1'");
  EXPECT_EQ(count("pages", "doc_id = 'doc_a1'"), "0");
  EXPECT_EQ(count("blocks", "doc_id = 'doc_a1'"), "0");
  EXPECT_EQ(count("pending_verifications"), "0");
  EXPECT_EQ(count("entities_events"), "0");
  EXPECT_EQ(count("entities_stamps"), "0");
  EXPECT_EQ(count("page_block_translations"), "0");
  EXPECT_EQ(count("block_vectors"), "0");
  EXPECT_EQ(hits("借款合同"), "");
  // The person stays with the case; only the reference is cleared.
  EXPECT_EQ(scalar(c, "SELECT first_seen_doc_id FROM entities_persons WHERE id = 'per_1'"), "<null>");
  // The other document of the same raw file is untouched.
  EXPECT_EQ(count("blocks", "doc_id = 'doc_a2'"), "1");
  // The finance row belongs to doc_a2, so it must outlive the deletion of doc_a1.
  EXPECT_EQ(count("entities_finance"), "1");
}

TEST_F(SchemaTest, StoreDeleteOrderPagesFirstIsAllowed) {
  // The case store deletes a document's pages, blocks, checks and events by
  // doc_id, then the document, then the unused raw file, in one transaction.
  auto tx = Transaction::begin(c);
  ASSERT_TRUE(tx.has_value());
  // Pages go first, while blocks, checks and events that name them may still exist, and each
  // statement must succeed in that state. Rows already removed by an earlier statement do no harm,
  // since a DELETE that matches nothing is no error.
  for (const char* sql : {"DELETE FROM pages WHERE doc_id = 'doc_a1'", "DELETE FROM blocks WHERE doc_id = 'doc_a1'",
                          "DELETE FROM pending_verifications WHERE doc_id = 'doc_a1'",
                          "DELETE FROM entities_events WHERE doc_id = 'doc_a1'",
                          "DELETE FROM documents WHERE id = 'doc_a1'"}) {
    auto r = c.exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text;
  }
  // The commit is checked as well, because SQLite reports a violated deferred foreign key there
  // and not at the statement that caused it.
  ASSERT_TRUE(tx->commit().has_value());
  // raw_a had two documents and doc_a2 still uses it, so the raw file is not unused and its delete
  // is left out of the list above.
  EXPECT_EQ(count("documents", "raw_file_id = 'raw_a'"), "1");
}

TEST_F(SchemaTest, DeletingACaseRemovesEveryRowOfIt) {
  exec_ok(c, "DELETE FROM cases WHERE id = 'case_a'");
  for (const char* table :
       {"raw_files", "documents", "pages", "blocks", "pending_verifications", "entities_persons", "entities_events",
        "entities_stamps", "entities_finance", "page_block_translations", "block_vectors", "case_anomalies",
        "case_redaction_entries", "case_ignored_files", "case_semantic_plans", "case_deliverables"}) {
    EXPECT_EQ(count(table, "case_id = 'case_a'"), "0") << table;
  }
  // Two of the three blocks belonged to case_a. The single index row left is the one for blk_b,
  // which the search below confirms.
  EXPECT_EQ(count("blocks_fts"), "1");
  EXPECT_EQ(hits("王五答辩"), "blk_b");
}

TEST_F(SchemaTest, TransactionGuardRollsBackWhenDropped) {
  {
    // The inner braces matter: the guard goes out of scope without a commit, and its destructor
    // has to roll back before the checks below run.
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx.has_value());
    exec_ok(c, "DELETE FROM cases");
    EXPECT_FALSE(c.autocommit());
  }
  EXPECT_TRUE(c.autocommit());
  // Both seeded cases are back, although the DELETE inside the scope had removed them from the
  // connection's view.
  EXPECT_EQ(count("cases"), "2");
}

// Walks through the strict readers on one row. A reader fails when the stored type is not the one
// asked for, the opt_ form accepts NULL as an empty value, and text_or turns a refused read into
// the given fallback.
TEST_F(SchemaTest, StatementBindsAndReadsStrictly) {
  auto st = c.prepare("SELECT id, name, case_number, mcp_enabled FROM cases WHERE id = ?1");
  ASSERT_TRUE(st.has_value());
  st->bind(1, std::string("case_a"));
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->text("id").value(), "case_a");
  EXPECT_EQ(st->opt_text("case_number").value(), std::nullopt);
  EXPECT_FALSE(st->text("case_number").has_value());  // NULL where text is required
  EXPECT_FALSE(st->text("mcp_enabled").has_value());  // an integer is not text
  EXPECT_EQ(st->int64("mcp_enabled").value(), 0);
  // Reading an integer as a real is accepted, in contrast to reading it as text: the stored 0
  // comes back as 0.0.
  EXPECT_EQ(st->real("mcp_enabled").value(), 0.0);
  EXPECT_FALSE(st->text("no_such_column").has_value());
  EXPECT_EQ(st->text_or("mcp_enabled", "fallback"), "fallback");
  // The id selects a single row, so the second step reports the end of the rows as a plain false,
  // not as an error.
  EXPECT_FALSE(st->step().value());

  // A value that looks like SQL stays a value.
  auto n = c.execute("UPDATE cases SET name = ?1 WHERE id = ?2", std::string("x'); DROP TABLE cases; --"),
                     std::string("case_b"));
  ASSERT_TRUE(n.has_value()) << n.error().text;
  // execute binds its arguments to ?1 and ?2 in order and returns the number of changed rows, here
  // one.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(scalar(c, "SELECT name FROM cases WHERE id = 'case_b'"), "x'); DROP TABLE cases; --");

  // A second statement is refused rather than silently dropped.
  EXPECT_FALSE(c.prepare("SELECT 1; DELETE FROM cases").has_value());
  // Blank space after the semicolon is not a second statement, so this prepares normally.
  EXPECT_TRUE(c.prepare("SELECT 1;  \n").has_value());

  // A binding error is reported by the step.
  auto bad = c.prepare("SELECT ?1");
  ASSERT_TRUE(bad.has_value());
  // The statement has one parameter, so index 5 is out of range. The bind call gives no result to
  // check at this point; the error is kept until the step.
  bad->bind(5, std::int64_t{1});
  EXPECT_FALSE(bad->step().has_value());
}

}  // namespace
}  // namespace km::db
