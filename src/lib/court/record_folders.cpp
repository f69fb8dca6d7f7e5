// The record folder rules: the name tests, the search order over the case's
// folders and the labels.
#include "lib/court/record_folders.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "util/text.h"
#include "util/unicode_case.h"

namespace km::lib {

namespace fs = std::filesystem;

namespace {

// The folder names that serve hearings or meetings as a whole, lower-cased.
constexpr std::array<std::string_view, 16> kHearingNames = {
    "庭审",     "hearing",  "hearings", "courtroom", "trial_notes", "trial notes", "庭审文件", "庭审材料",
    "庭审记录", "庭审笔录", "开庭文件", "开庭材料",  "开庭记录",    "期日記録",    "公判記録", "期日・審理"};
// A name has to equal an entry whole, after trimming and lower-casing, so Latin entries added here
// must be lower case. Separators are not unified, which is why "client_notes" and "client notes"
// are both listed.
constexpr std::array<std::string_view, 21> kMeetingNames = {
    "会谈",     "面談",     "meeting",  "meetings", "打合せ",   "interviews", "会谈文件",
    "会谈材料", "会谈记录", "会谈笔录", "谈话笔录", "谈话记录", "客户会谈",   "接待笔录",
    "接待记录", "访谈记录", "consultation", "client_notes", "client notes", "面談記録", "打合せ記録"};
// A short name holding one of these words serves too.
constexpr std::size_t kShortNameMaxChars = 24;

// The parts of one kind of record folder.
struct FolderKind {
  bool (*passes)(std::string_view name);
  // The preferred subfolder among several (tested on the name as listed).
  bool (*preferred)(std::string_view name);
  const char* kind;
  const char* label_pattern;  // "…（{}）"
  const char* bare_label;     // for a path without a final name
  const char* fallback_folder;
};

// Plain substring test, case-sensitive as it stands: Latin words are therefore tested against the
// lower-cased form, while Chinese and Japanese words can be tested against the trimmed one.
bool any_of(std::string_view s, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view p) { return text::contains(s, p); });
}

// The number must be followed by a separator: "09_庭审" and "09-hearing" count, while "09", "091 庭审"
// and "09庭审" do not. The size check comes first because the next line reads the character after
// the number.
bool numbered(std::string_view lower, std::string_view number) {
  if (!lower.starts_with(number) || lower.size() <= number.size()) return false;
  const char sep = lower[number.size()];
  return sep == '_' || sep == '-' || sep == ' ';
}

// T (trimmed) and L (its lower case); false when the name never passes.
bool name_forms(std::string_view name, std::string& t, std::string& l) {
  // Invalid bytes are dealt with before trimming, so the lower-casing and the character count work
  // on valid UTF-8.
  t = std::string(text::trim(text::to_valid_utf8(name)));
  if (t.empty() || t.starts_with('.')) return false;
  l = text::unicode_lower(t);
  return true;
}

// Looser than numbered(), since no separator is needed, but it is asked only about names that
// already passed. It sees the untrimmed name, so a leading space loses the preference though the
// folder still qualifies.
bool prefers_hearing(std::string_view name) { return name.starts_with("09"); }
// "01_客户" passes the meeting test but is not preferred, so a sibling named "01_会谈" wins over it.
bool prefers_meeting(std::string_view name) { return any_of(name, {"会谈", "笔录", "面談"}); }

// The values are positional and must follow the member order of FolderKind; several members share
// a type, so a swap would still compile.
const FolderKind kHearing{is_hearing_folder_name, prefers_hearing, kTargetHearingDir, "庭审目录（{}）", "庭审",
                          "court_records"};
const FolderKind kMeeting{is_meeting_folder_name, prefers_meeting, kTargetMeetingDir, "会谈目录（{}）", "会谈",
                          "meeting_records"};

