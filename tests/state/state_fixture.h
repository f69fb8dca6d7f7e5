// Folder fixtures for the AppState tests: an installed program with its
// runtime, a home folder and an environment the test controls.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/credential_store.h"
#include "state/app_state.h"
#include "state/runtime_files.h"
#include "test_support/temp_dir.h"
#include "test_support/files.h"

namespace km::state::test {

namespace fs = std::filesystem;

using km::test::read_file;
using km::test::write_file;

struct StateFixture {
  km::test::TempDir tmp;
  fs::path root = tmp.path();
  fs::path home = root / "home";
  fs::path data = home / ".local" / "share";
  fs::path app = root / "app";
  fs::path program = app / "bin" / "kestrelmound";
  fs::path runtime = app / "resources" / "runtime";
  AppEnvironment env;

  StateFixture() {
    fs::create_directories(home);
    env.variables["HOME"] = home.string();
    env.current_dir = root / "cwd";
    env.credentials = platform::make_memory_credential_store();
  }

  // Makes `program` an installed program with a runtime holding the scripts.
  void install(const std::string& stamp = "v1\n") {
    write_file(program, "");
    write_file(runtime / "core" / "schema.sql", "CREATE TABLE t(x);\n");
    write_file(runtime / "core" / "query.py", "print('query')\n");
    write_file(runtime / "engines" / "vlm-scan-transcription" / "scripts" / "runner.py", "# runner\n");
    // Every critical file: a runtime lacking one is copied again at each start.
    for (auto rel : kCriticalRuntimeFiles) {
      if (!fs::exists(runtime / rel)) write_file(runtime / rel, "# " + std::string(rel) + "\n");
    }
    if (!stamp.empty()) write_file(runtime / "runtime_stamp.txt", stamp);
    env.program_path = program;
  }
};

}  // namespace km::state::test
