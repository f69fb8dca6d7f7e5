// The import scan and incremental sync commands through the router, each
// running our real `core.cli` scripts on a temporary vault: archives are
// unpacked by the real tool, the incremental scan and its finalisation read
// the real case database.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/core/connection.h"
#include "db/core/hashes.h"
#include "platform/process.h"
#include "test_support/app_harness.h"
#include "test_support/files.h"
#include "test_support/runtime_core.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;
using km::test::read_file;
using km::test::write_file;

// Each test gets its own temporary vault with the schema, the runtime scripts and a database
// holding the single case case_1. A test lays out files under work, seeds rows with exec, sends a
// command through the router, and then checks the JSON answer, the disk and the database, the last
// through scalar. The commands work on the same database file as the helpers, so seeding must come
// before the call that depends on it.
struct ImportCommands : ::testing::Test {
  km::test::AppHarness h;
  fs::path work;
  fs::path db_path;

  void SetUp() override {
    h.build_state();
    h.copy_schema();
    km::test::install_runtime_core(h.vault);
    h.state->python_path = km::test::runtime_python();
    h.route();
    // The tests compare whole path strings, such as source_dir with project.string(), so work is
    // built on the resolved temporary path; a symbolic link in it could give one folder two
    // spellings.
    work = fs::canonical(h.tmp.path()) / "work";
    fs::create_directories(work);
    db_path = state::get_db_path(*h.state);
    // The schema has to be in place before the insert below. That insert names no source_dir, so
    // the tests can tell whether a scan filled it in.
    ASSERT_TRUE(db::init_db(db_path, h.vault).has_value());
    exec("INSERT INTO cases (id, name) VALUES ('case_1', '甲诉乙')");
  }

  // A fatal assertion here leaves only this helper, so a test body that called it carries on after
  // a failed statement. The connection is local and is not held while a command runs.
  void exec(const std::string& sql) {
    auto c = db::open_db(db_path);
    ASSERT_TRUE(c.has_value());
    auto r = c->exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().text << "\n" << sql;
  }
  std::string scalar(const std::string& sql) {
    auto c = db::open_db(db_path);
    auto st = c->prepare(sql);
    if (!st || !st->step().value_or(false) || st->is_null(0)) return "<none>";
    return st->text_coerced(0).value_or("<other>");
  }

  // Writes a ZIP archive of (member name, content) pairs with Python's zipfile.
  void write_zip(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& members) {
    fs::create_directories(zip.parent_path());
    Json listed = Json::array();
    // Both elements are strings, so the braces make a two-element array, which the script unpacks
    // as name and content.
    for (const auto& [name, content] : members) listed.push_back({name, content});
    write_file(work / "members.json", dump_compact(listed));
    // The names reach zipfile through the JSON file and are stored as given, so members such as
    // ../../escape.pdf and /abs.pdf really are in the archive.
    auto out = platform::run(platform::Command{
        .program = "/usr/bin/python3",
        .args = {"-c",
                 "import json, sys, zipfile\n"
                 "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                 "    for name, content in json.load(open(sys.argv[2], encoding='utf-8')):\n"
                 "        z.writestr(zipfile.ZipInfo(name), content.encode('utf-8'))\n",
                 zip.string(), (work / "members.json").string()}});
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_text : out.error().text);
  }

  // A failed command is recorded without stopping the test, and the caller receives a null Json;
  // hence the is_array assertions before results are used.
  Json answer_json(std::string_view name, const Json& args) {
    auto a = h.call_with(name, args);
    EXPECT_TRUE(a.has_value()) << name << ": " << (a ? "" : a.error().text);
    return a ? to_free(*a) : Json();
  }
};

