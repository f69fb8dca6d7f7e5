// The vault confinement and the page image read. Existence is judged before
// containment, so a path that leads out of the vault and names nothing reads
// as a missing file, never as a probe of what lies outside.
#include "db/documents/vault_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "db/cases/folder_rules.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace km::db {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The confined image with the canonical root it was checked against.
struct ConfinedImage {
  fs::path root;
  fs::path path;
};

// An absolute page image is shown only when it lies in the database's own
// run folder (a database kept outside the vault writes its page images
// there and stores their absolute path); anything else absolute is refused
// with the same text as ever, whether or not it exists.
Result<ConfinedImage> confine_run_image(const std::optional<fs::path>& runs_root, std::string_view rel) {
  if (!runs_root || !fs::path(std::string(rel)).is_absolute()) return fail("拒绝访问绝对路径图像");
  std::error_code ec;
  fs::path canonical_runs = fs::canonical(*runs_root, ec);
  if (ec) return fail("拒绝访问绝对路径图像");
  const fs::path given = fs::path(std::string(rel)).lexically_normal();
  if (!files::path_within(given, canonical_runs) && !files::path_within(given, runs_root->lexically_normal())) {
    return fail("拒绝访问绝对路径图像");
  }
  struct stat st {};
  if (::stat(given.c_str(), &st) != 0) return failf("原件扫描图不存在: {}", rel);
  fs::path resolved = fs::canonical(given, ec);
  if (ec) return failf("原件扫描图不存在: {}", rel);
  if (!files::path_within(resolved, canonical_runs)) return fail("安全拦截：拒绝越界访问卷宗目录外文件");
  return ConfinedImage{std::move(canonical_runs), std::move(resolved)};
}

Result<ConfinedImage> confine_image(const fs::path& root, std::string_view rel,
                                    const std::optional<fs::path>& runs_root) {
  if (image_path_is_rooted(rel)) return confine_run_image(runs_root, rel);
  auto confined = confine_to_root(root, rel);
  if (!confined) {
    switch (confined.error().refusal) {
      case ConfineRefusal::kRootUnresolved:
        return failf("无法定位卷宗根目录: {}", confined.error().detail);
      case ConfineRefusal::kMissing:
      case ConfineRefusal::kUnresolved:
        return failf("原件扫描图不存在: {}", rel);
      case ConfineRefusal::kOutside:
        return fail("安全拦截：拒绝越界访问卷宗目录外文件");
    }
  }
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return failf("无法定位卷宗根目录: {}", ec.message());
  return ConfinedImage{std::move(canonical_root), std::move(*confined)};
}

// Returns the bytes of the regular file `image` inside `root`. The last
// component is opened without following a link and the opened file's own
// path is checked against the root again, so nothing swapped in after the
// confinement (a link in a folder's place, a pipe in the file's) is read.
Result<std::string> read_confined_image(const ConfinedImage& image) {
  const int fd = ::open(image.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failf("读取图像失败: {}", files::errno_text(errno));
  auto done = [fd](Result<std::string> r) {
    ::close(fd);
    return r;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return done(failf("读取图像失败: {}", files::errno_text(errno)));
  if (S_ISDIR(st.st_mode)) return done(failf("读取图像失败: {}", files::errno_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) return done(fail("读取图像失败: 不是常规文件"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPageImageBytes) return done(fail(std::string(kPageImageTooLargeText)));

  std::array<char, 64> link_name{};
  std::snprintf(link_name.data(), link_name.size(), "/proc/self/fd/%d", fd);
  std::error_code ec;
  const fs::path opened = fs::read_symlink(link_name.data(), ec);
  if (ec) return done(failf("读取图像失败: {}", ec.message()));
  if (!files::path_within(opened, image.root)) return done(fail("安全拦截：拒绝越界访问卷宗目录外文件"));

  // Read into a text of the reported size without zeroing it first; a file
  // that grew meanwhile is read on to its end.
  std::string bytes;
  std::size_t got = 0;
  int read_errno = 0;
  // The size asked for, not the one handed in: GCC 12's library hands the
  // operation the grown capacity when the text is reallocated.
  const auto n = static_cast<std::size_t>(st.st_size);
  bytes.resize_and_overwrite(n, [&](char* p, std::size_t) {
    while (got < n) {
      const ssize_t r = ::read(fd, p + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) read_errno = errno;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  });
  while (read_errno == 0 && got == bytes.size()) {
    if (got > kMaxPageImageBytes) return done(fail(std::string(kPageImageTooLargeText)));  // grew past the bound meanwhile
    char more[64 * 1024];
    const ssize_t r = ::read(fd, more, sizeof more);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) read_errno = errno;
    if (r <= 0) break;
    bytes.append(more, static_cast<std::size_t>(r));
    got = bytes.size();
  }
  if (read_errno != 0) return done(failf("读取图像失败: {}", files::errno_text(read_errno)));
  return done(std::move(bytes));
}

}  // namespace

std::expected<fs::path, ConfineError> confine_to_root(const fs::path& root, std::string_view rel) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(ConfineError{ConfineRefusal::kRootUnresolved, ec.message()});

  const fs::path joined = canonical_root / fs::path(text::replace_all(rel, "\\", "/"));
  struct stat st {};
  if (::stat(joined.c_str(), &st) != 0) return std::unexpected(ConfineError{ConfineRefusal::kMissing, {}});
  fs::path resolved = fs::canonical(joined, ec);
  if (ec) return std::unexpected(ConfineError{ConfineRefusal::kUnresolved, ec.message()});
  if (!files::path_within(resolved, canonical_root)) return std::unexpected(ConfineError{ConfineRefusal::kOutside, {}});
  return resolved;
}

bool image_path_is_rooted(std::string_view rel) {
  if (!rel.empty() && is_separator(rel[0])) return true;  // "/x", "\x", and so "//server" and "\\?\"
  return rel.size() >= 3 && std::isalpha(static_cast<unsigned char>(rel[0])) != 0 && rel[1] == ':' &&
         is_separator(rel[2]);
}

Result<fs::path> resolve_vault_image_path(const fs::path& root, std::string_view rel,
                                          const std::optional<fs::path>& runs_root) {
  auto image = confine_image(root, rel, runs_root);
  if (!image) return std::unexpected(image.error());
  return std::move(image->path);
}

std::optional<std::string_view> page_image_media_type(std::string_view lower_extension) {
  if (lower_extension == "png") return "image/png";
  if (lower_extension == "jpg" || lower_extension == "jpeg") return "image/jpeg";
  if (lower_extension == "webp") return "image/webp";
  return std::nullopt;
}

std::string page_image_extension(const fs::path& path) {
  // The final component of a canonical path; "/" (the root itself) has none.
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return {};
  return text::ascii_lower(ext);
}

Result<std::string> page_image_data_url(const fs::path& root, std::string_view rel,
                                        const std::optional<fs::path>& runs_root) {
  auto image = confine_image(root, rel, runs_root);
  if (!image) return std::unexpected(image.error());
  const std::string ext = page_image_extension(image->path);
  const auto media_type = page_image_media_type(ext);
  if (!media_type) return failf("不支持的图像格式: .{}", ext);
  auto bytes = read_confined_image(*image);
  if (!bytes) return std::unexpected(bytes.error());

  std::string url;
  url.reserve(5 + media_type->size() + 8 + (bytes->size() + 2) / 3 * 4);
  url.append("data:").append(*media_type).append(";base64,");
  crypto::base64_append(url, *bytes);
  return url;
}

}  // namespace km::db
