// Evidence search on a large vault: "search_evidence" through the command
// router (plus the compact dump of its answer, what the page receives) beside
// the identical SQL statements run bare in the same interleaved run.
//
// The vault is generated once and cached beside the build folder: 996,300
// Chinese text blocks in 21 cases (case00 of 500,000 blocks, case01 of
// 150,000, case02 of 50,000, the smallest 3,000), built through the database initialisation with the
// shipped schema and its full-text triggers, documents of 10 pages of 10
// blocks imported round-robin across the cases, and case01's block vectors
// made by the product's own vectoriser. Words are drawn from a legal
// vocabulary by Zipf–Mandelbrot weights 1/(r+3)^1.1, with 3.5% digit tokens.
//
// Terms come from case01 by hit count: long-common, long-mid, long-rare,
// short-common, short-rare, absent, and mixed (a long and a short term).
// Per class and variant (hybrid limit 0 as the search views send, exact limit
// 0, hybrid limit 40 as the client default, and semantic limit 0 for two
// terms) it gives the hits and answer bytes, the product's and the bare
// statements' median and p95 with their ratio (target ≤ 1.5×), beside the
// answer made the old way (hit records, a JSON tree, its text) in the same
// interleaved rounds, the product split into its stages, the lexical
// statement's plan (the full-text table must be the outer loop), and the peak
// memory growth of one limit-0 search in a child process against its answer's
// bytes (target ≤ 2×); then the cost against the case's size and a light
// search right after a giant one (run_scale). The figures also go into
// `make bench`'s one table.
//
// Its own flags, beside Google Benchmark's: --rebuild (generate the vault and
// choose the terms again), --terms=N (an evenly spread N of each class's 20
// terms), --rounds=N (timed rounds, default 2). The vault takes about six
// minutes to make and 1.5 GB of disk; the whole run about half an hour.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "figures.h"
#include "db/core/connection.h"
#include "db/core/records.h"
#include "db/search/evidence_search.h"
#include "db/search/vector_search.h"
#include "lib/router/built_neighbours.h"
#include "lib/router/command_host.h"
#include "lib/router/command_router.h"
#include "platform/credential_store.h"
#include "platform/process.h"
#include "semantic/local_vectors.h"
#include "state/app_state.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using km::Json;
using km::OrderedJson;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& text) {
  std::cerr << "bench_search: " << text << "\n";
  std::exit(1);
}

// The source tree, found at run time (test_support/build_roots.h).
fs::path source_root() { return fs::path(KM_SOURCE_ROOT); }
fs::path schema_file() { return source_root() / "resources/runtime/core/schema.sql"; }
// bench-data beside the bench/ folder of the build this program belongs to.
fs::path data_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bench-data"; }

// Raise when the generated vault or the term selection changes, so an old
// cache is made again.
constexpr const char* kGeneratorVersion = "g3";
constexpr std::uint64_t kSeed = 20261217;
constexpr const char* kBigCase = "case01";
// The cases the cost is compared across: 50,000, 150,000 and 500,000 blocks.
constexpr const char* kSmallCase = "case02";
constexpr const char* kHugeCase = "case00";
constexpr int kBlocksPerPage = 10;
constexpr int kPagesPerDocument = 10;
// Rows per write transaction while the vault is built.
constexpr int kRowsPerTransaction = 10000;
// Share of tokens that are numbers (amounts, account and case numbers).
constexpr double kDigitTokenShare = 0.035;

// Terms chosen per class; --terms runs an evenly spread subset of them.
constexpr std::size_t kTermsPerClass = 20;

struct Options {
  bool rebuild = false;
  bool digests = false;
  int terms = static_cast<int>(kTermsPerClass);
  int rounds = 2;
};
Options& options() {
  static Options o;
  return o;
}

// ---------------------------------------------------------------------------
// Deterministic randomness (SplitMix64), so the vault is the same on every
// machine and standard library.

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // A value in [lo, hi].
  int between(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1)); }
  template <typename T>
  void shuffle(std::vector<T>& v) {
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[next() % i]);
  }
};

// ---------------------------------------------------------------------------
// Vocabulary: hand-picked legal words at the top ranks (the frequent words of
// real case files are these and function characters), then words made from
// common characters, two to four long.

constexpr const char* kCommonWords[] = {
    "人民币", "被告", "借款合同", "原告", "有限公司", "本院", "人民法院", "的", "当事人", "借款", "违约金", "合同",
    "保证人", "约定", "借款人", "支付", "申请人", "还款", "出借人", "利息", "民间借贷", "证据", "判决", "认为", "双方",
    "签订", "转账", "银行", "金额", "元", "诉讼", "请求", "事实", "依法", "逾期", "履行", "义务", "责任", "本金", "担保",
    "法定代表人", "委托诉讼代理人", "律师事务所", "交易流水号", "收条", "借条", "微信聊天记录", "纠纷", "审理", "开庭",
    "质证", "予以确认", "不予采信", "诉讼费用", "负担", "偿还", "催告", "期限", "月利率", "年利率", "百分之", "共计",
    "尚欠", "归还", "抵押", "质押", "连带责任", "保证期间", "债权", "债务", "清偿", "解除", "赔偿", "损失", "违约",
    "民事判决书", "上诉", "二审", "一审", "终审", "执行", "查封", "冻结", "财产保全", "被申请人", "第三人",
    "证人", "出庭作证", "陈述", "辩称", "举证", "证明", "复印件", "原件", "真实性", "合法性", "关联性", "转账凭证",
    "银行流水", "户名", "账号", "对方户名", "摘要", "余额", "交易金额", "收款人", "付款人", "签字", "盖章", "印章",
    "合同专用章", "生效", "争议", "协商", "管辖", "中华人民共和国", "民法典", "规定", "第", "条", "款", "及", "与",
    "对", "其", "于", "向", "已", "未", "并", "应当", "可以", "不得", "根据", "按照", "经", "由", "被告人",
    "公诉机关", "刑事", "诈骗", "非法吸收公众存款", "合同诈骗罪", "有期徒刑", "罚金", "房屋买卖合同", "租赁合同",
    "租金", "押金", "物业", "装修", "工程款", "建设工程施工合同", "劳动合同", "工资", "加班费", "经济补偿金",
    "社会保险", "解雇", "仲裁", "月", "日", "年",
};

// Common characters the made-up words are drawn from.
constexpr std::string_view kCharacterPool =
    "一二三四五六七八九十百千万亿零壹贰叁肆伍陆柒捌玖拾佰仟年月日时分秒上下左右前后中内外东西南北大小多少高低长短"
    "新旧好坏真假正反开关出入来去进退得失买卖借贷还收付款项账户银行公司企业单位个人家庭父母子女夫妻兄弟姐妹朋友同事"
    "法律规定条例办法通知决定判决裁定调解仲裁诉讼请求答辩证据事实理由意见结论责任义务权利合同协议约定履行违约赔偿"
    "损失利息本金期限日期地点时间方式标准价格数量质量工程项目房屋土地车辆设备材料产品服务工作劳动工资报酬保险福利"
    "刑事民事行政执行审理开庭宣判上诉抗诉申诉再审撤销变更维持驳回支持认定采信确认查明经过原告被告第三人代理律师法官"
    "书记员检察院公安机关派出所政府部门机构组织成员代表主任经理董事监事股东会议记录文件材料复印原件签名盖章印章手印"
    "转账汇款现金支票票据发票收据凭证明细流水余额交易对方摘要备注用途性质情况问题原因结果影响程度范围内容部分全部";

std::vector<std::string> code_points(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

struct Vocabulary {
  std::vector<std::string> words;    // rank order
  std::vector<double> cumulative;    // Zipf–Mandelbrot weights, summed
  std::vector<std::string> pool;     // the pool's characters

  const std::string& draw(Rng& rng) const {
    const double x = rng.unit() * cumulative.back();
    const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), x);
    return words[std::min<std::size_t>(static_cast<std::size_t>(it - cumulative.begin()), words.size() - 1)];
  }
};

constexpr std::size_t kMadeUpWords = 6000;

const Vocabulary& vocabulary() {
  static const Vocabulary v = [] {
    Vocabulary v;
    Rng rng{kSeed};
    v.pool = code_points(kCharacterPool);
    std::unordered_set<std::string> seen;
    for (const char* w : kCommonWords) {
      if (seen.insert(w).second) v.words.emplace_back(w);
    }
    std::vector<std::string> made;
    while (made.size() < kMadeUpWords) {
      const double r = rng.unit();
      const int len = r < 0.5 ? 2 : r < 0.8 ? 3 : 4;
      std::string w;
      for (int i = 0; i < len; ++i) w += v.pool[rng.next() % v.pool.size()];
      if (seen.insert(w).second) made.push_back(std::move(w));
    }
    v.words.insert(v.words.end(), made.begin(), made.end());
    double sum = 0;
    for (std::size_t r = 1; r <= v.words.size(); ++r) {
      sum += 1.0 / std::pow(static_cast<double>(r) + 3.0, 1.1);
      v.cumulative.push_back(sum);
    }
    return v;
  }();
  return v;
}