TEST_F(ImportCommands, ScanUnpacksEachArchiveIntoItsOwnFolder) {
  const fs::path project = work / "项目";
  write_zip(project / "一审" / "证据.zip", {{"合同.pdf", "甲方版本"}, {"tool.exe", "MZ"}});
  write_zip(project / "二审" / "证据.zip", {{"合同.pdf", "乙方版本"}});
  write_zip(project / "slip.zip", {{"../../escape.pdf", "out"}, {"/abs.pdf", "abs"}, {"ok.txt", "fine"}});
  write_file(project / "起诉状.docx", "docx");

  const Json files = answer_json("scan_import_paths", {{"paths", {project.string()}}, {"caseId", "case_1"}});
  ASSERT_TRUE(files.is_array());
  // The key joins name and digest because two members are both called 合同.pdf; keyed by name alone,
  // one would overwrite the other.
  std::map<std::string, std::string> digests;  // name → digest of the offered member
  std::set<std::string> paths;
  for (const Json& f : files) {
    digests[f["file_name"].get<std::string>() + "|" + f["sha256"].get<std::string>()] = f["path"];
    paths.insert(f["path"].get<std::string>());
  }
  // Four remain: the two 合同.pdf versions, ok.txt and the loose 起诉状.docx. The member tool.exe and
  // the two with escaping paths are not offered.
  EXPECT_EQ(files.size(), 4u) << files.dump();
  EXPECT_TRUE(digests.contains("合同.pdf|" + db::sha256_hex("甲方版本")));
  EXPECT_TRUE(digests.contains("合同.pdf|" + db::sha256_hex("乙方版本")));
  EXPECT_TRUE(digests.contains("ok.txt|" + db::sha256_hex("fine")));
  // The closing slash keeps a sibling folder such as case_10 from matching the prefix.
  const std::string staging = fs::canonical(h.vault).string() + "/out/vault/zip_staging/case_1/";
  for (const Json& f : files) {
    // A null zip_source marks a file that came from no archive and so has no place in staging.
    if (f["zip_source"].is_null()) continue;
    EXPECT_TRUE(f["path"].get<std::string>().starts_with(staging)) << f.dump();
  }
  // Nothing of the hostile archive landed outside the staging folder.
  EXPECT_FALSE(fs::exists(h.vault / "out" / "vault" / "escape.pdf"));
  // Climbing two levels from the case_1 staging folder ends in out/vault, and from zip_staging
  // itself in out, so both places are checked.
  EXPECT_FALSE(fs::exists(h.vault / "out" / "escape.pdf"));
  EXPECT_FALSE(fs::exists("/abs.pdf"));
  // The first folder given became the case's project folder.
  EXPECT_EQ(scalar("SELECT source_dir FROM cases WHERE id = 'case_1'"), project.string());
  // The record's keys, in order.
  std::vector<std::string> keys;
  // A single loose file with no case gives exactly one record. The answer is read directly,
  // without to_free, since the order of its keys is what is compared.
  const auto direct = h.call_with("scan_import_paths",
                                  {{"paths", {(project / "起诉状.docx").string()}}, {"caseId", nullptr}});
  ASSERT_TRUE(direct && direct->size() == 1);
  for (const auto& [k, v] : direct->at(0).items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "file_name", "ext", "size_bytes", "sha256", "zip_source",
                                            "cloud_status", "cloud_stub_path"}));
  // A rescan offers the same unpacked copies again, not new ones.
  const Json again = answer_json("scan_import_paths", {{"paths", {project.string()}}, {"caseId", "case_1"}});
  std::set<std::string> again_paths;
  for (const Json& f : again) again_paths.insert(f["path"].get<std::string>());
  EXPECT_EQ(again_paths, paths);
  // What the hostile archive held waits in the case's review list, once,
  // although the folder was scanned twice.
  EXPECT_EQ(scalar("SELECT group_concat(prompt_message, '|') FROM (SELECT prompt_message FROM pending_verifications "
                   "WHERE case_id = 'case_1' AND item_category = 'zip_member_skipped' AND doc_id IS NULL "
                   "ORDER BY prompt_message)"),
            "压缩包《slip.zip》中的《../../escape.pdf》未导入：含上级目录 ..|压缩包《slip.zip》中的《/abs.pdf》未导入：绝对路径");
}

TEST_F(ImportCommands, ScanArgumentsAreTheShellsToRefuse) {
  EXPECT_EQ(h.answer("scan_import_paths", R"({"caseId":"case_1"})"),
            "error: invalid args `paths` for command `scan_import_paths`: command scan_import_paths missing required key paths");
  // Blank paths are dropped rather than refused, and with none left the case's source_dir stays
  // unset.
  EXPECT_EQ(h.answer("scan_import_paths", R"({"paths":["  ",""],"caseId":"case_1"})"), "[]");
  EXPECT_EQ(scalar("SELECT source_dir FROM cases WHERE id = 'case_1'"), "<none>");
}

