// The walk behind the import scan: given one picked or dropped path, it
// visits every file below it and offers those the case can still import,
// leaving out the program's own files (indexes, transcripts, reports,
// manifests, work folders), files whose transcript lies beside them, ignored
// and already imported files, and second copies met earlier in the scan. ZIP
// archives are unpacked (through the caller's unpacker) and their members
// offered; online-only cloud files are offered without being downloaded.
//
//   db::ImportScanContext ctx;
//   std::deque<db::ScannedImportFile> out;
//   db::collect_import_files(path, archives, ctx, out);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <memory_resource>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/core/records.h"
#include "db/import/import_files.h"

namespace km::db {

// Digest budget of one walk: files whose size matches no imported file are
// hashed only while the scan has hashed at most this much, and only when
// each is at most kSmallFileBytes (unless some ignored file is known by
// content, when every file is hashed).
inline constexpr std::uint64_t kScanHashBudgetBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kSmallFileBytes = 4ull * 1024 * 1024;

// Folders nested deeper than this below a walked path are not entered.
inline constexpr int kMaxWalkDepth = 256;

// A digest or fingerprint as a scan remembers it met: both are 64
// characters, kept in the set's own node, so that remembering one copies it
// once and hashing it reads two words (digests are uniform hex).
struct MetDigest {
  std::array<char, 64> text;
  bool operator==(const MetDigest&) const = default;
};
struct MetDigestHash {
  std::size_t operator()(const MetDigest& d) const noexcept;
};

// The state of one scan, shared by every step of its walk.
struct ImportScanContext {
  // What the scan meets lives in one arena, freed at once with the context:
  // a rescan meets every file of the folder again.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena = std::make_unique<std::pmr::monotonic_buffer_resource>();
  std::pmr::unordered_set<std::pmr::string> visited{arena.get()};  // canonical paths of files met, as text
  // Files met on a folder's listing are only noted (their paths kept in the
  // arena) until a file could be met a second time: a folder walked again,
  // or a file met any other way. Then they go into `visited` and every file
  // after them is looked up there.
  std::pmr::vector<std::string_view> noted_visits{arena.get()};
  bool visits_may_repeat = false;
  std::set<std::pair<std::uint64_t, std::uint64_t>> walked_folders;  // (device, inode) of folders walked
  // Canonical forms of the parents of folders given to the scan, as text:
  // folders dropped together share their parent, found once.
  std::unordered_map<std::string, std::string> canonical_parents;
  std::set<std::filesystem::path> manifest_paths;  // files export manifests list
  std::unordered_set<std::string> known_hashes;    // digests and fingerprints of the case and of manifests
  // Those of files offered so far: of 64 characters, and (none the program
  // makes, but an unpack tool might report one) of any other length.
  std::pmr::unordered_set<MetDigest, MetDigestHash> met_hashes{arena.get()};
  std::pmr::unordered_set<std::pmr::string> met_other_hashes{arena.get()};
  std::set<std::filesystem::path> ignored_paths;   // the case's ignored files
  std::unordered_set<std::uint64_t> raw_sizes;     // positive sizes of imported files with a hash
  std::uint64_t hashed_bytes = 0;                  // hashed so far (saturating)
  bool sizes_incomplete = false;                   // an imported file with a hash has no size
  bool ignored_content_hash = false;               // an ignored file is known by content digest
  // Folders whose export manifest was taken into account (as given).
  std::unordered_set<std::string> manifest_folders;
  // Positions in the walk's answer where a file's path sorts before the
  // one met just before it: between two of them the answer is in order.
  std::vector<std::size_t> run_starts;
  // Whether a file other than an empty or online-only one was offered
  // without its digest (so the scan's duplicate pass has work).
  bool any_unhashed = false;
  // Folders entered on the way down (device, inode), so a bind mount or a
  // followed link back to an ancestor cannot make the walk endless.
  std::set<std::pair<std::uint64_t, std::uint64_t>> open_folders;

  // Keeps the path of a file met for the first time on a folder's listing
  // while no file can be met twice; returns it as kept.
  std::string_view note_visit(std::string_view path);
  // From now on a file may be met twice: the noted ones go into `visited`.
  void expect_repeat_visits();

  // Whether a file of this digest or fingerprint may still be offered: it is
  // neither known nor met before in this scan. Remembers it as met.
  bool first_digest(const std::string& digest);
  // Whether any digest or fingerprint was met so far.
  bool met_any_digest() const { return !met_hashes.empty() || !met_other_hashes.empty(); }
};

// Unpacks an archive into a staging folder; empty on any failure.
using ZipUnpacker =
    std::function<std::vector<UnpackedZipFile>(const std::filesystem::path& zip, const std::filesystem::path& staging)>;

// Where and how the walk unpacks archives.
struct ArchiveContext {
  std::filesystem::path staging_dir;
  ZipUnpacker unpack;
};

// Walks `path`, one path given to the scan, and appends each file it offers
// to `out`. A folder given, and every path met inside a folder walk, is
// taken as in a folder (the tables of the program's own file names, sibling
// transcripts and manifest paths apply then); a file given directly is not.
// Links to folders met inside a folder are not entered; a link given
// directly is. Never fails: what cannot be read is skipped. A deque, so the
// records it holds stay where they were made until the scan moves each once
// into its sorted answer, rather than again at every growth.
void collect_import_files(const std::filesystem::path& path, const ArchiveContext& archives, ImportScanContext& ctx,
                          std::deque<ScannedImportFile>& out);

}  // namespace km::db
