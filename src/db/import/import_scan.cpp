// The import scan and the project folder derived from dropped paths.
#include "db/import/import_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <system_error>

#include "db/cases/folder_rules.h"
#include "db/core/connection.h"
#include "db/core/file_digest.h"
#include "db/review/ignored_files.h"
#include "util/files.h"
#include "util/text.h"

namespace km::db {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFingerprintPrefix = "meta_";
constexpr std::string_view kCloudOnly = "cloud_only";

bool is_blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// What the case already holds: its imported and ignored files.
void load_case_lookups(const fs::path& db_path, const std::string& case_id, ImportScanContext& ctx) {
  if (auto hashes = list_raw_file_hashes(db_path, case_id)) ctx.known_hashes = std::move(*hashes);
  const RawFileSizeSet sizes = list_raw_file_sizes(db_path, case_id);
  for (std::int64_t s : sizes.sizes) {
    if (s > 0) ctx.raw_sizes.insert(static_cast<std::uint64_t>(s));
  }
  ctx.sizes_incomplete = sizes.has_unsized_file;
  if (auto ignored = list_ignored_file_hashes(db_path, case_id)) {
    for (const std::string& h : *ignored) {
      if (!h.starts_with(kFingerprintPrefix)) ctx.ignored_content_hash = true;
      ctx.known_hashes.insert(h);
    }
  }
  ctx.ignored_paths = list_ignored_file_paths(db_path, case_id);
}

// Files the walk left unhashed are hashed when another of the same size was
// met (an unhashed one, or a hashed one such as a ZIP member, whose digest
// the tool always reports): only then can one be a copy of the other. A
// loose file and a ZIP member with the same bytes are one file: the loose
// one, which the lawyer sees in the folder, is kept. Returns which files are
// dropped (empty when none is).
std::vector<bool> unhashed_duplicates(std::deque<ScannedImportFile>& files, ImportScanContext& ctx) {
  if (!ctx.any_unhashed) return {};
  std::map<std::uint64_t, std::vector<std::size_t>> unhashed_by_size;
  std::set<std::uint64_t> hashed_sizes;
  std::map<std::string, std::size_t> member_by_digest;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ScannedImportFile& f = files[i];
    if (f.size_bytes == 0 || f.cloud_status == kCloudOnly) continue;
    if (f.sha256.empty()) {
      unhashed_by_size[f.size_bytes].push_back(i);
    } else {
      hashed_sizes.insert(f.size_bytes);
      if (f.zip_source) member_by_digest.emplace(f.sha256, i);
    }
  }
  std::vector<bool> drop;
  for (const auto& [size, positions] : unhashed_by_size) {
    if (positions.size() < 2 && !hashed_sizes.contains(size)) continue;
    for (std::size_t i : positions) {
      auto digest = file_sha256_hex(files[i].path);
      if (!digest) continue;
      if (drop.empty()) drop.assign(files.size(), false);
      if (auto member = member_by_digest.find(*digest); member != member_by_digest.end() && !drop[member->second]) {
        drop[member->second] = true;
        member_by_digest.erase(member);
        files[i].sha256 = std::move(*digest);
      } else if (!ctx.first_digest(*digest)) {
        drop[i] = true;
      } else {
        files[i].sha256 = std::move(*digest);
      }
    }
  }
  return drop;
}

