// The update run against HTTPS mirrors on 127.0.0.1: mirror order, the
// stage sequence of a good run down to the installed folder, each failure
// ending in exactly one "failed" event with no partial file left, the
// progress throttle, and the one-run-at-a-time flag.
#include "updates/ota.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <mutex>
#include <system_error>

#include "test_support/local_http_server.h"
#include "test_support/wait.h"
#include "updates/hand_over.h"
#include "updates/signing.h"
#include "updates/update_fixture.h"
#include "util/crypto.h"

namespace {

using namespace km;
using namespace km::updates;
using km::test::read_file;
using km::test::write_file;
namespace fs = std::filesystem;

// Runs the updater from a manifest to the swapped program folder against a local HTTPS server, and
// checks the events, the requests and what is left on disk. OtaFixture holds the server, the
// packed release and the signing key; its env() connects the updater's hooks to the fixture's
// records, and payload() describes the packed release. Tests change either one and then call
// run_update_thread, which returns when the run is over, or spawn_update_task, after which they
// have to wait. The hooks and the readers share `mu`, since a spawned run emits from its own
// thread.
const std::vector<std::string> kMarkers = {"cn.kestrelmound.com", "aliyuncs.com", ".cn/"};

// Domestic addresses go first with `prefer` and last without it, and each group keeps its order:
// with only b domestic, a, b, c becomes b, a, c or a, c, b. The lock drops the others, and fails
// when nothing is left.
TEST(UpdateMirrors, OrderAndDomesticVerdict) {
  const std::string a = "https://global.example/a", b = "https://x.aliyuncs.com/b", c = "https://global2.example/c";
  struct Row {
    std::vector<std::string> urls;
    bool prefer, lock;
    std::vector<std::string> order;
    std::string failure;
  };
  const Row rows[] = {
      {{a, b, c}, true, false, {b, a, c}, ""},
      {{a, b, c}, false, false, {a, c, b}, ""},
      {{a, c}, true, true, {}, "已开启中国境内合规锁，但本次更新尚未配置境内下载镜像"},
      {{a, b, c}, true, true, {b}, ""},
      // Trimmed; only https in lower case; ".cn/" anywhere, also in the path.
      {{"  " + a + " ", "http://x.cn/p", "HTTPS://y.cn/p", "https://d.example/.cn/x"}, true, false,
       {"https://d.example/.cn/x", a}, ""},
      // A cn host followed by a port, or ending the address, is no ".cn/".
      {{"https://e.cn:8443/x", "https://e.cn"}, true, true, {}, "已开启中国境内合规锁，但本次更新尚未配置境内下载镜像"},
  };
  for (const auto& row : rows) {
    auto got = order_mirrors(row.urls, row.prefer, row.lock, kMarkers);
    if (row.failure.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, row.order);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, row.failure);
    }
  }
  // The host is matched without regard to case, unlike the scheme, which order_mirrors takes only
  // in lower case.
  EXPECT_TRUE(classify_mirror_host("https://DL.CN.KESTRELMOUND.COM/x", kMarkers));
  EXPECT_EQ(built_in_mirror_markers().back(), ".cn/");
}

// Characters such as spaces and slashes are dropped from the version while dots stay, so "../x"
// becomes "..x" and the name cannot lead out of the updates folder.
TEST(UpdateMirrors, InstallerFileNames) {
  const std::pair<const char*, const char*> rows[] = {
      {"0.7.0", "Kestrelmound_0.7.0_linux-x86_64.tar.gz"},
      {"1.0 beta/2", "Kestrelmound_1.0beta2_linux-x86_64.tar.gz"},
      {"../x", "Kestrelmound_..x_linux-x86_64.tar.gz"},
      {"", "Kestrelmound__linux-x86_64.tar.gz"},
  };
  for (const auto& [version, name] : rows) EXPECT_EQ(installer_file_name(version), name) << version;
}

// A fake steady clock the tests move: each call advances it by `step`.
struct FakeClock {
  // Atomic because a spawned run moves the clock on its own thread.
  std::atomic<long long> now_ms{0};
  // With 0 the time stands still; a test sets another step before the run starts.
  long long step_ms = 0;
  std::chrono::steady_clock::time_point operator()() {
    // fetch_add returns the value before the addition, so the step is added once more: with a step
    // of 50 the first call gives 50 ms and the second 100 ms.
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.fetch_add(step_ms) + step_ms));
  }
};

