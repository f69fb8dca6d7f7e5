// Unpacking a downloaded engine pack (a gzip tar archive) into its engine
// folder: into `<folder>.extract_tmp` first, which then replaces the folder.
// Its own file because the pack carries programs: every entry is checked
// before anything of it is written, and nothing lands outside the folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace km::court_models {

// Unpacks `archive` into `engine_dir`. Refused (the whole pack): absolute
// names, ".." components, symbolic links whose target is absolute or holds
// "..", hard links to such names, device nodes, FIFOs and sockets. Owners are
// never applied and setuid, setgid and sticky bits are dropped; the
// permission bits (execute included) are kept. Failures: "创建解压目录失败
// ({tmp}): {e}", "打开压缩包失败 ({archive}): {e}", "解压引擎包失败: {e}" (the
// temporary folder is left for the next attempt to clear), "启用解压目录失败
// ({folder}): {e}".
[[nodiscard]] Result<void> unpack_engine_pack(const std::filesystem::path& archive,
                                              const std::filesystem::path& engine_dir);

// The same checked unpack for any other archive that carries programs (the
// program's own update), its extraction failure written "{failure}: {e}"
// in place of the engine pack's text; the other texts are as above.
[[nodiscard]] Result<void> unpack_checked_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& folder, std::string_view failure);

}  // namespace km::court_models