// The folder's text without trailing separators (the root stays "/").
std::string folder_text(std::string_view trimmed) {
  // With a separator left at the end, filename() would be empty and the label would lose the
  // folder's name: "/cases/a//" becomes "/cases/a".
  std::string s(trimmed);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Puts the last path component into the pattern, so "/cases/a/09_庭审" is shown as "庭审目录（09_庭审）".
// The root "/" has no such component and gets the bare label.
std::string label(const char* pattern, const char* bare, const fs::path& dir) {
  const std::string name = text::to_valid_utf8(dir.filename().string());
  if (name.empty()) return bare;
  return fmt::format(fmt::runtime(pattern), name);
}

// The case's folders that exist now, as texts, each once per role.
struct Usable {
  std::optional<std::string> mirror, filing, project;
};

std::optional<std::string> usable(const std::optional<std::string>& dir) {
  if (!dir) return std::nullopt;
  const std::string_view t = text::trim(*dir);
  if (t.empty()) return std::nullopt;
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into "not usable" instead of an
  // exception. This test follows links, so a case folder may itself be a link, unlike the
  // subfolders below.
  if (!fs::is_directory(fs::path(std::string(t)), ec)) return std::nullopt;
  return folder_text(t);
}

// The subfolder of `dir` of this kind, if any.
std::optional<fs::path> find_subfolder(const std::string& dir, const FolderKind& kind) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(dir), ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> kept;
  // increment(ec) is used because ++ would throw on a read error. When a listing breaks off
  // midway, the entries gathered so far are still considered.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // Links (and what they point at) are never record folders. The entry's
    // own type from the listing answers both tests without a stat.
    if (it->is_symlink(sec) || sec || !it->is_directory(sec) || sec) continue;
    // The raw name is tested here; the name tests do their own trimming and repair.
    if (kind.passes(it->path().filename().string())) kept.push_back(it->path());
  }
  if (kept.empty()) return std::nullopt;
  // One parent: the names decide, byte order being code-point order.
  std::ranges::sort(kept, [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  // The first preferred name in sorted order wins over earlier ones that merely pass: of "03 庭审"
  // and "09_庭审", the second is taken.
  for (const auto& p : kept) {
    if (kind.preferred(text::to_valid_utf8(p.filename().string()))) return p;
  }
  return kept.front();
}

// Searches in two passes. A matching subfolder in any usable folder beats every bare case folder,
// so a "09_庭审" under the filing folder wins even when the mirror exists without one.
CourtArchiveTarget resolve(const FolderKind& kind, std::string_view case_id, const CaseRecordFolders& folders,
                           const fs::path& vault_root) {
  const Usable u{usable(folders.local_mirror_dir), usable(folders.filing_dir), usable(folders.source_dir)};
  for (const auto* dir : {&u.mirror, &u.filing, &u.project}) {
    if (!*dir) continue;
    if (auto sub = find_subfolder(**dir, kind)) {
      return CourtArchiveTarget{.target_dir = text::to_valid_utf8(sub->string()),
                                .target_kind = kind.kind,
                                .display_label = label(kind.label_pattern, kind.bare_label, *sub),
                                .has_bound_project_dir = true};
    }
  }
  // The order differs from the first pass: here the project folder comes before the filing folder.
  // With no mirror and no matching subfolder, records go to the project folder.
  for (const auto* dir : {&u.mirror, &u.project, &u.filing}) {
    if (!*dir) continue;
    return CourtArchiveTarget{.target_dir = text::to_valid_utf8(**dir),
                              .target_kind = kTargetProjectDir,
                              .display_label = label("项目根目录（{}）", "项目目录", fs::path(**dir)),
                              .has_bound_project_dir = true};
  }
  // The path is only composed, not created. The case id is filtered first, so separators or dots
  // in it cannot add path levels: "a/../b" becomes the single folder "ab".
  const fs::path fallback = vault_root / "out" / "vault" / kind.fallback_folder / record_case_folder_name(case_id);
  return CourtArchiveTarget{.target_dir = text::to_valid_utf8(fallback.string()),
                            .target_kind = kTargetVaultFallback,
                            .display_label = "本地卷宗暂存目录（未绑定项目文件夹）",
                            .has_bound_project_dir = false};
}

}  // namespace

bool is_meeting_session_mode(const std::optional<std::string>& session_mode) {
  return session_mode && text::ascii_lower(text::trim(*session_mode)) == "meeting";
}

bool is_hearing_folder_name(std::string_view name) {
  std::string t, l;
  if (!name_forms(name, t, l)) return false;
  // A numbered name has no length limit, so a long title after "09_" still passes as long as it
  // holds one of the words.
  if (numbered(l, "09") && (text::contains(t, "庭审") || text::contains(l, "hearing") || text::contains(t, "期日") ||
                            text::contains(t, "審理"))) {
    return true;
  }
  if (std::ranges::find(kHearingNames, std::string_view(l)) != kHearingNames.end()) return true;
  // The limit counts characters, not bytes, because one Chinese character takes three bytes in
  // UTF-8. Exactly 24 characters still pass.
  return text::scalar_count(t) <= kShortNameMaxChars && any_of(t, {"庭审", "开庭记录", "开庭文件"});
}

bool is_meeting_folder_name(std::string_view name) {
  std::string t, l;
  if (!name_forms(name, t, l)) return false;
  // Latin words are looked for in the lower-cased form, so "01_Client A" passes through "client".
  if (numbered(l, "01") && (any_of(t, {"会谈", "谈话", "接待", "委托", "客户"}) ||
                            any_of(l, {"client", "meeting", "consult"}) || any_of(t, {"面談", "打合"}))) {
    return true;
  }
  if (std::ranges::find(kMeetingNames, std::string_view(l)) != kMeetingNames.end()) return true;
  return text::scalar_count(t) <= kShortNameMaxChars && any_of(t, {"会谈", "谈话笔录", "接待笔录", "客户访谈"});
}

std::string record_case_folder_name(std::string_view case_id) {
  std::string out;
  for (char c : case_id) {
    // Explicit ASCII ranges keep the result independent of the locale. Every byte of a multi-byte
    // character falls outside them, so such characters vanish whole: "2024（民）12" gives "202412".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) out.push_back(c);
  }
  // An empty name would make the fallback path end at the folder shared by all cases.
  return out.empty() ? "default" : out;
}

CourtArchiveTarget resolve_session_record_dir(const std::optional<std::string>& session_mode, std::string_view case_id,
                                              const CaseRecordFolders& folders, const fs::path& vault_root) {
  if (is_meeting_session_mode(session_mode)) return resolve_meeting_record_dir(case_id, folders, vault_root);
  return resolve(kHearing, case_id, folders, vault_root);
}

CourtArchiveTarget resolve_meeting_record_dir(std::string_view case_id, const CaseRecordFolders& folders,
                                              const fs::path& vault_root) {
  return resolve(kMeeting, case_id, folders, vault_root);
}

}  // namespace km::lib
