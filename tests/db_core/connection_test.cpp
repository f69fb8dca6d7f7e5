// Connections, the initialisation registry and the schema bootstrap.
#include "db/core/connection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "test_support/vault_fixture.h"

namespace km::db {
namespace {

using test::exec_ok;
using test::scalar;
using test::Vault;

TEST(OpenDb, CreatesFolderChainAndConfiguresTheConnection) {
  km::test::TempDir dir;
  const auto path = dir.path() / "a" / "b" / "c" / "case.db";
  auto conn = open_db(path);
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(scalar(*conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(*conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar(*conn, "PRAGMA busy_timeout"), "60000");
  EXPECT_EQ(scalar(*conn, "PRAGMA synchronous"), "1");  // NORMAL
}

// The case database is for its user alone: a new file and the -wal and -shm
// files SQLite makes beside it are 0600 whatever the umask lets through; a
// file that already exists keeps the mode it has.
TEST(OpenDb, NewDatabaseFilesAreOwnerOnly) {
  km::test::TempDir dir;
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  // The usual umask, set for this test only.
  struct Umask {
    mode_t before = ::umask(022);
    ~Umask() { ::umask(before); }
  } umask_022;
  const auto fresh = dir.path() / "fresh.db";
  {
    auto conn = open_db(fresh);
    ASSERT_TRUE(conn.has_value()) << conn.error().text;
    exec_ok(*conn, "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(fresh.string() + suffix), 0600u) << suffix;
    }
  }

  // Folders made for a database named anywhere are owner-only too.
  const auto nested = dir.path() / "made" / "here" / "km.db";
  { ASSERT_TRUE(open_db(nested).has_value()); }
  EXPECT_EQ(mode_of(dir.path() / "made"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "made" / "here"), 0700u);

  const auto shared = dir.path() / "shared.db";
  { ASSERT_TRUE(open_db(shared).has_value()); }
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  {
    auto conn = open_db(shared);
    ASSERT_TRUE(conn.has_value()) << conn.error().text;
    exec_ok(*conn, "CREATE TABLE t (x);");
    EXPECT_EQ(mode_of(shared), 0644u);
  }
}

TEST(OpenDb, AcceptsUriNames) {
  km::test::TempDir dir;
  const auto file = dir.path() / "uri.db";
  {
    auto conn = open_db(file);
    ASSERT_TRUE(conn.has_value());
    exec_ok(*conn, "CREATE TABLE t (x); INSERT INTO t VALUES (7);");
  }
  // Only a connection opened with URI names on reads "file:" as a URI.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto conn = open_db("file:" + file.string() + "?mode=ro");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(conn.has_value()) << conn.error().text;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "file:"));  // a URI is not a folder path
  EXPECT_EQ(scalar(*conn, "SELECT x FROM t"), "7");
  EXPECT_FALSE(conn->exec("INSERT INTO t VALUES (8)").has_value());  // read-only by the URI
}

TEST(OpenDb, FailureTextsCarryTheirPrefixes) {
  km::test::TempDir dir;
  // A file where a folder must be created.
  test::write_file(dir.path() / "plain", "x");
  auto folder = open_db(dir.path() / "plain" / "sub" / "case.db");
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().text.starts_with("创建数据库目录失败: ")) << folder.error().text;

  // A folder where the file must be.
  std::filesystem::create_directories(dir.path() / "isdir");
  auto open = open_db(dir.path() / "isdir");
  ASSERT_FALSE(open.has_value());
  EXPECT_TRUE(open.error().text.starts_with("打开数据库失败: ")) << open.error().text;

  // A file that is not a database fails at the first statement: the PRAGMAs.
  test::write_file(dir.path() / "junk.db", std::string(8192, 'j'));
  auto junk = open_db(dir.path() / "junk.db");
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(junk.error().text.starts_with("初始化 SQLite PRAGMA 失败: ")) << junk.error().text;
}

TEST(InitDb, NewDatabaseGetsTheWholeSchemaAndIsRecorded) {
  Vault v;
  ASSERT_FALSE(std::filesystem::exists(v.db_path.parent_path()));
  auto r = init_db(v.db_path, v.root);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(is_recorded_initialized(v.db_path));
  auto c = v.open();
  const auto tables = test::table_names(c);
  for (const char* t : {"cases", "raw_files", "documents", "pages", "blocks", "blocks_fts", "pending_verifications",
                        "entities_persons", "entities_events", "entities_stamps", "entities_finance",
                        "embedding_meta", "case_anomalies", "block_vectors", "case_redaction_entries",
                        "case_deliverables", "case_groups", "page_block_translations", "case_ignored_files",
                        "case_semantic_plans"}) {
    EXPECT_TRUE(tables.contains(t)) << t;
  }
  // A second run on the initialised file changes nothing and succeeds.
  auto again = init_db(v.db_path, v.root);
  EXPECT_TRUE(again.has_value()) << again.error().text;
}

TEST(InitDb, NewDatabaseFromAnOldSchemaFileStillGetsEveryLaterPiece) {
  // A vault whose copy of schema.sql is an old one: only base columns and no
  // supplementary tables. The first pass must complete it all the same.
  Vault v;
  test::write_file(v.root / "core" / "schema.sql",
                   "CREATE TABLE cases (id TEXT PRIMARY KEY, name TEXT, case_number TEXT, security_level TEXT,"
                   " mcp_enabled INTEGER DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME);"
                   "CREATE TABLE documents (id TEXT PRIMARY KEY, case_id TEXT, raw_file_id TEXT, doc_title TEXT,"
                   " doc_type TEXT, page_start INTEGER, page_end INTEGER, markdown_rel_path TEXT);"
                   "CREATE TABLE pages (id TEXT PRIMARY KEY, case_id TEXT, doc_id TEXT, raw_file_id TEXT,"
                   " seq_page_num INTEGER, image_rel_path TEXT);"
                   "CREATE TABLE entities_persons (id TEXT PRIMARY KEY, case_id TEXT, name TEXT, person_role TEXT);");
  auto r = init_db(v.db_path, v.root);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  auto c = v.open();
  EXPECT_TRUE(test::table_names(c).contains("case_semantic_plans"));
  EXPECT_TRUE(test::table_names(c).contains("case_ignored_files"));
  const auto cols = test::column_names(c, "cases");
  EXPECT_EQ(cols.back(), "custom_hotwords_json");
  EXPECT_EQ(test::column_names(c, "pages").back(), "reading_direction");
  EXPECT_EQ(test::column_names(c, "entities_persons").back(), "appellate_role");
  EXPECT_EQ(test::column_names(c, "documents").back(), "pending_entity_preview");
}

TEST(InitDb, MissingSchemaFileFailsAndLeavesTheFileUninitialised) {
  Vault v;
  std::filesystem::remove(v.root / "core" / "schema.sql");
  auto r = init_db(v.db_path, v.root);
  ASSERT_FALSE(r.has_value());
  const std::string want = "读取 schema.sql 失败 (" + (v.root / "core" / "schema.sql").string() + "): ";
  EXPECT_TRUE(r.error().text.starts_with(want)) << r.error().text;
  EXPECT_FALSE(is_recorded_initialized(v.db_path));
  auto c = v.open();
  EXPECT_TRUE(test::table_names(c).empty());
  // With the file back, the next call succeeds.
  std::filesystem::copy_file(test::source_schema_file(), v.root / "core" / "schema.sql");
  EXPECT_TRUE(init_db(v.db_path, v.root).has_value());
}

TEST(InitDb, SchemaFailureAfterCasesIsCompletedByTheNextRun) {
  Vault v;
  const std::string good = test::read_file(test::source_schema_file());
  test::write_file(v.root / "core" / "schema.sql",
                   "CREATE TABLE cases (id TEXT PRIMARY KEY, name TEXT, case_number TEXT, security_level TEXT,"
                   " mcp_enabled INTEGER, created_at DATETIME, updated_at DATETIME);\nTHIS IS NOT SQL;");
  auto r = init_db(v.db_path, v.root);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("初始化数据库 Schema 失败: ")) << r.error().text;
  // The next run skips the schema file (cases exists) and fails at the first
  // table the broken file never made: documents.
  test::write_file(v.root / "core" / "schema.sql", good);
  auto second = init_db(v.db_path, v.root);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().text.starts_with("迁移 documents.submitting_party 列失败: ")) << second.error().text;
  EXPECT_NE(second.error().text.find("no such table"), std::string::npos);
}

TEST(InitDb, OpenFailureIsPassedOnUnchanged) {
  Vault v;
  std::filesystem::create_directories(v.db_path);  // a folder in the file's place
  auto r = init_db(v.db_path, v.root);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("打开数据库失败: ")) << r.error().text;
}

