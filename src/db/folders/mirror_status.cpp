// Folder reachability, the external/NAS text rule, the baseline file, the
// default mirror folder and the mirror status.
#include "db/folders/mirror_status.h"

#include <sys/stat.h>

#include <cstdlib>
#include <limits>
#include <optional>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "db/core/file_helpers.h"
#include "util/files.h"
#include "util/json.h"
#include "util/record/args_extra.h"
#include "util/text.h"

namespace km::db {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a folder counts as one. A missing path, a denied one and a
// share that has gone away all give false, and callers cannot tell these apart.
bool is_directory_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "/run/user/<uid>/gvfs/…": the GVfs mounts (SMB, SFTP, phones) of one user.
bool is_gvfs_mount_text(std::string_view t) {
  constexpr std::string_view kRunUser = "/run/user/";
  if (!t.starts_with(kRunUser)) return false;
  std::size_t i = kRunUser.size();
  const std::size_t digits_begin = i;
  while (i < t.size() && is_ascii_digit(t[i])) ++i;
  // At least one digit is required: in "/run/user/1000/gvfs/x" the scan stops at index 14 and the
  // rest starts with "/gvfs/", while "/run/user//gvfs/" is refused.
  return i > digits_begin && t.substr(i).starts_with("/gvfs/");
}

// A stamp is exactly two non-negative integers: [size, mtime].
std::optional<MirrorFileStamp> read_stamp(const args::TextValue& v) {
  if (v.kind != args::TextValue::Kind::kArray || v.elements.size() != 2) return std::nullopt;
  std::uint64_t parts[2] = {0, 0};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& e = v.elements[i];
    // The unsigned test turns away negative and fractional numbers before get() could convert them
    // into a plausible size or time.
    if (e.kind != args::TextValue::Kind::kScalar || !e.scalar.is_number_unsigned()) return std::nullopt;
    parts[i] = e.scalar.get<std::uint64_t>();
  }
  return MirrorFileStamp{parts[0], parts[1]};
}

std::optional<std::string> home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && text::is_valid_utf8(v)) return std::string(v);
  }
  return std::nullopt;
}

// Folds NULL and blank columns into one absent value, so the status code below needs a single test
// for each folder.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = text::trim_copy(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

bool folder_available(const fs::path& path) {
  // Only the blank test uses the converted text; the folder is looked up with the path's own
  // bytes.
  if (text::trim(text::to_valid_utf8(path.string())).empty()) return false;
  return is_directory_followed(path);
}

bool is_external_or_nas_path(std::string_view t) {
  // Two characters are the least the drive-letter test needs, since it reads t[1] without a
  // further check.
  if (t.size() < 2) return false;
  if (t.starts_with("/Volumes/")) return true;
  if (t.starts_with("\\\\") || t.starts_with("//")) return true;
  if (t[1] == ':') {
    // Folding to upper case makes "c:" and "C:" equally local, while "d:" becomes 'D' and counts
    // as external.
    const char first = (t[0] >= 'a' && t[0] <= 'z') ? static_cast<char>(t[0] - 'a' + 'A') : t[0];
    if (first != 'C') return true;
  }
  // Linux: removable disks, manual and automounted mounts, GVfs shares. Such
  // a folder that is not mounted must never be made as a local one.
  for (std::string_view mount : {"/media/", "/run/media/", "/mnt/", "/net/"}) {
    if (t.starts_with(mount)) return true;
  }
  return is_gvfs_mount_text(t);
}

// All or nothing: one bad stamp discards the whole map, never just its own entry. With an empty
// map the status counts each walked file as unsynced, so a damaged baseline overstates changes
// instead of hiding them.
FileMap read_mirror_baseline(const fs::path& mirror) {
  auto content = files::read_all(mirror / kMirrorBaselineName);
  if (!content || !text::is_valid_utf8(*content)) return {};
  // The positional reader keeps a repeated key twice, so a doubled "files"
  // is seen and refused instead of one of them silently winning.
  auto doc = args::TextDocument::parse(*content);
  if (!doc || doc->root().kind != args::TextValue::Kind::kObject) return {};
  const args::TextValue* files_value = nullptr;
  for (const auto& [key, value] : doc->root().members) {
    if (key != "files") continue;
    if (files_value != nullptr) return {};
    files_value = &value;
  }
  if (files_value == nullptr) return {};
  if (files_value->kind != args::TextValue::Kind::kObject) return {};
  FileMap out;
  out.reserve(files_value->members.size());
  for (const auto& [path, value] : files_value->members) {
    auto stamp = read_stamp(value);
    if (!stamp) return {};
    out.insert_or_assign(path, *stamp);
  }
  return out;
}

// Does not look at "files", so an owner can be returned for a baseline whose file map is refused.
// The loop runs to the end even after a match, because a second owner key must still void the
// first.
std::optional<std::string> read_mirror_baseline_owner(const fs::path& mirror) {
  auto content = files::read_all(mirror / kMirrorBaselineName);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  auto doc = args::TextDocument::parse(*content);
  if (!doc || doc->root().kind != args::TextValue::Kind::kObject) return std::nullopt;
  std::optional<std::string> owner;
  for (const auto& [key, value] : doc->root().members) {
    if (key != kMirrorBaselineOwnerKey) continue;
    // Two owners name none: the folder cannot be told to be one case's.
    if (owner || value.kind != args::TextValue::Kind::kScalar || !value.scalar.is_string()) return std::nullopt;
    owner = value.scalar.get<std::string>();
  }
  return owner;
}

