// The MCP server's search tool: one `tools/call search_case` round trip
// through a running stdio server (our mcp_server.py) on a case of 150,000
// blocks (target: at most 1.5× the floor), beside the same statement run bare
// in Python on the same database (the floor: the query's own time, measured
// inside the interpreter). The same round trip with the case redacted shows
// what searching the redacted text costs; the case is switched between the
// two by its `mcp_redact` flag, which the server reads on every call. Those
// rows time the calls of a session; a fresh server's first call (its
// connection opened, a redacted case's rules loaded) has rows of its own:
// from the start to the first search's answer, plain and redacted, beside a
// bare interpreter started with sqlite3 and running the statement once.
//
// The HTTP service: from the start command to the first healthy probe
// (beside the bare interpreter starting with the server's imports and
// binding a listener, the floor), and `search_case` requests per second with
// 8 concurrent clients over loopback (each request on a connection of its own,
// as the probe makes them).
//
// The case database is generated once and cached as
// <build>/bench-data/mcp-<version>.db.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "figures.h"
#include "db/core/connection.h"
#include "db/core/sqlite.h"
#include "mcp/mcp_http.h"
#include "mcp/mcp_launch.h"
#include "platform/credential_store.h"
#include "platform/process.h"
#include "state/app_state.h"
#include "util/json.h"
#include "test_support/runtime_core.h"

