// The case and document summary queries on fixture databases (counts, the
// redaction-clean flag, defaults, order), the readers' fallbacks for values
// of another SQLite type, and list reads that skip an unreadable row.
#include "db/core/summary_queries.h"

#include <gtest/gtest.h>

#include "db/core/records_bodies.h"
#include "test_support/records_db.h"

namespace km::db {
namespace {

using test::FixtureDb;

// Unwraps the two layers of the query's answer: an error, or success with no such case. Either one
// records a failure and returns a default CaseSummary, so the calling test goes on without
// dereferencing an empty value.
CaseSummary one_case(Connection& conn, const std::string& id) {
  auto c = query_case_summary(conn, id);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
  if (!c || !*c) {
    ADD_FAILURE() << "no case " << id;
    return {};
  }
  return **c;
}

// Adds `n` blocks (with their page and document) to case `case_id`.
void add_blocks(FixtureDb& db, const std::string& case_id, int n, const std::string& tag) {
  // OR IGNORE lets a tag meet an existing document or page without an error. The block ids are
  // built from the tag too, so a second batch for the same case needs a new tag, as with "one" and
  // "two" below.
  db.run("INSERT OR IGNORE INTO documents (id, case_id, doc_title) VALUES ('d_" + tag + "', '" +
         case_id + "', 'doc')");
  db.run("INSERT OR IGNORE INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('p_" + tag +
         "', '" + case_id + "', 'd_" + tag + "', 1)");
  // The recursive query counts from 1 up to n and inserts one block per number. Its first row does
  // not depend on n, so n must be at least 1: passing 0 would still add one block.
  db.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(n) +
         ") INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) "
         "SELECT 'b_" + tag + "_' || i, '" + case_id + "', 'd_" + tag + "', 'p_" + tag +
         "', i, '正文' || i FROM n");
}

TEST(CaseSummaryQuery, NewCaseHasZeroCountsAndDefaults) {
  FixtureDb db;
  db.run("INSERT INTO cases (id, name) VALUES ('case_a', '新案件')");
  // The insert names just id and name, so every other value checked below comes from a column
  // default or from the reader's fallback.
  const CaseSummary c = one_case(db.conn(), "case_a");
  EXPECT_EQ(c.name, "新案件");
  EXPECT_EQ(c.case_number, std::nullopt);
  EXPECT_EQ(c.group_name, "");
  EXPECT_EQ(c.practice_area, "general");
  EXPECT_EQ(c.trial_stage, "first_instance");
  EXPECT_EQ(c.trial_stage_source, "auto");
  EXPECT_EQ(c.client_side, "na");
  EXPECT_EQ(c.security_level, "byok");
  EXPECT_TRUE(c.created_at.has_value());
  EXPECT_FALSE(c.redaction_clean_scanned);  // the scanned block count must be > 0
  for (std::int64_t n : {c.doc_count, c.page_count, c.block_count, c.pending_count,
                         c.low_confidence_pending_count, c.stamp_count, c.finance_count,
                         c.person_count, c.event_count, c.anomaly_count,
                         c.redaction_enabled_count, c.redaction_total_count}) {
    EXPECT_EQ(n, 0);
  }
  // An unknown id is a successful query with an empty optional. The call to value() would throw if
  // it were reported as an error.
  EXPECT_EQ(query_case_summary(db.conn(), "case_missing").value(), std::nullopt);
}

// The clean flag is recomputed on each read from the scan time, the scanned block count, the
// current block count and the redaction entries. The steps below change one of these at a time and
// read the case again.
TEST(CaseSummaryQuery, CleanScanFollowsBlocksAndEntries) {
  FixtureDb db;
  // The stored count of 120 has to equal the number of blocks added next for the scan to cover the
  // whole case.
  db.run("INSERT INTO cases (id, name, redaction_scanned_at, redaction_scanned_blocks) "
         "VALUES ('case_a', 'A', '2024-05-01 10:00:00', 120)");
  add_blocks(db, "case_a", 120, "one");
  EXPECT_EQ(one_case(db.conn(), "case_a").block_count, 120);
  EXPECT_TRUE(one_case(db.conn(), "case_a").redaction_clean_scanned);

  // One more block makes 121 against a scanned count of 120, so the scan no longer covers
  // everything. Raising the stored count to 121 restores the flag.
  add_blocks(db, "case_a", 1, "two");  // 121 blocks now
  EXPECT_FALSE(one_case(db.conn(), "case_a").redaction_clean_scanned);
  db.run("UPDATE cases SET redaction_scanned_blocks = 121");
  EXPECT_TRUE(one_case(db.conn(), "case_a").redaction_clean_scanned);

  // The entry is disabled, so the enabled count stays 0 while the total becomes 1. The flag still
  // drops, which shows that it depends on the total and not on the enabled entries.
  db.run("INSERT INTO case_redaction_entries (id, case_id, category, original_text, token, "
         "enabled) VALUES ('r1', 'case_a', 'person', '张三', 'P_1', 0)");
  const CaseSummary c = one_case(db.conn(), "case_a");
  EXPECT_EQ(c.redaction_enabled_count, 0);
  EXPECT_EQ(c.redaction_total_count, 1);
  EXPECT_FALSE(c.redaction_clean_scanned);
}

// The scanned count and the number of blocks are both 2 in every case, so the scan time alone
// decides the flag.
TEST(CaseSummaryQuery, ScanTimeMustBeNonBlankText) {
  struct Case {
    const char* scanned_at_sql;
    bool clean;
  };
  const Case cases[] = {
      {"'2024-05-01'", true},
      {"NULL", false},
      {"''", false},
      {"'   '", false},
      {"'\xE3\x80\x80\xE3\x80\x80'", false},  // ideographic spaces
      {"' \t\n'", false},
  };
  for (const auto& k : cases) {
    // Each case gets its own database, since all of them insert the same case, document and block
    // ids.
    FixtureDb db;
    db.run(std::string("INSERT INTO cases (id, name, redaction_scanned_at, "
                       "redaction_scanned_blocks) VALUES ('c', 'A', ") +
           k.scanned_at_sql + ", 2)");
    add_blocks(db, "c", 2, "x");
    EXPECT_EQ(one_case(db.conn(), "c").redaction_clean_scanned, k.clean) << k.scanned_at_sql;
  }
}

// Case c1 holds rows that must count and rows that must not, and c2 holds a few of its own, so a
// count that ignored the case id or the status would come out too high.
TEST(CaseSummaryQuery, CountsOnlyWhatBelongsAndQualifies) {
  FixtureDb db;
  db.run(R"SQL(
    INSERT INTO cases (id, name) VALUES ('c1', '一'), ('c2', '二');
    INSERT INTO documents (id, case_id, doc_title) VALUES ('d1', 'c1', 't'), ('d2', 'c2', 't');
    INSERT INTO entities_persons (id, case_id, name, person_role) VALUES
      ('p1', 'c1', 'a', NULL), ('p2', 'c1', 'b', 'plaintiff'), ('p3', 'c1', 'c', 'excluded'),
      ('p4', 'c2', 'd', 'defendant');
    INSERT INTO pending_verifications (id, case_id, doc_id, item_category, status) VALUES
      ('v1', 'c1', 'd1', 'low_confidence', 'pending'),
      ('v2', 'c1', 'd1', 'stamp_overlap', 'pending'),
      ('v3', 'c1', 'd1', 'low_confidence', 'confirmed'),
      ('v4', 'c1', 'd1', 'low_confidence', 'ignored'),
      ('v5', 'c2', 'd2', 'low_confidence', 'pending');
    INSERT INTO entities_stamps (id, case_id, doc_id, entity_name) VALUES ('s1', 'c1', 'd1', 'x');
    INSERT INTO entities_finance (id, case_id, doc_id, amount_cents) VALUES
      ('f1', 'c1', 'd1', 100), ('f2', 'c1', 'd1', 200);
    INSERT INTO entities_events (id, case_id, doc_id, event_title) VALUES ('e1', 'c1', 'd1', 'x');
    INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description, status) VALUES
      ('a1', 'c1', 'evidence_gap', 't', 'd', 'open'),
      ('a2', 'c1', 'evidence_gap', 't', 'd', 'dismissed');
    INSERT INTO case_redaction_entries (id, case_id, category, original_text, token) VALUES
      ('r1', 'c1', 'person', 'x', 'T1'), ('r2', 'c1', 'phone', 'y', 'T2');
  )SQL");
  const CaseSummary c = one_case(db.conn(), "c1");
  EXPECT_EQ(c.doc_count, 1);
  EXPECT_EQ(c.person_count, 2);  // NULL role counts as "other"; "excluded" does not count
  // v1 and v2 are pending, while v3 is confirmed and v4 ignored. Of the two that remain only v1 is
  // a low_confidence item, so the next count is 1.
  EXPECT_EQ(c.pending_count, 2);
  EXPECT_EQ(c.low_confidence_pending_count, 1);
  EXPECT_EQ(c.stamp_count, 1);
  EXPECT_EQ(c.finance_count, 2);
  EXPECT_EQ(c.event_count, 1);
  // The open anomaly a1 counts and the dismissed a2 does not.
  EXPECT_EQ(c.anomaly_count, 1);
  // The two entries were inserted without a value for enabled, so the column default has to make
  // them enabled.
  EXPECT_EQ(c.redaction_enabled_count, 2);
  EXPECT_EQ(c.redaction_total_count, 2);
  // c2 has one person, p4, and one pending check, v5; neither was included in the totals of c1.
  const CaseSummary other = one_case(db.conn(), "c2");
  EXPECT_EQ(other.person_count, 1);
  EXPECT_EQ(other.pending_count, 1);
  EXPECT_EQ(other.anomaly_count, 0);
}

