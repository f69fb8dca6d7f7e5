// Body of translate_document_page. A complete page is answered from the cache
// before anything else is asked, so a page already translated opens even
// without a configured model; otherwise the case's route picks the model.
#include "lib/documents/translation_commands.h"

#include <algorithm>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "db/documents/pages.h"
#include "db/documents/translations_cache.h"
#include "lib/documents/document_requests.h"
#include "lib/router/command_answers.h"
#include "lib/router/command_frame.h"
#include "state/app_state.h"
#include "state/compute_routing.h"
#include "translate/page_translation.h"

namespace km::lib::commands {

namespace {

Result<db::PageTranslations> translate_page(state::AppState& st, const TranslatePageRequest& req) {
  auto lang = translate::target_language_prompt(req.target_lang);
  if (!lang) return std::unexpected(lang.error());
  const auto db_path = state::get_db_path(st);
  if (auto r = db::ensure_db_initialized(db_path, st.vault_root); !r) return std::unexpected(r.error());
  if (!req.force) {
    auto page = db::get_document_page(db_path, req.case_id, req.doc_id, req.page_no);
    if (!page) return std::unexpected(page.error());
    auto cached = db::get_page_translations(db_path, req.case_id, page->page_id, lang->code);
    if (!cached) return std::unexpected(cached.error());
    if (cached->complete) return cached;
  }

  auto cases = db::list_cases(db_path);
  if (!cases) return std::unexpected(cases.error());
  const auto found = std::find_if(cases->begin(), cases->end(), [&](const auto& c) { return c.id == req.case_id; });
  if (found == cases->end()) return failf("案件不存在: {}", req.case_id);
  auto route = state::route_compute_profile(st, found->security_level, state::kPurposeLlm);
  if (!route) return std::unexpected(route.error());

  // Already on a worker of the pool: the exchange runs here rather than in a
  // nested job, which could wait forever once every worker waited so.
  return translate::translate_page_blocks(db_path, *route,
                                          {.case_id = req.case_id,
                                           .doc_id = req.doc_id,
                                           .page_no = req.page_no,
                                           .target_lang = req.target_lang,
                                           .force = req.force});
}

}  // namespace

CommandAnswer translate_document_page(const Call& call) {
  return with_state(call, Args<TranslatePageRequest>{"req"}, [](state::AppState& st, const TranslatePageRequest& req) {
    return record_answer(translate_page(st, req));
  });
}

}  // namespace km::lib::commands
