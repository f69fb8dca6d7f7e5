// Creating, refreshing, syncing back and releasing an offline mirror, and
// relocating a project folder. Every file placed into a folder the lawyer
// works in goes in under a name that is free at the moment of placing
// (rename without replace); a name that turns out taken moves on to the
// next conflict name, or the file is skipped.
#include "db/folders/offline_mirror.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "db/cases/case_dirs.h"
#include "db/cases/cases.h"
#include "db/cases/folder_rules.h"
#include "db/core/connection.h"
#include "db/folders/case_folders.h"
#include "db/folders/case_walk.h"
#include "db/folders/mirror_status.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace km::db {

namespace fs = std::filesystem;

bool desktop_litter(std::string_view name) {
  return name == ".DS_Store" || name == "Thumbs.db" || name == "desktop.ini";
}

namespace {

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_placement_hook;

void before_placing(const fs::path& target) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_placement_hook;
  }
  if (hook) hook(target);
}

// One lock per case id, so the mirror operations of a case never overlap.
std::unique_lock<std::mutex> lock_case(std::string_view case_id) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> registry;
  std::mutex* m = nullptr;
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(case_id);
    if (it == registry.end()) it = registry.emplace(std::string(case_id), std::make_unique<std::mutex>()).first;
    m = it->second.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

void add_saturating(std::uint64_t& total, std::uint64_t n) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  total = n > kMax - total ? kMax : total + n;
}

fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

bool is_dir_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Whether one path's components are a leading part of the other's (equal
// paths included).
bool nested_or_equal(const fs::path& a, const fs::path& b) {
  return files::path_within(a, b) || files::path_within(b, a);
}

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = text::trim_copy(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// --- Whose folder is it ---------------------------------------------------------

// The folders every case of the database names, as stored (trimmed).
struct CaseFolderRow {
  std::string id;
  std::string name;
  std::optional<std::string> source;
  std::optional<std::string> filing;
  std::optional<std::string> mirror;
};

Result<std::vector<CaseFolderRow>> read_all_case_folders(Connection& conn) {
  auto st = conn.prepare("SELECT id, name, source_dir, filing_dir, local_mirror_dir FROM cases");
  if (!st) return std::unexpected(st.error());
  std::vector<CaseFolderRow> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    CaseFolderRow r;
    r.id = st->opt_text(0).value_or(std::nullopt).value_or("");
    r.name = st->opt_text(1).value_or(std::nullopt).value_or("");
    r.source = trimmed(st->opt_text(2).value_or(std::nullopt));
    r.filing = trimmed(st->opt_text(3).value_or(std::nullopt));
    r.mirror = trimmed(st->opt_text(4).value_or(std::nullopt));
    rows.push_back(std::move(r));
  }
  return rows;
}

// Returns what `folder` collides with: the project, filing or mirror folder
// of another case, or this case's filing folder (and its project folder when
// `own_project` is set), that is `folder` or nests with it; none when it is
// free. A mirror there would copy into, and a release delete, the lawyer's
// own folder. This case's own mirror binding is never a collision.
std::optional<std::string> case_folder_clash(const std::vector<CaseFolderRow>& rows, std::string_view case_id,
                                             const fs::path& folder, bool own_project) {
  for (const CaseFolderRow& r : rows) {
    const bool own = r.id == case_id;
    const std::pair<const std::optional<std::string>*, std::string_view> kinds[] = {
        {&r.source, "项目文件夹"}, {&r.filing, "归档文件夹"}, {&r.mirror, "本机离线镜像目录"}};
    for (const auto& [stored, kind] : kinds) {
      if (!*stored) continue;
      if (own && stored == &r.mirror) continue;
      if (own && stored == &r.source && !own_project) continue;
      if (!nested_or_equal(canonical_or(**stored), folder)) continue;
      const std::string who = own ? std::string("本案") : "案件「" + r.name + "」";
      return who + "的" + std::string(kind);
    }
  }
  return std::nullopt;
}

// Whether `folder` holds nothing (desktop litter aside). A folder that
// cannot be listed is not empty.
bool folder_is_empty(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (!desktop_litter(it->path().filename().string())) return false;
  }
  return true;
}

// Whether the baseline of `folder` names another case as its owner.
bool owned_by_other_case(const fs::path& folder, std::string_view case_id) {
  auto owner = read_mirror_baseline_owner(folder);
  return owner && *owner != case_id;
}

std::vector<std::string> sorted_keys(const FileMap& files) {
  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const auto& [k, v] : files) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Moves `from` to `to` unless something exists there. Where the file system
