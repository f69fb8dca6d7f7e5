// The field tables of the page request records.
#include "lib/documents/document_requests.h"

namespace km::args {

using namespace km::lib;

// The table is a function-local static: it is built on the first call, initialised once even when
// threads race, and the returned reference stays valid for later calls.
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
  // Only force carries a default here, so a request may leave it out; the other four fields have
  // none.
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
