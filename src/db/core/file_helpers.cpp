// File naming, the safe copy and relative path texts.
#include "db/core/file_helpers.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace km::db {

namespace {

bool is_replaced(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// At most the first 20 characters of a file name, for temporary names that
// must stay within the system's name limit whatever the name's length.
std::string short_temp_stem(const std::string& name) {
  return text::is_valid_utf8(name) ? text::first_scalars(name, 20) : std::string("file");
}

// Byte copy of an open source into a new file at `target`; an exclusive copy
// fails when anything (a link included) stands there already.
Result<void> byte_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                       bool exclusive = false) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(files::errno_text(errno));
  const int mode = exclusive ? (O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC)
                             : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  const int out = ::open(target.c_str(), mode, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return fail(files::errno_text(err));
  }
  std::string buf(65536, '\0');
  Result<void> result;
  while (result) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(files::errno_text(errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        result = fail(files::errno_text(errno));
        break;
      }
      done += w;
    }
  }
  if (result && ::fsync(out) != 0) result = fail(files::errno_text(errno));
  if (::close(out) != 0 && result) result = fail(files::errno_text(errno));
  ::close(in);
  // An exclusive copy made the file itself, so a half-written one goes.
  if (!result && exclusive) ::unlink(target.c_str());
  return result;
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string mapped;
  mapped.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t from = i;
    const auto c = text::decode_scalar(name, i);
    if (!c) {  // not UTF-8: keep the byte as it is
      mapped.push_back(name[from]);
    } else if (is_replaced(*c)) {
      mapped.push_back('_');
    } else {
      mapped.append(name.substr(from, i - from));
    }
  }
  const auto trimmed = text::trim(mapped);
  return trimmed.empty() ? std::string(kFallbackFileName) : std::string(trimmed);
}

std::string temp_name_stem(const std::string& name) { return short_temp_stem(name); }

Result<void> copy_into_new_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  return byte_copy(source, target, true);
}

Result<void> copy_file_with_fallback(const std::filesystem::path& source, const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  // Hidden temporary name in the target's own folder, so the rename is atomic.
  const fs::path temp = target.parent_path() / ("." + short_temp_stem(target.filename().string()) + ".km-part-" +
                                                crypto::random_uuid_hex().substr(0, 12));
  std::error_code ec;
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(temp, ec);
    if (auto r = byte_copy(source, temp); !r) {
      std::error_code ignore;
      fs::remove(temp, ignore);
      return r;
    }
  }
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(temp, ignore);
    return fail(ec.message());
  }
  return {};
}

std::vector<std::string> collect_path_component_texts(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (part.empty()) continue;  // a trailing separator
    out.push_back(text::to_valid_utf8(part.string()));
  }
  return out;
}

std::optional<std::string> relative_path_under_root(const std::filesystem::path& path,
                                                    const std::filesystem::path& canonical_root) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  auto it = canonical.begin();
  for (const auto& root_part : canonical_root) {
    if (root_part.empty()) continue;
    if (it == canonical.end() || *it != root_part) return std::nullopt;
    ++it;
  }
  std::filesystem::path rest;
  for (; it != canonical.end(); ++it) rest /= *it;
  const auto parts = collect_path_component_texts(rest);
  if (parts.empty()) return std::nullopt;
  std::string joined;
  for (const auto& p : parts) {
    if (!joined.empty()) joined += "/";
    joined += p;
  }
  return joined;
}

}  // namespace km::db
