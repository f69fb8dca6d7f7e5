// Build tool: turns the front-end build folder into a C++ source that holds
// its files (the page, the two icons, one style sheet, the entry script and
// the script chunks the page fetches when a part is first shown), each as its
// own brotli stream, keyed by request path.
// Its own program because the asset names carry build-time hashes, so the
// list is only known after the front-end build has run.
//
//   embed_assets <dist folder> <output .cpp>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Asset {
  std::string key;
  std::string mime;
  fs::path file;
};

int die(const std::string& text) {
  std::fprintf(stderr, "embed_assets: %s\n", text.c_str());
  return 1;
}

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return die("usage: embed_assets <dist folder> <output .cpp>");
  const fs::path dist = argv[1];
  std::vector<Asset> assets = {
      {"/index.html", "text/html; charset=utf-8", dist / "index.html"},
      {"/favicon.svg", "image/svg+xml", dist / "favicon.svg"},
      {"/app-icon.png", "image/png", dist / "app-icon.png"},
  };
  // Scripts and exactly one style sheet, nothing else.
  std::error_code ec;
  int scripts = 0, sheets = 0;
  for (const auto& e : fs::directory_iterator(dist / "assets", ec)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() == ".js") {
      ++scripts;
      assets.push_back({"/assets/" + name, "text/javascript; charset=utf-8", e.path()});
    } else if (e.path().extension() == ".css") {
      ++sheets;
      assets.push_back({"/assets/" + name, "text/css; charset=utf-8", e.path()});
    } else {
      return die("unexpected file in the front-end build: " + e.path().string());
    }
  }
  if (ec) return die("cannot list " + (dist / "assets").string() + ": " + ec.message());
  // In name order, so the same build gives the same source.
  std::sort(assets.begin() + 3, assets.end(), [](const Asset& x, const Asset& y) { return x.key < y.key; });
  if (scripts < 1 || sheets != 1) return die("the front-end build must emit scripts and one style sheet");

  // The page names its style sheet and its entry script; the other scripts
  // are chunks the entry fetches by name.
  std::string page;
  if (!read_file(dist / "index.html", page)) return die("cannot read index.html");
  int named_scripts = 0;
  for (std::size_t i = 3; i < assets.size(); ++i) {
    const bool named = page.find("\"" + assets[i].key + "\"") != std::string::npos;
    if (assets[i].key.ends_with(".css") && !named) return die("index.html does not refer to " + assets[i].key);
    if (assets[i].key.ends_with(".js") && named) ++named_scripts;
  }
  if (named_scripts != 1) return die("index.html must refer to exactly one entry script");

  std::ostringstream out;
  out << "// Generated from the front-end build by embed_assets; do not edit.\n"
         "#include \"shell/assets.h\"\n\n"
         "namespace km::shell::internal {\n\n";
  std::vector<std::size_t> packed_sizes, unpacked_sizes;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    std::string raw;
    if (!read_file(assets[i].file, raw)) return die("cannot read " + assets[i].file.string());
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(raw.size()) + 64);
    std::size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const std::uint8_t*>(raw.data()), &packed_size, packed.data()))
      return die("brotli failed on " + assets[i].file.string());
    packed_sizes.push_back(packed_size);
    unpacked_sizes.push_back(raw.size());
    out << "alignas(16) static const unsigned char kAsset" << i << "[] = {";
    for (std::size_t b = 0; b < packed_size; ++b) {
      if (b % 24 == 0) out << "\n ";
      out << ' ' << static_cast<unsigned>(packed[b]) << ',';
    }
    out << "\n};\n\n";
  }
  out << "const EmbeddedAsset kEmbeddedAssets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "    {\"" << assets[i].key << "\", \"" << assets[i].mime << "\", {kAsset" << i << ", "
        << packed_sizes[i] << "}, " << unpacked_sizes[i] << "},\n";
  }
  out << "};\nconst std::size_t kEmbeddedAssetCount = " << assets.size() << ";\n\n"
      << "}  // namespace km::shell::internal\n";

  const fs::path target = argv[2];
  const fs::path tmp = target.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out.str();
    if (!f) return die("cannot write " + tmp.string());
  }
  fs::rename(tmp, target, ec);
  if (ec) return die("cannot replace " + target.string() + ": " + ec.message());
  return 0;
}
