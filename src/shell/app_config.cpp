// Builds the compiled application configuration and the policy header.
#include "shell/app_config.h"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

#include "shell/bridge_script.h"
#include "util/crypto.h"

namespace km::shell {

// Assembles the configuration from compiled-in data and derives each page's policy header from it.
// generated_context hashes the bridge script once; csp_header later splices that hash, with any
// hashes listed for the page, into a copy of the stored policy.
std::string script_hash_source(std::string_view script) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(script.data(), script.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return "'sha256-" + crypto::base64_encode(digest.data(), digest.size()) + "'";
}

const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::string AppConfig::csp_header(std::string_view path) const {
  std::string extra;
  if (!global_script_hash.empty()) extra += " " + global_script_hash;
  if (auto it = page_hashes.find(path); it != page_hashes.end()) {
    for (const auto& h : it->second) extra += " " + h;
  }
  if (extra.empty()) return csp;
  std::string out = csp;
  const std::string directive = "script-src 'self'";
  // Each piece of extra brings its own leading space, so it can follow 'self' directly. A policy
  // without this exact directive text is returned unchanged.
  if (auto at = out.find(directive); at != std::string::npos) out.insert(at + directive.size(), extra);
  return out;
}

AppConfig generated_context() {
  AppConfig cfg;
  cfg.windows.push_back(WindowConfig{});
  cfg.global_script_hash = script_hash_source(bridge_script());
  cfg.page_hashes.emplace("/index.html", std::vector<std::string>{});
  cfg.assets = embedded_assets();
  // A missing page is reported while the configuration is built, before any window tries to open
  // it.
  if (!find_asset(cfg.windows.front().page)) throw std::runtime_error("the embedded page index.html is missing");
  return cfg;
}

}  // namespace km::shell
