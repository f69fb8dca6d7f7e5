// Staging dropped files for a case over a temporary vault, with a stand-in
// for the case-processing tool that prints a chosen scan answer: the target
// folder chosen from the project folder and the offline mirror, the
// fallback folder, what each dropped path counts as, the second copy into
// the mirror, and what stays when the scan fails.
#include "lib/import/drop_staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "state/app_state.h"
#include "test_support/files.h"
#include "test_support/state_harness.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;
using km::test::read_file;
using km::test::files_under;
using km::test::write_file;


using Files = std::map<std::string, std::string>;

// Fixture that gives each test its own temporary vault, one case in a fresh database and a fake
// interpreter in place of the real tool. Tests set the case's folders with store(), choose the
// tool's answer with scan_prints(), drop paths with stage() and read back how often the tool ran
// with scans().
struct Staging {
  km::test::StateHarness h;
  fs::path tree;
  fs::path scan_log;
  std::string id;
  // No folder is forbidden here, so binding a fallback under the temporary tree cannot be refused
  // by this rule.
  db::FolderRules rules{.is_forbidden = [](const fs::path&, const fs::path&) { return false; }};
  // Must stay valid JSON text: the fallback test also splices it unparsed into its expected
  // answer.
  const std::string scan_answer = R"({"candidates":[{"path":"x.pdf"}],"counts":{"total":1}})";

  Staging() {
    h.plain_state();
    h.copy_schema();
    tree = h.tmp.path() / "tree";
    scan_log = h.tmp.path() / "scan.log";
    fs::create_directories(tree);
    // The interpreter's stand-in: notes its arguments and prints the scan
    // answer of scan.out with the exit code of scan.code.
    const fs::path fake = h.tmp.path() / "fake-python";
    // The answer files are read when the script runs, not when it is written, so scan_prints() can
    // change the outcome between two stage() calls. Each run appends its arguments as one line,
    // which is what scans() counts. The paths sit in single quotes inside the script, so the
    // temporary path must not contain one.
    write_file(fake, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + scan_log.string() + "'\ncat '" +
                         (h.tmp.path() / "scan.out").string() + "'\ncat '" + (h.tmp.path() / "scan.err").string() +
                         "' >&2\nexit $(cat '" + (h.tmp.path() / "scan.code").string() + "')\n");
    // The script is started directly as a program, so it needs the execute bit.
    fs::permissions(fake, fs::perms::owner_all);
    h.state->python_path = fake;
    scan_prints(scan_answer);
    auto made = db::init_db(state::get_db_path(*h.state), h.vault);
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and does not
    // compile in a constructor.
    EXPECT_TRUE(made) << made.error().text;
    auto c = db::create_case(state::get_db_path(*h.state), {.name = "张三案", .security_level = "byok"});
    EXPECT_TRUE(c) << c.error().text;
    id = c ? c->id : "";
  }

