// One import batch through the commands with our real engines and core.cli,
// offline, into a new local_only case on default settings: a PDF with a text
// layer, a scanned Chinese PDF (image only, read by the local OCR), a Word
// document, a workbook and a text file. Every file becomes a listed document
// whose page reads and whose text is searchable, its raw file carries its
// digest, and importing the batch again with replace keeps one document per
// file and the database consistent.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/core/connection.h"
#include "db/core/hashes.h"
#include "db/documents/pages.h"
#include "lib/router/built_neighbours.h"
#include "platform/process.h"
#include "sidecar/core_cli.h"
#include "state/app_state.h"
#include "test_support/app_harness.h"
#include "test_support/files.h"
#include "test_support/import_fakes.h"
#include "test_support/runtime_core.h"
#include "test_support/wait.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;

// The five files and a phrase each must yield to search. The scan is a
// receipt in ordinary 12 pt type scanned at 300 dpi, the size the local OCR
// reads reliably (a lone line of large type it may take for Latin letters).
constexpr const char* kFixtureScript = R"PY(
import os, sys
import fitz, docx, openpyxl
out = sys.argv[1]
font = '/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc'

def text_page(doc, text, size):
    page = doc.new_page()
    page.insert_font(fontname='zh', fontfile=font)
    page.insert_text((60, 140), text, fontname='zh', fontsize=size)
    return page

doc = fitz.open()
text_page(doc, '借款合同 甲方向乙方借款人民币伍万元整', 16)
doc.save(os.path.join(out, '借款合同.pdf'))

src = fitz.open()
page = src.new_page()
page.insert_font(fontname='zh', fontfile=font)
for i, line in enumerate(['收条', '今收到货款人民币叁万元整，', '系购买钢材的全部价款。', '二〇二三年五月一日']):
    page.insert_text((72, 120 + i * 24), line, fontname='zh', fontsize=12)
pix = page.get_pixmap(dpi=300)
scan = fitz.open()
page = scan.new_page(width=src[0].rect.width, height=src[0].rect.height)
page.insert_image(page.rect, pixmap=pix)
scan.save(os.path.join(out, '收条扫描.pdf'))
check = fitz.open(os.path.join(out, '收条扫描.pdf'))
assert not check[0].get_text().strip()

d = docx.Document()
d.add_paragraph('房屋租赁协议 出租方将房屋出租给承租方')
d.save(os.path.join(out, '租赁协议.docx'))

wb = openpyxl.Workbook()
ws = wb.active
ws.title = '流水'
ws.append(['日期', '摘要', '金额'])
ws.append(['2023-05-01', '转账支付装修款', 12000])
wb.save(os.path.join(out, '银行流水.xlsx'))

with open(os.path.join(out, '聊天记录.txt'), 'w', encoding='utf-8') as f:
    f.write('微信聊天记录：明天下午三点在法院门口见面\n')
)PY";

const std::map<std::string, std::string> kPhrases = {
    {"借款合同.pdf", "借款人民币伍万元"}, {"收条扫描.pdf", "购买钢材的全部价款"},     {"租赁协议.docx", "房屋租赁协议"},
    {"银行流水.xlsx", "转账支付装修款"},  {"聊天记录.txt", "法院门口见面"},
};

struct ImportEndToEnd : ::testing::Test {
  km::test::AppHarness h;
  std::shared_ptr<km::test::ReactingSink> sink = std::make_shared<km::test::ReactingSink>();
  fs::path files;
  fs::path db_path;

