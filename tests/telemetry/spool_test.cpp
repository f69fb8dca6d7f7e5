// The spool: the event's line, the gate by setting and security level, the
// normalised extension, the 200-line cap and trimming, an unreadable spool,
// concurrent appends and the crash event.
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/user_folder.h"
#include "telemetry/spool_file.h"
#include "test_support/temp_dir.h"
#include "util/files.h"

namespace km::telemetry {
namespace {

namespace fs = std::filesystem;

// Gives a test its own spool in a temporary folder and reads back what the recording calls left
// there. Only paths are set up: neither the home folder nor the file exists until a test or the
// code under test makes it, which is what lets the gate test check that nothing was created.
// Member order matters, because `home` is built from `dir` and `path` from `home`. The tests write
// through `record_telemetry_event`, `serialize_telemetry_event` or `report_panic_to_telemetry`,
// then look at `lines()` or `last()`.
struct Spool {
  km::test::TempDir dir;
  fs::path home = dir.path() / ".kestrelmound";
  fs::path path = telemetry_spool_path(home);

  // Splits the file at line feeds without trimming or skipping anything, so a blank or padded line
  // left in the spool shows up in the result. A missing file gives an empty list, just as an empty
  // one does.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    auto text = files::read_all(path);
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      EXPECT_NE(nl, std::string_view::npos) << "every line ends with a line feed";
      out.emplace_back(rest.substr(0, nl));
      // A last line without a line feed is reported above but still returned; dropping the whole
      // rest then ends the loop.
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    return out;
  }
  // Gives JSON null both when there is no line and when the newest line does not parse, so a
  // comparison with an expected value fails instead of crashing here.
  Json last() const {
    auto l = lines();
    if (l.empty()) return nullptr;
    return parse_json(l.back()).value_or(Json(nullptr));
  }
};

// An event in which only the message varies, for tests that look at storage and not at the other
// fields.
TelemetryEvent sample(std::string message = "m") {
  return new_telemetry_event("error", "frontend", "ui_uncaught_error", "UI_ERROR", std::move(message), Json::object());
}

// Compares the whole line as text, since parsing it would hide the key order. Unset numbers are
// written as null but unset strings as "", the detail keys come out sorted although "b" is given
// first, and only the control character is escaped, not the Chinese text.
TEST(TelemetrySpool, LineHasAllFifteenKeysInFieldOrder) {
  TelemetryEvent e = new_telemetry_event("info", "transcribe", "batch", "", "a\"b\\c\n\x01 证据", {{"b", 1}, {"a", 2}});
  e.client_ts = "2025-03-07T09:05:01Z";
  e.duration_ms = 42;
  EXPECT_EQ(telemetry_spool_line(e),
            R"({"severity":"info","category":"transcribe","event_name":"batch","error_code":"","compute_mode":"",)"
            R"("provider":"","model":"","file_ext":"","page_count":null,"duration_ms":42,"input_tokens":null,)"
            R"("output_tokens":null,"message":"a\"b\\c\n\u0001 证据","detail_json":{"a":2,"b":1},)"
            R"("client_ts":"2025-03-07T09:05:01Z"})");
}

TEST(TelemetrySpool, Timestamps) {
  // Times before 1970 are held at the epoch, not written as an earlier date.
  EXPECT_EQ(utc_timestamp_at(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp_at(0), "1970-01-01T00:00:00Z");
  // 1741338301 is 20154 whole days plus 32701 seconds, and 32701 is 9 h, 5 min and 1 s.
  EXPECT_EQ(utc_timestamp_at(1741338301), "2025-03-07T09:05:01Z");
  // 2000 is a leap year although it is a century year, because it divides by 400.
  EXPECT_EQ(utc_timestamp_at(951782400), "2000-02-29T00:00:00Z");
  // The last second whose year still has four digits, so the text keeps its 20 characters.
  EXPECT_EQ(utc_timestamp_at(253402300799), "9999-12-31T23:59:59Z");
  const std::string now = new_telemetry_event("", "", "", "", "", nullptr).client_ts;
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now.substr(0, 2), "20");
}

// Anything but ASCII letters and digits is dropped wherever it stands, inner dots included, so
// "..Tar.GZ" becomes "targz". The rest is lower-cased and cut to 10 characters: the 12 of
// "abcdefghijkl" lose "kl".
TEST(TelemetrySpool, FileExtensions) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{".PDF", "pdf"},      {"..Tar.GZ", "targz"},  {"  .docx  ", "docx"}, {"a-b_c1", "abc1"},
               {"证据", ""},          {"abcdefghijkl", "abcdefghij"}, {"", ""}, {" . ", ""}};
  for (const auto& c : cases) EXPECT_EQ(normalise_file_ext(c.in), c.out) << c.in;
}

