// The file service over the vault: turning a document's stored source path
// (relative to the vault root) into the absolute path of the file, refusing
// anything that leads outside the vault; and revealing a file in the file
// manager.
//
//   config.neighbours.files = lib::make_vault_file_service();
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "lib/documents/document_ports.h"
#include "platform/desktop_open.h"
#include "util/error.h"

namespace km::lib {

// Returns the canonical absolute path of `rel_path` (trimmed) under the
// canonical vault root. Fails with "该文书未记录原始文件路径" (blank),
// "拒绝访问绝对路径" (a path beginning with "/" or a drive or share prefix),
// "无法解析 vault_root: {e}", "原始文件已不存在或已移动: {rel}", "无法解析原始文件路径:
// {e}" or "拒绝越界访问 vault_root 之外的文件".
[[nodiscard]] Result<std::string> resolve_source_file_path(const std::filesystem::path& vault_root,
                                                           const std::string& rel_path);

// Shows the folder holding `path` in the file manager: checks the path
// exists ("文件不存在: {path}", the path as given, nothing started), then
// starts `opener` with the canonical folder as its one argument, without a
// shell and without waiting ("无法打开资源管理器: {e}" when it cannot start).
[[nodiscard]] Result<void> reveal_in_finder(const std::filesystem::path& opener, const std::string& path);

// Returns the router's file service built on the functions above; `opener`
// is the desktop's opener program (tests pass a recorder).
std::shared_ptr<FileService> make_vault_file_service(
    std::filesystem::path opener = platform::desktop_open_program());

}  // namespace km::lib
