// Lookup and unpacking of the embedded front-end assets.
#include "shell/assets.h"

#include <brotli/decode.h>

namespace km::shell {

std::span<const EmbeddedAsset> embedded_assets() {
  return {internal::kEmbeddedAssets, internal::kEmbeddedAssetCount};
}

const EmbeddedAsset* find_asset(std::string_view key) {
  for (const auto& a : embedded_assets()) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

Result<std::string> unpack_asset(const EmbeddedAsset& asset) {
  std::string out(asset.unpacked_size, '\0');
  std::size_t size = out.size();
  // One byte of slack would let a longer stream through unnoticed, so decode
  // into exactly the expected size and treat "needs more room" as corrupt.
  const auto result = BrotliDecoderDecompress(asset.packed.size(), asset.packed.data(), &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.unpacked_size)
    return failf("界面资源损坏: {}", asset.key);
  return out;
}

Result<AssetFiles> unpack_assets(std::span<const EmbeddedAsset> assets) {
  AssetFiles files;
  for (const auto& asset : assets) {
    auto bytes = unpack_asset(asset);
    if (!bytes) return std::unexpected(bytes.error());
    files.emplace(std::string(asset.key), std::make_pair(std::string(asset.mime), std::move(*bytes)));
  }
  return files;
}

}  // namespace km::shell
