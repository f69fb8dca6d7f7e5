// Page images out of the vault: which relative paths are confined to the
// vault root and with which refusal (rooted texts, "..", links, a sibling
// folder that only shares the root's name), the media type by the resolved
// file's extension, the data URL itself, and the files that are not read (a
// folder, a pipe named like an image, which must not hold a worker).
#include "db/documents/vault_images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;
using km::test::write_file;

constexpr const char* kOutside = "安全拦截：拒绝越界访问卷宗目录外文件";
constexpr const char* kRooted = "拒绝访问绝对路径图像";

struct ImageVault {
  km::test::TempDir t;
  fs::path vault = t.path() / "vault";
  ImageVault() {
    write_file(vault / "pages/c1/p1.png", "foobar");
    write_file(vault / "pages/c1/P2.PNG", "fo");
    write_file(vault / "pages/c1/p3.jpeg", "f");
    write_file(vault / "pages/c1/p4.webp", "foob");
    write_file(vault / "pages/c1/scan.gif", "GIF89a");
    write_file(vault / "pages/c1/noext", "x");
    write_file(vault / "pages/c1/empty.png", "");
    write_file(vault / "pages/c1/.png", "x");
    fs::create_directories(vault / "pages/c1/folder.png");
    write_file(t.path() / "outside.png", "secret");
    write_file(t.path() / "vault2/p.png", "sibling");
    fs::create_symlink(t.path() / "outside.png", vault / "pages/c1/escape.png");
    fs::create_symlink(vault / "pages/c1/p1.png", vault / "pages/c1/inside.png");
    fs::create_symlink(vault / "pages/c1/scan.gif", vault / "pages/c1/gif-as.png");
    fs::create_symlink(t.path() / "vault2", vault / "pages/elsewhere");
  }
  Result<std::string> url(std::string_view rel) const { return page_image_data_url(vault, rel); }
};

std::string text_of(const Result<std::string>& r) { return r ? *r : "error: " + r.error().text; }

