// The import batch end to end, through the commands with the real engines
// and core.cli, offline, into a new local_only case per round (so no run
// folder cache is reused), each beside its bare floor in the same run:
//
// - a text PDF of 20, 200 and 1,000 pages (about 1,700 Chinese characters a
//   page) from "start_batch_import" to its "batch_completed" event (and to
//   the text's being searchable: the ingest committed), beside three Python
//   starts, `import fitz` with the same text read in one process, and the
//   same number of pages and blocks inserted in one Python transaction into
//   a copy of the case database as the batch finds it (a fresh database,
//   whose full-text index is empty, took a quarter less at 1,000 pages: that
//   figure is kept beside as floor_txn_fresh_s). The page images the engine renders for the reader
//   (every page at 144 dpi, in five processes) are timed on their own, both
//   as a bare script and inside the batch (from the engine's first
//   page_started, when every text layer has been read, to the ingest), and
//   the batch's other stages are split by the arrival of their events;
// - 100 one-page .txt files in one batch, per file, beside three Python
//   starts each;
// - a 10-page scanned Chinese PDF at workers = 5 in pages per second, beside
//   bare tesseract run as five parallel processes (one OpenMP thread each,
//   as the engine runs it) over the same page images;
// - the peak resident memory of `core.cli ingest` for a 1,000-page run
//   folder beside a 100-page one (constant in the file's size).
//
// The fixtures are generated once (system Python with PyMuPDF and the WQY
// Zen Hei font) and kept beside this program.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "case_tree.h"
#include "figures.h"
#include "db/core/connection.h"
#include "lib/router/command_host.h"
#include "lib/router/command_router.h"
#include "platform/credential_store.h"
#include "platform/process.h"
#include "state/app_state.h"
#include "util/events.h"
#include "util/json.h"
#include "test_support/runtime_core.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using km::Json;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The source tree, found at run time (test_support/build_roots.h).
fs::path source_root() { return fs::path(KM_SOURCE_ROOT); }

// -- fixtures -------------------------------------------------------------------

constexpr int kTextFiles = 100;
constexpr int kScanPages = 10;
constexpr int kScanWorkers = 5;

constexpr const char* kFixtureScript = R"PY(
import hashlib, json, os, random, sys
import fitz

out = sys.argv[1]
font = '/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc'
rng = random.Random(20231217)
# Words of ordinary case-file prose, drawn at random into sentences.
WORDS = ('原告 被告 借款 合同 约定 人民币 利息 逾期 还款 担保 保证人 抵押 法院 判决 裁定 证据 证人 '
         '陈述 事实 理由 诉讼 请求 支付 违约金 本金 期限 甲方 乙方 签订 履行 义务 责任 损失 赔偿 '
         '银行 转账 凭证 收据 借条 微信 聊天 记录 当事人 代理人 律师 开庭 审理 质证 认定 依法 '
         '民法典 规定 条款 解除 催告 通知 送达 住所 身份证 号码 年月日 万元 整 其中 已经 尚欠 '
         '未能 按时 多次 要求 拒绝 至今 共计 双方 协商 一致 同意 书面 确认 签字 盖章').split()
PUNCT = '，，，、；。'

def sentence():
    return ''.join(rng.choice(WORDS) for _ in range(rng.randint(4, 12))) + rng.choice(PUNCT)

def paragraph(chars):
    p = ''
    while len(p) < chars:
        p += sentence()
    return p[:chars - 1] + '。'

def wrap(text, width):
    return [text[i:i + width] for i in range(0, len(text), width)]

