// The rules steps of the case-processing tool on a large case: 150,000
// Chinese text blocks (judgments, loan contracts, bank statements, receipts
// and chat records with parties after 原告/被告, dates, amounts and
// transaction numbers) in 1,500 documents of 10 pages of 10 blocks, each
// beside its bare floor in the same run:
//
// - `core.cli extract --mode rules` as an import runs it with every document
//   new (its marker table and the extracted rows cleared before each
//   round), beside one Python process that reads the same blocks and runs
//   the same date and amount patterns of core.fact_rules over them; a large
//   load is read by forked processes, so the CPU time of all its processes
//   is reported beside the bare pass's too;
// - `core.cli analyze --mode rules` beside the same bare pass, on a case
//   with no findings stored yet;
// - `extract` again with nothing new, the cost an imported file pays on a
//   large case, beside a Python start that imports sqlite3;
// - `case-profile`, which every overview load runs: once after a correction
//   (its page elements read again) beside the bare pass, and once with the
//   records unchanged (the stored elements answered) beside the Python start,
//   the least any answer from a child process can cost.
//
// The case database is made once from the shipped schema (system Python,
// one transaction) and kept under the build folder in bench-cache/; the
// runtime's core package is copied into a vault beside it on every run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "figures.h"
#include "db/core/connection.h"
#include "platform/process.h"
#include "test_support/runtime_core.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kCaseId = "case_rules";
// Raise when the generated case changes, so an old cache is made again.
constexpr const char* kCaseVersion = "case-v1";

// The source tree, found at run time (test_support/build_roots.h).
fs::path source_root() { return fs::path(KM_SOURCE_ROOT); }

// The case: argv[1] the database to make, argv[2] the schema file.
constexpr const char* kCaseScript = R"PY(
import random, sqlite3, sys, uuid
db, schema = sys.argv[1], sys.argv[2]
rng = random.Random(20261217)
DOCS, PAGES, BLOCKS = 1500, 10, 10
SURNAMES = '张王李赵刘陈杨黄周吴徐孙胡朱高林何郭马罗梁宋郑谢韩唐冯于董萧程曹袁邓许傅沈曾彭吕苏卢蒋蔡贾丁魏薛叶阎余潘杜戴夏钟汪田任姜范方石姚谭廖邹熊金陆郝孔白崔康毛邱秦江史顾侯邵孟龙万段'
GIVEN = '伟芳娜秀英敏静丽强磊军洋勇艳杰娟涛明超霞平刚桂华建国志红玉兰春梅海波宁辉鹏飞丹琳晓东文斌浩宇欣怡子轩'
persons = sorted({rng.choice(SURNAMES) + ''.join(rng.choice(GIVEN) for _ in range(rng.randint(1, 2)))
                  for _ in range(220)})[:160]
CITIES = ['北京', '上海', '广州', '深圳', '杭州', '成都', '武汉', '南京', '苏州', '重庆', '天津', '西安']
TRADES = ['科技', '贸易', '建筑工程', '投资管理', '物流', '电子', '餐饮管理', '文化传媒', '房地产开发', '机械设备']
orgs = sorted({'{}{}{}有限公司'.format(rng.choice(CITIES), ''.join(rng.choice(GIVEN) for _ in range(2)), rng.choice(TRADES))
               for _ in range(50)})[:40]
BANKS = ['中国工商银行{}分行'.format(c) for c in CITIES[:6]] + ['招商银行{}支行'.format(c) for c in CITIES[6:]]
FIRMS = ['{}{}律师事务所'.format(c, ''.join(rng.choice(GIVEN) for _ in range(2))) for c in CITIES]
CN_NUM = '〇一二三四五六七八九'
CN_CAP = '零壹贰叁肆伍陆柒捌玖'

def cn_small(n):
    if n < 10: return '〇一二三四五六七八九'[n]
    t, o = divmod(n, 10)
    return ('' if t == 1 else CN_NUM[t]) + '十' + ('' if o == 0 else CN_NUM[o])

