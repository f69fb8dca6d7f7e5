// The import-side core.cli jobs.
#include "sidecar/import_jobs.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "db/core/connection.h"
#include "db/core/file_digest.h"
#include "db/core/sqlite.h"
#include "sidecar/core_cli.h"
#include "sidecar/party_refresh.h"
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

// What joins an inner archive's name to its outer one in `zip_source`.
constexpr std::string_view kNestSeparator = " › ";

// The last line of a tool's words: a crash that slipped past its label
// leaves a traceback, whose last line names the error.
std::string last_line(std::string_view words) {
  std::string_view rest = text::trim(words);
  if (const auto nl = rest.rfind('\n'); nl != std::string_view::npos) rest = text::trim(rest.substr(nl + 1));
  return text::to_valid_utf8(std::string(rest));
}

// The review item of a member: the case, the archive's content and the
// member's path inside the nest (its `zip_source` less the outer archive's
// name, which a renamed copy changes), or the archive alone for a tail.
std::string review_item_id(std::string_view case_id, std::string_view archive_sha256, std::string_view zip_source,
                           std::string_view member, SkipKind kind) {
  const auto cut = zip_source.find(kNestSeparator);
  const std::string_view nest = cut == std::string_view::npos ? std::string_view{} : zip_source.substr(cut);
  const std::string key = fmt::format("{}\n{}\n{}\n{}\n{}", case_id, archive_sha256, nest, static_cast<int>(kind),
                                      kind == SkipKind::member ? member : std::string_view{});
  return "pv_zip_" + crypto::sha256_hex(key).substr(0, 24);
}

}  // namespace

std::vector<db::UnpackedZipFile> unpack_zip_to_staging(const fs::path& zip, const fs::path& staging,
                                                       const fs::path& python, const fs::path& vault_root,
                                                       UnpackBudget* budget, ZipUnpackReport* report) {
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
  std::optional<Json> doc;
  if (ran->status.success()) {
    if (auto parsed = parse_json(text::trim(ran->stdout_text))) doc = std::move(*parsed);
  }
  if (report != nullptr) {
    if (doc) report->archive_sha256 = text::ascii_lower(string_or_empty(*doc, "archive_sha256"));
    // An archive that cannot be read is still known by its path.
    if (report->archive_sha256.empty()) report->archive_sha256 = db::file_sha256_hex(zip).value_or(zip.string());
    // Only the line that names the fault reaches the lawyer.
    if (!ran->status.success()) report->skipped.push_back({.reason = last_line(ran->stderr_text)});
  }
  if (!doc) return out;
  if (const Json* left_out = member(*doc, "skipped"); report != nullptr && left_out != nullptr && left_out->is_array()) {
    for (const Json& entry : *left_out) {
      if (!entry.is_object()) continue;
      report->skipped.push_back({.member = string_or_empty(entry, "member"),
                                 .zip_source = string_or_empty(entry, "zip_source"),
                                 .reason = string_or_empty(entry, "reason"),
                                 .kind = member(entry, "remaining") != nullptr ? SkipKind::rest : SkipKind::member});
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
    if (report != nullptr) {
      report->members.push_back(
          {.zip_source = f.zip_source, .member = string_member(entry, "member").value_or(f.file_name)});
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string skipped_member_text(std::string_view archive_name, const SkippedZipMember& left_out) {
  const std::string_view archive = left_out.zip_source.empty() ? archive_name : left_out.zip_source;
  if (left_out.kind == SkipKind::unsupported) return fmt::format("压缩包《{}》未导入 {}", archive, left_out.member);
  return left_out.member.empty()
             ? fmt::format("压缩包《{}》无法解包：{}", archive, left_out.reason)
             : fmt::format("压缩包《{}》中的《{}》未导入：{}", archive, left_out.member, left_out.reason);
}

SkippedZipMember unsupported_members(const std::vector<std::string>& paths) {
  constexpr std::size_t kNamed = 10;
  std::string names;
  for (std::size_t i = 0; i < paths.size() && i < kNamed; ++i) {
    if (i > 0) names += "、";
    names += paths[i];
  }
  if (paths.size() > kNamed) names += "…";
  return {.member = fmt::format("{} 个不支持的文件：{}", paths.size(), names),
          .reason = std::string(kUnsupportedReason),
          .kind = SkipKind::unsupported};
}

void keep_skipped_for_review(const fs::path& db_path, std::string_view case_id, std::string_view archive_name,
                             const ZipUnpackReport& report, const std::vector<ZipMemberRef>& placed, bool finished) {
  if (text::trim(case_id).empty() || (report.skipped.empty() && placed.empty() && !finished)) return;
  // Never makes a database: one moved away meanwhile is left alone.
  if (std::error_code ec; !fs::is_regular_file(db_path, ec)) return;
  auto conn = db::open_db(db_path);
  if (!conn) return;
  auto txn = db::Transaction::begin(*conn);
  if (!txn) return;
  const auto id_of = [&](std::string_view zip_source, std::string_view member, SkipKind kind) {
    return review_item_id(case_id, report.archive_sha256, zip_source, member, kind);
  };
  // What the lawyer already decided stays decided; only the words follow.
  for (const auto& left_out : report.skipped) {
    (void)conn->execute(
        "INSERT INTO pending_verifications (id, case_id, item_category, prompt_message, status) "
        "SELECT ?1, ?2, ?3, ?4, 'pending' WHERE EXISTS (SELECT 1 FROM cases WHERE id = ?2) "
        "ON CONFLICT(id) DO UPDATE SET prompt_message = excluded.prompt_message",
        id_of(left_out.zip_source, left_out.member, left_out.kind), case_id, kZipMemberSkippedCategory,
        skipped_member_text(archive_name, left_out));
  }
  const auto withdraw = [&](const std::string& id) {
    (void)conn->execute("DELETE FROM pending_verifications WHERE id = ?1 AND case_id = ?2 AND status = 'pending'", id,
                        case_id);
  };
  for (const auto& in_case : placed) withdraw(id_of(in_case.zip_source, in_case.member, SkipKind::member));
  if (finished) {
    // The tail item of each archive of the nest this import unpacked to the
    // end is withdrawn, the archive's own item once it could be read, and
    // the item of the files it cannot take once there are none.
    std::set<std::string> met = {id_of({}, {}, SkipKind::rest), id_of({}, {}, SkipKind::member),
                                 id_of({}, {}, SkipKind::unsupported)};
    std::set<std::string> still;
    for (const auto& m : report.members) met.insert(id_of(m.zip_source, {}, SkipKind::rest));
    for (const auto& s : report.skipped) {
      met.insert(id_of(s.zip_source, {}, SkipKind::rest));
      still.insert(id_of(s.zip_source, s.member, s.kind));
    }
    for (const auto& id : met) {
      if (!still.contains(id)) withdraw(id);
    }
  }
  (void)txn->commit();
}

Result<Json> scan_incremental_case_folder(state::AppState& state, const std::string& case_id,
                                          const std::optional<std::string>& target_dir) {
  // A scan that finds nothing new tells the lawyer the folder is imported:
  // a document whose import stopped after its ingest gets its facts first.
  extract_unread_documents(state, case_id);
  return run_core_cli_json(core_cli_command(state, "filing-scan-incremental", case_options(case_id, target_dir)),
                           kScanTexts);
}

Result<Json> finalize_incremental_sync(state::AppState& state, const std::string& case_id,
                                       const std::optional<std::string>& target_dir) {
  return run_core_cli_json(
      core_cli_command(state, "filing-finalize-incremental", case_options(case_id, target_dir)), kFinalizeTexts);
}

}  // namespace km::sidecar
