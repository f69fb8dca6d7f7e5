// Session records: a 1 MiB transcript saved again over its own file (the
// autosave's case) beside its floor, the plain atomic replace of the same
// bytes (both fsync); the record folder choice over a project folder of 5,000
// entries beside its floor, one bare listing of that folder; and the Word
// minutes of 500 utterances through our script beside the interpreter
// importing python-docx alone. Targets: the save within 15 ms of the floor,
// the choice under 10 ms, the minutes under 2 s.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "figures.h"
#include "lib/court/meeting_minutes.h"
#include "lib/court/record_files.h"
#include "lib/court/record_folders.h"
#include "platform/process.h"
#include "util/files.h"
#include "test_support/runtime_core.h"

namespace {

namespace fs = std::filesystem;
using namespace km;

// The source tree, found at run time (test_support/build_roots.h).
fs::path source_root() { return fs::path(KM_SOURCE_ROOT); }

// Scratch directory for one benchmark, removed again when the object goes out of scope. The
// process id keeps two runs of the program apart, but two Folder objects alive at once in one
// process would share the path, and the second constructor would wipe the first's files. Each
// benchmark therefore holds a single local one.
struct Folder {
  fs::path dir = fs::temp_directory_path() / ("km-bench-court-records-" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Folder() { fs::remove_all(dir); }
};

// Appends whole lines until the text reaches 1 MiB (1,048,576 bytes), so it ends on a line break
// and overshoots by less than one line. Byte counts below use text.size(), not the nominal size.
std::string transcript_text() {
  std::string line = "[00:01:05] 审判长：现在开庭，核对当事人身份，原告方请陈述诉讼请求及事实理由。\n";
  std::string text;
  while (text.size() < (1u << 20)) text += line;
  return text;
}

void BM_TranscriptSave(benchmark::State& state) {
  Folder f;
  const lib::CourtArchiveTarget target{f.dir.string(), "project_dir", "项目根目录（x）", true};
  const std::string text = transcript_text();
  // The first save runs before the timed loop with no previous path, so that saved_path is known
  // and the loop measures saving over an existing file. The return on failure matters: first holds
  // no path to pass on then.
  auto first = lib::write_session_transcript(target, "庭审记录_0301", text, std::nullopt);
  if (!first) {
    state.SkipWithError(first.error().text.c_str());
    return;
  }
  for (auto _ : state) {
    auto saved = lib::write_session_transcript(target, "庭审记录_0301", text, first->saved_path);
    if (!saved) state.SkipWithError(saved.error().text.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TranscriptSave)->Unit(benchmark::kMillisecond);

void BM_TranscriptSaveFloor(benchmark::State& state) {
  Folder f;
  const std::string text = transcript_text();
  for (auto _ : state) {
    // The same text goes straight to a fixed path; the first pass creates the file and later ones
    // replace it.
    if (!files::write_atomic(f.dir / "庭审记录_0301.md", text)) state.SkipWithError("write_atomic failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TranscriptSaveFloor)->Unit(benchmark::kMillisecond);

// The Folder base is constructed first, so dir exists and is empty here. 4,990 files, nine
// numbered folders (00 to 08) and the 09 folder make 5,000 entries.
struct ProjectFolder : Folder {
  ProjectFolder() {
    for (int i = 0; i < 4990; ++i) std::ofstream(dir / ("证据_" + std::to_string(i) + ".pdf")) << "x";
    for (int i = 0; i < 9; ++i) fs::create_directories(dir / ("0" + std::to_string(i) + "_材料"));
    fs::create_directories(dir / "09_庭审材料");
  }
};

void BM_RecordFolderChoice(benchmark::State& state) {
  ProjectFolder f;
  const lib::CaseRecordFolders folders{.source_dir = f.dir.string()};
  for (auto _ : state) {
    auto t = lib::resolve_session_record_dir(std::nullopt, "case_1", folders, f.dir);
    // Guards the figure: a resolver that fell back to another kind of target would do different
    // work, and its time would mean nothing here.
    if (t.target_kind != lib::kTargetHearingDir) state.SkipWithError("no hearing folder found");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_RecordFolderChoice)->Unit(benchmark::kMicrosecond);

void BM_RecordFolderChoiceFloor(benchmark::State& state) {
  ProjectFolder f;
  for (auto _ : state) {
    DIR* d = ::opendir(f.dir.c_str());
    // Counts what readdir returns, which includes the "." and ".." entries where the file system
    // reports them, so n can be 5,002.
    std::size_t n = 0;
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_RecordFolderChoiceFloor)->Unit(benchmark::kMicrosecond);

void BM_MinutesDocx(benchmark::State& state) {
  Folder f;
  fs::create_directories(f.dir / "vault");
  km::test::install_runtime_compiled(f.dir / "vault");
  lib::MeetingMinutesDocument doc;
  doc.case_name = "张三诉李四借款合同纠纷";
  doc.lawyer_name = "王某 律师";
  doc.law_firm = "某某律师事务所";
  doc.utterances = Json::array();
  for (int i = 0; i < 500; ++i) {
    // Offsets step by 7 seconds, from 0 to 3,493, and the speaker alternates with the parity of i.
    doc.utterances.push_back({{"offset_sec", i * 7},
                              {"speaker_label", i % 2 ? "客户" : "律师"},
                              {"text", "关于借款合同的履行情况，对方在二〇二三年三月以后再未支付任何利息。"}});
  }
  int n = 0;
  for (auto _ : state) {
    // A new name per iteration, so no run writes over the document of an earlier one.
    const fs::path out = f.dir / ("会谈笔录_" + std::to_string(n++) + ".docx");
    auto made = lib::write_minutes_docx({.python_path = km::test::runtime_python(), .vault_root = f.dir / "vault"}, doc, out);
    if (!made) state.SkipWithError(made.error().text.c_str());
  }
}
BENCHMARK(BM_MinutesDocx)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MinutesDocxFloor(benchmark::State& state) {
  for (auto _ : state) {
    platform::Command cmd;
    cmd.program = km::test::runtime_python();
    // Creating an empty Document also loads the library's default template, so the floor covers
    // slightly more than the import.
    cmd.args = {"-c", "import docx; docx.Document()"};
    auto out = platform::run(cmd);
    if (!out || !out->status.success()) state.SkipWithError("python-docx import failed");
  }
}
BENCHMARK(BM_MinutesDocxFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // The names passed to m.ms must match the registered benchmark functions, so renaming one means
  // changing it here too.
  return km::bench::run_and_report(argc, argv, [](const km::bench::Measured& m) {
    using km::bench::report_measured;
    report_measured(
        {.figure = "bench_court_records: 1 MiB transcript saved again beside the atomic replace of its bytes",
         .unit = "ms",
         .target_excess = 15.0},
        m.ms("BM_TranscriptSave"), m.ms("BM_TranscriptSaveFloor"));
    // The target is in milliseconds, although this pair is registered to print in microseconds.
    report_measured({.figure = "bench_court_records: record folder choice over 5,000 entries beside one bare listing",
                     .unit = "ms",
                     .target_value = 10.0},
                    m.ms("BM_RecordFolderChoice"), m.ms("BM_RecordFolderChoiceFloor"));
    report_measured({.figure = "bench_court_records: Word minutes of 500 utterances beside importing python-docx alone",
                     .unit = "ms",
                     .target_value = 2000.0},
                    m.ms("BM_MinutesDocx"), m.ms("BM_MinutesDocxFloor"));
  });
}