  void SetUp() override {
    h.build_state();
    km::test::install_runtime_core(h.vault);
    km::test::install_runtime_engines(h.vault);
    h.state->python_path = km::test::runtime_python();
    h.state->set_event_sink(sink);
    h.route();
    db_path = state::get_db_path(*h.state);
    files = fs::canonical(h.tmp.path()) / "材料";
    fs::create_directories(files);
    auto made = platform::run(platform::Command{.program = "/usr/bin/python3",
                                                .args = {"-c", kFixtureScript, files.string()}});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : made.error().text);
  }

  Json batch_items(const std::vector<std::string>& extra = {}) const {
    Json items = Json::array();
    for (const auto& [name, phrase] : kPhrases) items.push_back({{"pdf_path", (files / name).string()}});
    for (const auto& name : extra) items.push_back({{"pdf_path", (files / name).string()}});
    return items;
  }

  // Runs one batch to its end and returns its final event.
  Json run_batch(const std::string& case_id, const std::vector<std::string>& extra = {}) {
    auto started =
        h.call_with("start_batch_import", {{"req", {{"case_id", case_id}, {"items", batch_items(extra)}}}});
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text);
    if (!started) return Json();
    const std::string job_id = (*started)["job_id"].get<std::string>();
    Json last;
    EXPECT_TRUE(km::test::wait_until(
        [&] {
          for (const auto& p : sink->payloads()) {
            if (p["job_id"] == job_id && p["stage"] == "batch_completed") last = p;
          }
          return !last.is_null();
        },
        std::chrono::minutes(4), std::chrono::milliseconds(50)));
    return last;
  }

  std::string failures() const {
    std::string out;
    for (const auto& p : sink->payloads()) {
      if (p["stage"] == "failed") out += p["file_name"].get<std::string>() + ": " + p["message"].get<std::string>() + "\n";
    }
    return out;
  }

  std::vector<std::vector<std::string>> rows(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<std::vector<std::string>> out;
    auto c = db::open_db(db_path);
    EXPECT_TRUE(c.has_value());
    auto st = c->prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) return out;
    for (std::size_t i = 0; i < params.size(); ++i) st->bind(static_cast<int>(i + 1), params[i]);
    while (st->step().value_or(false)) {
      std::vector<std::string> row;
      for (int col = 0; col < st->column_count(); ++col) row.push_back(st->text_coerced(col).value_or("<null>"));
      out.push_back(std::move(row));
    }
    return out;
  }
};

TEST_F(ImportEndToEnd, FiveKindsOfFileBecomeSearchableDocumentsAndAReimportReplacesThem) {
  auto made = h.call("create_case", R"({"name":"民间借贷纠纷","securityLevel":"local_only"})");
  ASSERT_TRUE(made.has_value()) << made.error().text;
  const std::string case_id = (*made)["id"].get<std::string>();

  const Json last = run_batch(case_id);
  ASSERT_EQ(last["message"], "批量任务结束：成功 5 / 5 份，失败 0 份。") << failures();

  auto listed = h.call("list_documents", R"({"caseId":")" + case_id + R"("})");
  ASSERT_TRUE(listed.has_value()) << listed.error().text;
  ASSERT_EQ(listed->size(), 5u);
  for (const auto& doc : *listed) {
    const std::string doc_id = doc["doc_id"].get<std::string>();
    EXPECT_GE(doc["page_count"].get<std::int64_t>(), 1) << doc_id;
    auto page = db::get_document_page(db_path, case_id, doc_id, 1);
    EXPECT_TRUE(page.has_value()) << doc_id << ": " << (page ? "" : page.error().text);
  }

  for (const auto& [name, phrase] : kPhrases) {
    SCOPED_TRACE(name);
    const auto found = rows(
        "SELECT r.file_name FROM blocks_fts f JOIN blocks b ON b.rowid = f.rowid "
        "JOIN raw_files r ON r.id = b.raw_file_id WHERE blocks_fts MATCH ?1 AND b.case_id = ?2",
        {"\"" + phrase + "\"", case_id});
    ASSERT_FALSE(found.empty()) << "no block holds " << phrase << "; the file's text: "
                                << ::testing::PrintToString(rows(
                                       "SELECT b.content_text FROM blocks b JOIN raw_files r ON r.id = b.raw_file_id "
                                       "WHERE r.file_name = ?1",
                                       {name}));
    EXPECT_EQ(found[0][0], name);
    const auto hashes = rows("SELECT file_hash FROM raw_files WHERE case_id = ?1 AND file_name = ?2", {case_id, name});
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0][0], db::file_sha256(files / name).value_or("?"));
  }

  // Again, replacing: still one document per file, nothing left dangling.
  ASSERT_EQ(run_batch(case_id)["message"], "批量任务结束：成功 5 / 5 份，失败 0 份。") << failures();
  EXPECT_EQ(rows("SELECT count(*) FROM documents WHERE case_id = ?1", {case_id})[0][0], "5");
  EXPECT_EQ(rows("SELECT count(*) FROM raw_files WHERE case_id = ?1", {case_id})[0][0], "5");
  EXPECT_TRUE(rows("PRAGMA foreign_key_check").empty());
  auto relisted = h.call("list_documents", R"({"caseId":")" + case_id + R"("})");
  ASSERT_TRUE(relisted.has_value());
  EXPECT_EQ(relisted->size(), 5u);
}