namespace {

namespace fs = std::filesystem;

// Raise when the generated case changes, so an old cache is made again.
constexpr const char* kGeneratorVersion = "m1";
constexpr const char* kCaseId = "case_mcp_bench";
constexpr int kDocuments = 1500;
constexpr int kPagesPerDocument = 10;
constexpr int kBlocksPerPage = 10;  // 150,000 blocks
// One block in this many holds the searched term, and one in kNameEvery a
// party's name that the redaction map replaces.
constexpr int kTermEvery = 97;
constexpr int kNameEvery = 41;
constexpr const char* kQuery = "借款合同";
constexpr int kLimit = 10;

// The source tree, found at run time (test_support/build_roots.h).
fs::path source_root() { return fs::path(KM_SOURCE_ROOT); }
fs::path data_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bench-data"; }
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

const std::vector<std::string> kWords = {
    "原告", "被告", "约定", "支付", "款项", "利息", "逾期", "违约金", "合同", "双方", "签订", "履行", "证据", "法院",
    "判决", "本金", "还款", "期限", "担保", "抵押", "转账", "银行", "记录", "收据", "证明", "事实", "理由", "请求",
    "上诉", "答辩", "质证", "意见", "金额", "人民币", "万元", "日期", "年月", "协议", "补充", "条款", "责任", "赔偿"};

std::string block_text(Rng& rng, int n) {
  std::string text;
  const int words = 12 + static_cast<int>(rng.next() % 20);
  for (int i = 0; i < words; ++i) text += kWords[rng.next() % kWords.size()];
  if (n % kTermEvery == 0) text.insert(0, std::string("双方签订") + kQuery + "，");
  if (n % kNameEvery == 0) text += "，借款人张三签字确认";
  return text + "。";
}

// Writes the generated case into the new database `part`.
km::Result<void> generate(const fs::path& part, const fs::path& vault) {
  if (auto r = km::db::init_db(part, vault); !r) return std::unexpected(r.error());
  auto conn = km::db::open_db(part);
  if (!conn) return std::unexpected(conn.error());
  auto tx = km::db::Transaction::begin(*conn);
  if (!tx) return std::unexpected(tx.error());
  const std::string case_id = kCaseId;
  if (auto r = conn->execute("INSERT INTO cases (id, name, security_level, mcp_enabled) VALUES (?1, ?2, 'byok', 1)",
                             case_id, std::string("张三诉李四借款合同纠纷"));
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = conn->execute("INSERT INTO case_redaction_entries (id, case_id, category, original_text, aliases_json, "
                             "token) VALUES ('red_bench1', ?1, 'person', '张三', '[\"小张\"]', '[人物_AB23]')",
                             case_id);
      !r) {
    return std::unexpected(r.error());
  }
  auto doc = conn->prepare("INSERT INTO documents (id, case_id, doc_title) VALUES (?1, ?2, ?3)");
  auto page = conn->prepare("INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES (?1, ?2, ?3, ?4)");
  auto block = conn->prepare(
      "INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!doc || !page || !block) return km::fail("准备语句失败: " + conn->last_error());
  Rng rng{20261217};
  int n = 0;
  for (int d = 0; d < kDocuments; ++d) {
    const std::string doc_id = "doc_" + std::to_string(d);
    doc->reset();
    if (auto r = doc->bind_all(doc_id, case_id, "证据材料 " + std::to_string(d)).run(); !r) {
      return std::unexpected(r.error());
    }
    for (int p = 1; p <= kPagesPerDocument; ++p) {
      const std::string page_id = doc_id + "_p" + std::to_string(p);
      page->reset();
      if (auto r = page->bind_all(page_id, case_id, doc_id, p).run(); !r) return std::unexpected(r.error());
      for (int b = 0; b < kBlocksPerPage; ++b, ++n) {
        block->reset();
        auto r = block->bind_all(page_id + "_b" + std::to_string(b), case_id, doc_id, page_id, b, block_text(rng, n))
                     .run();
        if (!r) return std::unexpected(r.error());
      }
    }
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Milliseconds per iteration of each benchmark's last run (the one Google
// Benchmark reports), for the figures printed after the run.
std::map<std::string, double>& last_ms() {
  static std::map<std::string, double> m;
  return m;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Returns the cached case database, made first when missing, or an error text.
km::Result<fs::path> case_database() {
  const fs::path path = data_dir() / (std::string("mcp-") + kGeneratorVersion + ".db");
  if (fs::exists(path)) return path;
  const fs::path part = path.string() + ".part";
  const fs::path vault = data_dir() / "mcp-vault";
  fs::create_directories(vault / "core");
  fs::remove(part);
  fs::copy_file(source_root() / "resources/runtime/core/schema.sql", vault / "core/schema.sql",
                fs::copy_options::overwrite_existing);
  if (auto r = generate(part, vault); !r) return std::unexpected(r.error());
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(part.string() + suffix);
  fs::rename(part, path);
  return path;
}

// One child answering one line for each line it is sent.
struct LineChild {
  std::unique_ptr<km::platform::Child> child;
  km::platform::StdinPipe in;
  std::optional<km::platform::LineReader> out;

  km::Result<std::string> ask(const std::string& line) {
    if (auto r = in.write_all(line + "\n"); !r) return std::unexpected(r.error());
    auto got = out->next_line();
    if (!got) return std::unexpected(got.error());
    if (!*got) return km::fail("the child ended");
    return **got;
  }
  ~LineChild() {
    in.close();
    if (child) (void)child->wait();
  }
};

km::Result<std::unique_ptr<LineChild>> start(km::platform::Command cmd) {
  cmd.stdin_mode = km::platform::Stdio::kPipe;
  cmd.stderr_mode = km::platform::Stdio::kInherit;
  auto child = km::platform::spawn(cmd);
  if (!child) return std::unexpected(child.error());
  auto c = std::make_unique<LineChild>();
  c->in = (*child)->take_stdin();
  c->out.emplace((*child)->take_stdout());
  c->child = std::move(*child);
  return c;
}

km::Result<void> set_redacted(const fs::path& db, bool redacted) {
  auto conn = km::db::open_db(db);
  if (!conn) return std::unexpected(conn.error());
  auto r = conn->execute("UPDATE cases SET mcp_redact = ?1 WHERE id = ?2", redacted, std::string(kCaseId));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string search_call() {
  return km::dump_compact(km::OrderedJson{
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
      {"params", {{"name", "search_case"},
                  {"arguments", {{"case_id", kCaseId}, {"query", kQuery}, {"limit", kLimit}}}}}});
}

constexpr const char* kInitialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})";

// A stdio server on `db`, started as the back end starts it.
km::Result<std::unique_ptr<LineChild>> start_server(const fs::path& db) {
  auto launch = km::mcp::locate_mcp_server_script(source_root() / "resources/runtime", km::test::runtime_python(), db);
  return start(km::mcp::mcp_server_command(launch));
}

// The search answered without a tool error, or what went wrong.
km::Result<void> search_once(LineChild& server, const std::string& call) {
  auto answer = server.ask(call);
  if (!answer) return std::unexpected(answer.error());
  if (answer->find(R"("isError":false)") == std::string::npos) return km::fail(answer->substr(0, 300));
  return {};
}

// The server's statement for a plain case, run bare: each line sent runs it
// once and answers the seconds it took inside the interpreter.
constexpr const char* kBareQueryScript = R"(
import sqlite3, sys, time, urllib.parse
db, case_id, query, limit = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
conn = sqlite3.connect("file:" + urllib.parse.quote(db, safe="/") + "?mode=ro", uri=True, timeout=60)
sql = ("SELECT b.doc_id, COALESCE(d.doc_title, ''), p.seq_page_num, COALESCE(b.content_text, '') "
       "FROM blocks_fts JOIN blocks b ON b.rowid = blocks_fts.rowid JOIN pages p ON p.id = b.page_id "
       "JOIN documents d ON d.id = b.doc_id WHERE blocks_fts MATCH ? AND b.case_id = ? "
       "ORDER BY bm25(blocks_fts), b.id LIMIT ?")
phrase = '"' + query.replace('"', '""') + '"'
for line in sys.stdin:
    t = time.perf_counter()
    rows = conn.execute(sql, (phrase, case_id, limit)).fetchall()
    sys.stdout.write("{!r} {}\n".format(time.perf_counter() - t, len(rows)))
    sys.stdout.flush()
)";

km::Result<std::unique_ptr<LineChild>> start_bare(const fs::path& db) {
  auto cmd = km::platform::build_sidecar_command(km::test::runtime_python());
  cmd.args = {"-c", kBareQueryScript, db.string(), kCaseId, kQuery, std::to_string(kLimit)};
  return start(cmd);
}

// The seconds the bare statement took inside the interpreter, or what went
// wrong.
km::Result<double> bare_once(LineChild& child) {
  auto answer = child.ask("run");
  if (!answer) return std::unexpected(answer.error());
  const auto space = answer->find(' ');
  if (space == std::string::npos || answer->substr(space + 1) != std::to_string(kLimit)) {
    return km::fail("unexpected answer: " + *answer);
  }
  return std::stod(answer->substr(0, space));
}

// Each timed round trip is followed by one run of the bare statement, so the
// two are measured under the same load; the row sets the mean round trip
// beside the mean statement of the same run.
void BM_McpSearchRoundTrip(benchmark::State& bench, bool redacted) {
  auto db = case_database();
  if (!db) return bench.SkipWithError(db.error().text.c_str());
  if (auto r = set_redacted(*db, redacted); !r) return bench.SkipWithError(r.error().text.c_str());
  auto server = start_server(*db);
  if (!server) return bench.SkipWithError(server.error().text.c_str());
  if (auto r = (*server)->ask(kInitialize); !r) return bench.SkipWithError(r.error().text.c_str());
  auto bare = start_bare(*db);
  if (!bare) return bench.SkipWithError(bare.error().text.c_str());
  const std::string call = search_call();
  // A fresh server's first call is BM_FirstSearchBesideBareStart's figure;
  // every call timed here is one of a session. Left in, it weighed
  // whatever share Google Benchmark's iteration count gave it, and a slow
  // one could end a run as its only iteration. The bare statement's first
  // run on its new connection is left out alike.
  if (auto r = search_once(**server, call); !r) return bench.SkipWithError(r.error().text.c_str());
  if (auto r = bare_once(**bare); !r) return bench.SkipWithError(r.error().text.c_str());
  double product = 0, floor = 0;
  for (auto _ : bench) {
    const auto t0 = Clock::now();
    if (auto r = search_once(**server, call); !r) return bench.SkipWithError(r.error().text.c_str());
    const double ms = ms_since(t0);
    auto s = bare_once(**bare);
    if (!s) return bench.SkipWithError(s.error().text.c_str());
    product += ms;
    floor += *s * 1e3;
    bench.SetIterationTime(ms / 1e3);
  }
  const auto n = static_cast<double>(bench.iterations());
  last_ms()[redacted ? "search redacted" : "search plain"] = product / n;
  last_ms()[redacted ? "bare query redacted" : "bare query plain"] = floor / n;
  bench.counters["bare_ms"] = floor / n;
}
BENCHMARK_CAPTURE(BM_McpSearchRoundTrip, plain, false)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_McpSearchRoundTrip, redacted, true)->Unit(benchmark::kMillisecond)->UseManualTime();

// What a client that starts the server and searches at once waits for:
// from the start to the first search's answer (initialize answered on the
// way), on the plain and on the redacted case, beside a bare interpreter
// started with sqlite3 and answering the statement once. The three are
// interleaved in every iteration, so load moves them alike.
void BM_FirstSearchBesideBareStart(benchmark::State& bench) {
  auto db = case_database();
  if (!db) return bench.SkipWithError(db.error().text.c_str());
  const std::string call = search_call();
  double bare = 0, plain = 0, redacted = 0;
  for (auto _ : bench) {
    auto t0 = Clock::now();
    {
      auto child = start_bare(*db);
      if (!child) return bench.SkipWithError(child.error().text.c_str());
      if (auto r = bare_once(**child); !r) return bench.SkipWithError(r.error().text.c_str());
      bare += ms_since(t0);
    }
    double spent = 0;
    for (const bool redact : {false, true}) {
      if (auto r = set_redacted(*db, redact); !r) return bench.SkipWithError(r.error().text.c_str());
      t0 = Clock::now();
      auto server = start_server(*db);
      if (!server) return bench.SkipWithError(server.error().text.c_str());
      if (auto r = (*server)->ask(kInitialize); !r) return bench.SkipWithError(r.error().text.c_str());
      if (auto r = search_once(**server, call); !r) return bench.SkipWithError(r.error().text.c_str());
      const double ms = ms_since(t0);
      (redact ? redacted : plain) += ms;
      spent += ms;
    }
    bench.SetIterationTime(spent / 1e3);
  }
  const auto n = static_cast<double>(bench.iterations());
  last_ms()["bare first"] = bare / n;
  last_ms()["first plain"] = plain / n;
  last_ms()["first redacted"] = redacted / n;
}
BENCHMARK(BM_FirstSearchBesideBareStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// ---------------------------------------------------------------------------
// The HTTP service

constexpr std::uint16_t kHttpPort = 18766;

// A state whose vault holds a link to our scripts and the bench database.
std::shared_ptr<km::state::AppState> http_state(const fs::path& db) {
  auto state = std::make_shared<km::state::AppState>();
  const fs::path vault = data_dir() / "mcp-http-vault";
  fs::create_directories(vault);
  std::error_code ec;
  if (!fs::exists(vault / "core")) fs::create_directory_symlink(source_root() / "resources/runtime/core", vault / "core", ec);
  state->vault_root = vault;
  state->python_path = km::test::runtime_python();
  state->credentials = km::platform::make_memory_credential_store();
  km::state::set_db_path(*state, db);
  return state;
}

void BM_McpHttpStartToHealthy(benchmark::State& bench) {
  auto db = case_database();
  if (!db) return bench.SkipWithError(db.error().text.c_str());
  auto state = http_state(*db);
  auto no_lan = [] { return std::optional<std::string>(); };
  double total = 0;
  for (auto _ : bench) {
    const auto t0 = Clock::now();
    auto status = km::mcp::start_mcp_http(*state, kHttpPort, false, no_lan);
    if (!status) return bench.SkipWithError(status.error().text.c_str());
    total += ms_since(t0);
    bench.PauseTiming();
    km::mcp::stop_mcp_http_child(*state);
    bench.ResumeTiming();
  }
  last_ms()["http start"] = total / static_cast<double>(bench.iterations());
}
BENCHMARK(BM_McpHttpStartToHealthy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The interpreter started with the HTTP side's imports, bound to a port and
// ended: what any Python service pays before its first answer.
void BM_BarePythonHttpStartFloor(benchmark::State& bench) {
  const auto t0 = Clock::now();
  for (auto _ : bench) {
    auto cmd = km::platform::build_sidecar_command(km::test::runtime_python());
    cmd.args = {"-c",
                "import json, sqlite3, hmac, argparse, threading\n"
                "from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler\n"
                "ThreadingHTTPServer(('127.0.0.1', 0), BaseHTTPRequestHandler).server_close()\n"};
    auto out = km::platform::run(cmd);
    if (!out || !out->status.success()) return bench.SkipWithError("the bare start failed");
  }
  last_ms()["bare http start"] = ms_since(t0) / static_cast<double>(bench.iterations());
}
BENCHMARK(BM_BarePythonHttpStartFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// One POST of `body` to the service on a connection of its own; returns
// whether it was answered with 200.
bool post_once(std::uint16_t port, const std::string& token, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token +
                            "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                            body;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string reply;
      char buf[16384];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
      ok = reply.starts_with("HTTP/1.1 200") && reply.find(R"("isError":false)") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

struct SharedService {
  std::shared_ptr<km::state::AppState> state;
  std::string token;
  std::string error;
};
SharedService& shared_service() {
  static SharedService s;
  static std::once_flag once;
  std::call_once(once, [] {
    auto db = case_database();
    if (!db) {
      s.error = db.error().text;
      return;
    }
    s.state = http_state(*db);
    if (auto r = set_redacted(*db, false); !r) {
      s.error = r.error().text;
      return;
    }
    auto status = km::mcp::start_mcp_http(*s.state, kHttpPort, false, [] { return std::optional<std::string>(); });
    if (!status) {
      s.error = status.error().text;
      return;
    }
    s.token = status->token;
  });
  return s;
}

void BM_McpHttpSearch8Clients(benchmark::State& bench) {
  SharedService& svc = shared_service();
  if (!svc.error.empty()) return bench.SkipWithError(svc.error.c_str());
  const std::string body = km::dump_compact(km::OrderedJson{
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
      {"params", {{"name", "search_case"},
                  {"arguments", {{"case_id", kCaseId}, {"query", kQuery}, {"limit", kLimit}}}}}});
  for (auto _ : bench) {
    if (!post_once(kHttpPort, svc.token, body)) return bench.SkipWithError("a request was not answered with 200");
  }
  bench.SetItemsProcessed(bench.iterations());
}
// 8 x 30 requests stay inside the service's per-client rate limit.
BENCHMARK(BM_McpHttpSearch8Clients)->Threads(8)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

// The round trips and the start beside their floors, into `make bench`'s
// table; a figure whose benchmark or floor did not run is left out.
void report_figures() {
  const auto& m = last_ms();
  const auto figure = [&](const char* product, const char* floor, const std::string& name,
                          std::optional<double> target) {
    if (!m.contains(product) || !m.contains(floor)) return;
    km::bench::report_figure({.figure = "bench_mcp: " + name, .unit = "ms", .product = m.at(product),
                              .floor = m.at(floor), .target_ratio = target});
  };
  figure("search plain", "bare query plain", "search_case round trip over stdio, 150,000 blocks, beside the bare statement",
         1.5);
  figure("search redacted", "bare query redacted",
         "search_case round trip over stdio on the redacted case, beside the bare statement", 1.5);
  figure("first plain", "bare first",
         "first search_case of a fresh stdio server (start, initialize, search), beside a bare interpreter's first "
         "statement",
         std::nullopt);
  figure("first redacted", "bare first",
         "first search_case of a fresh stdio server on the redacted case, beside a bare interpreter's first statement",
         std::nullopt);
  figure("http start", "bare http start", "HTTP service start to healthy, beside a bare interpreter binding a port",
         std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report_figures();
  return 0;
}