// One block's text: 4 to 44 tokens, a comma now and then, a full stop.
std::string block_text(const Vocabulary& v, Rng& rng) {
  std::string text;
  const int tokens = rng.between(4, 44);
  for (int t = 0; t < tokens; ++t) {
    if (rng.unit() < kDigitTokenShare) {
      const int digits = rng.between(1, 8);
      text += static_cast<char>('1' + rng.next() % 9);
      for (int d = 1; d < digits; ++d) text += static_cast<char>('0' + rng.next() % 10);
    } else {
      text += v.draw(rng);
    }
    if (t + 1 < tokens && rng.unit() < 0.14) text += "，";
  }
  text += "。";
  return text;
}

// ---------------------------------------------------------------------------
// The vault's cases: case01 of 150,000 blocks, case02 of 50,000, 18 cases
// shrinking geometrically from about 46,000 to 3,000, and case00 of 500,000
// (996,300 blocks in all).

struct CaseSize {
  std::string id;
  int blocks = 0;
};

std::vector<CaseSize> case_sizes() {
  std::vector<CaseSize> out{{kBigCase, 150000}};
  const double r = std::pow(3000.0 / 55000.0, 1.0 / 18.0);
  for (int i = 0; i < 19; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "case%02d", i + 2);
    out.push_back({id, i == 0 ? 50000 : static_cast<int>(std::lround(55000.0 * std::pow(r, i) / 100.0)) * 100});
  }
  out.push_back({kHugeCase, 500000});
  return out;
}

constexpr const char* kDocumentKinds[][2] = {
    {"借款合同", "contract"},   {"民事起诉状", "pleading"}, {"银行流水", "bank_statement"},
    {"收条及借条", "receipt"}, {"微信聊天记录", "chat"},   {"民事判决书", "judgment"},
    {"证人证言", "testimony"}, {"质证意见", "opinion"},
};

// ---------------------------------------------------------------------------
// Small helpers over the database wrapper.

km::db::Connection open_or_die(const fs::path& db) {
  auto conn = km::db::open_db(db);
  if (!conn) die("open " + db.string() + ": " + conn.error().text);
  return std::move(*conn);
}

km::db::Statement prepare_or_die(km::db::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) die(std::string(sql) + ": " + st.error().text);
  return std::move(*st);
}

void exec_or_die(km::db::Connection& conn, std::string_view sql) {
  if (auto r = conn.exec(sql); !r) die(std::string(sql) + ": " + r.error().text);
}

void run_or_die(km::db::Statement& st) {
  if (auto r = st.run(); !r) die("insert: " + r.error().text);
  st.reset();
}

std::int64_t count_or_die(km::db::Connection& conn, std::string_view sql, const std::vector<std::string>& params) {
  auto st = prepare_or_die(conn, sql);
  for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
  auto row = st.step();
  if (!row || !*row) die(std::string(sql) + ": " + (row ? "no row" : row.error().text));
  return *st.int64(0);
}

std::string vector_bytes(const km::semantic::LocalVector& v) {
  std::string bytes(v.size() * sizeof(float), '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t u;
    std::memcpy(&u, &v[i], sizeof u);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((u >> (8 * b)) & 0xFF);
  }
  return bytes;
}

std::span<const unsigned char> as_bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// ---------------------------------------------------------------------------
// The cached vault.

struct Vault {
  fs::path dir = data_dir();
  fs::path vault_root = dir / "search-vault";
  fs::path home = dir / "search-home";
  fs::path db;
  fs::path terms_file;

  Vault() {
    fs::create_directories(vault_root / "core");
    fs::create_directories(home);
    fs::copy_file(schema_file(), vault_root / "core/schema.sql", fs::copy_options::overwrite_existing);
    auto schema = km::files::read_all(schema_file());
    if (!schema) die("read " + schema_file().string() + ": " + schema.error().text);
    const std::string stem = "search-" + km::crypto::sha256_hex(*schema) + "-" + kGeneratorVersion;
    db = dir / (stem + ".db");
    terms_file = dir / (stem + ".terms.json");
    if (options().rebuild || !fs::exists(db)) build();
    ensure_vectors();
  }

  void build() const {
    const fs::path tmp = db.string() + ".building";
    for (const auto& p : {db, tmp, terms_file}) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(p.string() + suffix);
    }
    std::cerr << "generating the search vault in " << tmp << " …\n";
    const auto t0 = Clock::now();
    if (auto r = km::db::init_db(tmp, vault_root); !r) die("init_db: " + r.error().text);
    auto conn = open_or_die(tmp);
    const auto cases = case_sizes();
    int total = 0;
    for (const auto& c : cases) total += c.blocks;
    if (total < 990000) die("the vault must hold at least 990,000 blocks");

