// The deliverable jobs and the case graph job.
#include "sidecar/deliverable_jobs.h"

#include <algorithm>
#include <fmt/format.h>
#include <system_error>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "db/review/deliverables.h"
#include "state/app_state.h"
#include "state/compute_routing.h"
#include "state/settings.h"

namespace km::sidecar {

namespace fs = std::filesystem;

namespace {

// Builds the config document and argument list for each deliverable subcommand, hands both to
// run_deliverable_job, and works out where an exported Word file goes. The outline, draft and
// revise jobs share one path: the case's security level selects the compute route, and route,
// lawyer profile and job parameters form the config. The two exports need neither level nor route
// and send the profile with, at most, the text to render. Every job passes through run_job, which
// screens its arguments. markdown_export_path starts nothing; it only yields a path that can serve
// as the Markdown export's output.
constexpr std::string_view kNulArgument = "参数含有 NUL 字符";
constexpr std::string_view kFallbackStem = "法律文书";
// The highest number free_deliverable_path tries, which bounds its probing of the disk to 999
// names.
constexpr int kLastCounter = 999;

Json lawyer_profile_of(const state::AppState& state) {
  return to_free(state::lawyer_profile_json(state::get_settings_snapshot(state).lawyer_profile));
}

// The operating system cuts an argument at U+0000, so a job asked for one
// case or file would run on another: such a job is refused before any child.
Result<Json> run_job(const state::AppState& state, std::string_view subcommand, const std::vector<std::string>& args,
                     const Json& config, std::string_view label) {
  // A std::string can carry U+0000 in its middle, and find with a char sees it there, where a C
  // string search would stop.
  if (std::ranges::any_of(args, [](const std::string& a) { return a.find('\0') != std::string::npos; })) {
    return fail(fmt::format("{}: {}", label, kNulArgument));
  }
  return run_deliverable_job(state, subcommand, args, config, label);
}

}  // namespace

Result<std::string> case_security_level(const state::AppState& state, const std::string& case_id) {
  const auto db_path = state::get_db_path(state);
  if (auto init = db::ensure_db_initialized(db_path, state.vault_root); !init) return std::unexpected(init.error());
  auto cases = db::list_cases(db_path);
  if (!cases) return std::unexpected(cases.error());
  const auto found = std::ranges::find_if(*cases, [&](const db::CaseSummary& c) { return c.id == case_id; });
  if (found == cases->end()) return failf("案件不存在: {}", case_id);
  return found->security_level;
}

Result<Json> deliverable_llm_config(const state::AppState& state, const std::string& case_id, Json params,
                                    std::optional<std::string> thinking) {
  // The level comes first because the route depends on it; if the case is not found, no route is
  // asked for and no config is built.
  auto level = case_security_level(state, case_id);
  if (!level) return std::unexpected(level.error());
  auto route = state::route_compute_profile(state, *level, state::kPurposeLlm);
  if (!route) return std::unexpected(route.error());
  Json doc = Json::object();
  doc["lawyer_profile"] = lawyer_profile_of(state);
  // The key is written even without a value, as "disabled"; an empty string that was given stays
  // empty.
  doc["options"] = Json{{"thinking", thinking ? std::move(*thinking) : std::string("disabled")}};
  doc["params"] = std::move(params);
  // The config now holds the route's API key, so it must not be logged or shown as a whole.
  doc["vlm"] = Json{{"provider", route->provider},
                    {"model", route->model},
                    {"base_url", route->base_url},
                    {"api_key", route->api_key}};
  return doc;
}

Result<Json> generate_deliverable_outline(const state::AppState& state, const std::string& case_id, Json params,
                                          std::optional<std::string> thinking) {
  auto config = deliverable_llm_config(state, case_id, std::move(params), std::move(thinking));
  if (!config) return std::unexpected(config.error());
  return run_job(state, "deliverable-outline", {"--case-id", case_id}, *config, kOutlineLabel);
}

Result<Json> generate_deliverable_draft(const state::AppState& state, const std::string& case_id,
                                        const std::string& deliverable_id, Json params,
                                        std::optional<std::string> thinking) {
  auto config = deliverable_llm_config(state, case_id, std::move(params), std::move(thinking));
  if (!config) return std::unexpected(config.error());
  return run_job(state, "deliverable-draft", {"--case-id", case_id, "--deliverable-id", deliverable_id}, *config,
                 kDraftLabel);
}

Result<Json> revise_deliverable_draft(const state::AppState& state, const std::string& case_id,
                                      const std::string& deliverable_id, const std::string& instruction,
                                      std::optional<std::string> thinking) {
  // The instruction travels in the config and not as an argument, so the NUL check in run_job does
  // not apply to it.
  auto config = deliverable_llm_config(state, case_id, Json{{"instruction", instruction}}, std::move(thinking));
  if (!config) return std::unexpected(config.error());
  return run_job(state, "deliverable-revise", {"--case-id", case_id, "--deliverable-id", deliverable_id}, *config,
                 kReviseLabel);
}

Result<Json> export_deliverable_docx(const state::AppState& state, const std::string& deliverable_id,
                                     const std::string& output_path) {
  const Json config{{"lawyer_profile", lawyer_profile_of(state)}};
  return run_job(state, "deliverable-export-docx", {"--deliverable-id", deliverable_id, "--output", output_path},
                 config, kWordExportLabel);
}

Result<Json> export_markdown_deliverable_docx(const state::AppState& state, const std::string& case_id,
                                              const std::string& doc_kind, const std::string& title,
                                              const std::string& content_markdown, const std::string& output_path) {
  Json config = Json::object();
  config["content_markdown"] = content_markdown;
  config["doc_kind"] = doc_kind;
  config["lawyer_profile"] = lawyer_profile_of(state);
  config["title"] = title;
  return run_job(state, "deliverable-export-markdown", {"--case-id", case_id, "--output", output_path}, config,
                 kWordExportLabel);
}

std::string deliverable_file_stem(std::string_view title) {
  // Cutting comes before replacing and trimming, so the stem can end up shorter than 48 scalars.
  std::string name = text::first_scalars(title, 48);
  // Every character replaced here is one byte in UTF-8, so bytes are scalars.
  for (char& ch : name) {
    // Where char is signed, the bytes of a Chinese character are negative and would pass the test
    // for being below 0x20; the cast keeps them intact.
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F || std::string_view("\"*/:<>?\\|").find(ch) != std::string_view::npos) ch = '_';
  }
  // Trimming follows the replacement, so a trailing newline is already "_" and stays, while a
  // trailing space goes. "A/B: " becomes "A_B_", "///" becomes "___", and only a title left blank
  // gets the fallback.
  std::string stem(text::trim(name));
  return stem.empty() ? std::string(kFallbackStem) : stem;
}

