// Pending verifications: filters, order and limit of the listing, rows whose
// document, page or block is gone, the excerpt length, and the verdict
// update with its time stamp and note rules.
#include <gtest/gtest.h>

#include "db/core/connection.h"
#include "db/documents/pending.h"
#include "documents/docs_fixture.h"
#include "util/text.h"

namespace km::db {
namespace {

using docs_test::DocsDb;

// GoogleTest builds a new fixture object for each test, so each one starts with its own database
// and the six rows below, whatever verdicts another test has written.
class PendingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rows cover the three statuses and two categories, an item with no document, page or
    // block, and one item of case_2 that no listing of case_1 may return.
    db.exec(R"sql(
      INSERT INTO pending_verifications (id, case_id, doc_id, page_id, block_id, item_category, prompt_message, status) VALUES
        ('pv_b', 'case_1', 'doc_b', 'page_b1', 'blk_b1_0', 'low_confidence', '核对', 'pending'),
        ('pv_a2', 'case_1', 'doc_a', 'page_a1', 'blk_a1_0', 'stamp_overlap', '核对', 'pending'),
        ('pv_a1', 'case_1', 'doc_a', 'page_a1', NULL, 'low_confidence', '核对', 'ignored'),
        ('pv_c', 'case_1', 'doc_a', 'page_a2', NULL, 'low_confidence', '核对', 'confirmed'),
        ('pv_orphan', 'case_1', NULL, NULL, NULL, 'low_confidence', '孤立', 'pending'),
        ('pv_other', 'case_2', NULL, NULL, NULL, 'low_confidence', '别案', 'pending');
    )sql");
  }

  // Lists case_1 through a new connection and reduces the items to their ids, so that a test can
  // compare order and content in one step.
  std::vector<std::string> ids(const PendingFilter& f, std::optional<std::int64_t> limit = kReviewListLimit) {
    auto conn = db.open();
    auto items = list_pending_verifications(conn, "case_1", f, limit);
    // ASSERT_TRUE cannot be used in a function that returns a value. EXPECT_TRUE lets the code run
    // on, so the loop below needs its own check before reading the items.
    EXPECT_TRUE(items) << items.error().text;
    std::vector<std::string> out;
    if (items) {
      for (const auto& i : *items) out.push_back(i.id);
    }
    return out;
  }

  DocsDb db;
};

TEST_F(PendingTest, OrderAndFilters) {
  using V = std::vector<std::string>;
  // Pending first (untitled first, then by title, page, id), confirmed, rest.
  EXPECT_EQ(ids({}), (V{"pv_orphan", "pv_a2", "pv_b", "pv_c", "pv_a1"}));
  // The status "all" and an empty category both mean no filter.
  EXPECT_EQ(ids({.status = "all", .item_category = ""}), ids({}));
  EXPECT_EQ(ids({.status = "pending"}), (V{"pv_orphan", "pv_a2", "pv_b"}));
  EXPECT_EQ(ids({.item_category = "stamp_overlap"}), (V{"pv_a2"}));
  EXPECT_EQ(ids({.doc_id = "doc_a"}), (V{"pv_a2", "pv_c", "pv_a1"}));
  // For a document id, "all" has no special meaning. It is matched literally and finds nothing.
  EXPECT_EQ(ids({.doc_id = "all"}), V{});
  EXPECT_EQ(ids({.doc_id = "doc_a", .page_id = "page_a1"}), (V{"pv_a2", "pv_a1"}));
  // The limit is applied after sorting, so it keeps the first two of the full order.
  EXPECT_EQ(ids({}, 2), (V{"pv_orphan", "pv_a2"}));
}

TEST_F(PendingTest, OrphanRowAndExcerpt) {
  // hex() turns 300 zero bytes into 300 pairs of 00, and replace() turns each pair into one
  // character, which makes a text of 300 characters.
  db.exec("UPDATE blocks SET content_text = replace(hex(zeroblob(300)), '00', '证') WHERE id = 'blk_b1_0'");
  auto conn = db.open();
  auto items = list_pending_verifications(conn, "case_1", {}, kReviewListLimit);
  ASSERT_TRUE(items) << items.error().text;
  const PendingVerification& orphan = (*items)[0];
  EXPECT_EQ(orphan.id, "pv_orphan");
  EXPECT_FALSE(orphan.doc_title);
  EXPECT_FALSE(orphan.seq_page_num);
  EXPECT_FALSE(orphan.section_key);
  // With no block the excerpt is present but empty, while the title, page number and section are
  // absent.
  EXPECT_EQ(orphan.block_excerpt, "");
  const PendingVerification& b = (*items)[2];
  EXPECT_EQ(b.id, "pv_b");
  EXPECT_EQ(b.doc_title, "B 判决");
  EXPECT_EQ(b.seq_page_num, 1);
  EXPECT_EQ(b.section_key, "verbatim_body");
  // The cut is counted in characters, not bytes: 240 of the 300 remain, which is 720 bytes in
  // UTF-8.
  EXPECT_EQ(text::scalar_count(*b.block_excerpt), 240u);
}