// refuses the flag, a hard link and an unlink do the same. Returns 0 or the
// errno (EEXIST: the name is taken).
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// A copy that never replaces: `taken` is set when the target name existed
// at the moment of placing (the copy then left nothing behind).
struct Placement {
  std::uint64_t bytes = 0;
  bool taken = false;
};

Result<Placement> copy_keeping(const fs::path& source, const fs::path& target) {
  before_placing(target);
  auto r = copy_file_with_parents(source, target, ExistingTarget::kKeep);
  if (r) return Placement{*r, false};
  if (exists_no_follow(target)) return Placement{0, true};
  return std::unexpected(r.error());
}

// Copies `source` under the first free conflict name beside `beside`,
// moving on when a name is taken in the meantime. The last-resort name
// taken too ends with the copy failure text. Returns the name used.
Result<std::pair<fs::path, std::uint64_t>> copy_to_conflict_name(const fs::path& source, const fs::path& beside,
                                                                 std::string_view tag) {
  fs::path previous;
  for (int attempt = 0; attempt < 1002; ++attempt) {
    const fs::path c = unique_conflict_path(beside, tag);
    auto placed = copy_keeping(source, c);
    if (!placed) return std::unexpected(placed.error());
    if (!placed->taken) return std::pair{c, placed->bytes};
    if (c == previous) break;
    previous = c;
  }
  const fs::path last = unique_conflict_path(beside, tag);
  return failf("复制文件失败 {} -> {}: {}", source.string(), last.string(), files::errno_text(EEXIST));
}

// Returns the existing conflict copy beside `beside` (a name of
// unique_conflict_path's series with `tag`) whose content equals `source`'s,
// or none. The series is read up to its first free name.
std::optional<fs::path> conflict_copy_holding(const fs::path& source, const fs::path& beside, std::string_view tag) {
  struct stat src {};
  if (::stat(source.c_str(), &src) != 0 || !S_ISREG(src.st_mode)) return std::nullopt;
  std::optional<std::string> digest;
  for (int n = 0; n <= kConflictNameCount; ++n) {
    const fs::path c = conflict_path_candidate(beside, tag, n);
    struct stat st {};
    if (::lstat(c.c_str(), &st) != 0) {
      if (n < kConflictNameCount) n = kConflictNameCount - 1;  // the series ends here; the last resort remains
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_size != src.st_size) continue;
    if (!digest) digest = file_sha256_for_mirror(source);
    if (!digest) return std::nullopt;
    if (file_sha256_for_mirror(c) == digest) return c;
  }
  return std::nullopt;
}

// The temporary name of copy_file_with_parents: "." + stem + ".km-copy-" and
// 12 hex digits.
bool copy_temporary_name(std::string_view name) {
  constexpr std::string_view kMark = ".km-copy-";
  const auto at = name.rfind(kMark);
  if (!name.starts_with(".") || at == std::string_view::npos || at == 0) return false;
  const std::string_view tail = name.substr(at + kMark.size());
  return tail.size() == 12 && std::all_of(tail.begin(), tail.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A copy in progress changes its temporary's status time at least this
// often (every write, and the time stamp set just before the rename).
constexpr std::int64_t kStaleCopySeconds = 120;
std::atomic<std::int64_t> g_stale_copy_seconds{kStaleCopySeconds};

// Removes the temporaries that copies stopped by a crash or a kill left
// below `root` (links never followed): hidden, they would stay for good.
void remove_stale_copy_temporaries(const fs::path& root) {
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!copy_temporary_name(it->path().filename().string())) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - static_cast<std::int64_t>(st.st_ctim.tv_sec) < g_stale_copy_seconds.load()) continue;
    ::unlink(it->path().c_str());
  }
}

// Prefix of a stored folder text: "\" as "/", trailing "/" removed, one "/".
std::string folder_prefix(std::string_view folder_text) {
  std::string t(folder_text);
  std::replace(t.begin(), t.end(), '\\', '/');
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t + "/";
}

// The text a raw-file path gets: relative to the vault root when it lies
// below it, else the full text.
std::string raw_path_value(const fs::path& candidate, const fs::path& canonical_vault) {
  const auto root = files::path_components(canonical_vault);
  const auto parts = files::path_components(candidate);
  if (!root.empty() && parts.size() > root.size() && std::equal(root.begin(), root.end(), parts.begin())) {
    fs::path rel;
    for (std::size_t i = root.size(); i < parts.size(); ++i) rel /= parts[i];
    return stored_path_text(rel);
  }
  return stored_path_text(candidate);
}

// A rest of a stored path that may be joined to a folder: relative, and no
// ".." that would lead out of it.
bool safe_rest(std::string_view rest) {
  if (rest.empty() || rest.front() == '/') return false;
  for (const auto& part : fs::path(std::string(rest))) {
    if (part == "..") return false;
  }
  return true;
}

