// The page image read is bounded: a file larger than any page image the
// import writes (a sparse file costs no disk) is refused at once, before a
// byte of it is read or a data URL the size of it is built; one at the bound
// is still an image.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "db/documents/vault_images.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace km::db {
namespace {

namespace fs = std::filesystem;

void sparse_file(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

TEST(PageImageSize, AnImageLargerThanAnyPageIsRefusedWithoutReadingIt) {
  km::test::TempDir t;
  const fs::path vault = t.path() / "vault";
  struct Row {
    const char* name;
    std::uint64_t size;
  };
  const Row rows[] = {{"pages/c1/huge.png", 512ull << 20}, {"pages/c1/one-over.jpg", kMaxPageImageBytes + 1}};
  for (const Row& r : rows) {
    sparse_file(vault / r.name, r.size);
    const auto started = std::chrono::steady_clock::now();
    auto url = page_image_data_url(vault, r.name);
    ASSERT_FALSE(url) << r.name;
    EXPECT_EQ(url.error().text, "读取图像失败: 图像过大") << r.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << r.name;
  }
  km::test::write_file(vault / "pages/c1/p1.png", "foobar");
  auto ok = page_image_data_url(vault, "pages/c1/p1.png");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, "data:image/png;base64,Zm9vYmFy");
}

}  // namespace
}  // namespace km::db
