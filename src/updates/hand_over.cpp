// The archive's second check and unpack, the restart target, and the
// hand-over script with its launch.
#include "updates/hand_over.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "court_models/pack_unpack.h"
#include "platform/process.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace km::updates {

namespace fs = std::filesystem;

namespace {

// Bytes read at a time while hashing, so memory use does not grow with the archive.
constexpr std::size_t kReadPiece = 64 * 1024;

// Removes the staged folder and what an interrupted unpack left beside it.
void remove_staged(const fs::path& staged) {
  // Errors are collected and dropped: a folder that is not there is the usual case, and the
  // callers go on either way.
  std::error_code ec;
  fs::remove_all(staged, ec);
  fs::path tmp = staged;
  // Appends to the last name instead of adding a path component: "app.new" gives
  // "app.new.extract_tmp", a sibling of the staged folder.
  tmp += ".extract_tmp";
  fs::remove_all(tmp, ec);
}

// The common exit of verify_installer_archive's failures. Archive and staged folder go together,
// so a refused update leaves nothing for a later hand-over to pick up.
Result<void> refuse(const fs::path& archive, const fs::path& staged, std::string text) {
  std::error_code ec;
  fs::remove(archive, ec);
  remove_staged(staged);
  return fail(std::move(text));
}

// The script, run by /bin/sh (dash here) with only coreutils and setsid.
// A started program is judged alive from /proc: this shell never waits for
// it, so a program that ended stays a zombie that `kill -0` still finds.
constexpr const char* kScript = R"SH(#!/bin/sh
# Installs an unpacked update once the program that started this script has
# ended: swaps the program folder for the new one, starts the new program,
# and puts the old folder back when the new program does not stay up.
log() {
  printf '%s %s\n' "$(date -u '+%Y-%m-%dT%H:%M:%SZ')" "$*" >>"$KM_OTA_LOG" 2>/dev/null
}
alive() {
  st=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null)
  [ -n "$st" ] && [ "$st" != Z ]
}
launch() {
  if command -v setsid >/dev/null 2>&1; then
    setsid "$KM_APP_EXE" </dev/null >/dev/null 2>&1 &
  else
    "$KM_APP_EXE" </dev/null >/dev/null 2>&1 &
  fi
  child=$!
}
case "$KM_OLD_PID" in
  ''|*[!0-9]*) pid=0 ;;
  *) pid=$KM_OLD_PID ;;
esac
case "$KM_OTA_SETTLE" in
  ''|*[!0-9]*) settle=5 ;;
  *) settle=$KM_OTA_SETTLE ;;
esac
for dir in "$KM_APP_DIR" "$KM_NEW_DIR"; do
  case "$dir" in
    /?*) ;;
    *) log "no absolute program folder given ($dir), nothing done"; exit 1 ;;
  esac