  // Rewrites all three answer files on each call, so the defaults also clear an earlier failure:
  // after a call with code 1, scan_prints("[1, 2]") is back to exit code 0 and empty error output.
  void scan_prints(std::string_view out, int code = 0, std::string_view err = "") {
    write_file(h.tmp.path() / "scan.out", out);
    write_file(h.tmp.path() / "scan.err", err);
    write_file(h.tmp.path() / "scan.code", std::to_string(code));
  }
  // Counts runs over the whole life of the fixture, not since the last call. Before the first run
  // the log does not exist, the stream fails to open and the result is 0.
  int scans() const {
    std::ifstream in(scan_log);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Stores a folder column as is, unchecked (shares that are out of reach
  // cannot be bound through the checks).
  void store(std::string_view column, const std::string& value) {
    auto c = db::open_db(state::get_db_path(*h.state));
    ASSERT_TRUE(c);
    // A column name cannot be a bound parameter, so it is joined into the statement and must be a
    // literal from the tests; the value and the id are bound. A failed ASSERT leaves only this
    // helper, and the test goes on.
    auto r = c->execute("UPDATE cases SET " + std::string(column) + " = ?1 WHERE id = ?2", value, id);
    ASSERT_TRUE(r) << r.error().text;
  }
  // An empty case_id stands for the fixture's own case, so an empty id cannot be tested through
  // this helper.
  Result<Json> stage(const std::vector<std::string>& paths, const std::optional<std::string>& fallback = std::nullopt,
                     const std::string& case_id = "") {
    return stage_dropped_files(*h.state, case_id.empty() ? id : case_id, paths, fallback, rules);
  }
};

TEST(DropStaging, WithoutAFolderNothingIsCopiedCreatedOrScanned) {
  Staging s;
  write_file(s.tree / "drop/a.pdf", "a");
  // Compared as a whole, so the answer must not carry further keys such as source_dir or scan.
  const Json needs = Json::parse(R"({"already_in_folder":0,"copied_files":0,"dedup_skipped":0,"needs_source_dir":true})");
  // A fallback of only blanks, here a space and the ideographic space U+3000, must count the same
  // as no fallback.
  for (const std::optional<std::string>& fallback : {std::optional<std::string>(), std::optional<std::string>(" \u3000")}) {
    auto r = s.stage({(s.tree / "drop/a.pdf").string()}, fallback);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, needs);
  }

  // An unknown case is an error, unlike a known case without a folder, which succeeds and asks for
  // one.
  auto r = s.stage({(s.tree / "drop/a.pdf").string()}, std::nullopt, "no-such-case");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, std::string("查询案件目录失败: ") + db::kNoRowsText);
  EXPECT_EQ(s.scans(), 0);
  EXPECT_EQ(files_under(s.tree), (Files{{"drop/a.pdf", "a"}}));
}

TEST(DropStaging, AFallbackFolderIsBoundCreatedAndReplacesTheProjectFolder) {
  Staging s;
  write_file(s.tree / "drop/a.pdf", "a");
  const fs::path first = s.tree / "新项目";
  // The folder does not exist yet and its path is padded with spaces, so this drop has to trim the
  // path and create the folder.
  auto r = s.stage({(s.tree / "drop/a.pdf").string()}, "  " + first.string() + " ");
  ASSERT_TRUE(r) << r.error().text;
  // Taken only after the drop, since canonical() throws for a path that does not exist.
  const std::string canonical = fs::canonical(first).string();
  EXPECT_EQ(*r, Json::parse(R"({"already_in_folder":0,"copied_files":1,"dedup_skipped":0,"needs_source_dir":false,)"
                            R"("routed_to_offline_mirror":false,"scan":)" + s.scan_answer +
                            R"(,"source_dir":")" + canonical + "\"}"));
  EXPECT_EQ(files_under(first), (Files{{"a.pdf", "a"}}));
  // The whole log is compared, so this checks the arguments and also that there was exactly one
  // run.
  EXPECT_EQ(read_file(s.scan_log),
            "-m core.cli --db " + state::get_db_path(*s.h.state).string() + " --vault-root " + s.h.vault.string() +
                " filing-scan-incremental --case-id " + s.id + "\n");

  const fs::path second = s.tree / "另一项目";
  // The case is already bound to the first folder, yet the fallback wins. The file is copied
  // afresh because the new target does not hold it.
  r = s.stage({(s.tree / "drop/a.pdf").string()}, second.string());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["source_dir"], fs::canonical(second).string());
  EXPECT_EQ(files_under(second), (Files{{"a.pdf", "a"}}));

  // A fallback the binding refuses ends the drop with its text.
  r = s.stage({(s.tree / "drop/a.pdf").string()}, "relative/folder");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, std::string(db::kProjectFolderNotAbsoluteText) + ": relative/folder");
  // Two successful drops, two runs: the refused binding ended before the scan.
  EXPECT_EQ(s.scans(), 2);
}

