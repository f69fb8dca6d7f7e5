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
#include <vector>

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

// Whether `program_exe`'s folder is recognisably the program's own, so the
// swap may replace it whole: it holds the runtime every release carries
// ("resources/runtime/core/schema.sql"), none of `kept_folders` (the home
// folder, the XDG folders, the per-user folder, the vault) is that folder or
// lies inside it, and its parent is not writable by group or others unless
// sticky. A folder that does not exist yet (a first install) needs no
// runtime. Texts: "程序目录不是本程序专用的安装目录，已拒绝更新: {}",
// "程序目录包含用户的其他数据 {}，已拒绝更新: {}",
// "程序目录的上级目录可被其他用户写入，已拒绝更新: {}".
[[nodiscard]] Result<void> check_program_folder(const std::filesystem::path& program_exe,
                                                const std::vector<std::filesystem::path>& kept_folders);

// The folders of this user an update must never take with it: $HOME and
// its XDG data, config, cache and state folders and ~/.local/bin (the
// variables when set, else their usual places).
[[nodiscard]] std::vector<std::filesystem::path> default_kept_folders();

// Checks the downloaded archive and stages it: its SHA-256 again against
// `expected_sha256`, then the checked unpack into staged_program_dir (no
// name outside it, no link leading out, no owners, setuid bits or device
// nodes), which must hold the program under its own name as an executable
// file, and every top-level name of the present program folder, so the swap
// drops nothing the release does not bring back. Any failure deletes the
// archive and the staged folder. Texts:
// "未找到待校验的更新安装包: {}", "更新安装包 SHA-256 复核未通过，已拒绝安装",
// "解压更新安装包失败: {}", "更新安装包中缺少可执行程序 {}，已拒绝安装",
// "程序目录中的 {} 不属于新版本，已拒绝安装".
[[nodiscard]] Result<void> verify_installer_archive(const std::filesystem::path& archive,
                                                   std::string_view expected_sha256,
                                                   const std::filesystem::path& program_exe);

// Returns the program to start after the update: this process's own file,
// or, for a program run from a build folder (a CMakeCache.txt beside it),
// the installed place `$HOME/.local/share/kestrelmound/app/kestrelmound`
// (a folder of its own: its parent also holds the window's web data).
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