// A flag is true for the stored value 1 and nothing else tried here: 2 and -1 read as false
// without failing the row, unlike a C++ conversion to bool.
TEST(CaseSummaryQuery, FlagsAreTrueOnlyForOne) {
  FixtureDb db;
  db.run("INSERT INTO cases (id, name, mcp_enabled, mcp_redact) VALUES "
         "('c0', 'a', 0, 1), ('c1', 'b', 1, 0), ('c2', 'c', 2, 0), ('c3', 'd', -1, 0)");
  EXPECT_FALSE(one_case(db.conn(), "c0").mcp_enabled);
  EXPECT_TRUE(one_case(db.conn(), "c0").mcp_redact);
  EXPECT_TRUE(one_case(db.conn(), "c1").mcp_enabled);
  EXPECT_FALSE(one_case(db.conn(), "c2").mcp_enabled);
  EXPECT_FALSE(one_case(db.conn(), "c3").mcp_enabled);
}

TEST(CaseSummaryQuery, ListNewestFirstTiesByIdNullTimeLast) {
  FixtureDb db;
  // c_b is inserted before c_a with the same time, so insertion order cannot pass for the
  // tie-break by id. The explicit NULL keeps the column default from filling in a time for c_null.
  db.run("INSERT INTO cases (id, name, created_at) VALUES "
         "('c_b', 'b', '2024-01-02 00:00:00'), ('c_a', 'a', '2024-01-02 00:00:00'), "
         "('c_old', 'o', '2023-12-31 00:00:00'), ('c_null', 'n', NULL), "
         "('c_new', 'w', '2024-06-01 00:00:00')");
  auto list = query_case_summaries(db.conn());
  ASSERT_TRUE(list.has_value()) << list.error().text;
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  // Newest time first gives c_new, then the two cases of 2024-01-02 by ascending id, then c_old,
  // and the case without a time at the end.
  EXPECT_EQ(ids, (std::vector<std::string>{"c_new", "c_a", "c_b", "c_old", "c_null"}));
}