def page_paragraphs(total, count):
    sizes = [total // count] * count
    sizes[-1] += total - sum(sizes)
    return [paragraph(n) for n in sizes]

def write_page(doc, paras, size, width_chars, top=56, left=50):
    page = doc.new_page(width=595, height=842)
    page.insert_font(fontname='zh', fontfile=font)
    y = top
    for p in paras:
        lines = wrap(p, width_chars)
        page.insert_text((left, y), '\n'.join(lines), fontname='zh', fontsize=size, lineheight=1.3)
        y += len(lines) * size * 1.3 + size * 1.2
    return page

def text_pdf(path, pages):
    doc = fitz.open()
    for _ in range(pages):
        write_page(doc, page_paragraphs(1700, 6), 10, 48)
    doc.save(path, garbage=3, deflate=True)

def page_blocks(pdf, path):
    doc = fitz.open(pdf)
    pages = [[b[4] for b in page.get_text('blocks') if b[6] == 0] for page in doc]
    with open(path, 'w', encoding='utf-8') as f:
        json.dump(pages, f, ensure_ascii=False)

def scan_pdf(path, png_dir, pages):
    src = fitz.open()
    for _ in range(pages):
        write_page(src, page_paragraphs(900, 5), 12, 38, top=80, left=72)
    scan = fitz.open()
    for page in src:
        pix = page.get_pixmap(dpi=300)
        p = scan.new_page(width=page.rect.width, height=page.rect.height)
        p.insert_image(p.rect, pixmap=pix)
    scan.save(path, deflate=True)
    # The page images as the engine renders them from the scan (300 dpi).
    os.makedirs(png_dir, exist_ok=True)
    for i, page in enumerate(fitz.open(path), start=1):
        assert not page.get_text().strip()
        page.get_pixmap(dpi=300, alpha=False).save(os.path.join(png_dir, 'page-%04d.png' % i))

def text_files(folder, count):
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        with open(os.path.join(folder, '聊天记录%03d.txt' % i), 'w', encoding='utf-8') as f:
            f.write('\n\n'.join('\n'.join(wrap(p, 60)) for p in page_paragraphs(1500, 5)) + '\n')

def run_folder(folder, pages):
    os.makedirs(folder, exist_ok=True)
    source = os.path.join(folder, '卷宗%d页.pdf' % pages)
    h = hashlib.sha256()
    with open(source, 'wb') as f:
        for i in range(pages):
            chunk = hashlib.sha256(b'%d' % i).digest() * 128  # 4 KiB a page
            f.write(chunk)
            h.update(chunk)
    with open(os.path.join(folder, 'transcript.md'), 'w', encoding='utf-8') as t, \
            open(os.path.join(folder, 'blocks.jsonl'), 'w', encoding='utf-8') as b:
        w = lambda rec: b.write(json.dumps(rec, ensure_ascii=False) + '\n')
        w({'record': 'document', 'engine': 'vlm-scan-transcription', 'source_name': os.path.basename(source),
           'source_sha256': h.hexdigest(), 'source_size': pages * 4096, 'file_type': 'pdf', 'doc_type': 'other',
           'title': None, 'page_count': pages, 'duration_ms': None})
        for n in range(1, pages + 1):
            paras = page_paragraphs(1700, 6)
            overview = 'PDF 文字层直接提取：6 个文本块'
            w({'record': 'page', 'page': n, 'image': None, 'width': 0, 'height': 0, 'orientation': 0,
               'printed_page_label': None, 'reading_direction': 'ltr', 'layout_overview': overview,
               'method': 'text_layer', 'char_count': 1700, 'ocr_confidence': None, 'review_note': None})
            t.write('<!-- page %d -->\n' % n)
            for i, text in enumerate(paras + [overview], start=1):
                w({'record': 'block', 'page': n, 'block_index': i,
                   'section_key': 'layout_overview' if i == 7 else 'verbatim_text', 'block_type': 'paragraph',
                   'content_text': text, 'content_markdown': None, 'bbox': [0.08, 0.1 * i, 0.92, 0.1 * i + 0.08],
                   'timestamp_start_ms': None, 'timestamp_end_ms': None, 'confidence': None})
                t.write(text + '\n\n')

for n in (20, 200, 1000):
    text_pdf(os.path.join(out, '卷宗%d页.pdf' % n), n)
    page_blocks(os.path.join(out, '卷宗%d页.pdf' % n), os.path.join(out, 'text_pdf_blocks%d.json' % n))
scan_pdf(os.path.join(out, '扫描件10页.pdf'), os.path.join(out, 'scan_pages'), 10)
text_files(os.path.join(out, 'texts'), 100)
run_folder(os.path.join(out, 'run100'), 100)
run_folder(os.path.join(out, 'run1000'), 1000)
open(os.path.join(out, 'done-three-sizes'), 'w').close()
)PY";

// The text layer read as the engine reads it (blocks with boxes and sizes).
constexpr const char* kExtractScript = R"PY(
import sys
import fitz
blocks = 0
for page in fitz.open(sys.argv[1]):
    blocks += len(page.get_text('dict', sort=True)['blocks'])
assert blocks > 0
)PY";

// The pages and blocks written in one transaction, with random ids and the
// schema's full-text triggers, as an ingest writes them.
constexpr const char* kTransactionScript = R"PY(
import json, sqlite3, sys, uuid
db, blocks = sys.argv[1], sys.argv[2]
with open(blocks, encoding='utf-8') as f:
    pages = json.load(f)