// Broken files in one batch, through the real engines: each fails its own
// row with its reason and stores nothing, the batch goes on, and a PDF with
// one unreadable page imports the rest and names that page for review.
constexpr const char* kBrokenScript = R"PY(
import io, os, sys, zipfile
import fitz, docx, openpyxl
out = sys.argv[1]
font = '/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc'

def text_pdf(pages):
    doc = fitz.open()
    for n in range(pages):
        page = doc.new_page()
        page.insert_font(fontname='zh', fontfile=font)
        page.insert_text((60, 140), '第%d页 买卖合同 甲方应支付货款' % (n + 1), fontname='zh', fontsize=14)
    return doc

scan = fitz.open()
source = text_pdf(1)
pix = source[0].get_pixmap(dpi=150)
for _ in range(3):
    scan.new_page().insert_image(fitz.Rect(0, 0, 595, 842), pixmap=pix)
data = scan.tobytes()
open(os.path.join(out, '判决书（下载中断）.pdf'), 'wb').write(data[:3000])
open(os.path.join(out, '空文件.pdf'), 'wb').write(b'')
text_pdf(1).save(os.path.join(out, '加密.pdf'), encryption=fitz.PDF_ENCRYPT_AES_256, user_pw='u', owner_pw='o')
px = fitz.Pixmap(fitz.csRGB, fitz.IRect(0, 0, 1, 1), False)
px.save(os.path.join(out, '收据照片.png'))
d = docx.Document()
for i in range(200):
    d.add_paragraph('第%d条 买方应当按期支付货款。' % i)
