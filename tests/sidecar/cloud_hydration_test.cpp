// Making a cloud placeholder local: a local file needs no reader, a
// placeholder that the client downloads ends ready, one that never arrives
// ends not downloaded, a cancel ends the wait, and a reader thread that
// cannot be started leaves the path's own state to decide.
#include "sidecar/import/cloud_hydration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "state/job_registry.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace km::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CloudHydration : ::testing::Test {
  km::test::TempDir tmp;
  state::JobRegistry jobs;
  std::shared_ptr<state::JobHandle> job = jobs.register_job("job_h");
  std::atomic<int> readers_started{0};

  // A short pace; the outcomes, not the durations, are what is checked.
  HydrationTiming timing(bool reader_starts = true) {
    HydrationTiming t;
    t.limit = 600ms;
    t.poll = 20ms;
    t.reader_retry = 10ms;
    t.start_thread = [this, reader_starts](std::function<void()> body) -> Result<void> {
      if (!reader_starts) return fail("Resource temporarily unavailable");
      ++readers_started;
      return start_detached_thread(std::move(body));
    };
    return t;
  }

  // A file that is online only: missing, with its iCloud stub beside it.
  fs::path placeholder(const char* name) {
    km::test::write_file(tmp.path() / (std::string(".") + name + ".icloud"), "stub");
    return tmp.path() / name;
  }
  // The cloud client's download: the file arrives, the stub goes.
  void download(const fs::path& file) {
    km::test::write_file(file, std::string(200'000, 'x'));
    fs::remove(file.parent_path() / ("." + file.filename().string() + ".icloud"));
  }
};

TEST_F(CloudHydration, ALocalFileIsReadyWithoutAReader) {
  km::test::write_file(tmp.path() / "a.pdf", "%PDF");
  EXPECT_EQ(start_cloud_hydration(tmp.path() / "a.pdf", *job, timing()), HydrationOutcome::kReady);
  EXPECT_EQ(readers_started.load(), 0);
  EXPECT_FALSE(is_plain_local_file(tmp.path()));
}

TEST_F(CloudHydration, APlaceholderThatArrivesIsReady) {
  for (bool reader_starts : {true, false}) {
    SCOPED_TRACE(reader_starts ? "with its reader" : "polling alone");
    const fs::path file = placeholder(reader_starts ? "a.pdf" : "b.pdf");
    ASSERT_FALSE(is_plain_local_file(file));
    std::thread client([&] {
      std::this_thread::sleep_for(50ms);
      download(file);
    });
    HydrationTiming t = timing(reader_starts);
    t.limit = 30s;  // an upper bound only: the arrival ends the wait
    const auto outcome = start_cloud_hydration(file, *job, t);
    client.join();
    EXPECT_EQ(outcome, HydrationOutcome::kReady);
  }
  EXPECT_EQ(readers_started.load(), 1);
}

TEST_F(CloudHydration, WhatNeverArrivesIsNotDownloaded) {
  const fs::path stub = tmp.path() / ".c.pdf.icloud";
  km::test::write_file(stub, "stub");
  struct Case {
    const char* name;
    fs::path path;
    bool reader_starts;
  };
  for (const Case& c : {Case{"missing path", tmp.path() / "never.pdf", true},
                        Case{"stub named itself (read through, still a stub)", stub, true},
                        Case{"placeholder, no reader", placeholder("d.pdf"), false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_cloud_hydration(c.path, *job, timing(c.reader_starts)), HydrationOutcome::kNotDownloaded);
  }
}

TEST_F(CloudHydration, ACancelledBatchEndsTheWait) {
  const fs::path file = placeholder("e.pdf");
  HydrationTiming t = timing();
  t.limit = 1h;  // only the cancel can end it
  std::thread cancel([&] {
    std::this_thread::sleep_for(50ms);
    state::kill_job(*job);
  });
  EXPECT_EQ(start_cloud_hydration(file, *job, t), HydrationOutcome::kCancelled);
  cancel.join();
}

TEST_F(CloudHydration, TheReaderCountsWhatItReadsAndFinishes) {
  km::test::write_file(tmp.path() / "f.bin", std::string(150'000, 'y'));
  HydrationCells read;
  hydrate_cloud_file_reader(tmp.path() / "f.bin", read, 10ms);
  EXPECT_TRUE(read.finished.load());
  EXPECT_EQ(read.bytes_read.load(), 150'000u);

  HydrationCells folder;  // opens, but every read fails
  hydrate_cloud_file_reader(tmp.path(), folder, 10ms);
  EXPECT_TRUE(folder.finished.load());
  EXPECT_EQ(folder.bytes_read.load(), 0u);

  HydrationCells stopped;  // a missing path and a stop: ends unfinished
  stopped.stop = true;
  hydrate_cloud_file_reader(tmp.path() / "missing", stopped, 10ms);
  EXPECT_FALSE(stopped.finished.load());
}

}  // namespace
}  // namespace km::sidecar
