// The one guarded rewrite of a client file and the JSON and Codex edits
// built on it.
#include "mcp/clients/config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "mcp/clients/client_locations.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace km::mcp {

namespace fs = std::filesystem;

namespace {

// A new client file is the user's alone; an existing one keeps its mode.
constexpr unsigned kNewFileMode = 0600;
// Links followed at most this many times (the kernel's own limit).
constexpr int kMaxLinkHops = 40;
// How often a file that changed under a rewrite is read again before the
// rewrite gives up.
constexpr int kRewriteAttempts = 2;

// Every rewrite of a client file in this process, whichever command or the
// start-up repair runs it.
std::mutex& rewrite_mutex() {
  static std::mutex m;
  return m;
}

// What a file looked like when it was read: a later look that differs means
// another program wrote, replaced, created or removed it.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  mode_t mode = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st) {
  return {.exists = true,
          .dev = st.st_dev,
          .ino = st.st_ino,
          .size = st.st_size,
          .mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec,
          .ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000LL + st.st_ctim.tv_nsec,
          .mode = st.st_mode};
}

// Returns the identity of `path` now; fails with the system's text when its
// metadata cannot be read for another reason than its absence.
Result<FileIdentity> look_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return identity_of(st);
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return FileIdentity{};
  return fail(files::errno_text(err));
}

// Returns the identity of `path` itself, a link as the link.
Result<FileIdentity> look_at_link(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return identity_of(st);
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return FileIdentity{};
  return fail(files::errno_text(err));
}

struct ReadFile {
  std::string text;
  FileIdentity identity;
};

// Reads the file and the identity of the very handle it was read from.
Result<ReadFile> read_with_identity(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(files::errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(files::errno_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("不是常规文件");
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes) {
    ::close(fd);
    return fail("文件过大");
  }
  ReadFile out;
  out.identity = identity_of(st);
  out.text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(files::errno_text(err));
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
    if (out.text.size() > kMaxConfigBytes) {
      ::close(fd);
      return fail("文件过大");
    }
  }
  ::close(fd);
  if (!text::is_valid_utf8(out.text)) return fail("文件不是有效的 UTF-8 文本");
  return out;
}

