// Request records of the document commands that work on single pages: OCR of
// a page region and page translation. Decoding checks presence and JSON kinds
// only; the consumers trim, look up and apply the absent-value rules noted on
// each field.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "util/record/args.h"

namespace km::lib {

// `req` of `ocr_cropped_page_region`.
struct RegionOcrRequest {
  std::string case_id;
  std::string page_id;
  std::array<double, 4> norm_rect{};  // x1, y1, x2, y2 as fractions of the shown page
  std::int32_t rotation_deg = 0;      // default 0
};

// `req` of `translate_document_page`.
struct TranslatePageRequest {
  std::string case_id;
  std::string doc_id;
  std::int64_t page_no = 0;  // the page's seq_page_num
  std::string target_lang;   // trimmed and lower-cased by the consumer
  bool force = false;        // default false; null refused
};

}  // namespace km::lib

template <>
struct km::args::RecordTraits<km::lib::RegionOcrRequest> {
  static const RecordSpec<km::lib::RegionOcrRequest>& spec();
};
template <>
struct km::args::RecordTraits<km::lib::TranslatePageRequest> {
  static const RecordSpec<km::lib::TranslatePageRequest>& spec();
};
