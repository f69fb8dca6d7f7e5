// Session record files: names, the transcript write, the draft deletion
// and the opener.
#include "lib/court/record_files.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace km::lib {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStemMaxChars = 72;
// A file name holds 255 bytes. The longest name made from a stem adds
// "_999.docx" and, while the document is written, the hidden temporary
// ".<name>.<8 hex>.part" around it; the stem gets what remains.
constexpr std::size_t kLongestSuffixBytes = sizeof("_999.docx") - 1 + sizeof("..0123abcd.part") - 1;
constexpr std::size_t kStemMaxBytes = 255 - kLongestSuffixBytes;
// "_2" … "_999": the numbered names tried after the plain one.
constexpr int kLastNumber = 999;
// How long the opener is waited for; one still running has started the
// application (some openers wait for it), so it is left to end by itself.
constexpr std::chrono::milliseconds kOpenerWait{10'000};

bool replaced_in_stem(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

bool trimmed_from_stem(char c) { return c == ' ' || c == '.' || c == '_'; }

// The components of a path, "." and the empty tail of "a/" left out.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool has_parent_step(const fs::path& p) {
  for (const auto& c : p) {
    if (c == "..") return true;
  }
  return false;
}

bool directly_in(const fs::path& file, const std::string& dir) {
  return !file.filename().empty() && components(file.parent_path()) == components(fs::path(dir));
}

fs::file_type entry_type(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type();
}

bool nothing_there(const fs::path& p) { return entry_type(p) == fs::file_type::not_found; }

Result<void> create_record_dir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(fs::path(dir), ec);
  if (ec) return failf("创建归档目录失败 ({}): {}", dir, ec.message());
  return {};
}

Result<fs::path> free_name(const std::string& dir, std::string_view stem, std::string_view extension) {
  const std::string clean = sanitize_record_stem(stem);
  while (extension.starts_with('.')) extension.remove_prefix(1);
  const fs::path folder(dir);
  for (int n = 1; n <= kLastNumber; ++n) {
    const std::string name =
        (n == 1 ? clean : fmt::format("{}_{}", clean, n)) + (extension.empty() ? "" : "." + std::string(extension));
    const fs::path candidate = folder / name;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    // Only "nothing there" frees a name; any other answer (a name too long,
    // a folder we may not read) would be the same for every number.
    if (errno != ENOENT) {
      return failf("检查归档文件名失败 ({}): {}", text::to_valid_utf8(candidate.string()), files::errno_text(errno));
    }
    return candidate;
  }
  return failf("归档目录中没有可用的文件名 ({}): {}", dir, clean);
}

// Whether a name is one this writer gives a transcript.
bool transcript_name(std::string_view name) {
  return name.starts_with(kHearingTranscriptPrefix) || name.starts_with(kMeetingTranscriptPrefix) ||
         name.starts_with(kDefaultRecordStem);
}

// The transcripts this run wrote. A file there that is named like a
// transcript may still be the lawyer's own ("庭审记录_…（律师手记）.md"): only
// one written here is ever rewritten in place.
class WrittenTranscripts {
 public:
  bool contains(const fs::path& p) {
    std::lock_guard lock(mu_);
    return paths_.contains(p.lexically_normal().string());
  }
  void add(const fs::path& p) {
    std::lock_guard lock(mu_);
    paths_.insert(p.lexically_normal().string());
  }

 private:
  std::mutex mu_;
  std::set<std::string> paths_;
};

WrittenTranscripts& written_transcripts() {
  static WrittenTranscripts written;
  return written;
}

// The existing path when a save may write to it, else none.
std::optional<fs::path> reusable_path(const std::optional<std::string>& existing, const std::string& dir) {
  if (!existing) return std::nullopt;
  const std::string_view t = text::trim(*existing);
  if (t.empty()) return std::nullopt;
  const fs::path p{std::string(t)};
  if (has_parent_step(p) || !directly_in(p, dir) || p.extension() != ".md") return std::nullopt;
  // Only a transcript of ours is rewritten: the lawyer's own notes in the
  // same folder, a link or a folder of that name never are.
  if (!transcript_name(p.filename().string())) return std::nullopt;
  const auto type = entry_type(p);
  if (type == fs::file_type::not_found) return p;
  if (type != fs::file_type::regular || !written_transcripts().contains(p)) return std::nullopt;
  return p;
}

// Creates `path` (nothing may be there, not even a link) with `content`;
// what a failed write left is removed again.
Result<void> write_new_file(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(files::errno_text(errno));
  auto undo = [&](int err) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(files::errno_text(err));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return undo(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return undo(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail(files::errno_text(err));
  }
  return {};
}

bool draft_name(std::string_view name) {
  if (!text::is_valid_utf8(name)) return false;
  if (name.starts_with(kHearingTranscriptPrefix) || name.starts_with(kMeetingTranscriptPrefix)) {
    return name.ends_with(".md");
  }
  return name.starts_with(kMeetingRecordingPrefix) && (name.ends_with(".mp3") || name.ends_with(".wav"));
}

}  // namespace

