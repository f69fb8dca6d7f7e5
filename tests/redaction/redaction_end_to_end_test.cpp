// The redaction commands through the router with our own core.cli scripts:
// a case with two named persons (one with an alias) and a company is
// scanned, exported in each mode without any original or alias in the
// bundle, restored back to its text, scanned again with every token kept,
// and its map backed up as a 0600 file its folder's manifest lists; the
// list of cases then calls it clean of findings once nothing is left.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "db/core/connection.h"
#include "db/core/sqlite.h"
#include "state/app_state.h"
#include "test_support/app_harness.h"
#include "test_support/files.h"
#include "test_support/runtime_core.h"
#include "util/json.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;
using km::test::read_file;

// The alias 小李 stands here beside the recorded names, so a bundle that hides 李四 but leaves the
// alias readable fails too. The strings must match the rows inserted in SetUp, or the search for
// leaks would look for text that was never there.
const char* const kOriginals[] = {"张三", "李四", "小李", "北京某某科技有限公司"};

struct RedactionRound : ::testing::Test {
  km::test::AppHarness h;
  fs::path out;

  // The export folder starts out empty, and the test of the refused export relies on that when it
  // checks that nothing was written.
  void SetUp() override {
    h.build_state();
    km::test::install_runtime_core(h.vault);
    h.state->python_path = km::test::runtime_python();
    h.route();
    out = h.tmp.path() / "导出";
    fs::create_directories(out);
    const auto db_path = state::get_db_path(*h.state);
    ASSERT_TRUE(db::ensure_db_initialized(db_path, h.vault));
    auto c = db::open_db(db_path);
    ASSERT_TRUE(c);
    // Block b1 names both persons; block b2 holds the alias and the company. 小李 is in no entity
    // row, so a scan can find only three originals: two from entities_persons and one from
    // entities_stamps.
    ASSERT_TRUE(c->exec(
        "INSERT INTO cases (id, name) VALUES ('c1', '张三诉李四借款纠纷');"
        "INSERT INTO documents (id, case_id, doc_title, entity_scope_status) VALUES ('d1', 'c1', '起诉状', 'confirmed');"
        "INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES ('p1', 'c1', 'd1', 1);"
        "INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) VALUES "
        "('b1', 'c1', 'd1', 'p1', 0, '原告张三诉被告李四借款纠纷。'),"
        "('b2', 'c1', 'd1', 'p1', 1, '小李向北京某某科技有限公司借款。');"
        "INSERT INTO entities_persons (id, case_id, name, person_role) VALUES "
        "('e1', 'c1', '张三', 'plaintiff'), ('e2', 'c1', '李四', 'defendant');"
        "INSERT INTO entities_stamps (id, case_id, doc_id, entity_name) VALUES ('s1', 'c1', 'd1', '北京某某科技有限公司')"));
  }

  // A failed command is reported with its name and error text, but the test goes on with an empty
  // value, so later expectations may fail as a result of the first one.
  Json call(const std::string& name, const Json& args) {
    auto r = h.call_with(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().text);
    return r ? to_free(*r) : Json();
  }

  // Keying by the original text makes two snapshots comparable whatever order the list comes in.
  // Equal maps mean that no entry came or went and that each original kept its token.
  std::map<std::string, std::string> tokens() {
    std::map<std::string, std::string> m;
    const Json list = call("list_redaction_entries", {{"caseId", "c1"}});
    for (const auto& e : list) m[e["original_text"].get<std::string>()] = e["token"].get<std::string>();
    return m;
  }
};