conn = sqlite3.connect(db, isolation_level=None)
conn.execute('PRAGMA foreign_keys = ON')
conn.execute('BEGIN IMMEDIATE')
conn.execute("INSERT INTO cases (id, name, security_level) VALUES ('c', '案', 'local_only')")
conn.execute("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size, file_type) "
             "VALUES ('r', 'c', 'f.pdf', 'f.pdf', 'h', 1, 'pdf')")
conn.execute("INSERT INTO documents (id, case_id, raw_file_id, doc_title, doc_type, page_start, page_end) "
             "VALUES ('d', 'c', 'r', 't', 'other', 1, ?)", (len(pages),))
for n, texts in enumerate(pages, start=1):
    page_id = 'page_' + uuid.uuid4().hex
    conn.execute("INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, image_rel_path, width, height, "
                 "layout_overview) VALUES (?, 'c', 'd', 'r', ?, ?, 1191, 1684, 'overview')",
                 (page_id, n, '_pages/page-%04d.png' % n))
    for i, text in enumerate(texts + ['PDF 文字层直接提取'], start=1):
        conn.execute("INSERT INTO blocks (id, raw_file_id, page_id, doc_id, case_id, block_index, section_key, "
                     "block_type, content_text) VALUES (?, 'r', ?, 'd', 'c', ?, 'verbatim_text', 'paragraph', ?)",
                     ('blk_' + uuid.uuid4().hex, page_id, i, text))
conn.execute('COMMIT')
)PY";

// The page images for the reader as the engine makes them: every page at
// 144 dpi to PNG in a pool of five spawned processes.
constexpr const char* kRenderScript = R"PY(
import concurrent.futures, multiprocessing, os, sys

def init(path):
    global doc
    import fitz
    doc = fitz.open(path)

def render(n, folder):
    pix = doc[n].get_pixmap(dpi=144, alpha=False)
    pix.save(os.path.join(folder, 'page-%04d.png' % (n + 1)))

if __name__ == '__main__':
    path, folder, workers = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.makedirs(folder, exist_ok=True)
    import fitz
    count = fitz.open(path).page_count
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context('spawn'),
                                                initializer=init, initargs=(path,)) as pool:
        for f in [pool.submit(render, n, folder) for n in range(count)]:
            f.result()
)PY";

fs::path fixtures_dir() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "import_end_to_end_fixtures";
}

void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The generated files, made on the first run and reused after.
const fs::path& fixtures() {
  static const fs::path dir = [] {
    const fs::path d = fixtures_dir();
    fs::create_directories(d);
    // The marker names what the fixtures hold, so an older set is made again.
    if (!fs::exists(d / "done-three-sizes")) {
      std::cerr << "generating the import fixtures in " << d << " …\n";
      write_text(d / "make_fixtures.py", kFixtureScript);
      (void)km::bench::seconds_of("/usr/bin/python3", {(d / "make_fixtures.py").string(), d.string()});
    }
    write_text(d / "render_pages.py", kRenderScript);
    return d;
  }();
  return dir;
}

// Seconds of the runtime's interpreter with `args`, started as the back end
// starts its children (UTF-8 switches set); aborts when it fails.
double python_seconds(std::vector<std::string> args, const std::optional<fs::path>& cwd = std::nullopt) {
  km::platform::Command cmd = km::platform::build_sidecar_command(km::test::runtime_python());
  cmd.args = std::move(args);
  cmd.working_dir = cwd;
  cmd.stdout_mode = km::platform::Stdio::kNull;
  const auto t0 = Clock::now();
  auto out = km::platform::run(cmd, {});
  const double s = since(t0);
  if (!out || !out->status.success()) {
    std::cerr << "python failed: " << (out ? out->stderr_text : out.error().text) << "\n";
    std::abort();
  }
  return s;
}

double python_starts(int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += python_seconds({"-c", "import sqlite3, json, argparse"});
  return s;
}

// -- the workbench: a state over a temporary vault, a router, the events -------

// Keeps every import-progress event with its arrival time, and wakes the
// waiter of a batch's end.
class TimedSink final : public km::EventSink {
 public:
  struct Seen {
    Clock::time_point at;
    std::string job_id;
    std::string item_id;
    std::string stage;
    std::string event;
    std::string message;
  };

  void emit(std::string_view, const km::OrderedJson& payload) override {
    if (!payload.is_object() || !payload.contains("stage") || !payload.contains("job_id")) return;
    Seen seen{Clock::now(), text(payload, "job_id"), text(payload, "item_id"), text(payload, "stage"),
              text(payload, "event"),
              text(payload, "message")};
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
    cv_.notify_all();
  }

