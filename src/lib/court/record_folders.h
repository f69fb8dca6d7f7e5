// Which folder a session's records (transcript, recording, minutes) go to:
// an existing hearing or meeting subfolder of one of the case's folders,
// else a case folder itself, else a per-case folder in the vault. Its own
// file because the transcripts, the minutes and the live recording all ask
// it, and it only reads folder listings, never creates anything.
//
//   auto target = lib::resolve_session_record_dir(mode, case_id, folders, state.vault_root);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/record/args.h"

namespace km::lib {

// How the record folder was chosen; the front end labels it by this.
inline constexpr const char* kTargetHearingDir = "hearing_dir";
inline constexpr const char* kTargetMeetingDir = "meeting_dir";
inline constexpr const char* kTargetProjectDir = "project_dir";
inline constexpr const char* kTargetVaultFallback = "vault_fallback";

struct CourtArchiveTarget {
  std::string target_dir;
  std::string target_kind;
  std::string display_label;
  bool has_bound_project_dir = false;
  bool operator==(const CourtArchiveTarget&) const = default;
};

// The case's three folders as its row holds them (each may be absent).
struct CaseRecordFolders {
  std::optional<std::string> source_dir;
  std::optional<std::string> filing_dir;
  std::optional<std::string> local_mirror_dir;
};

// Returns whether the session mode, trimmed, is "meeting" in any ASCII case;
// none and every other text is a court session.
bool is_meeting_session_mode(const std::optional<std::string>& session_mode);

// Returns whether a folder name serves hearings / meetings (trimmed; a name
// beginning with "." never does).
bool is_hearing_folder_name(std::string_view name);
bool is_meeting_folder_name(std::string_view name);

// Returns the case id with every character but ASCII letters, digits, "_"
// and "-" removed; "default" when nothing remains.
std::string record_case_folder_name(std::string_view case_id);

// Returns the court variant's folder, or the meeting variant's when the mode
// is a meeting. Never fails; missing or unreadable folders fall through.
CourtArchiveTarget resolve_session_record_dir(const std::optional<std::string>& session_mode, std::string_view case_id,
                                              const CaseRecordFolders& folders,
                                              const std::filesystem::path& vault_root);
// Returns the meeting variant's folder.
CourtArchiveTarget resolve_meeting_record_dir(std::string_view case_id, const CaseRecordFolders& folders,
                                              const std::filesystem::path& vault_root);

}  // namespace km::lib

template <>
struct km::args::RecordTraits<km::lib::CourtArchiveTarget> {
  static const RecordSpec<km::lib::CourtArchiveTarget>& spec() {
    using R = km::lib::CourtArchiveTarget;
    static const RecordSpec<R> s("CourtArchiveTarget", {
        field("target_dir", &R::target_dir),
        field("target_kind", &R::target_kind),
        field("display_label", &R::display_label),
        field("has_bound_project_dir", &R::has_bound_project_dir),
    });
    return s;
  }
};
