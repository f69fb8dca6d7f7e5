// The engines folder's paths, readiness tests, size and removal.
#include "court_models/engine_layout.h"

#include <limits>
#include <system_error>

namespace km::court_models {

namespace fs = std::filesystem;

// Derives the engine paths from one vault root and answers from the disk which engines are
// present, how much space a folder takes and whether removal worked. The path builders only join
// names and touch no file. The readiness tests build on them and cache nothing, so each call sees
// the disk as it is then.
fs::path court_models_dir(const fs::path& vault_root) { return vault_root / "out" / "vault" / "court_models"; }
fs::path acoustic_v2_dir(const fs::path& vault_root) { return court_models_dir(vault_root) / "acoustic_v2"; }
fs::path acoustic_v1_dir(const fs::path& vault_root) { return court_models_dir(vault_root) / "acoustic_v1"; }
fs::path llama_runtime_dir(const fs::path& vault_root) { return court_models_dir(vault_root) / "llama_v1"; }
fs::path llama_server_exe_path(const fs::path& vault_root) {
  return llama_runtime_dir(vault_root) / "bin" / "llama-server";
}
fs::path downloads_dir(const fs::path& vault_root) { return court_models_dir(vault_root) / "downloads"; }
fs::path court_gemma_model_path(const fs::path& vault_root, const CourtEngineConfig& config) {
  return court_models_dir(vault_root) / "models" / config.gemma_weights.file_name;
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status: a link is judged as a link, never by what it points at.
  return fs::symlink_status(path, ec).type() == fs::file_type::regular && !ec;
}

bool acoustic_v2_ready(const fs::path& vault_root) {
  const fs::path base = acoustic_v2_dir(vault_root);
  // In this order; the first missing file ends the test.
  for (const fs::path& rel : {fs::path("lib") / "libsherpa-onnx-c-api.so", fs::path("models") / "silero_vad.onnx",
                              fs::path("models") / "campplus_zh_en.onnx",
                              fs::path("models") / "sense_voice" / "model.int8.onnx",
                              fs::path("models") / "sense_voice" / "tokens.txt"}) {
    // Only presence and file type count here: an empty or damaged file still passes.
    if (!is_plain_file(base / rel)) return false;
  }
  return true;
}

bool llama_runtime_ready(const fs::path& vault_root) { return is_plain_file(llama_server_exe_path(vault_root)); }

bool gemma_weights_ready(const fs::path& vault_root, const CourtEngineConfig& config) {
  const fs::path p = court_gemma_model_path(vault_root, config);
  // Tested first because file_size follows symbolic links, so a link to a file of the right size
  // would otherwise pass.
  if (!is_plain_file(p)) return false;
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return !ec && size == config.gemma_weights.size;
}

bool acoustic_v1_present(const fs::path& vault_root) {
  std::error_code ec;
  return fs::symlink_status(acoustic_v1_dir(vault_root), ec).type() == fs::file_type::directory && !ec;
}

std::uint64_t dir_size_bytes(const fs::path& dir) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  // A failed increment turns the iterator into the end one, so a listing that breaks off midway
  // returns the sum gathered so far.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    const auto type = it->symlink_status(e2).type();
    // Skipping links keeps the recursion inside the tree and free of cycles.
    if (e2 || type == fs::file_type::symlink) continue;
    std::uint64_t add = 0;
    if (type == fs::file_type::directory) {
      add = dir_size_bytes(it->path());
    } else {
      const auto n = it->file_size(e2);
      if (!e2) add = n;
    }
    // Compares with the room left, since total + add could wrap: with total at kMax - 5, an add of
    // 10 exceeds 5 and gives kMax.
    total = add > kMax - total ? kMax : total + add;
  }
  return total;
}

Result<void> remove_court_models_dir(const fs::path& vault_root) {
  const fs::path dir = court_models_dir(vault_root);
  std::error_code ec;
  const auto type = fs::symlink_status(dir, ec).type();
  // A dangling link at this path is not "not_found", so it goes on to remove_all, which deletes
  // the link itself and not its target.
  if (type == fs::file_type::not_found) return {};
  fs::remove_all(dir, ec);
  if (ec) return fail("清理本地开庭模型目录失败: " + ec.message());
  return {};
}

}  // namespace km::court_models
