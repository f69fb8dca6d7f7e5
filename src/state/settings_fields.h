// The settings described once: per setting its key in the settings file, its
// member, the rule by which a stored value is taken, and its form in the view.
// Loading, saving and the view walk these tables; the profile list and the
// credential store are handled beside them, in settings_file.cpp.
#pragma once

#include "state/settings.h"
#include "state/settings_view.h"
#include "util/json.h"
#include "util/record/args.h"

namespace km::state::settings_fields {

// What reading the sections noticed besides the values.
struct FileNotes {
  // A non-empty key was found in the file, where earlier releases kept keys.
  bool key_in_file = false;
};

// Reads every setting `doc` holds into `settings`; a missing key, or a value
// its rule does not take, leaves the setting as it was. Cannot fail.
void read_file_sections(const Json& doc, AppSettings& settings, FileNotes& notes);

// Writes every setting into `doc` in the file's form: sections as objects,
// keys as empty text, the markers earlier releases read. Cannot fail.
void write_file_sections(const AppSettings& settings, Json& doc);

// Copies every setting into `view`, keys only as set-or-not and masked.
void show_settings(const AppSettings& settings, SettingsView& view);

// Returns the view's record description, its fields in the answer's key order.
const args::RecordSpec<SettingsView>& settings_view_spec();

}  // namespace km::state::settings_fields
