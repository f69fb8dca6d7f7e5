// One folder of this machine read for the page's own file dialogs (the
// browser host has no native ones): its entries sorted as a file dialog shows
// them, a page at a time. Its own file because it is the one place that reads
// directory entries for display, with the system's rules on links, hidden
// names and names that are not UTF-8.
//
//   auto page = km::platform::list_folder({.folder = "/home/ana", .limit = 200});
//   if (page) for (const auto& e : page->entries) show(e.name);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace km::platform {

enum class EntryKind { folder, file, other };

struct FolderEntry {
  // Readable form of the name: bytes that are not UTF-8 become U+FFFD.
  std::string name;
  // The entry's absolute path as text; empty when the name is not UTF-8
  // (such a path cannot be handed on without changing it).
  std::string path;
  // A link counts as what it points to; a dangling link is "other".
  EntryKind kind = EntryKind::other;
  bool link = false;
  bool hidden = false;
  // False when the name is not UTF-8.
  bool valid_name = true;
  std::uint64_t size = 0;
  // Seconds since the epoch of the last change; 0 when unknown.
  std::int64_t modified = 0;
};

struct ListRequest {
  // Absolute; "." and ".." are resolved by name, links as the system does.
  std::filesystem::path folder;
  bool show_hidden = false;
  // Files are left out unless asked for; folders are always listed.
  bool include_files = false;
  // Lower-case extensions without the dot; empty lists every file.
  std::vector<std::string> extensions;
  // Only names that begin with this text (typed-path completion).
  std::string prefix;
  std::size_t offset = 0;
  std::size_t limit = 200;
};

struct FolderPage {
  // The folder as listed: absolute and without "." or "..".
  std::string folder;
  // The parent folder; none at the root.
  std::optional<std::string> parent;
  // Every matching entry, before paging.
  std::size_t total = 0;
  std::size_t offset = 0;
  std::vector<FolderEntry> entries;
};

// The most entries one page holds; a larger limit is cut to it.
inline constexpr std::size_t kMaxListPage = 1000;

// Returns the folder's entries that match, folders first, then by name
// (case-insensitive for ASCII, then byte order). Fails with a readable text
// when the path is empty, relative, holds NUL, is not a folder or cannot be
// read.
[[nodiscard]] Result<FolderPage> list_folder(const ListRequest& req);

// Returns the absolute path of the folder `name` made inside `parent`, with
// mode 0755 less the umask (the user's own folder, as a file manager makes
// it). Fails with a readable text when the parent is not an absolute, UTF-8
// path of a folder, when the name is empty, ".", "..", holds "/" or NUL, when
// something of that name exists, or when the system refuses to make it.
[[nodiscard]] Result<std::string> make_folder(const std::filesystem::path& parent, std::string_view name);

// Returns `path` without "." and ".." components, resolved by name.
std::filesystem::path lexically_clean(const std::filesystem::path& path);

}  // namespace km::platform
