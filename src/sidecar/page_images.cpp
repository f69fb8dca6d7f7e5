// Drawing a page image on its first view, then reading it as the reader's
// data URL. Only a page row's own image path in the case's run folder is
// ever written, and only from the document's original found inside the
// folders the program may open. One kept drawing process serves the views.
#include "sidecar/page_images.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "db/core/file_digest.h"
#include "db/documents/pages.h"
#include "db/documents/vault_images.h"
#include "db/folders/case_folders.h"
#include "sidecar/core_cli.h"
#include "sidecar/import/import_file.h"
#include "platform/process.h"
#include "state/app_state.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace km::sidecar {

namespace fs = std::filesystem;

namespace {

// The folder of page images in a run folder; the engines write there.
constexpr std::string_view kPagesFolderName = "_pages";

constexpr JobTexts kRenderTexts{.start = "渲染页面图像失败: {}",
                                .failure = "渲染页面图像失败",
                                .parse = "渲染页面图像失败: {} ({})",
                                .rule = FailureRule::kChildErrorText};

// The absolute path `rel` names, as the image reader joins it ("\\" a
// separator too, as in a path written on Windows).
fs::path joined_image_path(const fs::path& vault_root, std::string_view rel) {
  std::string text(rel);
  std::ranges::replace(text, '\\', '/');
  const fs::path p{text};
  return p.is_absolute() ? p : vault_root / p;
}

// Whether nothing at all (not even a dangling link) is at `path`.
bool nothing_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// Returns N of an engine's page image name "page-NNNN.png" (at least four
// digits), or none for any other name.
std::optional<std::int64_t> source_page_number(const std::string& name) {
  constexpr std::string_view prefix = "page-";
  constexpr std::string_view suffix = ".png";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  const std::string_view digits = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.size() < 4 || digits.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1) return std::nullopt;
  return n;
}

// A page not answered within this long is given up (a pathological page
// must not hold every later view); the drawing process is then killed.
constexpr int kDrawTimeoutMs = 30'000;

// One `core.cli render-page --serve` process kept for the views of this
// program: a first view then pays no interpreter start and no MuPDF import,
// and the next pages of the same original not its opening again. Requests
// take turns; the process is started again after it ended (it ends by
// itself when idle) or when the interpreter, the scripts or the database
// changed.
class WarmDrawer {
 public:
  // Draws as `request` (one JSON line) asks: success, the process's failure
  // text, or none when no process could answer (the caller draws in a child
  // of its own then).
  std::optional<Result<void>> draw(const state::AppState& st, const std::string& request) {
    std::lock_guard lock(mu_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!running(st) && !start(st)) return std::nullopt;
      if (!in_.write_all(request)) {
        stop();
        continue;
      }
      pollfd ready{.fd = out_fd_, .events = POLLIN, .revents = 0};
      int polled = 0;
      do {
        polled = ::poll(&ready, 1, kDrawTimeoutMs);
      } while (polled < 0 && errno == EINTR);
      if (polled <= 0) {
        stop();
        return fail("渲染页面图像失败: 页面渲染超时");
      }
      auto line = reader_->next_line();
      if (!line || !*line) {
        stop();
        continue;
      }
      auto answer = parse_json(**line);
      if (!answer || !answer->is_object()) {
        stop();
        return std::nullopt;
      }
      if (auto error = answer->find("error"); error != answer->end() && error->is_string()) {
        return failf("渲染页面图像失败: {}", error->get<std::string>());
      }
      return Result<void>{};
    }
    return std::nullopt;
  }

 private:
  // What the process was started for: a change of any of these starts a new one.
  static std::string key_of(const state::AppState& st) {
    std::error_code ec;
    const auto script = st.vault_root / "core" / "page_render.py";
    const auto changed = fs::last_write_time(script, ec);
    return st.python_path.string() + '\n' + st.vault_root.string() + '\n' + state::get_db_path(st).string() +
           '\n' + (ec ? std::string() : std::to_string(changed.time_since_epoch().count()));
  }

  bool running(const state::AppState& st) {
    if (!child_) return false;
    auto ended = child_->try_wait();
    if (!ended || *ended || key_ != key_of(st)) {
      stop();
      return false;
    }
    return true;
  }

  bool start(const state::AppState& st) {
    platform::Command cmd = core_cli_command(st, "render-page", {"--serve"}, VaultRootOption::kOmit);
    cmd.stdin_mode = platform::Stdio::kPipe;
    cmd.stdout_mode = platform::Stdio::kPipe;
    cmd.stderr_mode = platform::Stdio::kNull;
    auto child = platform::spawn(cmd);
    if (!child) return false;
    child_ = std::move(*child);
    in_ = child_->take_stdin();
    platform::OutputPipe out = child_->take_stdout();
    out_fd_ = out.fd();
    reader_.emplace(std::move(out), kMaxAnswerBytes);
    key_ = key_of(st);
    return true;
  }

  // Ends the process: its input closed, then killed so a hung one goes too.
  void stop() {
    in_.close();
    reader_.reset();
    if (child_) {
      child_->kill();
      (void)child_->wait();
    }
    child_.reset();
    out_fd_ = -1;
  }

  static constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
  std::mutex mu_;
  std::unique_ptr<platform::Child> child_;
  platform::StdinPipe in_;
  std::optional<platform::LineReader> reader_;
  int out_fd_ = -1;
  std::string key_;
};

