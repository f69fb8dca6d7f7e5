// The import-side core.cli jobs.
#include "sidecar/import_jobs.h"

#include <algorithm>

#include <fmt/format.h>

#include "db/core/connection.h"
#include "sidecar/core_cli.h"
#include "state/app_state.h"
#include "util/crypto.h"
#include "util/text.h"

namespace km::sidecar {

namespace fs = std::filesystem;

namespace {

constexpr JobTexts kScanTexts{"启动增量扫描脚本失败: {}", "增量扫描失败: {}", "解析增量扫描结果失败: {}"};
constexpr JobTexts kFinalizeTexts{"启动增量归位同步失败: {}", "增量归位同步失败: {}", "解析增量归位结果失败: {}"};

std::vector<std::string> case_options(const std::string& case_id, const std::optional<std::string>& target_dir) {
  std::vector<std::string> options = {"--case-id", case_id};
  if (target_dir) {
    std::string trimmed = text::trim_copy(*target_dir);
    if (!trimmed.empty()) {
      options.push_back("--target-dir");
      options.push_back(std::move(trimmed));
    }
  }
  return options;
}

std::string string_or_empty(const Json& entry, std::string_view key) {
  return string_member(entry, key).value_or("");
}

}  // namespace

std::vector<db::UnpackedZipFile> unpack_zip_to_staging(const fs::path& zip, const fs::path& staging,
                                                       const fs::path& python, const fs::path& vault_root,
                                                       UnpackBudget* budget, std::vector<SkippedZipMember>* skipped) {
  std::vector<db::UnpackedZipFile> out;
  UnpackBudget own;
  UnpackBudget& left = budget != nullptr ? *budget : own;
  if (left.bytes_left == 0) return out;
  // The tool never opens the database; it gets the fixed default location,
  // not the configured one.
  const fs::path default_db = vault_root / "out" / "vault" / "kestrelmound.db";
  platform::Command cmd = core_cli_command(python, default_db, vault_root, "unpack-zip",
                                 {"--zip-path", zip.string(), "--staging-dir", staging.string(), "--max-total-bytes",
                                  std::to_string(left.bytes_left)});
  cmd.set_env("PYTHONPATH", vault_root.string());
  auto ran = platform::run(std::move(cmd));
  if (!ran) return out;
  if (!ran->status.success()) {
    if (skipped != nullptr) {
      skipped->push_back({.reason = text::to_valid_utf8(text::trim_copy(ran->stderr_text))});
    }
    return out;
  }
  auto doc = parse_json(text::trim(ran->stdout_text));
  if (!doc) return out;
  if (const Json* left_out = member(*doc, "skipped"); skipped != nullptr && left_out != nullptr && left_out->is_array()) {
    for (const Json& entry : *left_out) {
      if (!entry.is_object()) continue;
      skipped->push_back({.member = string_or_empty(entry, "member"),
                          .zip_source = string_or_empty(entry, "zip_source"),
                          .reason = string_or_empty(entry, "reason")});
    }
  }
  // What the tool wrote is spent, whether or not its listing is usable.
  if (const Json* written = member(*doc, "unpacked_bytes"); written != nullptr && written->is_number_unsigned()) {
    left.bytes_left -= std::min(left.bytes_left, written->get<std::uint64_t>());
  }
  const Json* files = member(*doc, "files");
  if (files == nullptr || !files->is_array()) return out;
  for (const Json& entry : *files) {
    if (!entry.is_object()) continue;
    db::UnpackedZipFile f;
    f.path = fs::path(string_or_empty(entry, "path"));
    f.file_name = string_or_empty(entry, "file_name");
    if (f.path.empty() || f.file_name.empty()) continue;
    if (const Json* size = member(entry, "size_bytes"); size != nullptr) {
      if (size->is_number_unsigned()) {
        f.size_bytes = size->get<std::uint64_t>();
      } else if (size->is_number_integer() && size->get<std::int64_t>() >= 0) {
        f.size_bytes = static_cast<std::uint64_t>(size->get<std::int64_t>());
      }
    }
    f.sha256 = text::ascii_lower(string_or_empty(entry, "sha256"));
    f.zip_source = string_or_empty(entry, "zip_source");
    out.push_back(std::move(f));
  }
  return out;
}

std::string skipped_member_text(std::string_view archive_name, const SkippedZipMember& left_out) {
  const std::string_view archive = left_out.zip_source.empty() ? archive_name : left_out.zip_source;
  return left_out.member.empty()
             ? fmt::format("压缩包《{}》无法解包：{}", archive, left_out.reason)
             : fmt::format("压缩包《{}》中的《{}》未导入：{}", archive, left_out.member, left_out.reason);
}

void keep_skipped_for_review(const fs::path& db_path, std::string_view case_id, const fs::path& zip,
                             std::string_view archive_name, const std::vector<SkippedZipMember>& skipped) {
  if (skipped.empty() || text::trim(case_id).empty()) return;
  // Never makes a database: one moved away meanwhile is left alone.
  if (std::error_code ec; !fs::is_regular_file(db_path, ec)) return;
  auto conn = db::open_db(db_path);
  if (!conn) return;
  for (const auto& left_out : skipped) {
    const std::string key =
        fmt::format("{}\n{}\n{}\n{}\n{}", case_id, zip.string(), left_out.zip_source, left_out.member, left_out.reason);
    (void)conn->execute(
        "INSERT OR IGNORE INTO pending_verifications (id, case_id, item_category, prompt_message, status) "
        "SELECT ?1, ?2, ?3, ?4, 'pending' WHERE EXISTS (SELECT 1 FROM cases WHERE id = ?2)",
        "pv_zip_" + crypto::sha256_hex(key).substr(0, 24), case_id, kZipMemberSkippedCategory,
        skipped_member_text(archive_name, left_out));
  }
}

Result<Json> scan_incremental_case_folder(state::AppState& state, const std::string& case_id,
                                          const std::optional<std::string>& target_dir) {
  return run_core_cli_json(core_cli_command(state, "filing-scan-incremental", case_options(case_id, target_dir)),
                           kScanTexts);
}

Result<Json> finalize_incremental_sync(state::AppState& state, const std::string& case_id,
                                       const std::optional<std::string>& target_dir) {
  return run_core_cli_json(
      core_cli_command(state, "filing-finalize-incremental", case_options(case_id, target_dir)), kFinalizeTexts);
}

}  // namespace km::sidecar
