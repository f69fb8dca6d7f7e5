// Every column the schema lets be NULL reads as such in every view: one row
// with a NULL (written by an older database, a model job or a deleted block)
// shows with an empty value, and the view still lists all its other records.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "db/core/connection.h"
#include "db/documents/documents.h"
#include "db/documents/overview.h"
#include "db/documents/pages.h"
#include "db/documents/pending.h"
#include "db/search/timeline_search.h"
#include "documents/docs_fixture.h"

namespace km::db {
namespace {

using docs_test::DocsDb;

// What a view shows: one line per record, naming the record and the value
// of the column set to NULL.
using View = std::function<std::vector<std::string>(const DocsDb&)>;

// The field argument is a plain function pointer, so only lambdas without captures can be passed.
// A failed search is reported with its error text, and the list then stays empty. ASSERT_TRUE is
// no option in these helpers, because it returns without a value.
std::vector<std::string> timeline_view(const DocsDb& db, std::string (*field)(const TimelineEvent&)) {
  auto events = search_case_events(db.db_path, "case_1", std::nullopt, std::nullopt);
  EXPECT_TRUE(events) << events.error().text;
  std::vector<std::string> out;
  if (events) {
    for (const auto& e : *events) out.push_back(e.id + "=" + field(e));
  }
  return out;
}

// The pending list takes an open connection, where the other views take the database path. Two
// columns share one line, so a record with both NULL must show as "pv_1=/".
std::vector<std::string> pending_view(const DocsDb& db) {
  auto conn = db.open();
  auto items = list_pending_verifications(conn, "case_1", PendingFilter{}, std::nullopt);
  EXPECT_TRUE(items) << items.error().text;
  std::vector<std::string> out;
  if (items) {
    for (const auto& i : *items) out.push_back(i.id + "=" + i.item_category + "/" + i.prompt_message);
  }
  return out;
}

// Stamps and persons go into one list, which lets a single case check a NULL name in both tables
// at once.
std::vector<std::string> overview_view(const DocsDb& db) {
  auto o = get_case_overview(db.db_path, "case_1");
  EXPECT_TRUE(o) << o.error().text;
  std::vector<std::string> out;
  if (o) {
    for (const auto& s : o->stamps) out.push_back(s.stamp_id + "=" + s.entity_name);
    for (const auto& p : o->persons) out.push_back(p.id + "=" + p.name);
  }
  return out;
}

std::vector<std::string> sidebar_view(const DocsDb& db) {
  auto docs = list_documents(db.db_path, "case_1");
  EXPECT_TRUE(docs) << docs.error().text;
  std::vector<std::string> out;
  if (docs) {
    for (const auto& d : *docs) out.push_back(d.doc_id + "=" + d.doc_title);
  }
  return out;
}

// Page 1 of doc_a is page_a1, the fixture page with two blocks. The title and the image line come
// first, then one line for each block. NULL numbers are expected as zeros, so a page without image
// data gives "image= 0x0 0".
std::vector<std::string> reader_view(const DocsDb& db) {
  auto page = get_document_page(db.db_path, "case_1", "doc_a", 1);
  EXPECT_TRUE(page) << page.error().text;
  std::vector<std::string> out;
  if (page) {
    out.push_back("title=" + page->doc_title);
    out.push_back("image=" + page->image_rel_path + " " + std::to_string(page->width) + "x" +
                  std::to_string(page->height) + " " + std::to_string(page->orientation));
    for (const auto& b : page->blocks) out.push_back(b.block_id + "=" + b.block_type + ":" + b.content_text);
  }
  return out;
}

// The two events differ in block, precision and title, so the row left alone shows a value of its
// own beside the emptied one. The text is put in front of each case's own statement and runs in
// the same exec().
constexpr const char* kTwoEvents = R"sql(
  INSERT INTO entities_events (id, case_id, doc_id, block_id, event_date_sort, date_precision, event_title) VALUES
    ('ev_1', 'case_1', 'doc_a', 'blk_a1_0', '2024-01-01', 'day', '签约'),
    ('ev_2', 'case_1', 'doc_a', 'blk_a1_1', '2024-02-01', 'month', '付款');
)sql";

TEST(NullableColumns, OneNullHidesNothing) {
  struct Case {
    const char* column;
    std::string setup;  // run after the fixture; sets the column NULL in one row
    View view;
    std::vector<std::string> shown;
  };
  // The second row sets no NULL itself: it deletes the block ev_2 points to and expects the event
  // to stay listed with an empty block_id.
  const std::vector<Case> cases = {
      {"entities_events.block_id", std::string(kTwoEvents) + "UPDATE entities_events SET block_id = NULL WHERE id = 'ev_2';",
       [](const DocsDb& db) { return timeline_view(db, [](const TimelineEvent& e) { return e.block_id; }); },
       {"ev_1=blk_a1_0", "ev_2="}},
      {"entities_events.block_id (its block deleted)",
       std::string(kTwoEvents) + "DELETE FROM blocks WHERE id = 'blk_a1_1';",
       [](const DocsDb& db) { return timeline_view(db, [](const TimelineEvent& e) { return e.block_id; }); },
       {"ev_1=blk_a1_0", "ev_2="}},
      {"entities_events.date_precision",
       std::string(kTwoEvents) + "UPDATE entities_events SET date_precision = NULL WHERE id = 'ev_1';",
       [](const DocsDb& db) { return timeline_view(db, [](const TimelineEvent& e) { return e.date_precision; }); },
       {"ev_1=", "ev_2=month"}},
      {"entities_events.event_title",
       std::string(kTwoEvents) + "UPDATE entities_events SET event_title = NULL WHERE id = 'ev_1';",
       [](const DocsDb& db) { return timeline_view(db, [](const TimelineEvent& e) { return e.event_title; }); },
       {"ev_1=", "ev_2=付款"}},
      {"entities_stamps.entity_name and entities_persons.name",
       "INSERT INTO entities_stamps (id, case_id, doc_id, entity_name) VALUES ('st_1', 'case_1', 'doc_a', NULL),"
       " ('st_2', 'case_1', 'doc_a', '某公司');"
       "INSERT INTO entities_persons (id, case_id, name, person_role) VALUES ('per_1', 'case_1', NULL, 'plaintiff'),"
       " ('per_2', 'case_1', '张三', 'defendant');",
       overview_view,
       {"st_1=", "st_2=某公司", "per_1=", "per_2=张三"}},
      {"pending_verifications.item_category and prompt_message",
       "INSERT INTO pending_verifications (id, case_id, doc_id, page_id, item_category, prompt_message) VALUES"
       " ('pv_1', 'case_1', 'doc_a', 'page_a1', NULL, NULL), ('pv_2', 'case_1', 'doc_a', 'page_a1', 'low_confidence', '核对金额');",
       pending_view,
       {"pv_1=/", "pv_2=low_confidence/核对金额"}},
      {"documents.doc_title (sidebar)", "UPDATE documents SET doc_title = NULL WHERE id = 'doc_b';", sidebar_view,
       {"doc_b=", "doc_a=A 合同"}},
      {"documents.doc_title, pages.image_rel_path/width/height/orientation, blocks.block_type/content_text (reader)",
       "UPDATE documents SET doc_title = NULL WHERE id = 'doc_a';"
       "UPDATE pages SET image_rel_path = NULL, width = NULL, height = NULL, orientation = NULL WHERE id = 'page_a1';"
       "UPDATE blocks SET block_type = NULL, content_text = NULL WHERE id = 'blk_a1_1';",
       reader_view,
       {"title=", "image= 0x0 0", "blk_a1_0=paragraph:甲方应于三日内付款", "blk_a1_1=paragraph:"}},
  };
  for (const Case& c : cases) {
    // The view helpers report errors without knowing the case, so the trace adds the column name
    // to their failures as well.
    SCOPED_TRACE(c.column);
    // A fresh database for each case keeps one case's NULLs out of the next and lets several cases
    // insert the same ids, such as ev_1.
    DocsDb db;
    db.exec(c.setup);
    auto shown = c.view(db);
    // The order of a view is its own business; every record must be there.
    std::sort(shown.begin(), shown.end());
    // The case is const, so its expected lines are copied before sorting. Both sides are sorted
    // the same way, which is why the table may list doc_b before doc_a.
    auto expected = c.shown;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected);
  }
}

// NOT NULL columns stay strict: a value of the wrong type is still an error,
// never a silently emptied field.
TEST(NullableColumns, AValueOfAnotherTypeStillFailsTheRow) {
  // The same column reads as empty when it is NULL, as the test above shows, but a blob in it must
  // be an error. ev_1 is still readable here, yet the whole search has to fail and not return a
  // shorter list.
  DocsDb db;
  db.exec(std::string(kTwoEvents) + "UPDATE entities_events SET date_precision = x'00ff' WHERE id = 'ev_2';");
  EXPECT_FALSE(search_case_events(db.db_path, "case_1", std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace km::db
