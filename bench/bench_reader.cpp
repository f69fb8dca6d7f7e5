// The reader's two heavy commands beside the work they cannot avoid, on a
// generated 300 dpi A4 scan (2481 x 3508, RGB, with a scanner's noise):
//
// - read_page_image_data_url through the router beside reading the same
//   file and Base64-encoding it bare (target: at most 1.5 times);
// - ocr_cropped_page_region through the router (our local OCR script)
//   beside bare tesseract on the same region already cut out (target: at
//   most 1.2 times), for regions of 5 %, 20 % and 100 % of the page, shown
//   upright and for the 5 % region also turned 90 degrees.
//
// Compare the real times of a "Bare" line with its "ThroughTheRouter"
// line, and a region's time with its bare_ms (the two alternate call by
// call); the counters give the image and answer sizes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "figures.h"
#include "db/core/connection.h"
#include "db/documents/vault_images.h"
#include "lib/router/command_router.h"
#include "lib/router/worker_pool.h"
#include "platform/process.h"
#include "state/app_state.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"
#include "test_support/runtime_core.h"

namespace {

namespace fs = std::filesystem;
using namespace km;

// The source tree, found at run time (test_support/build_roots.h).
fs::path source_root() { return fs::path(KM_SOURCE_ROOT); }

// The page: a title, forty lines of 48 px text and a light noise over it;
// saved upright and stored turned a quarter to the left. Then each region
// cut out by the script's own box rule, for the bare runs.
constexpr const char* kMakePages = R"py(
import sys
sys.path.insert(0, sys.argv[2])
from PIL import Image, ImageDraw, ImageFont
import local_ocr
root = sys.argv[1]
font = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
page = Image.new("L", (2481, 3508), 255)
draw = ImageDraw.Draw(page)
draw.text((900, 300), "借款合同", font=ImageFont.truetype(font, 96), fill=0)
body = ImageFont.truetype(font, 48)
for i in range(40):
    draw.text((240, 560 + i * 70), "第%d条 出借人王五向借款人赵六出借人民币五万元整，" % (i + 1), font=body, fill=0)
noise = Image.effect_noise((2481, 3508), 12).point(lambda v: 255 if v > 140 else 0)
scan = Image.merge("RGB", [Image.blend(page, noise, 0.04)] * 3)
scan.save(root + "/page.png")
scan.rotate(90, expand=True).save(root + "/turned.png")
for name, crop in (("r5", sys.argv[3]), ("r20", sys.argv[4]), ("r100", sys.argv[5])):
    scan.crop(local_ocr.crop_box(crop, scan.width, scan.height)).save(root + "/" + name + ".png")
)py";

// Regions of 5 %, 20 % and 100 % of the page's area, as the reader sends them.
constexpr const char* kRect5 = "0.05,0.15,0.55,0.25";
constexpr const char* kRect20 = "0.05,0.15,0.95,0.372";
constexpr const char* kRect100 = "0,0,1,1";

struct Reader {
  fs::path root;
  fs::path vault;
  std::unique_ptr<lib::CommandRouter> router;
  std::string error;

