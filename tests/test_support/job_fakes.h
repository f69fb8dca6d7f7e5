// Stand-ins for the job tests over a StateHarness: an interpreter that plays
// one fixed answer and records each run (recording_interpreter.h), a case row
// for the jobs to run on, and the record a core.cli job's run leaves.
//
//   km::test::fake_interpreter_output(h, log, R"({"ok":true})");
//   km::test::add_case_row(h, "c1", "local_only");
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/core/connection.h"
#include "state/app_state.h"
#include "test_support/files.h"
#include "test_support/recording_interpreter.h"
#include "test_support/state_harness.h"

namespace km::test {

// Makes `h`'s interpreter a recording stand-in that prints `out` on standard
// output and `err` on standard error and exits with `code`; its runs go to
// `log`, which starts empty.
inline void fake_interpreter_output(StateHarness& h, const std::filesystem::path& log, const std::string& out,
                                    const std::string& err = "", int code = 0) {
  const auto dir = h.tmp.path();
  write_file(dir / "out.txt", out);
  write_file(dir / "err.txt", err);
  const auto script = dir / "python";
  write_recording_interpreter(script, log,
                              "cat '" + (dir / "out.txt").string() + "'\ncat '" + (dir / "err.txt").string() +
                                  "' >&2\nexit " + std::to_string(code));
  h.state->python_path = script;
  std::filesystem::remove(log);
}

// Adds the case `id` ("案 {id}") with the security level `level` to `h`'s
// database, initialised first; `source_dir`, when given, is its project folder.
inline void add_case_row(StateHarness& h, const std::string& id, const std::string& level,
                         const std::string& source_dir = "") {
  const auto db_path = state::get_db_path(*h.state);
  ASSERT_TRUE(db::ensure_db_initialized(db_path, h.vault));
  auto c = db::open_db(db_path);
  ASSERT_TRUE(c);
  if (source_dir.empty()) {
    ASSERT_TRUE(c->execute("INSERT INTO cases (id, name, security_level) VALUES (?1, ?2, ?3)", id, "案 " + id, level));
  } else {
    ASSERT_TRUE(c->execute("INSERT INTO cases (id, name, security_level, source_dir) VALUES (?1, ?2, ?3, ?4)", id,
                           "案 " + id, level, source_dir));
  }
}

// Returns the record the recording interpreter logs for one core.cli job of
// `h`: the leading arguments every job gets, then `rest` (its own "arg …"
// lines), the working folder, the environment line with `pythonpath` and the
// standard-input line.
inline std::string core_cli_run_record(const StateHarness& h, const std::string& rest, const std::string& stdin_line,
                                       const std::string& pythonpath = "<unset>") {
  return "arg -m\narg core.cli\narg --db\narg " + state::get_db_path(*h.state).string() + "\narg --vault-root\narg " +
         h.vault.string() + "\n" + rest + "cwd " + h.vault.string() +
         "\nPYTHONUTF8=1 PYTHONIOENCODING=utf-8 PYTHONPATH=" + pythonpath + "\n" + stdin_line + "\n--\n";
}

}  // namespace km::test
