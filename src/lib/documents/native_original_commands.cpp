// Body of the native preview command: the frame reads the state and the two
// ids, the preview module does the work and the payload is the answer.
#include "lib/documents/native_original_commands.h"

#include <string>

#include "lib/router/command_frame.h"
#include "native_doc/native_original.h"
#include "state/app_state.h"

namespace km::lib::commands {

CommandAnswer read_doc_native_original(const Call& call) {
  return with_state(call, Args<std::string, std::string>{"caseId", "docId"},
                    [](state::AppState& st, const std::string& case_id, const std::string& doc_id) {
                      auto p = native_doc::load_native_original(state::get_db_path(st), st.vault_root, case_id, doc_id);
                      if (!p) return CommandAnswer(std::unexpected(p.error()));
                      // Moved, not copied: the payload can hold a Word file's Base64.
                      return CommandAnswer(native_doc::to_json(std::move(*p)));
                    });
}

}  // namespace km::lib::commands