    auto add_case = prepare_or_die(conn, "INSERT INTO cases (id, name, security_level) VALUES (?1, ?2, 'local_only')");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      add_case.bind(1, cases[i].id).bind(2, "民间借贷纠纷案" + std::to_string(i + 1));
      run_or_die(add_case);
    }
    auto add_raw = prepare_or_die(conn,
        "INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size, file_type) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pdf')");
    auto add_doc = prepare_or_die(conn,
        "INSERT INTO documents (id, case_id, raw_file_id, doc_title, doc_type, page_start, page_end) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6)");
    auto add_page = prepare_or_die(conn,
        "INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, printed_page_label, image_rel_path, width, height) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1191, 1684)");
    auto add_block = prepare_or_die(conn,
        "INSERT INTO blocks (id, raw_file_id, page_id, doc_id, case_id, block_index, section_key, block_type, content_text, "
        "bbox_x1, bbox_y1, bbox_x2, bbox_y2) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'verbatim_text', ?7, ?8, 72.0, ?9, 1119.0, ?10)");

    const Vocabulary& v = vocabulary();
    Rng rng{kSeed ^ 0x5eed};
    std::vector<int> left, next_doc(cases.size(), 0);
    for (const auto& c : cases) left.push_back(c.blocks);
    int written = 0, in_transaction = 0;
    exec_or_die(conn, "BEGIN IMMEDIATE");
    // One document per case in turn, as cases imported side by side leave
    // their blocks interleaved in the tables and the full-text index.
    for (bool any = true; any;) {
      any = false;
      for (std::size_t ci = 0; ci < cases.size(); ++ci) {
        if (left[ci] == 0) continue;
        any = true;
        const std::string& case_id = cases[ci].id;
        const int doc_no = next_doc[ci]++;
        const int blocks = std::min(left[ci], kBlocksPerPage * kPagesPerDocument);
        left[ci] -= blocks;
        const auto& kind = kDocumentKinds[(doc_no + ci) % std::size(kDocumentKinds)];
        char no[16];
        std::snprintf(no, sizeof no, "%05d", doc_no);
        const std::string doc_id = "doc_" + case_id + "_" + no;
        const std::string raw_id = "raw_" + case_id + "_" + no;
        const std::string title = std::string(kind[0]) + no;
        const int pages = (blocks + kBlocksPerPage - 1) / kBlocksPerPage;
        add_raw.bind(1, raw_id).bind(2, case_id).bind(3, title + ".pdf").bind(4, "证据/" + title + ".pdf")
            .bind(5, km::crypto::sha256_hex(raw_id)).bind(6, static_cast<std::int64_t>(40000 + rng.next() % 900000));
        run_or_die(add_raw);
        add_doc.bind(1, doc_id).bind(2, case_id).bind(3, raw_id).bind(4, title).bind(5, kind[1]).bind(6, pages);
        run_or_die(add_doc);
        for (int p = 0; p < pages; ++p) {
          const std::string page_id = doc_id + "_p" + std::to_string(p + 1);
          add_page.bind(1, page_id).bind(2, case_id).bind(3, doc_id).bind(4, raw_id).bind(5, p + 1)
              .bind(6, rng.unit() < 0.3 ? std::optional<std::string>("第" + std::to_string(p + 1) + "页") : std::nullopt)
              .bind(7, "_pages/" + doc_id + "/page-" + std::to_string(p + 1) + ".png");
          run_or_die(add_page);
          for (int b = 0; b < kBlocksPerPage && p * kBlocksPerPage + b < blocks; ++b) {
            const double y1 = 96.0 + 150.0 * b;
            add_block.bind(1, page_id + "_b" + std::to_string(b + 1)).bind(2, raw_id).bind(3, page_id).bind(4, doc_id)
                .bind(5, case_id).bind(6, b + 1).bind(7, b == 0 ? "title" : "paragraph").bind(8, block_text(v, rng))
                .bind(9, y1).bind(10, y1 + 120.0);
            run_or_die(add_block);
            ++written;
            if (++in_transaction == kRowsPerTransaction) {
              exec_or_die(conn, "COMMIT");
              exec_or_die(conn, "BEGIN IMMEDIATE");
              in_transaction = 0;
              if (written % 50000 == 0) std::cerr << "  " << written << " blocks, " << static_cast<int>(since(t0)) << " s\n";
            }
          }
        }
      }
    }
    exec_or_die(conn, "COMMIT");
    exec_or_die(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    add_case = {}, add_raw = {}, add_doc = {}, add_page = {}, add_block = {};
    conn = {};
    fs::rename(tmp, db);
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(tmp.string() + suffix);
    std::cerr << "  " << written << " blocks in " << static_cast<int>(since(t0)) << " s, " << fs::file_size(db) / 1000000
              << " MB\n";
  }

  // case01's vectors, made by the product's vectoriser with its active
  // model row. A cache made before the vectoriser changed is noticed by
  // comparing a sample of stored vectors with fresh ones, and made again.
  void ensure_vectors() const {
    auto conn = open_or_die(db);
    const std::int64_t blocks = count_or_die(conn, "SELECT COUNT(*) FROM blocks WHERE case_id = ?1", {kBigCase});
    const std::int64_t vectors = count_or_die(
        conn, "SELECT COUNT(*) FROM block_vectors WHERE case_id = ?1 AND model_id = ?2", {kBigCase, std::string(km::semantic::kLocalModelId)});
    bool current = vectors == blocks;
    if (current) {
      auto st = prepare_or_die(conn,
          "SELECT b.content_text, bv.vector_blob FROM block_vectors bv JOIN blocks b ON b.id = bv.block_id "
          "WHERE bv.case_id = ?1 AND bv.model_id = ?2 ORDER BY bv.block_id LIMIT 64");
      st.bind(1, kBigCase).bind(2, km::semantic::kLocalModelId);
      while (current) {
        auto row = st.step();
        if (!row || !*row) break;
        auto blob = st.blob(1);
        current = blob && vector_bytes(km::semantic::local_tfidf_vector(*st.text(0))) ==
                              std::string(blob->begin(), blob->end());
      }
    }
    if (current) return;
    std::cerr << "making case01's block vectors …\n";
    const auto t0 = Clock::now();
    exec_or_die(conn, "BEGIN IMMEDIATE");
    auto clear = prepare_or_die(conn, "DELETE FROM block_vectors WHERE case_id = ?1");
    clear.bind(1, kBigCase);
    run_or_die(clear);
    auto read = prepare_or_die(conn, "SELECT id, content_text FROM blocks WHERE case_id = ?1 ORDER BY rowid");
    read.bind(1, kBigCase);
    auto add = prepare_or_die(conn,
        "INSERT INTO block_vectors (block_id, case_id, model_id, dimensions, vector_blob, content_hash) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    int in_transaction = 0;
    while (true) {
      auto row = read.step();
      if (!row) die("read blocks: " + row.error().text);
      if (!*row) break;
      const std::string text = *read.text(1);
      const std::string bytes = vector_bytes(km::semantic::local_tfidf_vector(text));
      add.bind(1, *read.text(0)).bind(2, kBigCase).bind(3, km::semantic::kLocalModelId)
          .bind(4, static_cast<std::int64_t>(km::semantic::kVectorDimensions)).bind_blob(5, as_bytes(bytes))
          .bind(6, km::crypto::sha256_hex(text));
      run_or_die(add);
      if (++in_transaction == kRowsPerTransaction) {
        exec_or_die(conn, "COMMIT");
        exec_or_die(conn, "BEGIN IMMEDIATE");
        in_transaction = 0;
      }
    }
    read = {};
    auto meta = prepare_or_die(conn,
        "INSERT INTO embedding_meta (model_id, dimensions, is_active) VALUES (?1, ?2, 1) "
        "ON CONFLICT (model_id) DO UPDATE SET dimensions = excluded.dimensions, is_active = 1");
    meta.bind(1, km::semantic::kLocalModelId).bind(2, static_cast<std::int64_t>(km::semantic::kVectorDimensions));
    run_or_die(meta);
    exec_or_die(conn, "COMMIT");
    exec_or_die(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    std::cerr << "  " << blocks << " vectors in " << static_cast<int>(since(t0)) << " s\n";
  }
};

Vault& vault() {
  static Vault v;
  return v;
}

// ---------------------------------------------------------------------------
// Term selection: exact hit counts in case01 (blocks containing the term)
// for every vocabulary word and pool character, counted in one pass over the
// case's texts, then classes by count. Cached beside the vault.

struct TermClass {
  std::string name;
  std::vector<std::string> queries;
  std::vector<std::int64_t> hits;  // case01 blocks holding every term
};

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Counted {
  std::int64_t hits = 0;
  std::int64_t last_block = -1;
};

std::vector<TermClass> select_terms(const Vault& v) {
  const Vocabulary& voc = vocabulary();
  std::unordered_map<std::string, Counted, TransparentHash, std::equal_to<>> counts;
  for (const auto& w : voc.words) {
    if (scalar_count(w) <= 4) counts.try_emplace(w);
  }
  for (const auto& c : voc.pool) counts.try_emplace(c);

  auto conn = open_or_die(v.db);
  auto st = prepare_or_die(conn, "SELECT content_text FROM blocks WHERE case_id = ?1");
  st.bind(1, kBigCase);
  std::int64_t block = 0;
  std::vector<std::size_t> starts;
  while (true) {
    auto row = st.step();
    if (!row) die("read blocks: " + row.error().text);
    if (!*row) break;
    const std::string text = *st.text(0);
    starts.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    starts.push_back(text.size());
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      for (std::size_t len = 1; len <= 4 && i + len < starts.size(); ++len) {
        const auto it = counts.find(std::string_view(text).substr(starts[i], starts[i + len] - starts[i]));
        if (it != counts.end() && it->second.last_block != block) {
          it->second.last_block = block;
          ++it->second.hits;
        }
      }
    }
    ++block;
  }

  struct Candidate {
    std::string term;
    std::int64_t hits;
  };
  std::vector<Candidate> longs, shorts;
  for (const auto& [term, c] : counts) {
    (scalar_count(term) >= 3 ? longs : shorts).push_back({term, c.hits});
  }
  const auto by_hits = [](const Candidate& a, const Candidate& b) {
    return a.hits != b.hits ? a.hits > b.hits : a.term < b.term;
  };
  std::sort(longs.begin(), longs.end(), by_hits);
  std::sort(shorts.begin(), shorts.end(), by_hits);
  const std::size_t n = kTermsPerClass;

  const auto top = [&](const std::vector<Candidate>& from, const std::string& name) {
    TermClass tc{name, {}, {}};
    for (std::size_t i = 0; i < from.size() && tc.queries.size() < n; ++i) {
      tc.queries.push_back(from[i].term);
      tc.hits.push_back(from[i].hits);
    }
    return tc;
  };
  // `n` terms spread evenly over the candidates with hits in [lo, hi].
  const auto band = [&](const std::vector<Candidate>& from, const std::string& name, std::int64_t lo, std::int64_t hi) {
    std::vector<Candidate> in;
    for (const auto& c : from) {
      if (c.hits >= lo && c.hits <= hi) in.push_back(c);
    }
    TermClass tc{name, {}, {}};
    for (std::size_t i = 0; i < n && !in.empty(); ++i) {
      const auto& c = in[std::min(in.size() - 1, i * in.size() / n)];
      if (!tc.queries.empty() && tc.queries.back() == c.term) continue;
      tc.queries.push_back(c.term);
      tc.hits.push_back(c.hits);
    }
    return tc;
  };

  std::vector<TermClass> classes;
  classes.push_back(top(longs, "long-common"));
  classes.push_back(band(longs, "long-mid", 1000, 5000));
  classes.push_back(band(longs, "long-rare", 1, 100));
  classes.push_back(top(shorts, "short-common"));
  classes.push_back(band(shorts, "short-rare", 1, 100));

  // Absent: three or four pool characters found nowhere in the vault.
  TermClass absent{"absent", {}, {}};
  Rng rng{kSeed ^ 0xab5e};
  while (absent.queries.size() < n) {
    std::string t;
    const int len = rng.between(3, 4);
    for (int i = 0; i < len; ++i) t += voc.pool[rng.next() % voc.pool.size()];
    if (counts.contains(t)) continue;
    if (count_or_die(conn, "SELECT COUNT(*) FROM blocks_fts WHERE blocks_fts MATCH ?1", {"\"" + t + "\""}) == 0) {
      absent.queries.push_back(t);
      absent.hits.push_back(0);
    }
  }
  classes.push_back(std::move(absent));

  // Mixed: a mid long term with a common short one, as a lawyer narrows a
  // search ("借款合同 利息"); the hits are counted by the database.
  TermClass mixed{"mixed", {}, {}};
  const TermClass& mid = classes[1];
  const TermClass& common_short = classes[3];
  for (std::size_t i = 0; i < mid.queries.size() && i < common_short.queries.size(); ++i) {
    const std::string& l = mid.queries[i];
    const std::string& s = common_short.queries[i];
    mixed.queries.push_back(l + " " + s);
    mixed.hits.push_back(count_or_die(conn,
        "SELECT COUNT(*) FROM blocks WHERE case_id = ?1 AND instr(content_text, ?2) > 0 AND instr(content_text, ?3) > 0",
        {kBigCase, l, s}));
  }
  classes.push_back(std::move(mixed));
  return classes;
}

