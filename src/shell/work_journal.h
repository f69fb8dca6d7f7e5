// What long work the pages started is running now, as the pages last saw it:
// each import batch started through the bridge (its files, by item) followed
// through its "import-progress" events until it ends. A page that was
// reloaded, or a second page of the same host, asks for it and shows the
// running batch's progress again instead of an empty queue.
//
//   WorkJournal journal(hub);
//   PageBridge bridge(router, dialogs, window, log, &journal);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/router/command_host.h"
#include "shell/page_bridge.h"

namespace km::shell {

class WorkJournal {
 public:
  // Whether the job registry still holds a job: a batch that ended without
  // its end event (its worker failed) is no longer reported.
  using JobAlive = std::function<bool(std::string_view job_id)>;
  // Follows the hub's "import-progress" events for as long as it lives.
  WorkJournal(EventHub& hub, JobAlive alive);
  ~WorkJournal();
  WorkJournal(const WorkJournal&) = delete;
  WorkJournal& operator=(const WorkJournal&) = delete;

  // Records a batch the router accepted: `args` as the page sent them to
  // "start_batch_import", `answer` the router's {job_id, case_id, items}.
  void note_batch_started(const Json& args, const OrderedJson& answer);
  // Returns {imports: [{job_id, case_id, items: [{item_id, pdf_path,
  // file_name, status, done_pages, total_pages, tokens, message}]}]}: every
  // batch started through the bridge that has not ended, oldest first.
  OrderedJson running();

 private:
  struct Item {
    std::string item_id, pdf_path, file_name, pages, status = "queued", message;
    std::int64_t done_pages = 0, total_pages = 0, tokens = 0;
  };
  struct Batch {
    std::uint64_t order = 0;
    std::string case_id;
    std::map<std::string, Item> items;  // by item id
    std::vector<std::string> order_of_items;
    // Recorded from the start's answer; events alone never make a batch
    // the journal reports (they may belong to work no page started).
    bool started = false;
  };
  void on_progress(const OrderedJson& payload);

  EventHub& hub_;
  JobAlive alive_;
  std::uint64_t subscription_ = 0;
  mutable std::mutex mu_;  // also taken by running(), which drops dead batches
  std::uint64_t next_order_ = 1;
  // By job id. Events that arrive before the start's answer open the entry.
  std::map<std::string, Batch> batches_;
};

}  // namespace km::shell
