// The five data repairs run at the end of init_db.
#include "db/core/repairs.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/core/file_helpers.h"
#include "db/core/folder_probes.h"
#include "db/core/hashes.h"
#include "util/text.h"

namespace km::db {

namespace fs = std::filesystem;

namespace {

// Raw-file hashes shorter than this are not trusted to identify a file.
constexpr std::size_t kMinHashLength = 16;
// Length of the hash prefix that names a repaired raw file's folder.
constexpr std::size_t kHashFolderLength = 12;
// Compared with the output of lower_extension, so entries are lower case and carry no dot. A page
// whose source has another extension, or none, keeps its row unchanged.
constexpr std::array<std::string_view, 4> kPageImageExtensions = {"jpg", "jpeg", "png", "webp"};

// Follows links, so a link to a regular file counts. The error_code overload turns a failed lookup
// into false instead of an exception.
bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Looks at the link itself, so a dangling link counts as present. fs::exists on the path alone
// would report such a name as free.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A stored relative text that is absolute on this platform.
bool is_absolute_text(std::string_view text) { return fs::path(std::string(text)).is_absolute(); }

// A name usable as one path component: not empty, no separator, not "." or "..".
bool is_plain_component(std::string_view name) {
  // Both separators are refused on every platform, and a NUL byte is refused because system calls
  // would end the name there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Keeps two outcomes apart: a failed read gives nullopt, while SQL NULL becomes the empty string
// and the row stays usable.
std::optional<std::string> column_text(const Statement& st, int index) {
  auto v = st.opt_text(index);
  if (!v) return std::nullopt;  // the caller skips the row
  return v->value_or("");
}

// Copies `source` to `target` unless `target` already holds the same bytes.
// Returns whether `target` now holds bytes whose hash is `source_hash`.
bool place_verified_copy(const fs::path& source, const fs::path& target, const std::string& source_hash) {
  // Checking the hash first makes a repeated run cheap: a copy already in place is accepted
  // without being written again.
  if (is_plain_file(target) && file_sha256(target) == source_hash) return true;
  // Nothing there, or something that is not a copy of this source (for
  // instance a partial copy an older program left): replace it.
  std::error_code ec;
  if (exists_no_follow(target) && !is_plain_file(target)) return false;  // a folder, a dangling link
  if (!copy_file_with_fallback(source, target)) return false;
  // The finished copy is hashed, not the source, so a short write or a source that changed midway
  // cannot pass as verified.
  if (file_sha256(target) == source_hash) return true;
  fs::remove(target, ec);  // the source changed while it was copied
  return false;
}

// ---------------------------------------------------------------------------
// Repair 1

struct RawFileRepairRow {
  std::string id;
  std::string case_id;
  std::string file_name;
  std::string file_rel_path;
  std::string file_hash;
  // Empty when no document of this raw file has a transcript path. It is used only to look up the
  // run input as a second candidate.
  std::optional<std::string> markdown_rel_path;
};

// Picks paths that start with "..", a slash, a backslash or a drive letter such as "C:". The
// subquery sorts non-NULL transcript paths first and then takes the smallest document id, so the
// choice is stable. The rows are gathered in full before the caller updates raw_files, so no
// update runs under an open read of that table.
std::vector<RawFileRepairRow> select_stray_raw_files(Connection& conn) {
  std::vector<RawFileRepairRow> rows;
  auto st = conn.prepare(
      "SELECT r.id, r.case_id, r.file_name, r.file_rel_path, r.file_hash, "
      "(SELECT d.markdown_rel_path FROM documents d WHERE d.raw_file_id = r.id "
      "ORDER BY d.markdown_rel_path IS NULL, d.id LIMIT 1) AS markdown_rel_path "
      "FROM raw_files r WHERE r.file_rel_path IS NOT NULL AND (substr(r.file_rel_path, 1, 2) = '..' "
      "OR substr(r.file_rel_path, 1, 1) IN ('/', '\\') OR r.file_rel_path GLOB '[A-Za-z]:*')");
  if (!st) return rows;
  // A step error reads as false and ends the loop like the end of the rows, so the rows read so
  // far are still repaired.
  while (st->step().value_or(false)) {
    auto id = st->text(0);
    auto case_id = st->text(1);
    auto name = column_text(*st, 2);
    auto rel = column_text(*st, 3);
    auto hash = column_text(*st, 4);
    auto md = st->opt_text(5);
    // `md` is tested only for a failed read. A NULL transcript path passes and is stored as an
    // empty optional.
    if (!id || !case_id || !name || !rel || !hash || !md) continue;
    rows.push_back({*id, *case_id, *name, *rel, *hash, *md});
  }
  return rows;
}

// Looks for a file that still matches the recorded hash, copies it to sources/<case id>/<hash
// prefix>/<name>, and only then points the row at the copy. Each early return leaves the row as it
// was, so a later run selects it again.
void repair_one_raw_file(Connection& conn, const RawFileRepairRow& row, const fs::path& sources,
                         const fs::path& vault_root, const fs::path& canonical_vault) {
  // The hash is the only proof of identity here. The minimum of 16 also means the 12-character
  // folder prefix below is always complete.
  if (row.file_hash.size() < kMinHashLength) return;
  // The case id becomes a folder name: refuse anything that could leave the
  // sources folder.
  if (!is_plain_component(row.case_id)) return;

  // Order is preference: the stored path is tried first, then the run input. The first candidate
  // whose hash matches wins.
  std::vector<fs::path> candidates;
  if (!row.file_rel_path.empty()) {
    const fs::path stored(row.file_rel_path);
    candidates.push_back(stored.is_absolute() ? stored : vault_root / stored);
  }
  if (auto run_input = read_run_input_path(vault_root, row.markdown_rel_path)) candidates.push_back(*run_input);

  std::optional<fs::path> source;
  for (const auto& c : candidates) {
    // Placeholders are ruled out before hashing, because hashing has to read the file's content.
    if (!is_plain_file(c) || is_cloud_only_placeholder(c)) continue;
    if (file_sha256(c) == row.file_hash) {
      source = c;
      break;
    }
  }
  if (!source) return;

  std::string raw_name;
  // The recorded name wins unless it is blank. Otherwise the name on disk is used, provided it is
  // valid UTF-8, and the fixed fallback comes last.
  if (!text::trim(row.file_name).empty()) {
    raw_name = row.file_name;
  } else {
    const std::string last = source->filename().string();
    raw_name = text::is_valid_utf8(last) ? last : std::string(kFallbackFileName);
  }
  std::string name = sanitize_file_name(raw_name);
  // The name is joined to a folder path next, so the sanitized result is checked again: "." or
  // ".." would make the target a folder rather than a file in it.
  if (!is_plain_component(name)) name = std::string(kFallbackFileName);

  // The hash prefix keeps files with the same name but different content apart. A hash starting
  // 3fa9c1d20b7e55aa gives the folder 3fa9c1d20b7e.
  const fs::path folder = sources / row.case_id / row.file_hash.substr(0, kHashFolderLength);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The error code is tested rather than the return value, which is also false when the folder
  // already exists.
  if (ec) return;
  const fs::path target = folder / name;
  // The copy must be verified before the UPDATE below, or the row could point at a missing or
  // wrong file.
  if (!place_verified_copy(*source, target, row.file_hash)) return;

  auto rel = relative_path_under_root(target, canonical_vault);
  if (!rel) return;
  // The project file keeps its identity beside the copy.
  if (auto st = conn.prepare(
          "UPDATE raw_files SET project_path = COALESCE(project_path, file_rel_path), file_rel_path = ?1 "
          "WHERE id = ?2")) {
    // SQL evaluates both assignments against the old row, so project_path receives the previous
    // file_rel_path even though that column changes in the same statement. A project_path already
    // set is kept.
    st->bind(1, *rel).bind(2, row.id);
    (void)st->run();
  }
}

// ---------------------------------------------------------------------------
// Repair 2

struct PageImageRepairRow {
  std::string id;
  std::int64_t seq_page_num = 0;
  std::string image_rel_path;
  std::string file_rel_path;
  std::string file_hash;
  std::optional<std::string> markdown_rel_path;
};

// The LEFT JOIN keeps pages that have no document; their transcript path is then NULL. The query
// does not filter on the image path, because whether the file exists can only be checked on disk.
std::vector<PageImageRepairRow> select_image_pages(Connection& conn) {
  std::vector<PageImageRepairRow> rows;
  auto st = conn.prepare(
      "SELECT p.id, p.seq_page_num, p.image_rel_path, r.file_rel_path, r.file_hash, d.markdown_rel_path "
      "FROM pages p JOIN raw_files r ON r.id = p.raw_file_id LEFT JOIN documents d ON d.id = p.doc_id "
      "WHERE r.file_type = 'image'");
  if (!st) return rows;
  while (st->step().value_or(false)) {
    auto id = st->text(0);
    auto seq = st->int64(1);
    auto image = column_text(*st, 2);
    auto rel = column_text(*st, 3);
    auto hash = column_text(*st, 4);
    auto md = st->opt_text(5);
    if (!id || !seq || !image || !rel || !hash || !md) continue;
    rows.push_back({*id, *seq, *image, *rel, *hash, *md});
  }
  return rows;
}

// The text tests come first, so a path such as "../out/p1.png" is flagged without touching the
// disk. The last test catches a well-formed path whose file is gone.
bool page_needs_repair(const PageImageRepairRow& row, const fs::path& vault_root) {
  const auto& img = row.image_rel_path;
  return img.empty() || img.starts_with("..") || is_absolute_text(img) || !is_plain_file(vault_root / img);
}

// Prefers the raw file inside the vault, which the raw file repair may just have put there, and
// takes it without a hash check. The run input is the fallback and must match the recorded hash.
std::optional<fs::path> page_source_image(const PageImageRepairRow& row, const fs::path& vault_root,
                                          const fs::path& canonical_vault) {
  const auto& rel = row.file_rel_path;
  if (!rel.empty() && !rel.starts_with("..") && !is_absolute_text(rel)) {
    const fs::path stored = vault_root / rel;
    if (is_plain_file(stored)) {
      std::error_code ec;
      // Resolving links first means a link stored inside the vault but leading outside it fails
      // the root check on the next line.
      const fs::path canonical = fs::canonical(stored, ec);
      if (!ec && relative_path_under_root(canonical, canonical_vault)) return canonical;
    }
  }
  if (row.file_hash.size() < kMinHashLength) return std::nullopt;
  auto run_input = read_run_input_path(vault_root, row.markdown_rel_path);
  if (run_input && is_plain_file(*run_input) && file_sha256(*run_input) == row.file_hash) return run_input;
  return std::nullopt;
}

// Turns "scan.JPG" into "jpg". A missing or non-UTF-8 extension gives an empty string, which the
// caller's extension list then rejects.
std::string lower_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  if (ext.empty() || !text::is_valid_utf8(ext)) return "";
  return text::ascii_lower(ext.substr(1));
}

// The image for the page in the "_pages" folder, shared only with a byte
// identical image: two documents whose transcripts share a folder each keep
// their own page images.
std::optional<fs::path> place_page_image(const fs::path& source, const fs::path& pages_dir, std::int64_t seq,
                                         const std::string& ext) {
  const auto source_hash = file_sha256(source);
  if (!source_hash) return std::nullopt;
  // Numbers below 1 are treated as page 1. Padding is a minimum width: 7 becomes "0007" and 12345
  // stays "12345".
  const std::string number = fmt::format("{:04}", seq < 1 ? 1 : seq);
  const fs::path plain = pages_dir / fmt::format("page-{}.{}", number, ext);
  if (!exists_no_follow(plain)) {
    if (place_verified_copy(source, plain, *source_hash)) return plain;
    return std::nullopt;
  }
  // A taken name is only compared, never passed to place_verified_copy, which would overwrite a
  // different image that another document may be using.
  if (is_plain_file(plain) && file_sha256(plain) == *source_hash) return plain;
  // Page 7 with a hash starting ab12cd34ef56 becomes page-0007-ab12cd34ef56.png, so both images
  // can stand in the same folder.
  const fs::path unique =
      pages_dir / fmt::format("page-{}-{}.{}", number, source_hash->substr(0, kHashFolderLength), ext);
  if (place_verified_copy(source, unique, *source_hash)) return unique;
  return std::nullopt;
}

void repair_one_page(Connection& conn, const PageImageRepairRow& row, const fs::path& vault_root,
                     const fs::path& canonical_vault) {
  if (!page_needs_repair(row, vault_root)) return;
  auto source = page_source_image(row, vault_root, canonical_vault);
  if (!source) return;
  const std::string ext = lower_extension(*source);
  if (std::find(kPageImageExtensions.begin(), kPageImageExtensions.end(), ext) == kPageImageExtensions.end()) {
    return;
  }

  // The source itself is the default. It stays the result when there is no usable transcript path,
  // the folder cannot be made or the placement fails.
  fs::path final_image = *source;
  const auto& md = row.markdown_rel_path;
  if (md && !md->empty() && !md->starts_with("..") && !is_absolute_text(*md)) {
    const fs::path transcript = vault_root / *md;
    if (transcript.has_parent_path()) {
      const fs::path pages_dir = transcript.parent_path() / "_pages";
      std::error_code ec;
      fs::create_directories(pages_dir, ec);
      if (!ec) {
        if (auto placed = place_page_image(*source, pages_dir, row.seq_page_num, ext)) final_image = *placed;
      }
    }
  }

  // The source may still be the final image here. If no path relative to the vault can be formed
  // for it, the row is left alone.
  auto rel = relative_path_under_root(final_image, canonical_vault);
  if (!rel) return;
  if (auto st = conn.prepare("UPDATE pages SET image_rel_path = ?1 WHERE id = ?2")) {
    st->bind(1, *rel).bind(2, row.id);
    (void)st->run();
  }
}

// ---------------------------------------------------------------------------
// Repair 3

constexpr const char* kParties = "('plaintiff', 'defendant', 'third_party')";

// One conditional UPDATE. The condition text is used twice, once in the probe and once in the
// update, so both see the same rows.
struct PartyFix {
  std::string condition;  // over `documents`, unaliased
  std::string assignment;
};

std::vector<PartyFix> party_fixes() {
  // The raw file's first evidence list: smallest page_start (missing as 0),
  // ties broken by id so the choice is stable.
  const std::string first_list_party =
      "(SELECT f.submitting_party FROM documents f WHERE f.raw_file_id = documents.raw_file_id "
      "AND f.doc_type = 'evidence_list' ORDER BY COALESCE(f.page_start, 0), f.id LIMIT 1)";
  // Differs from the query above by skipping lists with no recognised party, so the value it
  // yields for inheritance is one of kParties.
  const std::string first_attributed_list_party = fmt::format(
      "(SELECT f.submitting_party FROM documents f WHERE f.raw_file_id = documents.raw_file_id "
      "AND f.doc_type = 'evidence_list' AND f.submitting_party IN {} "
      "ORDER BY COALESCE(f.page_start, 0), f.id LIMIT 1)",
      kParties);
  // A document inherits only if its raw file has an attributed evidence list and no attributed
  // list or pleading that disagrees with the first list. With a plaintiff list on page 1 and a
  // defendant list on page 9, the second differs from the first, so the file's documents are left
  // alone.
  const std::string inherit_rows = fmt::format(
      "COALESCE(raw_file_id, '') != '' "
      "AND COALESCE(doc_type, '') NOT IN ('evidence_list', 'pleading', 'court_notice') "
      "AND EXISTS (SELECT 1 FROM documents e WHERE e.raw_file_id = documents.raw_file_id "
      "AND e.doc_type = 'evidence_list' AND e.submitting_party IN {0}) "
      "AND NOT EXISTS (SELECT 1 FROM documents x WHERE x.raw_file_id = documents.raw_file_id "
      "AND x.doc_type IN ('evidence_list', 'pleading') AND x.submitting_party IN {0} "
      "AND x.submitting_party != {1})",
      kParties, first_list_party);
  // Each assignment makes its own condition false, so a second run finds nothing to change. The
  // first and third fixes skip evidence lists, so the parties that inheritance reads are not
  // altered by them.
  return {
      {"COALESCE(bundle_parent, '') = '' AND COALESCE(doc_type, '') NOT IN ('evidence_list', 'pleading') "
       "AND instr(COALESCE(party_reason, ''), '落款命中') = 1",
       "submitting_party = '', party_reason = '', "
       "material_role = CASE WHEN material_role = 'submitted_evidence' THEN '' ELSE material_role END"},
      {"COALESCE(doc_type, '') IN ('evidence_list', 'pleading', 'court_notice') AND COALESCE(evidence_no, '') != ''",
       "evidence_no = ''"},
      {fmt::format("{} AND (COALESCE(party_reason, '') != '继承母包《证据目录》归属' "
                   "OR COALESCE(material_role, '') != 'submitted_evidence' "
                   "OR submitting_party IS NOT {})",
                   inherit_rows, first_attributed_list_party),
       fmt::format("submitting_party = {}, party_reason = '继承母包《证据目录》归属', "
                   "material_role = 'submitted_evidence'",
                   first_attributed_list_party)},
  };
}

// ---------------------------------------------------------------------------
// Repair 4

constexpr std::array<std::string_view, 3> kDoubtMarkers = {"无法辨认", "（存疑", "(存疑"};
constexpr std::array<std::string_view, 6> kSealEdgeWords = {"骑缝", "齐缝", "跨页章", "侧边套印", "侧边红印", "侧边残"};
// Too general to name a seal edge alone; it counts only when one of the remnant words below occurs
// in the same clause.
constexpr std::string_view kEdgeWord = "边缘";
constexpr std::array<std::string_view, 9> kEdgeRemnantWords = {"残迹", "残章", "残印", "残存", "半枚",
                                                               "局部", "红印", "印迹", "笔画"};
// Any of these in a doubtful clause keeps the check open, even if the clause also names a seal
// edge.
constexpr std::array<std::string_view, 7> kSignatureWords = {"签名", "签字", "手写", "笔迹", "落款", "指印", "捺印"};
// Each phrase contains one of kOverlapWords, so these must be removed from the text before that
// list is searched.
constexpr std::array<std::string_view, 15> kNegatedOverlapPhrases = {
    "未压在", "不压在", "无压在", "没有压在", "并未压在", "未叠压", "不叠压", "无叠压",
    "没有叠压", "并未叠压", "未遮挡", "不遮挡", "无遮挡", "没有遮挡", "并未遮挡"};
constexpr std::array<std::string_view, 3> kOverlapWords = {"压在", "叠压", "遮挡"};
// Commas are not separators, so wording joined by a comma is judged as one clause.
constexpr std::array<std::string_view, 4> kClauseSeparators = {"\n", ";", "。", "；"};
constexpr std::array<std::string_view, 3> kSealSections = {"key_points", "stamp_signature", "layout_overview"};

template <std::size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Returns trimmed copies and drops empty pieces, so a full stop followed by a newline does not
// produce an empty clause.
std::vector<std::string> split_clauses(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    const auto piece = text::trim(s.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
  };
  // Advances byte by byte. In valid UTF-8 a multi-byte separator cannot match from the middle of
  // another character.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    for (auto sep : kClauseSeparators) {
      if (s.substr(i).starts_with(sep)) {
        len = sep.size();
        break;
      }
    }
    if (len == 0) {
      ++i;
      continue;
    }
    flush(i);
    i += len;
    start = i;
  }
  // Adds the text after the last separator, or the whole text when there is none.
  flush(s.size());
  return out;
}