// The same file below `new_root` for a stored path that begins with one of
// `prefixes` (tried in order), when that file exists.
std::optional<std::string> rebased_path(const std::string& stored, const std::vector<std::string>& prefixes,
                                        const fs::path& new_root, const fs::path& canonical_vault) {
  std::string t = stored;
  std::replace(t.begin(), t.end(), '\\', '/');
  for (const std::string& prefix : prefixes) {
    if (!t.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(t).substr(prefix.size());
    if (!safe_rest(rest)) continue;
    const fs::path candidate = new_root / fs::path(std::string(rest));
    if (!is_regular_followed(candidate)) continue;
    return raw_path_value(candidate, canonical_vault);
  }
  return std::nullopt;
}

// Rewrites each raw-file path of the case that begins with one of
// `prefixes` (tried in order) to the same file below `new_root`, when that
// file exists: the stored path and the project path each on its own (the
// stored one may be the verified copy under sources/, which stays). Each
// UPDATE's failure is ignored.
Result<void> rebase_raw_files(Connection& conn, std::string_view case_id, const std::vector<std::string>& prefixes,
                              const fs::path& new_root, const fs::path& vault_root) {
  if (prefixes.empty()) return {};
  auto st = conn.prepare("SELECT id, file_rel_path, project_path FROM raw_files WHERE case_id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, case_id);
  struct Row {
    std::string id;
    std::optional<std::string> stored;
    std::optional<std::string> project;
  };
  std::vector<Row> rows;
  for (int i = 0;; ++i) {
    auto row = st->step();
    if (!row) {
      if (i == 0) return std::unexpected(row.error());
      break;
    }
    if (!*row) break;
    auto id = st->text(0);
    if (id) rows.push_back({std::move(*id), st->text_if_text(1), st->text_if_text(2)});
  }
  const fs::path canonical_vault = canonical_or(vault_root);
  for (const auto& row : rows) {
    if (row.stored) {
      if (auto moved = rebased_path(*row.stored, prefixes, new_root, canonical_vault)) {
        (void)conn.execute("UPDATE raw_files SET file_rel_path = ?1 WHERE id = ?2", *moved, row.id);
      }
    }
    if (row.project) {
      if (auto moved = rebased_path(*row.project, prefixes, new_root, canonical_vault)) {
        (void)conn.execute("UPDATE raw_files SET project_path = ?1 WHERE id = ?2", *moved, row.id);
      }
    }
  }
  return {};
}

// --- Release check -----------------------------------------------------------

// Names whose loss costs nothing: desktop system files, office lock files,
// and the temporaries of our own copies and atomic writes.
bool disposable_name(std::string_view name) {
  if (name == ".DS_Store" || name == "Thumbs.db" || name.starts_with("~$")) return true;
  if (name.starts_with(".") &&
      (name.find(".km-copy-") != std::string_view::npos || name.find(".km-part-") != std::string_view::npos)) {
    return true;
  }
  return files::is_atomic_temp_name(name);
}

// What a release may delete of a mirror folder: every regular file that is
// recorded unchanged in the baseline, identical in the project folder, or
// disposable, the baseline itself, and pipes and sockets (they hold no
// data); `lost` counts the regular files that are none of these (hidden ones
// and the skipped folders included), which a deletion would lose. A folder
// that cannot be listed counts as one lost file (its contents are unknown).
// Links and devices are never deleted, so a folder holding one stays.
struct ReleasePlan {
  std::vector<std::pair<fs::path, MirrorFileStamp>> deletable;
  std::uint64_t lost = 0;
};

ReleasePlan plan_release(const fs::path& folder, const std::optional<fs::path>& project) {
  const FileMap baseline = read_mirror_baseline(folder);
  ReleasePlan plan;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) {
    plan.lost = 1;
    return plan;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      ++plan.lost;
      return plan;
    }
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      ++plan.lost;
      continue;
    }
    const MirrorFileStamp stamp{static_cast<std::uint64_t>(st.st_size),
                                st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec)};
    auto keep = [&] { plan.deletable.emplace_back(p, stamp); };
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
      keep();  // a pipe or a socket holds no data
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const fs::path rel = p.lexically_relative(folder);
    if (rel == fs::path(kMirrorBaselineName) || disposable_name(p.filename().string())) {
      keep();
      continue;
    }
    std::string key = text::to_valid_utf8(rel.generic_string());
    if (auto b = baseline.find(key); b != baseline.end() && b->second == stamp) {
      keep();
      continue;
    }
    if (project) {
      const fs::path twin = *project / rel;
      struct stat tst {};
      if (::stat(twin.c_str(), &tst) == 0 && S_ISREG(tst.st_mode) && tst.st_size == st.st_size) {
        auto a = file_sha256_for_mirror(p);
        auto b = file_sha256_for_mirror(twin);
        if (a && b && *a == *b) {
          keep();
          continue;
        }
      }
    }
    ++plan.lost;
  }
  return plan;
}