// The order of the members matters: updates_dir is computed from `program`, `held` comes from
// held_release, and the server needs the certificate. Hooks and handlers keep a pointer to the
// fixture, so it must outlive every run started with its environment.
struct OtaFixture {
  km::test::TestCertificate tls;
  km::test::ProgramCopy program;
  fs::path updates_dir = program.root.path() / "home" / "updates";
  km::test::TestKey key;
  std::atomic<bool> flag{false};
  // Shared with the function env() hands out, so the clock lives as long as any copy of that
  // environment.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Guards events, event_times and exits, as well as the retry result in the last test.
  std::mutex mu;
  std::vector<OtaProgress> events;
  // Filled together with `events`, so the same index belongs to the same event.
  std::vector<long long> event_times;  // the fake clock at each event
  std::vector<int> exits;
  std::string archive;  // the release's bytes
  const std::string big = std::string(1 << 20, 'z');
  std::promise<void> held_release;
  // A shared future lets any number of /held requests wait for the one release; requests that come
  // after it are answered at once.
  std::shared_future<void> held = held_release.get_future().share();
  std::atomic<bool> held_asked{false};
  // A promise can be set only once and throws the second time, so the destructor has to know
  // whether a test has already released it.
  bool released = false;
  // Last, so it stops before anything its handlers use goes.
  km::test::LocalHttpServer mirror{tls.cert, tls.key};

  OtaFixture() {
    const fs::path packed = program.root.path() / "release.tar.gz";
    km::test::pack_folder(program.release, packed);
    archive = read_file(packed);
    // The bytes stay in memory only, so an archive found in the updates folder later was put there
    // by a run.
    fs::remove(packed);
    mirror.server->Get("/good", [this](const httplib::Request&, httplib::Response& res) {
      // Reads `archive` at the time of the request, so a test that replaces the bytes afterwards
      // has the new ones served.
      res.set_content(archive, "application/gzip");
    });
    mirror.server->Get("/fail", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    // A body of 256 KiB with no Content-Length.
    mirror.server->Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
        const std::string piece(4096, 'x');
        for (int i = 0; i < 64; ++i) {
          // A failed write means the client has gone, which is expected when the run gives up at
          // its size limit.
          if (!sink.write(piece.data(), piece.size())) return false;
        }
        sink.done();
        return true;
      });
    });
    mirror.server->Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      // The same server port under http: the run has to refuse the address for its scheme, before
      // it connects there.
      res.set_redirect("http://127.0.0.1:" + std::to_string(mirror.port) + "/good");
    });
    // 1 MiB, with and without its length.
    mirror.server->Get("/sized", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(big, "application/octet-stream");
    });
    mirror.server->Get("/unsized", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        for (std::size_t at = 0; at < big.size(); at += 16384) {
          // Pieces of fixed length need the body to be a multiple of 16384; 1 MiB is exactly 64 of
          // them.
          if (!sink.write(big.data() + at, 16384)) return false;
        }
        sink.done();
        return true;
      });
    });
    // Answers 404 once the test lets it.
    mirror.server->Get("/held", [this](const httplib::Request&, httplib::Response& res) {
      // Set before the wait, so a test that sees it knows that a run is in the middle of its
      // download.
      held_asked = true;
      held.wait();
      res.status = 404;
    });
    EXPECT_TRUE(mirror.start());
  }
  // Runs before the members are destroyed. A handler still waiting on `held` would otherwise keep
  // the server from stopping.
  ~OtaFixture() {
    if (!released) release_held();
  }
  void release_held() {
    released = true;
    held_release.set_value();
  }

  std::string url(const std::string& path) const { return mirror.url(path, "https"); }

  // Gives a fresh environment whose hooks record into this fixture. The delays are as short as
  // possible, and the old process id of 0 leaves the script no process to wait for, since the test
  // program itself goes on running.
  OtaEnvironment env() {
    OtaEnvironment e;
    e.updates_dir = updates_dir;
    e.program_exe = program.exe;
    e.emit = [this](const OtaProgress& p) {
      std::lock_guard lock(mu);
      events.push_back(p);
      // Reads the clock without moving it; calling it would advance the time and change the
      // throttling under test.
      event_times.push_back(clock->now_ms.load());
    };
    e.request_exit = [this](int code) {
      std::lock_guard lock(mu);
      exits.push_back(code);
      // Reports the exit as accepted while only noting the code, so the test process survives a
      // good run.
      return true;
    };
    // Passes its argument back as the preference and names no gateways, so mirror order depends on
    // nothing outside the test.
    e.candidates = [](bool force) { return account::GatewayCandidates{.gateways = {}, .prefer_mainland = force}; };
    e.public_key = key.public_key;
    e.mirror_markers = kMarkers;
    // The server's own certificate serves as the trusted authority, so the run's TLS check can
    // succeed on 127.0.0.1.
    e.ca_file = tls.cert;
    e.clock = [c = clock] { return (*c)(); };
    e.exit_delay = std::chrono::milliseconds(0);
    e.settle_seconds = 1;
    e.old_pid = 0;
    e.running = &flag;
    return e;
  }

  // Size and digest are taken from `archive` at the time of the call. Whoever replaces the archive
  // has to call this again, or the run stops at the digest. Despite their names, the dmg fields
  // describe the tar.gz.
  ReleaseManifestPayload payload(std::vector<std::string> urls) const {
    ReleaseManifestPayload p;
    p.v = 1;
    p.platform = "linux-x86_64";
    p.version = "0.7.0";
    p.download_urls = std::move(urls);
    p.dmg_size_bytes = archive.size();
    p.dmg_sha256 = crypto::sha256_hex(archive);
    return p;
  }

  std::vector<OtaProgress> taken() {
    std::lock_guard lock(mu);
    // Returns a copy made under the lock, so callers can walk it while a spawned run adds more
    // events.
    return events;
  }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& e : taken()) {
      // Consecutive repeats collapse into one entry, because the number of download events depends
      // on timing. A stage that came back later would be listed again.
      if (out.empty() || out.back() != e.stage) out.push_back(e.stage);
    }
    return out;
  }
  // Files left in the updates folder whose name ends with ".part".
  std::size_t partial_files() const {
    std::size_t n = 0;
    std::error_code ec;
    // With the error code a missing folder gives an empty walk instead of an exception, so a run
    // that never made the folder counts 0. Each comparison adds 0 or 1.
    for (const auto& e : fs::directory_iterator(updates_dir, ec)) n += e.path().extension() == ".part";
    return n;
  }
};