struct SealCheckRow {
  std::string id;
  std::string item_category;
  std::string section_key;
  std::string block_text;
};

}  // namespace

// Strips the negated phrases, then looks for what remains. "印章未压在文字上" loses "未压在" and gives false;
// "未遮挡姓名，但压在日期上" still holds "压在" and gives true.
bool has_overlap_wording(std::string_view text) {
  std::string rest(text);
  for (auto phrase : kNegatedOverlapPhrases) rest = text::replace_all(rest, phrase, "");
  return contains_any(rest, kOverlapWords);
}

// True only if at least one clause expresses doubt and every such clause concerns a seal edge
// alone. In "骑缝章无法辨认；金额无法辨认" the first clause passes, but the second names no edge, so the result
// is false. Text without a doubt marker also gives false.
bool is_seal_edge_only_doubt(std::string_view text) {
  bool found = false;
  for (const auto& clause : split_clauses(text::trim(text))) {
    if (!contains_any(clause, kDoubtMarkers)) continue;
    found = true;
    const bool names_edge = contains_any(clause, kSealEdgeWords) ||
                            (clause.find(kEdgeWord) != std::string::npos && contains_any(clause, kEdgeRemnantWords));
    if (!names_edge || contains_any(clause, kSignatureWords) || has_overlap_wording(clause)) return false;
  }
  return found;
}