TEST_F(PendingTest, ReviewListLimitKeepsPendingFirst) {
  std::string sql = "INSERT INTO pending_verifications (id, case_id, item_category, prompt_message, status) VALUES ";
  // Even numbers are pending and odd ones confirmed, 300 of each. Starting at 1000 keeps the ids
  // the same length, so their text order is also their numeric order.
  for (int i = 0; i < 600; ++i) {
    if (i > 0) sql += ",";
    sql += "('bulk_" + std::to_string(1000 + i) + "', 'case_1', 'low_confidence', 'p', '" +
           (i % 2 ? "confirmed" : "pending") + "')";
  }
  db.exec(sql);
  auto conn = db.open();
  auto items = list_pending_verifications(conn, "case_1", {}, kReviewListLimit);
  ASSERT_TRUE(items);
  // The case now holds 605 items, 600 bulk and 5 from the fixture, so the limit really cuts the
  // list.
  ASSERT_EQ(items->size(), 500u);
  // 303 pending items (300 bulk + 3 fixture rows) come before any other.
  for (std::size_t i = 0; i < 303; ++i) EXPECT_EQ((*items)[i].status, "pending") << i;
  EXPECT_EQ((*items)[303].status, "confirmed");

  // A confirmed item far down a long list is still answered.
  auto updated = update_pending_verification(db.db_path, "bulk_1598", "confirmed", std::nullopt);
  ASSERT_TRUE(updated) << updated.error().text;
  // Once confirmed, this item sorts after the 302 remaining pending rows and the 299 confirmed
  // bulk rows with lower ids. That is past the limit of 500, so the answer cannot depend on the
  // limited listing.
  EXPECT_EQ(updated->id, "bulk_1598");
}

TEST_F(PendingTest, VerdictTimesAndNotes) {
  auto confirmed = update_pending_verification(db.db_path, "pv_b", "confirmed", OptText("已核对原件"));
  ASSERT_TRUE(confirmed) << confirmed.error().text;
  EXPECT_EQ(confirmed->status, "confirmed");
  EXPECT_EQ(confirmed->lawyer_note, "已核对原件");
  ASSERT_TRUE(confirmed->verified_at);
  // The update answers with the full item, including the title joined from its document, not just
  // the changed columns.
  EXPECT_EQ(confirmed->doc_title, "B 判决");

  auto back = update_pending_verification(db.db_path, "pv_b", "pending", OptText(""));
  ASSERT_TRUE(back);
  // Going back to pending removes the verification time. The empty note given here is stored as an
  // empty text, which differs from passing no note.
  EXPECT_FALSE(back->verified_at);
  EXPECT_EQ(back->lawyer_note, "");

  // Without a note the stored note is cleared.
  auto ignored = update_pending_verification(db.db_path, "pv_b", "ignored", std::nullopt);
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->lawyer_note);
  // Ignoring an item is a verdict too, so it gets a time just as confirming does.
  EXPECT_TRUE(ignored->verified_at);

  // Confirming again later stamps the later time.
  db.exec("UPDATE pending_verifications SET verified_at = '2000-01-01 00:00:00' WHERE id = 'pv_b'");
  auto again = update_pending_verification(db.db_path, "pv_b", "confirmed", std::nullopt);
  ASSERT_TRUE(again);
  // The stored format runs from year to second with fixed widths, so comparing the texts compares
  // the times. Setting the old time by hand spares the test a wait for the clock to move on.
  EXPECT_GT(*again->verified_at, std::string("2000-01-01 00:00:00"));
}

TEST_F(PendingTest, VerdictRefusals) {
  // The status must match exactly: a capital letter or a leading space is refused, not normalised.
  for (const char* bad : {"done", "Confirmed", " pending"}) {
    auto r = update_pending_verification(db.db_path, "pv_b", bad, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, std::string("非法复核状态: ") + bad);
  }
  // pv_b keeps its status after all three refusals, so a refused verdict writes nothing to it.
  EXPECT_EQ(db.scalar("SELECT status FROM pending_verifications WHERE id = 'pv_b'"), "pending");
  EXPECT_EQ(update_pending_verification(db.db_path, "pv_zz", "confirmed", std::nullopt).error().text,
            "待核对项不存在: pv_zz");
}

}  // namespace
}  // namespace km::db