// An untyped `cases` table lets a row hold any SQLite type in any column.
const std::string kUntypedCases =
    "CREATE TABLE cases (id PRIMARY KEY, name, case_number, security_level DEFAULT 'byok', "
    "mcp_enabled DEFAULT 0, created_at, updated_at, mcp_redact DEFAULT 0, redaction_scanned_at, "
    "redaction_scanned_blocks DEFAULT 0, practice_area, source_dir, filing_dir, local_mirror_dir, "
    "mirror_synced_at, client_side, filing_profile, party_rules_version, group_name, trial_stage, "
    "trial_stage_source, case_number_source, practice_area_source, client_party_role, "
    "custom_hotwords_json)";

TEST(CaseSummaryQuery, OtherStorageTypesReadAsTextOrAbsent) {
  // The statement passed in supplies a cases table whose columns have no declared type, so SQLite
  // stores each value as given: 2024 stays an integer where a text column would have converted it.
  FixtureDb db({kUntypedCases});
  // Each value has an unexpected type for its column: numbers for case_number, created_at,
  // filing_profile and local_mirror_dir, a blob for mirror_synced_at, and text for the scanned
  // block count. None of them may fail the row.
  db.run("INSERT INTO cases (id, name, case_number, local_mirror_dir, mirror_synced_at, "
         "redaction_scanned_at, redaction_scanned_blocks, created_at, filing_profile) VALUES "
         "('c1', '案', 2024, 7, X'00', 5, 'many', 20240102, 3.5)");
  const CaseSummary c = one_case(db.conn(), "c1");
  EXPECT_EQ(c.case_number, "2024");       // a number in a text column is read as its text
  EXPECT_EQ(c.created_at, "20240102");
  EXPECT_EQ(c.filing_profile, "3.5");
  EXPECT_EQ(c.local_mirror_dir, std::nullopt);  // tolerant columns: another type is absent
  EXPECT_EQ(c.mirror_synced_at, std::nullopt);
  EXPECT_FALSE(c.redaction_clean_scanned);
  // This table declares no default for practice_area, so the column is NULL and "general" has to
  // come from the reader.
  EXPECT_EQ(c.practice_area, "general");  // NULL defaults still apply
  const std::string json = dump_compact(to_json(c));
  // The quotes around 2024 matter: the number is written to JSON as a string, in keeping with the
  // field's type.
  EXPECT_NE(json.find(R"("case_number":"2024")"), std::string::npos);
  EXPECT_NE(json.find(R"("local_mirror_dir":null)"), std::string::npos);
}

// The same four bad rows are treated in two ways. The list leaves them out and still succeeds,
// while asking for one of them by id returns an error, so a caller can tell an unreadable case
// from one that does not exist.
TEST(CaseSummaryQuery, ListSkipsAnUnreadableCaseAndSingleReadReportsIt) {
  FixtureDb db({kUntypedCases});
  db.run("INSERT INTO cases (id, name, created_at) VALUES "
         "('c_ok1', '一', '2024-01-01'), ('c_noname', NULL, '2024-01-02'), "
         "('c_blob', X'01', '2024-01-03'), ('c_badflag', '四', '2024-01-04'), "
         "('c_ok2', '五', '2024-01-05')");
  // The text 'yes' in a flag column is an error, in contrast to an unexpected integer such as 2,
  // which reads as false.
  db.run("UPDATE cases SET mcp_enabled = 'yes' WHERE id = 'c_badflag'");
  // The CAST yields a value of type TEXT whose bytes are not valid UTF-8, so the row fails on its
  // content although its type is right.
  db.run("INSERT INTO cases (id, name, created_at) VALUES ('c_badutf8', CAST(X'E5FF' AS TEXT), "
         "'2024-01-06')");
  auto list = query_case_summaries(db.conn());
  ASSERT_TRUE(list.has_value()) << list.error().text;
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  // Six cases were stored and four cannot be read. The two left are still newest first, so c_ok2
  // of 5 January comes before c_ok1.
  EXPECT_EQ(ids, (std::vector<std::string>{"c_ok2", "c_ok1"}));

  for (const char* bad : {"c_noname", "c_blob", "c_badflag", "c_badutf8"}) {
    auto single = query_case_summary(db.conn(), bad);
    ASSERT_FALSE(single.has_value()) << bad;
    EXPECT_FALSE(single.error().text.empty());
  }
}