// Never destroyed: at the program's end the process sees its input close and
// ends by itself.
WarmDrawer& warm_drawer() {
  static auto* drawer = new WarmDrawer;
  return *drawer;
}

Result<void> draw_missing_image(const state::AppState& st, std::string_view rel, const db::PageImageOwner& owner) {
  const fs::path db_path = state::get_db_path(st);
  const fs::path target = joined_image_path(st.vault_root, rel);
  // The target's folder must be a "_pages" folder that lies, links resolved,
  // in this case's own run folders: a stored path never steers a write
  // anywhere else.
  std::error_code folder_ec;
  std::error_code runs_ec;
  const fs::path folder = fs::canonical(target.parent_path(), folder_ec);
  const fs::path case_runs = fs::canonical(runs_root(db_path, st.vault_root) / owner.case_id, runs_ec);
  if (folder_ec || runs_ec || owner.case_id.empty() || folder.filename() != kPagesFolderName ||
      !files::path_within(folder, case_runs) || target.extension() != ".png") {
    return fail("页面图像不在本案运行目录中");
  }
  // The engine names each image by the page's number in the source file,
  // which stays right however the file's pages are later cut into documents.
  const auto number = source_page_number(target.filename().string());
  if (!number) return fail("页面图像不在本案运行目录中");
  auto original = db::resolve_document_original(db_path, st.vault_root, owner.case_id, owner.doc_id);
  if (!original) return std::unexpected(original.error());
  if (original->ext != "pdf") return failf("原件不是 PDF，无法渲染页面: {}", original->file_name);
  // The original must still hold the content that was imported (a changed
  // file would draw another page). Its digest is the process's memo: read
  // once, and again only when the file's size or modification time changed,
  // so the views of a long document do not each read the whole file.
  if (!owner.file_hash.empty()) {
    const auto digest = db::file_sha256_hex(original->path);
    if (!digest) return failf("渲染页面图像失败: 无法读取原件: {}", original->path.string());
    if (*digest != text::ascii_lower(text::trim_copy(owner.file_hash))) {
      return failf("渲染页面图像失败: 原件已在导入后改变，无法渲染第 {} 页: {}", *number, original->file_name);
    }
  }
  const fs::path out = folder / target.filename();
  const std::string request = dump_compact(Json{{"source", original->path.string()},
                                                {"page", *number},
                                                {"out", out.string()},
                                                {"dpi", kDisplayDpi}}) +
                              "\n";
  if (auto warm = warm_drawer().draw(st, request)) return *warm;
  // No drawing process could be kept: one child draws this page.
  const std::vector<std::string> options{"--source", original->path.string(), "--page", std::to_string(*number),
                                         "--out", out.string(), "--dpi", std::to_string(kDisplayDpi)};
  auto drawn = run_core_cli_json(core_cli_command(st, "render-page", options, VaultRootOption::kOmit), kRenderTexts);
  if (!drawn) return std::unexpected(drawn.error());
  return {};
}

}  // namespace

Result<std::string> page_image_data_url_drawn(const state::AppState& st, std::string_view rel) {
  const fs::path db_path = state::get_db_path(st);
  const auto runs = runs_root(db_path, st.vault_root);
  if (!rel.empty() && nothing_at(joined_image_path(st.vault_root, rel))) {
    auto owner = db::find_page_by_image_path(db_path, rel);
    if (!owner) return std::unexpected(owner.error());
    if (*owner) {
      auto drawn = draw_missing_image(st, rel, **owner);
      if (!drawn) return std::unexpected(drawn.error());
    }
  }
  // The drawn image is read through the same confinement as any other.
  return db::page_image_data_url(st.vault_root, rel, runs);
}

}  // namespace km::sidecar