def ymd():
    y, m = rng.randint(2015, 2024), rng.randint(1, 12)
    return y, m, rng.randint(1, 28)

def date():
    y, m, d = ymd()
    r = rng.random()
    if r < 0.7: return '{}年{}月{}日'.format(y, m, d)
    if r < 0.8: return '{}年{}月'.format(y, m)
    if r < 0.9: return '{}-{:02d}-{:02d}'.format(y, m, d)
    return '{}年{}月{}日'.format(''.join(CN_NUM[int(c)] for c in str(y)), cn_small(m), cn_small(d))

def birth():
    return '{}年{}月{}日'.format(rng.randint(1955, 1999), rng.randint(1, 12), rng.randint(1, 28))

def cap(n):  # an integer in capital numerals, up to 9,999,999
    units = ['', '拾', '佰', '仟']
    def four(x):
        s, zero = '', False
        for i in range(3, -1, -1):
            d = x // 10 ** i % 10
            if d: s += ('零' if zero and s else '') + CN_CAP[d] + units[i]; zero = False
            else: zero = True
        return s
    hi, lo = divmod(n, 10000)
    return (four(hi) + '万' + ('零' if 0 < lo < 1000 else '') if hi else '') + four(lo)

def money():
    n = rng.choice([rng.randint(1, 999) * 100, rng.randint(1000, 999999), rng.randint(1, 300) * 10000])
    r = rng.random()
    if r < 0.35: return n, '人民币{}元'.format(n)
    if r < 0.55: return n, '{:,}元'.format(n)
    if r < 0.7: return n, '¥{:,}.{:02d}'.format(n, rng.randint(0, 99))
    if r < 0.8 and n % 10000 == 0: return n, '人民币{}万元'.format(n // 10000)
    return n, '人民币{}元整（¥{:,}.00）'.format(cap(n), n)

def ref():
    return rng.choice(['TX', 'HB', 'ZZ', '']) + str(rng.randint(10 ** 13, 10 ** 14 - 1))

def idno():
    return '{}{}{:02d}{:02d}{:03d}{}'.format(rng.randint(110000, 659000), rng.randint(1955, 1999), rng.randint(1, 12),
                                            rng.randint(1, 28), rng.randint(0, 999), rng.choice('0123456789X'))

def credit():
    return '91' + str(rng.randint(110000, 659000)) + ''.join(rng.choice('0123456789ABCDEFGHJKLMNPQRTUWXY') for _ in range(10))

FILLER = [
    '本院认为，当事人对自己提出的诉讼请求所依据的事实或者反驳对方诉讼请求所依据的事实，应当提供证据加以证明。',
    '上述事实，有借款合同、银行转账凭证、收据及当事人陈述等证据在案佐证，本院予以确认。',
    '双方当事人围绕诉讼请求依法提交了证据，本院组织当事人进行了证据交换和质证。',
    '合法的借贷关系受法律保护，借款人应当按照约定的期限返还借款。',
    '对当事人无异议的证据，本院予以确认并在卷佐证。',
    '被告经本院合法传唤，无正当理由拒不到庭参加诉讼，本院依法缺席审理。',
    '本合同一式两份，甲乙双方各执一份，具有同等法律效力。',
    '因履行本合同发生的争议，由双方协商解决；协商不成的，任何一方均可向合同签订地人民法院提起诉讼。',
    '乙方保证借款用于约定用途，不得挪作他用。',
    '以上交易明细仅供参考，具体以银行系统记录为准。',
    '该证据系复印件，无原件核对，对其真实性不予认可。',
    '经查，被告辩称已全部清偿借款，但未提交相应证据，本院不予采信。',
]

def judgment_block(cast, i):
    p, d, org, agent = cast['p'], cast['d'], cast['org'], cast['agent']
    if i == 0: return '{}人民法院\n民事判决书\n（{}）{}0105民初{}号'.format(rng.choice(CITIES) + '市朝阳区', rng.randint(2018, 2024), rng.choice(['京', '沪', '粤', '浙']), rng.randint(1000, 29999))
    if i == 1:
        tail = '，公民身份号码{}'.format(idno()) if rng.random() < 0.6 else ''
        return '原告：{}，{}，{}出生，汉族，住{}市{}路{}号{}。'.format(p, rng.choice('男女'), birth(), rng.choice(CITIES), rng.choice(GIVEN) * 1 + rng.choice(GIVEN), rng.randint(1, 300), tail)
    if i == 2: return '委托诉讼代理人：{}，{}律师。'.format(agent, rng.choice(FIRMS))
    if i == 3:
        if rng.random() < 0.5:
            return '被告：{}，住所地{}市{}区{}号，统一社会信用代码{}。'.format(org, rng.choice(CITIES), rng.choice(GIVEN) + rng.choice(GIVEN), rng.randint(1, 500), credit())
        return '被告：{}，{}，{}出生，住{}市。'.format(d, rng.choice('男女'), birth(), rng.choice(CITIES))
    if i == 4: return '法定代表人：{}，该公司执行董事。'.format(cast['rep'])
    if i == 5: return '原告{}与被告{}民间借贷纠纷一案，本院于{}立案后，依法适用普通程序，公开开庭进行了审理。'.format(p, d, date())
    if i == 6:
        _, m = money()
        return '原告{}向本院提出诉讼请求：1.判令被告偿还借款本金{}及逾期利息；2.本案诉讼费用由被告负担。'.format(p, m)
    k = rng.random()
    if k < 0.22:
        _, m = money()
        return '{}，原告{}通过银行转账向被告{}支付借款{}，交易流水号{}。'.format(date(), p, d, m, cast['ref'] if rng.random() < 0.3 else ref())
    if k < 0.34: return '{}，原告与被告签订《借款合同》，约定借款期限为十二个月，月利率为百分之一。'.format(date())
    if k < 0.46:
        _, m = money()
        return '被告于{}向原告还款{}，此后经原告多次催告，被告未再还款。'.format(date(), m)
    if k < 0.54: return '{}，原告委托律师向被告发送律师函，催告其履行还款义务。'.format(date())
    if k < 0.60: return '证人{}出庭作证称，其于{}亲眼看见原告将现金交付给被告。'.format(rng.choice(persons), date())
    return ''.join(rng.sample(FILLER, rng.randint(1, 3)))

def contract_block(cast, i):
    p, org = cast['p'], cast['org']
    if i == 0: return '借款合同\n合同编号：JK{}'.format(rng.randint(100000, 999999))
    if i == 1: return '甲方（出借人）：{}，身份证号码：{}'.format(p, idno())
    if i == 2: return '乙方（借款人）：{}，统一社会信用代码：{}'.format(org, credit())
    if i == 3: return '保证人：{}，住{}市。'.format(cast['d'], rng.choice(CITIES))
    if i == 98: return '甲方（签字）：{}\n乙方：{}（盖章）\n签订日期：{}'.format(p, org, date())
    if i == 99: return '【印章：{}合同专用章】'.format(org) if rng.random() < 0.5 else '（骑缝章：{}）'.format(org)
    k = rng.random()
    if k < 0.2:
        n, m = money()
        return '第{}条 借款金额：甲方同意向乙方出借{}，乙方应于{}前偿还全部借款本息。'.format(i % 20 + 1, m, date())
    if k < 0.35: return '本合同由甲乙双方于{}在{}签订，自双方签字盖章之日起生效。'.format(date(), rng.choice(CITIES))
    if k < 0.5:
        _, m = money()
        return '甲方于{}通过转账方式向乙方支付首笔借款{}。'.format(date(), m)
    if k < 0.6: return '逾期还款的，乙方应按未还金额每日万分之五向甲方支付违约金。'
    return ''.join(rng.sample(FILLER[6:9] + FILLER[:2], rng.randint(1, 2)))

def bank_block(cast, i):
    if i == 0: return '{}\n个人账户交易明细\n户名：{}  账号：6222{}'.format(rng.choice(BANKS), cast['p'], rng.randint(10 ** 11, 10 ** 12 - 1))
    if i == 99: return FILLER[9]
    y, m, d = ymd()
    n, _ = money()
    other = rng.choice(persons + orgs)
    r = ref() if rng.random() > 0.05 else cast['ref']
    if rng.random() < 0.5:
        return '{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} 转出 交易金额：¥{:,}.{:02d} 对方户名：{} 交易流水号：{} 摘要：借款'.format(
            y, m, d, rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59), n, rng.randint(0, 99), other, r)
    return '{}年{}月{}日，{}转账给{}人民币{}元，转账单号{}，余额{:,}.00元。'.format(y, m, d, cast['p'], cast['d'], n, r, rng.randint(0, 10 ** 7))