Result<void> refuse_lost(std::uint64_t n) {
  return failf(
      "本机离线镜像中有 {} 份文件（如隐藏文件或「隼丘交付」中导出的文书）既未记录在同步基线中，也不在原项目文件夹里，"
      "释放会将其永久删除。请先将它们复制到原项目文件夹后再释放。",
      n);
}

// Deletes the files of `plan` that are still as planned, then the folders
// left empty, deepest first, `folder` last. Whatever else is there stays.
void delete_planned(const fs::path& folder, const ReleasePlan& plan) {
  for (const auto& [p, stamp] : plan.deletable) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
      ::unlink(p.c_str());
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const MirrorFileStamp now{static_cast<std::uint64_t>(st.st_size),
                              st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec)};
    if (now == stamp) ::unlink(p.c_str());  // changed since it was planned: it stays
  }
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const fs::path& d : dirs) ::rmdir(d.c_str());  // fails, harmlessly, on a folder still holding something
  ::rmdir(folder.c_str());
}

// Deletes the mirror folder's copies once nothing in it would be lost:
// checked, moved aside (so nothing new lands in it unseen), checked again,
// then emptied of what the plan lists. A folder still holding something
// afterwards goes back under its name. A deletion that fails part-way is not
// reported.
Result<void> delete_mirror_keeping_work(const fs::path& mirror, const std::optional<fs::path>& project) {
  if (const auto n = plan_release(mirror, project).lost; n > 0) return refuse_lost(n);
  const fs::path aside = mirror.parent_path() / ("." + mirror.filename().string() + ".km-release-" +
                                                 crypto::random_uuid_hex().substr(0, 12));
  fs::path doomed = mirror;
  if (move_no_replace(mirror, aside) == 0) doomed = aside;
  const ReleasePlan plan = plan_release(doomed, project);
  if (plan.lost > 0) {
    if (doomed == aside) (void)move_no_replace(aside, mirror);
    return refuse_lost(plan.lost);
  }
  delete_planned(doomed, plan);
  if (doomed == aside && exists_no_follow(aside)) (void)move_no_replace(aside, mirror);
  return {};
}

}  // namespace

void set_mirror_placement_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_placement_hook = std::move(hook);
}

void set_stale_copy_age(std::int64_t seconds) { g_stale_copy_seconds = seconds < 0 ? kStaleCopySeconds : seconds; }

// --- Create or refresh ---------------------------------------------------------