TEST(CaseSummaryQuery, MissingTableIsAnError) {
  FixtureDb db;
  // Skipping applies to rows that cannot be read. A table the counts depend on makes the whole
  // query fail, even with no case stored, so the list does not pass for an empty one.
  db.run("DROP TABLE entities_events");
  EXPECT_FALSE(query_case_summaries(db.conn()).has_value());
}

// ---------------------------------------------------------------------------

DocumentSummary one_doc(Connection& conn, const std::string& id) {
  // Works like one_case: an error or an absent document records a failure and yields a default
  // DocumentSummary instead of dereferencing an empty value.
  auto d = query_document_summary(conn, id);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().text);
  if (!d || !*d) {
    ADD_FAILURE() << "no document " << id;
    return {};
  }
  return **d;
}

// The preview is accepted whole or not at all: one number among the strings, an object, or text
// after the closing bracket empties it without failing the document. Blank space around the list
// is allowed, and the stored order is kept, so ["b", "a"] is not sorted.
TEST(DocumentSummaryQuery, PreviewFallsBackToEmpty) {
  struct Case {
    const char* stored;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"NULL", {}},
      {"''", {}},
      {"'not json'", {}},
      {"'[1, 2]'", {}},
      {"'[\"甲\", 2]'", {}},
      {"'{\"a\": \"b\"}'", {}},
      {"'[\"甲\"] x'", {}},
      {"'[\"甲公司\", \"乙\"]'", {"甲公司", "乙"}},
      {"' \n [\"b\", \"a\"]\t '", {"b", "a"}},
      {"'[]'", {}},
  };
  FixtureDb db;
  db.run("INSERT INTO cases (id, name) VALUES ('c', 'A')");
  int i = 0;
  for (const auto& k : cases) {
    // All cases share one database, so the counter gives each its own document id, d0, d1 and so
    // on.
    const std::string id = "d" + std::to_string(i++);
    db.run("INSERT INTO documents (id, case_id, doc_title, pending_entity_preview) VALUES ('" +
           id + "', 'c', 't', " + k.stored + ")");
    EXPECT_EQ(one_doc(db.conn(), id).pending_entity_preview, k.expected) << k.stored;
  }
}

TEST(DocumentSummaryQuery, ScopeStatusAndPendingEntityFallbacks) {
  struct Case {
    const char* status_sql;
    const char* count_sql;
    const char* status;
    std::int64_t count;
  };
  // A status that is NULL, empty or blank reads as "auto", and ' approved ' loses its outer
  // spaces. For the count, NULL and 'abc' read as 0, while the text '7' and the real 2.0 are taken
  // as 7 and 2.
  const Case cases[] = {
      {"NULL", "NULL", "auto", 0},
      {"''", "'abc'", "auto", 0},
      {"'   '", "3", "auto", 3},
      {"' approved '", "'7'", "approved", 7},
      {"'excluded'", "2.0", "excluded", 2},
  };
  FixtureDb db;
  db.run("INSERT INTO cases (id, name) VALUES ('c', 'A')");
  int i = 0;
  for (const auto& k : cases) {
    const std::string id = "d" + std::to_string(i++);
    db.run("INSERT INTO documents (id, case_id, doc_title, entity_scope_status, "
           "pending_entity_count) VALUES ('" + id + "', 'c', 't', " + k.status_sql + ", " +
           k.count_sql + ")");
    const DocumentSummary d = one_doc(db.conn(), id);
    EXPECT_EQ(d.entity_scope_status, k.status) << k.status_sql;
    EXPECT_EQ(d.pending_entity_count, k.count) << k.count_sql;
  }
}

// d1 has a raw file, pages and checks. d2 has a NULL raw file id and d3 an empty one; both must
// still be returned, with the file fields absent and not as empty strings.
TEST(DocumentSummaryQuery, RawFileAndCounts) {
  FixtureDb db;
  db.run(R"SQL(
    INSERT INTO cases (id, name) VALUES ('c', 'A');
    INSERT INTO raw_files (id, case_id, file_name, file_rel_path) VALUES
      ('rf1', 'c', '借条.pdf', 'cases/c/sources/借条.pdf');
    INSERT INTO documents (id, case_id, raw_file_id, doc_title, doc_type, page_start, page_end,
                           markdown_rel_path)
      VALUES ('d1', 'c', 'rf1', '借条', 'evidence', 1, 2, 'cases/c/d1.md'),
             ('d2', 'c', NULL, '起诉状', NULL, NULL, NULL, NULL),
             ('d3', 'c', '', '答辩状', NULL, NULL, NULL, NULL);
    INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES
      ('p1', 'c', 'd1', 1), ('p2', 'c', 'd1', 2);
    INSERT INTO pending_verifications (id, case_id, doc_id, item_category, status) VALUES
      ('v1', 'c', 'd1', 'low_confidence', 'pending'),
      ('v2', 'c', 'd1', 'stamp_overlap', 'pending'),
      ('v3', 'c', 'd1', 'low_confidence', 'confirmed');
  )SQL");
  const DocumentSummary d1 = one_doc(db.conn(), "d1");
  EXPECT_EQ(d1.file_name, "借条.pdf");
  EXPECT_EQ(d1.file_rel_path, "cases/c/sources/借条.pdf");
  EXPECT_EQ(d1.doc_type, "evidence");
  EXPECT_EQ(d1.page_start, 1);
  EXPECT_EQ(d1.page_end, 2);
  EXPECT_EQ(d1.markdown_rel_path, "cases/c/d1.md");
  EXPECT_EQ(d1.page_count, 2);
  // v1 and v2 are pending and v3 is confirmed, which gives 2. Of the pending ones only v1 is
  // low_confidence.
  EXPECT_EQ(d1.pending_count, 2);
  EXPECT_EQ(d1.low_confidence_pending_count, 1);
  for (const char* id : {"d2", "d3"}) {
    const DocumentSummary d = one_doc(db.conn(), id);
    EXPECT_EQ(d.file_name, std::nullopt) << id;
    EXPECT_EQ(d.file_rel_path, std::nullopt) << id;
    EXPECT_EQ(d.doc_type, std::nullopt) << id;
    EXPECT_EQ(d.page_start, std::nullopt) << id;
    EXPECT_EQ(d.page_count, 0) << id;
  }
  EXPECT_EQ(query_document_summary(db.conn(), "d_missing").value(), std::nullopt);
}

