// Body of the client-log command: the report is masked and kept by the
// telemetry neighbour, gated by the telemetry setting and the level of the
// case it names; an upload is started afterwards.
#include "lib/telemetry/telemetry_commands.h"

#include <optional>
#include <string>

#include "lib/telemetry/telemetry_ports.h"
#include "lib/telemetry/telemetry_requests.h"
#include "db/cases/cases.h"
#include "lib/router/command_frame.h"
#include "state/app_state.h"
#include "util/text.h"

namespace km::lib::commands {

CommandAnswer report_client_log(const Call& call) {
  return with_state_and_neighbour(
      call, &Neighbours::telemetry, Args<FrontendLogPayload>{"payload"},
      [](state::AppState& st, TelemetryService& telemetry, FrontendLogPayload& p) {
        const state::AppSettings settings = state::get_settings_snapshot(st);
        std::optional<std::string> level;
        if (p.case_id && !text::trim(*p.case_id).empty()) {
          level = db::get_case_security_level(state::get_db_path(st), *p.case_id);
        }
        Json details = p.detail_json && !p.detail_json->is_null() ? std::move(*p.detail_json) : Json::object();
        TelemetryEvent event = new_telemetry_event(std::move(p.severity), std::move(p.category),
                                                   std::move(p.event_name), p.error_code.value_or(""),
                                                   std::move(p.message), std::move(details));
        telemetry.record_telemetry_event(settings.telemetry_enabled, level, std::move(event));
        telemetry.spawn_telemetry_flush(settings.telemetry_enabled, settings.cn_compliance_lock);
        return OrderedJson(nullptr);
      });
}

}  // namespace km::lib::commands
