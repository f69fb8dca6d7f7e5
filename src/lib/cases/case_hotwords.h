// A case's hotwords for live transcription: the lawyer's custom words and the
// automatic ones the document script derives from the case, read by running
// `core/legal_docx.py --extract-hotwords`. Its own file because it is the
// one place that starts that script and reads its output.
//
//   auto words = lib::extract_hotwords(state, db_path, case_id);  // never fails
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace km::state {
class AppState;
}

namespace km::lib {

// The script and its hotword mode, under the vault root; the runtime copy of
// resources/runtime/core/legal_docx.py answers this command line.
inline constexpr const char* kHotwordScriptFolder = "core";
inline constexpr const char* kHotwordScriptName = "legal_docx.py";
inline constexpr const char* kExtractHotwordsFlag = "--extract-hotwords";

// How long the script may run before it is killed and the stored words are
// answered instead; a hung script must not hold a worker forever.
inline constexpr std::chrono::milliseconds kHotwordScriptTimeout{120'000};

// The three lists, in their JSON order.
struct CaseHotwords {
  std::vector<std::string> custom_hotwords;
  std::vector<std::string> auto_hotwords;
  std::vector<std::string> all_hotwords;
  bool operator==(const CaseHotwords&) const = default;
};

// Returns {"custom_hotwords":[…],"auto_hotwords":[…],"all_hotwords":[…]}.
OrderedJson to_json(const CaseHotwords& words);

// Returns the string elements of a JSON array, trimmed, empty ones and other
// types skipped, in order, repeats kept; [] for anything but an array.
std::vector<std::string> collect_json_strings(const Json& array);

// Where the script runs from.
struct HotwordScriptEnv {
  std::filesystem::path vault_root;   // working folder; holds core/legal_docx.py
  std::filesystem::path python_path;  // the interpreter
  std::chrono::milliseconds timeout = kHotwordScriptTimeout;
};

// Returns the script's three lists for the case, or, when the script is
// missing, cannot start, fails, runs too long or prints anything but one JSON
// document, the stored custom words (custom and all) with no automatic ones.
// Never fails; blocks while the script runs.
CaseHotwords extract_hotwords(const HotwordScriptEnv& env, const std::filesystem::path& db_path,
                              std::string_view case_id);
// The same with the state's vault root and interpreter.
CaseHotwords extract_hotwords(const state::AppState& state, const std::filesystem::path& db_path,
                              std::string_view case_id);

}  // namespace km::lib
