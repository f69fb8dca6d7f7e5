// The page-shown dialogs: the table of open requests, the checks on the
// page's answers and the thread that cancels requests nobody keeps alive.
#include "shell/page_dialogs.h"

#include <filesystem>
#include <system_error>

#include "util/text.h"

namespace km::shell {

namespace fs = std::filesystem;

namespace {

// Returned for an id that is not in the table; answered, expired, cancelled and never issued ids
// are not told apart.
constexpr const char* kClosedText = "对话框已关闭";

// Names and extensions are made valid UTF-8 because the request travels to the page as JSON. No
// filters gives [], not null.
OrderedJson filters_json(const std::vector<FileFilter>& filters) {
  OrderedJson out = OrderedJson::array();
  for (const auto& f : filters) {
    OrderedJson one = OrderedJson::object();
    one["name"] = text::to_valid_utf8(f.name);
    OrderedJson exts = OrderedJson::array();
    for (const auto& e : f.extensions) exts.push_back(text::to_valid_utf8(e));
    one["extensions"] = std::move(exts);
    out.push_back(std::move(one));
  }
  return out;
}

// Holds the fields common to the four dialog kinds; `add` puts in the id once it is known.
OrderedJson base_request(std::string_view kind, const std::string& title) {
  OrderedJson r = OrderedJson::object();
  r["kind"] = std::string(kind);
  r["title"] = text::to_valid_utf8(title);
  return r;
}

// Returns the refusal of a path the page chose, or nothing when a GTK
// dialog could have answered it: absolute, without NUL.
std::optional<std::string> bad_path(const std::string& path) {
  if (path.empty()) return "路径为空";
  if (path.find('\0') != std::string::npos) return "路径含有空字符（NUL），已拒绝";
  if (!fs::path(path).is_absolute()) return "路径不是绝对路径: " + path;
  return std::nullopt;
}

}  // namespace

// Settles with a null answer, the sign for "cancelled". The callers first take `p` out of
// `pending_` and release `mu_`, because the delivery runs the waiting command's code, which may
// open another dialog.
void PageDialogs::cancel(Pending& p) {
  if (auto d = p.settle(nullptr)) (*d)();
}

PageDialogs::PageDialogs(EventSink& events, Timing timing) : events_(events), timing_(timing) {
  // Started in the constructor body, when every member the thread reads is already initialised.
  reaper_ = std::thread([this] { reap_loop(); });
}

PageDialogs::~PageDialogs() {
  std::map<std::uint64_t, Pending> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    left.swap(pending_);
  }
  // The reaper is woken and joined before the remaining dialogs are cancelled, so no second thread
  // is delivering answers or emitting events while the destructor finishes.
  wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  for (auto& [id, p] : left) cancel(p);
}

std::uint64_t PageDialogs::add(OrderedJson request, Settle settle) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (auto d = settle(nullptr)) (*d)();
      return 0;
    }
    id = next_id_++;
    request["id"] = id;
    // The entry is stored before the event goes out, so a page that answers at once finds it. The
    // first deadline uses `first_sight`; from the first keep-alive on, `lease` applies.
    pending_.emplace(id, Pending{request, std::move(settle), Clock::now() + timing_.first_sight});
  }
  // The reaper may be sleeping without a time limit because the table was empty, and must take the
  // new deadline into account.
  wake_.notify_all();
  // Emitted outside the lock: a listener that reacts by calling `answer` or `keep_alive` would
  // otherwise block on `mu_`.
  events_.emit(kDialogRequestEvent, request);
  return id;
}

void PageDialogs::open(const OpenDialogRequest& req,
                       std::function<void(std::optional<std::vector<std::string>>)> done) {
  OrderedJson r = base_request("open", req.title);
  r["directory"] = req.directory;
  r["multiple"] = req.multiple;
  r["defaultPath"] = text::to_valid_utf8(req.default_path);
  r["filters"] = filters_json(req.filters);
  r["purpose"] = text::to_valid_utf8(req.purpose);
  const bool directory = req.directory, multiple = req.multiple;
  (void)add(std::move(r), [done = std::move(done), directory, multiple](const Json* answer) -> Result<Deliver> {
    // A null pointer is the host's cancel and a JSON null is the page's; both reach the command as
    // no value.
    if (!answer || answer->is_null()) {
      return Deliver([done] { done(std::nullopt); });
    }
    std::vector<std::string> paths;
    // A bare string counts as a list of one path.
    if (answer->is_string()) {
      paths.push_back(answer->get<std::string>());
    } else if (answer->is_array()) {
      for (const auto& p : *answer) {
        if (!p.is_string()) return fail("对话框的回答必须是路径文本");
        paths.push_back(p.get<std::string>());
      }
    } else {
      return fail("对话框的回答必须是路径文本");
    }
    // With `multiple` unset, ["/a", "/b"] is refused before the file system is touched, and the
    // dialog stays open.
    if (paths.size() > 1 && !multiple) return fail("此对话框只能选择一项");
    for (const auto& p : paths) {
      if (auto bad = bad_path(p)) return fail(*bad);
      std::error_code ec;
      // `status` follows symbolic links, so a link to a folder is judged as a folder.
      const auto st = fs::status(p, ec);
      if (ec || !fs::exists(st)) return fail("所选路径不存在: " + p);
      if (directory && !fs::is_directory(st)) return fail("所选路径不是文件夹: " + p);
      if (!directory && fs::is_directory(st)) return fail("所选路径是文件夹，请选择文件: " + p);
    }
    // `done` is copied into the delivery because `answer` erases the entry, and this checker with
    // it, before the delivery runs.
    return Deliver([done, paths = std::move(paths)] {
      if (paths.empty()) done(std::nullopt);
      else done(paths);
    });
  });
}