buf = io.BytesIO(); d.save(buf); b = buf.getvalue()
open(os.path.join(out, '合同（不完整）.docx'), 'wb').write(b[:len(b) // 2])
wb = openpyxl.Workbook()
for i in range(500):
    wb.active.append(['2024-01-%02d' % (i % 28 + 1), '转账', i])
buf = io.BytesIO(); wb.save(buf); b = buf.getvalue()
open(os.path.join(out, '流水（不完整）.xlsx'), 'wb').write(b[:len(b) // 2])
doc = text_pdf(3)
xref = doc[1].get_contents()[0]
doc.update_stream(xref, b'not deflate data', compress=False)
doc.xref_set_key(xref, 'Filter', '/FlateDecode')
doc.save(os.path.join(out, '一页损坏.pdf'))
)PY";

TEST_F(ImportEndToEnd, BrokenFilesFailTheirOwnRowsWithTheirReasons) {
  auto made = h.call("create_case", R"({"name":"损坏文件","securityLevel":"local_only"})");
  ASSERT_TRUE(made.has_value()) << made.error().text;
  const std::string case_id = (*made)["id"].get<std::string>();
  const fs::path broken = files / "损坏";
  fs::create_directories(broken);
  auto wrote = platform::run(platform::Command{.program = "/usr/bin/python3", .args = {"-c", kBrokenScript, broken.string()}});
  ASSERT_TRUE(wrote && wrote->status.success()) << (wrote ? wrote->stderr_text : wrote.error().text);

  // File name → words of its row's failure message.
  const std::map<std::string, std::string> fails = {
      {"判决书（下载中断）.pdf", "文件已损坏或不完整，未能读出任何内容"},
      {"空文件.pdf", "为空"},
      {"加密.pdf", "PDF 已加密，需要密码才能打开"},
      {"收据照片.png", "图片只有 1×1 像素，读不出任何内容"},
      {"合同（不完整）.docx", "无法打开 Word 文件: 文件已损坏或不完整"},
      {"流水（不完整）.xlsx", "无法打开电子表格: 文件已损坏或不完整"},
  };
  Json items = Json::array();
  for (const auto& [name, words] : fails) items.push_back({{"pdf_path", (broken / name).string()}});
  items.push_back({{"pdf_path", (broken / "一页损坏.pdf").string()}});
  auto started = h.call_with("start_batch_import", {{"req", {{"case_id", case_id}, {"items", items}}}});
  ASSERT_TRUE(started.has_value()) << started.error().text;
  const std::string job_id = (*started)["job_id"].get<std::string>();
  Json last;
  ASSERT_TRUE(km::test::wait_until(
      [&] {
        for (const auto& p : sink->payloads()) {
          if (p["job_id"] == job_id && p["stage"] == "batch_completed") last = p;
        }
        return !last.is_null();
      },
      std::chrono::minutes(4), std::chrono::milliseconds(50)));
  EXPECT_EQ(last["message"], "批量任务结束：成功 1 / 7 份，失败 6 份。") << failures();

  std::map<std::string, std::string> failed;
  for (const auto& p : sink->payloads()) {
    if (p["job_id"] == job_id && p["stage"] == "failed") failed[p["file_name"].get<std::string>()] = p["message"];
  }
  for (const auto& [name, words] : fails) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(failed.contains(name)) << failures();
    EXPECT_NE(failed[name].find(words), std::string::npos) << failed[name];
    EXPECT_TRUE(rows("SELECT id FROM raw_files WHERE case_id = ?1 AND file_name = ?2", {case_id, name}).empty());
  }
  EXPECT_FALSE(failed.contains("一页损坏.pdf"));
  EXPECT_EQ(rows("SELECT count(*) FROM documents WHERE case_id = ?1", {case_id})[0][0], "1");
  const auto checks = rows("SELECT p.seq_page_num, v.item_category, v.prompt_message FROM pending_verifications v "
                           "JOIN pages p ON p.id = v.page_id WHERE v.case_id = ?1",
                           {case_id});
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0][0], "2");
  EXPECT_EQ(checks[0][1], "low_confidence");
  EXPECT_NE(checks[0][2].find("第 2 页未能完整读出"), std::string::npos) << checks[0][2];
}