done
log "hand-over started, waiting for process $pid"
if [ "$pid" -gt 0 ]; then
  n=0
  while [ "$n" -lt 40 ]; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
    n=$((n + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then log "process $pid still running after 20 s, going on"; fi
fi
sleep 0.3
old="$KM_APP_DIR.old"
swapped=0
kept_old=0
# The program swaps the folders in one atomic exchange (status 0 done, 1
# refused with the folders as they were); a program without that (any other
# status, or none given) leaves it to two renames here.
tool="$KM_SWAP_TOOL"
swap_tool() {
  [ -n "$tool" ] && [ -x "$tool" ] || return 3
  "$tool" --swap-program-folders "$1" "$KM_APP_DIR" >>"$KM_OTA_LOG" 2>&1
}
if [ -d "$KM_NEW_DIR" ]; then
  had_app=0
  [ -e "$KM_APP_DIR" ] && had_app=1
  swap_tool swap
  rc=$?
  if [ "$rc" = 0 ]; then
    swapped=1
    [ "$had_app" = 1 ] && [ -d "$old" ] && kept_old=1
    log "new version swapped into $KM_APP_DIR"
    # A tool inside the program folder now sits in the old version's.
    case "$tool" in "$KM_APP_DIR"/*) tool="$old/${tool#"$KM_APP_DIR"/}" ;; esac
  elif [ "$rc" = 1 ]; then
    log "cannot move the new version into $KM_APP_DIR"
  else
    rm -rf -- "$old"
    if [ -e "$KM_APP_DIR" ]; then
      if mv -- "$KM_APP_DIR" "$old"; then kept_old=1; else log "cannot move $KM_APP_DIR aside"; fi
    fi
    if [ ! -e "$KM_APP_DIR" ] && mv -- "$KM_NEW_DIR" "$KM_APP_DIR"; then
      swapped=1
      tool=
      log "new version moved into $KM_APP_DIR"
    else
      log "cannot move the new version into $KM_APP_DIR"
      if [ "$kept_old" = 1 ] && [ ! -e "$KM_APP_DIR" ] && mv -- "$old" "$KM_APP_DIR"; then kept_old=0; fi
    fi
  fi
else
  log "no unpacked update at $KM_NEW_DIR, nothing swapped"
fi
sleep 0.4
rm -f -- "$KM_SETUP_EXE"
if [ "$swapped" = 1 ]; then
  if [ -x "$KM_APP_EXE" ]; then
    launch
    sleep "$settle"
    if alive "$child"; then
      rm -rf -- "$old"
      log "new version running as process $child, old version removed"
      log "hand-over finished: installed"
      exit 0
    fi
    log "new version ended within $settle s"
  else
    log "new version has no program at $KM_APP_EXE"
  fi
  if [ "$kept_old" = 1 ]; then
    swap_tool restore
    rc=$?
    if [ "$rc" = 0 ]; then
      log "old version restored"
    elif [ "$rc" = 1 ]; then
      log "cannot restore the old version from $old"
    elif mv -- "$KM_APP_DIR" "$KM_NEW_DIR" && mv -- "$old" "$KM_APP_DIR"; then
      rm -rf -- "$KM_NEW_DIR"
      log "old version restored"
    else
      [ -e "$KM_APP_DIR" ] || mv -- "$KM_NEW_DIR" "$KM_APP_DIR"
      log "cannot restore the old version from $old"
    fi
  fi
  if [ -x "$KM_APP_EXE" ]; then
    launch
    log "started $KM_APP_EXE as process $child"
  fi
  log "hand-over finished: rolled back"
  exit 1
fi
if [ -x "$KM_APP_EXE" ]; then
  launch
  log "started $KM_APP_EXE as process $child"
fi
log "hand-over finished: not installed"
exit 1
)SH";

}  // namespace

Result<std::string> file_sha256_hex(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the digest
  // is of the named file itself.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(std::strerror(errno));
  crypto::Sha256 sha;
  std::string buffer(kReadPiece, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; the same read is simply repeated.
      if (errno == EINTR) continue;
      // Kept before the close, which may set errno itself.
      const int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    if (n == 0) break;
    // Only the n bytes just read count; the rest of the buffer may still hold data of an earlier,
    // longer read.
    sha.update(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return sha.hex_digest();
}

// The folder that is replaced as a whole. For /opt/km/app/kestrelmound it is /opt/km/app, and the
// staged, previous and journal names are all built from it.
fs::path program_dir_of(const fs::path& program_exe) { return program_exe.parent_path(); }

fs::path staged_program_dir(const fs::path& program_exe) {
  fs::path staged = program_dir_of(program_exe);
  // A sibling of the program folder, since the swap works by renaming and a rename cannot cross
  // file systems. The swap functions build the same ".new" name from the folder on their own, so
  // the two places must agree.
  staged += ".new";
  return staged;
}

namespace {

// `path` made absolute and free of "." and ".." (links resolved where the
// path exists), for comparing folders.
fs::path comparable(const fs::path& path) {
  // Resolves links in the part of the path that exists, so a folder that is not installed yet can
  // still be compared.
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) out = fs::absolute(path, ec).lexically_normal();
  return out;
}

}  // namespace

// Meant to run before a folder is given up to the swap. It refuses a folder that holds one of the
// kept ones, one whose parent others can change, and one that exists without this program's own
// schema file.
Result<void> check_program_folder(const fs::path& program_exe, const std::vector<fs::path>& kept_folders) {
  const fs::path folder = comparable(program_dir_of(program_exe));
  for (const auto& kept : kept_folders) {
    if (kept.empty()) continue;
    // The direction matters: the kept folder must not lie in the program folder. A program
    // directly in /home/u/.local is refused because .local/share is inside it, while
    // /home/u/.local/share/kestrelmound/app passes although it lies under the home folder.
    if (files::path_within(comparable(kept), folder)) {
      return failf("程序目录包含用户的其他数据 {}，已拒绝更新: {}", kept.string(), folder.string());
    }
  }
  // Write permission on the parent is what allows renaming or replacing the program folder. With
  // the sticky bit only owners may do that to an entry, so mode 1777 passes and 0775 is refused.
  struct stat parent {};
  if (::stat(folder.parent_path().c_str(), &parent) == 0 && (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      (parent.st_mode & S_ISVTX) == 0) {
    return failf("程序目录的上级目录可被其他用户写入，已拒绝更新: {}", folder.parent_path().string());
  }
  std::error_code ec;
  // A folder that does not exist yet is a first install and needs no marker file.
  const bool present = fs::exists(fs::symlink_status(folder, ec));
  if (present && !fs::is_regular_file(folder / "resources" / "runtime" / "core" / "schema.sql", ec)) {
    return failf("程序目录不是本程序专用的安装目录，已拒绝更新: {}", folder.string());
  }
  return {};
}

std::vector<fs::path> default_kept_folders() {
  // An unset variable and an empty one both give an empty path, which the code below reads as "not
  // given".
  const auto var = [](const char* name) -> fs::path {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? fs::path(v) : fs::path();
  };
  const fs::path home = var("HOME");
  const auto xdg = [&](const char* name, const fs::path& usual) {
    fs::path v = var(name);
    // The variable wins over the usual place. With HOME=/home/u and XDG_DATA_HOME unset the result
    // is /home/u/.local/share; with neither set it is empty and is left out of the list.
    return !v.empty() ? v : home.empty() ? fs::path() : home / usual;
  };
  std::vector<fs::path> out;
  if (!home.empty()) out.push_back(home);
  for (auto p : {xdg("XDG_DATA_HOME", ".local/share"), xdg("XDG_CONFIG_HOME", ".config"),
                 xdg("XDG_CACHE_HOME", ".cache"), xdg("XDG_STATE_HOME", ".local/state")}) {
    if (!p.empty()) out.push_back(std::move(p));
  }
  if (!home.empty()) out.push_back(home / ".local" / "bin");
  return out;
}

// The checks run from file to digest to unpacking to content, so nothing is unpacked before the
// digest matches. On success the staged folder stays beside the program folder, ready for the
// script; on failure it is removed with the archive.
Result<void> verify_installer_archive(const fs::path& archive, std::string_view expected_sha256,
                                      const fs::path& program_exe) {
  const fs::path staged = staged_program_dir(program_exe);
  std::error_code ec;
  // The status is that of the entry itself, so a symbolic link to an archive is refused as well.
  if (!fs::is_regular_file(fs::symlink_status(archive, ec))) {
    return refuse(archive, staged, fmt::format("未找到待校验的更新安装包: {}", archive.string()));
  }
  auto digest = file_sha256_hex(archive);
  // Upper and lower case hex digits count as equal. An empty expected digest matches nothing,
  // because the computed one has 64 digits.
  if (!digest || !text::iequals_ascii(*digest, text::trim(expected_sha256))) {
    return refuse(archive, staged, "更新安装包 SHA-256 复核未通过，已拒绝安装");
  }
  // Files left by an earlier unpack must not count as part of this release in the checks below.
  remove_staged(staged);
  if (auto unpacked = court_models::unpack_checked_archive(archive, staged, "解压更新安装包失败"); !unpacked) {
    return refuse(archive, staged, unpacked.error().text);
  }
  const fs::path program = staged / program_exe.filename();
  // The link is not followed here either: the release has to bring the program as a regular file
  // its owner may execute.
  const auto st = fs::symlink_status(program, ec);
  if (!fs::is_regular_file(st) || (st.permissions() & fs::perms::owner_exec) == fs::perms::none) {
    return refuse(archive, staged,
                  fmt::format("更新安装包中缺少可执行程序 {}，已拒绝安装", program_exe.filename().string()));
  }
  // The swap replaces the whole folder: a name the release does not bring
  // back would be lost with the old folder.
  for (const auto& entry : fs::directory_iterator(program_dir_of(program_exe), ec)) {
    // Only the names directly in the folder are compared, not those in its subfolders. A notes.txt
    // beside the program and missing from the release refuses the update. A program folder that
    // does not exist yields no entries, so a first install passes.
    const fs::path name = entry.path().filename();
    std::error_code ignored;
    if (!fs::exists(fs::symlink_status(staged / name, ignored))) {
      return refuse(archive, staged, fmt::format("程序目录中的 {} 不属于新版本，已拒绝安装", name.string()));
    }
  }
  return {};
}

// A CMakeCache.txt beside the running program marks a build folder. Then, and when the running
// program is unknown, the answer is the per-user install path; otherwise the program is replaced
// where it runs.
fs::path restart_target_for(const fs::path& running_exe, const fs::path& home) {
  std::error_code ec;
  const bool build_folder = !running_exe.empty() && fs::exists(running_exe.parent_path() / "CMakeCache.txt", ec);
  if (!running_exe.empty() && !build_folder) return running_exe;
  // A build folder is the developer's, never replaced by a release.
  // Its own folder: the swap replaces the program's folder whole, and
  // ~/.local/share/kestrelmound also holds the window's web data.
  return home / ".local" / "share" / "kestrelmound" / "app" / "kestrelmound";
}

fs::path resolve_restart_target() {
  std::error_code ec;
  // The kernel's link to the executable of this process, independent of how it was started or of
  // the current folder.
  fs::path running = fs::read_symlink("/proc/self/exe", ec);
  if (ec) running.clear();
  const char* home = std::getenv("HOME");
  return restart_target_for(running, home != nullptr && *home != '\0' ? fs::path(home) : fs::current_path(ec));
}

// --- Swapping the program folders ------------------------------------------

namespace {

// The journal's first word: which of the two moves it belongs to.
constexpr std::string_view kJournalSwap = "swap";
// Leads to the opposite treatment of what is left over: after a swap the other version is kept as
// ".old", after a restore it is deleted.
constexpr std::string_view kJournalRestore = "restore";

// For "/opt/km/app" and ".old" the result is "/opt/km/app.old", not a folder inside app.
fs::path with_suffix(const fs::path& dir, const char* suffix) {
  fs::path out = dir;
  out += suffix;
  return out;
}

// Names one version of the folder whatever it is called at the moment: a rename or exchange within
// a file system changes the name but not the device and inode. That is how an interrupted swap can
// tell which version sits where.
struct Identity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const Identity&) const = default;
};

// The folder's device and inode (not following a link); none when missing.
std::optional<Identity> identity_of(const fs::path& p) {
  struct stat st {};
  // A symbolic link or a plain file under the name counts as no folder.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Makes the folder's entries (the renames in it) reach the disk before the
// next step, so a stop never shows a later step without an earlier one.
void sync_folder(const fs::path& dir) {
  // A rename is recorded in the folder that holds the names, so callers pass the parent of the
  // program folder.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Writes one line such as "swap 2049 131": the kind of move, then device and inode of the version
// that is to end up as the program folder. It has to be on disk before the first rename.
Result<void> write_journal(const fs::path& app_dir, std::string_view kind, const Identity& id) {
  return files::write_atomic(swap_journal_path(app_dir), fmt::format("{} {} {}\n", kind, id.dev, id.ino), 0600);
}

void remove_journal(const fs::path& app_dir) {
  ::unlink(swap_journal_path(app_dir).c_str());
  // Without this the removed journal could be back after a power cut and be acted on a second
  // time.
  sync_folder(app_dir.parent_path());
}

// A default-made one has an empty kind, which matches neither move; read_journal returns it for
// content it cannot read.
struct Journal {
  std::string kind;
  Identity target;
};

std::optional<Journal> read_journal(const fs::path& app_dir) {
  // The bound is ample: the longest kind and two numbers of 20 digits take about 50 bytes.
  auto text = files::read_regular_file(swap_journal_path(app_dir), 256);
  if (!text) return std::nullopt;
  std::vector<std::string> words;
  std::istringstream in(*text);
  for (std::string w; in >> w;) words.push_back(std::move(w));
  Journal j;
  // Too few or too many words make the journal unreadable as a whole; no part of it is used.
  if (words.size() != 3) return Journal{};
  j.kind = std::string(words[0]);
  auto number = [](std::string_view w) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    if (w.empty()) return std::nullopt;
    for (char c : w) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  const auto dev = number(words[1]);
  const auto ino = number(words[2]);
  if (!dev || !ino) return Journal{};
  j.target = {*dev, *ino};
  return j;
}

// Whether the file system takes no exchange at all (some network and FUSE
// file systems): only then are two renames used.
bool exchange_refused(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

// Reports a finished step to the caller's function, if one was given. The moves report only after
// the parent folder is synced, so a caller that stops there sees the state recovery would find.
void step(const std::function<void(SwapStep)>& after, SwapStep s) {
  if (after) after(s);
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Moves `from` into place of `into` and the version there to `aside`: one
// exchange, else two renames. On failure nothing has moved.
Result<void> trade_places(const fs::path& from, const fs::path& into, const fs::path& aside,
                          const std::function<void(SwapStep)>& after, bool allow_exchange, const char* failure) {
  // The callers pass three siblings, so syncing this one folder covers every rename here.
  const fs::path parent = into.parent_path();
  if (allow_exchange && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, into.c_str(), RENAME_EXCHANGE) == 0) {
    // After the exchange the program path holds the new version and has at no time been missing.
    // Only the tidying of names remains.
    sync_folder(parent);
    step(after, SwapStep::kExchanged);
    // `from` now holds the version that left.
    if (::rename(from.c_str(), aside.c_str()) != 0) {
      // The new version is in place either way; the start-up step moves it
      // aside later.
      return {};
    }
    sync_folder(parent);
    step(after, SwapStep::kOldMovedAside);
    return {};
  }
  // errno still belongs to the failed exchange, so nothing may be called before this line. A
  // refusal such as EACCES ends the attempt; EINVAL or ENOSYS goes on to the two renames, as does
  // a caller that ruled the exchange out.
  if (allow_exchange && !exchange_refused(errno)) return failf("{}{}", failure, std::strerror(errno));
  // The two-rename path: the one moment without a folder lies between them.
  if (::rename(into.c_str(), aside.c_str()) != 0) return failf("{}{}", failure, std::strerror(errno));
  // The move aside must be on disk before the second rename. A stop at this point leaves no
  // program folder, which finish_interrupted_swap recognises and repairs from the journal.
  sync_folder(parent);
  step(after, SwapStep::kOldMovedAside);
  if (::rename(from.c_str(), into.c_str()) != 0) {
    // Kept before the rename back, which may overwrite it; the caller is to learn why the new
    // folder could not be moved in.
    const int err = errno;
    (void)::rename(aside.c_str(), into.c_str());
    sync_folder(parent);
    return failf("{}{}", failure, std::strerror(err));
  }
  sync_folder(parent);
  // On this path the steps are reported in the other order: the old folder moved aside first, the
  // new one in place second.
  step(after, SwapStep::kExchanged);
  return {};
}

}  // namespace

// The script builds the same ".old" name itself, so the suffix can only be changed in both.
fs::path previous_program_dir(const fs::path& app_dir) { return with_suffix(app_dir, ".old"); }
// Lies beside the program folder and not in it, since an exchange would carry it away with the
// version that leaves.
fs::path swap_journal_path(const fs::path& app_dir) { return with_suffix(app_dir, ".swap"); }

// Finds out how far a swap or restore got by comparing identities with the journal, then completes
// it or puts a runnable version back. Both functions call it first, to clear up after an earlier
// stop, and again at the end, to finish their own work. Returns true when a journal was there,
// even if no folder had to move.
bool finish_interrupted_swap(const fs::path& app_dir) {
  const fs::path journal_file = swap_journal_path(app_dir);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(journal_file, ec))) return false;
  const auto journal = read_journal(app_dir);
  const fs::path staged = with_suffix(app_dir, ".new");
  const fs::path old = previous_program_dir(app_dir);
  const fs::path parent = app_dir.parent_path();
  // Taken once, before any rename below; a branch that moves a folder has to ask again.
  const auto current = identity_of(app_dir);
  if (journal && journal->kind == kJournalSwap) {
    // Suppose the staged folder was inode 131 and the program 90, so the journal says 131. Finding
    // 131 here means the new version is in, and 90 under ".new" is the previous one. It is renamed
    // to ".old", where restore_previous_program looks for it.
    if (current && *current == journal->target) {
      // Exchanged: the version that left still sits under the staged name.
      if (identity_of(staged) && !identity_of(old)) (void)::rename(staged.c_str(), old.c_str());
    } else if (!current) {
      // Stopped between the two renames: put the new version in.
      if (identity_of(staged) == journal->target) (void)::rename(staged.c_str(), app_dir.c_str());
      else if (identity_of(old)) (void)::rename(old.c_str(), app_dir.c_str());
    }
    // Otherwise nothing had moved yet: the staged folder waits as it was.
  } else if (journal && journal->kind == kJournalRestore) {
    // Stopped between the two renames of a restore: the failed version is already aside and the
    // one to restore still has its ".old" name.
    if (!current && identity_of(old) == journal->target) (void)::rename(old.c_str(), app_dir.c_str());
    // Asked afresh, because the line above may just have moved the folder in.
    if (identity_of(app_dir) == journal->target) {
      // Restored: what still lies beside it is the version that failed.
      for (const auto& leftover : {old, staged}) {
        // The failed version may lie under either name: still ".old" after an exchange whose
        // second rename did not happen, ".new" otherwise. Comparing with the target keeps the
        // restored version from being deleted.
        if (identity_of(leftover) && identity_of(leftover) != journal->target) remove_tree(leftover);
      }
    }
  } else if (!current) {
    // A journal that does not read, and no program folder: the old version
    // is the one known to have run.
    if (identity_of(old)) (void)::rename(old.c_str(), app_dir.c_str());
  }
  // The renames must reach the disk while the journal still exists; in the other order a stop
  // could leave them undone with nothing to tell of it.
  sync_folder(parent);
  remove_journal(app_dir);
  return true;
}

// Puts the ".new" folder in the program's place and keeps the version that was there as ".old".
// The order is fixed: clear an earlier stop, free the ".old" name, write the journal, move, then
// let finish_interrupted_swap close the journal.
Result<void> swap_program_folders(const fs::path& app_dir, const std::function<void(SwapStep)>& after_step,
                                  bool allow_exchange) {
  (void)finish_interrupted_swap(app_dir);
  const fs::path staged = with_suffix(app_dir, ".new");
  const fs::path old = previous_program_dir(app_dir);
  // Taken before anything moves, as this identity is what the journal records as the goal.
  const auto staged_id = identity_of(staged);
  if (!staged_id) return failf("没有待安装的新版本: {}", staged.string());
  if (!identity_of(app_dir)) {
    // A first install: nothing to keep, one rename.
    if (::rename(staged.c_str(), app_dir.c_str()) != 0) return failf("替换程序目录失败: {}", std::strerror(errno));
    sync_folder(app_dir.parent_path());
    return {};
  }
  // The ".old" name must be free, since a folder cannot be renamed onto one that has content. Only
  // one previous version is kept.
  remove_tree(old);
  step(after_step, SwapStep::kOldRemoved);
  // A journal that cannot be written stops the swap with the program folder and the staged one
  // still in their places.
  if (auto written = write_journal(app_dir, kJournalSwap, *staged_id); !written) {
    return failf("替换程序目录失败: {}", written.error().text);
  }
  step(after_step, SwapStep::kJournalWritten);
  if (auto traded = trade_places(staged, app_dir, old, after_step, allow_exchange, "替换程序目录失败: "); !traded) {
    // Nothing has moved, so the journal has to go too, or the next call would take this attempt
    // for an interrupted one.
    remove_journal(app_dir);
    return traded;
  }
  (void)finish_interrupted_swap(app_dir);  // a rename aside that failed is retried, and the journal goes
  step(after_step, SwapStep::kJournalRemoved);
  return {};
}

// The mirror of swap_program_folders: ".old" becomes the program folder and the failed version
// takes the ".new" name. The closing finish_interrupted_swap then deletes the failed version,
// which a swap would have kept.
Result<void> restore_previous_program(const fs::path& app_dir, const std::function<void(SwapStep)>& after_step,
                                      bool allow_exchange) {
  (void)finish_interrupted_swap(app_dir);
  const fs::path old = previous_program_dir(app_dir);
  const fs::path failed = with_suffix(app_dir, ".new");
  const auto old_id = identity_of(old);
  if (!old_id) return failf("没有可恢复的旧版本: {}", old.string());
  // Without a program folder there is no failed version to move away, so one rename does it and no
  // journal is needed.
  if (!identity_of(app_dir)) {
    if (::rename(old.c_str(), app_dir.c_str()) != 0) return failf("恢复旧版本失败: {}", std::strerror(errno));
    sync_folder(app_dir.parent_path());
    return {};
  }
  // Frees the ".new" name for the failed version.
  remove_tree(failed);
  step(after_step, SwapStep::kOldRemoved);
  if (auto written = write_journal(app_dir, kJournalRestore, *old_id); !written) {
    return failf("恢复旧版本失败: {}", written.error().text);
  }
  step(after_step, SwapStep::kJournalWritten);
  // The failed version goes to the staged name, then away with the journal.
  if (auto traded = trade_places(old, app_dir, failed, after_step, allow_exchange, "恢复旧版本失败: "); !traded) {
    remove_journal(app_dir);
    return traded;
  }
  (void)finish_interrupted_swap(app_dir);
  step(after_step, SwapStep::kJournalRemoved);
  return {};
}

// The exit status is what the script decides by: 0 is done, 1 is refused with the reason on
// stderr, which the script sends to its log. Any other status, such as the 2 for wrong arguments,
// makes the script fall back to its own renames.
int run_swap_tool(const std::vector<std::string>& args) {
  if (args.size() != 3 || args[0] != kSwapToolOption || (args[1] != "swap" && args[1] != "restore") ||
      args[2].empty() || args[2].front() != '/') {
    std::fprintf(stderr, "usage: kestrelmound %s swap|restore <absolute program folder>\n", kSwapToolOption.data());
    return 2;
  }
  const fs::path app_dir = fs::path(args[2]).lexically_normal();
  const auto done = args[1] == "swap" ? swap_program_folders(app_dir) : restore_previous_program(app_dir);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().text.c_str());
    return 1;
  }
  return 0;
}

// An empty path stands for an unreadable link. Given to hand_over_to_installer as the swap tool,
// it makes the script use its own renames.
fs::path running_program() {
  std::error_code ec;
  fs::path running = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : running;
}

std::string hand_over_script() { return kScript; }

// Returns as soon as the script is started, so success says nothing about the install. The script
// waits up to 40 times half a second, 20 s in all, for the old process to end and then goes on
// regardless; the program should therefore exit soon after this call.
Result<void> hand_over_to_installer(const fs::path& updates_dir, const fs::path& archive,
                                    const fs::path& program_exe, int settle_seconds, std::optional<int> old_pid,
                                    const fs::path& swap_tool) {
  const fs::path script = updates_dir / kHandOverScriptName;
  if (auto written = files::write_atomic(script, kScript, 0700); !written) {
    return failf("写入更新安装脚本失败: {}", written.error().text);
  }
  platform::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {script.string()};
  // The script outlives this process, so it must not hold on to its terminal or pipes. What it has
  // to say goes to the log file named below.
  cmd.stdin_mode = platform::Stdio::kNull;
  cmd.stdout_mode = platform::Stdio::kNull;
  cmd.stderr_mode = platform::Stdio::kNull;
  // All values travel in the environment and none is written into the script text, so paths with
  // spaces or quotes need no escaping.
  cmd.set_env("KM_OLD_PID", std::to_string(old_pid ? *old_pid : static_cast<int>(::getpid())));
  // The script deletes this file whether or not the swap succeeded.
  cmd.set_env("KM_SETUP_EXE", archive.string());
  cmd.set_env("KM_APP_EXE", program_exe.string());
  cmd.set_env("KM_APP_DIR", program_dir_of(program_exe).string());
  cmd.set_env("KM_NEW_DIR", staged_program_dir(program_exe).string());
  cmd.set_env("KM_OTA_LOG", (updates_dir / kHandOverLogName).string());
  // The script accepts digits only: a negative value such as -3 contains a minus sign and is
  // replaced by its own 5 seconds.
  cmd.set_env("KM_OTA_SETTLE", std::to_string(settle_seconds));
  cmd.set_env("KM_SWAP_TOOL", swap_tool.string());
  auto child = platform::spawn(cmd);
  if (!child) return failf("启动后台静默更新安装进程失败: {}", child.error().text);
  // Dropping the child leaves the script running; it outlives this process.
  return {};
}

}  // namespace km::updates
