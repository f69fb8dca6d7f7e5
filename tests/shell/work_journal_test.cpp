// The running-work journal through the page bridge: a batch the router
// accepted is reported with its files, brought up to date by its progress
// events, and gone once it ended or the job registry no longer holds it.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "shell/fake_host.h"
#include "shell/page_bridge.h"
#include "shell/work_journal.h"

namespace {

using km::Json;
using km::OrderedJson;

// A router that accepts every batch as job "job_1".
class BatchRouter final : public km::lib::CommandHost {
 public:
  void invoke(std::string_view name, const Json& args, km::lib::AnswerCallback done) override {
    if (name != "start_batch_import") return done(km::fail("未知命令"));
    OrderedJson items = OrderedJson::array();
    for (const auto& i : args["req"]["items"]) {
      // Dropping three characters removes the folder: "/a/1.pdf" becomes "1.pdf". A path shorter
      // than that would throw. The item's pages are left out of the answer, so the "1-2" checked
      // later can only come from the request.
      items.push_back({{"item_id", i["item_id"]}, {"pdf_path", i["pdf_path"]}, {"file_name", i["pdf_path"].get<std::string>().substr(3)}});
    }
    done(OrderedJson{{"job_id", "job_1"}, {"case_id", "case_1"}, {"items", items}});
  }
};

// Members are built in the order written, and the later ones hold references to the earlier: the
// journal needs the hub, and the bridge needs all the rest. Keep the order when adding one.
struct Journal {
  km::shell::EventHub hub;
  std::set<std::string> alive{"job_1"};
  // Stands in for the job registry. The set is looked up at each call, so a test can end a job
  // simply by changing alive.
  km::shell::WorkJournal journal{hub, [this](std::string_view id) { return alive.contains(std::string(id)); }};
  BatchRouter router;
  km::shell::ScriptedDialogs dialogs;
  km::shell::test::RecordingWindow window;
  km::shell::PageBridge bridge{router, dialogs, window, {}, &journal};

  Json ask(std::string_view name, Json args = Json::object()) {
    std::promise<km::lib::CommandAnswer> p;
    // The callback may answer later or on another thread. Its reference to the local promise stays
    // valid because the next line blocks until the answer is there.
    bridge.invoke(name, args, [&p](km::lib::CommandAnswer a) { p.set_value(std::move(a)); });
    auto a = p.get_future().get();
    EXPECT_TRUE(a) << a.error().text;
    return a ? km::to_free(*a) : Json();
  }
  void progress(OrderedJson p) { hub.emit("import-progress", p); }
};

TEST(WorkJournal, AStartedBatchIsReportedWithItsFilesAndTheirLastProgressUntilItEnds) {
  Journal j;
  EXPECT_EQ(j.ask(km::shell::kRunningWorkCommand), Json::parse(R"({"imports":[]})"));
  // Work no page started (events alone) is never reported.
  j.progress({{"job_id", "job_0"}, {"item_id", "x"}, {"stage", "starting"}});
  const Json req = Json::parse(R"({"req":{"case_id":"case_1","items":[
      {"item_id":"qi_a","pdf_path":"/a/1.pdf"},{"item_id":"qi_b","pdf_path":"/a/2.pdf","pages":"1-2"},
      {"item_id":"qi_c","pdf_path":"/a/3.pdf"}]}})");
  // The batch has to go through the bridge: the router knows nothing of the journal, and events
  // alone do not enter a job.
  EXPECT_EQ(j.ask("start_batch_import", req)["job_id"], "job_1");
  j.progress({{"job_id", "job_1"}, {"item_id", "qi_a"}, {"stage", "completed"}, {"total", 2}, {"message", "已入库"}});
  j.progress({{"job_id", "job_1"}, {"item_id", "qi_b"}, {"stage", "transcribing"}, {"event", "page_done"}, {"total", 2}});
  // This alert names no item, so it must leave the rows as they are and must not end the batch.
  j.progress({{"job_id", "job_1"}, {"stage", "error_alert"}, {"message", "网络连接中断"}});
  const Json w = j.ask(km::shell::kRunningWorkCommand);
  ASSERT_EQ(w["imports"].size(), 1u) << w.dump();
  const Json& b = w["imports"][0];
  EXPECT_EQ(b["job_id"], "job_1");
  EXPECT_EQ(b["case_id"], "case_1");
  ASSERT_EQ(b["items"].size(), 3u);
  const auto row = [&](int i) {
    const Json& r = b["items"][i];
    return r["item_id"].get<std::string>() + "|" + r["pdf_path"].get<std::string>() + "|" + r["file_name"].get<std::string>() + "|" +
           r["status"].get<std::string>() + "|" + std::to_string(r["done_pages"].get<int>()) + "/" +
           std::to_string(r["total_pages"].get<int>()) + "|" + r["pages"].get<std::string>();
  };
  // The completed event carried only a total of 2, yet all pages count as done, giving 2/2. For
  // qi_b a single page_done out of 2 gives 1/2, and qi_c, which had no event, stays queued at 0/0.
  EXPECT_EQ(row(0), "qi_a|/a/1.pdf|1.pdf|completed|2/2|");
  EXPECT_EQ(row(1), "qi_b|/a/2.pdf|2.pdf|transcribing|1/2|1-2");
  EXPECT_EQ(row(2), "qi_c|/a/3.pdf|3.pdf|queued|0/0|");
  EXPECT_EQ(b["items"][0]["message"], "已入库");

  // The end event removes the whole batch, even though qi_b was still transcribing and qi_c still
  // queued.
  j.progress({{"job_id", "job_1"}, {"stage", "batch_completed"}, {"message", "完成"}});
  EXPECT_EQ(j.ask(km::shell::kRunningWorkCommand)["imports"].size(), 0u);
}

TEST(WorkJournal, ABatchTheRegistryNoLongerHoldsIsNotReported) {
  Journal j;
  (void)j.ask("start_batch_import", Json::parse(R"({"req":{"items":[{"item_id":"qi_a","pdf_path":"/a/1.pdf"}]}})"));
  EXPECT_EQ(j.ask(km::shell::kRunningWorkCommand)["imports"].size(), 1u);
  j.alive.clear();  // its worker ended without an end event
  EXPECT_EQ(j.ask(km::shell::kRunningWorkCommand)["imports"].size(), 0u);
}

TEST(WorkJournal, ABridgeWithoutAJournalReportsNothing) {
  BatchRouter router;
  km::shell::ScriptedDialogs dialogs;
  km::shell::test::RecordingWindow window;
  // The journal argument is left out here. BatchRouter refuses every command but
  // start_batch_import, so the empty list below must come from the bridge itself.
  km::shell::PageBridge bridge(router, dialogs, window);
  std::promise<km::lib::CommandAnswer> p;
  bridge.invoke(km::shell::kRunningWorkCommand, Json::object(), [&p](km::lib::CommandAnswer a) { p.set_value(std::move(a)); });
  EXPECT_EQ(km::dump_compact(*p.get_future().get()), R"({"imports":[]})");
}

}  // namespace