Result<MirrorSyncResult> create_offline_mirror(const fs::path& db_path, const fs::path& vault_root,
                                               std::string_view case_id,
                                               const std::optional<std::string>& custom_mirror_dir) {
  auto guard = lock_case(case_id);
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto query_failed = [](std::string_view e) { return failf("查询案件失败: {}", e); };
  auto st = conn->prepare("SELECT name, source_dir, local_mirror_dir FROM cases WHERE id = ?1");
  if (!st) return query_failed(st.error().text);
  st->bind(1, case_id);
  auto row = st->step();
  if (!row) return query_failed(row.error().text);
  if (!*row) return query_failed(kNoRowsText);
  const std::string name = st->opt_text(0).value_or(std::nullopt).value_or("");
  const auto source_text = trimmed(st->opt_text(1).value_or(std::nullopt));
  const auto stored_mirror = trimmed(st->opt_text(2).value_or(std::nullopt));
  st = Statement();

  if (!source_text) return fail("当前案件尚未绑定主项目文件夹，请先选择项目文件夹后再建立本机离线镜像。");
  if (!folder_available(*source_text)) {
    return failf("当前无法访问主项目文件夹（可能 NAS 或外置盘尚未挂载）：{}", *source_text);
  }
  const fs::path source = canonical_or(*source_text);

  fs::path chosen;
  if (auto custom = trimmed(custom_mirror_dir)) {
    chosen = *custom;
  } else if (stored_mirror) {
    chosen = *stored_mirror;
  } else {
    chosen = default_offline_mirror_dir(db_path, vault_root, case_id, name);
  }
  if (is_external_or_nas_path(text::trim(text::to_valid_utf8(chosen.string())))) {
    return fail("本机离线镜像目录必须位于电脑内置本机磁盘（请勿选择 /Volumes 外置盘或网络共享盘）。");
  }
  // Judged in normal form before anything is made, so a refused folder
  // (relative, holding NUL, or a system folder) leaves nothing behind; the
  // check after creation still catches a link that leads somewhere refused.
  {
    auto normal = normal_folder_path(chosen.string(), "本机离线镜像目录必须是绝对路径");
    if (!normal) return std::unexpected(normal.error());
    chosen = std::move(*normal);
  }
  if (is_forbidden_project_folder(chosen, vault_root)) {
    return fail("请勿直接将整个「桌面」「下载」或系统根目录设为镜像目录，请选择专属子文件夹。");
  }
  {
    std::error_code ec;
    fs::create_directories(chosen, ec);
    if (ec || !is_dir_followed(chosen)) {
      return failf("无法创建本机离线镜像目录 {}: {}", chosen.string(),
                   ec ? ec.message() : files::errno_text(ENOTDIR));
    }
  }
  if (is_forbidden_project_folder(chosen, vault_root)) {
    return fail("请勿直接将整个「桌面」「下载」或系统根目录设为镜像目录，请选择专属子文件夹。");
  }
  const fs::path mirror = canonical_or(chosen);
  if (nested_or_equal(mirror, source)) return fail("本机离线镜像目录不能与原项目文件夹相同或互相嵌套。");
  {
    auto rows = read_all_case_folders(*conn);
    if (!rows) return query_failed(rows.error().text);
    if (auto clash = case_folder_clash(*rows, case_id, mirror, false)) {
      return failf("本机离线镜像目录不能与{}相同或互相嵌套，请选择专属的空文件夹。", *clash);
    }
  }
  // A folder becomes this case's mirror only when empty or when a mirror of
  // this case made it (its baseline names the case, or is one written
  // before baselines named their case): a refresh copies into it, and a
  // release deletes it. Another case's mirror, or a folder of someone's
  // work, is refused.
  const bool bound_here = stored_mirror && files::path_components(canonical_or(*stored_mirror)) == files::path_components(mirror);
  const auto owner = read_mirror_baseline_owner(mirror);
  const bool made_by_a_mirror = is_regular_followed(mirror / kMirrorBaselineName);
  if (owner ? *owner != case_id : !bound_here && !made_by_a_mirror && !folder_is_empty(mirror)) {
    return failf("本机离线镜像目录须为空文件夹或本案此前建立的离线镜像，所选文件夹中已有其他内容：{}",
                 stored_path_text(mirror));
  }

  const FileMap baseline = read_mirror_baseline(mirror);
  MirrorSyncResult out;
  FileMap source_map;
  FileMap mirror_map;
  walk_case_files(source, source, source_map, out.skipped_cloud_only);
  std::uint64_t ignored = 0;
  walk_case_files(mirror, mirror, mirror_map, ignored);

  for (const std::string& rel : sorted_keys(source_map)) {
    const MirrorFileStamp& src_stamp = source_map.at(rel);
    const fs::path src = source / rel;
    const fs::path dst = mirror / rel;
    auto m = mirror_map.find(rel);
    if (m != mirror_map.end()) {
      if (m->second == src_stamp) {
        ++out.unchanged_files;
        continue;
      }
      auto b = baseline.find(rel);
      const bool as_synced = b != baseline.end() && b->second == m->second;
      if (!as_synced) {
        auto a = file_sha256_for_mirror(src);
        auto d = file_sha256_for_mirror(dst);
        if (a && d && *a == *d) {
          ++out.unchanged_files;
          continue;
        }
        // Keep the local version under a free name; never over another file.
        bool moved = false;
        int err = EEXIST;
        fs::path previous;
        fs::path aside;
        for (int attempt = 0; attempt < 1002 && !moved; ++attempt) {
          aside = unique_conflict_path(dst, kMirrorKeepTag);
          before_placing(aside);
          err = move_no_replace(dst, aside);
          if (err == 0) moved = true;
          if (err != EEXIST || aside == previous) break;
          previous = aside;
        }
        if (!moved) return failf("无法保留本机离线修改的文件 {}: {}", dst.string(), files::errno_text(err));
        ++out.conflict_renamed;
      }
    }
    auto copied = copy_file_with_parents(src, dst);
    if (!copied) return std::unexpected(copied.error());
    ++out.copied_files;
    add_saturating(out.copied_bytes, *copied);
  }

  // Nothing placed: the first walk is the mirror as it is. (Walking again
  // would also record a file the lawyer edited meanwhile as synced.)
  FileMap after;
  if (out.copied_files == 0 && out.conflict_renamed == 0) {
    after = std::move(mirror_map);
  } else {
    walk_case_files(mirror, mirror, after, ignored);
  }
  FileMap new_baseline;
  for (const auto& [rel, stamp] : after) {
    if (source_map.contains(rel)) new_baseline.emplace(rel, stamp);
  }
  write_mirror_baseline(mirror, new_baseline, case_id);

  if (auto r = conn->execute(
          "UPDATE cases SET local_mirror_dir = ?1, mirror_synced_at = datetime('now', 'localtime'), "
          "updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
          stored_path_text(mirror), std::string(case_id));
      !r) {
    return failf("更新案件离线镜像记录失败: {}", r.error().text);
  }
  auto summary = read_case_summary(*conn, case_id);
  if (!summary) return std::unexpected(summary.error());
  out.case_summary = std::move(*summary);
  *conn = Connection();
  auto status = compute_case_mirror_status(db_path, case_id);
  if (!status) return std::unexpected(status.error());
  out.status = std::move(*status);
  out.pulled_from_source = out.copied_files;
  return out;
}