TEST(TelemetrySpool, GateBySettingAndLevel) {
  Spool s;
  record_telemetry_event(s.home, false, std::nullopt, sample());
  EXPECT_FALSE(fs::exists(s.home)) << "telemetry off touches nothing, not even the folder";

  // The level is compared without regard to case or surrounding blanks, and U+3000, the
  // ideographic space, counts as a blank.
  for (const char* dropped : {" LOCAL_ONLY ", "On_Premise", "\u3000local_only"}) {
    record_telemetry_event(s.home, true, std::string(dropped), sample());
  }
  EXPECT_FALSE(fs::exists(s.path));

  for (const std::optional<std::string>& kept :
       {std::optional<std::string>("byok"), std::optional<std::string>("saas"), std::optional<std::string>("local"),
        std::optional<std::string>()}) {
    // A missing level is kept like the named ones, so the four rounds leave four lines.
    record_telemetry_event(s.home, true, kept, sample());
  }
  EXPECT_EQ(s.lines().size(), 4u);
  // The mask leaves just the permission bits; equality with `owner_all` means 0700, with nothing
  // for group or others.
  EXPECT_EQ(fs::status(s.home).permissions() & fs::perms::all, fs::perms::owner_all)
      << "the per-user folder made for the spool is the user's alone";
}

TEST(TelemetrySpool, RecordingMasksCutsStampsAndNormalises) {
  Spool s;
  // The 1100 trailing letters push the message over its length limit, so masking and cutting are
  // both seen in one event.
  TelemetryEvent e = sample("Bearer abcdefgh at /home/bob/x.PDF " + std::string(1100, 'y'));
  e.detail_json = {{"password", "p"}, {"path", "C:\\a\\b.txt"}};
  // An empty time is filled in while recording; the second event below shows that a time already
  // set is left alone.
  e.client_ts.clear();
  e.file_ext = "..Tar.GZ";
  e.severity = "Bearer abcdefgh";  // only the message and the details are masked
  record_telemetry_event(s.home, true, std::nullopt, std::move(e));
  const Json line = s.last();
  const std::string msg = line["message"];
  EXPECT_TRUE(msg.starts_with("Bearer [REDACTED] at <LOCAL_PATH.pdf> yyy")) << msg;
  EXPECT_TRUE(msg.ends_with("y…"));
  // "password" is masked because of its key, the path because of its value, of which only the
  // extension survives.
  EXPECT_EQ(line["detail_json"], (Json{{"password", "[REDACTED]"}, {"path", "<LOCAL_PATH.txt>"}}));
  EXPECT_EQ(line["client_ts"].get<std::string>().size(), 20u);
  EXPECT_EQ(line["file_ext"], "targz");
  EXPECT_EQ(line["severity"], "Bearer abcdefgh");

  TelemetryEvent stamped = sample("   ");
  stamped.client_ts = "2001-01-01T00:00:00Z";
  record_telemetry_event(s.home, true, std::nullopt, std::move(stamped));
  EXPECT_EQ(s.last()["client_ts"], "2001-01-01T00:00:00Z") << "an event keeps the time it was made";
  EXPECT_EQ(s.last()["message"], "");
}

TEST(TelemetrySpool, KeepsTheNewest200TrimmedLines) {
  Spool s;
  fs::create_directories(s.home);
  // Blank lines, padding and a carriage return around entry 0 check that old lines are trimmed on
  // rewrite. With entries 1 to 199 this makes 200 real lines, so one append must push out exactly
  // entry 0.
  std::string old = "\n   \n  {\"keep\":0}  \r\n";
  for (int i = 1; i < 200; ++i) old += "{\"keep\":" + std::to_string(i) + "}\n";
  ASSERT_TRUE(files::write_atomic(s.path, old));
  // Appends straight to the path, with no setting or level to pass.
  serialize_telemetry_event(s.path, sample("new"));
  auto lines = s.lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), R"({"keep":1})") << "the oldest line goes";
  EXPECT_EQ(parse_json(lines.back()).value()["message"], "new");

  ASSERT_TRUE(files::write_atomic(s.path, "\n\n  {\"a\":1}\t\nnot json\n\n"));
  serialize_telemetry_event(s.path, sample());
  lines = s.lines();
  // Two old lines plus the new one; the blank lines are gone.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"a":1})");
  EXPECT_EQ(lines[1], "not json") << "lines are not validated on rewrite";
}