void write_mirror_baseline(const fs::path& mirror, const FileMap& files, std::string_view owner_case_id) {
  Json entries = Json::object();
  // The order size, then mtime, is the one read_stamp takes the pair back in; change both
  // together.
  for (const auto& [path, stamp] : files) entries[path] = Json::array({stamp.size, stamp.mtime});
  Json doc = Json::object();
  // The file is written anew, not merged, so a call without an owner drops the one recorded
  // before.
  if (!owner_case_id.empty()) doc[std::string(kMirrorBaselineOwnerKey)] = std::string(owner_case_id);
  doc["files"] = std::move(entries);
  (void)files::write_atomic(mirror / kMirrorBaselineName, dump_pretty(doc));
}

namespace {

// Whether `path` is `root` or lies below it, compared component by component
// after resolving what exists of both (nothing is created).
bool lies_within(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  // Made absolute first because weakly_canonical may leave a relative path relative when nothing
  // of it exists, and that could not be compared with an absolute root.
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  const fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  return files::path_within(p, r);
}

}  // namespace

fs::path default_offline_mirror_dir(const fs::path& db_path, const fs::path& vault_root, std::string_view case_id,
                                    std::string_view case_name) {
  // The same characters a file name may not hold as sanitize_file_name maps;
  // only its fallback differs.
  std::string name_part = sanitize_file_name(case_name);
  // The sanitizer's fallback is cleared so that the mirror's own fallback name is used, unless the
  // case really bears that text as its name.
  if (name_part == kFallbackFileName && text::trim(case_name) != kFallbackFileName) name_part.clear();
  // The cut counts characters, not bytes: even 36 four-byte characters give only 144 bytes, which
  // leaves room for the id within a usual 255-byte name limit.
  name_part = text::first_scalars(name_part, 36);
  if (name_part.empty()) name_part = std::string(kOfflineMirrorFallbackName);

  std::string_view id = case_id;
  while (id.starts_with("case_")) id.remove_prefix(5);
  // "case_ab12cd34" gives "ab12cd", and so does "case_case_ab12cd34", since the loop strips
  // repeated prefixes. An id of just "case_" leaves nothing, and the folder name then has no
  // trailing underscore.
  const std::string id_part = text::first_scalars(id, 6);
  const std::string folder_name = id_part.empty() ? name_part : name_part + "_" + id_part;

  if (auto home = home_folder()) {
    const fs::path documents = fs::path(*home) / "Documents";
    if (is_directory_followed(documents)) return documents / kOfflineMirrorsFolderName / folder_name;
    if (is_directory_followed(*home)) return fs::path(*home) / kOfflineMirrorsFolderName / folder_name;
  }
  // No home: beside the case database, but never inside the vault (which
  // usually holds the database), since a mirror there is refused.
  fs::path base = db_path.has_parent_path() ? db_path.parent_path() : vault_root;
  // With the vault at /data/vault and the database directly in it, the base moves up to /data and
  // the mirror goes to /data/offline_mirrors. A bare database file name starts from the vault root
  // and takes the same step.
  if (lies_within(base, vault_root)) base = fs::weakly_canonical(vault_root).parent_path();
  return base / kOfflineMirrorsFallbackName / folder_name;
}

Result<CaseMirrorStatus> compute_case_mirror_status(const fs::path& db_path, std::string_view case_id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto missing = [](std::string_view e) { return failf("案件不存在: {}", e); };
  auto st = conn->prepare("SELECT source_dir, local_mirror_dir, mirror_synced_at FROM cases WHERE id = ?1");
  if (!st) return missing(st.error().text);
  st->bind(1, case_id);
  auto row = st->step();
  if (!row) return missing(row.error().text);
  if (!*row) return missing(kNoRowsText);
  auto source = st->opt_text(0);
  auto mirror = st->opt_text(1);
  auto synced = st->opt_text(2);
  // Each result must be checked before the dereferences below; a NULL column is not an error but
  // an empty optional inside a good result.
  for (const auto* r : {&source, &mirror, &synced}) {
    if (!*r) return missing(r->error().text);
  }

  CaseMirrorStatus status;
  status.case_id = std::string(case_id);
  status.source_dir = trimmed_or_none(*source);
  status.local_mirror_dir = trimmed_or_none(*mirror);
  status.mirror_synced_at = *synced;
  if (status.source_dir) {
    status.source_online = folder_available(*status.source_dir);
    // Judged from the text alone, so an unmounted share still shows as external while
    // source_online is false.
    status.is_external_or_nas = is_external_or_nas_path(*status.source_dir);
  }
  if (status.local_mirror_dir && is_directory_followed(*status.local_mirror_dir)) {
    const fs::path folder(*status.local_mirror_dir);
    const FileMap baseline = read_mirror_baseline(folder);
    FileMap walked;
    std::uint64_t cloud_only = 0;
    // Passing the folder as both root and start makes the keys relative to the mirror, as the
    // baseline lookup below needs. The cloud_only count is not reported, so online-only files are
    // missing from the file count and the bytes.
    walk_case_files(folder, folder, walked, cloud_only);
    status.mirror_online = true;
    status.mirror_file_count = walked.size();
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [path, stamp] : walked) {
      // Saturates instead of wrapping; the subtraction cannot underflow because the total never
      // exceeds kMax.
      status.mirror_total_bytes =
          stamp.size > kMax - status.mirror_total_bytes ? kMax : status.mirror_total_bytes + stamp.size;
      auto known = baseline.find(path);
      // Counts new files and those whose size or time differs, in either direction. Files deleted
      // from the mirror do not count: with a and b in the baseline and a changed a plus a new c on
      // disk, the result is 2.
      if (known == baseline.end() || !(known->second == stamp)) ++status.unsynced_local_files;
    }
  }
  return status;
}

}  // namespace km::db
