// The statement wrapper's type accessor, its lenient and coercing readers (the rule the
// case and document rows read with) and the strict row loop.
#include "db/core/sqlite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/core/connection.h"
#include "test_support/temp_dir.h"

namespace km::db {
namespace {

// The directory is declared before the connection, so the connection is destroyed first and does
// not outlive the directory its database file lies in.
struct Db {
  km::test::TempDir dir;
  Connection conn;
  Db() {
    auto c = open_db(dir.path() / "t.db");
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
    // A failed open is recorded but does not stop the constructor; the connection then stays
    // default-constructed and later statements fail on it.
    if (c) conn = std::move(*c);
  }
  // Returns the statement already standing on its first row, so callers read columns without
  // stepping. It must be moved out of the local result. After a failed prepare the caller gets an
  // empty Statement along with the recorded failure.
  Statement one_row(const std::string& select) {
    auto st = conn.prepare(select);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text);
    if (!st) return Statement();
    auto row = st->step();
    EXPECT_TRUE(row && *row) << select;
    return std::move(*st);
  }
};

TEST(StatementColumns, TypeAndCoercingReaders) {
  Db db;
  // CAST from a blob to TEXT keeps the bytes without checking them, which is how the column bad
  // gets type TEXT with invalid UTF-8. As a double, 9223372036854775807.0 rounds to 2^63, one more
  // than the largest 64-bit integer.
  Statement st = db.one_row(
      "SELECT 7 AS i, 2.5 AS r, 3.0 AS whole, 'x' AS t, x'00' AS b, NULL AS n, 1e300 AS huge, "
      "CAST(x'C0A0' AS TEXT) AS bad, 9223372036854775807.0 AS two63");
  struct Case {
    const char* column;
    ColumnType type;
    const char* text;     // text_coerced, or the start of its error
    bool text_ok;
    std::int64_t number;  // int64_coerced when number_ok
    bool number_ok;
  };
  // A real converts to an integer only when it is integral and in range: 3.0 gives 3, while 2.5
  // and 1e300 are refused. Text is not parsed as a number. Where number_ok is false the 0 beside
  // it is a filler that is not compared.
  const Case cases[] = {
      {"i", ColumnType::kInteger, "7", true, 7, true},
      {"r", ColumnType::kReal, "2.5", true, 0, false},
      {"whole", ColumnType::kReal, "3.0", true, 3, true},
      {"t", ColumnType::kText, "x", true, 0, false},
      {"b", ColumnType::kBlob, "column b (index 4) holds BLOB, expected TEXT", false, 0, false},
      {"n", ColumnType::kNull, "column n (index 5) holds NULL, expected TEXT", false, 0, false},
      {"huge", ColumnType::kReal, "1.0e+300", true, 0, false},
      {"bad", ColumnType::kText, "column bad (index 7) holds text that is not valid UTF-8", false, 0, false},
      {"two63", ColumnType::kReal, "9.22337203685478e+18", true, 0, false},  // 2^63 is out of range
  };
  for (const auto& c : cases) {
    const int i = st.column_index(c.column);
    EXPECT_EQ(st.column_type(i), c.type) << c.column;
    auto text = st.text_coerced(c.column);
    ASSERT_EQ(text.has_value(), c.text_ok) << c.column;
    // One field serves both outcomes: the value when the read succeeds, the full error message
    // when it does not.
    EXPECT_EQ(text ? *text : text.error().text, c.text) << c.column;
    auto number = st.int64_coerced(c.column);
    ASSERT_EQ(number.has_value(), c.number_ok) << c.column;
    if (c.number_ok) EXPECT_EQ(*number, c.number) << c.column;
  }
  EXPECT_EQ(st.text_if_text(st.column_index("t")), "x");
  EXPECT_EQ(st.text_if_text(st.column_index("i")), std::nullopt);
  EXPECT_EQ(st.text_if_text(st.column_index("n")), std::nullopt);
  // An index outside the row is harmless in these two accessors: it reads as no text and as type
  // NULL.
  EXPECT_EQ(st.text_if_text(-1), std::nullopt);
  EXPECT_EQ(st.column_type(-1), ColumnType::kNull);
  EXPECT_EQ(st.column_type(99), ColumnType::kNull);
  EXPECT_EQ(st.text_coerced("nope").error().text, "no result column named nope");
  EXPECT_EQ(st.opt_text_coerced("n").value(), std::nullopt);
  EXPECT_EQ(st.opt_text_coerced("i").value(), "7");
  EXPECT_EQ(st.opt_int64_coerced("n").value(), std::nullopt);
  EXPECT_EQ(st.opt_int64_coerced("whole").value(), 3);
  // The optional readers turn NULL alone into an empty value. Text that cannot become an integer
  // is still an error.
  EXPECT_FALSE(st.opt_int64_coerced("t"));
}

TEST(ReadRows, CollectsInOrderAndTheFirstBadRowIsTheAnswer) {
  Db db;
  auto all = db.conn.prepare("SELECT 'a' UNION ALL SELECT 'b'");
  ASSERT_TRUE(all);
  auto texts = read_rows(*all, [](const Statement& r) { return r.text(0); });
  ASSERT_TRUE(texts) << texts.error().text;
  EXPECT_EQ(*texts, (std::vector<std::string>{"a", "b"}));

  auto mixed = db.conn.prepare("SELECT 'a' AS v UNION ALL SELECT NULL UNION ALL SELECT 'c'");
  ASSERT_TRUE(mixed);
  // Counts the reader's calls: 'a' succeeds, NULL fails, and 'c' must not be reached, which makes
  // two.
  int calls = 0;
  auto refused = read_rows(*mixed, [&](const Statement& r) {
    ++calls;
    return r.text("v");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "column v (index 0) holds NULL, expected TEXT");
  EXPECT_EQ(calls, 2) << "no row after the bad one is read";

  // A failure of stepping itself is the answer too.
  auto failing = db.conn.prepare("SELECT abs(-9223372036854775807 - 1)");
  ASSERT_TRUE(failing);
  auto overflow = read_rows(*failing, [](const Statement& r) { return r.int64(0); });
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().text, "integer overflow");
}

}  // namespace
}  // namespace km::db