TEST(DocumentSummaryQuery, ListIsByTitleAndEmptyForNoDocuments) {
  FixtureDb db;
  db.run(R"SQL(
    INSERT INTO cases (id, name) VALUES ('c', 'A'), ('empty', 'B');
    INSERT INTO documents (id, case_id, doc_title) VALUES
      ('d1', 'c', 'b'), ('d2', 'c', 'a'), ('d3', 'c', 'c');
  )SQL");
  auto list = query_document_summaries(db.conn(), "c");
  ASSERT_TRUE(list.has_value()) << list.error().text;
  std::vector<std::string> titles;
  for (const auto& d : *list) titles.push_back(d.doc_title);
  // The ids d1, d2, d3 carry the titles b, a, c, so a list ordered by id or by insertion would
  // fail here.
  EXPECT_EQ(titles, (std::vector<std::string>{"a", "b", "c"}));
  auto none = query_document_summaries(db.conn(), "empty");
  ASSERT_TRUE(none.has_value());
  // A case without documents gives a successful, empty list and not an error.
  EXPECT_TRUE(none->empty());
}

// The untyped table lets each column hold any type, which separates the columns that adapt or fall
// back (title, type, scope status, preview) from the page numbers, where a value that is no whole
// number makes the document unreadable.
TEST(DocumentSummaryQuery, OtherTypesAndUnreadableDocuments) {
  const std::string untyped =
      "CREATE TABLE documents (id PRIMARY KEY, case_id, raw_file_id, doc_title, doc_type, "
      "page_start, page_end, markdown_rel_path, entity_scope_status, pending_entity_count, "
      "pending_entity_preview)";
  FixtureDb db({untyped});
  db.run(R"SQL(
    INSERT INTO cases (id, name) VALUES ('c', 'A');
    INSERT INTO documents (id, case_id, doc_title, doc_type, page_start, page_end,
                           entity_scope_status, pending_entity_preview) VALUES
      ('d_num', 'c', 20240101, 5, 3.0, NULL, 7, 12),
      ('d_null_title', 'c', NULL, NULL, NULL, NULL, NULL, NULL),
      ('d_half_page', 'c', 'half', NULL, 2.5, NULL, NULL, NULL),
      ('d_text_page', 'c', 'text', NULL, 'one', NULL, NULL, NULL),
      ('d_ok', 'c', 'ok', NULL, NULL, NULL, NULL, X'00');
  )SQL");
  const DocumentSummary d = one_doc(db.conn(), "d_num");
  EXPECT_EQ(d.doc_title, "20240101");
  EXPECT_EQ(d.doc_type, "5");
  EXPECT_EQ(d.page_start, 3);  // a real with an integral value is that integer
  EXPECT_EQ(d.entity_scope_status, "7");
  // Neither the number 12 nor the blob in d_ok is a list of strings, and both leave the preview
  // empty while the document stays readable.
  EXPECT_TRUE(d.pending_entity_preview.empty());
  EXPECT_TRUE(one_doc(db.conn(), "d_ok").pending_entity_preview.empty());

  // A NULL title (the schema allows one) reads as an empty title.
  EXPECT_EQ(one_doc(db.conn(), "d_null_title").doc_title, "");

  auto list = query_document_summaries(db.conn(), "c");
  ASSERT_TRUE(list.has_value()) << list.error().text;
  std::vector<std::string> ids;
  for (const auto& x : *list) ids.push_back(x.doc_id);
  // d_half_page fails on 2.5 and d_text_page on 'one', so both are left out. The remaining order
  // agrees with how SQLite sorts mixed types: NULL, then numbers, then text.
  EXPECT_EQ(ids, (std::vector<std::string>{"d_null_title", "d_num", "d_ok"}));
  for (const char* bad : {"d_half_page", "d_text_page"}) {
    EXPECT_FALSE(query_document_summary(db.conn(), bad).has_value()) << bad;
  }
}

// ---------------------------------------------------------------------------