// A temporary file beside the target holding the new text, removed unless
// it was renamed into place.
class TempFile {
 public:
  explicit TempFile(const fs::path& target)
      : path_(target.parent_path() / (target.filename().string() + ".tmp-" + crypto::random_uuid_hex().substr(0, 8))) {}
  ~TempFile() {
    if (!renamed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Result<void> write(std::string_view content, unsigned mode) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(files::errno_text(errno));
    auto broken = [&](int err) {
      ::close(fd);
      return fail(files::errno_text(err));
    };
    // The umask must not narrow, nor the creation widen, the file's mode.
    if (::fchmod(fd, mode) != 0) return broken(errno);
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return broken(errno);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return broken(errno);
    if (::close(fd) != 0) return fail(files::errno_text(errno));
    return {};
  }

  Result<void> rename_to(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(files::errno_text(errno));
    renamed_ = true;
    const fs::path folder = target.parent_path();
    const int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return {};
  }

 private:
  fs::path path_;
  bool renamed_ = false;
};

// Returns whether the user may write the existing file at `path`. Replacing
// it by a rename needs only the folder's permission, so a file its owner made
// read-only is refused here rather than silently replaced; root passes
// access() for anything, hence the owner's own write bit decides for the
// files this process owns.
bool owner_may_write(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;  // gone meanwhile: the identity check notices
  if (st.st_uid == ::geteuid()) return (st.st_mode & S_IWUSR) != 0;
  return ::access(path.c_str(), W_OK) == 0;
}

// The texts one kind of rewrite fails with; each holds one "{}".
struct RewriteTexts {
  std::string_view read_failure;
  std::string_view write_failure;
};

// What a rewrite makes of the file's current text (none: the file is
// missing): the new text, none to leave the file as it is, or a failure
// that aborts with the file untouched.
using Edit = std::function<Result<std::optional<std::string>>(const std::optional<std::string>& current)>;

std::string with_detail(std::string_view pattern, std::string_view detail) {
  return fmt::format(fmt::runtime(pattern), detail);
}

// Reads, backs up, edits and replaces the file at `path` under the
// process-wide lock.
Result<void> rewrite_config_file(const fs::path& path, const RewriteTexts& texts, const Edit& edit,
                                 const BeforeReplace& before_replace) {
  std::lock_guard lock(rewrite_mutex());
  for (int attempt = 0; attempt < kRewriteAttempts; ++attempt) {
    // A linked file (a dotfile manager's) is written where it lives, so the
    // link stays a link; the link is looked at too, since another program
    // may point it elsewhere while the new text is written.
    auto link_seen = look_at_link(path);
    if (!link_seen) return fail(with_detail(texts.read_failure, link_seen.error().text));
    const fs::path target = resolve_final_link(path);
    auto seen = look_at(target);
    if (!seen) return fail(with_detail(texts.read_failure, seen.error().text));
    std::optional<std::string> current;
    FileIdentity identity = *seen;
    if (identity.exists) {
      if (!owner_may_write(target)) return fail(with_detail(texts.write_failure, "文件为只读"));
      auto read = read_with_identity(target);
      if (!read) return fail(with_detail(texts.read_failure, read.error().text));
      identity = read->identity;
      current = std::move(read->text);
      // The backup holds exactly what was read, with the file's mode; a
      // failed backup does not stop the change.
      fs::path backup = path;
      backup += ".bak";
      (void)files::write_atomic(backup, *current, identity.mode & 07777);
    }
    auto next = edit(current);
    if (!next) return std::unexpected(next.error());
    if (!*next) return {};
    const unsigned mode = identity.exists ? (identity.mode & 07777) : kNewFileMode;
    TempFile temp(target);
    if (auto written = temp.write(**next, mode); !written) {
      return fail(with_detail(texts.write_failure, written.error().text));
    }
    if (before_replace) before_replace(attempt);
    auto now = look_at(target);
    if (!now) return fail(with_detail(texts.write_failure, now.error().text));
    if (*now != identity) continue;  // another program wrote meanwhile: read it again
    auto link_now = look_at_link(path);
    if (!link_now) return fail(with_detail(texts.write_failure, link_now.error().text));
    if (*link_now != *link_seen || resolve_final_link(path) != target) continue;  // relinked meanwhile
    if (auto renamed = temp.rename_to(target); !renamed) {
      return fail(with_detail(texts.write_failure, renamed.error().text));
    }
    return {};
  }
  return fail(with_detail(texts.write_failure, kChangedDuringWriteText));
}

// Creates the folder that holds `path` with its missing ancestors.
Result<void> make_parent(const fs::path& path, std::string_view failure) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  if (auto made = files::create_private_dirs(parent); !made) return fail(with_detail(failure, made.error().text));
  return {};
}

