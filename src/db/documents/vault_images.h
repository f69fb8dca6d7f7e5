// Files under the vault root that a stored relative path names: the one
// confinement that keeps such a path inside the vault (links resolved before
// the check, compared component by component), and the page images the
// reader shows, read as data URLs (from the vault, or from the database's
// run folder when the database lies outside the vault). The region OCR and the source-file guard
// confine their paths here too, each with its own texts.
//
//   auto url = db::page_image_data_url(vault_root, "cases/c1/pages/p1.png");
//   // *url: "data:image/png;base64,iVBORw0…"
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace km::db {

// Why a relative path was not confined to the root.
enum class ConfineRefusal {
  kRootUnresolved,  // the root cannot be made canonical (detail: the system's text)
  kMissing,         // nothing is at the joined path, or a link there leads nowhere
  kUnresolved,      // the joined path exists but cannot be made canonical (detail: the system's text)
  kOutside,         // the canonical path leaves the canonical root
};

struct ConfineError {
  ConfineRefusal refusal;
  std::string detail;
};

// Returns the canonical path of `rel` joined to the canonical `root`, when it
// names something that exists inside the root (or the root itself). A "\\"
// in `rel` counts as a separator, as in a path written on Windows. Does not
// look at whether `rel` is rooted: callers refuse that first with their text.
[[nodiscard]] std::expected<std::filesystem::path, ConfineError> confine_to_root(const std::filesystem::path& root,
                                                                                std::string_view rel);

// Whether the text of a relative image path has a root of its own: it begins
// with "/" or "\\", with a drive letter and a separator, or with two
// separators. Only the text is looked at.
bool image_path_is_rooted(std::string_view rel);

// Returns the canonical absolute path of the image `rel` names under `root`,
// or, for an absolute `rel`, inside `runs_root` (the folder of the case
// database's run folders, which lies outside the vault when the database
// does). Fails with "拒绝访问绝对路径图像" (absolute and not in `runs_root`),
// "无法定位卷宗根目录: {e}", "原件扫描图不存在: {rel}" (the path as given) or
// "安全拦截：拒绝越界访问卷宗目录外文件".
[[nodiscard]] Result<std::filesystem::path> resolve_vault_image_path(
    const std::filesystem::path& root, std::string_view rel,
    const std::optional<std::filesystem::path>& runs_root = std::nullopt);

// Returns the media type of a page image by the lower-cased extension of
// its file name ("png", "jpg", "jpeg", "webp"), or none.
std::optional<std::string_view> page_image_media_type(std::string_view lower_extension);

// Returns the lower-cased extension of the final component of `path`: the
// text after its last dot; empty when it has no dot, when its only dot is
// its first character, or when the name is not valid UTF-8.
std::string page_image_extension(const std::filesystem::path& path);

// The largest page image read. The import renders a page at 600 dpi at
// most: an A4 page is then 4962 x 7014 pixels, 104 MB as RGB without any
// compression, and its PNG no larger; the bound leaves a margin above that.
// Anything bigger is no page image of ours, and its data URL would hold
// several times its size in memory.
inline constexpr std::uint64_t kMaxPageImageBytes = 128ull << 20;
inline constexpr std::string_view kPageImageTooLargeText = "读取图像失败: 图像过大";

// Returns "data:{mime};base64,{b64}" of the whole image `rel` names under
// `root`. Fails with resolve_vault_image_path's texts, "不支持的图像格式: .{ext}"
// (nothing read), kPageImageTooLargeText (a file over kMaxPageImageBytes,
// nothing more read) or "读取图像失败: {e}". Only a regular file is read, and only
// when the file opened is still the one inside the vault that was checked:
// a pipe or a device named like an image is refused without waiting on it,
// and a link swapped in after the check is not followed.
// An absolute `rel` is read only inside `runs_root`, as above.
[[nodiscard]] Result<std::string> page_image_data_url(const std::filesystem::path& root, std::string_view rel,
                                                      const std::optional<std::filesystem::path>& runs_root = std::nullopt);

}  // namespace km::db
