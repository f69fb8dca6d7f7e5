// Entry point of the kESTRELmOUND back end.
// Start-up and the window come with the shell; until then the program loads
// the settings of the vault it is pointed at and reports where it stands.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/credential_store.h"
#include "state/settings_file.h"

int main() {
  const char* vault = std::getenv("KESTRELMOUND_VAULT_ROOT");
  const std::filesystem::path root = vault ? vault : std::filesystem::current_path();
  auto store = km::platform::default_credential_store();
  auto settings = km::state::load_settings(root / km::state::kSettingsFileName, *store);
  const auto s = settings ? *settings : km::state::default_settings();
  std::printf("kESTRELmOUND vault %s, language %s, %zu compute profiles\n", root.c_str(),
              s.ui_lang.c_str(), s.profiles.size());
  return 0;
}