TEST_F(ImportCommands, IncrementalScanAndFinalizeWithTheRealTool) {
  const fs::path project = work / "项目";
  write_file(project / "新证据.pdf", "new");
  write_file(project / "已导入.pdf", "imported");
  write_file(project / "忽略.pdf", "ignored");
  write_file(project / "README.md", "ours");
  exec("UPDATE cases SET source_dir = '" + project.string() + "' WHERE id = 'case_1'");
  // The row carries the file's real path, digest and length ("imported" is 8 bytes), so the scan
  // can recognise it as already imported.
  exec("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size) VALUES ('raw_1', 'case_1', "
       "'已导入.pdf', '" + (project / "已导入.pdf").string() + "', '" + db::sha256_hex("imported") + "', 8)");
  exec("INSERT INTO case_ignored_files (case_id, file_hash, file_name, file_path) VALUES ('case_1', '" +
       db::sha256_hex("ignored") + "', '忽略.pdf', '" + (project / "忽略.pdf").string() + "')");

  // A null and a blank targetDir must both fall back to the case's source_dir. Of the four files
  // one is a candidate, one counts as ingested and one as ignored; README.md appears in no count.
  for (const char* target : {R"(null)", R"("   ")"}) {
    const Json scan = answer_json("scan_incremental_case_folder",
                                  Json::parse(std::string(R"({"caseId":"case_1","targetDir":)") + target + "}"));
    ASSERT_TRUE(scan["candidates"].is_array()) << scan.dump();
    ASSERT_EQ(scan["candidates"].size(), 1u) << scan.dump();
    EXPECT_EQ(scan["candidates"][0]["file_name"], "新证据.pdf");
    EXPECT_EQ(scan["candidates"][0]["ext"], "pdf");
    EXPECT_EQ(scan["candidates"][0]["cloud_status"], "local");
    EXPECT_EQ(scan["counts"]["total"], 1);
    EXPECT_EQ(scan["skipped_ingested"], 1);
    EXPECT_EQ(scan["skipped_ignored"], 1);
    EXPECT_TRUE(scan["filing_dir"].is_null());
  }
  EXPECT_EQ(h.answer("scan_incremental_case_folder", R"({"caseId":"case_none","targetDir":null})"),
            "error: 增量扫描失败: 案件不存在: case_none");

  // Without a filing folder the command still succeeds, with nothing moved or exported.
  EXPECT_EQ(h.answer("finalize_incremental_sync", R"({"caseId":"case_1","targetDir":null})"),
            R"({"exported_docs":0,"filing_dir":null,"moved":[],"moved_files":0,"needs_split_bundles":[]})");

  // With a filing folder, an imported document there gets its transcript
  // beside it, once; a lawyer's file of that name is never replaced.
  const fs::path filing = project / "归档";
  write_file(filing / "01_起诉" / "起诉状.pdf", "pdf");
  write_file(filing / "02_证据" / "合同.pdf", "pdf");
  write_file(filing / "02_证据" / "合同_转录.md", "律师自己的笔记");
  exec("UPDATE cases SET filing_dir = '" + filing.string() + "' WHERE id = 'case_1'");
  // Rows go in parent first, since documents name raw files, pages name documents and blocks name
  // pages.
  exec("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash) VALUES "
       "('raw_2', 'case_1', '起诉状.pdf', '" + (filing / "01_起诉" / "起诉状.pdf").string() + "', 'h2'), "
       "('raw_3', 'case_1', '合同.pdf', '" + (filing / "02_证据" / "合同.pdf").string() + "', 'h3')");
  exec("INSERT INTO documents (id, case_id, raw_file_id, doc_title) VALUES ('doc_2', 'case_1', 'raw_2', '起诉状'), "
       "('doc_3', 'case_1', 'raw_3', '合同')");
  exec("INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num) VALUES "
       "('pg_2', 'case_1', 'doc_2', 'raw_2', 1), ('pg_3', 'case_1', 'doc_3', 'raw_3', 1)");
  exec("INSERT INTO blocks (id, case_id, doc_id, page_id, raw_file_id, block_index, content_text) VALUES "
       "('blk_2', 'case_1', 'doc_2', 'pg_2', 'raw_2', 1, '原告张三诉称'), "
       "('blk_3', 'case_1', 'doc_3', 'pg_3', 'raw_3', 1, '买卖合同')");
  const Json done = answer_json("finalize_incremental_sync", {{"caseId", "case_1"}, {"targetDir", nullptr}});
  // Two documents qualify, but 合同_转录.md already exists, so only the transcript of 起诉状 is written.
  // Both files already sit in numbered folders, so none is moved.
  EXPECT_EQ(done["exported_docs"], 1) << done.dump();
  EXPECT_EQ(done["moved_files"], 0);
  EXPECT_EQ(done["filing_dir"], filing.string());
  EXPECT_NE(read_file(filing / "01_起诉" / "起诉状_转录.md").find("原告张三诉称"), std::string::npos);
  EXPECT_EQ(read_file(filing / "02_证据" / "合同_转录.md"), "律师自己的笔记");
  // By now both transcripts exist, so a second run exports nothing.
  EXPECT_EQ(answer_json("finalize_incremental_sync", {{"caseId", "case_1"}, {"targetDir", nullptr}})["exported_docs"], 0);
}

}  // namespace
}  // namespace km::lib