def receipt_block(cast, i):
    k = rng.random()
    if k < 0.3:
        n, _ = money()
        return '收条\n今收到{}支付的借款人民币{}元整（¥{:,}.00），收款人：{}，{}。'.format(cast['p'], cap(n), n, cast['d'], date())
    if k < 0.6:
        _, m = money()
        return '{}：我{}已经转给你{}了，你查收一下；{}：收到了，月底前一定还你。'.format(cast['p'], date(), m, cast['d'])
    if k < 0.7: return '{}：钱什么时候还？都拖了半年了。{}：再宽限几天，下个月一定还。'.format(cast['p'], cast['d'])
    return '微信聊天记录截图（{}）：{}'.format(date(), rng.choice(FILLER))

KINDS = [('民事判决书', judgment_block), ('借款合同', contract_block), ('银行流水', bank_block), ('收条及聊天记录', receipt_block)]

conn = sqlite3.connect(db, isolation_level=None)
conn.executescript(open(schema, encoding='utf-8').read())
conn.execute('PRAGMA foreign_keys = ON')
conn.execute('BEGIN IMMEDIATE')
conn.execute("INSERT INTO cases (id, name, security_level, party_rules_version) VALUES ('case_rules', '民间借贷纠纷案', 'local_only', 8)")
for n in range(DOCS):
    title, make = KINDS[n % len(KINDS)]
    cast = dict(p=rng.choice(persons), d=rng.choice(persons), org=rng.choice(orgs), agent=rng.choice(persons),
                rep=rng.choice(persons), ref=ref())
    raw, doc = 'raw_%012d' % n, 'doc_%012d' % n
    conn.execute("INSERT INTO raw_files (id, case_id, file_name, file_rel_path, file_hash, file_size, file_type) "
                 "VALUES (?, 'case_rules', ?, ?, ?, 1, 'pdf')", (raw, '%s%04d.pdf' % (title, n), '证据/%s%04d.pdf' % (title, n), uuid.uuid4().hex))
    conn.execute("INSERT INTO documents (id, case_id, raw_file_id, doc_title, doc_type, page_start, page_end, created_at) "
                 "VALUES (?, 'case_rules', ?, ?, 'other', 1, ?, datetime('2026-01-01', ?))",
                 (doc, raw, '%s%04d' % (title, n), PAGES, '+%d seconds' % n))
    for pg in range(PAGES):
        page = 'page_' + uuid.uuid4().hex[:12]
        conn.execute("INSERT INTO pages (id, case_id, doc_id, raw_file_id, seq_page_num, image_rel_path, width, height) "
                     "VALUES (?, 'case_rules', ?, ?, ?, ?, 1191, 1684)", (page, doc, raw, pg + 1, '_pages/page-%04d.png' % (pg + 1)))
        for b in range(BLOCKS):
            i = pg * BLOCKS + b
            conn.execute("INSERT INTO blocks (id, raw_file_id, page_id, doc_id, case_id, block_index, section_key, block_type, content_text) "
                         "VALUES (?, ?, ?, ?, 'case_rules', ?, 'verbatim_text', 'paragraph', ?)",
                         ('blk_' + uuid.uuid4().hex[:12], raw, page, doc, b + 1, make(cast, i)))