Result<fs::path> free_deliverable_path(const fs::path& folder, std::string_view stem) {
  const std::string base(stem);
  for (int counter = 1; counter <= kLastCounter; ++counter) {
    // The first name has no number: with "X.docx" and "X_2.docx" taken, the third pass returns
    // "X_3.docx".
    const std::string name = counter == 1 ? base + ".docx" : fmt::format("{}_{}.docx", base, counter);
    // Going through u8string marks the bytes as UTF-8, so a Chinese stem does not depend on the
    // platform's narrow encoding.
    fs::path candidate = folder / fs::path(std::u8string(name.begin(), name.end()));
    std::error_code ec;
    // A dangling link still takes the name: writing through it would land elsewhere.
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
  return fail(fmt::format("{}: 同名文件过多", kWordExportLabel));
}

Result<std::string> markdown_export_path(const state::AppState& state, const std::string& case_id,
                                         const std::string& title, const std::optional<std::string>& output_path) {
  // Only the blank test trims. A path given by the caller also skips the search for a free name,
  // so a file already there is not stepped around.
  if (output_path && !text::trim(*output_path).empty()) return *output_path;
  const std::string stem = deliverable_file_stem(title);
  const fs::path folder = db::resolve_deliverable_export_dir(state::get_db_path(state), state.vault_root, case_id);
  std::error_code ec;
  // If the folder could not be made and is absent, the first name counts as free and is still
  // returned.
  fs::create_directories(folder, ec);
  auto path = free_deliverable_path(folder, stem);
  if (!path) return std::unexpected(path.error());
  // The path leaves as UTF-8 bytes, the same encoding free_deliverable_path built it from.
  const auto u8 = path->u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace km::sidecar