// The first mirror answers 404, so the run also has to switch mirrors before it succeeds.
TEST(UpdateRun, AGoodRunPassesEveryStageAndTheScriptInstallsIt) {
  OtaFixture f;
  auto env = f.env();
  env.clock = {};  // the real clock: a loopback transfer may or may not send a transfer event
  auto payload = f.payload({f.url("/missing"), f.url("/good")});
  // A digest written in upper case matches the computed lower-case one.
  for (char& c : payload.dmg_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  run_update_thread(env, false, payload);

  const auto events = f.taken();
  // At least six: two "downloading" events, one for each mirror, and one for each of the four
  // later stages. Transfer events may add to this.
  ASSERT_GE(events.size(), 6u);
  const std::uint64_t size = f.archive.size();
  EXPECT_EQ(dump_compact(serialize_ota_progress(events[0])),
            R"({"stage":"downloading","downloaded_bytes":0,"total_bytes":)" + std::to_string(size) +
                R"(,"percent":0.5,"message":"正在连接高速镜像下载更新包…","error":null})");
  EXPECT_EQ(events[1].message, "正在自动切换备用镜像下载更新包…");
  EXPECT_EQ(events[1].percent, 0.5);
  EXPECT_EQ(f.stages(), (std::vector<std::string>{"downloading", "verifying", "mounting", "installing", "restarting"}));
  // Counted from the end, where the last four events are verifying, mounting, installing and
  // restarting; transfer events make the position from the front uncertain.
  const auto& verifying = events[events.size() - 4];
  EXPECT_EQ(verifying.downloaded_bytes, size);
  EXPECT_EQ(verifying.percent, 88);
  EXPECT_EQ(events.back().percent, 100);
  EXPECT_EQ(events.back().message, "更新已完成校验，正在重启 kESTRELmOUND…");
  EXPECT_EQ(f.exits, std::vector<int>{0});
  EXPECT_FALSE(f.flag.load());
  EXPECT_EQ(f.partial_files(), 0u);

  // The download carried the updater's user agent; the 404 mirror was asked first.
  const auto requests = f.mirror.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/missing");
  EXPECT_EQ(requests[1].header("User-Agent"), "Kestrelmound-OTA/0.6.6");

  struct stat st {};
  ASSERT_EQ(::stat((f.updates_dir / kHandOverScriptName).c_str(), &st), 0);
  // The mask removes the file type bits. The script must be executable, and only its owner may
  // read or change it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The script swaps the folders, starts the new program and, once it has
  // stayed up, drops the old folder and the archive.
  const fs::path log = f.updates_dir / kHandOverLogName;
  // The script works in a process of its own and may still be busy when the run has returned, so
  // its log is polled.
  ASSERT_TRUE(km::test::wait_until([&] { return read_file(log).find("hand-over finished") != std::string::npos; },
                                   std::chrono::seconds(30)))
      << read_file(log);
  EXPECT_NE(read_file(log).find("hand-over finished: installed"), std::string::npos) << read_file(log);
  EXPECT_EQ(read_file(f.program.app / "VERSION"), "0.7.0");
  EXPECT_EQ(read_file(f.program.app / "resources" / "notes.txt"), "release notes");
  EXPECT_FALSE(fs::exists(f.program.app.string() + ".old"));
  EXPECT_FALSE(fs::exists(f.program.app.string() + ".new"));
  EXPECT_FALSE(fs::exists(f.updates_dir / installer_file_name("0.7.0")));
  // One line: the new program was started once and the old one was not started again.
  EXPECT_EQ(f.program.started(), "new\n");
}

TEST(UpdateRun, EachFailureEndsInOneFailedEventAndLeavesNoPartialFile) {
  // `setup` changes the environment, the manifest or the lock before the run. `text` is a function
  // because some messages contain a digest or a temporary path that is known only once the row's
  // fixture exists.
  struct Row {
    std::string name;
    std::function<void(OtaFixture&, OtaEnvironment&, ReleaseManifestPayload&, bool& lock)> setup;
    std::function<std::string(OtaFixture&)> text;
  };
  const std::string lock_text = "已开启中国境内合规锁，但本次更新尚未配置境内下载镜像";
  const Row rows[] = {
      {"every mirror refuses",
       [](OtaFixture& f, OtaEnvironment&, ReleaseManifestPayload& p, bool&) {
         p.download_urls = {f.url("/missing"), f.url("/fail")};
       },
       [](OtaFixture&) {
         // Mirrors are numbered from 1 in the order tried, and the reasons of all of them are
         // joined in one message.
         return std::string("更新包下载或完整性校验失败：镜像 #1 返回 HTTP 404 Not Found；镜像 #2 返回 HTTP 500 "
                            "Internal Server Error");
       }},
      {"digest mismatch",
       [](OtaFixture& f, OtaEnvironment&, ReleaseManifestPayload& p, bool&) {
         p.download_urls = {f.url("/good")};
         p.dmg_sha256 = std::string(64, 'C');
       },
       [](OtaFixture& f) {
         // Both digests are cut to 12 characters. The expected one appears as the manifest wrote
         // it, in upper case, although the comparison ignores case.
         return "更新包下载或完整性校验失败：镜像 #1 SHA-256 摘要不匹配（期望 CCCCCCCCCCCC…，实际 " +
                crypto::sha256_hex(f.archive).substr(0, 12) + "…）";
       }},
      {"body beyond the expected size",
       [](OtaFixture& f, OtaEnvironment&, ReleaseManifestPayload& p, bool&) {
         p.download_urls = {f.url("/endless")};
         // The first piece of 4096 bytes already passes this limit, so the run stops during the
         // transfer and not at the digest.
         p.dmg_size_bytes = 1000;
       },
       [](OtaFixture&) {
         return std::string("更新包下载或完整性校验失败：镜像 #1: 网络流读取中断: 下载内容超过预期大小 1000 字节");
       }},
      {"a body of no known size beyond the ceiling",
       [](OtaFixture& f, OtaEnvironment& e, ReleaseManifestPayload& p, bool&) {
         p.download_urls = {f.url("/endless")};
         // A size of 0 means that the manifest names none; without a Content-Length only the
         // ceiling limits the body, and the message reports the ceiling as the expected size.
         p.dmg_size_bytes = 0;
         e.download_ceiling = 1000;
       },
       [](OtaFixture&) {
         return std::string("更新包下载或完整性校验失败：镜像 #1: 网络流读取中断: 下载内容超过预期大小 1000 字节");
       }},
      {"redirect to plain http",
       [](OtaFixture& f, OtaEnvironment&, ReleaseManifestPayload& p, bool&) {
         p.download_urls = {f.url("/moved")};
       },
       [](OtaFixture&) {
         return std::string("更新包下载或完整性校验失败：镜像 #1 连接失败: 重定向地址必须为 https://，不支持 http://");
       }},
      {"compliance lock without a domestic mirror",
       [](OtaFixture& f, OtaEnvironment&, ReleaseManifestPayload& p, bool& lock) {
         p.download_urls = {f.url("/good")};
         lock = true;
       },
       [lock_text](OtaFixture&) { return lock_text; }},
      {"program folder in a parent that cannot be written",
       [](OtaFixture& f, OtaEnvironment& e, ReleaseManifestPayload& p, bool&) {
         p.download_urls = {f.url("/good")};
         // The message names the parent of the program folder, since the swap renames entries
         // there: for nowhere/app/kestrelmound that is nowhere.
         e.program_exe = f.program.root.path() / "nowhere" / "app" / "kestrelmound";
       },
       [](OtaFixture& f) {
         return "程序所在目录不可写，无法安装更新: " + (f.program.root.path() / "nowhere").string();
       }},
      {"an entry climbing out of the folder",
       [](OtaFixture& f, OtaEnvironment&, ReleaseManifestPayload& p, bool&) {
         const fs::path bad = f.program.root.path() / "bad.tar.gz";
         // The first entry is a proper program, so the climbing path is the only reason to refuse
         // the archive.
         km::test::pack_entries(Json::array({{{"name", "kestrelmound"}, {"data", "#!/bin/sh\n"}},
                                             {{"name", "../evil"}, {"data", "x"}}}),
                                bad);
         f.archive = read_file(bad);
         // The manifest is built again for the new bytes; with the old digest the run would fail
         // before it unpacked anything.
         p = f.payload({f.url("/good")});
       },
       [](OtaFixture&) { return std::string("解压更新安装包失败: 条目路径越出解压目录: ../evil"); }},
      {"a link leading out of the folder",
       [](OtaFixture& f, OtaEnvironment&, ReleaseManifestPayload& p, bool&) {
         const fs::path bad = f.program.root.path() / "bad.tar.gz";
         km::test::pack_entries(Json::array({{{"name", "kestrelmound"}, {"data", "#!/bin/sh\n"}},
                                             {{"name", "lib"}, {"type", "symlink"}, {"target", "/etc"}}}),
                                bad);
         f.archive = read_file(bad);
         p = f.payload({f.url("/good")});
       },
       [](OtaFixture&) { return std::string("解压更新安装包失败: 符号链接可能指向解压目录之外: lib -> /etc"); }},
      {"no program in the archive",
       [](OtaFixture& f, OtaEnvironment&, ReleaseManifestPayload& p, bool&) {
         const fs::path bad = f.program.root.path() / "bad.tar.gz";
         // The name is right but mode 0644 has no execute bit, and such a file does not count as
         // the program.
         km::test::pack_entries(Json::array({{{"name", "kestrelmound"}, {"data", "x"}, {"mode", 0644}}}), bad);
         f.archive = read_file(bad);
         p = f.payload({f.url("/good")});
       },
       [](OtaFixture&) { return std::string("更新安装包中缺少可执行程序 kestrelmound，已拒绝安装"); }},
      {"the run throws",
       [](OtaFixture& f, OtaEnvironment& e, ReleaseManifestPayload& p, bool&) {
         p.download_urls = {f.url("/good")};
         // The exception must end inside the run, as a "failed" event with the flag cleared;
         // leaving a thread it would end the whole process.
         e.candidates = [](bool) -> account::GatewayCandidates { throw std::runtime_error("boom"); };
       },
       [](OtaFixture&) { return std::string("更新任务异常: boom"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OtaFixture f;
    auto env = f.env();
    auto payload = f.payload({});
    bool lock = false;
    // The manifest starts with no addresses, so each row chooses its own mirrors. This has to come
    // before the run, which sees only the values as they are then.
    row.setup(f, env, payload, lock);
    f.flag = true;  // as spawn_update_task leaves it
    run_update_thread(env, lock, payload);

    const auto events = f.taken();
    ASSERT_FALSE(events.empty());
    std::size_t failed = 0;
    for (const auto& e : events) failed += e.stage == "failed";
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(events.back().stage, "failed");
    // Asked for after the run, from the same fixture, so that digests and paths in the text match
    // the ones used.
    EXPECT_EQ(events.back().message, row.text(f));
    EXPECT_EQ(events.back().error, events.back().message);
    EXPECT_EQ(events.back().downloaded_bytes, 0u);
    EXPECT_EQ(events.back().total_bytes, 0u);
    EXPECT_EQ(events.back().percent, 0);
    EXPECT_FALSE(f.flag.load());
    // After a failure the program has to stay open: no script is waiting to start it again.
    EXPECT_TRUE(f.exits.empty());
    EXPECT_EQ(f.partial_files(), 0u);
    // A refused archive is deleted, and nothing is left staged.
    EXPECT_FALSE(fs::exists(f.updates_dir / installer_file_name("0.7.0")));
    EXPECT_FALSE(fs::exists(f.program.app.string() + ".new"));
    EXPECT_EQ(read_file(f.program.app / "VERSION"), "0.6.6");
  }
}

// The swap replaces the program's folder whole, so only a folder that is
// recognisably the program's own is taken; any other is refused before a
// byte is fetched and keeps every file.
TEST(UpdateRun, OnlyAFolderOfTheProgramsOwnIsReplaced) {
  struct Row {
    std::string name;
    // Lays out the program under `home` and returns its path.
    std::function<fs::path(const fs::path& home)> place;
    std::string text;  // empty: taken; "{dir}" the program folder, "{parent}" its parent
  };
  // Puts a fake old program into the folder. The marker stands for the runtime files by which a
  // folder is recognised as the program's own.
  const auto program_in = [](const fs::path& folder, bool marker) {
    km::test::write_program(folder / "kestrelmound", km::test::fake_program("old", 6));
    if (marker) km::test::write_runtime_marker(folder);
    return folder / "kestrelmound";
  };
  const Row rows[] = {
      {"a folder of its own", [&](const fs::path& home) {
         return program_in(home / ".local" / "share" / "kestrelmound" / "app", true);
       }, ""},
      {"a folder not made yet", [&](const fs::path& home) {
         fs::create_directories(home / "apps");
         // The path is returned without creating its folder. Only the parent exists, which is
         // enough for a first installation.
         return home / "apps" / "kestrelmound" / "kestrelmound";
       }, ""},
      {"beside the user's tools in ~/.local/bin", [&](const fs::path& home) {
         write_file(home / ".local" / "bin" / "tool", "the user's");
         return program_in(home / ".local" / "bin", false);
       }, "程序目录包含用户的其他数据 {dir}，已拒绝更新: {dir}"},
      {"a folder of tools without the runtime", [&](const fs::path& home) {
         write_file(home / "tools" / "tool", "the user's");
         return program_in(home / "tools", false);
       }, "程序目录不是本程序专用的安装目录，已拒绝更新: {dir}"},
      {"~/.local/bin even with a runtime in it", [&](const fs::path& home) {
         write_file(home / ".local" / "bin" / "tool", "the user's");
         // The marker does not help here: a folder that is itself on the kept list is refused
         // whatever it contains.
         return program_in(home / ".local" / "bin", true);
       }, "程序目录包含用户的其他数据 {dir}，已拒绝更新: {dir}"},
      {"the home folder", [&](const fs::path& home) { return program_in(home, true); },
       "程序目录包含用户的其他数据 {dir}，已拒绝更新: {dir}"},
      {"a folder holding the vault", [&](const fs::path& home) {
         write_file(home / "work" / "vault" / "out" / "vault" / "kestrelmound.db", "db");
         // The program folder is not on the kept list but holds one that is, and the message names
         // the inner folder, since the swap would carry it away.
         return program_in(home / "work", true);
       }, "程序目录包含用户的其他数据 {dir}/vault，已拒绝更新: {dir}"},
      {"a parent others may write", [&](const fs::path& home) {
         const fs::path exe = program_in(home / "shared" / "kestrelmound", true);
         // Set after the program is in place. Whoever can write to the parent could exchange the
         // program folder during the swap.
         fs::permissions(home / "shared", fs::perms(0777));
         return exe;
       }, "程序目录的上级目录可被其他用户写入，已拒绝更新: {parent}"},
      {"a parent its group may write", [&](const fs::path& home) {
         const fs::path exe = program_in(home / "shared" / "kestrelmound", true);
         // Write permission for the group alone is enough for a refusal.
         fs::permissions(home / "shared", fs::perms(0775));
         return exe;
       }, "程序目录的上级目录可被其他用户写入，已拒绝更新: {parent}"},
      {"a shared parent with the sticky bit", [&](const fs::path& home) {
         const fs::path exe = program_in(home / "shared" / "kestrelmound", true);
         // With the sticky bit, users cannot rename or delete entries that belong to others, so
         // this shared parent is accepted.
         fs::permissions(home / "shared", fs::perms(01777));
         return exe;
       }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OtaFixture f;
    const fs::path home = f.program.root.path() / "home";
    fs::create_directories(home);
    auto env = f.env();
    env.program_exe = row.place(home);
    // Being one of these folders or containing one leads to a refusal; lying inside one does not.
    // The first row is below both home and .local/share and is taken.
    env.kept_folders = {home, home / ".local" / "share", home / ".config", home / ".cache",
                        home / ".local" / "state", home / ".local" / "bin", home / ".kestrelmound",
                        home / "work" / "vault"};
    auto payload = f.payload({f.url("/good")});
    payload.dmg_sha256 = std::string(64, '0');  // a taken folder stops at the digest, before any swap
    run_update_thread(env, false, payload);

    const auto events = f.taken();
    ASSERT_FALSE(events.empty());
    const fs::path dir = program_dir_of(env.program_exe);
    if (row.text.empty()) {
      // One request shows that the folder was accepted and the download began.
      EXPECT_EQ(f.mirror.requests().size(), 1u);
      EXPECT_TRUE(events.back().message.find("SHA-256 摘要不匹配") != std::string::npos) << events.back().message;
    } else {
      std::string text = row.text;
      // Repeats until none is left, because some texts contain the placeholder twice; 5 and 8 are
      // the lengths of the two placeholders.
      for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.string());
      for (std::size_t at; (at = text.find("{parent}")) != std::string::npos;) {
        text.replace(at, 8, dir.parent_path().string());
      }
      EXPECT_EQ(events.back().stage, "failed");
      EXPECT_EQ(events.back().message, text);
      EXPECT_TRUE(f.mirror.requests().empty());
    }
    EXPECT_FALSE(fs::exists(dir.string() + ".new"));
    for (const fs::path& tool : {home / ".local" / "bin" / "tool", home / "tools" / "tool"}) {
      // Most rows create neither tool, so only those that exist are compared.
      if (fs::exists(tool)) EXPECT_EQ(read_file(tool), "the user's");
    }
  }
}

TEST(UpdateRun, AHandOverThatCannotStartKeepsTheArchiveAndTheProgram) {
  OtaFixture f;
  // A folder where the script must go: it cannot be written.
  fs::create_directories(f.updates_dir / kHandOverScriptName / "x");
  f.flag = true;
  run_update_thread(f.env(), false, f.payload({f.url("/good")}));
  const auto events = f.taken();
  ASSERT_FALSE(events.empty());
  // The failure comes after "installing" was announced, so the release was already unpacked and
  // has to be cleared away again.
  EXPECT_EQ(f.stages(), (std::vector<std::string>{"downloading", "verifying", "mounting", "installing", "failed"}));
  EXPECT_TRUE(events.back().message.starts_with("写入更新安装脚本失败: ")) << events.back().message;
  // Without a running script nobody would start the program again, so no exit may be requested.
  EXPECT_TRUE(f.exits.empty());
  EXPECT_FALSE(f.flag.load());
  // The verified archive stays for the next attempt; nothing is staged.
  EXPECT_EQ(read_file(f.updates_dir / installer_file_name("0.7.0")), f.archive);
  EXPECT_FALSE(fs::exists(f.program.app.string() + ".new"));
  EXPECT_EQ(read_file(f.program.app / "VERSION"), "0.6.6");
}

TEST(UpdateRun, TransferEventsAreThrottled) {
  struct Row {
    const char* path;
    long long step_ms;
    std::uint64_t size;  // the manifest's
  };
  // Size 0 leaves the total to the Content-Length, which only /sized sends. Steps of 50 ms need
  // three calls to pass 120 ms, a step of 200 passes it at every call, and a step of 0 never does.
  for (const Row row : {Row{"/sized", 50, 0}, Row{"/sized", 0, 0}, Row{"/unsized", 200, 0}}) {
    SCOPED_TRACE(std::string(row.path) + " step " + std::to_string(row.step_ms));
    OtaFixture f;
    f.clock->step_ms = row.step_ms;
    auto payload = f.payload({f.url(row.path)});
    payload.dmg_size_bytes = row.size;
    payload.dmg_sha256 = std::string(64, '0');  // stops the run after "verifying"
    run_update_thread(f.env(), false, payload);

    std::vector<OtaProgress> transfer;
    std::vector<long long> times;
    const auto events = f.taken();
    for (std::size_t i = 0; i < events.size(); ++i) {
      // The event sent on connecting also has the stage "downloading" but always 0.5 percent, so
      // the percentage separates it from transfer events.
      if (events[i].stage == "downloading" && events[i].percent != 0.5) {
        transfer.push_back(events[i]);
        times.push_back(f.event_times[i]);
      }
    }
    if (row.step_ms == 0) {
      EXPECT_TRUE(transfer.empty());  // no 120 ms ever passed
      continue;
    }
    ASSERT_FALSE(transfer.empty());
    // Compares neighbouring events on the fake clock, so a slow machine cannot change the result.
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 120) << i;
    for (const auto& t : transfer) {
      if (std::string(row.path) == "/unsized") {
        EXPECT_EQ(t.total_bytes, 0u);
        // Without a total no share can be computed; the percentage stays at 45 and the message
        // shows only the amount received.
        EXPECT_EQ(t.percent, 45);
        EXPECT_TRUE(t.message.starts_with("正在下载更新包 (") && t.message.find(" / ") == std::string::npos) << t.message;
      } else {
        EXPECT_EQ(t.total_bytes, f.big.size());
        EXPECT_GE(t.percent, 1);
        // Transfer stays below the 88 percent with which verifying begins, so the bar never moves
        // back.
        EXPECT_LE(t.percent, 86);
        EXPECT_TRUE(t.message.ends_with(" MB / 1.0 MB)…")) << t.message;
      }
    }
  }
}

// Each started run asks /held and ends in a "failed" event after its 404, so the number of those
// events counts the finished runs. The digest in the manifest is never compared.
TEST(UpdateStart, OneRunAtATimeAndTheFlagNeverSticks) {
  OtaFixture f;
  const auto payload_text = [&] {
    return R"({"v":1,"platform":"linux-x86_64","version":"0.7.0","dmg_sha256":")" + std::string(64, 'a') +
           R"(","download_urls":[")" + f.url("/held") + R"("]})";
  }();
  const auto manifest = km::test::signed_by(f.key, payload_text);
  auto env = f.env();

  // A manifest that does not verify is refused before the flag is looked at.
  auto forged = manifest;
  // The payload stays the same and only the signature comes from a foreign key, so nothing else
  // can cause the refusal.
  forged.signature_b64 = km::test::signed_by(km::test::TestKey(), payload_text).signature_b64;
  auto refused = spawn_update_task(env, false, forged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "更新清单 Ed25519 官方数字签名校验未通过，已拒绝不安全更新");
  EXPECT_FALSE(f.flag.load());

  // The "failed" handler sends a retry at once, as the front end's button
  // may: the flag is already clear then.
  const auto failed_events = [&] {
    std::size_t n = 0;
    for (const auto& e : f.taken()) n += e.stage == "failed";
    return n;
  };
  // Copied before `emit` is replaced, so the retry reports to the plain recorder and its own
  // failure does not start a further run.
  const OtaEnvironment retry_env = env;
  // exchange lets only the first "failed" event through; later runs with the wrapped hook do not
  // retry.
  std::atomic<bool> retry_once{true};
  std::optional<std::string> retried;  // under f.mu; empty: taken
  const auto record = env.emit;
  env.emit = [&, record](const OtaProgress& p) {
    record(p);
    if (p.stage != "failed" || !retry_once.exchange(false)) return;
    auto again = spawn_update_task(retry_env, false, manifest);
    // Taken only after the start has returned: the recorder locks the same mutex, and a retry that
    // is already emitting should not have to wait.
    std::lock_guard lock(f.mu);
    retried = again ? "" : again.error().text;
  };

  ASSERT_TRUE(spawn_update_task(env, false, manifest));
  // Makes sure the first run is inside its download; only then must the second start be refused.
  ASSERT_TRUE(km::test::wait_until([&] { return f.held_asked.load(); }));
  auto second = spawn_update_task(env, false, manifest);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "更新任务正在进行中，请稍候…");
  // The first run now gets its 404. Every later request to /held passes without waiting, so the
  // following runs end by themselves.
  f.release_held();
  ASSERT_TRUE(km::test::wait_until([&] {
    std::lock_guard lock(f.mu);
    return retried.has_value();
  }));
  EXPECT_EQ(*retried, "");
  // The first run and its retry.
  ASSERT_TRUE(km::test::wait_until([&] { return failed_events() == 2; }));
  EXPECT_EQ(f.taken().back().stage, "failed");

  // After the failed runs the next start is taken.
  ASSERT_TRUE(spawn_update_task(env, false, manifest));
  ASSERT_TRUE(km::test::wait_until([&] { return failed_events() == 3; }));

  // A thread that cannot start clears the flag and says so.
  env.start_thread = [](std::function<void()>) {
    // The kind of error std::thread throws when the system cannot give it another thread.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto unstarted = spawn_update_task(env, false, manifest);
  ASSERT_FALSE(unstarted);
  EXPECT_TRUE(unstarted.error().text.starts_with("启动更新线程失败: ")) << unstarted.error().text;
  EXPECT_FALSE(f.flag.load());
  // An empty function brings back the ordinary way of starting a thread.
  env.start_thread = {};
  ASSERT_TRUE(spawn_update_task(env, false, manifest));
  ASSERT_TRUE(km::test::wait_until([&] { return failed_events() == 4; }));
  ASSERT_TRUE(km::test::wait_until([&] { return !f.flag.load(); }));
  // The forged, the second and the unstarted attempts sent no "failed" event; the four come from
  // the first run, its retry and the two later starts.
  EXPECT_EQ(failed_events(), 4u);
}

}  // namespace
