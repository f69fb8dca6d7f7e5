// open_db and the process-wide registry of initialised database files.
#include "db/core/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "db/core/internal/init_lock.h"
#include "util/files.h"
#include "util/text.h"

namespace km::db {

namespace {

// One batch, in this order: foreign keys must be on before any statement of
// the operation, and WAL lets the side processes read beside our writer.
constexpr const char* kConnectionPragmas =
    "PRAGMA foreign_keys = ON;\n"
    "         PRAGMA journal_mode = WAL;\n"
    "         PRAGMA synchronous = NORMAL;";

struct Registry {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;  // canonical paths, compared as paths
};

Registry& registry() {
  static Registry r;
  return r;
}

std::optional<std::filesystem::path> canonical_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Creates a missing database file readable by its owner only, before SQLite
// opens it: SQLite would create it 0644 (less the umask), and it gives the
// -wal and -shm files it makes the main file's mode, so these follow. An
// existing file keeps its mode. Whatever fails here is left to SQLite's open
// to report.
void create_private_file(const std::string& name) {
  if (name.empty() || name == ":memory:") return;
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDbFileMode);
  if (fd >= 0) ::close(fd);
}

}  // namespace

Result<Connection> open_db(const std::filesystem::path& db_path) {
  // A "file:" URI names its file inside the URI; its text is no folder path.
  const bool is_uri = db_path.string().starts_with("file:");
  const auto parent = db_path.parent_path();
  if (!parent.empty() && !is_uri) {
    // Folders made for the case database hold client data: owner only.
    if (auto made = files::create_private_dirs(parent); !made) {
      return failf("创建数据库目录失败: {}", made.error().text);
    }
  }
  const std::string name = db_path.string();
  if (name.find('\0') != std::string::npos) {
    return fail("打开数据库失败: path contains a NUL character");
  }
  if (!text::is_valid_utf8(name)) return fail("打开数据库失败: path is not valid UTF-8");

  if (!is_uri) create_private_file(name);

  auto conn = Connection::open(name);
  if (!conn) return failf("打开数据库失败: {}", conn.error().text);
  if (auto r = conn->set_busy_timeout(kBusyTimeoutMs); !r) return std::unexpected(r.error());
  if (auto r = conn->exec(kConnectionPragmas); !r) {
    return failf("初始化 SQLite PRAGMA 失败: {}", r.error().text);
  }
  return conn;
}

namespace internal {

std::shared_ptr<std::mutex> init_lock_for(const std::filesystem::path& db_path) {
  static std::mutex guard;
  static std::map<std::filesystem::path, std::shared_ptr<std::mutex>> locks;
  // The file may not exist yet, so the key is the weakly canonical absolute
  // form: two spellings of one new file still share a lock.
  std::error_code ec;
  auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(db_path, ec), ec);
  if (ec) key = db_path;
  std::lock_guard lock(guard);
  auto& slot = locks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void record_initialized(const std::filesystem::path& db_path) {
  auto key = canonical_of(db_path);
  if (!key) return;  // e.g. removed meanwhile: stays unrecorded, init runs again next time
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.paths.insert(*key);
}

}  // namespace internal

bool is_recorded_initialized(const std::filesystem::path& db_path) {
  auto key = canonical_of(db_path);
  if (!key) return false;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.paths.contains(*key);
}

Result<void> ensure_db_initialized(const std::filesystem::path& db_path,
                                   const std::filesystem::path& vault_root) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(db_path, ec);  // follows links
  if (!ec && size >= kMinInitialisedFileSize) {
    auto key = canonical_of(db_path).value_or(db_path);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.paths.contains(key)) return {};
  }
  return init_db(db_path, vault_root);
}

}  // namespace km::db
