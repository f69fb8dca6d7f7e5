// The web front end as the program carries it: five files, each stored as its
// own brotli stream and keyed by its request path ("/index.html", …). Nothing
// of the interface is read from disk at run time; both page hosts serve these.
//
//   const auto* page = km::shell::find_asset("/index.html");
//   auto bytes = km::shell::unpack_asset(*page);
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace km::shell {

struct EmbeddedAsset {
  // The request path, with its leading slash.
  std::string_view key;
  // The Content-Type it is served with.
  std::string_view mime;
  // The brotli stream.
  std::span<const unsigned char> packed;
  // The size of the file the stream unpacks to.
  std::size_t unpacked_size;
};

// Returns every embedded asset, the page first.
std::span<const EmbeddedAsset> embedded_assets();

// Returns the asset stored under `key` (a path with its leading slash), or
// null when none is.
const EmbeddedAsset* find_asset(std::string_view key);

// Returns the unpacked bytes; fails when the stream is corrupt or does not
// unpack to exactly `unpacked_size` bytes.
[[nodiscard]] Result<std::string> unpack_asset(const EmbeddedAsset& asset);

// Every asset unpacked, by key: (mime, bytes). Both page hosts serve from it.
using AssetFiles = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;

// Returns `assets` unpacked by key; fails on the first corrupt stream.
[[nodiscard]] Result<AssetFiles> unpack_assets(std::span<const EmbeddedAsset> assets);

namespace internal {
// Filled in by the source generated from the front-end build.
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
}  // namespace internal

}  // namespace km::shell
