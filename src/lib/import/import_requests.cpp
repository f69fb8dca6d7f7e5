// The field tables of the import and page request records.
#include "lib/import/import_requests.h"

namespace km::args {

using namespace km::lib;

const RecordSpec<ImportPdfRequest>& RecordTraits<ImportPdfRequest>::spec() {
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
  static const RecordSpec<BatchImportRequest> s("BatchImportRequest", {
      field("case_id", &BatchImportRequest::case_id),
      field("items", &BatchImportRequest::items),
      field("resume", &BatchImportRequest::resume),
  });
  return s;
}

const RecordSpec<RegionOcrRequest>& RecordTraits<RegionOcrRequest>::spec() {
  static const RecordSpec<RegionOcrRequest> s("RegionOcrRequest", {
      field("case_id", &RegionOcrRequest::case_id),
      field("page_id", &RegionOcrRequest::page_id),
      field("norm_rect", &RegionOcrRequest::norm_rect),
      field("rotation_deg", &RegionOcrRequest::rotation_deg, std::int32_t{0}),
  });
  return s;
}

const RecordSpec<TranslatePageRequest>& RecordTraits<TranslatePageRequest>::spec() {
  static const RecordSpec<TranslatePageRequest> s("TranslatePageRequest", {
      field("case_id", &TranslatePageRequest::case_id),
      field("doc_id", &TranslatePageRequest::doc_id),
      field("page_no", &TranslatePageRequest::page_no),
      field("target_lang", &TranslatePageRequest::target_lang),
      field("force", &TranslatePageRequest::force, false),
  });
  return s;
}

}  // namespace km::args

namespace km::lib {

BatchImportRequest to_batch(const ImportPdfRequest& req) {
  BatchImportItemInput item;
  item.pdf_path = req.pdf_path;
  item.pages = req.pages;
  item.replace = req.replace;
  BatchImportRequest batch;
  batch.case_id = req.case_id;
  batch.items.push_back(std::move(item));
  batch.resume = true;
  return batch;
}

}  // namespace km::lib
