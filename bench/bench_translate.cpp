// One page translation round trip against an instant fake model on
// 127.0.0.1 (page read, cache read, request, reply parsing, cache write and
// re-read), beside one bare `curl` POST of the same request body to the same
// server (target: at most 1.2 times the curl POST, process start included),
// the HTTP client's own POST of that body beside curl's own transfer time
// (`time_total`, no process start; target: at most 1.2 times), and the
// cached short-cut (target: at most 5 ms), for pages of 2 and 50 blocks.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "db/core/connection.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "translate/page_translation.h"
#include "util/files.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 40;

[[noreturn]] void die(const std::string& text) {
  std::cerr << "bench_translate: " << text << "\n";
  std::exit(1);
}

// The source tree, found at run time (test_support/build_roots.h).
fs::path source_root() { return fs::path(KM_SOURCE_ROOT); }

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A vault whose case database holds one document with a page of `blocks`
// text blocks per page size asked for.
struct Vault {
  fs::path root;
  fs::path db_path;

  explicit Vault(const std::vector<int>& page_sizes) {
    std::string tmpl = (fs::temp_directory_path() / "km-bench-translate-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
    root = tmpl;
    db_path = root / "out" / "vault" / "kestrelmound.db";
    fs::create_directories(root / "core");
    fs::copy_file(source_root() / "resources/runtime/core/schema.sql", root / "core/schema.sql");
    if (auto r = km::db::init_db(db_path, root); !r) die("init_db: " + r.error().text);
    auto c = km::db::open_db(db_path);
    if (!c) die(c.error().text);
    std::string sql =
        "INSERT INTO cases (id, name, security_level) VALUES ('case_1', '张三诉李四', 'byok');"
        "INSERT INTO raw_files (id, case_id, file_name, file_rel_path) VALUES ('raw_1', 'case_1', 'a.pdf', 'a.pdf');"
        "INSERT INTO documents (id, case_id, raw_file_id, doc_title, doc_type, page_start, page_end) VALUES "
        "('doc_a', 'case_1', 'raw_1', 'A 合同', 'contract', 1, 9);";
    for (std::size_t p = 0; p < page_sizes.size(); ++p) {
      const std::string page = "page_" + std::to_string(p + 1);
      sql += "INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, image_rel_path, width, height, "
             "orientation) VALUES ('" + page + "', 'case_1', 'doc_a', 'raw_1', " + std::to_string(p + 1) +
             ", 'img.png', 1240, 1754, 0);";
      for (int b = 0; b < page_sizes[p]; ++b) {
        sql += "INSERT INTO blocks (id, raw_file_id, page_id, doc_id, case_id, block_index, section_key, block_type, "
               "content_text, content_markdown) VALUES ('" + page + "_b" + std::to_string(b) + "', 'raw_1', '" + page +
               "', 'doc_a', 'case_1', " + std::to_string(b) +
               ", 'verbatim_text', 'paragraph', '甲方应于三日内向乙方支付货款人民币壹万元整', "
               "'**甲方**应于三日内向乙方支付货款人民币壹万元整（¥10,000.00），逾期按日万分之五计息。');";
      }
    }
    if (auto r = c->exec(sql); !r) die(r.error().text);
  }
  ~Vault() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The reply translating every block of a request body, made once per page so
// the fake answers without work of its own.
std::string reply_for(const std::string& request_body) {
  auto body = km::parse_json(request_body);
  if (!body) die("request body: " + body.error().text);
  auto user = km::parse_json((*body)["messages"][1]["content"].get<std::string>());
  if (!user) die("user message: " + user.error().text);
  km::Json out = {{"translations", km::Json::array()}};
  for (const auto& b : (*user)["blocks"]) {
    out["translations"].push_back({{"id", b["id"]}, {"markdown", "Party A shall pay within three days."}});
  }
  return km::dump_compact(km::Json{
      {"choices", km::Json::array({{{"message", {{"role", "assistant"}, {"content", km::dump_compact(out)}}}}})}});
}

}  // namespace

int main() {
  const std::vector<int> sizes = {2, 50};
  Vault vault(sizes);

  httplib::Server server;
  std::mutex mutex;
  std::map<std::size_t, std::string> replies;  // by request body size
  std::string last_body;
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    last_body = req.body;
    auto it = replies.find(req.body.size());
    res.set_content(it != replies.end() ? it->second : reply_for(req.body), "application/json");
  });
  // A model server answers without Nagle's delay; left on, each answer on a
  // kept-alive connection waited for the client's delayed acknowledgement
  // (40 ms), which a fresh curl connection never meets.
  server.set_tcp_nodelay(true);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) die("bind");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";

  const km::state::ComputeRoute route{.provider = "openai_compatible",
                                      .base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1",
                                      .api_key = "sk-bench",
                                      .model = "bench-model"};
  auto client = km::platform::make_http_client({.total_timeout = std::chrono::seconds(120)});
  if (!client) die(client.error().text);
  bool within = true;
  for (std::size_t p = 0; p < sizes.size(); ++p) {
    const km::translate::PageRequest req{
        .case_id = "case_1", .doc_id = "doc_a", .page_no = static_cast<std::int64_t>(p + 1), .target_lang = "en",
        .force = true};
    // One warm-up round makes the reply and captures the exact body sent.
    if (auto t = km::translate::translate_page_blocks(vault.db_path, route, req); !t) die(t.error().text);
    std::string body;
    {
      std::lock_guard lock(mutex);
      body = last_body;
      replies[body.size()] = reply_for(body);
    }
    const fs::path body_file = vault.root / ("body_" + std::to_string(p) + ".json");
    if (auto w = km::files::write_atomic(body_file, body); !w) die(w.error().text);

    std::vector<double> ours, bare, cached, post, curl_own;
    for (int i = 0; i < kRounds; ++i) {
      ours.push_back(time_ms([&] {
        if (auto t = km::translate::translate_page_blocks(vault.db_path, route, req); !t) die(t.error().text);
      }));
      bare.push_back(time_ms([&] {
        km::platform::Command curl;
        curl.program = "/usr/bin/curl";
        curl.args = {"-s", "-o", "/dev/null", "-w", "%{time_total}", "-H", "Content-Type: application/json", "-H",
                     "Authorization: Bearer sk-bench", "--data-binary", "@" + body_file.string(), url};
        auto out = km::platform::run(curl);
        if (!out) die(out.error().text);
        curl_own.push_back(std::atof(out->stdout_text.c_str()) * 1000.0);
      }));
      post.push_back(time_ms([&] {
        auto r = client->send({.method = "POST",
                               .url = url,
                               .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}},
                               .body = body});
        if (!r || r->status != 200) die("the client's POST failed");
      }));
      auto unforced = req;
      unforced.force = false;
      cached.push_back(time_ms([&] {
        auto t = km::translate::translate_page_blocks(vault.db_path, route, unforced);
        if (!t || !t->cached) die("the cache did not answer");
      }));
    }
    const double o = median_ms(ours), b = median_ms(bare), c = median_ms(cached);
    const double h = median_ms(post), t = median_ms(curl_own);
    std::printf("%d blocks, %zu B request body (medians of %d rounds)\n", sizes[p], body.size(), kRounds);
    std::printf("  translation round trip %8.2f ms  curl POST process %8.2f ms  %5.2fx (target <= 1.20x)\n", o, b,
                o / b);
    std::printf("  HTTP client POST       %8.2f ms  curl time_total   %8.2f ms  %5.2fx (target <= 1.20x)\n", h, t,
                h / t);
    std::printf("  cached short-cut       %8.2f ms  (target <= 5 ms)\n", c);
    const std::string name = "bench_translate: " + std::to_string(sizes[p]) + " blocks, ";
    using km::bench::report_figure;
    report_figure({.figure = name + "translation round trip beside a curl POST process", .unit = "ms", .product = o,
                   .floor = b, .target_ratio = 1.2});
    report_figure({.figure = name + "HTTP client POST beside curl time_total", .unit = "ms", .product = h,
                   .floor = t, .target_ratio = 1.2});
    report_figure({.figure = name + "cached short-cut", .unit = "ms", .product = c, .target_value = 5});
    within = within && o <= 1.2 * b && h <= 1.2 * t && c <= 5.0;
  }
  server.stop();
  serving.join();
  std::printf("%s\n", within ? "all within target" : "OUTSIDE TARGET");
  return 0;
}
