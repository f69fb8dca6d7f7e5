// The one way the back end talks to SQLite: a move-only connection, prepared
// statements with parameter binding and typed column readers, the row loops,
// and a transaction guard (a write transaction, BEGIN IMMEDIATE, unless asked
// for a deferred one). Every store operation goes through these; SQL text
// never carries a value, every value is bound. No other file calls SQLite.
//
//   auto conn = db::open_db(db_path);                 // connection.h
//   if (!conn) return std::unexpected(conn.error());
//   auto st = conn->prepare("SELECT name FROM cases WHERE id = ?1");
//   if (!st) return std::unexpected(st.error());
//   st->bind(1, case_id);
//   while (true) {
//     auto row = st->step();                           // true: a row is ready
//     if (!row) return std::unexpected(row.error());
//     if (!*row) break;
//     auto name = st->text("name");                   // fails on NULL / non-text
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace km::db {

class Statement;

// The storage class of one value of a row.
enum class ColumnType { kInteger, kReal, kText, kBlob, kNull };

// One open SQLite connection; closed when dropped. Belongs to one thread at a
// time (connections are opened without SQLite's own mutex).
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) : handle_(handle) {}

  // Returns the connection to the database named by `name` (a path or a
  // "file:" URI), read-write, created when missing, without SQLite's own
  // mutex; or SQLite's message when it cannot be opened.
  [[nodiscard]] static Result<Connection> open(const std::string& name);
  ~Connection();
  Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of statements without parameters, in order, stopping at the
  // first failure. Returns SQLite's message of that failure.
  [[nodiscard]] Result<void> exec(std::string_view sql);

  // Returns the prepared statement, or SQLite's message; text holding more
  // than one statement is refused.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

  // Prepares, binds `args` to ?1..?N, runs to completion and returns the
  // number of rows changed, or SQLite's message.
  template <typename... Args>
  [[nodiscard]] Result<std::int64_t> execute(std::string_view sql, const Args&... args);

  // Returns the text of the connection's most recent error.
  std::string last_error() const;
  // Returns whether no transaction is open.
  bool autocommit() const;
  // Returns the rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // Makes a locked database wait up to `ms` before failing; returns SQLite's
  // message when it cannot be set.
  [[nodiscard]] Result<void> set_busy_timeout(int ms);

  bool is_open() const { return handle_ != nullptr; }

 private:
  sqlite3* handle_ = nullptr;
};

