// Answer bodies of record-returning commands: the named makers that are not
// simple templates.
#include "db/core/records_bodies.h"

namespace km::db {

Result<OrderedJson> case_summary_to_json(const CaseSummary& record) { return record_body(record); }

Result<Json> relocation_body(const CaseRelocation& moved) {
  try {
    Json out = Json::object();
    out["case_summary"] = case_summary_to_value(moved.case_summary);
    out["copied_bytes"] = moved.copied_bytes;
    out["copied_files"] = moved.copied_files;
    out["new_source_dir"] = moved.new_source_dir;
    out["skipped_cloud_only"] = moved.skipped_cloud_only;
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace km::db
