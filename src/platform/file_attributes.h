// The attribute bits that cloud-storage clients set on files whose content
// lives only online. Linux file systems carry no such bits, so the built-in
// answer is always "none"; tests install a provider of their own to mark
// files as online-only. The one place the folder code asks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace km::platform {

// The online-only bits: offline (0x1000), recall on open (0x40000) and
// recall on data access (0x400000). Any of them marks a cloud-only file.
inline constexpr std::uint32_t kCloudOnlyAttributeMask = 0x441000;

// Answers the attribute bits of one directory entry (its own, links not
// followed).
class FileAttributeProvider {
 public:
  virtual ~FileAttributeProvider() = default;
  // Returns the entry's attribute bits; 0 when it has none or cannot be read.
  virtual std::uint32_t attributes(const std::filesystem::path& path) const = 0;
};

// Returns the provider in use, or null for the built-in one (no bits on any
// file), so a walk can take it once and skip the call when it is null.
std::shared_ptr<const FileAttributeProvider> file_attribute_provider();

// Installs `provider` for the whole process (null restores the built-in
// one) and returns the one it replaces. For tests.
std::shared_ptr<const FileAttributeProvider> set_file_attribute_provider(
    std::shared_ptr<const FileAttributeProvider> provider);

// Returns whether the entry at `path` carries any online-only bit.
bool has_cloud_only_attributes(const std::filesystem::path& path);

}  // namespace km::platform