// Reads the one row of `select` with `read`.
template <typename T>
Result<T> read_one(Connection& conn, const std::string& select,
                   Result<T> (*read)(const Statement&)) {
  // Errors from prepare and step are returned in the same way as errors from the reader, so a test
  // that merely expects failure cannot tell a refused row from a mistake in its SQL.
  auto st = conn.prepare(select);
  if (!st) return std::unexpected(st.error());
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  // A query without rows is an error here, because the callers build selects that produce exactly
  // one.
  if (!*more) return fail("no row");
  return read(*st);
}

// The argument is inserted as an SQL expression, not as a value, so callers can pass a quoted
// literal, NULL, a blob or the parameter ?1. The other columns are fixed and valid, which leaves
// the references as the one thing that varies.
std::string anomaly_select(const std::string& refs_sql) {
  return "SELECT 'a1' AS id, 'c' AS case_id, 'evidence_gap' AS anomaly_type, 'high' AS severity, "
         "'缺少证据' AS title, '说明' AS description, " + refs_sql +
         " AS evidence_refs_json, 'llm' AS detection_mode, 'open' AS status, "
         "NULL AS lawyer_note, '2024-01-01' AS created_at, NULL AS updated_at";
}

// References that cannot be used do not fail the row; they give an empty list. A single bad
// element discards the good ones beside it, as in the third case, where the second object has no
// quote and the count is 0 rather than 1.
TEST(AnomalyRow, EvidenceRefsAllOrNothing) {
  struct Case {
    const char* stored;
    std::size_t count;
  };
  // The page number must be a JSON integer, so "1" and 1.5 are refused. A repeated quote key
  // empties the list, while the unknown keys extra and x are ignored, even when x occurs twice.
  const Case cases[] = {
      {"[]", 0},
      {R"([{"doc_id":"d1","doc_title":"借条","page_no":1,"quote":"十万"},)"
       R"({"doc_id":"d2","doc_title":"流水","page_no":3,"quote":"五万"}])", 2},
      {R"([{"doc_id":"d1","doc_title":"借条","page_no":1,"quote":"十万"},)"
       R"({"doc_id":"d2","doc_title":"流水","page_no":3}])", 0},
      {R"([{"doc_id":"d1","doc_title":"借条","page_no":"1","quote":"十万"}])", 0},
      {R"([{"doc_id":"d1","doc_title":"借条","page_no":1.5,"quote":"十万"}])", 0},
      {R"([{"doc_id":null,"doc_title":"借条","page_no":1,"quote":"十万"}])", 0},
      {R"([{"doc_id":"d1","doc_title":"借条","page_no":1,"quote":"十万","extra":[1]}])", 1},
      {R"([{"doc_id":"d1","doc_title":"借条","page_no":1,"quote":"a","quote":"b"}])", 0},
      {R"([{"doc_id":"d1","doc_title":"t","page_no":1,"quote":"q","x":1,"x":2}])", 1},
      {R"({"doc_id":"d1"})", 0},
      {R"([1])", 0},
      {"not json", 0},
      {" [ ] ", 0},
      {R"([] [])", 0},
  };
  FixtureDb db;
  for (const auto& k : cases) {
    // The stored text is bound as ?1, so the JSON needs no SQL quoting.
    auto st = db.conn().prepare(anomaly_select("?1"));
    ASSERT_TRUE(st.has_value());
    st->bind(1, std::string_view(k.stored));
    ASSERT_TRUE(st->step().value());
    auto a = read_anomaly_row(*st);
    ASSERT_TRUE(a.has_value()) << k.stored << ": " << a.error().text;
    EXPECT_EQ(a->evidence_refs.size(), k.count) << k.stored;
  }
}

// The first reference has its keys in reverse order and an extra note. The output writes the keys
// in one fixed order, drops the note, and keeps d2 before d1 as stored. A page number of -1 passes
// through, so no range is enforced.
TEST(AnomalyRow, RefsInStoredOrderAndExtraKeyNotWritten) {
  FixtureDb db;
  auto a = read_one<CaseAnomaly>(
      db.conn(),
      anomaly_select(R"('[{"quote":"q2","page_no":2,"doc_title":"t2","doc_id":"d2","note":"x"},)"
                     R"({"doc_id":"d1","doc_title":"t1","page_no":-1,"quote":"q1"}]')"),
      read_anomaly_row);
  ASSERT_TRUE(a.has_value()) << a.error().text;
  // Comparing the whole text also fixes the key order and the rule that empty optional fields are
  // written as null instead of being left out.
  EXPECT_EQ(dump_compact(to_json(*a)),
            R"({"id":"a1","case_id":"c","anomaly_type":"evidence_gap","severity":"high",)"
            R"("title":"缺少证据","description":"说明","evidence_refs":[)"
            R"({"doc_id":"d2","doc_title":"t2","page_no":2,"quote":"q2"},)"
            R"({"doc_id":"d1","doc_title":"t1","page_no":-1,"quote":"q1"}],)"
            R"("detection_mode":"llm","status":"open","lawyer_note":null,)"
            R"("created_at":"2024-01-01","updated_at":null})");
}

