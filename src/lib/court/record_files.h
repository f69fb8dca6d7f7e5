// The files of a session in its record folder: how a name is cleaned and made
// free, how a transcript is written (through a temporary file, never over a
// file that is not ours), which drafts a discard may delete, and how a
// finished document is handed to the desktop's opener. Shared by the
// transcript commands, the minutes and the meeting recording.
//
//   auto saved = lib::write_session_transcript(target, "庭审记录_0301", markdown, existing);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/court/record_folders.h"
#include "util/error.h"
#include "util/record/args.h"

namespace km::lib {

// The name prefixes of the files a session writes; the front end builds its
// stems with them and the draft deletion accepts nothing else.
inline constexpr std::string_view kHearingTranscriptPrefix = "庭审记录_";
inline constexpr std::string_view kMeetingTranscriptPrefix = "会谈记录_";
inline constexpr std::string_view kMeetingRecordingPrefix = "会谈录音_";
// The stem of a name that cleans to nothing.
inline constexpr std::string_view kDefaultRecordStem = "庭审速记与复盘";
// A transcript write's temporary file: this prefix, a UUID, ".tmp".
inline constexpr std::string_view kTranscriptTempPrefix = ".km_court_autosave_";
// The refusal of a path that is not a draft of this session.
inline constexpr const char* kDraftRefusal =
    "安全拦截：仅允许清理当前开庭或会谈会话自动生成的记录草稿 (.md / .mp3 / .wav)";

struct CourtTranscriptSaved {
  std::string saved_path;
  std::string target_dir;
  std::string target_kind;
  std::uint64_t bytes_written = 0;
  bool operator==(const CourtTranscriptSaved&) const = default;
};

// Returns the stem as one safe file-name component: trimmed, the characters
// " * / : < > ? \ | and controls (U+0000–U+001F, U+007F–U+009F) as "_",
// blanks, dots and underscores trimmed from both ends, at most 72
// characters and 231 bytes (cut between characters), so every name made
// from it fits a file name; kDefaultRecordStem when nothing remains.
// Never fails.
std::string sanitize_record_stem(std::string_view stem);

// Returns the first free path "<stem>.<ext>", "<stem>_2.<ext>" … "_999" in
// the record folder (anything there, a dangling link included, is taken),
// after creating the folder. Fails with "创建归档目录失败 ({dir}): {e}", or
// "归档目录中没有可用的文件名 ({dir}): {stem}" when all are taken, or
// "检查归档文件名失败 ({path}): {e}" when a name cannot be looked up. The file
// itself is not created.
[[nodiscard]] Result<std::filesystem::path> unique_record_path(const CourtArchiveTarget& target, std::string_view stem,
                                                               std::string_view extension);

// How a write names its temporary file; tests name one that cannot be made.
using TempNamer = std::function<std::string()>;
// Returns ".km_court_autosave_<uuid>.tmp".
std::string transcript_temp_name();

// Writes the Markdown byte for byte and answers what was written. The file
// is `existing_path` when it is given, has no "..", lies directly in the
// record folder, ends in exactly ".md", is named like a session transcript
// ("庭审记录_", "会谈记录_" or the default stem) and is nothing or a regular
// file this process wrote (never a link, a folder or a file of the lawyer's
// that merely has such a name); otherwise the first free name for the
// stem. The text goes to a temporary file that is then renamed over the
// final path. When that fails the temporary file is removed and, only if
// no file is at the final path yet, the text is written there directly
// (never through a link); a transcript saved before is never truncated.
// Fails with "创建归档目录失败 ({dir}): {e}" or "写入庭审归档记录失败 ({path}): {e}".
[[nodiscard]] Result<CourtTranscriptSaved> write_session_transcript(const CourtArchiveTarget& target,
                                                                    std::string_view stem, std::string_view markdown,
                                                                    const std::optional<std::string>& existing_path,
                                                                    const TempNamer& temp_name = transcript_temp_name);

// Deletes one draft of the session: a blank path is false; a path with "..",
// outside the record folder (not directly in it) or not named as a session
// draft ("庭审记录_…md", "会谈记录_…md", "会谈录音_…mp3|wav", exact endings)
// is refused with kDraftRefusal and nothing is touched. A regular file (a
// link to one: only the link goes) is deleted: true; nothing there or no
// regular file: false. Fails with "清理本次会话草稿失败 ({path}): {e}".
[[nodiscard]] Result<bool> delete_session_draft(const std::string& target_dir, const std::string& path);

// Opens the document in the application the desktop associates with it:
// `opener` runs with the document's absolute path as its one argument (no
// shell, so no character of the name is syntax) and is waited for a while
// (an opener still running then has started the application). Fails with
// "目标文件不存在: {path}", "调用 Windows 默认程序打开 Word 文档失败: {e}" (no
// start) or "系统未能启动默认 Word / WPS 程序" (it ended with a failure).
[[nodiscard]] Result<void> open_with_default_app(const std::filesystem::path& opener, const std::string& path);

}  // namespace km::lib

template <>
struct km::args::RecordTraits<km::lib::CourtTranscriptSaved> {
  static const RecordSpec<km::lib::CourtTranscriptSaved>& spec() {
    using R = km::lib::CourtTranscriptSaved;
    static const RecordSpec<R> s("CourtTranscriptSaved", {
        field("saved_path", &R::saved_path),
        field("target_dir", &R::target_dir),
        field("target_kind", &R::target_kind),
        field("bytes_written", &R::bytes_written),
    });
    return s;
  }
};