void repair_raw_file_paths(Connection& conn, const fs::path& db_path, const fs::path& vault_root,
                           const fs::path& canonical_vault) {
  // The copies live beside the database file; a database path with no folder part falls back to
  // the vault root.
  const fs::path sources = (db_path.has_parent_path() ? db_path.parent_path() : vault_root) / "sources";
  for (const auto& row : select_stray_raw_files(conn)) {
    repair_one_raw_file(conn, row, sources, vault_root, canonical_vault);
  }
}

void repair_page_image_paths(Connection& conn, const fs::path& vault_root, const fs::path& canonical_vault) {
  for (const auto& row : select_image_pages(conn)) repair_one_page(conn, row, vault_root, canonical_vault);
}

void repair_document_party_fields(Connection& conn) {
  for (const auto& fix : party_fixes()) {
    auto probe = conn.prepare(fmt::format("SELECT EXISTS (SELECT 1 FROM documents WHERE {})", fix.condition));
    // A failed probe skips this fix only; the remaining ones still run.
    if (!probe || !probe->step().value_or(false) || probe->int64(0).value_or(0) == 0) continue;
    // Replaces the probe with an empty statement so that its read of documents is finished before
    // the UPDATE on the same table.
    probe = Statement();
    (void)conn.exec(fmt::format("UPDATE documents SET {} WHERE {}", fix.assignment, fix.condition));
  }
}