// Separates faults in the column from faults in its content. NULL or a blob in the references
// column fails the row, whereas text that is no list of references merely empties the list.
TEST(AnomalyRow, RequiredColumnsFailTheRow) {
  FixtureDb db;
  EXPECT_FALSE(read_one<CaseAnomaly>(db.conn(), anomaly_select("NULL"), read_anomaly_row));
  EXPECT_FALSE(read_one<CaseAnomaly>(db.conn(), anomaly_select("X'5B5D'"), read_anomaly_row));
  // A number where the references should be is read as its text, which is no list.
  auto numeric = read_one<CaseAnomaly>(db.conn(), anomaly_select("5"), read_anomaly_row);
  ASSERT_TRUE(numeric.has_value());
  EXPECT_TRUE(numeric->evidence_refs.empty());
  // An anomaly needs a title, so NULL fails the row, unlike a document, whose NULL title reads as
  // empty.
  auto no_title = read_one<CaseAnomaly>(
      db.conn(),
      "SELECT 'a' AS id, 'c' AS case_id, 'evidence_gap' AS anomaly_type, 'low' AS severity, "
      "NULL AS title, 'd' AS description, '[]' AS evidence_refs_json, 'rules' AS detection_mode, "
      "'open' AS status, NULL AS lawyer_note, NULL AS created_at, NULL AS updated_at",
      read_anomaly_row);
  EXPECT_FALSE(no_title.has_value());
  // A select without the expected columns produces an error result too, so every query used with
  // this reader must return them under these names.
  auto missing_column = read_one<CaseAnomaly>(db.conn(), "SELECT 'a' AS id", read_anomaly_row);
  EXPECT_FALSE(missing_column.has_value());
}

TEST(AnomalyRow, StoreTableRowsSkipOnlyTheBadOne) {
  FixtureDb db;
  // Each row differs in one respect: a1 has unusable references, a2 a blob as its creation time,
  // and a3 a number there. Only a2 is unreadable; a1 loses its references and a3 reads the number
  // as text.
  db.run(R"SQL(
    INSERT INTO cases (id, name) VALUES ('c', 'A');
    INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description, evidence_refs_json,
                                created_at)
      VALUES ('a1', 'c', 'date_conflict', 't', 'd', 'garbage', '2024-01-01'),
             ('a2', 'c', 'date_conflict', 't', 'd', '[]', X'FF'),
             ('a3', 'c', 'date_conflict', 't', 'd', '[]', 20240101);
  )SQL");
  auto st = db.conn().prepare(
      "SELECT id, case_id, anomaly_type, severity, title, description, evidence_refs_json, "
      "detection_mode, status, lawyer_note, created_at, updated_at FROM case_anomalies "
      "WHERE case_id = ?1 ORDER BY id");
  ASSERT_TRUE(st.has_value());
  st->bind(1, "c");
  auto list = read_rows_skipping_bad<CaseAnomaly>(*st, read_anomaly_row);
  ASSERT_TRUE(list.has_value());
  // The size is asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "a1");
  EXPECT_TRUE((*list)[0].evidence_refs.empty());
  // The insert gives no severity, so "medium" comes from the column default.
  EXPECT_EQ((*list)[0].severity, "medium");
  EXPECT_EQ((*list)[1].id, "a3");
  EXPECT_EQ((*list)[1].created_at, "20240101");
}

// Both arguments are SQL expressions, as in anomaly_select, so a text literal must bring its own
// single quotes.
std::string entry_select(const std::string& aliases_sql, const std::string& enabled_sql) {
  return "SELECT 'r1' AS id, 'c' AS case_id, 'bank_account' AS category, "
         "'6222 0000' AS original_text, " + aliases_sql + " AS aliases_json, 'B_7K' AS token, " +
         enabled_sql + " AS enabled, 'auto' AS source, 3 AS hit_count";
}

TEST(RedactionEntryRow, AliasesAndEnabled) {
  struct Case {
    const char* aliases_sql;
    const char* enabled_sql;
    std::vector<std::string> aliases;
    bool enabled;
  };
  // Aliases that are no JSON list of strings read as empty without failing the entry. For enabled,
  // 1 is true, and both 0 and 2 are false, the same rule as for the case flags.
  const Case cases[] = {
      {"'[]'", "1", {}, true},
      {"'[\"6222-0000\", \"62220000\"]'", "0", {"6222-0000", "62220000"}, false},
      {"'not json'", "1", {}, true},
      {"'[1]'", "2", {}, false},
      {"'\"a\"'", "1", {}, true},
  };
  FixtureDb db;
  for (const auto& k : cases) {
    auto r = read_one<RedactionEntry>(db.conn(), entry_select(k.aliases_sql, k.enabled_sql),
                                      read_redaction_entry_row);
    ASSERT_TRUE(r.has_value()) << k.aliases_sql << ": " << r.error().text;
    EXPECT_EQ(r->aliases, k.aliases) << k.aliases_sql;
    EXPECT_EQ(r->enabled, k.enabled) << k.enabled_sql;
    EXPECT_EQ(r->category, "bank_account");
    EXPECT_EQ(r->hit_count, 3);
  }
  // These three do fail the entry: NULL aliases, text in enabled, and NULL in enabled. A damaged
  // flag is thus reported and not taken as disabled.
  EXPECT_FALSE(read_one<RedactionEntry>(db.conn(), entry_select("NULL", "1"),
                                        read_redaction_entry_row));
  EXPECT_FALSE(read_one<RedactionEntry>(db.conn(), entry_select("'[]'", "'on'"),
                                        read_redaction_entry_row));
  EXPECT_FALSE(read_one<RedactionEntry>(db.conn(), entry_select("'[]'", "NULL"),
                                        read_redaction_entry_row));
}

