// The application configuration compiled into the program: identity, the one
// window "main", the content security policy with the hash of the script the
// shell places in every page, and the embedded assets. Both page hosts are
// built from it; start-up builds it once on a thread of its own.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "km_version.h"
#include "shell/assets.h"

namespace km::shell {

// Identity of the program as installers and the window manager see it.
inline constexpr std::string_view kProductName = "Kestrelmound";
inline constexpr std::string_view kProductVersion = kVersion;
inline constexpr std::string_view kIdentifier = "dev.orlavenn.kestrelmound";
inline constexpr std::string_view kPublisher = "OrlaVenn";
inline constexpr std::string_view kDescription = "Kestrelmound (隼丘) — Local-First Legal Evidence Workbench";
inline constexpr std::string_view kPackageName = "kestrelmound-desktop";

// The label of the one window; the back end titles it by that label.
inline constexpr std::string_view kMainWindowLabel = "main";
// The page's own title before the interface language sets one; the front
// end's index.html carries the same text.
inline constexpr std::string_view kDefaultWindowTitle = "kESTRELmOUND / 隼丘";

// The policy every page is served under (the front end holds no inline script
// or style element, so it needs nothing more).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'";

struct WindowConfig {
  std::string label{kMainWindowLabel};
  // The embedded page the window opens.
  std::string page = "/index.html";
  std::string title{kDefaultWindowTitle};
  int width = 1440;
  int height = 900;
  int min_width = 1080;
  int min_height = 700;
  bool resizable = true;
  // File drops reach the page as the shell's drag-and-drop events.
  bool file_drop_events = true;
};

struct AppConfig {
  std::string product_name{kProductName};
  std::string version{kProductVersion};
  std::string identifier{kIdentifier};
  std::vector<WindowConfig> windows;
  std::string csp{kContentSecurityPolicy};
  // "'sha256-…'" of the bridge script the shell places in every page.
  std::string global_script_hash;
  // Extra policy sources per page path; "/index.html" needs none.
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;
  std::span<const EmbeddedAsset> assets;

  // Returns the window with `label`, or null.
  const WindowConfig* window(std::string_view label) const;
  // Returns the policy header for the page at `path`: the policy with the
  // global script hash (and the page's own hashes) added to script-src.
  std::string csp_header(std::string_view path) const;
};

// Returns the compiled configuration. Throws only if the embedded data are
// unusable (start-up turns that into exit code 101).
AppConfig generated_context();

// Returns the policy source form "'sha256-<base64>'" of `script`'s digest.
std::string script_hash_source(std::string_view script);

}  // namespace km::shell
