// The engines' status from the disk and the Ollama probe: the readiness
// edges (a byte off, a missing token table, a folder or a link in place of a
// file), the bytes still to fetch, the folder's size with links skipped, and
// the probe's name matching and its answers to a fake Ollama.
#include <gtest/gtest.h>

#include <functional>

#include "court_models/engine_status.h"
#include "court_models/ollama_probe.h"
#include "court_test_support.h"
#include "test_support/temp_dir.h"

namespace {

using namespace km::court_models;
using namespace km::court_models::test;
using km::test::write_file;

// Checks what the engine code reports from files in a temporary vault, a loopback Ollama and the
// user's settings. The readiness table lays out the files of a row, builds the status and compares
// its flags and the bytes left to fetch; rows get a fresh folder each but share one fake Ollama.
// The other tests pin the record's exact text, the folder size, the name matching and how the
// probe reads good and bad answers.
struct StatusCase {
  const char* name;
  std::function<void(const fs::path& vault, const CourtEngineConfig&)> lay_out;
  bool confirmed;
  // Picks the address the probe is given and is also the expected value of both Ollama flags,
  // since no row has a reachable service without the model.
  bool ollama_lists_model;
  // acoustic, upgrade, runtime, weights, all_ready
  bool acoustic, upgrade, runtime, weights, all_ready;
  // The acoustic pack counts while its files are incomplete. Server and weights count as one sum:
  // with the weights a byte short and the server present, the full 2863044431 is still expected,
  // and with the model in Ollama the pair adds 0.
  std::uint64_t total_download;
};

TEST(CourtEngineStatus, ReadinessAndBytesToFetchFollowTheDisk) {
  const CourtEngineConfig base = default_court_engine_config();
  const std::uint64_t kAcoustic = 194640397, kPair = 2863044431ULL;
  const auto weights_exact = [&](const fs::path& v, const CourtEngineConfig& c) {
    write_weights(v, c, c.gemma_weights.size);
  };
  const auto runtime = [](const fs::path& v) { write_file(llama_server_exe_path(v), "#!/bin/sh\n"); };
  const StatusCase cases[] = {
      {"fresh vault", [](const fs::path&, const CourtEngineConfig&) {}, false, false,
       false, false, false, false, false, kAcoustic + kPair},
      {"Ollama model and acoustic engine", [](const fs::path& v, const CourtEngineConfig&) { write_acoustic(v); },
       true, true, true, false, false, false, true, 0},
      {"weights one byte short",
       [&](const fs::path& v, const CourtEngineConfig& c) {
         write_acoustic(v);
         runtime(v);
         write_weights(v, c, c.gemma_weights.size - 1);
       },
       true, false, true, false, true, false, false, kPair},
      {"weights one byte long",
       [&](const fs::path& v, const CourtEngineConfig& c) {
         // A longer file is as wrong as a shorter one: the size must match exactly.
         runtime(v);
         write_weights(v, c, c.gemma_weights.size + 1);
       },
       true, false, false, false, true, false, false, kAcoustic + kPair},
      {"tokens missing, old pack present",
       [](const fs::path& v, const CourtEngineConfig&) {
         // Four of the five acoustic files are not enough, and the old folder, even empty, then
         // makes the missing pack an upgrade.
         write_acoustic(v, "models/sense_voice/tokens.txt");
         fs::create_directories(acoustic_v1_dir(v));
       },
       true, false, false, true, false, false, false, kAcoustic + kPair},
      {"complete pack beside the old one",
       [](const fs::path& v, const CourtEngineConfig&) {
         write_acoustic(v);
         fs::create_directories(acoustic_v1_dir(v));
       },
       true, false, true, false, false, false, false, kPair},
      {"a folder named like the server program",
       [](const fs::path& v, const CourtEngineConfig&) { fs::create_directories(llama_server_exe_path(v)); },
       true, false, false, false, false, false, false, kAcoustic + kPair},
      {"a link in place of the server program",
       [](const fs::path& v, const CourtEngineConfig&) {
         // The link's target is a regular file, so a check that followed links would call the
         // server ready.
         write_file(v / "elsewhere", "x");
         fs::create_directories(llama_server_exe_path(v).parent_path());
         fs::create_symlink(v / "elsewhere", llama_server_exe_path(v));
       },
       true, false, false, false, false, false, false, kAcoustic + kPair},
      {"everything on disk, not confirmed",
       [&](const fs::path& v, const CourtEngineConfig& c) {
         write_acoustic(v);
         runtime(v);
         weights_exact(v, c);
       },
       false, false, true, false, true, true, false, 0},
      {"everything on disk, confirmed",
       [&](const fs::path& v, const CourtEngineConfig& c) {
         // Same files as the row above: consent alone turns all_ready on, and no Ollama is needed.
         write_acoustic(v);
         runtime(v);
         weights_exact(v, c);
       },
       true, false, true, false, true, true, true, 0},
  };
  // The model setting passed below is empty, which means gemma4:e2b, and the name listed here
  // counts as that model.
  FakeOllama ollama({"gemma3n:e2b"});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    km::test::TempDir tmp;
    CourtEngineConfig c = base;
    c.ollama_base_url = tc.ollama_lists_model ? ollama.base() : kNoOllama;
    tc.lay_out(tmp.path(), c);
    const CourtModelsStatus s = build_court_models_status(c, tmp.path(), tc.confirmed, "", false);
    EXPECT_EQ(s.acoustic_ready, tc.acoustic);
    EXPECT_EQ(s.acoustic_upgrade_available, tc.upgrade);
    EXPECT_EQ(s.llama_runtime_ready, tc.runtime);
    EXPECT_EQ(s.gemma_weights_ready, tc.weights);
    EXPECT_EQ(s.ollama_reachable, tc.ollama_lists_model);
    EXPECT_EQ(s.ollama_gemma_installed, tc.ollama_lists_model);
    EXPECT_EQ(s.all_ready, tc.all_ready);
    EXPECT_EQ(s.total_download_bytes, tc.total_download);
    EXPECT_EQ(s.confirmed, tc.confirmed);
  }
}