// --- Release -------------------------------------------------------------------

Result<CaseSummary> release_offline_mirror(const fs::path& db_path, const fs::path& vault_root,
                                           std::string_view case_id) {
  auto guard = lock_case(case_id);
  auto status = compute_case_mirror_status(db_path, case_id);
  if (!status) return std::unexpected(status.error());
  if (status->unsynced_local_files > 0) {
    return failf(
        "检测到本机离线镜像中有 {} 份外出新增或修改的文件尚未同步回原项目文件夹（NAS）。请先连接原目录点击「回所同步」，以免误删新材料。",
        status->unsynced_local_files);
  }
  if (auto dir = trimmed(status->local_mirror_dir)) {
    const fs::path folder(*dir);
    if (is_dir_followed(folder) && !is_forbidden_project_folder(folder, vault_root) &&
        is_regular_followed(folder / kMirrorBaselineName)) {
      auto folders = get_case_folders(db_path, case_id);
      if (!folders) return std::unexpected(folders.error());
      auto conn = open_db(db_path);
      if (!conn) return std::unexpected(conn.error());
      auto rows = read_all_case_folders(*conn);
      if (!rows) return std::unexpected(rows.error());
      *conn = Connection();
      const fs::path mirror = canonical_or(folder);
      // A project, filing or mirror folder of any case inside the mirror (or
      // around it), or a baseline another case's mirror wrote, is not this
      // case's copy: then only the binding goes.
      const bool overlaps =
          case_folder_clash(*rows, case_id, mirror, true).has_value() || owned_by_other_case(mirror, case_id);
      std::optional<fs::path> project;
      if (auto t = trimmed(folders->source_dir); t && folder_available(*t)) project = canonical_or(*t);
      if (!overlaps) {
        if (auto r = delete_mirror_keeping_work(mirror, project); !r) return std::unexpected(r.error());
      }
    }
  }
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = conn->execute(
          "UPDATE cases SET local_mirror_dir = NULL, mirror_synced_at = NULL, updated_at = CURRENT_TIMESTAMP "
          "WHERE id = ?1",
          std::string(case_id));
      !r) {
    return failf("清理离线镜像绑定失败: {}", r.error().text);
  }
  return read_case_summary(*conn, case_id);
}

// --- Sync back -------------------------------------------------------------------

