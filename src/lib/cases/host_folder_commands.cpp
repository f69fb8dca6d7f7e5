// Body of the host folder listing: the platform's listing of one folder,
// with the case-folder rules marking the folders a case may not bind.
#include "lib/cases/host_folder_commands.h"

#include <cstdlib>
#include <tuple>

#include "db/cases/case_dirs.h"
#include "db/cases/folder_rules.h"
#include "platform/folder_listing.h"
#include "state/app_state.h"
#include "util/text.h"

namespace km::lib::commands {

namespace {

namespace fs = std::filesystem;

// The folder a dialog starts in: HOME, else the root.
fs::path home_folder() {
  const char* home = std::getenv("HOME");
  // An unset, empty or relative HOME falls through to the root, so the result is absolute in every
  // case. That matters because the listing refuses a relative folder.
  if (home && *home && fs::path(home).is_absolute()) return fs::path(home);
  return fs::path("/");
}

// The switch has no default branch, so a compiler that warns about unhandled enumerators can point
// here when a kind is added. The return after it covers a value outside the enumeration.
const char* kind_text(platform::EntryKind k) {
  switch (k) {
    case platform::EntryKind::folder: return "folder";
    case platform::EntryKind::file: return "file";
    case platform::EntryKind::other: return "other";
  }
  return "other";
}

}  // namespace

// Each argument is optional and gets its default here, so a call without arguments lists the home
// folder: folders only, hidden ones left out, the first 200 entries. The platform does the reading
// and paging; this function adds whether each row may be chosen and why not.
CommandAnswer list_host_folder(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::optional<std::string>, std::optional<bool>, std::optional<bool>,
                     std::optional<std::vector<std::string>>, std::optional<std::string>, std::optional<std::uint32_t>,
                     std::optional<std::uint32_t>, std::optional<bool>>(
      "path", "showHidden", "includeFiles", "extensions", "prefix", "offset", "limit", "caseFolderRules");
  if (!a) return std::unexpected(a.error());
  auto& [path, show_hidden, include_files, extensions, prefix, offset, limit, case_rules] = *a;
  const fs::path home = home_folder();
  platform::ListRequest req;
  // A given path is passed on as it stands. A relative one is not resolved against the home folder
  // but left for the listing to refuse.
  req.folder = path && !path->empty() ? fs::path(*path) : home;
  req.show_hidden = show_hidden.value_or(false);
  req.include_files = include_files.value_or(false);
  for (const auto& e : extensions.value_or(std::vector<std::string>{})) {
    // Brings an extension to bare lower case: ".PDF" loses its dot and becomes "pdf". Only A to Z
    // are changed, so the bytes of a UTF-8 extension stay intact whatever the locale.
    std::string ext = e;
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // "*" and a lone "." add nothing. A filter made only of these leaves the list as empty as when
    // no extensions were given.
    if (!ext.empty() && ext != "*") req.extensions.push_back(std::move(ext));
  }
  req.prefix = prefix.value_or("");
  req.offset = offset.value_or(0);
  req.limit = limit.value_or(200);
  auto page = platform::list_folder(req);
  if (!page) return std::unexpected(page.error());

  const bool rules = case_rules.value_or(false);
  const fs::path vault_root = (*st)->vault_root;
  OrderedJson entries = OrderedJson::array();
  for (const auto& e : page->entries) {
    OrderedJson row = OrderedJson::object();
    row["name"] = e.name;
    row["path"] = e.path.empty() ? OrderedJson(nullptr) : OrderedJson(e.path);
    row["kind"] = kind_text(e.kind);
    row["link"] = e.link;
    row["hidden"] = e.hidden;
    row["size"] = e.size;
    row["modified"] = e.modified;
    // A name that is not UTF-8 cannot travel to the command that would use
    // it without being changed, so it is shown but cannot be chosen.
    std::optional<std::string> refusal;
    // The name is tested before the case rules, so a folder that breaks both gets the text about
    // renaming and its path is not put to the rules.
    if (!e.valid_name) {
      refusal = "名称不是有效的 UTF-8 文本，无法选择；请先在文件管理器中重命名";
    } else if (rules && e.kind == platform::EntryKind::folder && db::is_forbidden_project_folder(e.path, vault_root)) {
      refusal = db::kForbiddenProjectFolderText;
    }
    // An entry of kind "other" cannot be chosen even though its refusal stays null, so a caller
    // must read this field and not infer it from a missing refusal.
    row["choosable"] = !refusal.has_value() && e.kind != platform::EntryKind::other;
    row["refusal"] = refusal ? OrderedJson(*refusal) : OrderedJson(nullptr);
    entries.push_back(std::move(row));
  }
  OrderedJson out = OrderedJson::object();
  out["folder"] = page->folder;
  out["parent"] = page->parent ? OrderedJson(*page->parent) : OrderedJson(nullptr);
  // HOME may hold arbitrary bytes, so it is made valid UTF-8 before it goes into the JSON answer.
  out["home"] = text::to_valid_utf8(home.string());
  out["total"] = page->total;
  out["offset"] = page->offset;
  // The folder itself may be refused too (the dialog's "choose this folder").
  std::optional<std::string> here;
  if (rules && db::is_forbidden_project_folder(page->folder, vault_root)) here = db::kForbiddenProjectFolderText;
  out["folderRefusal"] = here ? OrderedJson(*here) : OrderedJson(nullptr);
  out["entries"] = std::move(entries);
  return out;
}

// The parent and the new name travel separately, so the platform can check the name as a single
// component. The answer carries the path the platform reports, not one joined here.
CommandAnswer make_host_folder(const Call& call) {
  auto st = call.state();
  if (!st) return std::unexpected(st.error());
  auto a = call.args<std::string, std::string>("path", "name");
  if (!a) return std::unexpected(a.error());
  auto& [path, name] = *a;
  auto made = platform::make_folder(fs::path(path), name);
  if (!made) return std::unexpected(made.error());
  OrderedJson out = OrderedJson::object();
  out["path"] = *made;
  return out;
}

}  // namespace km::lib::commands
