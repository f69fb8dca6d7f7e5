// The meeting minutes (会谈笔录): the document the Word script reads, the
// lawyer and place texts taken from the card, and the one run of
// `core/legal_docx.py --meeting-minutes-stdin`. Its own file because it is
// the one place that starts the script in that mode.
//
//   auto made = lib::write_minutes_docx({.python_path = py, .vault_root = v}, document, docx_path);
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "state/settings.h"
#include "util/error.h"
#include "util/json.h"
#include "util/record/args.h"

namespace km::lib {

inline constexpr const char* kMinutesScriptFlag = "--meeting-minutes-stdin";
// The case name of a meeting whose case id matches no case.
inline constexpr const char* kMinutesNoCaseName = "案件会谈";
// How long the script may run before it is killed: a hung script must not
// hold a worker thread forever (500 utterances take well under a second).
inline constexpr std::chrono::milliseconds kMinutesScriptTimeout{300'000};

// The script's standard input; the fields are in the byte order of their
// keys, the order the script's input is written in.
struct MeetingMinutesDocument {
  std::string audio_filename;
  std::string case_name;
  std::string case_number;
  std::vector<std::string> client_names;
  std::string duration_display;
  std::string ended_at;
  std::string law_firm;
  std::string lawyer_name;
  std::string location;
  std::string started_at;
  Json utterances;  // as the front end sent it, null included
};

struct MeetingMinutesResult {
  std::string md_path;
  std::string docx_path;
  std::optional<std::string> wav_path;
  std::string target_dir;
  std::string display_label;
  bool opened_in_word = false;
  std::optional<std::string> open_fallback_reason;
};

// Returns the lawyer's name for the minutes: "" without a name; the trimmed
// name alone when the trimmed title is empty or already in it; else
// "{name} {title}".
std::string minutes_lawyer_name(const state::LawyerProfile& card);
// Returns the meeting place: the trimmed firm address, else the trimmed
// Chinese firm name and "会谈室", else "".
std::string minutes_location(const state::LawyerProfile& card);

// Where the script runs from.
struct MinutesScript {
  std::filesystem::path python_path;  // the interpreter
  std::filesystem::path vault_root;   // working folder; holds core/legal_docx.py
  std::chrono::milliseconds timeout = kMinutesScriptTimeout;
};

// Returns the script's path under the vault root.
std::filesystem::path minutes_script_path(const std::filesystem::path& vault_root);

// Runs the script on the document (compact JSON, UTF-8, PYTHONUTF8=1 alone,
// arguments as argv, never a shell) and succeeds when it exits 0 having
// written `docx_path` as a regular file. Fails with
// "未找到本地 Word 笔录排版引擎: {script}", "启动 Word 会谈笔录生成进程失败: {e}",
// "传递会谈笔录内容失败: {e}", "等待 Word 会谈笔录生成失败: {e}" (also "超时" when
// killed at the time limit) or "生成 Word《会谈笔录》失败: {stderr, trimmed}".
[[nodiscard]] Result<void> write_minutes_docx(const MinutesScript& script, const MeetingMinutesDocument& document,
                                              const std::filesystem::path& docx_path);

}  // namespace km::lib

template <>
struct km::args::RecordTraits<km::lib::MeetingMinutesDocument> {
  static const RecordSpec<km::lib::MeetingMinutesDocument>& spec() {
    using R = km::lib::MeetingMinutesDocument;
    static const RecordSpec<R> s("MeetingMinutesDocument", {
        field("audio_filename", &R::audio_filename),
        field("case_name", &R::case_name),
        field("case_number", &R::case_number),
        field("client_names", &R::client_names),
        field("duration_display", &R::duration_display),
        field("ended_at", &R::ended_at),
        field("law_firm", &R::law_firm),
        field("lawyer_name", &R::lawyer_name),
        field("location", &R::location),
        field("started_at", &R::started_at),
        field("utterances", &R::utterances),
    });
    return s;
  }
};

template <>
struct km::args::RecordTraits<km::lib::MeetingMinutesResult> {
  static const RecordSpec<km::lib::MeetingMinutesResult>& spec() {
    using R = km::lib::MeetingMinutesResult;
    static const RecordSpec<R> s("MeetingMinutesResult", {
        field("md_path", &R::md_path),
        field("docx_path", &R::docx_path),
        field("wav_path", &R::wav_path),
        field("target_dir", &R::target_dir),
        field("display_label", &R::display_label),
        field("opened_in_word", &R::opened_in_word),
        field("open_fallback_reason", &R::open_fallback_reason),
    });
    return s;
  }
};
