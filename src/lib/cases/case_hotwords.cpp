// Runs the hotword mode of the document script and reads its JSON answer,
// falling back to the stored custom words on any failure.
#include "lib/cases/case_hotwords.h"

#include <system_error>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "platform/process.h"
#include "state/app_state.h"
#include "util/record/args.h"
#include "util/text.h"

template <>
struct km::args::RecordTraits<km::lib::CaseHotwords> {
  static const RecordSpec<km::lib::CaseHotwords>& spec() {
    using R = km::lib::CaseHotwords;
    static const RecordSpec<R> s("CaseHotwords", {
        field("custom_hotwords", &R::custom_hotwords),
        field("auto_hotwords", &R::auto_hotwords),
        field("all_hotwords", &R::all_hotwords),
    });
    return s;
  }
};

namespace km::lib {

namespace {

CaseHotwords fallback(std::vector<std::string> custom) {
  CaseHotwords out;
  out.all_hotwords = custom;
  out.custom_hotwords = std::move(custom);
  return out;
}

std::vector<std::string> list_member(const Json& doc, const char* key) {
  if (!doc.is_object()) return {};
  const Json* v = member(doc, key);
  return v ? collect_json_strings(*v) : std::vector<std::string>{};
}

}  // namespace

OrderedJson to_json(const CaseHotwords& words) { return args::write_record(words); }

std::vector<std::string> collect_json_strings(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const Json& item : array) {
    if (!item.is_string()) continue;
    std::string_view t = text::trim(item.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

CaseHotwords extract_hotwords(const HotwordScriptEnv& env, const std::filesystem::path& db_path,
                              std::string_view case_id) {
  (void)db::ensure_db_initialized(db_path, env.vault_root);
  auto stored = db::get_case_custom_hotwords(db_path, case_id);
  std::vector<std::string> custom = stored ? std::move(*stored) : std::vector<std::string>{};

  const std::filesystem::path script = env.vault_root / kHotwordScriptFolder / kHotwordScriptName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(script, ec)) return fallback(std::move(custom));

  // Arguments travel as argv entries, never through a shell, so spaces and
  // quotes in the id or path reach the script unchanged. Built here rather
  // than by build_sidecar_command: this script's environment adds PYTHONUTF8
  // alone, and that helper would add PYTHONIOENCODING as well.
  platform::Command cmd;
  cmd.program = env.python_path;
  cmd.args = {script.string(), kExtractHotwordsFlag, "--db-path", db_path.string(), "--case-id", std::string(case_id)};
  cmd.working_dir = env.vault_root;
  cmd.set_env(platform::kPythonUtf8Var, "1");
  cmd.stdin_mode = platform::Stdio::kNull;
  // Both streams are drained together, so a chatty stderr cannot stall it.
  auto out = platform::run(std::move(cmd), {.timeout = env.timeout});
  if (!out || out->timed_out || !out->status.success()) return fallback(std::move(custom));

  const std::string decoded = text::to_valid_utf8(out->stdout_text);
  auto doc = parse_json(text::trim(decoded));
  if (!doc) return fallback(std::move(custom));
  CaseHotwords words;
  words.custom_hotwords = list_member(*doc, "custom_hotwords");
  words.auto_hotwords = list_member(*doc, "auto_hotwords");
  words.all_hotwords = list_member(*doc, "all_hotwords");
  return words;
}

CaseHotwords extract_hotwords(const state::AppState& state, const std::filesystem::path& db_path,
                              std::string_view case_id) {
  return extract_hotwords(HotwordScriptEnv{.vault_root = state.vault_root, .python_path = state.python_path},
                          db_path, case_id);
}

}  // namespace km::lib