Result<MirrorSyncResult> sync_offline_mirror(const fs::path& db_path, const fs::path& vault_root,
                                             std::string_view case_id) {
  auto guard = lock_case(case_id);
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto query_failed = [](std::string_view e) { return failf("查询案件失败: {}", e); };
  auto st = conn->prepare("SELECT source_dir, local_mirror_dir FROM cases WHERE id = ?1");
  if (!st) return query_failed(st.error().text);
  st->bind(1, case_id);
  auto row = st->step();
  if (!row) return query_failed(row.error().text);
  if (!*row) return query_failed(kNoRowsText);
  const auto source_text = trimmed(st->opt_text(0).value_or(std::nullopt));
  const auto mirror_text = trimmed(st->opt_text(1).value_or(std::nullopt));
  st = Statement();

  if (!source_text) return fail("当前案件尚未绑定主项目文件夹（NAS）。");
  if (!mirror_text) return fail("当前案件尚未建立本机离线镜像。");
  if (!folder_available(*source_text)) {
    return failf("主项目文件夹当前仍处于离线未连接状态（请先接入律所网络或挂载 NAS 磁盘）：{}", *source_text);
  }
  if (!is_dir_followed(*mirror_text)) return failf("本机离线镜像目录不存在：{}", *mirror_text);
  const fs::path source = canonical_or(*source_text);
  const fs::path mirror = canonical_or(*mirror_text);

  remove_stale_copy_temporaries(source);
  remove_stale_copy_temporaries(mirror);
  const FileMap baseline = read_mirror_baseline(mirror);
  std::uint64_t pushed = 0, conflicts = 0, pulled = 0, unchanged = 0, bytes = 0, placeholders = 0, ignored = 0;
  FileMap s1, m1;
  walk_case_files(source, source, s1, placeholders);
  walk_case_files(mirror, mirror, m1, ignored);

  // Phase 1: push what changed in the mirror; a project file is never replaced.
  for (const std::string& rel : sorted_keys(m1)) {
    if (auto b = baseline.find(rel); b != baseline.end() && b->second == m1.at(rel)) continue;
    const fs::path m = mirror / rel;
    const fs::path s = source / rel;
    bool conflict = true;
    struct stat s_st {};
    if (::stat(s.c_str(), &s_st) != 0) {
      auto placed = copy_keeping(m, s);
      if (!placed) return std::unexpected(placed.error());
      if (!placed->taken) {
        add_saturating(bytes, placed->bytes);
        ++pushed;
        continue;
      }
      // Someone saved that name in the project folder meanwhile: keep theirs.
    } else {
      auto a = file_sha256_for_mirror(m);
      auto b = file_sha256_for_mirror(s);
      if (a && b && *a == *b) conflict = false;
    }
    if (!conflict) continue;
    // A run stopped after placing this copy left it under a conflict name
    // already: the same content is not placed a second time.
    if (auto earlier = conflict_copy_holding(m, s, kMirrorPushTag)) {
      if (auto rel_c = earlier->lexically_relative(source); !rel_c.empty() && *rel_c.begin() != "..") {
        before_placing(mirror / rel_c);
        (void)copy_file_with_parents(m, mirror / rel_c, ExistingTarget::kKeep);
      }
      continue;
    }
    auto placed = copy_to_conflict_name(m, s, kMirrorPushTag);
    if (!placed) return std::unexpected(placed.error());
    add_saturating(bytes, placed->second);
    // The same conflict copy in the mirror, unless that name holds a file
    // of the mirror already (it is pushed in its own turn, never replaced).
    if (auto rel_c = placed->first.lexically_relative(source); !rel_c.empty() && *rel_c.begin() != "..") {
      before_placing(mirror / rel_c);
      (void)copy_file_with_parents(m, mirror / rel_c, ExistingTarget::kKeep);
    }
    ++conflicts;
    ++pushed;
  }

  // Phase 2: pull what the mirror lacks.
  FileMap s2, m2;
  walk_case_files(source, source, s2, ignored);
  walk_case_files(mirror, mirror, m2, ignored);
  for (const std::string& rel : sorted_keys(s2)) {
    auto m = m2.find(rel);
    if (m != m2.end()) {
      if (m->second == s2.at(rel)) ++unchanged;
      continue;
    }
    auto copied = copy_file_with_parents(source / rel, mirror / rel);
    if (!copied) return std::unexpected(copied.error());
    add_saturating(bytes, *copied);
    ++pulled;
  }

  FileMap m3;
  walk_case_files(mirror, mirror, m3, ignored);
  write_mirror_baseline(mirror, m3, case_id);

  if (auto r = rebase_raw_files(*conn, case_id, {folder_prefix(stored_path_text(mirror))}, source, vault_root); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = conn->execute(
          "UPDATE cases SET mirror_synced_at = datetime('now', 'localtime'), updated_at = CURRENT_TIMESTAMP "
          "WHERE id = ?1",
          std::string(case_id));
      !r) {
    return failf("更新案件同步时间失败: {}", r.error().text);
  }
  MirrorSyncResult out;
  auto summary = read_case_summary(*conn, case_id);
  if (!summary) return std::unexpected(summary.error());
  out.case_summary = std::move(*summary);
  *conn = Connection();
  auto status = compute_case_mirror_status(db_path, case_id);
  if (!status) return std::unexpected(status.error());
  out.status = std::move(*status);
  out.copied_files = pushed + pulled;
  out.unchanged_files = unchanged;
  out.skipped_cloud_only = placeholders;
  out.pushed_to_source = pushed;
  out.pulled_from_source = pulled;
  out.conflict_renamed = conflicts;
  out.copied_bytes = bytes;
  return out;
}

// --- Relocation --------------------------------------------------------------------

