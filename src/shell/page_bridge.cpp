// The reserved commands, the window's message format and the event hub.
#include "shell/page_bridge.h"

#include <vector>

#include <fmt/format.h>

#include "shell/work_journal.h"
#include "telemetry/redaction.h"
#include "util/files.h"
#include "util/record/args.h"
#include "util/text.h"

namespace km::shell {

namespace {

// The router command whose batches the journal records.
constexpr std::string_view kBatchImportCommand = "start_batch_import";

// Falls back to "" when `string_member` yields nothing, so optional dialog fields need no refusal
// of their own; commands that require a field call `string_member` directly and test the result.
std::string text_or_empty(const Json& args, std::string_view key) {
  return string_member(args, key).value_or("");
}

// Reads the filters leniently: a missing or non-array `filters` gives an empty list, and an
// extension that is not a string is skipped. An entry without a name or extensions still yields a
// filter, with those parts empty.
std::vector<FileFilter> read_filters(const Json& args) {
  std::vector<FileFilter> out;
  const Json* list = member(args, "filters");
  if (!list || !list->is_array()) return out;
  for (const auto& f : *list) {
    FileFilter filter;
    filter.name = text_or_empty(f, "name");
    if (const Json* exts = member(f, "extensions"); exts && exts->is_array()) {
      for (const auto& e : *exts) {
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      }
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// Takes over `kind` only when it is "warning" or "error"; with other text, or none, the request
// keeps the default kind that `MessageRequest` gives it.
MessageRequest read_message(const Json& args) {
  MessageRequest req;
  req.message = text_or_empty(args, "message");
  req.title = text_or_empty(args, "title");
  const std::string kind = text_or_empty(args, "kind");
  if (kind == "warning" || kind == "error") req.kind = kind;
  return req;
}

}  // namespace

// Keeps references and a plain journal pointer without owning them, so the router, dialogs, window
// and journal must outlive the bridge and the callbacks it hands out.
PageBridge::PageBridge(lib::CommandHost& commands, DialogProvider& dialogs, WindowControl& window,
                       ViolationLog log_violation, WorkJournal* journal)
    : commands_(commands),
      dialogs_(dialogs),
      window_(window),
      log_violation_(std::move(log_violation)),
      journal_(journal) {}

void PageBridge::invoke_streamed(std::string_view name, const Json& args, std::shared_ptr<lib::AnswerStream> stream,
                                 lib::AnswerCallback done) {
  // Batch imports go through `invoke` as well when there is a journal, because the wrapper that
  // records the started batch lives there. The stream is not passed on for them; without a journal
  // they reach the router with it.
  if (name.starts_with(kReservedPrefix) || (journal_ && name == kBatchImportCommand)) {
    return invoke(name, args, std::move(done));
  }
  commands_.invoke_streamed(name, args, std::move(stream), std::move(done));
}

void PageBridge::invoke(std::string_view name, const Json& args, lib::AnswerCallback done) {
  if (!name.starts_with(kReservedPrefix)) {
    if (journal_ && name == kBatchImportCommand) {
      // `args` is captured by value because the answer may arrive after this call has returned.
      // Only a successful answer is recorded, and it is recorded before `done` runs: `*a` must be
      // read before `a` is moved away, and the page then learns of a batch the journal already
      // holds.
      commands_.invoke(name, args, [this, args, done = std::move(done)](lib::CommandAnswer a) {
        if (a) journal_->note_batch_started(args, *a);
        done(std::move(a));
      });
      return;
    }
    commands_.invoke(name, args, std::move(done));
    return;
  }
  if (name == kRunningWorkCommand) {
    // Without a journal the reply keeps the same shape with an empty list, so the page needs no
    // special case.
    if (!journal_) return done(OrderedJson{{"imports", OrderedJson::array()}});
    return done(journal_->running());
  }
  if (name == kOpenDialogCommand) {
    OpenDialogRequest req;
    req.directory = bool_member(args, "directory").value_or(false);
    req.multiple = bool_member(args, "multiple").value_or(false);
    req.title = text_or_empty(args, "title");
    req.default_path = text_or_empty(args, "defaultPath");
    req.filters = read_filters(args);
    req.purpose = text_or_empty(args, "purpose");
    // Copied out because `req` is a local that is gone when the dialog is answered later.
    const bool multiple = req.multiple;
    dialogs_.open(req, [done = std::move(done), multiple](std::optional<std::vector<std::string>> paths) {
      // The reply's shape follows the request: null for a cancelled or empty choice, a plain
      // string for a single choice, an array when `multiple` was set. One file picked with
      // `multiple` set is therefore still an array of one.
      if (!paths || paths->empty()) return done(OrderedJson(nullptr));
      if (!multiple) return done(OrderedJson(paths->front()));
      done(OrderedJson(*paths));
    });
    return;
  }
  if (name == kSaveDialogCommand) {
    SaveDialogRequest req;
    req.title = text_or_empty(args, "title");
    req.default_path = text_or_empty(args, "defaultPath");
    req.filters = read_filters(args);
    dialogs_.save(req, [done = std::move(done)](std::optional<std::string> path) {
      done(path ? OrderedJson(*path) : OrderedJson(nullptr));
    });
    return;
  }
  if (name == kSaveTextFileCommand) {
    auto contents = string_member(args, "contents");
    // Checked before the dialog is shown, so the user is not asked for a file name when there is
    // nothing to write.
    if (!contents) {
      return done(fail("invalid args `contents` for command `__km.dialog.save_text_file`: missing field `contents`"));
    }
    SaveDialogRequest req;
    req.title = text_or_empty(args, "title");
    req.default_path = text_or_empty(args, "defaultPath");
    req.filters = read_filters(args);
    // The text moves into the callback and waits there until a path is chosen. Cancelling answers
    // null and writes nothing; a failed write answers an error, and the path is returned only
    // after the write has succeeded.
    dialogs_.save(req, [done = std::move(done), contents = std::move(*contents)](std::optional<std::string> path) {
      if (!path) return done(OrderedJson(nullptr));
      const std::filesystem::path target(*path);
      if (!target.is_absolute()) return done(failf("保存文件失败: 路径不是绝对路径: {}", *path));
      if (auto written = files::write_atomic(target, contents); !written) {
        return done(failf("保存文件失败: {}", written.error().text));
      }
      done(OrderedJson(*path));
    });
    return;
  }
  if (name == kMessageDialogCommand) {
    dialogs_.message(read_message(args), [done = std::move(done)] { done(OrderedJson(nullptr)); });
    return;
  }
  if (name == kConfirmDialogCommand) {
    dialogs_.confirm(read_message(args), [done = std::move(done)](bool ok) { done(OrderedJson(ok)); });
    return;
  }
  if (name == kDialogAnswerCommand || name == kDialogKeepAliveCommand) {
    const Json* id = member(args, "id");
    // Negative numbers are refused before the cast below, which would wrap -1 to the largest
    // 64-bit id. A wrong type gets the same "missing field" text as an absent id.
    if (!id || !id->is_number_integer() || id->get<std::int64_t>() < 0) {
      return done(failf("invalid args `id` for command `{}`: missing field `id`", name));
    }
    const auto which = static_cast<std::uint64_t>(id->get<std::int64_t>());
    if (name == kDialogKeepAliveCommand) {
      auto kept = dialogs_.keep_alive(which);
      return done(kept ? OrderedJson(nullptr) : lib::CommandAnswer(std::unexpected(kept.error())));
    }
    // An absent `answer` is passed on as JSON null, which `PageDialogs` takes as a cancel for open
    // and save and as false for confirm.
    const Json* given = member(args, "answer");
    // Two requests meet here: the one that opened the dialog is answered through the callback it
    // left with the provider, while `done` only tells the answering page whether its answer was
    // accepted.
    auto answered = dialogs_.answer(which, given ? *given : Json(nullptr));
    return done(answered ? OrderedJson(nullptr) : lib::CommandAnswer(std::unexpected(answered.error())));
  }
  if (name == kSetTitleCommand) {
    auto title = string_member(args, "title");
    if (!title) return done(fail("invalid args `title` for command `__km.window.set_title`: missing field `title`"));
    window_.set_title(*title);
    return done(OrderedJson(nullptr));
  }
  if (name == kMenuEventCommand) {
    auto id = string_member(args, "id");
    if (!id) return done(fail("invalid args `id` for command `__km.menu.event`: missing field `id`"));
    // The event goes to the command host, not to `window_`, which only labels and ticks menu
    // items.
    commands_.handle_menu_event(*id);
    return done(OrderedJson(nullptr));
  }
  if (name == kMenuItemCommand) {
    auto id = string_member(args, "id");
    auto label = string_member(args, "label");
    if (!id || !label) return done(fail("invalid args for command `__km.menu.set_item`: missing field `id` or `label`"));
    // Only `id` and `label` are required; an absent `menu` becomes "" and an absent `checked`
    // clears the mark.
    window_.set_menu_item(*id, *label, string_member(args, "menu").value_or(""),
                          bool_member(args, "checked").value_or(false));
    return done(OrderedJson(nullptr));
  }
  if (name == kPolicyViolationCommand) {
    // The log callback defaults to empty, and calling an empty `std::function` throws, hence the
    // test. The page gets null whether or not the report was logged.
    if (log_violation_) {
      // The sample quotes what the page held (a key, a token, a path): it is
      // masked like everything else of the page that reaches a log.
      log_violation_(fmt::format("page policy violation: {} blocked {} {}",
                                 page_log_text(text_or_empty(args, "directive")),
                                 page_log_text(text_or_empty(args, "blocked")),
                                 page_log_text(text_or_empty(args, "sample"))));
    }
    return done(OrderedJson(nullptr));
  }
  // Reached only by names with the reserved prefix, so a misspelt shell command ends here and is
  // not sent to the router.
  done(failf("未知的界面命令: {}", name));
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  // The args sit one level inside the message, so they may be as deep as a
  // browser host's body; a deeper message is read only for its id and name.
  auto parsed = parse_json(text, kMaxJsonDepth + 1);
  // An over-deep message is parsed again as an outline, which still gives the id needed to address
  // the refusal to the right request. Text that failed for another reason keeps its parse error.
  bool too_deep = false;
  if (!parsed && json_nesting_exceeds(text, kMaxJsonDepth + 1)) {
    parsed = parse_json_outline(text, 1);
    too_deep = true;
  }
  if (!parsed) return std::unexpected(parsed.error());
  // Looks at the raw text, since a parsed object can no longer show that a key came twice.
  // Over-deep messages skip this because their arguments are not run anyway.
  std::optional<RepeatedKey> repeated = too_deep ? std::nullopt : first_repeated_key(text);
  // A repeated id, command or args leaves the message ambiguous.
  if (repeated && (repeated->path.empty() || repeated->path.front() != "args")) return fail("页面消息格式错误");
  // Drops the leading "args" so the path is relative to the arguments, as `repeated_key_refusal`
  // expects. For {"args":{"a":1,"a":2}} the path ["args"] becomes empty and the key stays "a".
  if (repeated) repeated->path.erase(repeated->path.begin());
  Json& v = *parsed;
  const Json* id = member(v, "id");
  auto command = string_member(v, "command");
  if (!id || !id->is_number_integer() || !command) return fail("页面消息格式错误");
  BridgeMessage msg;
  msg.id = id->get<std::int64_t>();
  msg.command = *command;
  msg.args_too_deep = too_deep;
  msg.repeated_key = std::move(repeated);
  // Leaves `args` as the default {}; the caller must look at `args_too_deep` before running the
  // command.
  if (too_deep) return msg;
  if (auto args = v.find("args"); args != v.end() && !args->is_null()) msg.args = std::move(*args);
  return msg;
}

// An empty path means the repeated key is itself the argument. With path ["filter"] and key "x"
// the refusal names argument `filter` and duplicate field `x`; with an empty path and key "x" both
// are `x`.
std::string repeated_key_refusal(std::string_view command, const RepeatedKey& r) {
  const std::string& argument = r.path.empty() ? r.key : r.path.front();
  return args::invalid_args(command, argument, fmt::format("duplicate field `{}`", r.key));
}

std::string body_too_deep_text() { return "请求体 " + json_too_deep_text(); }

// Masking comes first so that it sees the text as the page sent it, with single backslashes in
// paths, and so that its length cut cannot split an escape sequence.
std::string page_log_text(std::string_view text) {
  return escape_log_text(telemetry::redact_telemetry_text(text, telemetry::kDetailStringLimit));
}

std::string escape_log_text(std::string_view text) {
  const std::string valid = text::to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<unsigned char>(valid[i]);
    std::uint32_t scalar = b;
    std::size_t len = 1;
    // U+0080 to U+00BF are encoded as C2 plus one byte. C2 85 gives 0x05 | 0x80 = 0x85, a C1
    // control; C2 A9 gives 0xA9, which is above 0x9F and stays as it is.
    if (b == 0xC2 && i + 1 < valid.size()) {
      scalar = static_cast<unsigned char>(valid[i + 1]) & 0x3F;
      scalar |= 0x80;
      len = 2;
    } else if (b == 0xE2 && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0x80) {
      scalar = 0x2000 | (static_cast<unsigned char>(valid[i + 2]) & 0x3F);
      len = 3;
    }
    // The upper range counts only for a decoded pair (`len == 2`). A lone byte from 0x80 to 0x9F
    // is the tail of some longer character, and escaping it would break that character.
    const bool control = scalar < 0x20 || scalar == 0x7F || (len == 2 && scalar <= 0x9F);
    const bool separator = len == 3 && (scalar == 0x2028 || scalar == 0x2029);
    if (b == '\\') {
      out += "\\\\";
    } else if (scalar == '\n') {
      out += "\\n";
    } else if (scalar == '\r') {
      out += "\\r";
    } else if (scalar == '\t') {
      out += "\\t";
    } else if (control || separator) {
      out += fmt::format("\\u{{{:x}}}", scalar);
      i += len - 1;
    } else {
      // Copies one byte even when `len` is 2 or 3; the following bytes are copied by the next
      // rounds.
      out += valid[i];
    }
  }
  return out;
}

std::string settle_script(std::int64_t id, const lib::CommandAnswer& answer) {
  // Guarded: a page that is still loading has no bridge yet.
  constexpr std::string_view kCall = "window.__km_host_settle__ && window.__km_host_settle__";
  if (answer) return fmt::format("{}({}, true, {});", kCall, id, dump_compact(*answer));
  // The error text goes through the JSON dump so that quotes and newlines in it cannot end the
  // script's string literal. Request 7 failing with "x" ends in `(7, false, "x");`.
  return fmt::format("{}({}, false, {});", kCall, id, dump_compact(Json(answer.error().text)));
}

std::string event_script(std::string_view name, const OrderedJson& payload) {
  return fmt::format("window.__km_host_event__ && window.__km_host_event__({}, {});",
                     dump_compact(Json(std::string(name))), dump_compact(payload));
}

OrderedJson drag_drop_payload(std::string_view type, const std::vector<std::string>& paths, double x, double y) {
  OrderedJson position = OrderedJson::object();
  position["x"] = x;
  position["y"] = y;
  OrderedJson out = OrderedJson::object();
  out["type"] = std::string(type);
  out["paths"] = paths;
  out["position"] = std::move(position);
  return out;
}

// Ids count up from 1 and are not reused, so an old id cannot remove a later subscriber.
std::uint64_t EventHub::subscribe(Listener listener) {
  std::lock_guard lock(mu_);
  const auto id = next_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

// An unknown id is ignored. An `emit` that has already copied its targets may still call this
// listener once after the removal.
void EventHub::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

// Copies the listeners under the lock and calls them after releasing it, so a listener may itself
// subscribe, unsubscribe or emit without deadlocking on `mu_`. They run in order of subscription.
void EventHub::emit(std::string_view name, const OrderedJson& payload) {
  std::vector<Listener> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, l] : listeners_) targets.push_back(l);
  }
  for (const auto& l : targets) l(name, payload);
}

}  // namespace km::shell
