// The local text vectoriser. Every step here is mirrored line for line by
// resources/runtime/core/semantic.py, which stores the block vectors; a change
// to the concept table, a weight, a character class or the feature order
// changes every stored vector and must be made on both sides at once.
#include "semantic/local_vectors.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/text.h"
#include "util/unicode_case.h"

namespace km::semantic {

namespace {

// Turns a text into one fixed-size vector by feature hashing, and compares such vectors.
// local_tfidf_vector lower-cases the text, counts the concept keywords found in it, then splits it
// into character runs and ASCII words. Each resulting feature goes through feature_slot into one
// of the Buckets with a plus or minus sign, and the sums are scaled to unit length. vector_bytes
// and dot_f32 must agree on the byte layout. Apart from the constant concept table, no state
// outlives a call.
struct LegalConcept {
  std::string_view id;
  std::vector<std::string_view> keywords;
};

// Part of the model: the rows, their order and every keyword (all lower
// case, because they are looked up in the lower-cased text). "解雇" is listed
// twice under c_labor, as a Chinese and as a Japanese term; both count.
const std::vector<LegalConcept>& legal_concepts() {
  // Built once, on the first call, and shared afterwards; the views point at string literals, so
  // they stay valid.
  static const std::vector<LegalConcept> table = {
      {"c_penalty",
       {"违约金", "滞纳金", "逾期利息", "违约责任", "赔偿损失", "惩罚性赔偿", "日万分之", "罚息", "违约方",
        "承担违约", "違約金", "遅延損害金", "損害賠償", "債務不履行", "liquidated damages", "late fee"}},
      {"c_equity",
       {"股权转让", "股权回购", "增资扩股", "出资额", "认缴", "实缴", "股东会", "持股比例", "代持股",
        "隐名股东", "对赌", "投资协议", "株式譲渡", "株主総会", "出資", "share transfer", "shareholder"}},
      {"c_payment",
       {"银行回单", "转账", "汇款", "打款", "付款", "收款人", "付款人", "流水", "价款", "本金", "尾款", "定金",
        "预付款", "支付凭证", "振込", "送金", "支払", "代金", "領収書", "預金", "wire transfer", "remittance",
        "payment"}},
      {"c_loan",
       {"借款", "借条", "欠条", "借贷", "还款", "利息", "年利率", "lpr", "担保", "保证人", "连带责任", "抵押",
        "质押", "消費貸借", "借用書", "貸付金", "返済", "連帯保証", "抵当権", "loan", "guarantor", "interest"}},
      {"c_trade_secret",
       {"商业秘密", "技术秘密", "源代码", "代码", "客户名单", "保密协议", "竞业限制", "竞业禁止", "泄密", "披露",
        "非法获取", "窃取", "侵权", "営業秘密", "秘密保持", "競業避止", "不正競争", "trade secret", "nda",
        "confidential"}},
      {"c_labor",
       {"劳动合同", "入职", "离职", "辞职", "解雇", "辞退", "经济补偿", "工资", "薪酬", "社保", "公积金", "岗位",
        "职务", "任免", "労働契約", "解雇", "退職", "賃金", "残業代", "employment", "termination", "salary"}},
      {"c_contract",
       {"合同", "协议", "补充协议", "备忘录", "承诺书", "签订", "签署", "解除合同", "终止协议", "生效", "条款",
        "履行", "契約", "合意書", "覚書", "解除", "締結", "contract", "agreement", "breach"}},
      {"c_stamp",
       {"公章", "合同专用章", "财务专用章", "法定代表人", "骑缝章", "印章", "盖章", "签字", "捺印", "手印", "压字",
        "印鑑", "実印", "代表者印", "契印", "割印", "署名", "押印", "seal", "signature"}},
      {"c_forensic",
       {"司法鉴定", "鉴定意见", "公证书", "公证处", "保全网", "电子数据", "取证录像", "哈希", "sha256", "md5",
        "勘验", "检测报告", "鑑定", "公正証書", "公証役場", "電磁的記録", "forensic", "notary", "affidavit"}},
      {"c_litigation",
       {"起诉状", "答辩状", "判决书", "裁定书", "调解书", "传票", "应诉通知", "举证通知", "开庭", "立案", "管辖",
        "诉讼请求", "仲裁", "訴状", "答弁書", "準備書面", "判決", "決定", "和解", "既判力", "一事不再理", "控訴",
        "上告", "訴訟物", "請求の趣旨", "complaint", "judgment", "pleading", "res judicata"}},
      {"c_preserv",
       {"财产保全", "查封", "冻结", "扣押", "先予执行", "强制执行", "失信", "限高", "执行裁定", "仮差押", "仮処分",
        "差押", "強制執行", "保全", "injunction", "attachment", "garnishment"}},
      {"c_notice",
       {"律师函", "催告函", "通知书", "解除通知", "送达", "邮寄", "快递", "签收", "微信", "聊天记录", "电子邮件",
        "内容証明", "催告書", "通知書", "送達", "demand letter", "notice"}},
      {"c_corporate",
       {"营业执照", "统一社会信用代码", "工商变更", "章程", "董事会", "监事", "注册资本", "法定代表人", "合伙企业",
        "有限合伙", "商業登記", "履歴事項全部証明書", "定款", "取締役", "代表取締役", "株式会社",
        "articles of incorporation", "director"}},
      {"c_delivery",
       {"交付", "验收", "收货", "交货", "发货", "工程量", "结算", "竣工", "质量异议", "瑕疵", "对账单", "发票",
        "引渡し", "検収", "納品", "請求書", "契約不適合", "delivery", "acceptance", "invoice"}},
      {"c_criminal",
       {"讯问笔录", "询问笔录", "刑事", "立案决定", "拘留", "逮捕", "取保候审", "公安", "派出所", "检察院",
        "起诉书", "认罪认罚", "供述調書", "勾留", "起訴状", "検察官", "弁護人", "indictment", "interrogation"}},
      {"c_limitation",
       {"诉讼时效", "时效届满", "中断", "中止", "除斥期间", "起算日", "超过三年", "期限", "消滅時効", "時効援用",
        "除斥期間", "時効完成", "statute of limitations", "time-barred"}},
      {"c_tax_invoice",
       {"增值税", "专用发票", "普通发票", "开票", "税率", "完税", "财务审计", "会计师事务所", "消費税",
        "適格請求書", "税務", "監査", "tax", "vat", "audit"}},
      {"c_ip_patent",
       {"专利", "商标", "著作权", "软件著作权", "版权", "外观设计", "发明专利", "许可使用", "权属", "特許", "商標",
        "著作権", "意匠", "ライセンス", "patent", "trademark", "copyright"}},
      {"c_real_estate",
       {"房屋", "不动产", "租赁", "租金", "押金", "物业", "腾房", "建设工程", "施工合同", "分包", "转包", "建物",
        "土地", "賃貸借", "賃料", "敷金", "明渡し", "請負", "lease", "rent", "real estate"}},
      {"c_fraud_void",
       {"欺诈", "胁迫", "恶意串通", "无效合同", "撤销", "表见代理", "无权代理", "伪造", "变造", "倒签", "詐欺",
        "強迫", "無効", "取消", "表見代理", "無権代理", "偽造", "fraud", "void", "forgery"}},
  };
  return table;
}

// The 64-bit FNV-1a constants as published; the stored vectors depend on them.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

constexpr double kConceptWeight = 3.2;
// A concept is spread over two features, so a collision in one bucket disturbs only part of its
// weight. This scales the second: for one hit, 3.2 and 2.4.
constexpr double kConceptSecondFeature = 0.75;
constexpr double kTrigramWeight = 1.3;
constexpr double kShortGramWeight = 1.0;
constexpr double kWordWeight = 1.4;
// A sum vector no longer than this stays all zeros, which avoids dividing by zero.
constexpr double kMinNorm = 1e-12;

// Counts in the order each text was first seen. The order is part of the
// procedure only so that both implementations sum a bucket's doubles in the
// same order and so agree to the last bit.
class OrderedCounts {
 public:
  void add(std::string key) {
    // index_ holds each key's position in entries_, which stays right because nothing is ever
    // removed. try_emplace copies the key here, so it can still be moved into entries_ below.
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) {
      entries_.emplace_back(std::move(key), 1);
    } else {
      ++entries_[it->second].second;
    }
  }
  const std::vector<std::pair<std::string, std::uint32_t>>& entries() const { return entries_; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, std::uint32_t>> entries_;
};

// The characters that form grams: hiragana, katakana, their iteration and length marks, and the
// two main blocks of Chinese characters. The gap at 0x30FB leaves out the katakana middle dot,
// which therefore ends a run like punctuation.
bool is_run_char(char32_t c) {
  return c == 0x3005 || c == 0x3007 || (c >= 0x3041 && c <= 0x3096) || (c >= 0x309D && c <= 0x309E) ||
         (c >= 0x30A1 && c <= 0x30FA) || (c >= 0x30FC && c <= 0x30FE) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF);
}

// ASCII only: an accented letter separates, so "café" yields the word "caf".
bool is_word_char(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

std::string gram_text(const std::vector<char32_t>& run, std::size_t from, std::size_t n) {
  std::string out;
  for (std::size_t i = from; i < from + n; ++i) text::append_utf8(out, run[i]);
  return out;
}

// Adds the grams of one run: a lone character on its own; otherwise every
// pair, then every triple, left to right. Empties the run.
void tfidf_tokens(std::vector<char32_t>& run, OrderedCounts& grams) {
  // A run of four characters gives three pairs and two triples; an empty run adds nothing, so
  // callers may flush at any time.
  const std::size_t n = run.size();
  if (n == 1) {
    grams.add(gram_text(run, 0, 1));
  } else if (n >= 2) {
    for (std::size_t i = 0; i + 1 < n; ++i) grams.add(gram_text(run, i, 2));
    for (std::size_t i = 0; i + 2 < n; ++i) grams.add(gram_text(run, i, 3));
  }
  run.clear();
}

void flush_word(std::string& word, OrderedCounts& words) {
  // A single letter or digit is dropped, unlike a lone run character, which is kept as a gram.
  if (word.size() >= 2) words.add(word);
  word.clear();
}

class Buckets {
 public:
  void add_feature(const std::string& feature, double w) {
    const FeatureSlot slot = feature_slot(feature);
    // The sign comes from the hash, so features that share a bucket can cancel instead of always
    // adding up.
    values_[slot.bucket] += slot.negative ? -w : w;
  }

  LocalVector normalised() const {
    LocalVector out{};
    double s = 0.0;
    for (double v : values_) s += v * v;
    const double n = std::sqrt(s);
    if (!(n > kMinNorm)) return out;
    // Multiplying by the reciprocal can round differently from dividing by n, so changing this
    // form can change the last bit of stored values.
    const double r = 1.0 / n;
    for (std::size_t i = 0; i < kVectorDimensions; ++i) out[i] = static_cast<float>(values_[i] * r);
    return out;
  }

 private:
  std::array<double, kVectorDimensions> values_{};
};

}  // namespace

FeatureSlot feature_slot(std::string_view feature) {
  std::uint64_t h = kFnvOffsetBasis;
  // The bytes must be read as unsigned: a sign-extended UTF-8 byte above 0x7F would flip the upper
  // bits of the hash. The multiplication wraps modulo 2^64, as FNV-1a requires.
  for (unsigned char b : feature) {
    h ^= b;
    h *= kFnvPrime;
  }
  // For an empty feature the hash is still the offset basis, ending in 0x2325: bucket 0x25 = 37,
  // and bit 8 is set, so the weight is subtracted.
  return {static_cast<std::size_t>(h & 0xFF), (h & 0x100) != 0};
}

LocalVector local_tfidf_vector(std::string_view text) {
  if (text::trim(text).empty()) return LocalVector{};
  const std::string lowered = text::unicode_lower(text);
  const std::string_view l = lowered;

  Buckets buckets;
  for (const LegalConcept& concept_row : legal_concepts()) {
    std::uint32_t hits = 0;
    for (std::string_view kw : concept_row.keywords) {
      // Counts keywords present, not their occurrences: a keyword repeated ten times is one hit.
      // Keywords may overlap, so "劳动合同" scores for c_labor and, through "合同", for c_contract as
      // well.
      if (l.find(kw) != std::string_view::npos) ++hits;
    }
    if (hits == 0) continue;
    // The logarithm damps further hits. A text holding only "解雇" has two hits in c_labor, because
    // of the double entry: (ln 2 + 1) * 3.2 is about 5.42, and the second feature gets about 4.06.
    const double g = (std::log(static_cast<double>(hits)) + 1.0) * kConceptWeight;
    const std::string base = "CONCEPT:" + std::string(concept_row.id);
    buckets.add_feature(base + ":0", g);
    buckets.add_feature(base + ":1", g * kConceptSecondFeature);
  }

  OrderedCounts grams;
  OrderedCounts words;
  std::vector<char32_t> run;
  std::string word;
  // The loop has no increment of its own; it relies on decode_scalar moving pos forward, also past
  // a byte it cannot decode.
  for (std::size_t pos = 0; pos < l.size();) {
    // A byte that is not UTF-8 decodes to nothing and separates like
    // punctuation; it can be part of neither a gram nor a word.
    const std::optional<char32_t> c = text::decode_scalar(l, pos);
    // Each kind of character flushes the other's buffer, so at most one of run and word is
    // non-empty. "合同ab合同" gives the gram "合同" twice and the word "ab", and no gram spans the gap.
    if (c && is_run_char(*c)) {
      flush_word(word, words);
      run.push_back(*c);
    } else if (c && is_word_char(*c)) {
      tfidf_tokens(run, grams);
      word.push_back(static_cast<char>(*c));
    } else {
      tfidf_tokens(run, grams);
      flush_word(word, words);
    }
  }
  // The text may end inside a run or a word; without these two calls its last grams or word would
  // be lost.
  tfidf_tokens(run, grams);
  flush_word(word, words);

  for (const auto& [gram, tf] : grams.entries()) {
    // The weight is chosen by length in characters, not bytes. If "违约金" stands alone twice, its
    // two pairs weigh ln 2 + 1, about 1.69, each, and the triple 1.3 times that, about 2.20.
    const double scale = text::scalar_count(gram) == 3 ? kTrigramWeight : kShortGramWeight;
    buckets.add_feature("G:" + gram, (std::log(static_cast<double>(tf)) + 1.0) * scale);
  }
  // The prefixes "CONCEPT:", "G:" and "A:" keep the three kinds of feature apart in the hash
  // input. A word seen once weighs 1.4.
  for (const auto& [w, tf] : words.entries()) {
    buckets.add_feature("A:" + w, (std::log(static_cast<double>(tf)) + 1.0) * kWordWeight);
  }
  return buckets.normalised();
}

double dot_f32(std::span<const float> query, std::span<const unsigned char> blob) {
  // The loop reads four bytes per query value without further checks, so the sizes must match
  // exactly first.
  if (query.empty() || blob.size() != query.size() * 4) return 0.0;
  double sum = 0.0;
  const unsigned char* p = blob.data();
  for (std::size_t i = 0; i < query.size(); ++i, p += 4) {
    // Assembling the value by shifts makes the result independent of the host's byte order.
    const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                               (static_cast<std::uint32_t>(p[2]) << 16) |
                               (static_cast<std::uint32_t>(p[3]) << 24);
    // Vectors from local_tfidf_vector have unit length, so the sum is their cosine similarity up
    // to rounding; an all-zero vector scores 0.
    sum += static_cast<double>(query[i]) * static_cast<double>(std::bit_cast<float>(bits));
  }
  return sum;
}

VectorBytes vector_bytes(const LocalVector& v) {
  VectorBytes out{};
  for (std::size_t i = 0; i < kVectorDimensions; ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(v[i]);
    // Lowest byte first, as dot_f32 reads it: 1.0f has the bits 0x3F800000 and is stored as 00 00
    // 80 3F.
    for (std::size_t b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
  }
  return out;
}

}  // namespace km::semantic