TEST(TelemetrySpool, AnUnreadableSpoolIsKept) {
  Spool s;
  fs::create_directories(s.home);
  ASSERT_TRUE(files::write_atomic(s.path, "\xff\xfe bad\n"));
  serialize_telemetry_event(s.path, sample());
  EXPECT_EQ(s.lines().size(), 1u) << "text that is not UTF-8 counts as empty";

  // A spool that exists but cannot be read (here a folder) is not replaced.
  Spool held;
  // Makes a folder at the spool's own path, so the file cannot be read although something exists
  // there.
  fs::create_directories(held.path);
  serialize_telemetry_event(held.path, sample());
  EXPECT_TRUE(fs::is_directory(held.path));
}

TEST(TelemetrySpool, BytesAreBoundedAsWellAsLines) {
  using internal::kSpoolMaxBytes;
  using internal::kSpoolMaxLineBytes;
  // Free texts are kept whole, so an event with a huge one cannot be stored.
  {
    Spool s;
    record_telemetry_event(s.home, true, std::nullopt, sample("first"));
    TelemetryEvent huge = sample();
    // 10 MiB in a field that is not shortened. The event is given up as a whole, and the line
    // already stored must survive that.
    huge.event_name = std::string(10 << 20, 'n');
    record_telemetry_event(s.home, true, std::nullopt, std::move(huge));
    ASSERT_EQ(s.lines().size(), 1u);
    EXPECT_EQ(s.last()["message"], "first");
  }
  // Details may be cut: too many of them are dropped, the rest stays.
  {
    Spool s;
    TelemetryEvent wide = sample("wide");
    for (int i = 0; i < 30; ++i) wide.detail_json["k" + std::to_string(i)] = std::string(1200, 'x') + "证据证据";
    Json nested = Json::object();
    // 30 groups of 30 values, each 1200 letters plus 12 bytes of Chinese text, come to about 1.09
    // million bytes of details.
    for (int i = 0; i < 30; ++i) nested["n" + std::to_string(i)] = wide.detail_json;
    wide.detail_json = nested;
    record_telemetry_event(s.home, true, std::nullopt, std::move(wide));
    ASSERT_EQ(s.lines().size(), 1u);
    EXPECT_EQ(s.last()["message"], "wide");
    EXPECT_EQ(s.last()["detail_json"], Json::object());
  }
  // A spool written by someone else: an over-long line goes at the next
  // append, and the oldest lines go until the bytes fit.
  {
    Spool s;
    fs::create_directories(s.home);
    const std::string filler(10 << 10, 'f');
    // The filler alone fills the line limit, so the JSON around it takes the line over.
    std::string old = "{\"long\":\"" + std::string(kSpoolMaxLineBytes, 'l') + "\"}\n";
    // Each line is 10255 to 10257 bytes with its line feed, about 2.04 million bytes for the 199,
    // so the byte cap is reached before the 200-line cap.
    for (int i = 0; i < 199; ++i) old += "{\"i\":" + std::to_string(i) + ",\"f\":\"" + filler + "\"}\n";
    ASSERT_TRUE(files::write_atomic(s.path, old));
    serialize_telemetry_event(s.path, sample("new"));
    const auto lines = s.lines();
    std::size_t bytes = 0;
    for (const auto& l : lines) bytes += l.size() + 1;
    EXPECT_LE(bytes, kSpoolMaxBytes);
    // The slack of 12288 bytes is more than one filler line but less than two, so dropping one
    // line too many can be noticed.
    EXPECT_GT(bytes, kSpoolMaxBytes - (12 << 10)) << "only as many lines go as the cap needs";
    EXPECT_EQ(parse_json(lines.back()).value()["message"], "new");
    // 198 is the newest of the old lines; finding it next to the new event shows that lines went
    // from the front.
    EXPECT_EQ(parse_json(lines[lines.size() - 2]).value()["i"], 198);
    for (const auto& l : lines) EXPECT_EQ(l.find("long"), std::string::npos);
  }
}