  // The batch's final event, or none when `limit` passed first. Each wake
  // looks only at the events that arrived since the last one: a scan of
  // every event per event held the lock the engine's events wait for, and
  // grew with the square of the pages.
  std::optional<Seen> wait_end(const std::string& job_id, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    std::optional<Seen> end;
    std::size_t looked = 0;
    cv_.wait_for(lock, limit, [&] {
      for (; looked < seen_.size(); ++looked) {
        const auto& s = seen_[looked];
        if (s.job_id == job_id && (s.stage == "batch_completed" || s.stage == "batch_cancelled")) end = s;
      }
      return end.has_value();
    });
    return end;
  }

  // When the first event of `stage` (and `event`, when given) of the job
  // arrived.
  std::optional<Clock::time_point> first(const std::string& job_id, std::string_view stage,
                                         std::string_view event = {}) {
    std::lock_guard lock(mu_);
    for (const auto& s : seen_) {
      if (s.job_id == job_id && s.stage == stage && (event.empty() || s.event == event)) return s.at;
    }
    return std::nullopt;
  }

  // Seconds summed over the job's items: from "starting" to "ingesting"
  // (the engine), to "extracting" (the ingest) and to "completed" (the
  // extraction).
  struct Split {
    double engine = 0, ingest = 0, extract = 0;
  };
  Split split(const std::string& job_id) {
    std::lock_guard lock(mu_);
    std::map<std::string, std::map<std::string, Clock::time_point>> items;
    for (const auto& s : seen_) {
      if (s.job_id == job_id && !s.item_id.empty()) items[s.item_id].emplace(s.stage, s.at);
    }
    Split out;
    for (const auto& [item, at] : items) {
      const auto get = [&](const char* stage) { return at.contains(stage) ? at.at(stage) : Clock::time_point{}; };
      if (!at.contains("starting") || !at.contains("completed")) continue;
      out.engine += between(get("starting"), get("ingesting"));
      out.ingest += between(get("ingesting"), get("extracting"));
      out.extract += between(get("extracting"), get("completed"));
    }
    return out;
  }