conn.execute('COMMIT')
conn.close()
)PY";

// The floor: the same blocks read in one query and the date and amount
// patterns of the fact rules run over each, nothing written.
constexpr const char* kBarePassScript = R"PY(
import sqlite3, sys
from core import fact_rules
patterns = (fact_rules._ARABIC_DATE, fact_rules._NUMERIC_DATE, fact_rules._CN_DATE,
            fact_rules._ARABIC_AMOUNT, fact_rules._CN_AMOUNT)
conn = sqlite3.connect('file:%s?mode=ro' % sys.argv[1], uri=True)
blocks = hits = 0
for (text,) in conn.execute(
        "SELECT b.content_text FROM blocks b LEFT JOIN pages p ON p.id = b.page_id WHERE b.case_id = ? "
        "AND COALESCE(b.section_key, '') != 'layout_overview' ORDER BY b.doc_id, p.seq_page_num, b.block_index",
        (sys.argv[2],)):
    if isinstance(text, str) and text:
        blocks += 1
        for pattern in patterns:
            for _m in pattern.finditer(text):
                hits += 1
assert blocks == 150000 and hits > 0, (blocks, hits)
)PY";

void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// The cached case and the vault the tool runs in.
struct RulesCase {
  fs::path dir = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bench-cache/case_rules";
  fs::path vault = dir / "vault";
  fs::path db = vault / "case.db";
  fs::path bare_pass = dir / "bare_pass.py";