// The stored references are objects, or arrays of the four values in the
// key order, which read like objects; any bad element empties the whole list.
TEST(StoredLists, EvidenceReferencesAreObjectsOrArraysOfFourValues) {
  const AnomalyRef one{.doc_id = "d", .doc_title = "t", .page_no = 3, .quote = "q"};
  // An empty vector stands both for a valid empty list and for refused text, since the parser
  // returns no error. In array form the position gives the meaning, so three or five values are
  // refused. The page number 3.0 is refused in either form, although a real 3.0 in a page column
  // reads as 3.
  const std::pair<const char*, std::vector<AnomalyRef>> rows[] = {
      {R"([{"doc_id":"d","doc_title":"t","page_no":3,"quote":"q"}])", {one}},
      {R"( [ {"quote":"q","page_no":3,"doc_title":"t","doc_id":"d","extra":[1,{"x":null}]} ] )", {one}},
      {R"([["d","t",3,"q"]])", {one}},
      {R"([{"doc_id":"d","doc_title":"t","page_no":3,"quote":"q"},["d","t",3,"q"]])", {one, one}},
      {R"([["d","t",3,"q"],{"doc_id":"d","doc_title":"t","page_no":3,"quote":"q"}])", {one, one}},
      {R"([["d","t","3","q"]])", {}},
      {R"([["d","t",3.0,"q"]])", {}},
      {R"([["d",null,3,"q"]])", {}},
      {R"([])", {}},
      {R"([{"doc_id":"d","doc_title":"t","page_no":3.0,"quote":"q"}])", {}},
      {R"([{"doc_id":"d","doc_title":"t","page_no":"3","quote":"q"}])", {}},
      {R"([{"doc_id":"d","doc_title":null,"page_no":3,"quote":"q"}])", {}},
      {R"([{"doc_id":"d","doc_title":"t","page_no":3}])", {}},
      {R"([{"doc_id":"d","doc_id":"d","doc_title":"t","page_no":3,"quote":"q"}])", {}},
      {R"([{"doc_id":"d","doc_title":"t","page_no":3,"quote":"q"},{"doc_id":1}])", {}},
      {R"([["d","t",3]])", {}},
      {R"([["d","t",3,"q",""]])", {}},
      {R"([{"doc_id":"d","doc_title":"t","page_no":3,"quote":"q"}] x)", {}},
      {R"({"doc_id":"d","doc_title":"t","page_no":3,"quote":"q"})", {}},
      {"", {}},
      {"null", {}},
      {"[", {}},
      // An unknown key may repeat; only one of the four met twice is refused.
      {R"([{"x":1,"x":2,"doc_id":"d","doc_title":"t","page_no":3,"quote":"q"}])", {one}},
  };
  // The parser is called directly, without a database, and whole references are compared, so a
  // value that landed in the wrong field would be noticed.
  for (const auto& [text, refs] : rows) EXPECT_EQ(parse_anomaly_refs(text), refs) << text;
  // Writing uses the object form, so a reference stored as an array comes out as an object once it
  // is read and written again.
  EXPECT_EQ(dump_compact(to_json_array(std::vector<AnomalyRef>{one})),
            R"([{"doc_id":"d","doc_title":"t","page_no":3,"quote":"q"}])");
}

TEST(StoredLists, ByteOrderMarkIsNotJson) {
  EXPECT_TRUE(parse_string_list("\xEF\xBB\xBF[\"a\"]").empty());
  EXPECT_TRUE(
      parse_anomaly_refs("\xEF\xBB\xBF[{\"doc_id\":\"d\",\"doc_title\":\"t\",\"page_no\":1,"
                         "\"quote\":\"q\"}]")
          .empty());
  // The same text without the mark gives one reference, which shows that the mark alone caused the
  // empty result above.
  EXPECT_EQ(parse_anomaly_refs("[{\"doc_id\":\"d\",\"doc_title\":\"t\",\"page_no\":1,"
                               "\"quote\":\"q\"}]")
                .size(),
            1u);
}

}  // namespace
}  // namespace km::db

namespace km::db {
namespace {

// One case is turned into JSON on its own, through case_summary_to_json, and nested in two larger
// bodies. All of them must give the same text, so a field added to one path and not to the others
// is caught here.
TEST(BodiesFromDatabase, EmptyListAndNestedSummaryMatchStandAlone) {
  test::FixtureDb db;
  db.run("INSERT INTO cases (id, name, case_number) VALUES ('c', '案', NULL)");
  auto docs = query_document_summaries(db.conn(), "c");
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(dump_compact(list_body(*docs).value()), "[]");

  auto c = query_case_summary(db.conn(), "c");
  // Both layers are checked before the double dereference below: the query succeeded, and it found
  // the case.
  ASSERT_TRUE(c.has_value() && c->has_value());
  const std::string alone = dump_compact(to_json(**c));
  EXPECT_NE(alone.find(R"("case_number":null)"), std::string::npos);
  EXPECT_EQ(dump_compact(case_summary_to_json(**c).value()), alone);
  // Only the nested summary is filled in. The other members keep their defaults, which does not
  // matter because just the case_summary part is compared.
  CaseOverview overview;
  overview.case_summary = **c;
  EXPECT_EQ(dump_compact(to_json(overview)["case_summary"]), alone);
  MirrorSyncResult synced;
  synced.case_summary = **c;
  EXPECT_EQ(dump_compact(to_json(synced)["case_summary"]), alone);
}

}  // namespace
}  // namespace km::db