TEST(TelemetrySpool, ConcurrentAppendsAllLand) {
  Spool s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&s, t] {
      // `i` stays below 100, so `t * 100 + i` is different for every event. The total of 8 × 20 =
      // 160 stays under the 200-line cap, so a missing line means a lost append and not trimming.
      for (int i = 0; i < 20; ++i) record_telemetry_event(s.home, true, std::nullopt, sample(std::to_string(t * 100 + i)));
    });
  }
  for (auto& t : threads) t.join();
  auto lines = s.lines();
  ASSERT_EQ(lines.size(), 160u);
  std::set<std::string> messages;
  for (const auto& l : lines) messages.insert(parse_json(l).value()["message"].get<std::string>());
  // The line count alone would not notice one event written twice in place of another.
  EXPECT_EQ(messages.size(), 160u);
}

// The first argument wins if it is present at all, then the second, then the current folder.
TEST(TelemetrySpool, HomeFolderRule) {
  EXPECT_EQ(platform::auth_home_dir_from("/h", "/p"), fs::path("/h/.kestrelmound"));
  EXPECT_EQ(platform::auth_home_dir_from(std::nullopt, "/p"), fs::path("/p/.kestrelmound"));
  EXPECT_EQ(platform::auth_home_dir_from("", "/p"), fs::path(".kestrelmound")) << "an empty HOME still counts";
  EXPECT_EQ(platform::auth_home_dir_from(std::nullopt, std::nullopt), fs::path("./.kestrelmound"));
}

TEST(CrashEvents, WrittenWhateverTheSettingAndMasked) {
  Spool s;
  // The crash report takes neither the setting nor the level, so nothing can gate it.
  report_panic_to_telemetry(
      s.home, {.payload = "failed with Bearer abcdefghij at /home/u/a.rs " + std::string(1100, 'q'),
               .location = PanicLocation{"C:\\src\\main.cpp", 12, 5},
               .thread_name = std::nullopt});
  report_panic_to_telemetry(s.home, {.payload = std::nullopt,
                                     .location = PanicLocation{std::string(300, 'f'), 1, 2},
                                     .thread_name = "km-court-stdout"});
  auto lines = s.lines();
  ASSERT_EQ(lines.size(), 2u);
  const Json first = parse_json(lines[0]).value();
  EXPECT_EQ(first["severity"], "fatal");
  EXPECT_EQ(first["category"], "crash");
  EXPECT_EQ(first["event_name"], "backend_panic");
  EXPECT_EQ(first["error_code"], "BACKEND_PANIC");
  EXPECT_TRUE(first["page_count"].is_null() && first["output_tokens"].is_null());
  EXPECT_EQ(first["file_ext"], "");
  EXPECT_EQ(first["detail_json"], (Json{{"location", "<LOCAL_PATH>"}, {"thread", "unnamed"}}));
  const std::string msg = first["message"];
  // The drive path runs on to the next space, so it takes the colon after it.
  EXPECT_TRUE(msg.starts_with(std::string("native") +
                              " panic at <LOCAL_PATH> failed with Bearer [REDACTED] at <LOCAL_PATH.rs> qq"))
      << msg;
  EXPECT_TRUE(msg.ends_with("q…"));

  const Json second = parse_json(lines[1]).value();
  EXPECT_TRUE(second["message"].get<std::string>().ends_with("unknown panic payload"));
  // The location is cut to 240 characters plus the ellipsis, which here removes the line and
  // column as well.
  EXPECT_EQ(second["detail_json"]["location"], std::string(240, 'f') + "…");
  EXPECT_EQ(second["detail_json"]["thread"], "km-court-stdout");
}

TEST(CrashEvents, ThreadNames) {
  // Both start with the opposite of the expected result, so a thread body that did nothing would
  // fail the test.
  std::optional<std::string> unnamed = std::string("x");
  std::optional<std::string> named;
  // A new Linux thread inherits the name of its creator, so an inherited name has to be reported
  // as none.
  std::thread([&] { unnamed = current_thread_name(); }).join();
  std::thread([&] {
    // Linux allows 15 characters in a thread name; a longer one would be refused and not set.
    pthread_setname_np(pthread_self(), "km-test-named");
    named = current_thread_name();
  }).join();
  EXPECT_EQ(unnamed, std::nullopt);
  EXPECT_EQ(named, "km-test-named");
}

TEST(TelemetryUpload, KeepsTheSpoolAsItIs) {
  Spool s;
  // No uploader is installed here, so the two calls below find nothing to do the work and the line
  // stays.
  record_telemetry_event(s.home, true, std::nullopt, sample());
  flush_telemetry_spool(true, false);
  spawn_telemetry_flush(true, true);
  EXPECT_EQ(s.lines().size(), 1u);
}

}  // namespace
}  // namespace km::telemetry