// Returns the positions of the files kept (those not in `drop`) ordered by
// path text, as a stable sort would. A walk meets each folder's files in
// path order, so its answer is a few runs each already in order (one for
// each path given, say), noted by the walk as `run_starts`: when the runs,
// put in order of their first paths, follow each other without
// overlapping, that is the order; else the positions are sorted.
std::vector<std::size_t> order_by_path(const std::deque<ScannedImportFile>& files, const std::vector<bool>& drop,
                                       const std::vector<std::size_t>& run_starts) {
  const auto kept = [&](std::size_t i) { return drop.empty() || !drop[i]; };
  std::vector<std::size_t> order;
  order.reserve(files.size());
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [begin, end) in `order`
  std::size_t next_start = 0;
  bool starts = true;  // the next file kept begins a run (a dropped one may have begun it)
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (next_start < run_starts.size() && run_starts[next_start] == i) {
      ++next_start;
      starts = true;
    }
    if (!kept(i)) continue;
    if (starts) runs.emplace_back(order.size(), order.size());
    starts = false;
    order.push_back(i);
    runs.back().second = order.size();
  }
  if (runs.size() < 2) return order;
  const auto path_of = [&](std::size_t k) -> const std::string& { return files[order[k]].path; };
  std::stable_sort(runs.begin(), runs.end(),
                   [&](const auto& a, const auto& b) { return path_of(a.first) < path_of(b.first); });
  bool disjoint = true;
  for (std::size_t r = 1; r < runs.size() && disjoint; ++r) {
    disjoint = path_of(runs[r - 1].second - 1) < path_of(runs[r].first);
  }
  if (disjoint) {
    std::vector<std::size_t> joined;
    joined.reserve(order.size());
    for (const auto& [begin, end] : runs) joined.insert(joined.end(), order.begin() + begin, order.begin() + end);
    return joined;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return files[a].path < files[b].path; });
  return order;
}

}  // namespace

std::vector<ScannedImportFile> scan_import_paths(const std::vector<std::string>& paths, const fs::path& db_path,
                                                 const std::optional<std::string>& case_id,
                                                 const ArchiveContext& archives) {
  ImportScanContext ctx;
  if (!is_blank(case_id)) load_case_lookups(db_path, *case_id, ctx);
  std::deque<ScannedImportFile> found;
  for (const std::string& given : paths) {
    const std::string trimmed = text::trim_copy(given);
    if (trimmed.empty()) continue;
    collect_import_files(fs::path(trimmed), archives, ctx, found);
  }
  const std::vector<bool> drop = unhashed_duplicates(found, ctx);
  // The kept records are ordered by position, then each moved once: moving
  // whole records at every step of a sort cost more than the comparisons.
  const std::vector<std::size_t> order = order_by_path(found, drop, ctx.run_starts);
  std::vector<ScannedImportFile> sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) sorted.push_back(std::move(found[i]));
  return sorted;
}

std::optional<std::string> ensure_case_source_dir(const fs::path& db_path, const fs::path& vault_root,
                                                  const std::string& case_id, const std::vector<std::string>& paths,
                                                  const FolderRules& rules) {
  auto conn = open_db(db_path);
  if (!conn) return std::nullopt;
  OptText source_dir;
  OptText filing_dir;
  {
    auto st = conn->prepare("SELECT source_dir, filing_dir FROM cases WHERE id = ?1");
    if (!st) return std::nullopt;
    st->bind(1, case_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    source_dir = st->text_if_text(0);
    filing_dir = st->text_if_text(1);
  }
  if (!is_blank(source_dir)) return source_dir;

  std::vector<fs::path> folders;
  std::vector<fs::path> parents;
  for (const std::string& given : paths) {
    const std::string trimmed = text::trim_copy(given);
    if (trimmed.empty()) continue;
    struct stat st {};
    if (::stat(trimmed.c_str(), &st) != 0) continue;
    const fs::path p = canonical_or_given(fs::path(trimmed));
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(p);
    } else if (p.has_parent_path() && p.parent_path() != p) {
      parents.push_back(p.parent_path());
    }
  }
  std::optional<fs::path> candidate;
  if (!folders.empty()) {
    candidate = folders.front();
  } else if (parents.empty()) {
    return std::nullopt;
  } else if (std::all_of(parents.begin(), parents.end(), [&](const fs::path& p) { return p == parents.front(); })) {
    candidate = parents.front();
  } else {
    candidate = common_parent_dir(parents);
  }
  if (!candidate) return std::nullopt;
  if (rules.is_forbidden && rules.is_forbidden(*candidate, vault_root)) return std::nullopt;
  if (!is_blank(filing_dir)) {
    const fs::path filing = canonical_or_given(fs::path(text::trim_copy(*filing_dir)));
    if (files::path_within(*candidate, filing)) return std::nullopt;
  }
  std::string stored = stored_path_text(*candidate);
  // A failed write leaves the folder unset; the scan goes on regardless.
  (void)conn->execute("UPDATE cases SET source_dir = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2", stored,
                      case_id);
  return stored;
}

}  // namespace km::db
