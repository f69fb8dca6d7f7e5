// Cloud placeholders, engine run inputs and filing folder detection.
#include "db/core/folder_probes.h"

#include <sys/stat.h>

#include "db/cases/case_dirs.h"
#include "platform/file_attributes.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace km::db {

namespace fs = std::filesystem;

namespace {

bool is_regular_file_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// lstat looks at the entry itself, so a link whose target is gone still counts as readable here.
bool own_metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> icloud_placeholder_target_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".icloud";
  // The suffix has 7 characters and the leading dot makes 8, so a stub needs at least 9:
  // ".a.icloud" gives "a". Testing the length first also keeps the indexing and the substr calls
  // below in range.
  if (name.size() <= 8 || name[0] != '.' || name[1] == '.') return std::nullopt;
  if (!text::iequals_ascii(name.substr(name.size() - kSuffix.size()), kSuffix)) return std::nullopt;
  // Drops the leading dot and the suffix: ".report.pdf.icloud" has 18 characters, so 18 - 1 - 7 =
  // 10 are kept from position 1.
  return std::string(name.substr(1, name.size() - 1 - kSuffix.size()));
}

bool is_cloud_only_placeholder(const fs::path& path) {
  const std::string name = path.filename().string();
  const bool utf8_name = text::is_valid_utf8(name);
  // A stub name decides by itself, before the disk is asked.
  if (utf8_name && icloud_placeholder_target_name(name)) return true;
  // The attribute bits come from the platform's provider (none on Linux).
  if (own_metadata_readable(path)) return platform::has_cloud_only_attributes(path);
  // Reached only when the path's own metadata cannot be read. A bare name without a folder part
  // gives false, as the stub is looked for through the parent path.
  if (!path.has_parent_path() || !utf8_name || name.empty()) return false;
  return own_metadata_readable(path.parent_path() / ("." + name + ".icloud"));
}

std::optional<fs::path> read_run_input_path(const fs::path& vault_root,
                                            const std::optional<std::string>& markdown_rel_path) {
  if (!markdown_rel_path) return std::nullopt;
  const std::string rel(text::trim(*markdown_rel_path));
  if (rel.empty() || rel.starts_with("..")) return std::nullopt;
  const fs::path rel_path(rel);
  if (rel_path.is_absolute()) return std::nullopt;
  const fs::path joined = vault_root / rel_path;
  if (!joined.has_parent_path()) return std::nullopt;
  // The report is looked for beside the markdown file: "runs/7/out.md" reads
  // "runs/7/qa_report.json" under the vault root.
  auto content = files::read_all(joined.parent_path() / kRunReportName);
  if (!content) return std::nullopt;
  auto doc = parse_json(*content);
  if (!doc) return std::nullopt;
  const Json* run_config = member(*doc, "run_config");
  if (!run_config) return std::nullopt;
  auto input = string_member(*run_config, "input");
  if (!input) return std::nullopt;
  const std::string trimmed(text::trim(*input));
  if (trimmed.empty()) return std::nullopt;
  // Given as the report has it: not joined to the vault root and not checked for existence.
  return fs::path(trimmed);
}

void detect_case_filing_dir(Connection& conn, std::string_view case_id, std::string_view case_name,
                            std::string_view source_dir) {
  const std::string folder_text(text::trim(source_dir));
  const fs::path folder(folder_text);
  std::error_code ec;
  if (folder_text.empty() || !fs::is_directory(folder, ec)) return;

  std::optional<std::string> chosen;
  const fs::path own_marker = folder / kFilingMarkerName;
  // A marker that is online-only does not settle the matter, and the sub-folders are searched
  // instead.
  if (is_regular_file_followed(own_marker) && !is_cloud_only_placeholder(own_marker)) {
    chosen = folder_text;  // stored as given, not canonicalised
  } else {
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    int best_rank = 0;
    fs::path best;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path entry = it->path();
      std::error_code dir_ec;
      if (!fs::is_directory(entry, dir_ec)) continue;
      const fs::path marker = entry / kFilingMarkerName;
      if (!is_regular_file_followed(marker)) continue;
      // Rank 1 is a folder with a marker, 2 one that also has the filing suffix, 3 one whose
      // marker names this case. An online-only marker is not read, so its folder reaches 2 at
      // most.
      int rank = 1;
      if (!is_cloud_only_placeholder(marker)) {
        if (auto body = files::read_all(marker)) {
          if (auto doc = parse_json(*body)) {
            if (auto name = string_member(*doc, "case_name"); name && *name == case_name) rank = 3;
          }
        }
      }
      const std::string entry_name = entry.filename().string();
      if (rank < 3 && text::is_valid_utf8(entry_name) && entry_name.ends_with(kFilingFolderSuffix)) rank = 2;
      // Strictly greater, so among equals the first one listed stays, and the listing order is up
      // to the file system.
      if (rank > best_rank) {
        best_rank = rank;
        best = entry;
      }
    }
    if (best_rank == 0) return;
    std::error_code canon_ec;
    auto canonical = fs::canonical(best, canon_ec);
    chosen = stored_path_text(canon_ec ? best : canonical);  // ordinary form, valid UTF-8
  }
  auto st = conn.prepare("UPDATE cases SET filing_dir = ?1 WHERE id = ?2");
  if (!st) return;
  // `chosen` is set on both ways here: the search returns early when no folder ranked.
  st->bind(1, *chosen).bind(2, case_id);
  (void)st->run();
}

}  // namespace km::db