std::vector<TermClass>& term_classes() {
  static std::vector<TermClass> classes = [] {
    Vault& v = vault();
    if (!options().rebuild && fs::exists(v.terms_file)) {
      auto text = km::files::read_all(v.terms_file);
      auto doc = text ? km::parse_json(*text) : km::Result<Json>(km::fail("unreadable"));
      if (doc && doc->value("terms_per_class", std::size_t{0}) == kTermsPerClass) {
        std::vector<TermClass> out;
        for (const auto& c : (*doc)["classes"]) {
          out.push_back({c["name"].get<std::string>(), c["queries"].get<std::vector<std::string>>(),
                         c["hits"].get<std::vector<std::int64_t>>()});
        }
        return out;
      }
    }
    std::cerr << "choosing the terms from case01 …\n";
    auto out = select_terms(v);
    Json doc = {{"terms_per_class", kTermsPerClass}, {"classes", Json::array()}};
    for (const auto& c : out) doc["classes"].push_back({{"name", c.name}, {"queries", c.queries}, {"hits", c.hits}});
    std::ofstream(v.terms_file) << km::dump_pretty(doc);
    return out;
  }();
  return classes;
}

const TermClass& term_class(const std::string& name) {
  for (const auto& c : term_classes()) {
    if (c.name == name) return c;
  }
  die("no term class " + name);
}

// ---------------------------------------------------------------------------
// The product: a router over a state whose case database is the vault.

struct Product {
  std::unique_ptr<km::lib::CommandRouter> router;

  explicit Product(const Vault& v) {
    km::state::AppEnvironment env;
    env.variables["HOME"] = v.home.string();
    env.variables[km::state::kVaultRootVar] = v.vault_root.string();
    env.variables[km::state::kDbPathVar] = v.db.string();
    env.current_dir = v.dir;
    env.credentials = km::platform::make_memory_credential_store();
    km::lib::RouterConfig config;
    config.state = km::state::build_app_state(env);
    km::state::set_db_path(*config.state, v.db);
    config.neighbours = km::lib::built_neighbours(config.state);
    router = std::make_unique<km::lib::CommandRouter>(config);
  }

  // The answer's compact text, as the page receives it.
  std::string search(const std::string& query, const std::string& mode, std::int64_t limit) const {
    const Json args = {{"caseId", kBigCase}, {"query", query}, {"mode", mode},
                       {"docId", nullptr}, {"sectionKey", nullptr}, {"limit", limit}};
    auto answer = km::lib::invoke_and_wait(*router, "search_evidence", args);
    if (!answer) die("search_evidence \"" + query + "\": " + answer.error().text);
    return km::dump_compact(*answer);
  }

  // The answer's size, read from the text the command wrote, which the
  // browser host sends as it is (no copy of it is made on the way).
  std::size_t search_bytes(const std::string& query, const std::string& mode, std::int64_t limit,
                           const std::string& case_id = kBigCase) const {
    const Json args = {{"caseId", case_id}, {"query", query}, {"mode", mode},
                       {"docId", nullptr}, {"sectionKey", nullptr}, {"limit", limit}};
    auto answer = km::lib::invoke_and_wait(*router, "search_evidence", args);
    if (!answer) die("search_evidence \"" + query + "\": " + answer.error().text);
    if (const km::JsonBytes* text = km::written_text(*answer)) return text->size();
    return km::dump_compact(*answer).size();
  }
};

// The answer the way it was made before it was written from the rows: the
// hit records, their JSON tree, its text. Timed beside the product so the
// change shows in the same interleaved run.
std::size_t search_through_tree(const std::string& db, const std::string& query, const std::string& mode,
                                std::int64_t limit) {
  auto result = km::db::hybrid_block_search(db, kBigCase, query, mode, std::nullopt, std::nullopt, limit);
  if (!result) die("hybrid_block_search: " + result.error().text);
  return km::dump_compact(km::db::to_json(*result)).size();
}

Product& product() {
  static Product p = [] {
    Product p(vault());
    // The first search of a process initialises the database once; not timed.
    (void)p.search(term_class("absent").queries.front(), "hybrid", 0);
    return p;
  }();
  return p;
}

// ---------------------------------------------------------------------------
// The bare side: the statements the product runs, from the search's own
// builders, stepped to the end with every column read.

// The lexical statement the product builds for a query, mode and limit.
km::db::LexicalStatement lexical_statement(const std::string& query, const std::string& mode, std::int64_t limit,
                                          const std::string& case_id = kBigCase) {
  const bool hybrid = km::db::normalise_search_mode(mode) == km::db::kSearchHybrid;
  return km::db::build_lexical_statement(case_id, km::db::split_query_terms(query), std::nullopt, std::nullopt,
                                         km::db::lexical_limit(km::db::effective_limit(limit), hybrid));
}

// Reads every column of every row; returns the rows and a checksum the
// compiler cannot drop.
std::int64_t step_all(km::db::Statement& st, std::size_t& checksum,
                      std::unordered_set<std::string>* ids = nullptr) {
  std::int64_t rows = 0;
  while (true) {
    auto row = st.step();
    if (!row) die("bare statement: " + row.error().text);
    if (!*row) break;
    ++rows;
    for (int i = 0, n = st.column_count(); i < n; ++i) {
      switch (st.column_type(i)) {
        case km::db::ColumnType::kText: {
          std::string t = *st.text(i);
          checksum += t.size();
          if (i == 0 && ids) ids->insert(std::move(t));
          break;
        }
        case km::db::ColumnType::kInteger: checksum += static_cast<std::size_t>(*st.int64(i)); break;
        case km::db::ColumnType::kReal: checksum += static_cast<std::size_t>(*st.real(i)); break;
        case km::db::ColumnType::kBlob: checksum += st.blob(i)->size(); break;
        case km::db::ColumnType::kNull: break;
      }
    }
  }
  return rows;
}

using km::db::hits_by_id_sql;

struct BareResult {
  std::int64_t lexical_rows = 0;
  std::int64_t vector_kept = 0;
  std::int64_t loaded = 0;
  std::size_t checksum = 0;
};

