// Engine line rules: the members read, the tally, the progress texts.
#include "sidecar/import/engine_events.h"

#include <fmt/format.h>

#include <limits>

#include "state/job_events.h"
#include "util/json.h"
#include "util/text.h"

namespace km::sidecar {

namespace {

// A non-negative integer member; any other JSON type (text, negative,
// fractional, null) or a missing member reads as absent.
std::optional<std::uint64_t> read_count(const Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A parsed JSON literal without a minus sign is already held as unsigned, so a parsed number
  // reaching this branch is negative: -3 falls through to absent, while 2.0 is a float and matches
  // neither test.
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::string> read_text(const Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON `true` counts; 1, "true" and a missing member all read as false.
bool read_flag(const Json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_boolean() && it->get<bool>();
}

// Expects a tally that already holds this line's own numbers, since the total shown comes from
// there and not from the line. A missing page or total shows as 0.
std::string make_message(const std::string& kind, const Json& line, std::optional<std::uint64_t> page,
                         std::optional<std::uint64_t> elapsed, const EngineEventTally& tally) {
  const std::uint64_t shown_page = page.value_or(0);
  const std::uint64_t shown_total = tally.last_total.value_or(0);
  if (kind == "page_started") return fmt::format("正在解析第 {} / {} 页…", shown_page, shown_total);
  if (kind == "page_done") {
    std::string m = fmt::format("第 {} / {} 页完成", shown_page, shown_total);
    // Milliseconds to seconds with one decimal: 12340 shows as "12.3s". Without a usable
    // `elapsed_ms` the suffix is left out, not shown as zero.
    if (elapsed) m += fmt::format(" ({:.1f}s)", static_cast<double>(*elapsed) / 1000.0);
    if (read_flag(line, "moderation_fallback")) m += " · 本机截图OCR保底";
    return m;
  }
  if (kind == "page_retry") {
    return fmt::format("第 {} 页触发重试：{}", shown_page, read_text(line, "reason").value_or(""));
  }
  if (kind == "render_done") return fmt::format("PDF 渲染完成，共 {} 页", shown_total);
  if (kind == "local_ocr_done") {
    return fmt::format("本机离线高精度字形预识别完成（{} 页）", read_count(line, "pages_processed").value_or(0));
  }
  if (kind == "qa_completed") return fmt::format("质检完成：{}", read_text(line, "status").value_or("done"));
  if (kind == "error") {
    return fmt::format("错误 [{}]：{}", read_text(line, "code").value_or("ERR"),
                       read_text(line, "message").value_or(""));
  }
  if (kind == "job_aborted_recoverable") return read_text(line, "message").value_or("已保护断点缓存并暂停");
  if (kind == "page_moderation_ocr_fallback") {
    return fmt::format("🛡️ 第 {} 页触发云端内容风控，已自动切换 300 DPI 页面截图本机离线 OCR（识别 {} 字）",
                       shown_page, read_count(line, "chars").value_or(0));
  }
  // Kinds without a text of their own end here, including the "info" given to a line that has no
  // `event`.
  return fmt::format("事件: {}", kind);
}

}  // namespace

std::optional<EngineLineReport> read_engine_line(std::string_view raw, EngineEventTally& tally) {
  // Engines print UTF-8; a stray byte must not cost the whole line.
  std::string repaired;
  // A view into either `raw` or `repaired`; `repaired` is declared outside the branch so that the
  // view stays valid through the parse.
  std::string_view line = raw;
  if (!text::is_valid_utf8(raw)) {
    repaired = text::to_valid_utf8(raw);
    line = repaired;
  }
  line = text::trim(line);
  if (line.empty()) return std::nullopt;
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;

  std::string kind = read_text(j, "event").value_or("info");
  const auto page = read_count(j, "page");
  const auto elapsed = read_count(j, "elapsed_ms");
  // `total` wins whenever it is there, even unusable; only its absence lets
  // `total_pages` speak.
  const auto total = j.contains("total") ? read_count(j, "total") : read_count(j, "total_pages");
  // Kept from line to line: after a line with total 12, a "page_done" for page 3 without a total
  // still reads 3 / 12.
  if (total) tally.last_total = total;
  if (const auto tokens = read_count(j, "total_tokens")) {
    // Each line's tokens are added to the sum, which stops at the maximum instead of wrapping:
    // with room for 5, a line of 9 adds 5.
    const auto room = std::numeric_limits<std::uint64_t>::max() - tally.total_tokens;
    tally.total_tokens += std::min(*tokens, room);
  }
  // The counter stops at its maximum; wrapping to 0 would make import_one_file's closing message
  // report no fallback pages.
  if (kind == "page_moderation_ocr_fallback" && tally.moderation_ocr_pages < std::numeric_limits<std::uint32_t>::max()) {
    ++tally.moderation_ocr_pages;
  }
  if (kind == "error" || kind == "job_aborted_recoverable") {
    // As with `total`, a present but non-text `error_category` hides `code`, and the earlier
    // category then stays. classify_engine_end falls back on this value when the exit code is not
    // one it knows.
    auto category = j.contains("error_category") ? read_text(j, "error_category") : read_text(j, "code");
    if (category) tally.last_error_category = std::move(category);
  }

  EngineLineReport report;
  // Built after the tally updates, so the text shows this line's total, and before `kind` is moved
  // away below.
  report.message = make_message(kind, j, page, elapsed, tally);
  report.event = std::move(kind);
  report.page = page;
  report.total = tally.last_total;
  report.elapsed_ms = elapsed;
  report.total_tokens = tally.total_tokens;
  return report;
}

void handle_engine_event(const state::AppState& state, std::string_view line, EngineEventTally& tally,
                         const state::ImportProgressContext& context) {
  // The tally is the caller's and outlives the line: import_one_file passes the same one for the
  // whole engine run, then reads it for its later events and the item's outcome.
  auto report = read_engine_line(line, tally);
  if (!report) return;
  state::emit_import_progress(state, context,
                              {.stage = "transcribing",
                               .event = report->event,
                               .page = report->page,
                               .total = report->total,
                               .elapsed_ms = report->elapsed_ms,
                               .total_tokens = report->total_tokens,
                               .message = report->message});
}

}  // namespace km::sidecar
