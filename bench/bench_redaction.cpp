// The redaction scripts on a large case: 150,000 Chinese text blocks in
// 1,500 documents of 10 pages of 10 blocks, with 160 persons, 40 companies,
// and pools of phone, identity and account numbers, and a map of 300 enabled
// entries before the first scan. Each beside its bare floor in the same run:
//
// - `core.cli redact-scan` (steady state: the map already holds what the
//   scan finds, so every round reads, matches and writes the same), beside
//   one Python process that reads the same blocks and runs the same five
//   patterns and one alternation of every map text over them;
// - `core.cli redact-export --mode single_md`, beside one Python process
//   that reads the blocks in reading order, replaces the enabled entries'
//   texts by one compiled alternation and writes the concatenated text.
//
// Target: each at most 1.5 times its floor. The case database is made once
// (system Python, one transaction) and kept under the build folder in
// bench-cache/; the runtime's core package is copied in on every run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "figures.h"
#include "platform/process.h"
#include "test_support/runtime_core.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kCaseId = "case_redact";
// Raise when the generated case changes, so an old cache is made again.
constexpr const char* kCaseVersion = "case-v1";

// The source tree, found at run time (test_support/build_roots.h).
fs::path source_root() { return fs::path(KM_SOURCE_ROOT); }

// argv[1] the database to make, argv[2] the schema file.
constexpr const char* kCaseScript = R"PY(
import random, sqlite3, sys, uuid
sys.path.insert(0, sys.argv[3])
from core.redaction import new_token, id_check_ok
db, schema = sys.argv[1], sys.argv[2]
rng = random.Random(20261217)
DOCS, PAGES, BLOCKS = 1500, 10, 10
SUR = '张王李赵刘陈杨黄周吴徐孙胡朱高林何郭马罗梁宋郑谢韩唐冯于董萧程曹袁邓许傅沈曾彭吕苏卢蒋蔡贾丁魏薛叶'
GIVEN = '伟芳娜秀英敏静丽强磊军洋勇艳杰娟涛明超霞平刚桂华建国志红玉兰春梅海波宁辉鹏飞丹琳晓东文斌浩宇欣怡'
persons = sorted({rng.choice(SUR) + ''.join(rng.choice(GIVEN) for _ in range(rng.randint(1, 2))) for _ in range(400)})[:160]
CITIES = ['北京', '上海', '广州', '深圳', '杭州', '成都', '武汉', '南京']
TRADES = ['科技', '贸易', '建筑工程', '投资管理', '物流', '电子']
orgs = sorted({'{}{}{}有限公司'.format(rng.choice(CITIES), rng.choice(GIVEN) + rng.choice(GIVEN), rng.choice(TRADES))
               for _ in range(80)})[:40]
def idno():
    while True:
        s = '{}{}{:02d}{:02d}{:03d}'.format(rng.randint(110000, 659000), rng.randint(1955, 1999), rng.randint(1, 12),
                                          rng.randint(1, 28), rng.randint(0, 999))
        for c in '0123456789X':
            if id_check_ok(s + c): return s + c
phones = ['1{}{:09d}'.format(rng.randint(3, 9), rng.randint(0, 10 ** 9 - 1)) for _ in range(50)]
ids = [idno() for _ in range(50)]
FILLER = ['本院认为，当事人对自己提出的诉讼请求所依据的事实，应当提供证据加以证明。',
          '上述事实，有借款合同、银行转账凭证、收据及当事人陈述等证据在案佐证，本院予以确认。',
          '合法的借贷关系受法律保护，借款人应当按照约定的期限返还借款。',
          '本合同一式两份，甲乙双方各执一份，具有同等法律效力。']
def block():
    k = rng.random()
    if k < 0.3: return '原告{}与被告{}民间借贷纠纷一案，{}'.format(rng.choice(persons), rng.choice(persons), rng.choice(FILLER))
    if k < 0.4: return '{}的联系电话为{}，身份证号{}。'.format(rng.choice(persons), rng.choice(phones), rng.choice(ids))
    if k < 0.55: return '乙方：{}，法定代表人{}。{}'.format(rng.choice(orgs), rng.choice(persons), rng.choice(FILLER))
    return ''.join(rng.sample(FILLER, 2))
conn = sqlite3.connect(db, isolation_level=None)
conn.executescript(open(schema, encoding='utf-8').read())
conn.execute('BEGIN IMMEDIATE')
conn.execute("INSERT INTO cases (id, name) VALUES ('case_redact', '民间借贷纠纷案')")
for n in range(DOCS):
    doc = 'doc_%06d' % n
    conn.execute("INSERT INTO documents (id, case_id, doc_title, entity_scope_status) VALUES (?, 'case_redact', ?, 'confirmed')",
                 (doc, '证据{}'.format(n)))
    for pg in range(PAGES):
        page = '%s_p%d' % (doc, pg)
        conn.execute("INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES (?, 'case_redact', ?, ?)", (page, doc, pg + 1))
        conn.executemany("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) VALUES (?, 'case_redact', ?, ?, ?, ?)",
                         [('%s_b%d' % (page, b), doc, page, b, block()) for b in range(BLOCKS)])
taken = set()
for text, cat in [(p, 'person') for p in persons] + [(o, 'org') for o in orgs] + [(p, 'phone') for p in phones] + [(i, 'id_number') for i in ids]:
    conn.execute("INSERT INTO case_redaction_entries (id, case_id, category, original_text, token, source) VALUES (?, 'case_redact', ?, ?, ?, 'manual')",
                 (str(uuid.uuid4()), cat, text, new_token(cat, text, taken)))
conn.execute('COMMIT')
conn.close()
)PY";

