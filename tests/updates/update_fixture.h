// What the update run tests share: a copy of a program folder with a fake
// program (a shell script that notes that it ran and stays up a while), the
// release archive made from a folder or from crafted entries, and a
// throw-away TLS certificate for an HTTPS mirror on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "util/json.h"

namespace km::test {

namespace fs = std::filesystem;

// A fake program: appends "<tag>" to `<its folder>/../started` and lives
// `seconds` (0: ends at once, as a program that crashes on start).
inline std::string fake_program(const std::string& tag, int seconds) {
  return "#!/bin/sh\necho " + tag + " >> \"$(dirname \"$0\")/../started\"\n" +
         (seconds > 0 ? "sleep " + std::to_string(seconds) + "\n" : "exit 1\n");
}

// Writes an executable file.
inline void write_program(const fs::path& path, const std::string& script) {
  write_file(path, script);
  ::chmod(path.c_str(), 0755);
}

// Runs a shell command line; true when it exits 0.
inline bool shell(const std::string& line) { return std::system(line.c_str()) == 0; }

// Packs the contents of `folder` as `archive` (gzip tar, names "./…").
inline void pack_folder(const fs::path& folder, const fs::path& archive) {
  ASSERT_TRUE(shell("tar -C '" + folder.string() + "' -czf '" + archive.string() + "' ."));
}

// Packs crafted entries: each {"name", "type": file|dir|symlink, "data",
// "target", "mode"}, through Python's tarfile, which writes any name asked.
inline void pack_entries(const Json& entries, const fs::path& archive) {
  const fs::path listing = archive.string() + ".json";
  write_file(listing, entries.dump());
  const std::string script =
      "import io, json, sys, tarfile\n"
      "entries = json.load(open(sys.argv[1]))\n"
      "with tarfile.open(sys.argv[2], 'w:gz') as t:\n"
      "    for e in entries:\n"
      "        i = tarfile.TarInfo(e['name'])\n"
      "        i.mode = e.get('mode', 0o755)\n"
      "        kind = e.get('type', 'file')\n"
      "        data = e.get('data', '').encode()\n"
      "        if kind == 'dir':\n"
      "            i.type = tarfile.DIRTYPE\n"
      "            t.addfile(i)\n"
      "        elif kind == 'symlink':\n"
      "            i.type = tarfile.SYMTYPE\n"
      "            i.linkname = e['target']\n"
      "            t.addfile(i)\n"
      "        else:\n"
      "            i.size = len(data)\n"
      "            t.addfile(i, io.BytesIO(data))\n";
  const fs::path py = archive.string() + ".py";
  write_file(py, script);
  ASSERT_TRUE(shell("/usr/bin/python3 '" + py.string() + "' '" + listing.string() + "' '" + archive.string() + "'"));
  fs::remove(listing);
  fs::remove(py);
}

// A self-signed certificate for 127.0.0.1, made by openssl for this test.
struct TestCertificate {
  TempDir dir;
  fs::path cert = dir.path() / "cert.pem";
  fs::path key = dir.path() / "key.pem";
  TestCertificate() {
    EXPECT_TRUE(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1"));
  }
};

// The runtime every release carries; it marks a folder as the program's own.
inline void write_runtime_marker(const fs::path& program_folder) {
  write_file(program_folder / "resources" / "runtime" / "core" / "schema.sql", "-- schema\n");
}

// An installed program folder `<root>/inst/app` with the fake old program,
// and the folder of the new release to pack.
struct ProgramCopy {
  TempDir root;
  fs::path inst = root.path() / "inst";
  fs::path app = inst / "app";
  fs::path exe = app / "kestrelmound";
  fs::path release = root.path() / "release";

  explicit ProgramCopy(int new_program_seconds = 6) {
    write_program(exe, fake_program("old", 6));
    write_file(app / "VERSION", "0.6.6");
    write_runtime_marker(app);
    write_program(release / "kestrelmound", fake_program("new", new_program_seconds));
    write_file(release / "VERSION", "0.7.0");
    write_file(release / "resources" / "notes.txt", "release notes");
    write_runtime_marker(release);
  }
  std::string started() const { return read_file(inst / "started"); }
};

}  // namespace km::test