  RulesCase() {
    fs::create_directories(vault);
    const fs::path done = dir / (std::string(kCaseVersion) + ".done");
    if (!fs::exists(done)) {
      std::cerr << "generating the case of 150,000 blocks in " << dir << " …\n";
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db.string() + suffix);
      write_text(dir / "make_case.py", kCaseScript);
      run_python({(dir / "make_case.py").string(), db.string(),
                  (source_root() / "resources/runtime/core/schema.sql").string()});
      write_text(done, "");
    }
    copy_core();
    write_text(bare_pass, kBarePassScript);
  }

  void copy_core() const { km::test::install_runtime_compiled(vault); }

  double run_python(std::vector<std::string> args) const { return km::test::timed_vault_python(vault, std::move(args)); }

  double cli(const char* subcommand) const {
    return run_python({"-m", "core.cli", "--db", db.string(), subcommand, "--case-id", kCaseId, "--mode", "rules"});
  }

  double bare() const { return run_python({bare_pass.string(), db.string(), kCaseId}); }

  // Every document new again: no marker rows, no extracted events,
  // transactions, seals or persons (the recorded party rule version stays,
  // so the import form adds the parties document by document).
  void reset_extraction() const {
    auto conn = km::db::open_db(db);
    if (!conn) std::abort();
    // The extraction's own tables, missing before the first extraction.
    for (const char* sql : {"DELETE FROM rules_extracted_documents", "DELETE FROM case_dispute_figures",
                            "DELETE FROM ledger_timeline_events"}) {
      (void)conn->exec(sql);
    }
    for (const char* sql : {"DELETE FROM entities_events", "DELETE FROM entities_finance",
                            "DELETE FROM entities_stamps",
                            "DELETE FROM entities_persons WHERE first_seen_doc_id IS NOT NULL",
                            "PRAGMA wal_checkpoint(TRUNCATE)"}) {
      if (auto r = conn->exec(sql); !r) {
        std::cerr << sql << ": " << r.error().text << "\n";
        std::abort();
      }
    }
  }

  // The case before its first analysis.
  void clear_findings() const {
    auto conn = km::db::open_db(db);
    if (!conn || !conn->exec("DELETE FROM case_anomalies")) std::abort();
  }

  // The case as after its import: every document extracted once.
  void ensure_extracted() {
    if (!extracted) {
      reset_extraction();
      (void)cli("extract");
      extracted = true;
    }
  }
  bool extracted = false;
};

RulesCase& rules_case() {
  static RulesCase c;
  return c;
}