// Closes pending checks whose block text shows they do not matter, using a different test per
// category. The rows are collected in an inner scope, so the SELECT is destroyed before the first
// update.
void auto_ignore_seal_edge_checks(Connection& conn) {
  std::vector<SealCheckRow> rows;
  {
    auto st = conn.prepare(
        "SELECT pv.id, pv.item_category, b.section_key, COALESCE(b.content_markdown, b.content_text, '') "
        "FROM pending_verifications pv JOIN blocks b ON b.id = pv.block_id "
        "WHERE pv.status = 'pending' AND pv.item_category IN ('low_confidence', 'stamp_overlap') "
        "AND b.section_key IN ('stamp_signature', 'layout_overview', 'key_points')");
    if (!st) return;
    while (st->step().value_or(false)) {
      auto id = st->text(0);
      auto category = st->text(1);
      auto section = column_text(*st, 2);
      auto body = st->text(3);
      if (!id || !category || !section || !body) continue;
      rows.push_back({*id, *category, *section, *body});
    }
  }
  // Prepared once and reused for each row. It fills the note only when none exists, and repeats
  // the status test so that only a check still pending is changed.
  auto update = conn.prepare(
      "UPDATE pending_verifications SET status = 'ignored', "
      "lawyer_note = CASE WHEN lawyer_note IS NULL OR lawyer_note = '' THEN ?2 ELSE lawyer_note END, "
      "verified_at = CURRENT_TIMESTAMP WHERE id = ?1 AND status = 'pending'");
  if (!update) return;
  for (const auto& row : rows) {
    const auto body = text::trim(row.block_text);
    const auto section = text::trim(row.section_key);
    // Without this, an empty block under stamp_overlap would be ignored, since empty text has no
    // overlap wording either.
    if (body.empty()) continue;
    if (std::find(kSealSections.begin(), kSealSections.end(), section) == kSealSections.end()) continue;
    bool ignore = false;
    if (row.item_category == "stamp_overlap") {
      // An overlap check stays open only while the text still claims an overlap once negated
      // phrases are removed.
      ignore = !has_overlap_wording(body);
    } else if (row.item_category == "low_confidence") {
      ignore = is_seal_edge_only_doubt(body);
    }
    if (!ignore) continue;
    // A statement that has been stepped must be reset before new values can be bound.
    update->reset();
    update->bind(1, row.id).bind(2, kSealEdgeIgnoreNote);
    (void)update->run();
  }
}

