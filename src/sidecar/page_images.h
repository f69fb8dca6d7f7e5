// Page images the reader shows, drawn when first asked for: the import reads
// a text-layer page from its text and leaves its image undrawn, so the text
// is searchable long before the last page would have been drawn.
//
//   auto url = sidecar::page_image_data_url_drawn(st, "runs/c1/a/_pages/page-0003.png");
//   // *url: "data:image/png;base64,iVBORw0…" (drawn first when it was missing)
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace km::state {
class AppState;
}

namespace km::sidecar {

// The resolution the import stores text-layer page sizes at; the engine's
// DISPLAY_DPI and core/page_render.py's DEFAULT_DPI hold the same value.
inline constexpr int kDisplayDpi = 144;

// Returns the data URL of the page image `rel` (as db::page_image_data_url
// reads it). When nothing is at that path yet and a page row names it, the
// image is first drawn from the document's original PDF into the case's own
// run folder, by the program's kept `core.cli render-page --serve` process
// (one per program, views in turn; without it, by one `core.cli render-page`
// child), once the original's
// digest (db::file_sha256_hex, read again only when its size or modification
// time changed) is found to be the imported one. Fails with
// db::page_image_data_url's texts, "页面图像不在本案运行目录中" (a target
// outside the case's runs), resolve_document_original's texts, "原件不是 PDF，
// 无法渲染页面: {name}" or "渲染页面图像失败: {detail}" (a changed original:
// "渲染页面图像失败: 原件已在导入后改变，无法渲染第 {N} 页: {name}").
[[nodiscard]] Result<std::string> page_image_data_url_drawn(const state::AppState& st, std::string_view rel);

}  // namespace km::sidecar
