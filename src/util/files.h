// File helpers every module shares: whole-file reads and the one atomic
// replace (temporary file in the same folder, fsync, rename) used wherever a
// half-written file would cost the user data.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace km::files {

// Returns the whole content of `path`, or the system's error text.
[[nodiscard]] Result<std::string> read_all(const std::filesystem::path& path);

// Replaces `path` with `content` atomically: a reader sees the old file or the
// new one, never a mixture. `mode` is applied to the new file before it is
// renamed into place. The folder must exist. Fails with the system's error text.
[[nodiscard]] Result<void> write_atomic(const std::filesystem::path& path, std::string_view content,
                                        unsigned mode = 0644);

// Returns the text of errno `err`.
std::string errno_text(int err);

}  // namespace km::files