// The lawyer's project folder lies outside the vault, so at every start the
// data repair points each raw file at its verified copy under sources/. The
// file the lawyer sees must stay the one the case knows it by.
TEST_F(ImportEndToEnd, AProjectFileKeepsItsIdentityAcrossARestart) {
  auto made = h.call("create_case", R"({"name":"买卖合同纠纷","securityLevel":"local_only"})");
  ASSERT_TRUE(made.has_value()) << made.error().text;
  const std::string case_id = (*made)["id"].get<std::string>();
  // The project folder is also the filing folder, which holds the numbered scheme.
  fs::create_directories(files / "05_证据材料");
  ASSERT_TRUE(h.call_with("set_case_source_dir", {{"caseId", case_id}, {"sourceDir", files.string()}}).has_value());
  ASSERT_TRUE(h.call_with("set_case_filing_dir", {{"caseId", case_id}, {"filingDir", files.string()}}).has_value());
  ASSERT_EQ(run_batch(case_id)["message"], "批量任务结束：成功 5 / 5 份，失败 0 份。") << failures();

  // A restart: the start-up repair runs over the database.
  ASSERT_TRUE(db::init_db(db_path, h.vault).has_value());
  EXPECT_EQ(rows("SELECT count(*) FROM raw_files WHERE case_id = ?1 AND file_rel_path LIKE 'out/vault/sources/%'",
                 {case_id})[0][0],
            "5");

  // The lawyer changes one file and adds one, then imports the folder again.
  auto rewrote = platform::run(platform::Command{
      .program = "/usr/bin/python3",
      .args = {"-c",
               "import sys, fitz\n"
               "doc = fitz.open(); page = doc.new_page()\n"
               "page.insert_font(fontname='zh', fontfile='/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc')\n"
               "page.insert_text((60, 140), '借款合同 甲方向乙方借款人民币捌万元整', fontname='zh', fontsize=16)\n"
               "doc.save(sys.argv[1])\n",
               (files / "借款合同.pdf").string()}});
  ASSERT_TRUE(rewrote && rewrote->status.success()) << (rewrote ? rewrote->stderr_text : rewrote.error().text);
  km::test::write_file(files / "补充证据.txt", "补充证据：对方于六月一日确认收货\n");
  ASSERT_EQ(run_batch(case_id, {"补充证据.txt"})["message"], "批量任务结束：成功 6 / 6 份，失败 0 份。") << failures();

  // One document per file; the new text is found, the stale one is gone.
  EXPECT_EQ(rows("SELECT count(*) FROM documents WHERE case_id = ?1", {case_id})[0][0], "6");
  EXPECT_EQ(rows("SELECT count(*) FROM raw_files WHERE case_id = ?1", {case_id})[0][0], "6");
  auto found = [&](const std::string& phrase) {
    return rows("SELECT count(*) FROM blocks_fts f JOIN blocks b ON b.rowid = f.rowid "
                "WHERE blocks_fts MATCH ?1 AND b.case_id = ?2",
                {"\"" + phrase + "\"", case_id})[0][0];
  };
  EXPECT_EQ(found("借款人民币捌万元"), "1");
  EXPECT_EQ(found("借款人民币伍万元"), "0");
  EXPECT_EQ(found("确认收货"), "1");

  // Finishing the sync files every document into its numbered folder and
  // writes every transcript beside it.
  const auto done = h.call_with("finalize_incremental_sync", {{"caseId", case_id}, {"targetDir", nullptr}});
  ASSERT_TRUE(done.has_value()) << done.error().text;
  EXPECT_EQ((*done)["moved_files"], 6) << done->dump();
  EXPECT_EQ((*done)["exported_docs"], 6) << done->dump();
  for (const auto& row : rows("SELECT project_path, file_name FROM raw_files WHERE case_id = ?1", {case_id})) {
    SCOPED_TRACE(row[1]);
    const fs::path place(row[0]);
    EXPECT_TRUE(fs::is_regular_file(place));
    EXPECT_EQ(place.parent_path().parent_path(), files);
    EXPECT_TRUE(place.parent_path().filename().string().substr(0, 3).ends_with("_"));
    EXPECT_TRUE(fs::is_regular_file(place.parent_path() / (place.stem().string() + "_转录.md")));
    EXPECT_FALSE(fs::exists(files / row[1]));  // moved, not copied
  }

  // Relocating the project folder carries every file's identity along.
  const fs::path moved_to = fs::canonical(h.tmp.path()) / "新位置";
  auto relocated = h.call_with("relocate_case_source_dir", {{"caseId", case_id}, {"newSourceDir", moved_to.string()}});
  ASSERT_TRUE(relocated.has_value()) << relocated.error().text;
  for (const auto& row : rows("SELECT project_path, file_name FROM raw_files WHERE case_id = ?1", {case_id})) {
    SCOPED_TRACE(row[1]);
    EXPECT_TRUE(row[0].starts_with(moved_to.string() + "/")) << row[0];
    EXPECT_TRUE(fs::is_regular_file(row[0]));
  }
}

