// The file-level rules of bringing outside material into a case: which files
// the import takes (the 33 kinds), how a folder is listed and ordered for the
// import walk, the program's own export manifests that keep its exports out
// of imports, where ZIP archives are unpacked, and what the unpack tool
// reports. Pure functions of their arguments and the file system as it is
// now; the scan, the drop staging and the batch import share them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace km::db {

// The kinds the import takes, by lower-case extension; the engines' choice of
// script (and the front end's file filter) covers exactly these.
inline constexpr std::array<std::string_view, 33> kImportExtensions = {
    "pdf", "png", "jpg", "jpeg", "webp", "tif", "tiff", "docx", "xlsx", "xlsm", "xls",
    "csv", "tsv", "txt", "md", "markdown", "json", "log", "mp3", "wav", "m4a", "aac",
    "flac", "ogg", "opus", "amr", "wma", "mp4", "mov", "mkv", "avi", "webm", "m4v"};

// The manifest the case-processing scripts leave in a folder they exported
// into; only read here.
inline constexpr std::string_view kExportManifestName = ".kestrelmound-manifest.json";
// A larger manifest is not read (the scripts' own reader has the same bound).
inline constexpr std::size_t kMaxExportManifestBytes = 16u * 1024 * 1024;

// The folder below the vault that holds unpacked archives, one folder per
// case ("_manual" for a scan without a case).
inline constexpr std::string_view kZipStagingFolderName = "zip_staging";
inline constexpr std::string_view kManualStagingName = "_manual";

// One file the unpack tool reports.
struct UnpackedZipFile {
  std::filesystem::path path;  // inside the staging folder
  std::string file_name;
  std::uint64_t size_bytes = 0;
  std::string sha256;      // lower case; empty when the tool gave none
  std::string zip_source;  // the archive member; empty when none
};

// Returns the file's extension, lower-cased, when it is one of the import
// kinds and the path is an existing regular file (links followed) or an
// online-only placeholder whose name is valid UTF-8 and does not begin with
// "."; otherwise none. "a.PDF" gives "pdf"; a folder named "x.pdf" gives none.
std::optional<std::string> importable_extension(const std::filesystem::path& path);

// Returns the lower-cased extension of a file name when it is an import kind,
// looking at the name only (no file-system access); none otherwise.
std::optional<std::string> import_kind_of_name(std::string_view file_name);

// The same for the part of a name after its last "." (any case), when the
// name is known to be UTF-8 and not to begin with ".".
std::optional<std::string> import_kind_of_extension(std::string_view extension);

// Returns the full paths of the folder's entries in listing order, leaving out
// entries that cannot be read, names that are not valid UTF-8 and names that
// begin with "." other than iCloud stubs. Empty when it cannot be listed.
std::vector<std::filesystem::path> collect_dir_entries(const std::filesystem::path& folder);

// One entry of a folder listing: its name and the type the listing itself
// reported (a DT_* value of readdir(3), links not followed; DT_UNKNOWN when
// the file system reports none).
struct ListedEntry {
  std::string name;
  unsigned char type = 0;
};

// The same entries of the folder open as `folder_fd` (left open), by name
// with their listed type, so a walk need not read each entry's metadata to
// tell files, folders and links apart, nor build each entry's path. When
// `lists_manifest` is given it is set to whether the listing holds the
// export manifest's name, and to true when the folder could not be listed
// (whether it holds one is not known then).
std::vector<ListedEntry> list_open_folder(int folder_fd, bool* lists_manifest = nullptr);

// Returns whether `a` sorts before `b` in the import walk: files that are not
// iCloud stubs first, then by path, component by component, bytes compared.
bool cmp_local_before_icloud_stub(const std::filesystem::path& a, const std::filesystem::path& b);

// Adds what the folder's export manifest lists: each exported file's path
// (canonical when it resolves, else as joined) to `paths`, and each non-blank
// `sha256` (trimmed, lower-cased) to `hashes`. A missing, placeholder,
// unreadable or malformed manifest adds nothing; never fails.
void read_export_manifest(const std::filesystem::path& folder, std::set<std::filesystem::path>& paths,
                          std::unordered_set<std::string>& hashes);

// Returns the staging folder of a case's archives: <vault>/out/vault/
// zip_staging/<trimmed case id>, or "_manual" when the id is absent, blank,
// ".", "..", or holds a separator, so it always lies directly in zip_staging.
std::filesystem::path zip_staging_dir(const std::filesystem::path& vault_root, const std::optional<std::string>& case_id);

}  // namespace km::db
