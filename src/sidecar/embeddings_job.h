// The embeddings job: `core.cli embed` stores the vectors of a case's text
// blocks, and this side reads back what it did. Its own file because it is
// the one case job that may send the case's text off the machine: a remote
// provider's endpoint is checked against the case's security level first.
//
//   auto done = sidecar::rebuild_case_embeddings(st, run);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/core_cli.h"
#include "util/error.h"
#include "util/json.h"
#include "util/record/args.h"

namespace km::state {
class AppState;
}

namespace km::sidecar {

// The provider that makes the local vectors offline, the only ones the
// evidence search reads; the front end's and the tool's name for it.
inline constexpr std::string_view kLocalEmbeddingProvider = "local_builtin";

inline constexpr JobTexts kEmbeddingsTexts{.start = "无法启动语义向量构建脚本: {}",
                                           .failure = "语义索引构建失败: {}",
                                           .parse = "解析语义索引结果失败: {} ({})",
                                           .wait = "等待向量构建完成失败: {}"};

// What `embed` prints, every key required; the front end gets these keys and
// no others.
struct RebuildEmbeddingsResult {
  std::string case_id;
  std::string provider;
  std::string model_id;
  std::uint64_t dimensions = 0;
  std::uint64_t total_blocks = 0;
  std::uint64_t indexed_blocks = 0;
  std::uint64_t skipped_cached = 0;
  std::uint64_t elapsed_ms = 0;
};

// One run of `embed`: the options after the subcommand and the key document
// as the request builder made them, and the provider and trimmed base URL
// they hold, for the endpoint check.
struct EmbeddingsRun {
  std::string case_id;
  std::string provider;
  std::optional<std::string> base_url;
  std::vector<std::string> options;
  std::optional<Json> stdin_document;
};

// Returns success when a case at `security_level` may send its text to the
// provider's endpoint: always for the local provider; otherwise the base URL
// must be given as an http or https address with a host, lie in a network
// scope the level allows and, under the compliance lock, count as inside
// mainland China. Else the refusal text.
[[nodiscard]] Result<void> check_embedding_endpoint(std::string_view provider,
                                                    const std::optional<std::string>& base_url,
                                                    std::string_view security_level, bool cn_compliance_lock);

// Runs `embed` to completion and returns what it printed. A provider other
// than the local one first needs the case (the texts of db::list_cases, or
// "案件不存在: {id}") and check_embedding_endpoint; nothing starts when
// either fails. Standard input is the key document when there is one, else
// the null device. Failures: the texts of kEmbeddingsTexts.
[[nodiscard]] Result<RebuildEmbeddingsResult> rebuild_case_embeddings(const state::AppState& state,
                                                                      const EmbeddingsRun& run);

}  // namespace km::sidecar

template <>
struct km::args::RecordTraits<km::sidecar::RebuildEmbeddingsResult> {
  static const RecordSpec<km::sidecar::RebuildEmbeddingsResult>& spec();
};
