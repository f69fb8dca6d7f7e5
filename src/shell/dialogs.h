// The native dialogs the page may ask for (open, save, folder, message,
// OK/Cancel), as one interface: the window host shows GTK dialogs, the
// browser host has the page show them as in-page panels (page_dialogs.h),
// and tests answer from a scripted queue.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace km::shell {

struct FileFilter {
  std::string name;
  // Extensions without the dot ("pdf").
  std::vector<std::string> extensions;
};

struct OpenDialogRequest {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
  // "case_folder" when the folder will become a case's own folder: a dialog
  // that can tell marks the folders the case-folder rules refuse. The GTK
  // dialog cannot and leaves the refusal to the command.
  std::string purpose;
};

struct SaveDialogRequest {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
};

// Message kinds the page may name; anything else shows as "info".
struct MessageRequest {
  std::string message;
  std::string title;
  std::string kind = "info";
};

// Each call answers through its callback exactly once, on the thread that
// runs the provider (the window's main thread, or at once).
class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // The chosen paths (one unless `multiple`), or nullopt when cancelled.
  virtual void open(const OpenDialogRequest& req, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // The chosen path, or nullopt when cancelled.
  virtual void save(const SaveDialogRequest& req, std::function<void(std::optional<std::string>)> done) = 0;
  // Called when the box is closed.
  virtual void message(const MessageRequest& req, std::function<void()> done) = 0;
  // True when OK was chosen.
  virtual void confirm(const MessageRequest& req, std::function<void(bool)> done) = 0;

  // For providers whose dialogs the page itself shows: hands the page's
  // answer to dialog `id`, or renews its lease while the page shows it. The
  // others fail with "此窗口的对话框不由页面回答".
  [[nodiscard]] virtual Result<void> answer(std::uint64_t id, const Json& answer);
  [[nodiscard]] virtual Result<void> keep_alive(std::uint64_t id);
};

// Answers from queues filled by tests; an empty queue answers "cancelled"
// (no path, not confirmed). Records every request it was given.
class ScriptedDialogs final : public DialogProvider {
 public:
  void push_open(std::optional<std::vector<std::string>> answer);
  void push_save(std::optional<std::string> answer);
  void push_confirm(bool answer);

  void open(const OpenDialogRequest& req, std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void save(const SaveDialogRequest& req, std::function<void(std::optional<std::string>)> done) override;
  void message(const MessageRequest& req, std::function<void()> done) override;
  void confirm(const MessageRequest& req, std::function<void(bool)> done) override;

  // Returns the titles or messages of the requests so far, in order.
  std::vector<std::string> seen() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::optional<std::vector<std::string>>> opens_;
  std::deque<std::optional<std::string>> saves_;
  std::deque<bool> confirms_;
  std::vector<std::string> seen_;
};

}  // namespace km::shell
