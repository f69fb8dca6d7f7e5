// The case folder lookup and the resolution of a document's original.
#include "db/folders/case_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "db/cases/cases.h"
#include "db/cases/folder_rules.h"
#include "db/core/connection.h"
#include "db/core/file_helpers.h"
#include "db/core/folder_probes.h"
#include "db/folders/mirror_status.h"
#include "util/files.h"
#include "util/text.h"

namespace km::db {

namespace fs = std::filesystem;

namespace {

using OptText = std::optional<std::string>;

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Follows links, so a link to a regular file counts, while a directory, a pipe or a dangling link
// does not.
bool is_regular_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Gives none when the path does not exist or cannot be resolved, since canonical needs every
// component to be there.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The trimmed folder text when it is given, not blank and reachable now.
OptText reachable_folder(const OptText& stored) {
  if (!stored) return std::nullopt;
  std::string t = text::trim_copy(*stored);
  if (t.empty() || !folder_available(t)) return std::nullopt;
  return t;
}

// The seven columns of a document's original, read as the lookup needs them.
struct OriginalRow {
  std::string name;
  // Absolute, or relative to the vault root; empty when no raw file is joined.
  std::string stored_path;
  std::string hash;
  OptText markdown_rel_path;
  OptText source_dir;
  OptText filing_dir;
  OptText local_mirror_dir;
};

// The document's own raw file wins, else that of one of its pages. The LEFT JOIN keeps a document
// with neither, with its title as the name and an empty path and hash. A document id belonging to
// another case yields no row. The columns are read by position, so their order must match
// read_original_row.
constexpr const char* kOriginalQuery =
    "SELECT COALESCE(rf.file_name, d.doc_title), COALESCE(rf.file_rel_path, ''), COALESCE(rf.file_hash, ''), "
    "d.markdown_rel_path, c.source_dir, c.filing_dir, c.local_mirror_dir "
    "FROM documents d JOIN cases c ON c.id = d.case_id "
    "LEFT JOIN raw_files rf ON rf.id = COALESCE(d.raw_file_id, "
    "(SELECT p.raw_file_id FROM pages p WHERE p.doc_id = d.id LIMIT 1)) "
    "WHERE d.case_id = ?1 AND d.id = ?2";

Result<OriginalRow> read_original_row(Connection& conn, std::string_view case_id, std::string_view doc_id) {
  auto refused = [](std::string_view e) { return failf("无法查询文书原件记录: {}", e); };
  auto st = conn.prepare(kOriginalQuery);
  if (!st) return refused(st.error().text);
  st->bind(1, case_id).bind(2, doc_id);
  auto row = st->step();
  if (!row) return refused(row.error().text);
  if (!*row) return refused(kNoRowsText);
  OriginalRow r;
  // In the order of the query's first three columns; a failed read of one of them refuses the
  // lookup.
  std::string* required[] = {&r.name, &r.stored_path, &r.hash};
  for (int i = 0; i < 3; ++i) {
    auto v = st->text(i);
    if (!v) return refused(v.error().text);
    *required[i] = std::move(*v);
  }
  // These four reads report no error, so they cannot fail the lookup; a folder without a value is
  // just not searched.
  r.markdown_rel_path = st->text_if_text(3);
  r.source_dir = st->text_if_text(4);
  r.filing_dir = st->text_if_text(5);
  r.local_mirror_dir = st->text_if_text(6);
  return r;
}

// The lower-case extension of a path's last component, "" when it has none
// or it is not valid UTF-8.
std::string lower_extension(const fs::path& p) {
  // The extension includes its dot, so a size under 2 means none or a bare dot. "A.PDF" gives
  // "pdf", and ".pdf" gives "" because a leading dot starts a name, not an extension.
  const std::string e = p.filename().extension().string();
  if (e.size() < 2 || !text::is_valid_utf8(e)) return {};
  return text::ascii_lower(e.substr(1));
}

}  // namespace

Result<CaseFolders> get_case_folders(const fs::path& db_path, std::string_view case_id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto refused = [](std::string_view e) { return failf("查询案件目录失败: {}", e); };
  auto st = conn->prepare("SELECT source_dir, filing_dir, local_mirror_dir FROM cases WHERE id = ?1");
  if (!st) return refused(st.error().text);
  st->bind(1, case_id);
  auto row = st->step();
  if (!row) return refused(row.error().text);
  if (!*row) return refused(kNoRowsText);
  // A failed read of the source or filing folder is reported, while the mirror column below is
  // read without an error path.
  auto source = st->opt_text(0);
  if (!source) return refused(source.error().text);
  auto filing = st->opt_text(1);
  if (!filing) return refused(filing.error().text);
  return CaseFolders{std::move(*source), std::move(*filing), st->text_if_text(2)};
}

// Collects the allowed folders, then the candidate paths, and returns the first candidate that is
// a regular file inside an allowed folder. A candidate that fails a test is passed over, so one
// bad path does not end the search.
Result<DocumentOriginal> resolve_document_original(const fs::path& db_path, const fs::path& vault_root,
                                                   std::string_view case_id, std::string_view doc_id) {
  OriginalRow row;
  {
    auto conn = open_db(db_path);
    if (!conn) return std::unexpected(conn.error());
    auto r = read_original_row(*conn, case_id, doc_id);
    if (!r) return std::unexpected(r.error());
    row = std::move(*r);
  }  // the connection is released before the disk is searched

  // A folder that is blank or unreachable now is none here, and so adds nothing to the allowed
  // folders.
  const OptText mirror = reachable_folder(row.local_mirror_dir);
  const OptText project = reachable_folder(row.source_dir);
  const OptText filing = reachable_folder(row.filing_dir);

  // Folders a found file must lie in, canonical and without duplicates.
  std::vector<std::vector<std::string>> allowed;
  // A folder that cannot be made canonical is left out, since candidates are compared in canonical
  // form.
  auto allow = [&](const fs::path& folder) {
    auto c = canonical_of(folder);
    if (!c) return;
    auto parts = files::path_components(*c);
    for (const auto& a : allowed) {
      if (a == parts) return;
    }
    allowed.push_back(std::move(parts));
  };
  allow(vault_root);
  if (db_path.has_parent_path()) allow(db_path.parent_path());
  for (const OptText* f : {&mirror, &project, &filing}) {
    if (*f) allow(fs::path(**f));
  }

  // Candidates in order of preference; duplicates are harmless.
  std::vector<fs::path> candidates;
  const std::string stored = text::trim_copy(row.stored_path);
  // Taken from the row, not from `project`, so the mapping into the mirror also works while the
  // project folder is unreachable.
  const std::string source_trimmed = row.source_dir ? text::trim_copy(*row.source_dir) : std::string();
  const bool has_name = !blank(row.name);
  if (row.local_mirror_dir) {
    const std::string m = text::trim_copy(*row.local_mirror_dir);
    struct stat st {};
    if (!m.empty() && ::stat(m.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A stored absolute path inside the project folder has the same place
      // in the mirror. The texts may come from a Windows machine, so "\" is
      // read as a separator here.
      if (!stored.empty() && !source_trimmed.empty()) {
        const std::string r = text::replace_all(stored, "\\", "/");
        // Ending in exactly one "/" makes the prefix stop at a folder boundary: "D:/case/" does
        // not match "D:/case2/a.pdf". With source "D:\case" and stored "D:\case\ev\a.pdf", rest is
        // "ev/a.pdf" and the candidate is that path under the mirror.
        std::string s = text::replace_all(source_trimmed, "\\", "/");
        while (!s.empty() && s.back() == '/') s.pop_back();
        s += "/";
        if (r.starts_with(s)) {
          // Further leading slashes must go, because joining an absolute path would discard the
          // mirror folder.
          std::string_view rest = std::string_view(r).substr(s.size());
          while (rest.starts_with("/")) rest.remove_prefix(1);
          if (!rest.empty()) candidates.push_back(fs::path(m) / fs::path(rest));
        }
      }
      if (has_name) candidates.push_back(fs::path(m) / row.name);
    }
  }
  if (!stored.empty()) {
    const fs::path p(stored);
    const fs::path full = p.is_absolute() ? p : vault_root / p;
    // The parent folder is probed before the path becomes a candidate.
    if (full.has_parent_path() && folder_available(full.parent_path())) candidates.push_back(full);
  }
  // Ensures at least 12 bytes of hash before its first 12 characters name the archive folder.
  if (row.hash.size() > 11) {
    const fs::path base = db_path.has_parent_path() ? db_path.parent_path() : vault_root;
    const fs::path archive = base / kSourcesFolderName / std::string(case_id) / text::first_scalars(row.hash, 12);
    if (has_name) {
      candidates.push_back(archive / row.name);
      candidates.push_back(archive / sanitize_file_name(row.name));
    }
    // Takes in files stored under some other name, in whatever order the directory lists them. A
    // missing archive folder sets ec and the loop does not run.
    std::error_code ec;
    for (fs::directory_iterator it(archive, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_regular_followed(it->path())) candidates.push_back(it->path());
    }
  }
  if (auto input = read_run_input_path(vault_root, row.markdown_rel_path)) candidates.push_back(*input);
  if (has_name) {
    // Tried last: these match by file name alone, directly in the folder and not in its
    // subfolders.
    for (const OptText* f : {&project, &filing}) {
      if (*f) candidates.push_back(fs::path(**f) / row.name);
    }
  }

  for (const fs::path& candidate : candidates) {
    if (!is_regular_followed(candidate)) continue;
    auto canonical = canonical_of(candidate);
    if (!canonical) continue;
    // Compared after links are resolved, so a link inside an allowed folder that leads out of it
    // is rejected.
    const auto parts = files::path_components(*canonical);
    bool inside = false;
    for (const auto& root : allowed) {
      // The size test keeps std::equal from reading past the shorter path. Whole components are
      // compared, so "/vault2/a.pdf" is not inside "/vault".
      if (root.size() <= parts.size() && std::equal(root.begin(), root.end(), parts.begin())) inside = true;
    }
    if (!inside) continue;

    DocumentOriginal out;
    out.path = *canonical;
    if (has_name) {
      // The recorded name is reported even when the file on disk is called something else.
      out.file_name = row.name;
    } else {
      const std::string last = canonical->filename().string();
      out.file_name = text::is_valid_utf8(last) ? last : "original";
    }
    out.ext = lower_extension(fs::path(out.file_name));
    // A title without an extension takes the one of the file found: "Contract" found as "scan.PDF"
    // gives "pdf".
    if (out.ext.empty()) out.ext = lower_extension(*canonical);
    return out;
  }
  return failf("未找到文书原件文件: {}", row.name);
}

}  // namespace km::db
