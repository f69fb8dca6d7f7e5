// The device identity: which source the identifier comes from, how it is
// cleaned, when the device file is written, the hash, and the host name.
#include "account/device_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "test_support/temp_dir.h"
#include "util/crypto.h"
#include "util/files.h"

namespace km::account {
namespace {

namespace fs = std::filesystem;

// Walks down the sources: the first machine-id file, the second, the device file, and last a newly
// generated identifier. Each row makes the earlier sources absent or unusable to reach the next.
TEST(DeviceIdentity, SourcesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> machine_id;  // the first machine-id file
    std::optional<std::string> dbus_id;     // the second
    std::optional<std::string> device_file;
    std::string expected;  // "<new>": a generated UUID, then written
  };
  // The short identifier has 15 digits and is passed over, not padded or cut. Machine ids are
  // lower-cased, but a device file keeps its letters, so "My-Device-ID" comes back unchanged.
  const Case cases[] = {
      {"machine id, lower-cased and trimmed", "0123456789ABCDEF0123456789ABCDEF\n", std::nullopt, "kept",
       "0123456789abcdef0123456789abcdef"},
      {"a short machine id is skipped for the D-Bus copy", "0123456789abcde\n", "FEDCBA9876543210FEDCBA9876543210\n",
       std::nullopt, "fedcba9876543210fedcba9876543210"},
      {"device file trimmed, letters kept", std::nullopt, std::nullopt, "  My-Device-ID\n", "My-Device-ID"},
      {"a blank machine id falls to the device file", "   \n", std::nullopt, "abc", "abc"},
      {"a device file of white space is replaced", std::nullopt, std::nullopt, " \n\t", "<new>"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "<new>"},
      {"a device file that is not UTF-8", std::nullopt, std::nullopt, "\xff\xfe", "<new>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per row, so an identifier generated for one row cannot be found by the next.
    km::test::TempDir tmp;
    DeviceConfig config{.folder = tmp.path() / ".kestrelmound",
                        .hash_prefix = "km-device-v1:",
                        .machine_id_files = {tmp.path() / "machine-id", tmp.path() / "dbus-machine-id"}};
    fs::create_directories(config.folder);
    if (c.machine_id) ASSERT_TRUE(files::write_atomic(tmp.path() / "machine-id", *c.machine_id));
    if (c.dbus_id) ASSERT_TRUE(files::write_atomic(tmp.path() / "dbus-machine-id", *c.dbus_id));
    const fs::path device_file = config.folder / kDeviceIdFileName;
    if (c.device_file) ASSERT_TRUE(files::write_atomic(device_file, *c.device_file));

    const std::string id = device_identifier(config);
    if (c.expected == "<new>") {
      // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the
      // fourth with 8, 9, a or b.
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
          << id;
      EXPECT_EQ(files::read_all(device_file).value_or(""), id) << "written whole, without a line feed";
      struct stat st {};
      ASSERT_EQ(::stat(device_file.c_str(), &st), 0);
      // The mask drops the file-type bits and leaves the permissions: read and write for the
      // owner, nothing for others.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(device_identifier(config), id) << "the next call reads it back";
    } else {
      EXPECT_EQ(id, c.expected);
      // Holds even where the file was trimmed for use, as with "  My-Device-ID\n", and where a
      // machine id won and the file was not needed.
      if (c.device_file) EXPECT_EQ(files::read_all(device_file).value_or(""), *c.device_file) << "never rewritten";
    }
    // The prefix and the identifier are joined directly and then hashed, so changing either gives
    // the device a new identity.
    EXPECT_EQ(device_identity(config), crypto::sha256_hex("km-device-v1:" + id));
  }
}

TEST(DeviceIdentity, HostName) {
  struct Case {
    std::optional<std::string> host;
    const char* expected;
  };
  // An empty, blank or missing name all lead to the same fixed fallback.
  for (const auto& c : {Case{"lawyer-pc\n", "lawyer-pc"}, Case{"", "Kestrelmound-Desktop"},
                        Case{"  \n", "Kestrelmound-Desktop"}, Case{std::nullopt, "Kestrelmound-Desktop"}}) {
    DeviceConfig config{.host_name = [&] { return c.host; }};
    EXPECT_EQ(device_host_name(config), c.expected);
  }
  // A default configuration has no host_name function, so the result depends on the machine and
  // can be checked just for not being empty.
  EXPECT_FALSE(device_host_name({}).empty()) << "the machine's own name";
}

}  // namespace
}  // namespace km::account