TEST(DropStaging, EachDroppedPathCountsOnceForWhatItIs) {
  Staging s;
  const fs::path project = s.tree / "project";
  const fs::path filing = s.tree / "filing";
  write_file(project / "same.pdf", "same");
  write_file(project / "clash.pdf", "old");
  write_file(project / "inside.pdf", "in");
  write_file(filing / "filed.pdf", "f");
  s.store("source_dir", project.string());
  s.store("filing_dir", filing.string());
  write_file(s.tree / "drop/卷宗/1.pdf", "1");
  write_file(s.tree / "drop/卷宗/2.pdf", "2");
  write_file(s.tree / "drop/卷宗/子/3.pdf", "3");
  write_file(s.tree / "drop/same.pdf", "same");
  write_file(s.tree / "drop/clash.pdf", "new");
  write_file(s.tree / "drop/.hidden.pdf", "h");

  auto r = s.stage({
      (s.tree / "drop/卷宗").string(),           // a folder of 3 files: 3 copied
      " " + (s.tree / "drop/same.pdf").string(),  // identical: deduplicated
      (s.tree / "drop/clash.pdf").string(),       // other content: clash_2.pdf
      (s.tree / "drop/missing.pdf").string(),     // nothing there: nothing counted
      (s.tree / "drop/.hidden.pdf").string(),     // hidden: nothing counted
      " \u3000",                                  // blank: skipped
      project.string(),                           // the project folder itself
      (project / "inside.pdf").string(),          // already in the project folder
      (s.tree / "project/../filing/filed.pdf").string(),  // in the reachable filing folder
  });
  ASSERT_TRUE(r) << r.error().text;
  // Three files from the dropped folder plus clash_2.pdf make 4.
  EXPECT_EQ((*r)["copied_files"], 4);
  EXPECT_EQ((*r)["dedup_skipped"], 1);
  // The project folder itself counts as one, however many files it holds; inside.pdf and filed.pdf
  // make it 3. The ".." in the path of filed.pdf must be resolved before it is recognised as lying
  // in the filing folder.
  EXPECT_EQ((*r)["already_in_folder"], 3);
  // A dropped folder arrives under its own name with its subfolders, and clash.pdf keeps its old
  // content beside the renamed newcomer.
  EXPECT_EQ(files_under(project), (Files{{"same.pdf", "same"},
                                         {"clash.pdf", "old"},
                                         {"clash_2.pdf", "new"},
                                         {"inside.pdf", "in"},
                                         {"卷宗/1.pdf", "1"},
                                         {"卷宗/2.pdf", "2"},
                                         {"卷宗/子/3.pdf", "3"}}));
  EXPECT_EQ(files_under(filing), (Files{{"filed.pdf", "f"}}));
}

