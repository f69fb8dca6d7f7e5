// The search command passes its six arguments on unchanged: what an absent
// mode, an empty query or a limit of zero mean is the search's own rule. Its
// answer is the search's own text, written while the rows were read (a
// search of every hit of a large case is tens of megabytes); to a host that
// takes answers as they come it goes in pieces, the hit count first.
#include "lib/search/search_commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "db/core/connection.h"
#include "db/search/evidence_search.h"
#include "db/search/timeline_search.h"
#include "db/search/vector_search.h"
#include "lib/documents/document_ports.h"
#include "lib/router/command_answers.h"
#include "lib/router/command_frame.h"
#include "state/app_state.h"

namespace km::lib {

namespace {

using OptText = std::optional<std::string>;

class StoreCaseSearch final : public CaseSearch {
 public:
  Result<std::vector<db::TimelineEvent>> search_case_events(const std::filesystem::path& db_path,
                                                            const std::string& case_id, const OptText& event_type,
                                                            const OptText& person) override {
    return db::search_case_events(db_path, case_id, event_type, person);
  }
  Result<db::EmbeddingStatus> compute_embedding_status(const std::filesystem::path& db_path,
                                                       const std::string& case_id) override {
    return db::compute_embedding_status(db_path, case_id);
  }
};

}  // namespace

std::shared_ptr<CaseSearch> make_store_case_search() { return std::make_shared<StoreCaseSearch>(); }

namespace commands {

CommandAnswer search_evidence(const Call& call) {
  return with_state(
      call,
      Args<std::string, std::string, OptText, OptText, OptText, std::optional<std::int64_t>>{
          "caseId", "query", "mode", "docId", "sectionKey", "limit"},
      [&call](state::AppState& st, const auto& case_id, const auto& query, const auto& mode, const auto& doc_id,
         const auto& section_key, const auto& limit) -> CommandAnswer {
        const auto db_path = state::get_db_path(st);
        if (AnswerStream* stream = call.answer_stream()) {
          auto text = db::stream_block_search(db_path, case_id, query, mode, doc_id, section_key, limit,
                                              [stream](std::string_view bytes) { return stream->write(bytes); });
          if (!text) return std::unexpected(text.error());
          if (!*text) return OrderedJson(nullptr);  // every byte went to the stream
          return written_json(std::move(**text));
        }
        auto text = db::write_block_search(db_path, case_id, query, mode, doc_id, section_key, limit);
        if (!text) return std::unexpected(text.error());
        return written_json(std::move(*text));
      });
}

}  // namespace commands

}  // namespace km::lib