Result<CaseRelocation> move_case_folder(const fs::path& db_path, const fs::path& vault_root, std::string_view case_id,
                                        std::string_view new_dir) {
  auto guard = lock_case(case_id);
  if (text::trim(new_dir).empty()) return fail("请选择新的目标项目文件夹。");
  // Judged in normal form before anything is made: a refused target leaves
  // no folder behind (the check after creation still catches a link).
  auto normal = normal_folder_path(text::trim_copy(new_dir), kProjectFolderNotAbsoluteText);
  if (!normal) return std::unexpected(normal.error());
  const std::string target_text = normal->string();
  if (is_forbidden_project_folder(target_text, vault_root)) {
    return fail("请勿直接将整个「桌面」「下载」或系统公共目录选为项目文件夹，请选择或新建案件专属文件夹。");
  }
  {
    std::error_code ec;
    fs::create_directories(target_text, ec);
    if (ec) return failf("无法创建目标文件夹 {}: {}", target_text, ec.message());
  }
  if (!is_dir_followed(target_text)) return failf("目标路径不是有效文件夹: {}", target_text);
  if (is_forbidden_project_folder(target_text, vault_root)) {
    return fail("请勿直接将整个「桌面」「下载」或系统公共目录选为项目文件夹，请选择或新建案件专属文件夹。");
  }
  const fs::path target = canonical_or(target_text);

  auto folders = get_case_folders(db_path, case_id);
  if (!folders) return std::unexpected(folders.error());
  const auto stored_source = trimmed(folders->source_dir);
  const auto stored_mirror = trimmed(folders->local_mirror_dir);
  std::optional<fs::path> old_root;
  if (stored_source && folder_available(*stored_source)) {
    old_root = canonical_or(*stored_source);
  } else if (stored_mirror && is_dir_followed(*stored_mirror)) {
    old_root = canonical_or(*stored_mirror);
  }

  CaseRelocation out;
  if (old_root) {
    if (files::path_components(target) == files::path_components(*old_root)) {
      return fail("所选目标文件夹与当前项目文件夹相同，无需迁移。");
    }
    if (nested_or_equal(target, *old_root)) {
      return fail("新的项目文件夹不能嵌套在旧项目文件夹内部（或包含旧文件夹），请选择并列或独立的新目录。");
    }
  }
  // The mirror stays bound: a project folder in it (or around it) would be
  // deleted with it on release, and a sync would copy it into itself.
  if (stored_mirror && nested_or_equal(target, canonical_or(*stored_mirror))) {
    return fail("新的项目文件夹不能与本机离线镜像目录相同或互相嵌套，请选择独立的新目录。");
  }
  if (old_root) {
    FileMap files;
    walk_case_files(*old_root, *old_root, files, out.skipped_cloud_only);
    for (const std::string& rel : sorted_keys(files)) {
      const fs::path dst = target / rel;
      struct stat st {};
      if (::stat(dst.c_str(), &st) == 0) continue;
      auto placed = copy_keeping(*old_root / rel, dst);
      if (!placed) return std::unexpected(placed.error());
      if (placed->taken) continue;  // appeared meanwhile: theirs stays, not counted
      ++out.copied_files;
      add_saturating(out.copied_bytes, placed->bytes);
    }
  }

  out.new_source_dir = stored_path_text(target);
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  std::vector<std::string> prefixes;
  if (stored_source) prefixes.push_back(folder_prefix(*stored_source));
  if (stored_mirror) prefixes.push_back(folder_prefix(*stored_mirror));
  if (auto r = rebase_raw_files(*conn, case_id, prefixes, target, vault_root); !r) return std::unexpected(r.error());

  std::optional<std::string> filing;
  if (folders->filing_dir && !folders->filing_dir->empty()) {
    filing = folders->filing_dir;
    if (folders->source_dir) {
      auto normal = [](std::string t) {
        std::replace(t.begin(), t.end(), '\\', '/');
        while (!t.empty() && t.back() == '/') t.pop_back();
        return t;
      };
      const std::string f = normal(*folders->filing_dir);
      const std::string p = normal(*folders->source_dir);
      if (f == p) {
        filing = out.new_source_dir;
      } else if (f.starts_with(p + "/")) {
        const std::string rest = f.substr(p.size() + 1);
        const fs::path candidate = target / rest;
        if (safe_rest(rest) && is_dir_followed(candidate)) filing = stored_path_text(candidate);
      }
    }
  }
  if (auto r = conn->execute(
          "UPDATE cases SET source_dir = ?1, filing_dir = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?3",
          out.new_source_dir, filing, std::string(case_id));
      !r) {
    return failf("更新迁移后的案件目录失败: {}", r.error().text);
  }
  backfill_case_filing_dir(*conn, case_id);
  auto summary = read_case_summary(*conn, case_id);
  if (!summary) return std::unexpected(summary.error());
  out.case_summary = std::move(*summary);
  return out;
}

}  // namespace km::db
