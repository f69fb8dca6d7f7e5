// The engines' event stream as the back end reads it: one JSON object per
// line of standard output, turned into the tally the import keeps and the
// Chinese progress text of one "import-progress" event. Its own file so the
// line rules can be tested and measured without a child process.
//
//   EngineEventTally tally;
//   if (auto report = sidecar::read_engine_line(line, tally)) emit(*report);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace km::state {
class AppState;
struct ImportProgressContext;
}  // namespace km::state

namespace km::sidecar {

// What the import keeps from one engine run's lines.
struct EngineEventTally {
  std::optional<std::uint64_t> last_total;         // latest usable `total` (or `total_pages`)
  std::uint64_t total_tokens = 0;                  // sum of every usable `total_tokens`
  std::uint32_t moderation_ocr_pages = 0;          // "page_moderation_ocr_fallback" lines
  std::optional<std::string> last_error_category;  // of the latest "error" / "job_aborted_recoverable"
};

// One line's "import-progress" values (stage "transcribing").
struct EngineLineReport {
  std::string event;                       // the line's kind as received ("info" when none)
  std::optional<std::uint64_t> page;       // the line's own `page`
  std::optional<std::uint64_t> total;      // the tally's last total
  std::optional<std::uint64_t> elapsed_ms; // the line's own `elapsed_ms`
  std::uint64_t total_tokens = 0;          // the tally's sum so far
  std::string message;
};

// Reads one output line: bytes that are not UTF-8 are replaced first, then a
// blank line, a line that is not JSON and a JSON value that is not an object
// give none and leave the tally alone; otherwise the tally is updated and
// the line's report returned. Members of the wrong type count as absent.
std::optional<EngineLineReport> read_engine_line(std::string_view line, EngineEventTally& tally);

// Reads the line and emits its report as "import-progress" for the item in
// `context`, stage "transcribing". Malformed lines emit nothing.
void handle_engine_event(const state::AppState& state, std::string_view line, EngineEventTally& tally,
                         const state::ImportProgressContext& context);

}  // namespace km::sidecar