  std::string failures(const std::string& job_id) {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& s : seen_) {
      if (s.job_id == job_id && s.stage == "failed") out += s.message + "\n";
    }
    return out;
  }

 private:
  static std::string text(const km::OrderedJson& p, const char* key) {
    if (!p.contains(key)) return "";
    const auto& v = p[key];
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

struct Workbench {
  fs::path root;
  fs::path vault;
  std::shared_ptr<TimedSink> sink = std::make_shared<TimedSink>();
  std::shared_ptr<km::state::AppState> state;
  std::unique_ptr<km::lib::CommandRouter> router;
  fs::path db_path;

  Workbench() {
    // The children run as in a user's session, where the vault's copy of
    // the scripts keeps the bytecode Python writes beside it. With this
    // variable (set by some shells and harnesses) every child compiled every
    // module of the fresh copy again, a cost no installed program pays.
    ::unsetenv("PYTHONDONTWRITEBYTECODE");
    std::string tmpl = (fs::temp_directory_path() / "km-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    vault = root / "vault";
    fs::create_directories(root / "home");
    fs::create_directories(vault);
    km::state::AppEnvironment env;
    env.variables["HOME"] = (root / "home").string();
    env.variables[km::state::kVaultRootVar] = vault.string();
    env.current_dir = root;
    env.credentials = km::platform::make_memory_credential_store();
    env.events = sink;
    state = km::state::build_app_state(env);
    km::test::install_runtime_compiled(vault);
    state->python_path = km::test::runtime_python();
    state->set_event_sink(sink);
    km::lib::RouterConfig config;
    config.state = state;
    router = std::make_unique<km::lib::CommandRouter>(config);
    db_path = km::state::get_db_path(*state);
  }
  ~Workbench() {
    router.reset();
    state.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string new_case(const std::string& name) {
    auto made = km::lib::invoke_and_wait(*router, "create_case", Json{{"name", name}, {"securityLevel", "local_only"}});
    if (!made) {
      std::cerr << "create_case: " << made.error().text << "\n";
      std::abort();
    }
    return (*made)["id"].get<std::string>();
  }

  struct Batch {
    std::string job_id;
    Clock::time_point started;
    Clock::time_point ended;
    std::string message;
    double seconds() const { return between(started, ended); }
  };

  // Runs one batch of `files` into the case to its final event.
  std::optional<Batch> run_batch(const std::string& case_id, const std::vector<fs::path>& files,
                                 std::chrono::seconds limit) {
    Json items = Json::array();
    for (const auto& f : files) items.push_back({{"pdf_path", f.string()}});
    Batch b;
    b.started = Clock::now();
    auto started = km::lib::invoke_and_wait(*router, "start_batch_import",
                                            Json{{"req", {{"case_id", case_id}, {"items", items}, {"resume", false}}}});
    if (!started) {
      std::cerr << "start_batch_import: " << started.error().text << "\n";
      return std::nullopt;
    }
    b.job_id = (*started)["job_id"].get<std::string>();
    auto end = sink->wait_end(b.job_id, limit);
    if (!end) return std::nullopt;
    b.ended = end->at;
    b.message = end->message;
    return b;
  }

  // Whether the batch ended with every one of its `n` files imported.
  bool all_imported(const Batch& b, std::size_t n) const {
    return b.message.find("成功 " + std::to_string(n) + " / " + std::to_string(n) + " 份") != std::string::npos;
  }

  std::int64_t count(const std::string& sql, const std::string& case_id) const {
    return std::stoll(first_text(sql, case_id).value_or("-1"));
  }

  // The first column of the first row of `sql` with `case_id` bound to ?1
  // (and `n` to ?2), or none.
  std::optional<std::string> first_text(const std::string& sql, const std::string& case_id,
                                        std::int64_t n = 0) const {
    auto c = km::db::open_db(db_path);
    if (!c) return std::nullopt;
    auto st = c->prepare(sql);
    if (!st) return std::nullopt;
    st->bind(1, case_id);
    if (n != 0) st->bind(2, n);
    if (!st->step().value_or(false)) return std::nullopt;
    auto text = st->text_coerced(0);
    if (!text) return std::nullopt;
    return *text;
  }
};

// A copy of the workbench's case database as it stands, its log folded in
// first so the one file holds every row.
void copy_case_db(const Workbench& w, const fs::path& to) {
  if (auto c = km::db::open_db(w.db_path)) (void)c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  fs::copy_file(w.db_path, to, fs::copy_options::overwrite_existing);
}

Workbench& bench_state() {
  static Workbench w;
  return w;
}

// -- 1. a text PDF of 20, 200 and 1,000 pages ---------------------------------------

void BM_TextPdfBesideFloor(benchmark::State& bench) {
  const fs::path& fx = fixtures();
  Workbench& w = bench_state();
  const std::string size = std::to_string(bench.range(0));
  const fs::path pdf = fx / ("卷宗" + size + "页.pdf");
  const fs::path blocks_json = fx / ("text_pdf_blocks" + size + ".json");
  km::bench::BenchVault floor_vault;  // an initialised case database to copy
  double batch = 0, searchable = 0, engine = 0, engine_pages = 0, ingest = 0, extract = 0, to_start = 0;
  double starts = 0, read = 0, txn = 0, txn_fresh = 0, render = 0;
  std::int64_t pages = 0, blocks = 0;
  int round = 0;
  for (auto _ : bench) {
    // The round's case first: the floor's copy of the database holds it.
    bench.PauseTiming();
    const std::string case_id = w.new_case("文本卷宗" + std::to_string(round++));
    bench.ResumeTiming();
    // The floor: three interpreter starts, the text read, the transaction.
    starts += python_starts(3);
    read += python_seconds({"-c", kExtractScript, pdf.string()});
    const fs::path fresh_db = floor_vault.dir / ("fresh" + std::to_string(round) + ".db");
    fs::copy_file(floor_vault.db_path, fresh_db, fs::copy_options::overwrite_existing);
    txn_fresh += python_seconds({"-c", kTransactionScript, fresh_db.string(), blocks_json.string()});
    const fs::path scratch_db = floor_vault.dir / ("floor" + std::to_string(round) + ".db");
    copy_case_db(w, scratch_db);
    txn += python_seconds({"-c", kTransactionScript, scratch_db.string(), blocks_json.string()});
    const fs::path rendered = floor_vault.dir / ("render" + std::to_string(round));
    render += python_seconds({(fx / "render_pages.py").string(), pdf.string(), rendered.string(), "5"});
    std::error_code ec;
    for (const fs::path& db : {fresh_db, scratch_db}) {
      for (const char* tail : {"", "-wal", "-shm"}) fs::remove(db.string() + tail, ec);
    }
    fs::remove_all(rendered, ec);

    bench.PauseTiming();
    // What the floors wrote reaches the disk before the batch runs, so no
    // sync of the batch waits for it.
    ::sync();
    bench.ResumeTiming();
    auto b = w.run_batch(case_id, {pdf}, std::chrono::seconds(600));
    if (!b || !w.all_imported(*b, 1)) {
      bench.SkipWithError(("the batch did not import the PDF: " + (b ? b->message + " " + w.sink->failures(b->job_id)
                                                                       : std::string("no final event")))
                              .c_str());
      return;
    }
    batch += b->seconds();
    // The engine reads every text layer before its first page_started, and
    // from then on mostly waits for the page images.
    const auto item_started = w.sink->first(b->job_id, "starting");
    if (item_started) to_start += between(b->started, *item_started);
    const auto pages_started = w.sink->first(b->job_id, "transcribing", "page_started");
    const auto ingesting = w.sink->first(b->job_id, "ingesting");
    const auto extracting = w.sink->first(b->job_id, "extracting");
    const auto completed = w.sink->first(b->job_id, "completed");
    if (pages_started && ingesting && extracting && completed) {
      engine += between(b->started, *ingesting);
      // The text is in the index once the ingest's transaction is committed,
      // which is when the extraction starts.
      searchable += between(b->started, *extracting);
      engine_pages += between(*pages_started, *ingesting);
      ingest += between(*ingesting, *extracting);
      extract += between(*extracting, *completed);
    }
    pages = w.count("SELECT count(*) FROM pages WHERE case_id = ?1", case_id);
    blocks = w.count("SELECT count(*) FROM blocks WHERE case_id = ?1", case_id);
  }
  const double n = static_cast<double>(bench.iterations());
  const double floor = starts + read + txn;
  bench.counters["batch_s"] = batch / n;
  bench.counters["searchable_s"] = searchable / n;
  bench.counters["searchable_ratio"] = searchable / floor;
  bench.counters["to_item_start_s"] = to_start / n;
  bench.counters["engine_s"] = engine / n;
  bench.counters["engine_pages_s"] = engine_pages / n;
  bench.counters["ingest_s"] = ingest / n;
  bench.counters["extract_s"] = extract / n;
  bench.counters["floor_s"] = floor / n;
  bench.counters["floor_starts_s"] = starts / n;
  bench.counters["floor_read_s"] = read / n;
  bench.counters["floor_txn_s"] = txn / n;
  bench.counters["floor_txn_fresh_s"] = txn_fresh / n;
  bench.counters["render_s"] = render / n;
  bench.counters["pages"] = static_cast<double>(pages);
  bench.counters["blocks"] = static_cast<double>(blocks);
  bench.counters["ratio"] = batch / floor;
  bench.counters["ratio_without_pages"] = (batch - engine_pages) / floor;
  km::bench::report_figure({.figure = "bench_import_end_to_end: " + size +
                                      "-page text PDF searchable, beside text read + transaction (into the same "
                                      "database) + 3 Python starts",
                            .unit = "s",
                            .product = searchable / n,
                            .floor = floor / n,
                            .target_ratio = 1.25});
}
BENCHMARK(BM_TextPdfBesideFloor)->Arg(20)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// -- 2. 100 one-page text files ---------------------------------------------------

void BM_TextFiles100PerFileBesideFloor(benchmark::State& bench) {
  const fs::path& fx = fixtures();
  Workbench& w = bench_state();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fx / "texts")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.size() != kTextFiles) {
    bench.SkipWithError("the text files are missing");
    return;
  }
  double batch = 0, floor = 0;
  TimedSink::Split split;
  int round = 0;
  for (auto _ : bench) {
    floor += python_starts(3 * kTextFiles);
    bench.PauseTiming();
    const std::string case_id = w.new_case("聊天记录" + std::to_string(round++));
    bench.ResumeTiming();
    auto b = w.run_batch(case_id, files, std::chrono::seconds(900));
    if (!b || !w.all_imported(*b, kTextFiles)) {
      bench.SkipWithError("the batch did not import every text file");
      return;
    }
    batch += b->seconds();
    const auto s = w.sink->split(b->job_id);
    split.engine += s.engine;
    split.ingest += s.ingest;
    split.extract += s.extract;
  }
  const double n = static_cast<double>(bench.iterations()) * kTextFiles;
  bench.counters["per_file_s"] = batch / n;
  bench.counters["engine_per_file_s"] = split.engine / n;
  bench.counters["ingest_per_file_s"] = split.ingest / n;
  bench.counters["extract_per_file_s"] = split.extract / n;
  bench.counters["floor_per_file_s"] = floor / n;
  bench.counters["ratio"] = batch / floor;
  km::bench::report_figure({.figure = "bench_import_end_to_end: 100 text files, per file, beside 3 Python starts",
                            .unit = "s",
                            .product = batch / n,
                            .floor = floor / n,
                            .target_ratio = 1.3});
}
BENCHMARK(BM_TextFiles100PerFileBesideFloor)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// -- 2b. the first view of a page whose image is not drawn yet -------------------

// One page of a text PDF drawn bare: the interpreter started, MuPDF opened on
// the file, the page drawn at the reader's 144 dpi and encoded as PNG.
constexpr const char* kBareDrawScript = R"PY(
import sys
import fitz
doc = fitz.open(sys.argv[1])
png = doc[int(sys.argv[2]) - 1].get_pixmap(dpi=144, alpha=False).tobytes('png')
assert len(png) > 1000
)PY";

