// The machine identifier, the device file and the host name.
#include "account/device_identity.h"

#include <unistd.h>

#include <climits>

#include "km_build_settings.h"
#include "platform/user_folder.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace km::account {

namespace {

// An identifier shorter than this is no machine identifier (a blank or
// truncated file).
constexpr std::size_t kMinMachineIdBytes = 16;
// No identifier file is larger than this; anything bigger is not one.
constexpr std::size_t kMaxIdFileBytes = 4096;

// A failed read and text that is not UTF-8 both give none, so the caller simply moves on to its
// next source.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto read = files::read_regular_file(path, kMaxIdFileBytes);
  if (!read || !text::is_valid_utf8(*read)) return std::nullopt;
  return std::move(*read);
}

std::optional<std::string> system_host_name() {
  // The array is zeroed and gethostname is told one byte less than its size, so the text ends in a
  // zero even when a long name is cut without one.
  char buf[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace

// Sixteen bytes give 32 hex digits, cut at 8, 12, 16 and 20 into groups of 8-4-4-4-12.
std::string new_uuid_text() {
  const auto bytes = crypto::random_uuid_bytes();
  const std::string hex = crypto::to_hex(bytes.data(), bytes.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// The order of the sources and the lower-casing are part of the fingerprint: changing either gives
// existing computers another hash.
std::string device_identifier(const DeviceConfig& config) {
  for (const auto& file : config.machine_id_files) {
    if (auto content = read_text_file(file)) {
      const std::string id = text::ascii_lower(text::trim(*content));
      if (id.size() >= kMinMachineIdBytes) return id;
    }
  }
  const auto device_file = config.folder / kDeviceIdFileName;
  if (auto content = read_text_file(device_file)) {
    const std::string_view id = text::trim(*content);
    if (!id.empty()) return std::string(id);
  }
  // Reached when neither the machine files nor the device file gave an identifier. If the write
  // below fails, the next call finds no file and generates a different one.
  std::string id = new_uuid_text();
  platform::ensure_user_folder(config.folder);
  (void)files::write_atomic(device_file, id, 0600);
  return id;
}

std::string device_identity(const DeviceConfig& config) {
  // Prefix and identifier are joined with no separator, so a prefix that needs one must carry it.
  const std::string prefix = config.hash_prefix.empty() ? std::string(build::kDeviceHashPrefix) : config.hash_prefix;
  return crypto::sha256_hex(prefix + device_identifier(config));
}

std::string device_host_name(const DeviceConfig& config) {
  // A `host_name` function replaces the system call entirely: when it returns none, the default
  // name is used and gethostname is not asked.
  const auto name = config.host_name ? config.host_name() : system_host_name();
  if (name && text::is_valid_utf8(*name)) {
    const std::string_view trimmed = text::trim(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return kDefaultDeviceName;
}

}  // namespace km::account