// Considers only cases that have a source folder and a NULL or blank filing folder, so a filing
// folder already set is not replaced. The SELECT is closed before detection runs on the same
// connection.
void backfill_filing_dirs(Connection& conn) {
  struct UnfiledCaseRow {
    std::string id, name, source_dir;
  };
  std::vector<UnfiledCaseRow> rows;
  {
    auto st = conn.prepare(
        "SELECT id, name, source_dir FROM cases WHERE source_dir IS NOT NULL AND TRIM(source_dir) != '' "
        "AND (filing_dir IS NULL OR TRIM(filing_dir) = '')");
    if (!st) return;
    while (st->step().value_or(false)) {
      auto id = st->text(0);
      auto name = st->text(1);
      auto dir = st->text(2);
      if (id && name && dir) rows.push_back({*id, *name, *dir});
    }
  }
  for (const auto& row : rows) detect_case_filing_dir(conn, row.id, row.name, row.source_dir);
}

// The path repairs need a vault root that resolves; if it does not, they are skipped and the other
// three still run. Raw files go before page images, because the page repair reads the raw file
// paths that the first repair has just updated.
void run_data_repairs(Connection& conn, const fs::path& db_path, const fs::path& vault_root) {
  std::error_code ec;
  const fs::path canonical_vault = fs::canonical(vault_root, ec);
  if (!ec) {
    repair_raw_file_paths(conn, db_path, vault_root, canonical_vault);
    repair_page_image_paths(conn, vault_root, canonical_vault);
  }
  repair_document_party_fields(conn);
  auto_ignore_seal_edge_checks(conn);
  backfill_filing_dirs(conn);
}

}  // namespace km::db
