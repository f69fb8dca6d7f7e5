// The SQLite connection, statement and transaction wrappers.
#include "db/core/sqlite.h"

#include <sqlite3.h>

#include <cmath>

#include <fmt/format.h>

#include "util/text.h"

namespace km::db {

namespace {

// Gives the names used in wrong-type messages. The default branch covers SQLITE_NULL and any
// unknown code, so the caller always gets a printable word.
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

std::string column_label(sqlite3_stmt* st, int index) {
  // SQLite may return a null name, for example when memory runs out, and the formatter must not
  // receive a null string; "?" stands in for it.
  const char* name = sqlite3_column_name(st, index);
  return fmt::format("{} (index {})", name ? name : "?", index);
}

// Builds the error shared by the strict readers, for example "column total (index 2) holds TEXT,
// expected INTEGER". Call it before anything converts the column, because SQLite's reported type
// is only reliable until then.
std::unexpected<Error> wrong_type(sqlite3_stmt* st, int index, const char* wanted) {
  return failf("column {} holds {}, expected {}", column_label(st, index),
               storage_class_name(sqlite3_column_type(st, index)), wanted);
}

// Reads a column as UTF-8 text without checking its type. The text call must come before the byte
// count: it converts a number to text first, and the count then measures that form. Taking the
// length from SQLite also keeps text with embedded NUL characters whole.
std::string column_text_raw(sqlite3_stmt* st, int index) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
  const int n = sqlite3_column_bytes(st, index);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

// --- Connection -------------------------------------------------------------

Result<Connection> Connection::open(const std::string& name) {
  sqlite3* raw = nullptr;
  // NOMUTEX leaves out SQLite's own locking on the connection, so two threads must not use one
  // connection at the same time. URI lets a name starting with "file:" carry parameters.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Connection conn(raw);  // closes a handle SQLite gave with its failure too
  // SQLite leaves the handle null only when it could not allocate one; the message then has to
  // come from the result code.
  if (rc != SQLITE_OK) return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  return conn;
}

// Makes SQLite wait up to this many milliseconds for a lock held elsewhere before it reports
// "busy". Zero or less turns the waiting off.
Result<void> Connection::set_busy_timeout(int ms) {
  if (!handle_) return fail("database connection is closed");
  if (sqlite3_busy_timeout(handle_, ms) != SQLITE_OK) return fail(sqlite3_errmsg(handle_));
  return {};
}

Connection::~Connection() {
  // The v2 form accepts a connection that still has unfinalised statements: the real close then
  // happens when the last of them is finalised, so a Statement may be destroyed after its
  // Connection.
  if (handle_) sqlite3_close_v2(handle_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test a self-move would close the handle and then store the closed pointer back.
  if (this != &other) {
    if (handle_) sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// Runs every statement in the text in turn and discards any rows, which is how the schema batches
// are applied. It stops at the first failure, and what ran before stays in effect unless a
// surrounding transaction is rolled back.
Result<void> Connection::exec(std::string_view sql) {
  if (!handle_) return fail("database connection is closed");
  // sqlite3_exec needs a NUL-terminated text.
  const std::string text(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message belongs to SQLite's allocator, so it is copied before it is freed. It can be
    // null, in which case the result code supplies the text and the free does nothing.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(std::move(msg));
  }
  return {};
}

// Compiles exactly one statement. SQLite stops after the first and sets the tail pointer there,
// which is how leftover text is found.
Result<Statement> Connection::prepare(std::string_view sql) {
  if (!handle_) return fail("database connection is closed");
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(handle_);
    sqlite3_finalize(st);
    return fail(std::move(msg));
  }
  // Text holding only spaces or comments compiles without an error but yields no statement.
  if (!st) return fail("empty SQL statement");
  // A second statement would be silently ignored: refuse it.
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  // Spaces and semicolons may follow the statement: "SELECT 1; " passes, while "SELECT 1; SELECT
  // 2" leaves " SELECT 2" and is refused. A comment after the semicolon is refused too.
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    // No Statement owns the compiled handle yet, so it must be released here.
    sqlite3_finalize(st);
    return fail("SQL text holds more than one statement");
  }
  return Statement(st, handle_);
}

std::string Connection::last_error() const {
  return handle_ ? std::string(sqlite3_errmsg(handle_)) : std::string("database connection is closed");
}

// A closed connection counts as having no open transaction, so Transaction::rollback sends nothing
// to it.
bool Connection::autocommit() const { return handle_ == nullptr || sqlite3_get_autocommit(handle_) != 0; }

// Counts the rows of the latest completed INSERT, UPDATE or DELETE. Other statements do not reset
// it, so read it directly after the write it is meant for.
std::int64_t Connection::changes() const { return handle_ ? sqlite3_changes64(handle_) : 0; }

std::int64_t Connection::last_insert_rowid() const {
  return handle_ ? sqlite3_last_insert_rowid(handle_) : 0;
}

// --- Statement --------------------------------------------------------------

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

// Finalises the statement held so far before taking over the other. Assigning an empty Statement
// therefore ends a read at once, as init_db does before it changes the schema.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

// Keeps only the first bind failure, so that binds can be chained without checking each one;
// step() reports it later.
void Statement::keep_bind_error(int rc) {
  if (rc != SQLITE_OK && !bind_error_) {
    bind_error_ = db_ ? std::string(sqlite3_errmsg(db_)) : std::string(sqlite3_errstr(rc));
  }
}

// Parameter indexes start at 1, while the column indexes of the readers start at 0.
// SQLITE_TRANSIENT makes SQLite copy the bytes, so the value need not live until step().
Statement& Statement::bind(int index, std::string_view value) {
  if (!stmt_) return *this;
  keep_bind_error(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                      SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (stmt_) keep_bind_error(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (stmt_) keep_bind_error(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  if (stmt_) keep_bind_error(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const unsigned char> bytes) {
  if (!stmt_) return *this;
  keep_bind_error(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

// True means a row is ready, false means the statement has finished, and an error means it failed.
// Each call invalidates views taken from the previous row.
Result<bool> Statement::step() {
  if (!stmt_) return fail("statement is not prepared");
  // Checked before SQLite runs anything: a parameter whose bind failed would otherwise be taken as
  // NULL, or keep its earlier value.
  if (bind_error_) return fail(*bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_ ? std::string(sqlite3_errmsg(db_)) : std::string(sqlite3_errstr(rc)));
}

Result<void> Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

// Makes the statement ready to run again; parameters and a kept bind error stay. Reset before
// binding new values, because SQLite refuses binds on a statement that is in the middle of its
// rows. The return code only repeats a failure step() has already reported.
void Statement::reset() {
  if (stmt_) sqlite3_reset(stmt_);
}

void Statement::clear_bindings() {
  if (stmt_) sqlite3_clear_bindings(stmt_);
  // Without this a reused statement would go on failing in step() with the old bind error.
  bind_error_.reset();
}

// Zero for an empty Statement makes the range checks in the readers reject every index, so they
// never pass a null statement to SQLite.
int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string Statement::column_name(int index) const {
  const char* n = stmt_ ? sqlite3_column_name(stmt_, index) : nullptr;
  return n ? std::string(n) : std::string();
}

// The comparison is exact, including case, and the first match wins: if a join returns two columns
// named "id", only the left one can be reached by name.
int Statement::column_index(std::string_view name) const {
  const int n = column_count();
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && name == c) return i;
  }
  return -1;
}

Result<int> Statement::resolve(std::string_view name) const {
  const int i = column_index(name);
  if (i < 0) return failf("no result column named {}", name);
  return i;
}

bool Statement::is_null(int index) const {
  return !stmt_ || sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

ColumnType Statement::column_type(int index) const {
  // SQLite does not define the type of a column out of range, so such an index is answered here as
  // kNull.
  if (index < 0 || index >= column_count()) return ColumnType::kNull;
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::kInteger;
    case SQLITE_FLOAT: return ColumnType::kReal;
    case SQLITE_TEXT: return ColumnType::kText;
    case SQLITE_BLOB: return ColumnType::kBlob;
    default: return ColumnType::kNull;
  }
}

// A name that is not in the result counts as NULL, whereas the by-name readers returning a Result
// report it as an error.
bool Statement::is_null(std::string_view name) const {
  const int i = column_index(name);
  return i < 0 || is_null(i);
}

Result<std::string> Statement::text(int index) const {
  auto v = text_view(index);
  if (!v) return std::unexpected(v.error());
  return std::string(*v);
}

// The view points into SQLite's memory and is valid only until the next step, reset or destruction
// of the statement; use text() to keep the value.
Result<std::string_view> Statement::text_view(int index) const {
  if (index < 0 || index >= column_count()) return failf("column index {} out of range", index);
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return wrong_type(stmt_, index, "TEXT");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr || n <= 0) return std::string_view();
  return std::string_view(p, static_cast<std::size_t>(n));
}

Result<std::int64_t> Statement::int64(int index) const {
  if (index < 0 || index >= column_count()) return failf("column index {} out of range", index);
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return wrong_type(stmt_, index, "INTEGER");
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<double> Statement::real(int index) const {
  if (index < 0 || index >= column_count()) return failf("column index {} out of range", index);
  const int t = sqlite3_column_type(stmt_, index);
  // Integers are accepted because SQLite may store a whole number as INTEGER: a stored 3 reads as
  // 3.0.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return wrong_type(stmt_, index, "REAL");
  return sqlite3_column_double(stmt_, index);
}

Result<std::vector<unsigned char>> Statement::blob(int index) const {
  if (index < 0 || index >= column_count()) return failf("column index {} out of range", index);
  if (sqlite3_column_type(stmt_, index) != SQLITE_BLOB) return wrong_type(stmt_, index, "BLOB");
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  return std::vector<unsigned char>(p, p + n);
}

Result<std::span<const unsigned char>> Statement::blob_view(int index) const {
  if (index < 0 || index >= column_count()) return failf("column index {} out of range", index);
  if (sqlite3_column_type(stmt_, index) != SQLITE_BLOB) return wrong_type(stmt_, index, "BLOB");
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  // A zero-length blob may come back as a null pointer.
  if (p == nullptr || n <= 0) return std::span<const unsigned char>();
  return std::span<const unsigned char>(p, static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Statement::opt_text(int index) const {
  // The range test comes first so that a bad index falls through to the strict reader's error
  // instead of passing for NULL. The other optional readers follow the same pattern.
  if (index >= 0 && index < column_count() && is_null(index)) return std::optional<std::string>();
  auto v = text(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

Result<std::optional<std::int64_t>> Statement::opt_int64(int index) const {
  if (index >= 0 && index < column_count() && is_null(index)) return std::optional<std::int64_t>();
  auto v = int64(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

Result<std::optional<double>> Statement::opt_real(int index) const {
  if (index >= 0 && index < column_count() && is_null(index)) return std::optional<double>();
  auto v = real(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<double>(*v);
}

Result<std::string> Statement::text_coerced(int index) const {
  // The type is read before any text call, since converting the value could change what SQLite
  // reports. An integer 42 becomes "42"; NULL and blobs still fail.
  const ColumnType t = column_type(index);
  // SQLite's own text form of the number.
  if (t == ColumnType::kInteger || t == ColumnType::kReal) return column_text_raw(stmt_, index);
  auto v = text(index);  // the strict reader's range and wrong-type errors
  if (v && !text::is_valid_utf8(*v)) {
    return failf("column {} holds text that is not valid UTF-8", column_label(stmt_, index));
  }
  return v;
}

Result<std::optional<std::string>> Statement::opt_text_coerced(int index) const {
  if (index >= 0 && index < column_count() && is_null(index)) return std::optional<std::string>();
  auto v = text_coerced(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

// Accepts a REAL that is a whole number in range: 3.0 gives 3. A value such as 3.5 falls through
// to int64(), which fails with "holds REAL, expected INTEGER". Text is not parsed, so "3" fails as
// well.
Result<std::int64_t> Statement::int64_coerced(int index) const {
  if (column_type(index) == ColumnType::kReal) {
    const double d = sqlite3_column_double(stmt_, index);
    // The range test keeps the conversion defined; 2^63 itself is out.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  return int64(index);
}

Result<std::optional<std::int64_t>> Statement::opt_int64_coerced(int index) const {
  if (index >= 0 && index < column_count() && is_null(index)) return std::optional<std::int64_t>();
  auto v = int64_coerced(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

// Defines the by-name form of a reader: look up the index, return the lookup error if there is
// none, otherwise call the overload of the same name that takes an index.
#define KM_BY_NAME(Type, fn)                           \
  Type Statement::fn(std::string_view name) const {     \
    auto i = resolve(name);                             \
    if (!i) return std::unexpected(i.error());          \
    return fn(*i);                                      \
  }
KM_BY_NAME(Result<std::string>, text)
KM_BY_NAME(Result<std::int64_t>, int64)
KM_BY_NAME(Result<double>, real)
KM_BY_NAME(Result<std::vector<unsigned char>>, blob)
KM_BY_NAME(Result<std::optional<std::string>>, opt_text)
KM_BY_NAME(Result<std::optional<std::int64_t>>, opt_int64)
KM_BY_NAME(Result<std::optional<double>>, opt_real)
KM_BY_NAME(Result<std::string>, text_coerced)
KM_BY_NAME(Result<std::optional<std::string>>, opt_text_coerced)
KM_BY_NAME(Result<std::int64_t>, int64_coerced)
KM_BY_NAME(Result<std::optional<std::int64_t>>, opt_int64_coerced)
#undef KM_BY_NAME

std::string Statement::text_or(int index, std::string_view fallback) const {
  // An index of -1 from a failed name lookup also ends here, so a missing column, NULL and any
  // other type all give the fallback.
  if (index < 0 || index >= column_count() || sqlite3_column_type(stmt_, index) != SQLITE_TEXT) {
    return std::string(fallback);
  }
  return column_text_raw(stmt_, index);
}

std::string Statement::text_or(std::string_view name, std::string_view fallback) const {
  return text_or(column_index(name), fallback);
}

std::int64_t Statement::int64_or(int index, std::int64_t fallback) const {
  // No conversion is tried: a stored REAL 2.0 gives the fallback, not 2.
  if (index < 0 || index >= column_count() || sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) {
    return fallback;
  }
  return sqlite3_column_int64(stmt_, index);
}

// Keeps empty text apart from no text: a stored empty string returns an empty string, while NULL,
// a number or a blob returns nothing.
std::optional<std::string> Statement::text_if_text(int index) const {
  if (column_type(index) != ColumnType::kText) return std::nullopt;
  return column_text_raw(stmt_, index);
}

std::int64_t Statement::int64_or(std::string_view name, std::int64_t fallback) const {
  return int64_or(column_index(name), fallback);
}

// --- Transaction ------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn) {
  // IMMEDIATE takes the write lock now, so a conflict with another writer shows here and not
  // halfway through the work. SQLite has no nested BEGIN, so this fails inside an open
  // transaction.
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  // Only the address of the connection is kept: it must outlive the transaction and must not be
  // moved meanwhile.
  return Transaction(&conn);
}

Result<Transaction> Transaction::begin_deferred(Connection& conn) {
  // DEFERRED takes no lock until the first statement needs one, which suits reads; a later write
  // can still fail because another connection is writing.
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  return Transaction(&conn);
}

// Leaving the scope without a successful commit undoes the work, including on early error returns.
Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!conn_) return fail("transaction is already finished");
  // On failure the connection pointer stays set, so the caller can try again, and otherwise the
  // destructor rolls back.
  if (auto r = conn_->exec("COMMIT"); !r) return r;
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!conn_) return;
  // SQLite ends the transaction itself after some errors, such as a full disk. Autocommit is then
  // on again, and a ROLLBACK would only fail for lack of a transaction.
  if (!conn_->autocommit()) (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace km::db