std::string sanitize_record_stem(std::string_view stem) {
  const std::string_view t = text::trim(stem);
  std::string replaced;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t start = pos;
    auto c = text::decode_scalar(t, pos);
    if (!c) {
      // A byte that is no character is no safe name either.
      replaced.push_back('_');
      pos = start + 1;
      continue;
    }
    if (replaced_in_stem(*c)) {
      replaced.push_back('_');
    } else {
      replaced.append(t.substr(start, pos - start));
    }
  }
  std::size_t b = 0, e = replaced.size();
  while (b < e && trimmed_from_stem(replaced[b])) ++b;
  while (e > b && trimmed_from_stem(replaced[e - 1])) --e;
  if (b == e) return std::string(kDefaultRecordStem);
  std::string out = text::first_scalars(std::string_view(replaced).substr(b, e - b), kStemMaxChars);
  if (out.size() > kStemMaxBytes) {
    // Cut on a character boundary: never inside a character's bytes.
    std::size_t cut = kStemMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    while (!out.empty() && trimmed_from_stem(out.back())) out.pop_back();
  }
  return out;
}

Result<fs::path> unique_record_path(const CourtArchiveTarget& target, std::string_view stem,
                                    std::string_view extension) {
  if (auto made = create_record_dir(target.target_dir); !made) return std::unexpected(made.error());
  return free_name(target.target_dir, stem, extension);
}

std::string transcript_temp_name() {
  return std::string(kTranscriptTempPrefix) + crypto::random_uuid_text() + ".tmp";
}

Result<CourtTranscriptSaved> write_session_transcript(const CourtArchiveTarget& target, std::string_view stem,
                                                      std::string_view markdown,
                                                      const std::optional<std::string>& existing_path,
                                                      const TempNamer& temp_name) {
  const std::string& dir = target.target_dir;
  if (auto made = create_record_dir(dir); !made) return std::unexpected(made.error());
  fs::path final_path;
  if (auto reused = reusable_path(existing_path, dir)) {
    final_path = *reused;
  } else {
    auto fresh = free_name(dir, stem, "md");
    if (!fresh) return std::unexpected(fresh.error());
    final_path = *fresh;
  }
  const std::string shown = text::to_valid_utf8(final_path.string());

  // The temporary file is removed on every failure, so nothing partial
  // stays behind under either name.
  auto written = files::write_atomic_via(fs::path(dir) / temp_name(), final_path, markdown, 0644);
  if (!written) {
    // The text written directly is the last resort, and only where no file
    // is yet: over an earlier save it would truncate the transcript so far.
    if (!nothing_there(final_path)) return failf("写入庭审归档记录失败 ({}): {}", shown, written.error().text);
    if (auto direct = write_new_file(final_path, markdown); !direct) {
      return failf("写入庭审归档记录失败 ({}): {}", shown, direct.error().text);
    }
  }
  written_transcripts().add(final_path);
  return CourtTranscriptSaved{.saved_path = shown,
                              .target_dir = dir,
                              .target_kind = target.target_kind,
                              .bytes_written = markdown.size()};
}

Result<bool> delete_session_draft(const std::string& target_dir, const std::string& path) {
  const std::string_view t = text::trim(path);
  if (t.empty()) return false;
  const fs::path p{std::string(t)};
  if (has_parent_step(p) || !directly_in(p, target_dir) || !draft_name(p.filename().string())) {
    return fail(kDraftRefusal);
  }
  std::error_code ec;
  // Links followed for the test only: a link to a draft loses the link.
  if (!fs::is_regular_file(p, ec)) return false;
  if (!fs::remove(p, ec) || ec) {
    if (!ec) return false;
    return failf("清理本次会话草稿失败 ({}): {}", std::string(t), ec.message());
  }
  return true;
}

Result<void> open_with_default_app(const fs::path& opener, const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return failf("目标文件不存在: {}", path);
  }
  std::error_code ec;
  const fs::path file = fs::canonical(path, ec);
  if (ec) return failf("目标文件不存在: {}", path);
  platform::Command cmd;
  cmd.program = opener;
  // An absolute path begins with "/", so it never reads as an option.
  cmd.args = {file.string()};
  cmd.stdin_mode = platform::Stdio::kNull;
  cmd.stdout_mode = platform::Stdio::kNull;
  cmd.stderr_mode = platform::Stdio::kNull;
  auto child = platform::spawn(cmd);
  if (!child) return failf("调用 Windows 默认程序打开 Word 文档失败: {}", child.error().text);
  auto ended = (*child)->wait_for(kOpenerWait);
  if (!ended) return failf("调用 Windows 默认程序打开 Word 文档失败: {}", ended.error().text);
  if (ended->has_value() && !(*ended)->success()) return fail("系统未能启动默认 Word / WPS 程序");
  return {};
}

}  // namespace km::lib
