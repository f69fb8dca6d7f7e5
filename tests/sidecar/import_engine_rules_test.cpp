// The import's pure rules: how one engine line becomes a tally change and a
// progress text, which engine takes which file, the batch's need of the
// vision model, the run configuration document, and the names of a queued
// path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sidecar/import/batch_import.h"
#include "sidecar/import/engine_config.h"
#include "sidecar/import/engine_events.h"
#include "state/settings.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace km::sidecar {
namespace {

namespace fs = std::filesystem;

// One row of the line table. An empty optional means the value must be absent, which differs from
// zero: a page of -2 leaves `page` empty although the text then shows 0.
struct LineCase {
  const char* line;
  // Expected report; "-" for none.
  const char* event;
  const char* message;
  std::optional<std::uint64_t> page;
  // A `total` key that is present wins even when its value is unusable. With "total":"10" and
  // "total_pages":8 the result is empty, not 8; `total_pages` counts when `total` is missing.
  std::optional<std::uint64_t> total;
  // Kept in milliseconds, while the text shows seconds: 1500 becomes "1.5s".
  std::optional<std::uint64_t> elapsed;
  // Read from the tally, as the report has no part in this check. `error_category` goes before
  // `code`, and a null `error_category` still blocks the fallback, so the E_X row expects nothing.
  // A status line that carries a category leaves the tally untouched.
  std::optional<std::string> category;  // the tally's last category after the line
};

// Runs each row through read_engine_line and compares both results of the call: the returned
// report and the change made to the tally. The text's bracket shows `code`, or ERR without one,
// even where the category comes from `error_category`.
TEST(EngineLines, EachKindGivesItsTextAndNumbers) {
  const std::vector<LineCase> cases = {
      {R"({"page":1})", "info", "事件: info", 1, {}, {}, {}},
      {R"({"event":"page_started","page":3,"total_pages":10})", "page_started", "正在解析第 3 / 10 页…", 3, 10, {}, {}},
      {R"({"event":"page_done","page":3,"total":10,"elapsed_ms":1500})", "page_done", "第 3 / 10 页完成 (1.5s)", 3, 10,
       1500, {}},
      {R"({"event":"page_done","page":4,"moderation_fallback":true})", "page_done", "第 4 / 0 页完成 · 本机截图OCR保底", 4,
       {}, {}, {}},
      {R"({"event":"page_started","page":-2,"total":"10","total_pages":8})", "page_started", "正在解析第 0 / 0 页…", {},
       {}, {}, {}},
      {R"({"event":"page_started","page":2.5,"total":null})", "page_started", "正在解析第 0 / 0 页…", {}, {}, {}, {}},
      {R"({"event":"page_retry","page":2,"reason":"超时"})", "page_retry", "第 2 页触发重试：超时", 2, {}, {}, {}},
      {R"({"event":"page_retry","page":2})", "page_retry", "第 2 页触发重试：", 2, {}, {}, {}},
      {R"({"event":"render_done","total":7})", "render_done", "PDF 渲染完成，共 7 页", {}, 7, {}, {}},
      {R"({"event":"local_ocr_done","pages_processed":5})", "local_ocr_done", "本机离线高精度字形预识别完成（5 页）", {}, {},
       {}, {}},
      {R"({"event":"qa_completed"})", "qa_completed", "质检完成：done", {}, {}, {}, {}},
      {R"({"event":"qa_completed","status":"ok"})", "qa_completed", "质检完成：ok", {}, {}, {}, {}},
      {R"({"event":"error","error_category":"NETWORK_ERROR","message":"断开"})", "error", "错误 [ERR]：断开", {}, {}, {},
       "NETWORK_ERROR"},
      {R"({"event":"error","code":"E_OCR","message":"坏页"})", "error", "错误 [E_OCR]：坏页", {}, {}, {}, "E_OCR"},
      {R"({"event":"error","error_category":"QUOTA_EXHAUSTED","code":"Q1"})", "error", "错误 [Q1]：", {}, {}, {},
       "QUOTA_EXHAUSTED"},
      {R"({"event":"error","error_category":null,"code":"E_X"})", "error", "错误 [E_X]：", {}, {}, {}, {}},
      {R"({"event":"status","error_category":"NETWORK_ERROR"})", "status", "事件: status", {}, {}, {}, {}},
      {R"({"event":"job_aborted_recoverable","code":"NETWORK_ERROR"})", "job_aborted_recoverable", "已保护断点缓存并暂停",
       {}, {}, {}, "NETWORK_ERROR"},
      {R"({"event":"job_aborted_recoverable","message":"已暂停"})", "job_aborted_recoverable", "已暂停", {}, {}, {}, {}},
      {R"({"event":"page_moderation_ocr_fallback","page":6,"chars":120})", "page_moderation_ocr_fallback",
       "🛡️ 第 6 页触发云端内容风控，已自动切换 300 DPI 页面截图本机离线 OCR（识别 120 字）", 6, {}, {}, {}},
      {"  {\"event\":\"done\"}\r ", "done", "事件: done", {}, {}, {}, {}},
      // Bytes that are not UTF-8 are replaced one by one, and the line still counts.
      {"{\"event\":\"error\",\"code\":\"E\xff\",\"message\":\"\xe5\x9d\"}", "error", "错误 [E\xEF\xBF\xBD]：\xEF\xBF\xBD\xEF\xBF\xBD",
       {}, {}, {}, "E\xEF\xBF\xBD"},
      {"", "-", "", {}, {}, {}, {}},
      {"   ", "-", "", {}, {}, {}, {}},
      {"Traceback (most recent call last):", "-", "", {}, {}, {}, {}},
      {"[1, 2]", "-", "", {}, {}, {}, {}},
      {"\xff\xfe", "-", "", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh tally for each row, so that a category or total left by an earlier row cannot
    // satisfy a later one.
    EngineEventTally tally;
    const auto report = read_engine_line(c.line, tally);
    // The string_view makes this a comparison of characters; comparing the two pointers would not
    // reliably match.
    if (std::string_view(c.event) == "-") {
      EXPECT_FALSE(report.has_value());
      // A line that is not a JSON object must also leave the total unset, not just return no
      // report.
      EXPECT_FALSE(tally.last_total.has_value());
      continue;
    }
    // The assertion ends the test on an empty report, because the lines below dereference it.
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->event, c.event);
    EXPECT_EQ(report->message, c.message);
    EXPECT_EQ(report->page, c.page);
    EXPECT_EQ(report->total, c.total);
    EXPECT_EQ(report->elapsed_ms, c.elapsed);
    EXPECT_EQ(tally.last_error_category, c.category);
  }
}

// Feeds one tally a whole stream, so the checks cover what accumulates or is overwritten between
// lines, which the row-by-row table cannot show.
TEST(EngineLines, TheTallyRunsOverTheWholeStream) {
  EngineEventTally tally;
  const std::vector<std::string> lines = {
      R"({"event":"page_done","page":1,"total":10,"total_tokens":100})",
      R"({"event":"page_done","page":2,"total":"11","total_pages":12,"total_tokens":100})",
      R"({"event":"page_done","page":3,"total_tokens":-5})",
      R"({"event":"page_moderation_ocr_fallback","page":3,"total_tokens":100})",
      R"({"event":"error","error_category":"NETWORK_ERROR"})",
      R"({"event":"page_done","page":4,"total_pages":12})",
      R"({"event":"error","code":"E2"})",
      "not json",
  };
  std::vector<std::uint64_t> tokens;
  // The tally is passed by reference and carries over. A line without a report adds no entry, so
  // eight lines give seven token values.
  for (const auto& l : lines) {
    if (auto r = read_engine_line(l, tally)) tokens.push_back(r->total_tokens);
  }
  // Each report carries the running sum, not the line's own count: 100, then 100 more makes 200,
  // -5 adds nothing, the fallback page makes 300, and lines without tokens repeat 300.
  EXPECT_EQ(tokens, (std::vector<std::uint64_t>{100, 200, 200, 300, 300, 300, 300}));
  // The latest usable total wins: 10 from the first line is replaced by 12 from the sixth, which
  // has `total_pages` and no `total`.
  EXPECT_EQ(tally.last_total, 12u);
  EXPECT_EQ(tally.total_tokens, 300u);
  EXPECT_EQ(tally.moderation_ocr_pages, 1u);
  // The later error replaces NETWORK_ERROR, with its `code` standing in for the missing
  // `error_category`.
  EXPECT_EQ(tally.last_error_category, "E2");
}

// Classification looks at the name alone, ignoring case, so these files need not exist. Choosing a
// script does depend on the disk, which the second half shows by creating the runners one at a
// time.
TEST(EngineChoice, FileKindsAndTheScriptEachFileRuns) {
  struct Case {
    const char* name;
    bool audio_video;
    bool office_text;
  };
  for (const Case& c : std::vector<Case>{{"SCAN.PDF", false, false},
                                          {"Minutes.DOCX", false, true},
                                          {"notes.Markdown", false, true},
                                          {"call.M4A", true, false},
                                          {"clip.webm", true, false},
                                          {".flac", false, false},
                                          {"README", false, false},
                                          {"archive.tar.gz", false, false},
                                          {"trailing.", false, false},
                                          {"表格.xls", false, true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_audio_video_path(c.name), c.audio_video);
    EXPECT_EQ(is_office_or_text_path(c.name), c.office_text);
  }
  EXPECT_EQ(lower_extension("archive.tar.GZ"), "gz");
  // A trailing dot gives an empty extension, whereas a name that merely starts with a dot has none
  // at all. Callers have to keep the two apart.
  EXPECT_EQ(lower_extension("trailing."), "");
  EXPECT_EQ(lower_extension(".flac"), std::nullopt);

  km::test::TempDir tmp;
  // The paths are built from the root without the files being there; the temporary directory is
  // still empty here.
  const EngineScripts s = engine_scripts(tmp.path());
  EXPECT_EQ(s.vlm_runner, tmp.path() / "engines/vlm-scan-transcription/scripts/runner.py");
  // Missing runners fall through to the scan runner.
  EXPECT_EQ(choose_engine_script(s, "a.docx"), s.vlm_runner);
  EXPECT_EQ(choose_engine_script(s, "a.mp3"), s.vlm_runner);
  // An empty file is enough. `s` is not rebuilt, so the next call must look at the disk again to
  // see the runner.
  km::test::write_file(s.media_runner, "");
  EXPECT_EQ(choose_engine_script(s, "a.mp3"), s.media_runner);
  // The media runner does not serve documents: a.docx stays with the scan runner until its own
  // runner exists.
  EXPECT_EQ(choose_engine_script(s, "a.docx"), s.vlm_runner);
  km::test::write_file(s.office_runner, "");
  EXPECT_EQ(choose_engine_script(s, "a.docx"), s.office_runner);
  EXPECT_EQ(choose_engine_script(s, "a.pdf"), s.vlm_runner);
}

// One file outside the exempt kinds decides for the whole batch. A video, an image, an archive and
// a name without an extension each do so, while an empty batch needs no model.
TEST(EngineChoice, ABatchNeedsTheVisionModelUnlessAllIsOfficeTextOrAudio) {
  using Paths = std::vector<fs::path>;
  EXPECT_FALSE(batch_needs_vlm(Paths{"a.mp3", "b.docx", "c.TXT"}));
  EXPECT_TRUE(batch_needs_vlm(Paths{"a.mp3", "b.mp4"}));
  EXPECT_TRUE(batch_needs_vlm(Paths{"a.docx", "b.png"}));
  EXPECT_TRUE(batch_needs_vlm(Paths{"bundle.zip"}));
  EXPECT_TRUE(batch_needs_vlm(Paths{"README"}));
  EXPECT_FALSE(batch_needs_vlm(Paths{}));
}

TEST(EngineChoice, ComputeModeFollowsTheExactProvider) {
  EXPECT_EQ(compute_mode_for_provider("saas"), "saas");
  EXPECT_EQ(compute_mode_for_provider("ollama"), "local");
  EXPECT_EQ(compute_mode_for_provider("vllm"), "local");
  EXPECT_EQ(compute_mode_for_provider("lm_studio"), "local");
  // The match is case-sensitive, and a name that is not recognised, the empty one included, ends
  // as "byok".
  EXPECT_EQ(compute_mode_for_provider("Ollama"), "byok");
  EXPECT_EQ(compute_mode_for_provider(""), "byok");
}

TEST(EngineRunConfig, KeysInByteOrderFromTheRouteOrTheSettings) {
  state::AppSettings s = state::default_settings();
  s.asr_base_url = "http://127.0.0.1:9000/v1";
  s.api_key = "sk-设置";
  const std::string without_route = build_engine_run_config("case_1", "byok", std::nullopt, s);
  // Comparing the whole string pins the key order, the spacing and the number format. The vision
  // model's address, name and provider come from `s`, so changed defaults do not break the test.
  // The settings' key appears under `vlm` alone; `asr` keeps an empty one.
  EXPECT_EQ(without_route,
            R"({"asr":{"api_key":"","base_url":"http://127.0.0.1:9000/v1","model":"FunAudioLLM/SenseVoiceSmall",)"
            R"("provider":"auto"},"case_id":"case_1","options":{"dpi":300,"local_ocr":"auto","max_tokens":8192,)"
            R"("thinking":"disabled","tile_grid":"2x3","tile_overlap":0.06,"workers":5},"security_level":"byok",)"
            R"("vlm":{"api_key":"sk-设置","base_url":")" +
                s.base_url + R"(","model":")" + s.model + R"(","provider":")" + s.provider + R"("}})");

  // The route is given no key. The result must then show an empty `api_key`, not the one from the
  // settings, so that key does not travel to the route's address.
  state::ComputeRoute route{.provider = "ollama", .base_url = "http://127.0.0.1:11434/v1", .model = "qwen2.5vl:7b"};
  const std::string routed = build_engine_run_config("case_1", "local_only", route, s);
  EXPECT_NE(routed.find(R"("vlm":{"api_key":"","base_url":"http://127.0.0.1:11434/v1","model":"qwen2.5vl:7b",)"
                        R"("provider":"ollama"})"),
            std::string::npos)
      << routed;
  EXPECT_NE(routed.find(R"("security_level":"local_only")"), std::string::npos);
}