TEST(DropStaging, TheTargetIsTheProjectFolderOrTheMirrorWhenTheProjectFolderIsOutOfReach) {
  // kBoth means the project folder is the target and the mirror receives a second copy; kMirror
  // means the mirror is the target itself. kNowhere goes with a refusal text.
  enum Lands { kProject, kMirror, kBoth, kNowhere };
  struct Case {
    const char* what;
    std::string project;  // "" for none; "{tree}" stands for the test's folder
    std::string mirror;
    bool mirror_exists;
    Lands lands;
    std::string refusal;  // "" when the drop succeeds
  } cases[] = {
      {"mirror only, made", "", "{tree}/mirror", false, kMirror, ""},
      {"share out of reach", "\\\\nas\\share\\案件", "{tree}/mirror", true, kMirror, ""},
      {"external disk out of reach", "/media/km-test-absent-disk/案件", "{tree}/mirror", false, kMirror, ""},
      {"external disk, no mirror", "/media/km-test-absent-disk/案件", "", false, kNowhere,
       "当前无法访问外置/NAS 项目文件夹 /media/km-test-absent-disk/案件（尚未开启本机离线镜像）。请先挂载磁盘，或在联网时开启「外出离线镜像」。"},
      {"missing local folder, made", "{tree}/gone/项目", "", false, kProject, ""},
      {"both reachable", "{tree}/project", "{tree}/mirror", true, kBoth, ""},
      {"mirror bound but not there", "{tree}/project", "{tree}/mirror", false, kProject, ""},
      {"missing local folder with a mirror", "{tree}/gone/项目", "{tree}/mirror", true, kBoth, ""},
      {"local folder that cannot be made", "{tree}/blocker/项目", "{tree}/mirror", false, kMirror, ""},
      {"local folder that cannot be made, no mirror", "{tree}/blocker/项目", "", false, kNowhere,
       "无法访问案件项目基础文件夹 {tree}/blocker/项目: Not a directory"},
      {"mirror that cannot be made", "", "{tree}/blocker/mirror", false, kNowhere,
       "无法访问本机离线镜像文件夹 {tree}/blocker/mirror: Not a directory"},
      {"share out of reach, mirror cannot be made", "\\\\nas\\share", "{tree}/blocker/mirror", false, kNowhere,
       "NAS 目录离线且无法访问本机离线镜像 {tree}/blocker/mirror: Not a directory"},
  };
  // A new fixture for each row, so folders, stored columns and the run count start clean.
  for (const auto& c : cases) {
    Staging s;
    // Replaces the first "{tree}" only, 6 being its length. Text without it, such as a share path
    // or an empty string, comes back unchanged.
    auto in_tree = [&](std::string t) {
      if (auto at = t.find("{tree}"); at != std::string::npos) t.replace(at, 6, s.tree.string());
      return t;
    };
    // A plain file where a parent folder is needed: creating anything below it fails with "Not a
    // directory".
    write_file(s.tree / "blocker", "");
    write_file(s.tree / "drop/证据.pdf", "e");
    fs::create_directories(s.tree / "project");
    if (c.mirror_exists) fs::create_directories(in_tree(c.mirror));
    // Padded on purpose: the expected folder is the unpadded one, so the stored value has to be
    // trimmed on reading.
    if (!c.project.empty()) s.store("source_dir", "  " + in_tree(c.project) + " ");
    if (!c.mirror.empty()) s.store("local_mirror_dir", in_tree(c.mirror));

    auto r = s.stage({(s.tree / "drop/证据.pdf").string()});
    const fs::path project(in_tree(c.project)), mirror(in_tree(c.mirror));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text, in_tree(c.refusal)) << c.what;
      EXPECT_EQ(s.scans(), 0) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text;
      // False for kBoth too, as the project folder is then still the target.
      EXPECT_EQ((*r)["routed_to_offline_mirror"], c.lands == kMirror) << c.what;
      EXPECT_EQ((*r)["source_dir"], fs::canonical(c.lands == kMirror ? mirror : project).string()) << c.what;
      EXPECT_EQ((*r)["copied_files"], 1) << c.what;  // the second copy is counted nowhere
      EXPECT_EQ(s.scans(), 1) << c.what;
    }
    const bool in_project = c.lands == kProject || c.lands == kBoth;
    const bool in_mirror = c.lands == kMirror || c.lands == kBoth;
    EXPECT_EQ(fs::exists(project / "证据.pdf"), in_project) << c.what;
    EXPECT_EQ(fs::exists(mirror / "证据.pdf"), in_mirror) << c.what;
    // A mirror that was not there may appear only when it is the target. In the row "mirror bound
    // but not there" the second copy is left out and the mirror is not created.
    EXPECT_EQ(fs::exists(mirror), c.mirror_exists || in_mirror) << c.what;
  }
  // Nothing may be created at the place of an absent disk. This needs a machine where that path
  // does not exist beforehand.
  EXPECT_FALSE(fs::exists("/media/km-test-absent-disk"));
}

TEST(DropStaging, WhatLiesInsideTheMirrorGoesToTheProjectFolderOnly) {
  Staging s;
  const fs::path project = s.tree / "project";
  const fs::path mirror = s.tree / "mirror";
  write_file(mirror / "离线.pdf", "m");
  write_file(s.tree / "drop/外部.pdf", "d");
  fs::create_directories(project);
  s.store("source_dir", project.string());
  s.store("local_mirror_dir", mirror.string());
  auto r = s.stage({(mirror / "离线.pdf").string(), mirror.string(), (s.tree / "drop/外部.pdf").string()});
  ASSERT_TRUE(r) << r.error().text;
  // One file from inside the mirror, one through the mirror folder dropped as a whole, and one
  // from outside.
  EXPECT_EQ((*r)["copied_files"], 3);
  EXPECT_EQ(files_under(project), (Files{{"离线.pdf", "m"}, {"mirror/离线.pdf", "m"}, {"外部.pdf", "d"}}));
  // Only the outside file gains a second copy here; what came from the mirror is not copied back
  // into it.
  EXPECT_EQ(files_under(mirror), (Files{{"离线.pdf", "m"}, {"外部.pdf", "d"}}));
}