// The import was killed once its ingest had committed and before its
// extract ran: the document is stored in full but its facts were never read.
// That state is made with the real ingest child over the run folder a clean
// import wrote. Opening the case (its document list), its timeline, its
// overview and scanning its folder each catch it up, to the very facts of
// the clean import.
TEST_F(ImportEndToEnd, ADocumentStoredBeforeItsExtractRanIsCaughtUp) {
  // The program's own neighbours: the timeline reads through its case search.
  lib::RouterConfig config;
  config.neighbours = lib::built_neighbours(h.state);
  h.route(std::move(config));
  const fs::path folder = fs::canonical(h.tmp.path()) / "转账";
  fs::create_directories(folder);
  const fs::path note = folder / "转账说明.txt";
  km::test::write_file(note, "2021年6月1日，被告李娜向原告张伟转账人民币10,000元。\n");
  auto new_case = [&](const std::string& name) {
    auto made = h.call_with("create_case", {{"name", name}, {"securityLevel", "local_only"}});
    EXPECT_TRUE(made.has_value()) << made.error().text;
    return made ? (*made)["id"].get<std::string>() : std::string();
  };
  const std::string facts_sql =
      "SELECT event_date_raw, event_summary, event_type FROM entities_events WHERE case_id = ?1 "
      "ORDER BY event_date_sort, event_summary";

  // The clean import: one item, all three children.
  const std::string clean = new_case("干净导入");
  auto started = h.call_with("start_batch_import",
                             {{"req", {{"case_id", clean}, {"items", Json::array({{{"pdf_path", note.string()}}})}}}});
  ASSERT_TRUE(started.has_value()) << started.error().text;
  const std::string job_id = (*started)["job_id"].get<std::string>();
  ASSERT_TRUE(km::test::wait_until(
      [&] {
        for (const auto& p : sink->payloads()) {
          if (p["job_id"] == job_id && p["stage"] == "batch_completed") return true;
        }
        return false;
      },
      std::chrono::minutes(2), std::chrono::milliseconds(50)));
  ASSERT_TRUE(failures().empty()) << failures();
  const auto expected = rows(facts_sql, {clean});
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(expected[0][0], "2021年6月1日");
  const fs::path clean_run = db_path.parent_path() / "runs" / clean / "转账说明";
  ASSERT_TRUE(fs::is_regular_file(clean_run / "blocks.jsonl"));

  const struct {
    const char* what;
    const char* command;
    Json args;
  } readers[] = {
      {"opening the case", "list_documents", Json::object()},
      {"its timeline", "get_case_timeline", Json::object()},
      {"its overview", "get_case_overview", Json::object()},
      {"scanning its folder", "scan_incremental_case_folder", Json{{"targetDir", folder.string()}}},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.what);
    const std::string killed = new_case(std::string("中断导入 ") + reader.what);
    const fs::path run = db_path.parent_path() / "runs" / killed / "转账说明";
    fs::create_directories(run.parent_path());
    fs::copy(clean_run, run, fs::copy_options::recursive);
    auto ingest = platform::run(sidecar::core_cli_command(
        h.state->python_path, db_path, h.vault, "ingest",
        {"--case-id", killed, "--output-dir", run.string(), "--source-file", note.string(), "--replace"}));
    ASSERT_TRUE(ingest && ingest->status.success()) << (ingest ? ingest->stderr_text : ingest.error().text);
    ASSERT_EQ(rows("SELECT count(*) FROM documents WHERE case_id = ?1", {killed})[0][0], "1");
    ASSERT_TRUE(rows(facts_sql, {killed}).empty());

    Json args = reader.args;
    args["caseId"] = killed;
    auto answer = h.call_with(reader.command, args);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(rows(facts_sql, {killed}), expected);
    EXPECT_EQ(rows("SELECT count(*) FROM rules_extracted_documents WHERE case_id = ?1", {killed})[0][0], "1");
  }
}

}  // namespace
}  // namespace km::lib