// The counters of one measure beside its floor, and its line in `make
// bench`'s closing table (`target` 0: none set).
void report(benchmark::State& state, const char* floor_name, double floor_total, const char* name, double total,
            const char* figure, double target = 0) {
  const double n = static_cast<double>(state.iterations());
  state.counters[floor_name] = floor_total / n;
  state.counters[name] = total / n;
  state.counters[std::string("ratio_") + name] = total / floor_total;
  km::bench::report_figure({.figure = std::string("bench_case_rules: ") + figure,
                            .unit = "s",
                            .product = total / n,
                            .floor = floor_total / n,
                            .target_ratio = target > 0 ? std::optional<double>(target) : std::nullopt});
}

// CPU seconds (user and system) of the child processes this one has waited
// for, their own reaped children included.
double children_cpu_s() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_ExtractAllNewBesideBarePass(benchmark::State& state) {
  RulesCase& c = rules_case();
  (void)c.bare();  // warm the page cache
  double floor_total = 0, total = 0, floor_cpu = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    c.reset_extraction();
    state.ResumeTiming();
    double before = children_cpu_s();
    floor_total += c.bare();
    floor_cpu += children_cpu_s() - before;
    before = children_cpu_s();
    total += c.cli("extract");
    cpu += children_cpu_s() - before;
  }
  c.extracted = true;
  report(state, "bare_pass_s", floor_total, "extract_s", total,
         "rule extraction, 150,000 blocks all new, beside the bare pass", 2.0);
  report(state, "bare_pass_cpu_s", floor_cpu, "extract_cpu_s", cpu,
         "rule extraction's CPU time (all its processes) beside the bare pass's");
}
BENCHMARK(BM_ExtractAllNewBesideBarePass)->Unit(benchmark::kSecond)->Iterations(2);

void BM_AnalyzeBesideBarePass(benchmark::State& state) {
  RulesCase& c = rules_case();
  c.ensure_extracted();
  double floor_total = 0, total = 0;
  for (auto _ : state) {
    // No findings stored yet, so every one is written: a re-run keeps the
    // rows of unchanged findings and would write nothing.
    state.PauseTiming();
    c.clear_findings();
    state.ResumeTiming();
    floor_total += c.bare();
    total += c.cli("analyze");
  }
  report(state, "bare_pass_s", floor_total, "analyze_s", total, "rule analysis beside the bare pass", 1.5);
}
BENCHMARK(BM_AnalyzeBesideBarePass)->Unit(benchmark::kSecond)->Iterations(2);

void BM_ExtractNothingNewBesidePythonStart(benchmark::State& state) {
  RulesCase& c = rules_case();
  c.ensure_extracted();
  double floor_total = 0, total = 0;
  for (auto _ : state) {
    floor_total += c.run_python({"-c", "import sqlite3"});
    total += c.cli("extract");
  }
  report(state, "python_start_s", floor_total, "extract_s", total, "extraction with nothing new beside a Python start");
}
BENCHMARK(BM_ExtractNothingNewBesidePythonStart)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CaseProfileBesideFloors(benchmark::State& state) {
  RulesCase& c = rules_case();
  c.ensure_extracted();
  const auto profile = [&c] {
    return c.run_python({"-m", "core.cli", "--db", c.db.string(), "case-profile", "--case-id", kCaseId});
  };
  // A correction writing one block's text again: every stored result of the
  // case is read again on the next load.
  const auto correct = [&c] {
    auto conn = km::db::open_db(c.db);
    if (!conn ||
        !conn->exec("UPDATE blocks SET content_text = content_text WHERE rowid = (SELECT MIN(rowid) FROM blocks)")) {
      std::abort();
    }
  };
  (void)profile();  // the first load makes the store and its triggers
  double bare_total = 0, read_total = 0, start_total = 0, stored_total = 0;
  for (auto _ : state) {
    bare_total += c.bare();
    correct();
    read_total += profile();
    start_total += c.run_python({"-c", "import sqlite3"});
    stored_total += profile();
  }
  report(state, "bare_pass_s", bare_total, "profile_read_s", read_total,
         "case-profile after a correction beside the bare pass");
  report(state, "python_start_s", start_total, "profile_stored_s", stored_total,
         "case-profile, records unchanged, beside a Python start");
}
BENCHMARK(BM_CaseProfileBesideFloors)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