// The name and the stem fall back separately. "..pdf" is kept as a name, but its stem would be
// ".", so the stem becomes "evidence"; a backslash also costs just the stem. A path ending in
// "..", an empty one or one with invalid UTF-8 loses both.
TEST(QueuedNames, DisplayNameAndRunNameOfAPath) {
  struct Case {
    const char* path;
    const char* name;
    const char* stem;
  };
  for (const Case& c : std::vector<Case>{{"/x/合同.pdf", "合同.pdf", "合同"},
                                          {"/x/scan", "scan", "scan"},
                                          {"/x/a.tar.gz", "a.tar.gz", "a.tar"},
                                          {"/x/.bashrc", ".bashrc", ".bashrc"},
                                          {"/x/..", "evidence.pdf", "evidence"},
                                          {"/x/dir/", "dir", "dir"},
                                          {"/x/dir/.", "dir", "dir"},
                                          {"rel/b.docx", "b.docx", "b"},
                                          {"", "evidence.pdf", "evidence"},
                                          {"/x/bad\xff.pdf", "evidence.pdf", "evidence"},
                                          {"/x/..pdf", "..pdf", "evidence"},
                                          {"/x/...", "...", "evidence"},
                                          {"/x/a\\b.pdf", "a\\b.pdf", "evidence"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(queued_file_name(c.path), c.name);
    EXPECT_EQ(queued_file_stem(c.path), c.stem);
  }
}

}  // namespace
}  // namespace km::sidecar