// The scan's floor: the blocks read in one query, the scan's number and
// address patterns and one alternation of every map text run over each,
// nothing written.
constexpr const char* kBareScanScript = R"PY(
import re, sqlite3, sys
from core import redaction as r
conn = sqlite3.connect('file:%s?mode=ro' % sys.argv[1], uri=True)
terms = sorted({t for (t,) in conn.execute("SELECT original_text FROM case_redaction_entries WHERE case_id = ?", (sys.argv[2],))}, key=len, reverse=True)
finder = re.compile('|'.join(re.escape(t) for t in terms))
patterns = (r._ID_RE, r._CREDIT_RE, r._MOBILE_RE, r._LANDLINE_RE, r._ACCOUNT_RE, r._EMAIL_RE, r._PLATE_RE,
            r._CASE_NO_RE, r._ADDRESS_RE)
blocks = hits = 0
for (text,) in conn.execute("SELECT content_text FROM blocks WHERE case_id = ?", (sys.argv[2],)):
    blocks += 1
    for p in patterns:
        hits += sum(1 for _ in p.finditer(text))
    hits += sum(1 for _ in finder.finditer(text))
assert blocks == 150000 and hits > 0, (blocks, hits)
)PY";

// The export's floor: the blocks in reading order, one alternation replacing
// the enabled texts by their tokens, the text written to one file.
constexpr const char* kBareExportScript = R"PY(
import re, sqlite3, sys
conn = sqlite3.connect('file:%s?mode=ro' % sys.argv[1], uri=True)
by_text = dict(conn.execute("SELECT original_text, token FROM case_redaction_entries WHERE case_id = ? AND enabled = 1", (sys.argv[2],)))
finder = re.compile('|'.join(re.escape(t) for t in sorted(by_text, key=len, reverse=True)))
out = []
for (text,) in conn.execute("SELECT b.content_text FROM blocks b JOIN pages p ON p.id = b.page_id WHERE b.case_id = ? "
                            "ORDER BY b.doc_id, p.seq_page_num, b.block_index", (sys.argv[2],)):
    out.append(finder.sub(lambda m: by_text[m.group(0)], text))
with open(sys.argv[3], 'w', encoding='utf-8') as f:
    f.write('\n'.join(out))
assert len(out) == 150000
)PY";

void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

struct RedactCase {
  fs::path dir = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bench-cache/case_redact";
  fs::path vault = dir / "vault";
  fs::path db = vault / "case.db";
  fs::path out = dir / "out";

  RedactCase() {
    fs::create_directories(vault);
    fs::create_directories(out);
    copy_core();
    const fs::path done = dir / (std::string(kCaseVersion) + ".done");
    if (!fs::exists(done)) {
      std::cerr << "generating the case of 150,000 blocks in " << dir << " …\n";
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db.string() + suffix);
      write_text(dir / "make_case.py", kCaseScript);
      run_python({(dir / "make_case.py").string(), db.string(),
                  (source_root() / "resources/runtime/core/schema.sql").string(), vault.string()});
      write_text(done, "");
    }
    write_text(dir / "bare_scan.py", kBareScanScript);
    write_text(dir / "bare_export.py", kBareExportScript);
    (void)cli({"redact-scan", "--case-id", kCaseId});  // the map as the scan leaves it
  }

  void copy_core() const { km::test::install_runtime_compiled(vault); }

  double run_python(std::vector<std::string> args) const { return km::test::timed_vault_python(vault, std::move(args)); }

  double cli(std::vector<std::string> rest) const {
    std::vector<std::string> args{"-m", "core.cli", "--db", db.string(), "--vault-root", vault.string()};
    args.insert(args.end(), rest.begin(), rest.end());
    return run_python(std::move(args));
  }
};

RedactCase& redact_case() {
  static RedactCase c;
  return c;
}

constexpr double kTargetRatio = 1.5;

void report(benchmark::State& state, const char* floor_name, double floor_total, const char* name, double total,
            const std::string& figure) {
  const double n = static_cast<double>(state.iterations());
  state.counters[floor_name] = floor_total / n;
  state.counters[name] = total / n;
  state.counters["ratio"] = total / floor_total;
  km::bench::report_figure({.figure = "bench_redaction: " + figure, .unit = "s", .product = total / n,
                            .floor = floor_total / n, .target_ratio = kTargetRatio});
}

void BM_ScanBesideBarePass(benchmark::State& state) {
  RedactCase& c = redact_case();
  double floor_total = 0, total = 0;
  for (auto _ : state) {
    floor_total += c.run_python({(c.dir / "bare_scan.py").string(), c.db.string(), kCaseId});
    total += c.cli({"redact-scan", "--case-id", kCaseId});
  }
  report(state, "bare_pass_s", floor_total, "scan_s", total,
         "redact-scan of 150,000 blocks with a 300-entry map, beside the bare pass of its patterns");
}
BENCHMARK(BM_ScanBesideBarePass)->Unit(benchmark::kSecond)->Iterations(3);

void BM_ExportSingleMdBesideBarePass(benchmark::State& state) {
  RedactCase& c = redact_case();
  double floor_total = 0, total = 0;
  for (auto _ : state) {
    floor_total += c.run_python(
        {(c.dir / "bare_export.py").string(), c.db.string(), kCaseId, (c.out / "bare.md").string()});
    total += c.cli({"redact-export", "--case-id", kCaseId, "--mode", "single_md", "--output",
                    (c.out / "bundle.md").string(), "--no-summary"});
  }
  report(state, "bare_pass_s", floor_total, "export_s", total,
         "redact-export single_md of 150,000 blocks, beside the bare read-replace-write pass");
}
BENCHMARK(BM_ExportSingleMdBesideBarePass)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
