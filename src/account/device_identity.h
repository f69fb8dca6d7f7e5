// How the service recognises this computer: the device fingerprint hash
// (SHA-256 of the build's prefix and the machine identifier, or of a
// generated identifier kept in "device.id") and the device name (the host
// name). Computed afresh by every caller; nothing is cached.
//
//   const std::string hash = account::device_identity(account::DeviceConfig{.folder = home});
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace km::account {

// The generated identifier's file in the per-user folder.
inline constexpr const char* kDeviceIdFileName = "device.id";
// The device name when the host name cannot be had.
inline constexpr const char* kDefaultDeviceName = "Kestrelmound-Desktop";

struct DeviceConfig {
  // The per-user folder holding "device.id".
  std::filesystem::path folder;
  // Empty: the build's 13-character prefix.
  std::string hash_prefix;
  // Where the machine identifier is read, in order (the system's and the
  // D-Bus copy).
  std::vector<std::filesystem::path> machine_id_files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  // Empty: gethostname(2). None: the host name cannot be had.
  std::function<std::optional<std::string>()> host_name;
};

// Returns the identifier the hash is made of: the first machine-id file's
// content, trimmed and lower-cased, when longer than 15 bytes; else the
// device file's trimmed content as it stands; else a new version-4 UUID (36
// lower-case characters), written to the device file 0600 without a line
// feed (a failed write is ignored). Never fails.
std::string device_identifier(const DeviceConfig& config);

// Returns the 64 lower-case hex digits of SHA-256(prefix + identifier).
std::string device_identity(const DeviceConfig& config);

// Returns the host name trimmed, or kDefaultDeviceName when it is empty or
// cannot be had.
std::string device_host_name(const DeviceConfig& config);

// Returns a new version-4 UUID in its hyphenated lower-case form.
std::string new_uuid_text();

}  // namespace km::account