// The target lies inside the dropped folder, so the copies land in the very tree being copied. The
// target has to be left out, or the project's own files and the fresh copies would be copied
// again.
TEST(DropStaging, ADroppedParentOfTheProjectFolderCopiesEachFileOnce) {
  Staging s;
  const fs::path parent = s.tree / "案件";
  const fs::path project = parent / "项目";
  write_file(parent / "起诉状.pdf", "1");
  write_file(parent / "证据/合同.pdf", "2");
  write_file(project / "已有.pdf", "3");
  s.store("source_dir", project.string());
  auto r = s.stage({parent.string()});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["copied_files"], 2);
  EXPECT_EQ((*r)["already_in_folder"], 0);
  // There is no 案件/项目 below the project, and 已有.pdf stays where it was, uncounted.
  EXPECT_EQ(files_under(project),
            (Files{{"已有.pdf", "3"}, {"案件/起诉状.pdf", "1"}, {"案件/证据/合同.pdf", "2"}}));
}

TEST(DropStaging, AFailedScanKeepsTheCopiesAndAnEmptyDropStillScans) {
  Staging s;
  const fs::path project = s.tree / "project";
  fs::create_directories(project);
  s.store("source_dir", project.string());
  write_file(s.tree / "drop/a.pdf", "a");

  s.scan_prints("", 1, "扫描出错\n");
  auto r = s.stage({(s.tree / "drop/a.pdf").string()});
  ASSERT_FALSE(r);
  // The tool's error output becomes the error text, without its trailing newline.
  EXPECT_EQ(r.error().text, "增量扫描失败: 扫描出错");
  EXPECT_EQ(files_under(project), (Files{{"a.pdf", "a"}}));

  // Dropped again, the same file is found in place.
  s.scan_prints("[1, 2]");
  r = s.stage({(s.tree / "drop/a.pdf").string()});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["dedup_skipped"], 1);
  EXPECT_EQ((*r)["scan"], Json::parse("[1, 2]"));  // passed through whatever its shape

  r = s.stage({});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["copied_files"], 0);
  EXPECT_EQ((*r)["dedup_skipped"], 0);
  EXPECT_EQ((*r)["already_in_folder"], 0);
  // The failed run, the repeated drop and the empty drop each started the tool once.
  EXPECT_EQ(s.scans(), 3);
}

TEST(DropStaging, TheCaseProcessingToolListsWhatWasCopied) {
  Staging s;
  // The shipped scripts in the vault, run by the system interpreter.
  const fs::path scripts = fs::path(KM_SOURCE_ROOT) / "resources" / "runtime" / "core";
  // Takes only the scripts directly in the folder, not those in subfolders. The vault's core
  // folder must already exist, as copy_file() creates no parents, and it throws if a target file
  // is already there.
  for (const auto& e : fs::directory_iterator(scripts)) {
    if (e.path().extension() == ".py") fs::copy_file(e.path(), s.h.vault / "core" / e.path().filename());
  }
  // Replaces the fake interpreter, so the scan log is no longer written and scans() would tell
  // nothing in this test.
  s.h.state->python_path = "/usr/bin/python3";
  const fs::path project = s.tree / "project";
  fs::create_directories(project);
  s.store("source_dir", project.string());
  write_file(s.tree / "drop/起诉状.pdf", "%PDF-1.4 起诉状");
  write_file(s.tree / "drop/notes.xyz", "not an import kind");

  auto r = s.stage({(s.tree / "drop/起诉状.pdf").string(), (s.tree / "drop/notes.xyz").string()});
  ASSERT_TRUE(r) << r.error().text;
  // Staging copies both files whatever their kind; it is the scan that leaves notes.xyz out of the
  // candidates.
  EXPECT_EQ((*r)["copied_files"], 2);
  const Json& candidates = (*r)["scan"]["candidates"];
  ASSERT_TRUE(candidates.is_array()) << dump_compact(*r);
  ASSERT_EQ(candidates.size(), 1u) << dump_compact(*r);
  EXPECT_EQ(candidates[0]["file_name"], "起诉状.pdf");
  // The candidate names the copy in the project folder, not the dropped original.
  EXPECT_EQ(candidates[0]["path"], fs::canonical(project / "起诉状.pdf").string());
}

}  // namespace
}  // namespace km::lib