TEST(CourtEngineStatus, RecordKeysPlatformAndFolder) {
  km::test::TempDir tmp;
  // The last argument comes back as downloading. small_config clears the addresses but keeps the
  // sizes, so the total is still that of a fresh vault.
  const auto s = build_court_models_status(small_config(), tmp.path(), false, "", true);
  EXPECT_EQ(km::dump_compact(km::args::write_record(s)),
            R"({"confirmed":false,"platform":"linux-x86_64","models_dir":")" +
                (tmp.path() / "out" / "vault" / "court_models").string() +
                R"(","acoustic_ready":false,"acoustic_upgrade_available":false,"llama_runtime_ready":false,)"
                R"("gemma_weights_ready":false,"ollama_reachable":false,"ollama_gemma_installed":false,)"
                R"("all_ready":false,"downloading":true,"disk_usage_bytes":0,"total_download_bytes":3057684828})");
}

TEST(CourtEngineStatus, FolderSizeCountsFilesOnceAndSkipsLinks) {
  km::test::TempDir tmp;
  const fs::path dir = court_models_dir(tmp.path());
  write_file(dir / "a", std::string(1000, 'a'));
  write_file(dir / "sub" / "deeper" / "b", std::string(24, 'b'));
  write_file(tmp.path() / "outside", std::string(5000, 'o'));
  fs::create_symlink(tmp.path() / "outside", dir / "link_to_file");
  // This link leads to a parent of the measured folder, so following it would count files again or
  // go round in circles. Without links the sum is 1000 + 24 = 1024.
  fs::create_symlink(tmp.path(), dir / "sub" / "link_to_folder");
  EXPECT_EQ(dir_size_bytes(dir), 1024u);
  EXPECT_EQ(dir_size_bytes(tmp.path() / "missing"), 0u);
}

// The setting is trimmed and compared without regard to case, and one without a tag accepts a
// tagged name. A longer tag passes for gemma4:e2b, as in gemma4:e2b-it-q4_K_M, but not for
// qwen3:8b, where qwen3:8b-instruct is another model.
TEST(CourtEngineProbe, NameMatching) {
  struct Case {
    const char* id;
    const char* name;
    bool match;
  } cases[] = {
      {"gemma4:e2b", "gemma4:e2b", true},
      {"gemma4:e2b", "gemma3n:e2b", true},
      {"gemma4:e2b", "gemma4:e2b-it-q4_K_M", true},
      {"gemma4:e2b", "gemma4:e4b", false},
      {"  Qwen3:8B ", "qwen3:8b", true},
      {"qwen3", "qwen3:8b", true},
      {"qwen3:8b", "qwen3:14b", false},
      {"qwen3:8b", "qwen3:8b-instruct", false},
      {"llama3", "mistral:7b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ollama_model_matches(c.id, c.name), c.match) << c.id << " / " << c.name;
  }
}

TEST(CourtEngineProbe, AnswersOfTheService) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* setting;
    bool reachable, installed;
  } cases[] = {
      {"listed with capitals in the setting", 200, R"({"models":[{"name":"other"},{"name":"qwen3:8b"}]})",
       " Qwen3:8B ", true, true},
      {"empty list", 200, R"({"models":[]})", "", true, false},
      {"not JSON", 200, "<html>", "", true, false},
      {"entries without a name", 200, R"({"models":[1,{"model":"gemma4:e2b"},{"name":7}]})", "", true, false},
      {"an error status", 500, R"({"models":[{"name":"gemma4:e2b"}]})", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-empty body replaces the list built from names, so each row decides the raw answer.
    FakeOllama ollama({}, c.status, c.body);
    const auto p = probe_local_ollama(true, c.setting, ollama.base());
    // In these rows a 200 is reachable even when its body is not JSON, and entries without a text
    // name are passed over. The 500 is unreachable although its body lists the default model.
    EXPECT_EQ(p.ollama_reachable, c.reachable);
    EXPECT_EQ(p.model_installed, c.installed);
  }
  const auto none = probe_local_ollama(false, "  ", kNoOllama);
  EXPECT_EQ(km::dump_compact(km::args::write_record(none)),
            R"({"confirmed":false,"model_id":"gemma4:e2b","ollama_reachable":false,"model_installed":false,)"
            R"("pull_command":"ollama pull gemma4:e2b"})");
  // The pull command trims the setting but keeps its capitals, unlike the matching.
  EXPECT_EQ(probe_local_ollama(true, " Qwen3:8B ", kNoOllama).pull_command, "ollama pull Qwen3:8B");
}

}  // namespace
