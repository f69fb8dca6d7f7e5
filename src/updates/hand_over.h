// The last steps of an update, after the download: the archive checked once
// more against its signed digest and unpacked beside the program folder, and
// the hand-over to a small /bin/sh script that outlives the program. The
// script waits for the program to end, swaps the folders, starts the new
// program and keeps the old folder until the new one has lived a few
// seconds; if it has not, it puts the old folder back and starts that. Every
// step is appended to "apply_ota.log" in the updates folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace km::updates {

// The script's file name and its log, both in the updates folder.
inline constexpr const char* kHandOverScriptName = "apply_ota.sh";
inline constexpr const char* kHandOverLogName = "apply_ota.log";

// Returns the lower-case SHA-256 of the regular file at `path`, read in
// 64 KiB pieces, or the system's error text.
[[nodiscard]] Result<std::string> file_sha256_hex(const std::filesystem::path& path);

// `<program folder>.new`, where the archive is unpacked.
[[nodiscard]] std::filesystem::path staged_program_dir(const std::filesystem::path& program_exe);

// The folder the script replaces: the program's own.
[[nodiscard]] std::filesystem::path program_dir_of(const std::filesystem::path& program_exe);

// Checks the downloaded archive and stages it: its SHA-256 again against
// `expected_sha256`, then the checked unpack into staged_program_dir (no
// name outside it, no link leading out, no owners, setuid bits or device
// nodes), which must hold the program under its own name as an executable
// file. Any failure deletes the archive and the staged folder. Texts:
// "未找到待校验的更新安装包: {}", "更新安装包 SHA-256 复核未通过，已拒绝安装",
// "解压更新安装包失败: {}", "更新安装包中缺少可执行程序 {}，已拒绝安装".
[[nodiscard]] Result<void> verify_installer_archive(const std::filesystem::path& archive,
                                                   std::string_view expected_sha256,
                                                   const std::filesystem::path& program_exe);

// Returns the program to start after the update: this process's own file,
// or, for a program run from a build folder (a CMakeCache.txt beside it),
// the installed place `$HOME/.local/share/kestrelmound/kestrelmound`.
[[nodiscard]] std::filesystem::path resolve_restart_target();
// The same rule over a given running file and home folder.
[[nodiscard]] std::filesystem::path restart_target_for(const std::filesystem::path& running_exe,
                                                       const std::filesystem::path& home);

// The hand-over script: POSIX sh, ASCII, LF line ends.
[[nodiscard]] std::string hand_over_script();

// Writes the script (0700) into `updates_dir` and starts `/bin/sh <script>`
// with argv only, standard streams on /dev/null, and KM_OLD_PID (`old_pid`,
// else this process), KM_SETUP_EXE (`archive`), KM_APP_EXE (`program_exe`),
// KM_APP_DIR, KM_NEW_DIR, KM_OTA_LOG and KM_OTA_SETTLE (`settle_seconds`);
// it is not waited for. Fails with "写入更新安装脚本失败: {}" or
// "启动后台静默更新安装进程失败: {}".
[[nodiscard]] Result<void> hand_over_to_installer(const std::filesystem::path& updates_dir,
                                                  const std::filesystem::path& archive,
                                                  const std::filesystem::path& program_exe, int settle_seconds = 5,
                                                  std::optional<int> old_pid = std::nullopt);

}  // namespace km::updates
