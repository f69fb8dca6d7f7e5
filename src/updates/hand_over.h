// The last steps of an update, after the download: the archive checked once
// more against its signed digest and unpacked beside the program folder, and
// the hand-over to a small /bin/sh script that outlives the program. The
// script waits for the program to end, swaps the folders, starts the new
// program and keeps the old folder until the new one has lived a few
// seconds; if it has not, it puts the old folder back and starts that. Every
// step is appended to "apply_ota.log" in the updates folder.
#pragma once

#include <filesystem>
#include <functional>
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

// --- Swapping the program folders ------------------------------------------
// The swap never leaves a moment without a program folder: the staged folder
// and the program folder trade places in one renameat2(RENAME_EXCHANGE), and
// the old version then moves to `<folder>.old`. A journal `<folder>.swap`
// (written before the exchange, removed after) names the inode of the
// version being put in place, so a swap cut short by a stop is told apart
// from one not yet made. Only a file system that refuses the exchange gets
// two renames, the only window in which the folder is briefly missing.

// The command-line word that runs the swap or the restore in the program
// itself (the script runs the program that handed over, which has ended):
// `kestrelmound --swap-program-folders swap|restore <program folder>`.
inline constexpr std::string_view kSwapToolOption = "--swap-program-folders";

// The steps of one swap or restore, in order, for tests that stop a swap
// between any two of them.
enum class SwapStep { kOldRemoved, kJournalWritten, kExchanged, kOldMovedAside, kJournalRemoved };

// `<folder>.old` and `<folder>.swap`.
[[nodiscard]] std::filesystem::path previous_program_dir(const std::filesystem::path& app_dir);
[[nodiscard]] std::filesystem::path swap_journal_path(const std::filesystem::path& app_dir);

// Puts `<app_dir>.new` in place of `app_dir` and keeps the old version as
// `<app_dir>.old` (a first install: the staged folder is moved in). Finishes
// a swap an earlier stop cut short first. `after_step` runs after each step
// (tests); `allow_exchange` false takes the two-rename path. Fails with
// "没有待安装的新版本: {}" or "替换程序目录失败: {}"; a failure leaves the
// program folder as it was.
[[nodiscard]] Result<void> swap_program_folders(const std::filesystem::path& app_dir,
                                                const std::function<void(SwapStep)>& after_step = {},
                                                bool allow_exchange = true);

// Puts `<app_dir>.old` back in place of `app_dir` (a new version that did not
// stay up) and removes the version it replaces. Fails with
// "没有可恢复的旧版本: {}" or "恢复旧版本失败: {}".
[[nodiscard]] Result<void> restore_previous_program(const std::filesystem::path& app_dir,
                                                    const std::function<void(SwapStep)>& after_step = {},
                                                    bool allow_exchange = true);

// The start-up step: where a journal shows a swap or restore that a stop cut
// short, completes it (the version the journal names ends up in `app_dir`,
// the other in `<app_dir>.old`, and the journal goes); without a journal it
// does nothing. Returns whether anything was finished.
bool finish_interrupted_swap(const std::filesystem::path& app_dir);

// Runs the swap tool's command line (the words after the program name);
// returns the process's exit status: 0 done, 1 failed (the reason on
// stderr), 2 a command line it does not know.
int run_swap_tool(const std::vector<std::string>& args);

// The hand-over script: POSIX sh, ASCII, LF line ends.
[[nodiscard]] std::string hand_over_script();

// Writes the script (0700) into `updates_dir` and starts `/bin/sh <script>`
// with argv only, standard streams on /dev/null, and KM_OLD_PID (`old_pid`,
// else this process), KM_SETUP_EXE (`archive`), KM_APP_EXE (`program_exe`),
// KM_APP_DIR, KM_NEW_DIR, KM_OTA_LOG, KM_OTA_SETTLE (`settle_seconds`) and
// KM_SWAP_TOOL (`swap_tool`: a program that takes kSwapToolOption; empty:
// the script swaps with two renames); it is not waited for. Fails with
// "写入更新安装脚本失败: {}" or "启动后台静默更新安装进程失败: {}".
[[nodiscard]] Result<void> hand_over_to_installer(const std::filesystem::path& updates_dir,
                                                  const std::filesystem::path& archive,
                                                  const std::filesystem::path& program_exe, int settle_seconds = 5,
                                                  std::optional<int> old_pid = std::nullopt,
                                                  const std::filesystem::path& swap_tool = {});

// Returns this process's own program file (the swap tool of a real run), or
// an empty path when /proc cannot tell.
[[nodiscard]] std::filesystem::path running_program();

}  // namespace km::updates
