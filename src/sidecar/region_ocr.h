// The text inside a rectangle the lawyer framed on a page scan, read by the
// local OCR script of the scan engine: the page's image confined to the
// vault, the script run to its end, its one JSON answer read member by
// member. Nothing is written anywhere.
//
//   auto ctx = sidecar::region_ocr_context(st);   // one copy, taken at the start
//   auto r = sidecar::run_local_region_ocr(ctx, {.case_id = c, .page_id = p, .norm_rect = {0, 0, 1, 1}});
//   // r->text: what the script read; r->ok false with r->error when it could not
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"
#include "util/record/args.h"

namespace km::state {
class AppState;
}

namespace km::sidecar {

// What the script reports, as the front end receives it.
struct RegionOcrResult {
  bool ok = false;
  std::string engine = "none";
  std::string text;
  double mean_confidence = 0;
  std::uint64_t char_count = 0;
  std::optional<std::string> error;  // written as null when absent
};

// The region: its page, the rectangle as x1, y1, x2, y2 in fractions of the
// page as the reader shows it, and the rotation it is shown at.
struct RegionOcrQuery {
  std::string case_id;
  std::string page_id;
  std::array<double, 4> norm_rect{};
  std::int32_t rotation_deg = 0;
};

// The state the run reads, copied once when the command starts.
struct RegionOcrContext {
  std::filesystem::path vault_root;
  std::filesystem::path python_path;
  std::filesystem::path db_path;
  std::string local_ocr;  // the setting: "off", "auto", "rapidocr" or "apple_vision"
};

RegionOcrContext region_ocr_context(const state::AppState& state);

// The script under the vault root.
std::filesystem::path local_ocr_script(const std::filesystem::path& vault_root);

// The script's arguments: the crop as four numbers with five decimals
// joined by ","; the engine the setting names, "auto" for "off"; the
// direction "vertical_rl" only for exactly that, else "ltr".
std::string region_ocr_crop_text(const std::array<double, 4>& norm_rect);
std::string region_ocr_engine(std::string_view local_ocr);
std::string region_ocr_direction(std::string_view reading_direction);

// Returns the result built from the script's parsed answer: each member
// taken when it has its kind (a non-negative integer count, any number for
// the confidence), else its default; a value that is not an object gives
// the defaults throughout.
RegionOcrResult region_ocr_result_from(const Json& answer);

// Runs the script on the page's image for the region. Fails with
// "查询页面原件路径失败: {e}", the page image texts, "未找到本机离线 OCR 脚本: {path}",
// "调用本机离线 OCR 失败: {e}" or "解析本机 OCR 输出失败: {e} ({stderr})". A failure
// the script reports is a result with `ok` false, not a failure here.
[[nodiscard]] Result<RegionOcrResult> run_local_region_ocr(const RegionOcrContext& context,
                                                           const RegionOcrQuery& query);

}  // namespace km::sidecar

template <>
struct km::args::RecordTraits<km::sidecar::RegionOcrResult> {
  static const RecordSpec<km::sidecar::RegionOcrResult>& spec();
};
