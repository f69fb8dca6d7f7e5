// The embedded front end is exactly the front-end build: every file it wrote
// (the page, two icons, one style sheet, the entry script and the chunks the
// entry fetches when a view is first shown), each unpacking to the bytes the
// build wrote, and the configuration serving them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "shell/app_config.h"
#include "shell/assets.h"
#include "test_support/files.h"

namespace km::shell {
namespace {

using km::test::read_file;

const std::filesystem::path kDist = std::filesystem::path(KM_BINARY_ROOT) / "frontend-dist";

TEST(EmbeddedAssets, EveryBuiltFileUnpacksToExactlyTheBuiltBytes) {
  std::set<std::string> keys;
  std::size_t scripts = 0, sheets = 0;
  for (const auto& a : embedded_assets()) {
    keys.insert(std::string(a.key));
    if (a.key.starts_with("/assets/") && a.key.ends_with(".js")) ++scripts;
    if (a.key.starts_with("/assets/") && a.key.ends_with(".css")) ++sheets;
    auto bytes = unpack_asset(a);
    ASSERT_TRUE(bytes) << a.key;
    EXPECT_EQ(bytes->size(), a.unpacked_size) << a.key;
    const auto built = read_file(kDist / std::string(a.key.substr(1)));
    EXPECT_EQ(*bytes, built) << a.key << " differs from the front-end build";
    EXPECT_LT(a.packed.size(), a.unpacked_size + 16) << a.key;
  }
  std::set<std::string> built;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kDist)) {
    if (e.is_regular_file()) built.insert("/" + std::filesystem::relative(e.path(), kDist).generic_string());
  }
  EXPECT_EQ(keys, built) << "every file of the front-end build is embedded, and nothing else";
  EXPECT_TRUE(keys.contains("/index.html"));
  EXPECT_TRUE(keys.contains("/favicon.svg"));
  EXPECT_TRUE(keys.contains("/app-icon.png"));
  // The views fetched on first display are chunks of their own.
  EXPECT_GT(scripts, 2u);
  EXPECT_EQ(sheets, 1u);
}

TEST(EmbeddedAssets, PageRefersToItsStyleSheetAndOneEntryScriptAndHasNoInlineScript) {
  auto page = unpack_asset(*find_asset("/index.html"));
  ASSERT_TRUE(page);
  std::size_t named_scripts = 0;
  for (const auto& a : embedded_assets()) {
    const bool named = page->find("\"" + std::string(a.key) + "\"") != std::string::npos;
    if (a.key.ends_with(".css")) EXPECT_TRUE(named) << a.key;
    if (a.key.ends_with(".js") && named) ++named_scripts;
  }
  EXPECT_EQ(named_scripts, 1u);
  EXPECT_NE(page->find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(page->find("<title>kESTRELmOUND / 隼丘</title>"), std::string::npos);
  EXPECT_NE(page->find("id=\"root\""), std::string::npos);
  EXPECT_EQ(page->find("<script>"), std::string::npos);
  EXPECT_EQ(page->find("<style"), std::string::npos);
}

TEST(EmbeddedAssets, UnknownKeyAndCorruptStreamFail) {
  EXPECT_EQ(find_asset("/nope.js"), nullptr);
  EXPECT_EQ(find_asset("index.html"), nullptr);  // keys carry the leading slash
  const EmbeddedAsset& page = *find_asset("/index.html");
  std::vector<unsigned char> cut(page.packed.begin(), page.packed.begin() + page.packed.size() / 2);
  EXPECT_FALSE(unpack_asset({page.key, page.mime, cut, page.unpacked_size}));
  // A stream that unpacks to more than it claims is refused, not truncated.
  EXPECT_FALSE(unpack_asset({page.key, page.mime, page.packed, page.unpacked_size - 1}));
}

TEST(AppConfiguration, WindowPolicyAndIdentity) {
  const AppConfig cfg = generated_context();
  ASSERT_EQ(cfg.windows.size(), 1u);
  const WindowConfig* w = cfg.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "kESTRELmOUND / 隼丘");
  EXPECT_EQ(w->width, 1440);
  EXPECT_EQ(w->height, 900);
  EXPECT_EQ(w->min_width, 1080);
  EXPECT_EQ(w->min_height, 700);
  EXPECT_EQ(cfg.window("other"), nullptr);
  EXPECT_EQ(cfg.identifier, "dev.orlavenn.kestrelmound");
  EXPECT_EQ(cfg.version, "0.6.6");
  // "'sha256-" + 44 base64 characters + "'".
  EXPECT_EQ(cfg.global_script_hash.size(), 53u);
  EXPECT_TRUE(cfg.global_script_hash.starts_with("'sha256-"));
  EXPECT_EQ(cfg.csp_header("/index.html"),
            "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self' " +
                cfg.global_script_hash);
}

TEST(AppConfiguration, ScriptHashIsTheBase64Sha256) {
  // sha256("") = e3b0c442…; its base64 form is well known.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

}  // namespace
}  // namespace km::shell
