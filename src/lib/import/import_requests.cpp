// The field tables of the import request records.
#include "lib/import/import_requests.h"

namespace km::args {

using namespace km::lib;

const RecordSpec<ImportPdfRequest>& RecordTraits<ImportPdfRequest>::spec() {
  // Built on the first call and kept for the program's life, so the returned reference stays
  // valid; the language makes that first construction thread-safe.
  static const RecordSpec<ImportPdfRequest> s("ImportPdfRequest", {
      field("case_id", &ImportPdfRequest::case_id),
      field("pdf_path", &ImportPdfRequest::pdf_path),
      field("pages", &ImportPdfRequest::pages),
      field("replace", &ImportPdfRequest::replace),
  });
  return s;
}

const RecordSpec<BatchImportItemInput>& RecordTraits<BatchImportItemInput>::spec() {
  using R = BatchImportItemInput;
  // The third argument marks the fields that array form may leave off, which is why those four
  // stand together at the end.
  static const RecordSpec<R> s("BatchImportItemInput", {
      field("item_id", &R::item_id),
      field("pdf_path", &R::pdf_path),
      field("pages", &R::pages),
      field("replace", &R::replace),
      field("submitting_party", &R::submitting_party, std::nullopt),
      field("party_reason", &R::party_reason, std::nullopt),
      field("material_role", &R::material_role, std::nullopt),
      field("pinned_folder_key", &R::pinned_folder_key, std::nullopt),
  });
  return s;
}

const RecordSpec<BatchImportRequest>& RecordTraits<BatchImportRequest>::spec() {
  // Entries of `items` are decoded by the BatchImportItemInput table above.
  static const RecordSpec<BatchImportRequest> s("BatchImportRequest", {
      field("case_id", &BatchImportRequest::case_id),
      field("items", &BatchImportRequest::items),
      field("resume", &BatchImportRequest::resume),
  });
  return s;
}

}  // namespace km::args

namespace km::lib {

BatchImportRequest to_batch(const ImportPdfRequest& req) {
  // The item id and the four inferred fields stay absent, so the batch names the item itself.
  BatchImportItemInput item;
  item.pdf_path = req.pdf_path;
  item.pages = req.pages;
  // Copied undecided: an absent replace stays absent here and becomes true only in batch_input.
  item.replace = req.replace;
  BatchImportRequest batch;
  batch.case_id = req.case_id;
  batch.items.push_back(std::move(item));
  batch.resume = true;
  return batch;
}

}  // namespace km::lib