// Builds the value of a client file in one pass over its text and notes the
// first thing writing that value back would silently change: an integer
// beyond the 64-bit ranges (it would come back as a rounded float), a number
// too large for a double (it would come back as null), or a member name
// repeated in one object (its first value would be lost; the object being
// built already holds the name, so no other record of names is kept). The
// nesting is counted as it opens, so nothing deeper than the limit is built.
class FaithfulBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json root;
  std::string lossy;        // the first such thing, in the order of the text
  std::string syntax_error;  // the parser's own text
  bool too_deep = false;

  bool null() { return place(nullptr); }
  bool boolean(bool value) { return place(value); }
  bool number_integer(number_integer_t value) { return place(value); }
  bool number_unsigned(number_unsigned_t value) { return place(value); }
  bool number_float(number_float_t value, const string_t& literal) {
    if (lossy.empty()) {
      if (literal.find_first_of(".eE") == string_t::npos) {
        lossy = fmt::format("整数 {} 超出 64 位整数范围", literal);
      } else if (value == std::numeric_limits<number_float_t>::infinity() ||
                 value == -std::numeric_limits<number_float_t>::infinity()) {
        lossy = fmt::format("数值 {} 超出可表示范围", literal);
      }
    }
    return place(value);
  }
  bool string(string_t& value) { return place(std::move(value)); }
  bool binary(binary_t& value) { return place(Json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& name) {
    auto [it, added] = open_.back()->get_ref<Json::object_t&>().try_emplace(std::move(name));
    if (!added && lossy.empty()) lossy = fmt::format("同一对象中的键 \"{}\" 重复出现", it->first);
    member_ = &it->second;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax_error = e.what();
    return false;
  }

 private:
  // Puts `value` where the text has it: the root, the next element of the
  // open array, or the member whose name came last.
  Json* put(Json&& value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    if (open_.back()->is_array()) {
      auto& elements = open_.back()->get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool place(Json&& value) {
    put(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    if (open_.size() >= kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    open_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<Json*> open_;  // the arrays and objects not yet closed, outermost first
  Json* member_ = nullptr;
};

// Parses a client file, failing with the reason when the text does not parse
// or holds something a rewrite would not give back as it was. The reasons
// rank as parse_json's do: a text nested too deep anywhere (its brackets
// counted outside strings, even past a syntax error), then the parser's
// error, then the first lossy spot.
Result<Json> parse_faithfully(std::string_view text) {
  // The JSON grammar has no byte-order mark (parse_json refuses one too).
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  FaithfulBuilder built;
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &built);
  if (built.too_deep || (!parsed && json_nesting_exceeds(text))) return fail(json_too_deep_text());
  if (!parsed) return fail(built.syntax_error);
  if (!built.lossy.empty()) return fail(built.lossy);
  return std::move(built.root);
}

// The pretty form every JSON client file is written in: two spaces, sorted
// keys, one final line feed.
std::string json_file_text(const Json& doc) { return dump_pretty(doc) + "\n"; }

// A line of the Codex file and whether it ended with a line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

bool is_own_header(std::string_view trimmed) {
  const std::string own = fmt::format("[mcp_servers.{}]", kServerKey);
  return trimmed == own || trimmed.starts_with(fmt::format("[mcp_servers.{}.", kServerKey)) ||
         trimmed.starts_with(fmt::format("[mcp_servers.\"{}\"", kServerKey));
}

// Returns whether `text` begins with `name` followed by the end of a bare
// key or header name (a dot, a closing bracket, white space, "=" or "#").
bool begins_with_name(std::string_view text, std::string_view name, std::string_view enders) {
  if (!text.starts_with(name)) return false;
  return text.size() == name.size() || enders.find(text[name.size()]) != std::string_view::npos;
}

// Returns the first line the line filter kept that still defines the
// program's table: a header it does not recognise (one with a comment after
// it, or white space inside the brackets), or a dotted key under
// [mcp_servers] or at the top. Appending the new table after such a line
// would define the table twice and leave a file Codex cannot read.
std::optional<std::string> leftover_server_line(std::string_view kept) {
  const std::string header = fmt::format("[mcp_servers.{}", kServerKey);
  const std::string quoted_header = fmt::format("[mcp_servers.\"{}\"", kServerKey);
  const std::string top_key = fmt::format("mcp_servers.{}", kServerKey);
  const std::string quoted_top_key = fmt::format("mcp_servers.\"{}\"", kServerKey);
  const std::string quoted_key = fmt::format("\"{}\"", kServerKey);
  bool top = true;
  bool in_servers = false;
  for (const std::string_view line : split_lines(kept)) {
    const std::string_view t = text::trim(line);
    if (t.empty() || t.starts_with('#')) continue;
    if (t.starts_with('[')) {
      top = false;
      in_servers = !t.starts_with("[[") && begins_with_name(t, "[mcp_servers]", " \t#");
      if (!t.starts_with("[[") && (begins_with_name(t, header, "]. \t") || t.starts_with(quoted_header))) {
        return std::string(t);
      }
      continue;
    }
    const bool defines = in_servers ? begins_with_name(t, kServerKey, ". \t=") || t.starts_with(quoted_key)
                         : top      ? begins_with_name(t, top_key, ". \t=") || t.starts_with(quoted_top_key)
                                    : false;
    if (defines) return std::string(t);
  }
  return std::nullopt;
}

// Filters the Codex file's text, or fails when what is kept would still hold
// the program's table.
Result<std::string> filter_codex_text(std::string_view text) {
  std::string kept = filter_codex_lines(text);
  if (auto line = leftover_server_line(kept)) return failf(kCodexLeftoverText, *line);
  return kept;
}

std::string_view strip_final_line_feeds(std::string_view s) {
  while (s.ends_with('\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> read_config_text(const fs::path& path) {
  auto read = read_with_identity(path);
  if (!read) return std::unexpected(read.error());
  return std::move(read->text);
}

fs::path resolve_final_link(const fs::path& path) {
  fs::path p = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) return p;
    fs::path to = fs::read_symlink(p, ec);
    if (ec) return p;
    // Not normalised: ".." after a linked folder is the kernel's to resolve.
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return p;
}

Result<void> merge_json_entry(const fs::path& path, const Json& entry, const BeforeReplace& before_replace) {
  if (auto made = make_parent(path, "创建配置目录失败: {}"); !made) return made;
  const RewriteTexts texts{"读取原配置失败: {}", "写入配置文件失败: {}"};
  return rewrite_config_file(
      path, texts,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        Json doc = Json::object();
        if (current && !text::trim(*current).empty()) {
          auto parsed = parse_faithfully(*current);
          if (!parsed) return failf("原 JSON 配置文件语法有误，已中止写入以免覆盖: {}", parsed.error().text);
          if (!parsed->is_object()) return fail("原配置文件根节点不是 JSON 对象，已中止写入");
          doc = std::move(*parsed);
        }
        auto servers = doc.find("mcpServers");
        if (servers == doc.end()) {
          doc["mcpServers"] = Json::object();
        } else if (!servers->is_object()) {
          return fail("原配置中 mcpServers 字段不是对象，已中止写入");
        }
        doc["mcpServers"][std::string(kServerKey)] = entry;
        return json_file_text(doc);
      },
      before_replace);
}

Result<void> remove_json_entry(const fs::path& path, const BeforeReplace& before_replace) {
  const RewriteTexts texts{"读取配置失败: {}", "写入配置失败: {}"};
  return rewrite_config_file(
      path, texts,
      [](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        if (!current) return std::optional<std::string>();
        auto doc = parse_faithfully(*current);
        if (!doc) return failf("原 JSON 配置解析失败: {}", doc.error().text);
        if (doc->is_object()) {
          auto servers = doc->find("mcpServers");
          if (servers != doc->end() && servers->is_object()) servers->erase(std::string(kServerKey));
        }
        return json_file_text(*doc);
      },
      before_replace);
}

std::string filter_codex_lines(std::string_view text) {
  std::string out;
  bool skipping = false;
  bool first = true;
  for (const std::string_view line : split_lines(text)) {
    const std::string_view trimmed = text::trim(line);
    if (!trimmed.empty() && trimmed.starts_with('[')) {
      if (trimmed.ends_with(']')) {
        skipping = is_own_header(trimmed);
      } else if (skipping) {
        // Another table's header with a comment after it ends the skipped
        // table too, or that table would be deleted with ours.
        const std::size_t close = trimmed.rfind(']');
        if (close != std::string_view::npos && text::trim(trimmed.substr(close + 1)).starts_with('#') &&
            !is_own_header(trimmed.substr(0, close + 1))) {
          skipping = false;
        }
      }
    }
    if (skipping) continue;
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return out;
}

bool codex_has_server_table(const fs::path& path) {
  auto text = read_config_text(path);
  if (!text) return false;
  const std::string own = fmt::format("[mcp_servers.{}]", kServerKey);
  for (const std::string_view line : split_lines(*text)) {
    if (text::trim(line) == own) return true;
  }
  return false;
}

Result<void> write_codex_table(const fs::path& path, std::string_view table, const BeforeReplace& before_replace) {
  if (auto made = make_parent(path, "创建 .codex 目录失败: {}"); !made) return made;
  const RewriteTexts texts{"读取 config.toml 失败: {}", "写入 ~/.codex/config.toml 失败: {}"};
  return rewrite_config_file(
      path, texts,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        auto kept = filter_codex_text(current.value_or(std::string()));
        if (!kept) return std::unexpected(kept.error());
        std::string out(strip_final_line_feeds(*kept));
        if (!out.empty()) out += "\n\n";
        out += table;
        return out;
      },
      before_replace);
}

Result<void> remove_codex_table(const fs::path& path, const BeforeReplace& before_replace) {
  const RewriteTexts texts{"读取 config.toml 失败: {}", "写入 config.toml 失败: {}"};
  return rewrite_config_file(
      path, texts,
      [](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        if (!current) return std::optional<std::string>();
        auto kept = filter_codex_text(*current);
        if (!kept) return std::unexpected(kept.error());
        std::string out(strip_final_line_feeds(*kept));
        if (!out.empty()) out += "\n";
        return out;
      },
      before_replace);
}

}  // namespace km::mcp
