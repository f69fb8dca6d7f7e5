// The region OCR job.
#include "sidecar/region_ocr.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "db/documents/pages.h"
#include "db/documents/vault_images.h"
#include "sidecar/import/import_file.h"
#include "platform/process.h"
#include "state/app_state.h"
#include "util/text.h"

namespace km::sidecar {

namespace fs = std::filesystem;

// Reads the text in one framed rectangle of a page by running a Python script as a child process
// and turning its JSON output into a result record. run_local_region_ocr drives the work: it looks
// up the page's image in the database, resolves its path, builds the arguments with the small
// helpers and hands the parsed answer to region_ocr_result_from. The context is a copy, so the run
// takes no AppState lock. Until an answer has been parsed, a failure ends the run with an error;
// from then on the record itself carries the outcome.
RegionOcrContext region_ocr_context(const state::AppState& state) {
  return RegionOcrContext{.vault_root = state.vault_root,
                          .python_path = state.python_path,
                          .db_path = state::get_db_path(state),
                          .local_ocr = state::get_settings_snapshot(state).local_ocr};
}

fs::path local_ocr_script(const fs::path& vault_root) {
  return vault_root / "engines" / "vlm-scan-transcription" / "scripts" / "local_ocr.py";
}

// fmt ignores the locale here, so the decimal sign is a point and cannot clash with the separating
// commas: {0, 0.25, 1, 0.333333} gives "0.00000,0.25000,1.00000,0.33333".
std::string region_ocr_crop_text(const std::array<double, 4>& r) {
  return fmt::format("{:.5f},{:.5f},{:.5f},{:.5f}", r[0], r[1], r[2], r[3]);
}

std::string region_ocr_engine(std::string_view local_ocr) {
  // "off" turns the local engine off for the import only: a region the
  // lawyer frames by hand is still read locally.
  return local_ocr == "off" ? std::string("auto") : std::string(local_ocr);
}

// Both branches return a constant, so a direction stored in the database is compared but never
// passed on to the command line itself.
std::string region_ocr_direction(std::string_view reading_direction) {
  return std::string(reading_direction == db::kReadingVerticalRl ? db::kReadingVerticalRl : db::kReadingLtr);
}

RegionOcrResult region_ocr_result_from(const Json& answer) {
  RegionOcrResult r;
  if (!answer.is_object()) return r;
  auto member = [&](const char* key) -> const Json* {
    auto it = answer.find(key);
    return it == answer.end() ? nullptr : &*it;
  };
  if (const Json* v = member("ok"); v && v->is_boolean()) r.ok = v->get<bool>();
  if (const Json* v = member("engine"); v && v->is_string()) r.engine = v->get<std::string>();
  if (const Json* v = member("text"); v && v->is_string()) r.text = v->get<std::string>();
  if (const Json* v = member("mean_confidence"); v && v->is_number()) r.mean_confidence = v->get<double>();
  if (const Json* v = member("char_count"); v) {
    // The unsigned test comes first so that counts above the signed 64-bit range are read whole.
    // The signed branch then takes only values of zero or more: -3 leaves the count at 0, and so
    // does 12.0, which is a floating-point number.
    if (v->is_number_unsigned()) {
      r.char_count = v->get<std::uint64_t>();
    } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      r.char_count = static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
  }
  if (const Json* v = member("error"); v && v->is_string()) r.error = v->get<std::string>();
  return r;
}

Result<RegionOcrResult> run_local_region_ocr(const RegionOcrContext& context, const RegionOcrQuery& query) {
  auto info = db::get_page_image_info(context.db_path, query.case_id, query.page_id);
  if (!info) return std::unexpected(info.error());
  const auto& [image_rel_path, reading_direction] = *info;

  auto image = db::resolve_vault_image_path(context.vault_root, image_rel_path,
                                            runs_root(context.db_path, context.vault_root));
  if (!image) return std::unexpected(image.error());

  const fs::path script = local_ocr_script(context.vault_root);
  struct stat st {};
  // Checked before the start because Python would otherwise print nothing on standard output, and
  // the caller would get a parse error instead of the missing path.
  if (::stat(script.c_str(), &st) != 0) return failf("未找到本机离线 OCR 脚本: {}", script.string());

  platform::Command cmd = platform::build_sidecar_command(context.python_path);
  // The script path stands first because Python runs its first plain argument and hands everything
  // after it to that script.
  cmd.args = {script.string(),
              "--image",
              image->string(),
              "--crop",
              region_ocr_crop_text(query.norm_rect),
              "--rotation",
              std::to_string(query.rotation_deg),
              "--direction",
              region_ocr_direction(reading_direction),
              "--engine",
              region_ocr_engine(context.local_ocr)};
  cmd.working_dir = context.vault_root;
  // A child that reads standard input gets end-of-file at once instead of waiting for input that
  // never comes.
  cmd.stdin_mode = platform::Stdio::kNull;
  // The script bounds its own engine run and answers a failure in its
  // JSON, so the exit code says nothing the answer does not.
  auto ran = platform::run(std::move(cmd));
  if (!ran) return failf("调用本机离线 OCR 失败: {}", ran.error().text);

  // The JSON parser refuses invalid UTF-8, so the output is repaired first; one bad byte then does
  // not cost the whole answer.
  const std::string out = text::to_valid_utf8(ran->stdout_text);
  auto answer = parse_json(text::trim(out));
  if (!answer) {
    // Standard error goes into the message because Python writes its tracebacks there. A script
    // that dies before printing leaves empty output, which is not valid JSON and so ends up here.
    return failf("解析本机 OCR 输出失败: {} ({})", answer.error().text, text::to_valid_utf8(ran->stderr_text));
  }
  return region_ocr_result_from(*answer);
}

}  // namespace km::sidecar

namespace km::args {

using km::sidecar::RegionOcrResult;

const RecordSpec<RegionOcrResult>& RecordTraits<RegionOcrResult>::spec() {
  static const RecordSpec<RegionOcrResult> s("RegionOcrResult", {
      field("ok", &RegionOcrResult::ok),
      field("engine", &RegionOcrResult::engine),
      field("text", &RegionOcrResult::text),
      field("mean_confidence", &RegionOcrResult::mean_confidence),
      field("char_count", &RegionOcrResult::char_count),
      field("error", &RegionOcrResult::error),
  });
  return s;
}

}  // namespace km::args
