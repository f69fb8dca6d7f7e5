// File naming and copying helpers of the case database: cleaning a name for
// use on disk, copying a file without ever leaving a half-written target
// under the final name, and the "/"-joined relative path text the database
// stores for a file under the vault root. Shared by the data repairs, the
// import code and the folder code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace km::db {

// The name used when nothing is left of a cleaned name.
inline constexpr std::string_view kFallbackFileName = "source_file";

// Returns `name` with every character that a file name may not hold on the
// desktop platforms (" * / : < > ? \ | and control characters) replaced by
// "_", trimmed of Unicode white space; "source_file" when nothing is left.
std::string sanitize_file_name(std::string_view name);

// Returns the part of a file name a temporary name beside it keeps: its first
// 20 characters ("file" for a name that is not UTF-8), so the temporary name
// stays within the system's name limit.
std::string temp_name_stem(const std::string& name);

// Copies the bytes of `source` into a file created at `target`, failing when
// anything stands there (a link included). For file systems that can neither
// rename without replacing nor link; a failed copy removes what it made.
[[nodiscard]] Result<void> copy_into_new_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies `source` to `target`, replacing an existing target. The bytes go to
// a temporary file in the target's folder first (the system copy, else a
// byte copy), which is renamed over the target only when complete, so a
// failure leaves no partial target and an earlier target intact. The folder
// must exist. Returns the system's error text of the last attempt.
[[nodiscard]] Result<void> copy_file_with_fallback(const std::filesystem::path& source,
                                                   const std::filesystem::path& target);

// Returns the components of `path` below `canonical_root`, as UTF-8 texts
// (invalid sequences as U+FFFD) joined with "/"; none when the path cannot be
// canonicalised, lies outside the root, or is the root itself.
std::optional<std::string> relative_path_under_root(const std::filesystem::path& path,
                                                    const std::filesystem::path& canonical_root);

// Returns the text of each component of `path`, in order ("/" for the root,
// "." and ".." as written).
std::vector<std::string> collect_path_component_texts(const std::filesystem::path& path);

}  // namespace km::db
