// Shared pieces of the court engine tests: a configuration whose items are
// small and whose addresses point at local fakes, a fake Ollama, file
// writers for the engine layout and test packs written with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "court_models/engine_config.h"
#include "court_models/engine_layout.h"
#include "test_support/files.h"
#include "test_support/local_http_server.h"
#include "util/crypto.h"

namespace km::court_models::test {

namespace fs = std::filesystem;

// An address where nothing listens: the probe's refused connection.
inline constexpr const char* kNoOllama = "http://127.0.0.1:1";

// Returns `n` bytes that differ from those of another `seed`.
inline std::string test_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return s;
}

// The build's items with the given sizes and digests and no addresses.
inline CourtEngineConfig small_config() {
  CourtEngineConfig c = default_court_engine_config();
  c.download_base_url.clear();
  c.model_hub_url.clear();
  c.model_mirror_url.clear();
  c.ollama_base_url = kNoOllama;
  return c;
}

inline void set_item(CourtModelItem& item, const std::string& bytes) {
  item.size = bytes.size();
  item.sha256 = crypto::sha256_hex(bytes);
}

// An Ollama stand-in listing `names` (its /api/tags answers `status`).
struct FakeOllama {
  km::test::LocalHttpServer server;
  FakeOllama(std::vector<std::string> names, int status = 200, std::string raw_body = {}) {
    server.server->Get("/api/tags", [names, status, raw_body](const httplib::Request&, httplib::Response& res) {
      std::string body = raw_body;
      if (body.empty()) {
        body = R"({"models":[)";
        for (std::size_t i = 0; i < names.size(); ++i) body += (i ? "," : "") + std::string(R"({"name":")") + names[i] + "\"}";
        body += "]}";
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    EXPECT_TRUE(server.start());
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port); }
};

// The five acoustic files (optionally without one) under acoustic_v2.
inline void write_acoustic(const fs::path& vault, const std::string& skip = {}) {
  const fs::path base = acoustic_v2_dir(vault);
  for (const char* rel : {"lib/libsherpa-onnx-c-api.so", "models/silero_vad.onnx", "models/campplus_zh_en.onnx",
                          "models/sense_voice/model.int8.onnx", "models/sense_voice/tokens.txt"}) {
    if (skip == rel) continue;
    km::test::write_file(base / rel, "x");
  }
}

inline void write_weights(const fs::path& vault, const CourtEngineConfig& c, std::uint64_t size) {
  const fs::path p = court_gemma_model_path(vault, c);
  fs::create_directories(p.parent_path());
  km::test::write_file(p, "");
  fs::resize_file(p, size);
}

// One entry of a test pack.
struct TarEntry {
  std::string name;
  unsigned type = AE_IFREG;
  std::string content;
  unsigned mode = 0644;
  std::string link;       // a symbolic link's target
  std::string hardlink;   // a hard link's target name
};

// Writes a gzip tar of `entries` to `path`.
inline void write_tar_gz(const fs::path& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.mode);
    archive_entry_set_uid(en, 4242);
    archive_entry_set_gid(en, 4242);
    if (!e.link.empty()) archive_entry_set_symlink(en, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(en, e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(en, 0x0103);
    archive_entry_set_size(en, e.type == AE_IFREG && e.hardlink.empty() ? e.content.size() : 0);
    archive_write_header(a, en);
    if (e.type == AE_IFREG && e.hardlink.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace km::court_models::test