TEST(InitDb, SupplementaryBatchFailuresCarryTheirTexts) {
  // An object of another kind holding a name a batch creates makes that
  // batch fail; the batch before it is unaffected.
  struct Case {
    const char* blocker;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"CREATE TABLE idx_anomalies_case_status (x);", "增量迁移失败: "},
           {"CREATE TABLE idx_pbt_page_lang (x);", "迁移 case_groups / page_block_translations 表失败: "},
           {"CREATE INDEX case_semantic_plans ON cases (name);", "迁移 case_semantic_plans 表失败: "},
       }) {
    Vault v;
    {
      auto conn = v.open();
      exec_ok(conn, "CREATE TABLE cases (id TEXT PRIMARY KEY, name TEXT); CREATE TABLE documents (id TEXT PRIMARY KEY);");
      exec_ok(conn, c.blocker);
    }
    auto r = init_db(v.db_path, v.root);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
    EXPECT_FALSE(is_recorded_initialized(v.db_path));
  }
}

TEST(EnsureDbInitialized, RunsOncePerFileAndAgainForSmallFiles) {
  Vault v;
  ASSERT_TRUE(ensure_db_initialized(v.db_path, v.root).has_value());
  ASSERT_TRUE(is_recorded_initialized(v.db_path));

  // With the schema file gone, a recorded full-size file does not need it.
  std::filesystem::rename(v.root / "core" / "schema.sql", v.root / "core" / "schema.sql.off");
  EXPECT_TRUE(ensure_db_initialized(v.db_path, v.root).has_value());

  // A relative spelling of the same file finds the same record.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(v.root);
  EXPECT_TRUE(ensure_db_initialized("out/vault/../vault/kestrelmound.db", v.root).has_value());
  std::filesystem::current_path(cwd);

  // An empty file at the recorded path is initialised again (and needs the
  // schema file, whose absence now shows).
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(v.db_path.string() + suffix);
  test::write_file(v.db_path, "");
  auto r = ensure_db_initialized(v.db_path, v.root);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("读取 schema.sql 失败")) << r.error().text;
}

TEST(EnsureDbInitialized, ConcurrentFirstInitialisationsAllSucceed) {
  // Old-shape file: every thread finds columns missing at the same moment.
  Vault v;
  {
    auto c = v.open();
    exec_ok(c,
            "CREATE TABLE cases (id TEXT PRIMARY KEY, name TEXT, case_number TEXT, security_level TEXT,"
            " mcp_enabled INTEGER, created_at DATETIME, updated_at DATETIME);"
            "CREATE TABLE documents (id TEXT PRIMARY KEY, case_id TEXT, raw_file_id TEXT, doc_title TEXT,"
            " doc_type TEXT, page_start INTEGER, page_end INTEGER, markdown_rel_path TEXT);"
            "CREATE TABLE pages (id TEXT PRIMARY KEY, case_id TEXT, doc_id TEXT, raw_file_id TEXT,"
            " seq_page_num INTEGER, image_rel_path TEXT);"
            "CREATE TABLE entities_persons (id TEXT PRIMARY KEY, case_id TEXT, name TEXT);");
  }
  std::vector<std::thread> threads;
  std::vector<std::string> errors(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = ensure_db_initialized(v.db_path, v.root);
      if (!r) errors[i] = r.error().text;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
}

}  // namespace
}  // namespace km::db
