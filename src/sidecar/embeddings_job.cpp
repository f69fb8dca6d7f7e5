// The embeddings job and its endpoint check.
#include "sidecar/embeddings_job.h"

#include <algorithm>

#include <fmt/format.h>

#include "db/cases/cases.h"
#include "state/app_state.h"
#include "state/network_scope.h"

namespace km::sidecar {

namespace {

// How an endpoint is named in a refusal: its origin only, so a user name or
// password written into the address is never shown back.
std::string shown_endpoint(std::string_view base_url) { return state::url_origin(base_url).value_or(""); }

}  // namespace

// Decides whether a case's text may go to an embedding endpoint, then runs the `embed` child and
// reads back its result. For a remote provider, rebuild_case_embeddings looks up the case's
// security level and the compliance lock and starts the child only when the check passes; the
// local provider skips all of that. The tests run in a fixed order, address given, origin
// readable, level, lock, so the later ones work on an address that parsed, and the first to fail
// chooses the message. The record spec ties the JSON keys to the result's fields.
Result<void> check_embedding_endpoint(std::string_view provider, const std::optional<std::string>& base_url,
                                      std::string_view security_level, bool cn_compliance_lock) {
  if (provider == kLocalEmbeddingProvider) return {};
  if (!base_url || base_url->empty()) {
    return failf("向量提供方「{}」需要填写端点地址（base_url）。", provider);
  }
  if (!state::url_origin(*base_url)) {
    return fail("向量端点地址无效：仅支持带主机名的 http:// 或 https:// 地址。");
  }
  if (!state::profile_allowed_for_security_level(*base_url, security_level)) {
    return failf(
        "当前案件保密级别为「{}」，禁止把案件文本发送到向量端点「{}」（{}）。请改用本地内置向量（local_builtin）或本案保密级别允许的端点。",
        security_level, shown_endpoint(*base_url), state::classify_network_scope(*base_url));
  }
  if (cn_compliance_lock && !state::is_mainland_endpoint(*base_url)) {
    return failf("已开启「中国境内数据合规锁」，已拦截可能出境的向量端点「{}」。请改用本地内置向量或境内端点。",
                 shown_endpoint(*base_url));
  }
  return {};
}

Result<RebuildEmbeddingsResult> rebuild_case_embeddings(const state::AppState& st, const EmbeddingsRun& run) {
  const bool remote = run.provider != kLocalEmbeddingProvider;
  if (remote) {
    // Every block of the case would go to the endpoint: the case's level
    // decides whether it may, before anything starts.
    auto cases = db::list_cases(state::get_db_path(st));
    if (!cases) return std::unexpected(cases.error());
    const auto found = std::find_if(cases->begin(), cases->end(),
                                    [&](const db::CaseSummary& c) { return c.id == run.case_id; });
    if (found == cases->end()) return failf("案件不存在: {}", run.case_id);
    const bool lock = state::get_settings_snapshot(st).cn_compliance_lock;
    // The check sees run.provider and run.base_url, while the child receives run.options and the
    // key document. Whoever fills an EmbeddingsRun must keep them in step, or the endpoint checked
    // is not the one used.
    if (auto ok = check_embedding_endpoint(run.provider, run.base_url, found->security_level, lock); !ok) {
      return std::unexpected(ok.error());
    }
  }
  CoreCliInput input;
  input.stdin_document = run.stdin_document;
  return run_core_cli_record<RebuildEmbeddingsResult>(core_cli_command(st, "embed", run.options), kEmbeddingsTexts,
                                                      input);
}

}  // namespace km::sidecar

namespace km::args {

using km::sidecar::RebuildEmbeddingsResult;

const RecordSpec<RebuildEmbeddingsResult>& RecordTraits<RebuildEmbeddingsResult>::spec() {
  using R = RebuildEmbeddingsResult;
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid. A field added to the struct needs its line here too, under the key that `embed`
  // prints.
  static const RecordSpec<R> s("RebuildEmbeddingsResult", {
      field("case_id", &R::case_id),
      field("provider", &R::provider),
      field("model_id", &R::model_id),
      field("dimensions", &R::dimensions),
      field("total_blocks", &R::total_blocks),
      field("indexed_blocks", &R::indexed_blocks),
      field("skipped_cached", &R::skipped_cached),
      field("elapsed_ms", &R::elapsed_ms),
  });
  return s;
}

}  // namespace km::args
