// The engines folder and what lies in it: `court_models` beside the case
// database, its fixed paths, the readiness tests that decide from the disk
// alone whether each engine is there, its size and its removal. Shared by the
// status, the download, the model server and the live session start.
#pragma once

#include <cstdint>
#include <filesystem>

#include "court_models/engine_config.h"
#include "util/error.h"

namespace km::court_models {

// --- Paths (each from the vault root) ----------------------------------------

// <vault root>/out/vault/court_models.
std::filesystem::path court_models_dir(const std::filesystem::path& vault_root);
// The acoustic engine (`acoustic_v2`), handed to the live worker.
std::filesystem::path acoustic_v2_dir(const std::filesystem::path& vault_root);
// The previous acoustic pack, only looked at for the upgrade flag.
std::filesystem::path acoustic_v1_dir(const std::filesystem::path& vault_root);
// The inference server runtime (`llama_v1`) and its program `bin/llama-server`.
std::filesystem::path llama_runtime_dir(const std::filesystem::path& vault_root);
std::filesystem::path llama_server_exe_path(const std::filesystem::path& vault_root);
// The pack archives while they download and until they are unpacked.
std::filesystem::path downloads_dir(const std::filesystem::path& vault_root);
// models/<weights file>.
std::filesystem::path court_gemma_model_path(const std::filesystem::path& vault_root, const CourtEngineConfig& config);

// --- Readiness (never fail: any file-system error is absence) ----------------

// Returns whether `path` exists and is a regular file: a folder or a symbolic
// link (to anything) is not.
bool is_plain_file(const std::filesystem::path& path);
// Returns whether the five files of the acoustic engine are plain files:
// lib/libsherpa-onnx-c-api.so, models/silero_vad.onnx,
// models/campplus_zh_en.onnx, models/sense_voice/model.int8.onnx and
// models/sense_voice/tokens.txt under `acoustic_v2`.
bool acoustic_v2_ready(const std::filesystem::path& vault_root);
// Returns whether the server program is a plain file.
bool llama_runtime_ready(const std::filesystem::path& vault_root);
// Returns whether the weights are a plain file of exactly the configured size
// (no digest: that is checked when they are downloaded).
bool gemma_weights_ready(const std::filesystem::path& vault_root, const CourtEngineConfig& config);
// Returns whether `acoustic_v1` is a folder.
bool acoustic_v1_present(const std::filesystem::path& vault_root);

// Returns the bytes of the files under `dir`, symbolic links skipped (never
// followed), sub-folders descended, the sum saturating at the largest value;
// 0 for a folder that is missing or cannot be listed.
std::uint64_t dir_size_bytes(const std::filesystem::path& dir);

// --- Removal -----------------------------------------------------------------

// Deletes the engines folder with everything in it; a missing folder is
// success. Fails with "清理本地开庭模型目录失败: {e}" (what could not be deleted
// stays; a later call tries again).
[[nodiscard]] Result<void> remove_court_models_dir(const std::filesystem::path& vault_root);

}  // namespace km::court_models
