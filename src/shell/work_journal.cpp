// The running-work journal: batches recorded from the bridge, their items
// brought up to date by the progress events by the same rules the page's
// import queue applies, and dropped once their end event arrived.
#include "shell/work_journal.h"

#include <algorithm>
#include <vector>

#include "state/job_events.h"

namespace km::shell {

namespace {

// A missing key and a value that is not a string both read as empty text, so the callers below
// test just for empty.
std::string text_of(const OrderedJson& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string text_of(const Json& o, const char* key) { return string_member(o, key).value_or(""); }

// None covers a missing key and any value that is not an integer, which lets on_progress keep the
// number it has instead of resetting it to 0.
std::optional<std::int64_t> int_of(const OrderedJson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

bool is_batch_end(const std::string& stage) { return stage == "batch_completed" || stage == "batch_cancelled"; }

}  // namespace

// Subscribing in the body means every member is already initialised when the first event reaches
// on_progress.
WorkJournal::WorkJournal(EventHub& hub, JobAlive alive) : hub_(hub), alive_(std::move(alive)) {
  subscription_ = hub_.subscribe([this](std::string_view name, const OrderedJson& payload) {
    if (name == state::kImportProgressEvent) on_progress(payload);
  });
}

// The handler holds a plain `this`, so it has to leave the hub before the members it uses are
// destroyed.
WorkJournal::~WorkJournal() { hub_.unsubscribe(subscription_); }

void WorkJournal::note_batch_started(const Json& args, const OrderedJson& answer) {
  const std::string job_id = text_of(answer, "job_id");
  if (job_id.empty()) return;
  std::lock_guard lock(mu_);
  // Progress events can get here before the answer does. The entry they opened is then reused with
  // its place in the order and its items' progress.
  auto [it, fresh] = batches_.try_emplace(job_id);
  Batch& b = it->second;
  if (fresh) b.order = next_order_++;
  b.started = true;
  b.case_id = text_of(answer, "case_id");
  // The request holds every file of the batch, the answer their names.
  std::map<std::string, std::string> names;
  // File names by item id, used further down for items that no event has named yet.
  if (auto items = answer.find("items"); items != answer.end() && items->is_array()) {
    for (const auto& i : *items) names[text_of(i, "item_id")] = text_of(i, "file_name");
  }
  const Json* req = member(args, "req");
  const Json* items = req ? member(*req, "items") : nullptr;
  // The batch is marked started by now, so it is reported even when the request lists no items.
  if (!items || !items->is_array()) return;
  for (const auto& i : *items) {
    const std::string id = text_of(i, "item_id");
    if (id.empty()) continue;
    // An item already opened by an event keeps its status and counts; what the request knows is
    // filled in around them. Listing the id just when it was added keeps a repeated id from giving
    // two rows.
    auto [item, added] = b.items.try_emplace(id);
    if (added) b.order_of_items.push_back(id);
    item->second.item_id = id;
    item->second.pdf_path = text_of(i, "pdf_path");
    item->second.pages = text_of(i, "pages");
    if (item->second.file_name.empty()) item->second.file_name = names[id];
  }
}

void WorkJournal::on_progress(const OrderedJson& p) {
  const std::string job_id = text_of(p, "job_id");
  if (job_id.empty()) return;
  const std::string stage = text_of(p, "stage");
  std::lock_guard lock(mu_);
  auto [it, fresh] = batches_.try_emplace(job_id);
  Batch& b = it->second;
  if (fresh) b.order = next_order_++;
  if (b.case_id.empty()) b.case_id = text_of(p, "case_id");
  // Erasing ends the life of `b`, hence the immediate return. An end event for an unknown job
  // opens an entry above and drops it again here.
  if (is_batch_end(stage)) {
    batches_.erase(it);
    return;
  }
  const std::string item_id = text_of(p, "item_id");
  // Such an event changes no item, but the batch entry and its case id have been recorded by this
  // point.
  if (item_id.empty() || stage == "error_alert") return;
  auto [item_it, added] = b.items.try_emplace(item_id);
  if (added) b.order_of_items.push_back(item_id);
  Item& item = item_it->second;
  item.item_id = item_id;
  if (item.file_name.empty()) item.file_name = text_of(p, "file_name");
  item.status = stage;
  const auto total = int_of(p, "total");
  // Pages are counted one per event, while totals and tokens are overwritten with the reported
  // figure. With a total of 5, three "page_done" events give 3, and the stage "completed" then
  // lifts the count to 5. While the total is still 0 the counted pages stand.
  if (text_of(p, "event") == "page_done") ++item.done_pages;
  if (total) item.total_pages = *total;
  if (stage == "completed" && item.total_pages > 0) item.done_pages = item.total_pages;
  if (auto tokens = int_of(p, "total_tokens")) item.tokens = *tokens;
  item.message = text_of(p, "message");
}

// Asking also cleans up: entries whose job is gone are erased, including those known from events
// alone.
OrderedJson WorkJournal::running() {
  std::lock_guard lock(mu_);
  std::vector<const std::pair<const std::string, Batch>*> order;
  for (auto it = batches_.begin(); it != batches_.end();) {
    // An empty callback keeps every batch. It is called with `mu_` held, and that mutex is not
    // recursive, so the callback must not call back into this journal.
    if (alive_ && !alive_(it->first)) {
      it = batches_.erase(it);
      continue;
    }
    // Pointers to map entries stay valid while other entries are erased, and the lock is held
    // until the answer is built.
    if (it->second.started) order.push_back(&*it);
    ++it;
  }
  // The map is sorted by job id, so the order of first appearance has to be restored from the
  // counter.
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->second.order < b->second.order; });
  OrderedJson imports = OrderedJson::array();
  for (const auto* entry : order) {
    const Batch& b = entry->second;
    OrderedJson items = OrderedJson::array();
    for (const auto& id : b.order_of_items) {
      // at() finds every id, because an id is listed exactly when its item is created and items
      // are never removed singly.
      const Item& i = b.items.at(id);
      OrderedJson row = OrderedJson::object();
      row["item_id"] = i.item_id;
      row["pdf_path"] = i.pdf_path;
      row["file_name"] = i.file_name;
      row["pages"] = i.pages;
      row["status"] = i.status;
      row["done_pages"] = i.done_pages;
      row["total_pages"] = i.total_pages;
      row["tokens"] = i.tokens;
      row["message"] = i.message;
      items.push_back(std::move(row));
    }
    OrderedJson batch = OrderedJson::object();
    batch["job_id"] = entry->first;
    batch["case_id"] = b.case_id;
    batch["items"] = std::move(items);
    imports.push_back(std::move(batch));
  }
  OrderedJson out = OrderedJson::object();
  out["imports"] = std::move(imports);
  return out;
}

}  // namespace km::shell