void PageDialogs::save(const SaveDialogRequest& req, std::function<void(std::optional<std::string>)> done) {
  OrderedJson r = base_request("save", req.title);
  r["defaultPath"] = text::to_valid_utf8(req.default_path);
  r["filters"] = filters_json(req.filters);
  (void)add(std::move(r), [done = std::move(done)](const Json* answer) -> Result<Deliver> {
    if (!answer || answer->is_null()) {
      return Deliver([done] { done(std::nullopt); });
    }
    if (!answer->is_string()) return fail("对话框的回答必须是路径文本");
    const std::string path = answer->get<std::string>();
    if (auto bad = bad_path(path)) return fail(*bad);
    const fs::path target(path);
    std::error_code ec;
    // The target itself need not exist, but its folder must: "/data/out.txt" passes when "/data"
    // is a folder, while "/data/" has no file name and is refused.
    if (!target.has_filename() || fs::is_directory(target, ec)) return fail("请填写文件名: " + path);
    if (!fs::is_directory(target.parent_path(), ec)) return fail("保存位置的文件夹不存在: " + target.parent_path().string());
    return Deliver([done, path] { done(path); });
  });
}

void PageDialogs::message(const MessageRequest& req, std::function<void()> done) {
  OrderedJson r = base_request("message", req.title);
  r["message"] = text::to_valid_utf8(req.message);
  r["messageKind"] = req.kind;
  (void)add(std::move(r), [done = std::move(done)](const Json*) -> Result<Deliver> {
    return Deliver([done] { done(); });
  });
}

void PageDialogs::confirm(const MessageRequest& req, std::function<void(bool)> done) {
  OrderedJson r = base_request("confirm", req.title);
  r["message"] = text::to_valid_utf8(req.message);
  r["messageKind"] = req.kind;
  (void)add(std::move(r), [done = std::move(done)](const Json* answer) -> Result<Deliver> {
    // Only a JSON true confirms; false, null, another type or a cancel all count as "no".
    const bool ok = answer && answer->is_boolean() && answer->get<bool>();
    return Deliver([done, ok] { done(ok); });
  });
}

Result<void> PageDialogs::answer(std::uint64_t id, const Json& answer) {
  Deliver deliver;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return fail(kClosedText);
    // Checked under the lock so two pages answering at once settle it once;
    // a refused answer leaves the dialog open for the page to mend.
    auto checked = it->second.settle(&answer);
    if (!checked) return std::unexpected(checked.error());
    // The delivery is moved out before the entry is erased and called after the lock is released,
    // since the command it resumes may open its next dialog and need `mu_`.
    deliver = std::move(*checked);
    pending_.erase(it);
  }
  wake_.notify_all();
  deliver();
  OrderedJson closed = OrderedJson::object();
  closed["id"] = id;
  events_.emit(kDialogClosedEvent, closed);
  return {};
}

Result<void> PageDialogs::keep_alive(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return fail(kClosedText);
  // Counts from now and does not add to the old deadline: a renewal 3 s after opening, with an 8 s
  // lease, expires at 11 s. The reaper is not woken; it wakes at the old deadline, finds the entry
  // still valid and sleeps again.
  it->second.deadline = Clock::now() + timing_.lease;
  return {};
}

void PageDialogs::cancel_all() {
  std::map<std::uint64_t, Pending> left;
  {
    std::lock_guard lock(mu_);
    // Empties the table in one step, so a page answering at the same moment gets "closed" and no
    // dialog is settled twice. `stopping_` stays unset, so later requests are still accepted.
    left.swap(pending_);
  }
  wake_.notify_all();
  for (auto& [id, p] : left) cancel(p);
}

std::size_t PageDialogs::open_count() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

// Each round takes out the expired entries and finds the nearest remaining deadline. At 6 s, with
// deadlines at 5 s and 9 s, the first is cancelled and the second sets the next wake-up.
void PageDialogs::reap_loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    std::vector<std::pair<std::uint64_t, Pending>> expired;
    auto next = Clock::time_point::max();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= now) {
        expired.emplace_back(it->first, std::move(it->second));
        // Erased while the lock is held, so `answer` can no longer find the entry and the cancel
        // below is its only outcome.
        it = pending_.erase(it);
      } else {
        next = std::min(next, it->second.deadline);
        ++it;
      }
    }
    if (!expired.empty()) {
      lock.unlock();
      for (auto& [id, p] : expired) {
        cancel(p);
        OrderedJson closed = OrderedJson::object();
        closed["id"] = id;
        events_.emit(kDialogClosedEvent, closed);
      }
      lock.lock();
      // The table and `stopping_` may have changed while the lock was released, so `next` is stale
      // and the scan starts again.
      continue;
    }
    // `max()` means no dialog is open, so only a notification ends the wait. A spurious wake-up
    // does no harm, as the loop checks everything afresh.
    if (next == Clock::time_point::max()) wake_.wait(lock);
    else wake_.wait_until(lock, next);
  }
}

}  // namespace km::shell