TEST(PageImages, DataUrlsAndRefusals) {
  ImageVault v;
  struct Case {
    std::string rel;
    std::string expected;
  } cases[] = {
      // Standard Base64 with its padding, by the media type of the extension.
      {"pages/c1/p1.png", "data:image/png;base64,Zm9vYmFy"},
      {"pages/c1/P2.PNG", "data:image/png;base64,Zm8="},
      {"pages/c1/p3.jpeg", "data:image/jpeg;base64,Zg=="},
      {"pages/c1/p4.webp", "data:image/webp;base64,Zm9vYg=="},
      {"pages/c1/empty.png", "data:image/png;base64,"},
      {"pages\\c1\\p1.png", "data:image/png;base64,Zm9vYmFy"},  // written on Windows
      {"pages/../pages/c1/p1.png", "data:image/png;base64,Zm9vYmFy"},
      {"pages/c1/inside.png", "data:image/png;base64,Zm9vYmFy"},
      // Rooted texts are refused before any file is looked at.
      {"/etc/passwd.png", kRooted},
      {"\\pages\\c1\\p1.png", kRooted},
      {"C:\\Users\\p.png", kRooted},
      {"c:/Users/p.png", kRooted},
      {"\\\\server\\share\\p.png", kRooted},
      {"//server/share/p.png", kRooted},
      {"\\\\?\\C:\\p.png", kRooted},
      // Out of the vault: by "..", by a link, by a link to a folder, and the
      // sibling whose name only begins with the root's.
      {"../outside.png", kOutside},
      {"pages/c1/escape.png", kOutside},
      {"pages/elsewhere/p.png", kOutside},
      {"../vault2/p.png", kOutside},
      // Missing: the path as the caller gave it, also where it would lead out.
      {"pages/c1/none.png", "原件扫描图不存在: pages/c1/none.png"},
      {"../none.png", "原件扫描图不存在: ../none.png"},
      // The extension is the resolved file's, lower-cased.
      {"pages/c1/scan.gif", "不支持的图像格式: .gif"},
      {"pages/c1/gif-as.png", "不支持的图像格式: .gif"},
      {"pages/c1/noext", "不支持的图像格式: ."},
      {"pages/c1/.png", "不支持的图像格式: ."},
      {"", "不支持的图像格式: ."},  // the vault root itself
      {"pages", "不支持的图像格式: ."},
      {"pages/c1/folder.png", "读取图像失败: Is a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(v.url(c.rel)), c.expected.starts_with("data:") ? c.expected : "error: " + c.expected)
        << c.rel;
  }
}

// A database kept outside the vault has its run folders beside it: their
// page images are shown by their absolute path, and nothing else outside
// the vault is, however the path is written.
TEST(PageImages, TheDatabasesOwnRunFolderIsShownOutsideTheVault) {
  ImageVault v;
  const fs::path runs = v.t.path() / "elsewhere-db" / "runs";
  write_file(runs / "c1/判决书/_pages/page-0001.png", "foobar");
  write_file(v.t.path() / "elsewhere-db" / "beside.png", "secret");
  fs::create_symlink(v.t.path() / "outside.png", runs / "c1/escape.png");
  write_file(v.t.path() / "runs-other/p.png", "sibling");
  const std::string page = (runs / "c1/判决书/_pages/page-0001.png").string();
  struct Case {
    std::string rel;
    std::string expected;
  } cases[] = {
      {page, "data:image/png;base64,Zm9vYmFy"},
      {(runs / "c1/判决书/_pages/../_pages/page-0001.png").string(), "data:image/png;base64,Zm9vYmFy"},
      {(runs / "c1/none.png").string(), "原件扫描图不存在: " + (runs / "c1/none.png").string()},
      // Outside the run folder: refused as any absolute path, found or not.
      {(runs / "../beside.png").string(), kRooted},
      {(v.t.path() / "outside.png").string(), kRooted},
      {(v.t.path() / "runs-other/p.png").string(), kRooted},
      {"/etc/passwd.png", kRooted},
      // Inside it by name, out of it by a link.
      {(runs / "c1/escape.png").string(), kOutside},
      // Relative paths still go to the vault.
      {"pages/c1/p1.png", "data:image/png;base64,Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(page_image_data_url(v.vault, c.rel, runs)),
              c.expected.starts_with("data:") ? c.expected : "error: " + c.expected)
        << c.rel;
  }
  // Without a run folder an absolute path is never read.
  EXPECT_EQ(text_of(page_image_data_url(v.vault, page)), std::string("error: ") + kRooted);
  auto resolved = resolve_vault_image_path(v.vault, page, runs);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().text;
  EXPECT_EQ(*resolved, fs::canonical(page));
}

TEST(PageImages, TheResolvedPathIsCanonicalAndTheRootMustExist) {
  ImageVault v;
  auto path = resolve_vault_image_path(v.vault, "pages/c1/../c1/inside.png");
  ASSERT_TRUE(path.has_value()) << path.error().text;
  EXPECT_EQ(*path, fs::canonical(v.vault / "pages/c1/p1.png"));

  auto gone = resolve_vault_image_path(v.t.path() / "no-vault", "pages/c1/p1.png");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text, "无法定位卷宗根目录: No such file or directory");
}

TEST(PageImages, APipeNamedLikeAnImageIsRefusedWithoutWaiting) {
  ImageVault v;
  ASSERT_EQ(::mkfifo((v.vault / "pages/c1/pipe.png").c_str(), 0600), 0);
  // Nobody writes the pipe: a plain read would wait for ever.
  EXPECT_EQ(text_of(v.url("pages/c1/pipe.png")), "error: 读取图像失败: 不是常规文件");
}

TEST(PageImages, MediaTypesAndExtensions) {
  EXPECT_EQ(page_image_media_type("png"), "image/png");
  EXPECT_EQ(page_image_media_type("jpg"), "image/jpeg");
  EXPECT_EQ(page_image_media_type("PNG"), std::nullopt);  // callers lower-case first
  EXPECT_EQ(page_image_media_type("tiff"), std::nullopt);
  EXPECT_EQ(page_image_extension("/v/a.tar.PnG"), "png");
  EXPECT_EQ(page_image_extension("/v/.hidden"), "");
  EXPECT_EQ(page_image_extension("/v/trailing."), "");
  EXPECT_EQ(page_image_extension(fs::path("/v/a.\xff\xfe")), "");  // not text
}

}  // namespace
}  // namespace km::db