// What the product's statements cost on their own, on one connection as the
// product opens one per search: the lexical statement with every column
// read; with a vector side the vector statement with the dot product and
// threshold of every row, the kept hits sorted and cut as the search cuts
// them, and the id statement (chunks of the product's size) for the blocks
// the lexical statement did not return.
BareResult run_bare(const Vault& v, const std::string& query, const std::string& mode, std::int64_t limit,
                    const std::string& case_id = kBigCase) {
  BareResult r;
  auto conn = open_or_die(v.db);
  const bool hybrid = mode == "hybrid", semantic = mode == "semantic";
  std::unordered_set<std::string> lexical_ids;
  if (!semantic) {
    const auto lex = lexical_statement(query, mode, limit, case_id);
    auto st = prepare_or_die(conn, lex.sql);
    km::db::bind_values(st, lex.params);
    r.lexical_rows = step_all(st, r.checksum, hybrid ? &lexical_ids : nullptr);
  }
  if (!semantic && !hybrid) return r;
  const auto q = km::semantic::local_tfidf_vector(query);
  const auto vec = km::db::build_vector_statement(case_id, std::nullopt, std::nullopt);
  auto st = prepare_or_die(conn, vec.sql);
  for (std::size_t i = 0; i < vec.params.size(); ++i) st.bind(static_cast<int>(i + 1), vec.params[i]);
  std::vector<std::pair<std::string, double>> kept;
  while (true) {
    auto row = st.step();
    if (!row) die("bare vector statement: " + row.error().text);
    if (!*row) break;
    auto blob = st.blob_view(1);
    const double score = km::semantic::dot_f32(q, *blob);
    if (score >= km::db::kVectorScoreThreshold) kept.emplace_back(*st.text(0), score);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (const auto k = km::db::vector_candidates(km::db::effective_limit(limit), hybrid);
      k && kept.size() > static_cast<std::size_t>(*k)) {
    kept.resize(static_cast<std::size_t>(*k));
  }
  r.vector_kept = static_cast<std::int64_t>(kept.size());
  std::vector<std::string> to_load;
  for (auto& [id, score] : kept) {
    if (!lexical_ids.contains(id)) to_load.push_back(std::move(id));
  }
  std::optional<km::db::Statement> full;
  for (std::size_t first = 0; first < to_load.size(); first += km::db::kIdChunkSize) {
    const std::size_t n = std::min(km::db::kIdChunkSize, to_load.size() - first);
    km::db::Statement rest;
    km::db::Statement* ids = &rest;
    if (n == km::db::kIdChunkSize) {
      if (!full) full = prepare_or_die(conn, hits_by_id_sql(n));
      else full->reset(), full->clear_bindings();
      ids = &*full;
    } else {
      rest = prepare_or_die(conn, hits_by_id_sql(n));
    }
    for (std::size_t i = 0; i < n; ++i) ids->bind(static_cast<int>(i + 1), to_load[first + i]);
    r.loaded += step_all(*ids, r.checksum);
  }
  return r;
}

// The product's stages timed one by one outside the router, for the split
// of where a search spends its time.
struct Split {
  std::vector<double> lexical, vector, search, json, dump;
  std::vector<std::size_t> query;  // which query each sample timed
};

void time_split(const Vault& v, const std::string& query, const std::string& mode, std::int64_t limit, Split& s) {
  const bool hybrid = mode == "hybrid";
  if (mode == "semantic") s.lexical.push_back(0);
  if (mode != "semantic" && !hybrid) s.vector.push_back(0);
  const auto terms = km::db::split_query_terms(query);
  {
    auto conn = open_or_die(v.db);
    if (mode != "semantic") {
      const auto lex = lexical_statement(query, mode, limit);
      const auto t0 = Clock::now();
      auto hits = km::db::run_lexical_query(conn, lex, terms);
      s.lexical.push_back(since(t0));
      if (!hits) die("lexical query: " + hits.error().text);
    }
    if (mode == "semantic" || hybrid) {
      const auto t0 = Clock::now();
      auto vec = km::db::vector_block_search(conn, kBigCase, query, std::nullopt, std::nullopt,
                                             km::db::vector_candidates(km::db::effective_limit(limit), hybrid));
      s.vector.push_back(since(t0));
      benchmark::DoNotOptimize(vec.size());
    }
  }
  auto t0 = Clock::now();
  auto result = km::db::hybrid_block_search(v.db, kBigCase, query, mode, std::nullopt, std::nullopt, limit);
  s.search.push_back(since(t0));
  if (!result) die("hybrid_block_search: " + result.error().text);
  t0 = Clock::now();
  const OrderedJson tree = km::db::to_json(*result);
  s.json.push_back(since(t0));
  t0 = Clock::now();
  benchmark::DoNotOptimize(km::dump_compact(tree).size());
  s.dump.push_back(since(t0));
}

std::vector<std::string> plan_lines(const Vault& v, const km::db::LexicalStatement& s) {
  auto conn = open_or_die(v.db);
  auto st = prepare_or_die(conn, "EXPLAIN QUERY PLAN " + s.sql);
  km::db::bind_values(st, s.params);
  std::vector<std::string> out;
  while (true) {
    auto row = st.step();
    if (!row) die("plan: " + row.error().text);
    if (!*row) break;
    out.push_back(*st.text(3));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Statistics and the figures table.

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
  std::string cls, variant;
  std::size_t terms = 0;
  double hits_med = 0, hits_max = 0, bytes_med = 0, bytes_max = 0;
  double prod_med = 0, prod_p95 = 0, bare_med = 0, bare_p95 = 0;
  double tree_p95 = 0;  // the answer through records and a JSON tree, as before
  std::optional<double> hwm_growth, hwm_answer_bytes;
  std::optional<std::array<double, 3>> hwm_stages;  // result, + tree, + text
  std::string hwm_query;
  struct Worst {
    std::string query;
    double bytes = 0, product = 0, bare = 0;
    std::array<double, 5> split{};
    double hits = 0;
  } worst;
  std::vector<std::string> plan;
  bool plan_ok = true;
  // Medians of the stages: lexical query with hits, vector search, the whole
  // search outside the router, JSON tree, dump.
  std::array<double, 5> split{};
  std::set<std::string> labels;  // effective_mode of the answers
};

// The answer's label and hit count, read from the head of its text (the
// record's keys come in a fixed order, the hits last), without parsing
// tens of megabytes.
struct AnswerHead {
  std::string effective_mode;
  std::int64_t total_hits = -1;
};
AnswerHead answer_head(std::string_view answer) {
  AnswerHead h;
  const std::string_view mode_key = "\"effective_mode\":\"", hits_key = "\"total_hits\":";
  if (const auto m = answer.find(mode_key); m != std::string_view::npos) {
    const auto start = m + mode_key.size();
    h.effective_mode = std::string(answer.substr(start, answer.find('"', start) - start));
  }
  if (const auto t = answer.find(hits_key); t != std::string_view::npos) {
    h.total_hits = std::strtoll(answer.data() + t + hits_key.size(), nullptr, 10);
  }
  return h;
}

std::vector<Figures>& all_figures() {
  static std::vector<Figures> f;
  return f;
}

// ---------------------------------------------------------------------------
// Peak memory of one search, in a child process: the same router over the
// vault, one warm-up search, the peak reset, then the search.

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

int probe_memory(const std::string& query, const std::string& mode, std::int64_t limit) {
  Product& p = product();
  std::ofstream("/proc/self/clear_refs") << "5";
  const long base = status_kb("VmHWM:");
  const std::size_t bytes = p.search_bytes(query, mode, limit);
  const long peak = status_kb("VmHWM:");
  std::cout << base << " " << peak << " " << bytes << "\n";
  return 0;
}

// The same search outside the router, the peak read after each stage: the
// result records, then their JSON tree beside them, then the text beside
// the tree once the records are gone (the order the command and the host
// hold them in).
int probe_memory_stages(const std::string& query, const std::string& mode, std::int64_t limit) {
  const Vault& v = vault();
  (void)product();
  std::ofstream("/proc/self/clear_refs") << "5";
  const long base = status_kb("VmHWM:");
  auto result = km::db::hybrid_block_search(v.db, kBigCase, query, mode, std::nullopt, std::nullopt, limit);
  if (!result) die("hybrid_block_search: " + result.error().text);
  const long with_result = status_kb("VmHWM:");
  OrderedJson tree = km::db::to_json(*result);
  const long with_tree = status_kb("VmHWM:");
  result = km::db::SearchResult{};
  const std::string text = km::dump_compact(tree);
  const long with_text = status_kb("VmHWM:");
  std::cout << base << " " << with_result << " " << with_tree << " " << with_text << " " << text.size() << "\n";
  return 0;
}

// Returns the numbers a probe child printed.
std::vector<double> run_probe(const char* flag, const std::string& query, const std::string& mode, std::int64_t limit) {
  km::platform::Command cmd;
  cmd.program = fs::read_symlink("/proc/self/exe");
  cmd.args = {flag, query, mode, std::to_string(limit)};
  auto out = km::platform::run(cmd, {});
  if (!out || !out->status.success()) die("memory probe failed: " + (out ? out->stderr_text : out.error().text));
  std::istringstream in(out->stdout_text);
  std::vector<double> values;
  for (double x; in >> x;) values.push_back(x);
  return values;
}

// Returns (peak growth in bytes, answer bytes) of one search in a child.
std::pair<double, double> child_memory(const std::string& query, const std::string& mode, std::int64_t limit) {
  const auto v = run_probe("--probe-memory", query, mode, limit);
  if (v.size() != 3) die("memory probe: unexpected output");
  return {(v[1] - v[0]) * 1024.0, v[2]};
}

// Returns the peak growth in bytes after the result, the tree and the text.
std::array<double, 3> child_memory_stages(const std::string& query, const std::string& mode, std::int64_t limit) {
  const auto v = run_probe("--probe-memory-stages", query, mode, limit);
  if (v.size() != 5) die("memory probe: unexpected output");
  return {(v[1] - v[0]) * 1024.0, (v[2] - v[0]) * 1024.0, (v[3] - v[0]) * 1024.0};
}

// ---------------------------------------------------------------------------
// One class and variant: every term once untimed, then shuffled rounds with
// the product and the bare statements interleaved per term (which goes first
// alternates), each sample one query.

// Below this a term's product and bare search together take so little
// that more rounds cost nothing (the untimed pass's time per term).
constexpr double kCheapSearchSeconds = 0.02;

struct Variant {
  const char* name;
  const char* mode;
  std::int64_t limit;
};
constexpr Variant kVariants[] = {
    {"hybrid/0", "hybrid", 0}, {"exact/0", "exact", 0}, {"hybrid/40", "hybrid", 40}, {"semantic/0", "semantic", 0}};

void run_class_variant(benchmark::State& state, const std::string& cls, const Variant& variant) {
  const Vault& v = vault();
  Product& p = product();
  const TermClass& tc = term_class(cls);
  std::vector<std::string> queries;
  const bool semantic = std::string_view(variant.mode) == "semantic";
  // The semantic mode's id loading for the class's two most common terms;
  // otherwise an evenly spread subset of the class when --terms asks for one.
  const std::size_t wanted =
      std::min<std::size_t>(semantic ? 2 : static_cast<std::size_t>(options().terms), tc.queries.size());
  for (std::size_t i = 0; i < wanted; ++i) queries.push_back(tc.queries[semantic ? i : i * tc.queries.size() / wanted]);
  if (queries.empty()) {
    state.SkipWithError("no terms in this class");
    return;
  }

  Figures f;
  f.cls = cls;
  f.variant = variant.name;
  f.terms = queries.size();
  std::vector<double> hits, bytes, prod, bare, tree;
  std::vector<std::vector<double>> prod_of(queries.size()), bare_of(queries.size());
  Split split;
  std::vector<std::pair<std::size_t, std::string>> largest;  // answer bytes, query
  for (auto _ : state) {
    const auto untimed = Clock::now();
    for (const auto& q : queries) {
      const std::string answer = p.search(q, variant.mode, variant.limit);
      const AnswerHead head = answer_head(answer);
      hits.push_back(static_cast<double>(head.total_hits));
      f.labels.insert(head.effective_mode);
      bytes.push_back(static_cast<double>(answer.size()));
      largest.emplace_back(answer.size(), q);
      (void)run_bare(v, q, variant.mode, variant.limit);
    }
    // A class whose searches take a few milliseconds gets rounds enough
    // for 200 samples a side: with 40, its p95 was the second slowest
    // sample, one scheduler hiccup of either side.
    const bool cheap = since(untimed) / static_cast<double>(queries.size()) < kCheapSearchSeconds;
    const int rounds = cheap ? std::max(options().rounds, static_cast<int>((199 + queries.size()) / queries.size()))
                             : options().rounds;
    Rng rng{kSeed ^ std::hash<std::string>{}(cls + variant.name)};
    bool product_first = true;
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::size_t> order(queries.size());
      std::iota(order.begin(), order.end(), 0);
      rng.shuffle(order);
      for (std::size_t i : order) {
        const auto timed_product = [&] {
          const auto t0 = Clock::now();
          benchmark::DoNotOptimize(p.search_bytes(queries[i], variant.mode, variant.limit));
          prod.push_back(since(t0));
          prod_of[i].push_back(prod.back());
        };
        const auto timed_tree = [&] {
          const auto t0 = Clock::now();
          benchmark::DoNotOptimize(search_through_tree(v.db.string(), queries[i], variant.mode, variant.limit));
          tree.push_back(since(t0));
        };
        const auto timed_bare = [&] {
          const auto t0 = Clock::now();
          benchmark::DoNotOptimize(run_bare(v, queries[i], variant.mode, variant.limit).checksum);
          bare.push_back(since(t0));
          bare_of[i].push_back(bare.back());
        };
        if (product_first) timed_product(), timed_bare(), timed_tree();
        else timed_tree(), timed_bare(), timed_product();
        product_first = !product_first;
        if (round == 0) {
          time_split(v, queries[i], variant.mode, variant.limit, split);
          split.query.push_back(i);
        }
      }
    }
    state.SetIterationTime(median(prod));
  }

  f.hits_med = median(hits);
  f.hits_max = *std::max_element(hits.begin(), hits.end());
  f.bytes_med = median(bytes);
  f.bytes_max = *std::max_element(bytes.begin(), bytes.end());
  f.prod_med = median(prod);
  f.prod_p95 = percentile(prod, 0.95);
  f.bare_med = median(bare);
  f.bare_p95 = percentile(bare, 0.95);
  f.tree_p95 = percentile(tree, 0.95);
  if (std::string_view(variant.mode) != "semantic") {
    const auto lex = lexical_statement(queries.front(), variant.mode, variant.limit);
    f.plan = plan_lines(v, lex);
    if (lex.uses_fts) {
      f.plan_ok = !f.plan.empty() && f.plan.front().find("blocks_fts") != std::string::npos;
    }
  }
  // The term with the largest answer: its own figures and split, where the
  // p95 comes from.
  const auto& worst = *std::max_element(largest.begin(), largest.end());
  {
    const std::size_t w = static_cast<std::size_t>(std::find(queries.begin(), queries.end(), worst.second) - queries.begin());
    const std::size_t at = static_cast<std::size_t>(std::find(split.query.begin(), split.query.end(), w) - split.query.begin());
    f.worst = {worst.second, static_cast<double>(worst.first), median(prod_of[w]), median(bare_of[w]),
               {split.lexical.at(at), split.vector.at(at), split.search.at(at), split.json.at(at), split.dump.at(at)}};
    for (std::size_t i = 0; i < largest.size(); ++i) {
      if (largest[i].second == worst.second) f.worst.hits = hits[i];
    }
  }
  if (variant.limit == 0 && std::string_view(variant.mode) != "exact") {
    const auto [growth, answer_bytes] = child_memory(worst.second, variant.mode, variant.limit);
    f.hwm_growth = growth;
    f.hwm_stages = child_memory_stages(worst.second, variant.mode, variant.limit);
    f.hwm_query = worst.second;
    f.hwm_answer_bytes = answer_bytes;
    state.counters["hwm_MB"] = growth / 1e6;
    state.counters["mem_ratio"] = growth / std::max(1.0, answer_bytes);
  }

  state.counters["hits_med"] = f.hits_med;
  state.counters["answer_MB_med"] = f.bytes_med / 1e6;
  state.counters["prod_med_ms"] = f.prod_med * 1e3;
  state.counters["prod_p95_ms"] = f.prod_p95 * 1e3;
  state.counters["bare_med_ms"] = f.bare_med * 1e3;
  state.counters["bare_p95_ms"] = f.bare_p95 * 1e3;
  state.counters["ratio_med"] = f.prod_med / f.bare_med;
  state.counters["ratio_p95"] = f.prod_p95 / f.bare_p95;
  state.counters["plan_ok"] = f.plan_ok ? 1 : 0;
  const auto split_ms = [&](const char* name, const std::vector<double>& v) {
    if (!v.empty()) state.counters[name] = median(v) * 1e3;
  };
  split_ms("lexical_ms", split.lexical);
  split_ms("vector_ms", split.vector);
  split_ms("search_ms", split.search);
  split_ms("json_ms", split.json);
  split_ms("dump_ms", split.dump);
  f.split = {median(split.lexical), median(split.vector), median(split.search), median(split.json), median(split.dump)};
  if (!f.plan_ok) state.SkipWithError("the full-text table is not the outer loop of the lexical statement");
  all_figures().push_back(std::move(f));
}

// ---------------------------------------------------------------------------
// Cost against the case's size: case01's most common long and short term
// searched (exact, limit 0: the lexical search alone, as no other case has
// vectors) in the cases of 50,000, 150,000 and 500,000 blocks, product and
// bare statement interleaved. And a light search timed right after a giant
// one, beside the same light search right after a light one, in the same
// rounds: the giant answer's teardown must not slow the next search.

struct ScaleFigures {
  std::string cls, case_id;
  int blocks = 0;
  double hits = 0, bytes = 0, prod_med = 0, prod_p95 = 0, bare_med = 0, bare_p95 = 0;
};
std::vector<ScaleFigures>& scale_figures() {
  static std::vector<ScaleFigures> f;
  return f;
}
struct AfterFigures {
  std::string light, giant;
  double giant_bytes = 0, after_giant = 0, after_light = 0;
};
std::optional<AfterFigures>& after_figures() {
  static std::optional<AfterFigures> f;
  return f;
}

int case_blocks(const std::string& id) {
  for (const auto& c : case_sizes()) {
    if (c.id == id) return c.blocks;
  }
  die("no case " + id);
}

void run_scale(benchmark::State& state) {
  const Vault& v = vault();
  Product& p = product();
  const int rounds = std::max(3, options().rounds);
  for (auto _ : state) {
    for (const char* cls : {"long-common", "short-common"}) {
      const std::string& q = term_class(cls).queries.front();
      for (const std::string c : {kSmallCase, kBigCase, kHugeCase}) {
        ScaleFigures f{cls, c, case_blocks(c)};
        (void)p.search_bytes(q, "exact", 0, c);
        (void)run_bare(v, q, "exact", 0, c);
        std::vector<double> prod, bare;
        for (int round = 0; round < rounds; ++round) {
          const auto timed_product = [&] {
            const auto t0 = Clock::now();
            f.bytes = static_cast<double>(p.search_bytes(q, "exact", 0, c));
            prod.push_back(since(t0));
          };
          const auto timed_bare = [&] {
            const auto t0 = Clock::now();
            f.hits = static_cast<double>(run_bare(v, q, "exact", 0, c).lexical_rows);
            bare.push_back(since(t0));
          };
          if (round % 2 == 0) timed_product(), timed_bare();
          else timed_bare(), timed_product();
        }
        f.prod_med = median(prod);
        f.prod_p95 = percentile(prod, 0.95);
        f.bare_med = median(bare);
        f.bare_p95 = percentile(bare, 0.95);
        scale_figures().push_back(f);
      }
    }
    AfterFigures a{term_class("long-rare").queries.front(), term_class("short-common").queries.front()};
    std::vector<double> after_giant, after_light;
    for (int round = 0; round < 2 * rounds; ++round) {
      a.giant_bytes = static_cast<double>(p.search_bytes(a.giant, "exact", 0));
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(p.search_bytes(a.light, "exact", 0));
      after_giant.push_back(since(t0));
      (void)p.search_bytes(a.light, "exact", 0);
      t0 = Clock::now();
      benchmark::DoNotOptimize(p.search_bytes(a.light, "exact", 0));
      after_light.push_back(since(t0));
    }
    a.after_giant = median(after_giant);
    a.after_light = median(after_light);
    after_figures() = a;
    state.SetIterationTime(a.after_giant);
  }
}

void print_scale_figures() {
  if (scale_figures().empty()) return;
  std::printf("\ncost against the case's size (exact, limit 0; ms; per_kb = product median per 1,000 blocks)\n");
  std::printf("%-13s %-7s %8s %8s %9s %9s %9s %9s %9s %6s %8s\n", "class", "case", "blocks", "hits", "MB", "prod_med",
              "prod_p95", "bare_med", "bare_p95", "r_p95", "per_kb");
  for (const auto& f : scale_figures()) {
    std::printf("%-13s %-7s %8d %8.0f %9.3f %9.1f %9.1f %9.1f %9.1f %6.2f %8.3f\n", f.cls.c_str(), f.case_id.c_str(),
                f.blocks, f.hits, f.bytes / 1e6, f.prod_med * 1e3, f.prod_p95 * 1e3, f.bare_med * 1e3,
                f.bare_p95 * 1e3, f.prod_p95 / f.bare_p95, f.prod_med * 1e3 / (f.blocks / 1000.0));
    km::bench::report_figure({.figure = "bench_search: " + f.cls + " exact/0 in " + std::to_string(f.blocks) +
                                        " blocks p95",
                              .unit = "ms", .product = f.prod_p95 * 1e3, .floor = f.bare_p95 * 1e3,
                              .target_ratio = 1.5});
  }
  // Linear or better: the cost per block in the largest case beside the
  // smallest's, for each class.
  for (const char* cls : {"long-common", "short-common"}) {
    const ScaleFigures *small = nullptr, *huge = nullptr;
    for (const auto& f : scale_figures()) {
      if (f.cls != cls) continue;
      if (!small || f.blocks < small->blocks) small = &f;
      if (!huge || f.blocks > huge->blocks) huge = &f;
    }
    if (!small || !huge || small == huge) continue;
    const double per_small = small->prod_med * 1e6 / small->blocks, per_huge = huge->prod_med * 1e6 / huge->blocks;
    std::printf("%s: %.3f ms per 1,000 blocks at %d blocks beside %.3f at %d (%.2fx; bare %.2fx)\n", cls, per_huge,
                huge->blocks, per_small, small->blocks, per_huge / per_small,
                (huge->bare_med / huge->blocks) / (small->bare_med / small->blocks));
    km::bench::report_figure({.figure = std::string("bench_search: ") + cls + " exact/0, cost per 1,000 blocks at " +
                                        std::to_string(huge->blocks) + " beside at " + std::to_string(small->blocks),
                              .unit = "ms", .product = per_huge, .floor = per_small, .target_ratio = 1.0});
    // Where the bare statement itself grows faster than the case (its sort
    // of every hit), what the product adds above it must still be linear.
    const auto excess = [](const ScaleFigures& f) { return (f.prod_med - f.bare_med) * 1e6 / f.blocks; };
    std::printf("%s: above the bare statement %.3f ms per 1,000 blocks at %d blocks beside %.3f at %d (%.2fx)\n",
                cls, excess(*huge), huge->blocks, excess(*small), small->blocks,
                excess(*huge) / std::max(1e-9, excess(*small)));
    if (huge->bare_med / huge->blocks <= small->bare_med / small->blocks) continue;
    km::bench::report_figure({.figure = std::string("bench_search: ") + cls +
                                        " exact/0, cost above the bare statement per 1,000 blocks at " +
                                        std::to_string(huge->blocks) + " beside at " + std::to_string(small->blocks),
                              .unit = "ms", .product = excess(*huge), .floor = excess(*small), .target_ratio = 1.0});
  }
  if (const auto& a = after_figures()) {
    std::printf("a light search (\"%s\", exact) right after a giant one (\"%s\", %.1f MB): %.2f ms; after a light "
                "one: %.2f ms (%.2fx)\n",
                a->light.c_str(), a->giant.c_str(), a->giant_bytes / 1e6, a->after_giant * 1e3, a->after_light * 1e3,
                a->after_giant / a->after_light);
    km::bench::report_figure({.figure = "bench_search: a light search right after a giant one, beside after a light one",
                              .unit = "ms", .product = a->after_giant * 1e3, .floor = a->after_light * 1e3,
                              .target_ratio = 1.1});
  }
  std::fflush(stdout);
}

void print_figures() {
  print_scale_figures();
  if (all_figures().empty()) return;
  std::printf("\n%-13s %-10s %5s %9s %9s %10s %9s %9s %9s %9s %6s %6s %9s %6s %9s\n", "class", "variant", "terms",
              "hits_med", "hits_max", "MB_med", "prod_med", "prod_p95", "bare_med", "bare_p95", "r_med", "r_p95",
              "hwm_MB", "mem_r", "tree_r95");
  // (the last column: the answers' effective_mode)
  for (const auto& f : all_figures()) {
    std::printf("%-13s %-10s %5zu %9.0f %9.0f %10.3f %9.1f %9.1f %9.1f %9.1f %6.2f %6.2f", f.cls.c_str(), f.variant.c_str(),
                f.terms, f.hits_med, f.hits_max, f.bytes_med / 1e6, f.prod_med * 1e3, f.prod_p95 * 1e3, f.bare_med * 1e3,
                f.bare_p95 * 1e3, f.prod_med / f.bare_med, f.prod_p95 / f.bare_p95);
    if (f.hwm_growth) std::printf(" %9.1f %6.2f", *f.hwm_growth / 1e6, *f.hwm_growth / std::max(1.0, *f.hwm_answer_bytes));
    else std::printf(" %9s %6s", "-", "-");
    std::printf(" %9.2f", f.tree_p95 / f.bare_p95);
    std::string labels;
    for (const auto& l : f.labels) labels += (labels.empty() ? "" : ",") + l;
    std::printf("  %s\n", labels.c_str());
  }
  std::printf("\n(times in ms; r = product / bare, target <= 1.5; mem_r = peak growth / answer bytes, target <= 2;\n"
              " tree_r95 = the p95 of the answer made through records and a JSON tree, as before, / bare)\n");
  std::printf("\nsplit (medians, ms): lexical = statement with hits and snippets; vector = vector search; search = the\n"
              "whole search outside the router; json = answer tree; dump = its text; rest = product - search - json - dump\n");
  std::printf("%-13s %-10s %9s %9s %9s %9s %9s %9s\n", "class", "variant", "lexical", "vector", "search", "json", "dump",
              "rest");
  for (const auto& f : all_figures()) {
    const auto& x = f.split;
    std::printf("%-13s %-10s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n", f.cls.c_str(), f.variant.c_str(), x[0] * 1e3,
                x[1] * 1e3, x[2] * 1e3, x[3] * 1e3, x[4] * 1e3, (f.prod_med - x[2] - x[3] - x[4]) * 1e3);
  }
  std::printf("\nthe largest answer per class and variant (ms; medians of its rounds; split as above)\n");
  std::printf("%-13s %-10s %8s %9s %9s %9s %6s %9s %9s %9s %9s %9s  %s\n", "class", "variant", "hits", "MB", "product",
              "bare", "ratio", "lexical", "vector", "search", "json", "dump", "query");
  for (const auto& f : all_figures()) {
    const auto& w = f.worst;
    std::printf("%-13s %-10s %8.0f %9.3f %9.1f %9.1f %6.2f %9.1f %9.1f %9.1f %9.1f %9.1f  %s\n", f.cls.c_str(),
                f.variant.c_str(), w.hits, w.bytes / 1e6, w.product * 1e3, w.bare * 1e3, w.product / w.bare,
                w.split[0] * 1e3, w.split[1] * 1e3, w.split[2] * 1e3, w.split[3] * 1e3, w.split[4] * 1e3,
                w.query.c_str());
  }
  std::printf("\npeak memory growth of the worst limit-0 answer per class (MB): through the router, and outside it\n"
              "after the result records, with their JSON tree, with the text\n");
  std::printf("%-13s %-10s %10s %9s %9s %9s %9s %6s  %s\n", "class", "variant", "answer_MB", "router", "result",
              "+tree", "+text", "mem_r", "query");
  for (const auto& f : all_figures()) {
    if (!f.hwm_growth || !f.hwm_stages) continue;
    const auto& st = *f.hwm_stages;
    std::printf("%-13s %-10s %10.1f %9.1f %9.1f %9.1f %9.1f %6.2f  %s\n", f.cls.c_str(), f.variant.c_str(),
                *f.hwm_answer_bytes / 1e6, *f.hwm_growth / 1e6, st[0] / 1e6, st[1] / 1e6, st[2] / 1e6,
                *f.hwm_growth / std::max(1.0, *f.hwm_answer_bytes), f.hwm_query.c_str());
  }
  for (const auto& f : all_figures()) {
    const std::string name = "bench_search: " + f.cls + " " + f.variant + " (" + std::to_string(f.terms) + " terms)";
    km::bench::report_figure({.figure = name + " p95", .unit = "ms", .product = f.prod_p95 * 1e3,
                              .floor = f.bare_p95 * 1e3, .target_ratio = 1.5});
    // The answer as it was once built, for comparison: no longer the
    // product's path, so it carries no target of its own.
    km::bench::report_figure({.figure = name + " p95 through a JSON tree (before)", .unit = "ms",
                              .product = f.tree_p95 * 1e3, .floor = f.bare_p95 * 1e3});
    if (f.hwm_growth) {
      km::bench::report_figure({.figure = name + " peak memory growth beside the answer", .unit = "MB",
                                .product = *f.hwm_growth / 1e6, .floor = *f.hwm_answer_bytes / 1e6,
                                .target_ratio = 2.0});
    }
  }
  // Each distinct plan once, with the classes and variants that got it.
  std::map<std::vector<std::string>, std::vector<std::string>> plans;
  for (const auto& f : all_figures()) {
    if (!f.plan.empty()) plans[f.plan].push_back(f.cls + " " + f.variant + (f.plan_ok ? "" : " (NOT full-text first)"));
  }
  for (const auto& [lines, users] : plans) {
    std::printf("\nplan of the lexical statement for:");
    for (const auto& u : users) std::printf(" %s;", u.c_str());
    std::printf("\n");
    for (const auto& l : lines) std::printf("    %s\n", l.c_str());
  }
  std::fflush(stdout);
}

// Every answer the benchmark asks for, as "class variant case bytes sha256
// query": the classes' terms in each variant, and the scale rows' terms in
// each of their cases.
int print_answer_digests() {
  Product& p = product();
  const auto line = [&](const std::string& cls, const std::string& variant, const std::string& case_id,
                        const std::string& q, const std::string& mode, std::int64_t limit) {
    const Json args = {{"caseId", case_id}, {"query", q}, {"mode", mode},
                       {"docId", nullptr}, {"sectionKey", nullptr}, {"limit", limit}};
    auto answer = km::lib::invoke_and_wait(*p.router, "search_evidence", args);
    if (!answer) die("search_evidence \"" + q + "\": " + answer.error().text);
    const std::string text = km::dump_compact(*answer);
    std::printf("%s %s %s %zu %s %s\n", cls.c_str(), variant.c_str(), case_id.c_str(), text.size(),
                km::crypto::sha256_hex(text).c_str(), q.c_str());
  };
  for (const auto& variant : kVariants) {
    for (const auto& tc : term_classes()) {
      const bool semantic = std::string_view(variant.mode) == "semantic";
      if (semantic && tc.name != "long-common") continue;
      const std::size_t n = semantic ? std::min<std::size_t>(2, tc.queries.size()) : tc.queries.size();
      for (std::size_t i = 0; i < n; ++i) line(tc.name, variant.name, kBigCase, tc.queries[i], variant.mode, variant.limit);
    }
  }
  for (const char* cls : {"long-common", "short-common", "long-rare"}) {
    for (const std::string c : {kSmallCase, kHugeCase}) line(cls, "exact/0", c, term_class(cls).queries.front(), "exact", 0);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--rebuild") options().rebuild = true;
    else if (a == "--answer-digests") options().digests = true;
    else if (a.starts_with("--terms=")) options().terms = std::max(1, std::atoi(argv[i] + 8));
    else if (a.starts_with("--rounds=")) options().rounds = std::max(1, std::atoi(argv[i] + 9));
    else rest.push_back(argv[i]);
  }
  if (rest.size() >= 5 && std::string_view(rest[1]) == "--probe-memory") {
    return probe_memory(rest[2], rest[3], std::atoll(rest[4]));
  }
  if (rest.size() >= 5 && std::string_view(rest[1]) == "--probe-memory-stages") {
    return probe_memory_stages(rest[2], rest[3], std::atoll(rest[4]));
  }
  if (options().digests) return print_answer_digests();
  if (rest.size() >= 5 && std::string_view(rest[1]) == "--loop") {
    // --loop product|bare|both CASE N: the first short-common term searched
    // N times, exact limit 0 (both: the two sides interleaved), for a
    // profiler or a quick look at the ratio.
    const std::string side = rest[2], c = rest[3];
    const int n = std::atoi(rest[4]);
    const std::string& q = term_class("short-common").queries.front();
    (void)product();
    std::vector<double> prod, bare;
    std::size_t sum = 0;
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < 2; ++k) {
        const bool is_bare = side == "bare" || (side == "both" && (i + k) % 2 == 1);
        if (side != "both" && k == 1) break;
        const auto t0 = Clock::now();
        sum += is_bare ? run_bare(vault(), q, "exact", 0, c).checksum : product().search_bytes(q, "exact", 0, c);
        (is_bare ? bare : prod).push_back(since(t0));
      }
    }
    std::printf("%s %s %d: product med %.1f p95 %.1f, bare med %.1f p95 %.1f ms, ratio med %.3f p95 %.3f (%zu)\n",
                side.c_str(), c.c_str(), n, prod.empty() ? 0 : median(prod) * 1e3,
                prod.empty() ? 0 : percentile(prod, 0.95) * 1e3, bare.empty() ? 0 : median(bare) * 1e3,
                bare.empty() ? 0 : percentile(bare, 0.95) * 1e3,
                prod.empty() || bare.empty() ? 0 : median(prod) / median(bare),
                prod.empty() || bare.empty() ? 0 : percentile(prod, 0.95) / percentile(bare, 0.95), sum);
    return 0;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  const char* classes[] = {"long-common", "long-mid", "long-rare", "short-common", "short-rare", "absent", "mixed"};
  for (const auto& variant : kVariants) {
    for (const char* cls : classes) {
      if (std::string_view(variant.mode) == "semantic" && std::string_view(cls) != "long-common") continue;
      benchmark::RegisterBenchmark((std::string("BM_Search/") + cls + "/" + variant.name).c_str(),
                                   [cls = std::string(cls), &variant](benchmark::State& s) { run_class_variant(s, cls, variant); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("BM_Search/scale", run_scale)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  print_figures();
  benchmark::Shutdown();
  return 0;
}
