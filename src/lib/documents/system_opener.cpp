// Opening an original: resolve, then start the opener on the canonical path.
#include "lib/documents/system_opener.h"

#include <utility>

#include "db/folders/case_folders.h"
#include "platform/desktop_open.h"
#include "util/text.h"

namespace km::lib {

namespace {

// Keeps only the program to start; database and vault come with each call, so one object can serve
// changing paths.
class SystemDocumentOpener final : public DocumentOpener {
 public:
  explicit SystemDocumentOpener(std::filesystem::path program) : program_(std::move(program)) {}

  Result<std::string> open_in_system_app(const std::filesystem::path& db_path,
                                         const std::filesystem::path& vault_root, const std::string& case_id,
                                         const std::string& doc_id) override {
    // The lookup comes first, so an unknown document fails with its own text and no program is
    // started.
    auto original = db::resolve_document_original(db_path, vault_root, case_id, doc_id);
    if (!original) return std::unexpected(original.error());
    if (auto r = platform::open_with_desktop(program_, original->path); !r) {
      return failf("无法调用系统应用打开文件: {}", r.error().text);
    }
    // Returned as valid UTF-8 because a file name may hold other bytes.
    return text::to_valid_utf8(original->path.string());
  }

 private:
  std::filesystem::path program_;
};

}  // namespace

// Returns the interface type, so callers do not depend on the class above.
std::shared_ptr<DocumentOpener> make_system_document_opener(std::filesystem::path program) {
  return std::make_shared<SystemDocumentOpener>(std::move(program));
}

}  // namespace km::lib