// A prepared statement; finalised when dropped. Parameters are 1-based, as in
// the "?1" of the SQL text. A binding error is kept and reported by the next
// step(), so binds can be chained without checking each one.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binding. Text is bound as UTF-8 text, a byte blob as a blob; an empty
  // optional binds NULL.
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::nullptr_t);
  Statement& bind_blob(int index, std::span<const unsigned char> bytes);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  // Binds each argument to ?1, ?2, … in order.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Steps once. Returns true when a row is ready, false when the statement is
  // done, or SQLite's message (or the kept binding error).
  [[nodiscard]] Result<bool> step();
  // Steps until done; returns SQLite's message on failure.
  [[nodiscard]] Result<void> run();
  // Makes the statement ready to run again; bindings stay.
  void reset();
  void clear_bindings();

  // Columns of the current row, by 0-based index or by result-column name.
  int column_count() const;
  std::string column_name(int index) const;
  // Returns the index of the result column `name`, or -1.
  int column_index(std::string_view name) const;
  bool is_null(int index) const;
  bool is_null(std::string_view name) const;
  // Returns the storage class of the column's value; kNull for an index out
  // of range.
  ColumnType column_type(int index) const;

  // Strict readers: a NULL or a value of another storage class fails with a
  // message naming the column. Integers are also accepted as reals.
  [[nodiscard]] Result<std::string> text(int index) const;
  [[nodiscard]] Result<std::string> text(std::string_view name) const;
  [[nodiscard]] Result<std::int64_t> int64(int index) const;
  [[nodiscard]] Result<std::int64_t> int64(std::string_view name) const;
  [[nodiscard]] Result<double> real(int index) const;
  [[nodiscard]] Result<double> real(std::string_view name) const;
  [[nodiscard]] Result<std::vector<unsigned char>> blob(int index) const;
  [[nodiscard]] Result<std::vector<unsigned char>> blob(std::string_view name) const;
  // As blob(), without a copy: the bytes SQLite holds for the current row,
  // valid until the next step(), reset() or the statement's end. For readers
  // that look at many large values once each (stored vectors).
  [[nodiscard]] Result<std::span<const unsigned char>> blob_view(int index) const;
  // As text(), without a copy: valid until the next step(), reset() or the
  // statement's end. For readers that copy many small values once each.
  [[nodiscard]] Result<std::string_view> text_view(int index) const;
  // As above, but NULL gives an empty optional; another type still fails.
  [[nodiscard]] Result<std::optional<std::string>> opt_text(int index) const;
  [[nodiscard]] Result<std::optional<std::string>> opt_text(std::string_view name) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> opt_int64(int index) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> opt_int64(std::string_view name) const;
  [[nodiscard]] Result<std::optional<double>> opt_real(int index) const;
  [[nodiscard]] Result<std::optional<double>> opt_real(std::string_view name) const;

  // Coercing readers for columns the case-processing scripts may fill with
  // another type. Text: an integer or real reads as SQLite's text of it;
  // text must be valid UTF-8; NULL or a blob fail. Integer: a real with an
  // integral value in range reads as that integer; anything else not an
  // integer fails. The opt_ forms give an empty optional for NULL.
  [[nodiscard]] Result<std::string> text_coerced(int index) const;
  [[nodiscard]] Result<std::string> text_coerced(std::string_view name) const;
  [[nodiscard]] Result<std::optional<std::string>> opt_text_coerced(int index) const;
  [[nodiscard]] Result<std::optional<std::string>> opt_text_coerced(std::string_view name) const;
  [[nodiscard]] Result<std::int64_t> int64_coerced(int index) const;
  [[nodiscard]] Result<std::int64_t> int64_coerced(std::string_view name) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> opt_int64_coerced(int index) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> opt_int64_coerced(std::string_view name) const;

  // Lenient readers for columns whose value may be anything: the value when
  // it has the wanted storage class, else `fallback` (NULL included).
  std::string text_or(int index, std::string_view fallback) const;
  std::string text_or(std::string_view name, std::string_view fallback) const;
  std::int64_t int64_or(int index, std::int64_t fallback) const;
  std::int64_t int64_or(std::string_view name, std::int64_t fallback) const;
  // The text when the column holds text; none for NULL, any other type or an
  // index out of range.
  std::optional<std::string> text_if_text(int index) const;

  bool is_prepared() const { return stmt_ != nullptr; }

 private:
  Result<int> resolve(std::string_view name) const;
  void keep_bind_error(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::optional<std::string> bind_error_;
};

// ---------------------------------------------------------------------------
// Row loops: step to the end and collect what `read` makes of each row.

// Returns every row's value, or the first failure: of stepping, or of `read`
// on a row (no later row is read). The variant that skips unreadable rows is
// `read_rows_skipping_bad` (summary_queries.h), for the case and document lists.
//
//   auto st = conn.prepare("SELECT id FROM cases");
//   auto ids = db::read_rows(*st, [](const db::Statement& r) { return r.text(0); });
template <typename Read>
[[nodiscard]] auto read_rows(Statement& st, Read&& read)
    -> Result<std::vector<typename std::invoke_result_t<Read&, const Statement&>::value_type>>;

// A transaction guard. Dropped without commit(), it rolls back when a
// transaction is still open.
//
// begin() asks for the write lock at once ("BEGIN IMMEDIATE"), waiting up to
// the busy timeout for another writer (a side process included). A deferred
// transaction instead takes the lock at its first write, and SQLite then
// fails at once with "database is locked", without waiting, whenever that
// first write has to upgrade a read it already made (a read earlier in the
// transaction, or the full-text index trigger of an INSERT into blocks).
// Use begin_deferred() only for read-only transactions that want one
// consistent view over several statements.
class Transaction {
 public:
  // Returns the open write transaction, or SQLite's message of the BEGIN.
  [[nodiscard]] static Result<Transaction> begin(Connection& conn);
  // Returns an open deferred transaction, or SQLite's message of the BEGIN.
  [[nodiscard]] static Result<Transaction> begin_deferred(Connection& conn);
  ~Transaction();
  Transaction(Transaction&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  // Runs "COMMIT"; returns SQLite's message on failure (the guard then still
  // rolls back when dropped).
  [[nodiscard]] Result<void> commit();
  // Runs "ROLLBACK" when a transaction is open; errors are ignored.
  void rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

template <typename Read>
auto read_rows(Statement& st, Read&& read)
    -> Result<std::vector<typename std::invoke_result_t<Read&, const Statement&>::value_type>> {
  std::vector<typename std::invoke_result_t<Read&, const Statement&>::value_type> out;
  while (true) {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto item = read(std::as_const(st));
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
}

template <typename... Args>
Result<std::int64_t> Connection::execute(std::string_view sql, const Args&... args) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  st->bind_all(args...);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return changes();
}

}  // namespace km::db