  Reader() {
    std::string tmpl = (fs::temp_directory_path() / "km-bench-reader-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    vault = root / "vault";
    fs::create_directories(vault / "core");
    fs::create_directories(vault / "pages");
    fs::copy_file(source_root() / "resources/runtime/core/schema.sql", vault / "core/schema.sql");
    fs::create_directory_symlink(source_root() / "resources/runtime/engines", vault / "engines");

    platform::Command make;
    make.program = km::test::runtime_python();
    make.args = {"-c", kMakePages, (vault / "pages").string(),
                 (source_root() / "resources/runtime/engines/vlm-scan-transcription/scripts").string(),
                 kRect5, kRect20, kRect100};
    auto made = platform::run(make);
    if (!made || !made->status.success()) {
      error = made ? made->stderr_text : made.error().text;
      return;
    }

    auto state = std::make_shared<state::AppState>();
    state->vault_root = vault;
    state->python_path = km::test::runtime_python();
    const fs::path db_path = vault / "kestrelmound.db";
    state::set_db_path(*state, db_path);
    if (auto r = db::init_db(db_path, vault); !r) {
      error = r.error().text;
      return;
    }
    auto conn = db::open_db(db_path);
    if (!conn || !conn->exec(R"sql(
          INSERT INTO cases (id, name) VALUES ('case_1', '借款纠纷');
          INSERT INTO raw_files (id, case_id, file_name, file_rel_path) VALUES ('raw_1', 'case_1', 's.pdf', 's.pdf');
          INSERT INTO documents (id, case_id, raw_file_id, doc_title) VALUES ('doc_1', 'case_1', 'raw_1', '借款合同');
          INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, image_rel_path) VALUES
            ('page_1', 'case_1', 'doc_1', 'raw_1', 1, 'pages/page.png'),
            ('page_2', 'case_1', 'doc_1', 'raw_1', 2, 'pages/turned.png');
        )sql")) {
      error = "could not fill the case database";
      return;
    }
    lib::RouterConfig config;
    config.state = state;
    router = std::make_unique<lib::CommandRouter>(std::move(config));
  }
  ~Reader() {
    router.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Reader& reader() {
  static Reader r;
  return r;
}

bool ready(benchmark::State& s) {
  if (!reader().error.empty()) {
    s.SkipWithError(reader().error.c_str());
    return false;
  }
  return true;
}

// --- The page image ----------------------------------------------------------

void BM_PageImageBare(benchmark::State& s) {
  if (!ready(s)) return;
  const fs::path file = reader().vault / "pages/page.png";
  std::size_t size = 0;
  for (auto _ : s) {
    auto bytes = files::read_all(file);
    if (!bytes) {
      s.SkipWithError(bytes.error().text.c_str());
      return;
    }
    size = bytes->size();
    auto encoded = crypto::base64_encode(*bytes);
    benchmark::DoNotOptimize(encoded);
  }
  s.counters["file_MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_PageImageBare)->Unit(benchmark::kMillisecond);

// The same bare work on a thread of a worker pool, as the router runs its
// commands: what the allocator and the machine's page faults add there (a
// multi-megabyte block freed on such a thread goes back to the system and is
// faulted in again by the next call) is not the command's.
void BM_PageImageBareOnAWorker(benchmark::State& s) {
  if (!ready(s)) return;
  const fs::path file = reader().vault / "pages/page.png";
  lib::WorkerPool pool;
  for (auto _ : s) {
    std::promise<std::size_t> done;
    pool.submit([&] {
      auto bytes = files::read_all(file);
      done.set_value(bytes ? crypto::base64_encode(*bytes).size() : 0);
    });
    if (done.get_future().get() == 0) {
      s.SkipWithError("the image could not be read");
      return;
    }
  }
}
BENCHMARK(BM_PageImageBareOnAWorker)->Unit(benchmark::kMillisecond);

// The command's work alone, on this thread.
void BM_PageImageDataUrl(benchmark::State& s) {
  if (!ready(s)) return;
  for (auto _ : s) {
    auto url = db::page_image_data_url(reader().vault, "pages/page.png");
    if (!url) {
      s.SkipWithError(url.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_PageImageDataUrl)->Unit(benchmark::kMillisecond);

void BM_PageImageThroughTheRouter(benchmark::State& s) {
  if (!ready(s)) return;
  const Json args = {{"imageRelPath", "pages/page.png"}};
  std::size_t size = 0;
  for (auto _ : s) {
    auto answer = lib::invoke_and_wait(*reader().router, "read_page_image_data_url", args);
    if (!answer) {
      s.SkipWithError(answer.error().text.c_str());
      return;
    }
    size = answer->get_ref<const std::string&>().size();
    benchmark::DoNotOptimize(answer);
  }
  s.counters["answer_MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_PageImageThroughTheRouter)->Unit(benchmark::kMillisecond);

// --- Region OCR ----------------------------------------------------------------

const char* region_rect(std::int64_t percent) {
  return percent == 5 ? kRect5 : percent == 20 ? kRect20 : kRect100;
}

// Bare tesseract on the region already cut out, as a command.
platform::Command bare_tesseract(std::int64_t percent) {
  platform::Command cmd;
  cmd.program = "/usr/bin/tesseract";
  cmd.args = {(reader().vault / "pages" / ("r" + std::to_string(percent) + ".png")).string(), "stdout", "-l",
              "chi_sim+eng", "--psm", "6", "tsv"};
  cmd.set_env("OMP_THREAD_LIMIT", "1");
  return cmd;
}

// range(0): the region's share of the page in per cent; range(1): the
// rotation the reader shows the page at (90: the stored page is turned).
// The command through the router and bare tesseract on the same region
// alternate call by call (which goes first alternates too), so the
// machine's load of the moment weighs on both alike: the iteration's time
// is the command's, the bare run's mean is the counter bare_ms.
void BM_RegionOcrThroughTheRouter(benchmark::State& s) {
  if (!ready(s)) return;
  using Clock = std::chrono::steady_clock;
  const bool turned = s.range(1) == 90;
  auto req = parse_json(std::string(R"({"req":{"case_id":"case_1","page_id":")") + (turned ? "page_2" : "page_1") +
                        R"(","norm_rect":[)" + region_rect(s.range(0)) + R"(],"rotation_deg":)" +
                        std::to_string(s.range(1)) + "}}");
  const platform::Command bare = bare_tesseract(s.range(0));
  std::size_t chars = 0;
  double bare_total = 0;
  std::int64_t round = 0;
  auto run_ours = [&]() -> std::optional<double> {
    const auto t0 = Clock::now();
    auto answer = lib::invoke_and_wait(*reader().router, "ocr_cropped_page_region", *req);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!answer || !(*answer)["ok"].get<bool>()) {
      s.SkipWithError(answer ? dump_compact(*answer).c_str() : answer.error().text.c_str());
      return std::nullopt;
    }
    chars = (*answer)["char_count"].get<std::size_t>();
    return took;
  };
  auto run_bare = [&]() -> std::optional<double> {
    const auto t0 = Clock::now();
    auto out = platform::run(bare);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!out || !out->status.success()) {
      s.SkipWithError("tesseract failed");
      return std::nullopt;
    }
    return took;
  };
  // The session's first region starts the OCR worker, which then stays
  // for every later region: that call and a bare run beside it are timed
  // apart (counters first_ms, first_bare_ms), so the rows say what each
  // region costs and the first call is still seen.
  {
    const auto first = run_ours();
    if (!first) return;
    const auto first_bare = run_bare();
    if (!first_bare) return;
    s.counters["first_ms"] = *first * 1e3;
    s.counters["first_bare_ms"] = *first_bare * 1e3;
  }
  for (auto _ : s) {
    std::optional<double> ours;
    std::optional<double> floor;
    if (round++ % 2 == 0) {
      if (!(ours = run_ours()) || !(floor = run_bare())) return;
    } else {
      if (!(floor = run_bare()) || !(ours = run_ours())) return;
    }
    s.SetIterationTime(*ours);
    bare_total += *floor;
  }
  s.counters["bare_ms"] = bare_total * 1e3 / static_cast<double>(round);
  s.counters["chars"] = static_cast<double>(chars);
}
BENCHMARK(BM_RegionOcrThroughTheRouter)
    ->Args({5, 0})
    ->Args({5, 90})
    ->Args({20, 0})
    ->Args({100, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return km::bench::run_and_report(argc, argv, [](const km::bench::Measured& m) {
    using km::bench::report_measured;
    report_measured(
        {.figure = "bench_reader: read_page_image_data_url through the router beside reading and Base64-encoding "
                   "the file",
         .unit = "ms",
         .target_ratio = 1.5},
        m.ms("BM_PageImageThroughTheRouter"), m.ms("BM_PageImageBare"));
    report_measured(
        {.figure = "bench_reader: the page image's data URL alone beside reading and Base64-encoding the file",
         .unit = "ms"},
        m.ms("BM_PageImageDataUrl"), m.ms("BM_PageImageBare"));
    report_measured({.figure = "bench_reader: reading and Base64-encoding the file on a worker beside on this thread",
                     .unit = "ms"},
                    m.ms("BM_PageImageBareOnAWorker"), m.ms("BM_PageImageBare"));
    struct Region {
      const char* text;
      const char* ours;
    };
    for (const Region& r : {Region{"5 %", "BM_RegionOcrThroughTheRouter/5/0"},
                            Region{"5 % turned 90 degrees", "BM_RegionOcrThroughTheRouter/5/90"},
                            Region{"20 %", "BM_RegionOcrThroughTheRouter/20/0"},
                            Region{"100 %", "BM_RegionOcrThroughTheRouter/100/0"}}) {
      report_measured({.figure = std::string("bench_reader: ocr_cropped_page_region of ") + r.text +
                                 " of the page through the router beside bare tesseract on the region",
                       .unit = "ms",
                       .target_ratio = 1.2},
                      m.ms(r.ours), m.counter(r.ours, "bare_ms"));
    }
    // The first region of the run: the one that started the worker.
    report_measured({.figure = "bench_reader: the first ocr_cropped_page_region of a session (5 % of the page, the OCR "
                               "worker's start included) beside bare tesseract on the region",
                     .unit = "ms"},
                    m.counter("BM_RegionOcrThroughTheRouter/5/0", "first_ms"),
                    m.counter("BM_RegionOcrThroughTheRouter/5/0", "first_bare_ms"));
  });
}
