// Building and writing the settings view, both by the settings tables.
#include "state/settings_view.h"

#include "state/app_state.h"
#include "state/settings_fields.h"
#include "util/text.h"

namespace km::state {

namespace {

// A native path may hold bytes that are not UTF-8, which JSON text cannot carry; the repaired text
// is for display and may no longer name the same file.
std::string path_text(const std::filesystem::path& p) { return text::to_valid_utf8(p.native()); }

}  // namespace

SettingsView build_settings_view(const AppSettings& s, const std::filesystem::path& vault_root,
                                 const std::filesystem::path& db_path,
                                 const std::filesystem::path& python_path) {
  SettingsView v;
  // The tables are given only the settings, so the three locations, which come from elsewhere, are
  // filled in afterwards.
  settings_fields::show_settings(s, v);
  v.vault_root = path_text(vault_root);
  v.db_path = path_text(db_path);
  v.python_path = path_text(python_path);
  v.profiles.reserve(s.profiles.size());
  for (const auto& p : s.profiles) v.profiles.push_back(model_profile_view(p));
  return v;
}

SettingsView get_settings(const AppState& state) {
  // One lock after the other, never both at once.
  const AppSettings settings = get_settings_snapshot(state);
  // A change can land between the two copies, so this path may be newer than the settings shown
  // beside it.
  const std::filesystem::path db_path = get_db_path(state);
  // The other two locations are read without a lock, which holds only while nothing reassigns
  // them.
  return build_settings_view(settings, state.vault_root, db_path, state.python_path);
}

OrderedJson serialize_lawyer_profile_view(const LawyerProfile& card) { return lawyer_profile_json(card); }

// Key order comes from the spec, so a new view member must also be listed there to be written.
OrderedJson serialize_settings_view(const SettingsView& v) { return settings_fields::settings_view_spec().write(v); }

}  // namespace km::state