// The reader's first view of a page of an imported text PDF (its image not
// drawn at import), through "read_page_image_data_url", each time another
// page, beside the bare drawing of the same page. The budget is absolute:
// 300 ms from the request to the data URL.
void BM_FirstViewOfAPageBesideBareDraw(benchmark::State& bench) {
  const fs::path& fx = fixtures();
  Workbench& w = bench_state();
  const std::int64_t size = bench.range(0);
  const fs::path pdf = fx / ("卷宗" + std::to_string(size) + "页.pdf");
  const std::string case_id = w.new_case("首次查看" + std::to_string(size));
  auto b = w.run_batch(case_id, {pdf}, std::chrono::seconds(600));
  if (!b || !w.all_imported(*b, 1)) {
    bench.SkipWithError("the batch did not import the PDF");
    return;
  }
  double view = 0, bare = 0, slowest = 0;
  std::int64_t page = 1;
  for (auto _ : bench) {
    // Pages spread over the document, none viewed before.
    page = (page + size / 7 + 3) % size + 1;
    const auto rel = w.first_text("SELECT image_rel_path FROM pages WHERE case_id = ?1 AND seq_page_num = ?2",
                                  case_id, page);
    if (!rel || fs::exists(w.vault / *rel)) {
      bench.SkipWithError("the page has no image path, or its image was drawn before the view");
      return;
    }
    bare += python_seconds({"-c", kBareDrawScript, pdf.string(), std::to_string(page)});
    const auto t0 = Clock::now();
    auto url = km::lib::invoke_and_wait(*w.router, "read_page_image_data_url", Json{{"imageRelPath", *rel}});
    const double s = since(t0);
    if (!url || !url->is_string() || !url->get<std::string>().starts_with("data:image/png;base64,")) {
      bench.SkipWithError(("the first view failed: " + (url ? url->dump().substr(0, 80) : url.error().text)).c_str());
      return;
    }
    view += s;
    slowest = std::max(slowest, s);
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["view_ms"] = view / n * 1000;
  bench.counters["slowest_view_ms"] = slowest * 1000;
  bench.counters["bare_draw_ms"] = bare / n * 1000;
  bench.counters["ratio"] = view / bare;
  km::bench::report_figure({.figure = "bench_import_end_to_end: first view of a page of a " + std::to_string(size) +
                                      "-page text PDF (not drawn at import), beside a bare one-process draw",
                            .unit = "ms",
                            .product = view / n * 1000,
                            .floor = bare / n * 1000,
                            .target_value = 300});
}
BENCHMARK(BM_FirstViewOfAPageBesideBareDraw)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// -- 3. scanned pages per second at five workers ----------------------------------

void BM_ScannedPagesPerSecondBesideTesseract(benchmark::State& bench) {
  const fs::path& fx = fixtures();
  Workbench& w = bench_state();
  if (km::state::get_settings_snapshot(*w.state).workers != kScanWorkers) {
    bench.SkipWithError("the default workers setting is not 5");
    return;
  }
  const fs::path pdf = fx / "扫描件10页.pdf";
  // One OpenMP thread each, as the engine runs it: five processes with
  // tesseract's own thread team each oversubscribe the cores and spin (here
  // more than three CPU minutes a page without finishing).
  const std::string bare_ocr = "cd '" + (fx / "scan_pages").string() +
                               "' && printf '%s\\n' page-*.png | OMP_THREAD_LIMIT=1 /usr/bin/xargs -P " +
                               std::to_string(kScanWorkers) +
                               " -I{} /usr/bin/tesseract {} stdout -l chi_sim+eng --psm 6";
  double batch = 0, floor = 0;
  TimedSink::Split split;
  int round = 0;
  for (auto _ : bench) {
    floor += km::bench::seconds_of("/bin/sh", {"-c", bare_ocr});
    bench.PauseTiming();
    const std::string case_id = w.new_case("扫描卷宗" + std::to_string(round++));
    bench.ResumeTiming();
    auto b = w.run_batch(case_id, {pdf}, std::chrono::seconds(900));
    if (!b || !w.all_imported(*b, 1)) {
      bench.SkipWithError("the batch did not import the scan");
      return;
    }
    batch += b->seconds();
    const auto s = w.sink->split(b->job_id);
    split.engine += s.engine;
    split.ingest += s.ingest;
    split.extract += s.extract;
    if (w.count("SELECT count(*) FROM pages WHERE case_id = ?1", case_id) != kScanPages) {
      bench.SkipWithError("the scan did not become 10 pages");
      return;
    }
  }
  const double pages = static_cast<double>(bench.iterations()) * kScanPages;
  bench.counters["pages_per_s"] = pages / batch;
  bench.counters["floor_pages_per_s"] = pages / floor;
  bench.counters["batch_s"] = batch / bench.iterations();
  bench.counters["floor_s"] = floor / bench.iterations();
  bench.counters["engine_s"] = split.engine / bench.iterations();
  bench.counters["ingest_s"] = split.ingest / bench.iterations();
  bench.counters["extract_s"] = split.extract / bench.iterations();
  bench.counters["ratio"] = floor / batch;
}
BENCHMARK(BM_ScannedPagesPerSecondBesideTesseract)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// -- 4. peak memory of an ingest ----------------------------------------------------

// The peak resident set (KiB) of the runtime's interpreter with `args`, from
// GNU time's report of the child.
std::int64_t peak_kib(const Workbench& w, std::vector<std::string> args) {
  const fs::path report = w.root / "peak.txt";
  km::platform::Command cmd = km::platform::build_sidecar_command("/usr/bin/time");
  cmd.args = {"-f", "%M", "-o", report.string(), km::test::runtime_python().string()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.working_dir = w.vault;
  cmd.stdout_mode = km::platform::Stdio::kNull;
  auto out = km::platform::run(cmd, {});
  if (!out || !out->status.success()) {
    std::cerr << "peak: " << (out ? out->stderr_text : out.error().text) << "\n";
    return -1;
  }
  return std::stoll(read_text(report));
}

std::int64_t ingest_peak_kib(Workbench& w, const fs::path& run, const std::string& case_id) {
  fs::path source;
  for (const auto& e : fs::directory_iterator(run)) {
    if (e.path().extension() == ".pdf") source = e.path();
  }
  return peak_kib(w, {"-m", "core.cli", "--db", w.db_path.string(), "--vault-root", w.vault.string(), "ingest",
                      "--case-id", case_id, "--output-dir", run.string(), "--source-file", source.string()});
}

void BM_IngestPeakMemory1000BesideHundredPages(benchmark::State& bench) {
  const fs::path& fx = fixtures();
  Workbench& w = bench_state();
  std::int64_t small = 0, large = 0, bare = 0;
  int round = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    const std::string small_case = w.new_case("百页" + std::to_string(round));
    const std::string large_case = w.new_case("千页" + std::to_string(round++));
    bench.ResumeTiming();
    bare = std::max(bare, peak_kib(w, {"-c", "import sqlite3, json, argparse"}));
    small = std::max(small, ingest_peak_kib(w, fx / "run100", small_case));
    large = std::max(large, ingest_peak_kib(w, fx / "run1000", large_case));
    if (small <= 0 || large <= 0) {
      bench.SkipWithError("an ingest failed");
      return;
    }
    if (w.count("SELECT count(*) FROM pages WHERE case_id = ?1", large_case) != 1000) {
      bench.SkipWithError("the 1,000-page ingest did not write every page");
      return;
    }
  }
  bench.counters["python_kib"] = static_cast<double>(bare);
  bench.counters["hwm_100_pages_kib"] = static_cast<double>(small);
  bench.counters["hwm_1000_pages_kib"] = static_cast<double>(large);
  bench.counters["ratio"] = static_cast<double>(large) / static_cast<double>(small);
}
BENCHMARK(BM_IngestPeakMemory1000BesideHundredPages)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