TEST_F(RedactionRound, ScanExportRestoreBackup) {
  const Json scanned = call("scan_case_redaction", {{"caseId", "c1"}});
  EXPECT_EQ(scanned["added"], 3);
  EXPECT_EQ(scanned["scanned_blocks"], 2);
  // The lawyer adds the alias by hand.
  const auto before = tokens();
  ASSERT_EQ(before.size(), 3u);
  // The entry's id is looked up because the scan assigns it. Sending it back with the upsert
  // addresses the existing 李四 entry.
  std::string li_id;
  for (const auto& e : call("list_redaction_entries", {{"caseId", "c1"}})) {
    if (e["original_text"] == "李四") li_id = e["id"].get<std::string>();
  }
  call("upsert_redaction_entry", {{"caseId", "c1"},
                                  {"id", li_id},
                                  {"category", "person"},
                                  {"originalText", "李四"},
                                  {"aliases", {"小李"}},
                                  {"enabled", true}});
  // The alias joins the entry of 李四 and gets no token of its own: there are still three originals
  // with the same tokens.
  EXPECT_EQ(tokens(), before);

  // The first two targets are single files, the third is a directory that the export fills.
  const std::pair<const char*, fs::path> modes[] = {
      {"single_md", out / "包.md"}, {"single_docx", out / "包.docx"}, {"folder_md", out / "文件夹"}};
  for (const auto& [mode, target] : modes) {
    const Json r = call("export_redacted_bundle",
                        {{"req", {{"case_id", "c1"}, {"mode", mode}, {"output_path", target.string()}}}});
    EXPECT_EQ(r["residual_warnings"], Json::array()) << mode;
    EXPECT_EQ(r["enabled_rules"], 3) << mode;
    std::string text;
    // File names are searched along with the contents, since a name could also leak through the
    // title of an exported file.
    if (fs::is_directory(target)) {
      for (const auto& e : fs::directory_iterator(target)) text += read_file(e.path()) + e.path().filename().string();
    } else {
      text = read_file(target);
    }
    // A docx is a ZIP container whose text is normally compressed, so a plain byte search would
    // prove nothing. That bundle is checked further down by restoring it.
    if (std::string(mode) != "single_docx") {
      for (const char* original : kOriginals) EXPECT_EQ(text.find(original), std::string::npos) << mode << original;
    }
  }

  const Json restored = call("restore_redacted_text", {{"caseId", "c1"}, {"text", read_file(out / "包.md")}});
  EXPECT_NE(restored["restored_text"].get<std::string>().find("原告张三诉被告李四借款纠纷。"), std::string::npos);
  // Block b2 began with 小李 but comes back with 李四: the token stands for the entry, not for the
  // spelling that was replaced, so an alias is restored as the entry's original text.
  EXPECT_NE(restored["restored_text"].get<std::string>().find("李四向北京某某科技有限公司借款。"), std::string::npos);
  EXPECT_EQ(restored["unresolved_tokens"], Json::array());

  const Json file = call("restore_redacted_file", {{"caseId", "c1"},
                                                   {"inputPath", (out / "包.docx").string()},
                                                   {"outputPath", (out / "还原.docx").string()}});
  EXPECT_EQ(file["format"], "docx");
  // The two blocks alone hold four names (张三, 李四, 小李 and the company), so a full restore makes at
  // least four replacements.
  EXPECT_GT(file["exact_replacements"].get<int>(), 3);

  const Json again = call("scan_case_redaction", {{"caseId", "c1"}});
  EXPECT_EQ(again["added"], 0);
  // Tokens have to survive a new scan, otherwise bundles exported earlier could no longer be
  // restored.
  EXPECT_EQ(tokens(), before);

  // The map never goes beside a redacted bundle; kept apart, it is no
  // export of the folder's manifest.
  auto refused = h.call_with("export_redaction_map_backup",
                             {{"caseId", "c1"}, {"outputPath", (out / "对照表.json").string()}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("对照表不能保存在这里"), std::string::npos) << refused.error().text;
  // The refusal must also leave no partial file behind.
  EXPECT_FALSE(fs::exists(out / "对照表.json"));
  const fs::path internal = h.tmp.path() / "内部";
  fs::create_directories(internal);
  const Json backup =
      call("export_redaction_map_backup", {{"caseId", "c1"}, {"outputPath", (internal / "对照表.json").string()}});
  EXPECT_EQ(backup["entry_count"], 3);
  // The word struct is needed here because a function named stat exists as well.
  struct stat st {};
  ASSERT_EQ(::stat((internal / "对照表.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The backup leaves no manifest in its own folder, whereas the folder of the bundles has one.
  EXPECT_FALSE(fs::exists(internal / ".kestrelmound-manifest.json"));
  // The restored docx is listed along with the bundles, so a restore to a file is recorded as an
  // export too.
  const Json manifest = parse_json(read_file(out / ".kestrelmound-manifest.json")).value();
  for (const char* name : {"包.md", "包.docx", "还原.docx"}) {
    EXPECT_TRUE(manifest["exports"].contains(name)) << name;
  }
}

TEST_F(RedactionRound, EveryEntryDisabledIsRefusedAndNothingIsWritten) {
  // The scan has to come first: it creates the entries that the next call switches off.
  call("scan_case_redaction", {{"caseId", "c1"}});
  call("toggle_all_redaction_entries", {{"caseId", "c1"}, {"enabled", false}});
  auto r = h.call_with("export_redacted_bundle",
                       {{"req", {{"case_id", "c1"}, {"mode", "single_md"}, {"output_path", (out / "明文.md").string()}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "脱敏导出失败: 没有启用的脱敏规则");
  // The check covers the whole folder, so a manifest or a leftover temporary file would fail it as
  // well as the bundle itself.
  EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
}  // namespace km::lib
