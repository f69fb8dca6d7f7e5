// The local text vectoriser: hand-worked buckets, the feature rules checked
// against vectors summed from their features, the dot product's size rules,
// and the golden file that the case-processing tool's embedding test reads
// too, so both implementations stay equal to the last bit.
//
// The golden file is made by this code: run the test binary with
// KM_WRITE_GOLDEN_VECTORS=1 to rewrite it after a deliberate model change
// (which also changes every stored vector).
#include "semantic/local_vectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/json.h"

namespace km::semantic {
namespace {

std::map<std::size_t, float> nonzero(const LocalVector& v) {
  std::map<std::size_t, float> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != 0.0f) out[i] = v[i];
  }
  return out;
}

// The vector of a list of weighted features, normalised the way the
// vectoriser does: the oracle for the character and concept rules.
LocalVector from_features(const std::vector<std::pair<std::string, double>>& features) {
  std::array<double, kVectorDimensions> acc{};
  for (const auto& [text, w] : features) {
    const FeatureSlot slot = feature_slot(text);
    acc[slot.bucket] += slot.negative ? -w : w;
  }
  double s = 0.0;
  for (double v : acc) s += v * v;
  LocalVector out{};
  if (std::sqrt(s) <= 1e-12) return out;
  const double r = 1.0 / std::sqrt(s);
  for (std::size_t i = 0; i < kVectorDimensions; ++i) out[i] = static_cast<float>(acc[i] * r);
  return out;
}

void expect_near_vector(const LocalVector& got, const LocalVector& want, const std::string& label) {
  for (std::size_t i = 0; i < kVectorDimensions; ++i) {
    ASSERT_NEAR(got[i], want[i], 1e-6) << label << " bucket " << i;
  }
}

TEST(LocalVector, HandWorkedBuckets) {
  struct Case {
    const char* text;
    std::map<std::size_t, float> buckets;
  } cases[] = {
      {"ab", {{65, 1.0f}}},
      {"中", {{15, -1.0f}}},
      {"中文", {{160, 1.0f}}},
      {"中文字", {{32, 0.52057922f}, {51, 0.67675298f}, {160, 0.52057922f}}},
      {"ABC", {{198, -1.0f}}},
      {"abc", {{198, -1.0f}}},
      // No feature at all: blank, separators only, one-character words.
      {"", {}},
      {" \t\n", {}},
      {"\u3000", {}},
      {"。，！", {}},
      {"a", {}},
      {"5", {}},
      {"a 5 b", {}},
      {"ＡＢ", {}},        // full-width letters are separators, also lower-cased
      {"ΟΔΟΣ", {}},        // non-ASCII letters are separators
      {"\xff\xfe", {}},    // bytes that are not UTF-8 separate like punctuation
  };
  for (const auto& c : cases) {
    const auto got = nonzero(local_tfidf_vector(c.text));
    ASSERT_EQ(got.size(), c.buckets.size()) << c.text;
    for (const auto& [bucket, value] : c.buckets) {
      ASSERT_TRUE(got.contains(bucket)) << c.text << " bucket " << bucket;
      EXPECT_NEAR(got.at(bucket), value, 1e-7) << c.text << " bucket " << bucket;
    }
  }
}

TEST(LocalVector, FeaturesOfEachCharacterClassAndConcept) {
  const double concept_one = 3.2;
  const double trade_secret = 3.2;
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, double>> features;
  } cases[] = {
      {"abc中文def", {{"G:中文", 1.0}, {"A:abc", 1.4}, {"A:def", 1.4}}},
      // The prolonged sound mark belongs to runs; the middle dot splits them.
      {"ラーメン", {{"G:ラー", 1.0}, {"G:ーメ", 1.0}, {"G:メン", 1.0}, {"G:ラーメ", 1.3}, {"G:ーメン", 1.3}}},
      {"ラ・メ", {{"G:ラ", 1.0}, {"G:メ", 1.0}}},
      {"人々", {{"G:人々", 1.0}}},                     // iteration mark is a run character
      {"中\U00020000文", {{"G:中", 1.0}, {"G:文", 1.0}}},  // Han outside the two blocks separates
      {"中〆文", {{"G:中", 1.0}, {"G:文", 1.0}}},        // U+3006 separates
      // Concepts are plain substrings of the lower-cased text.
      {"NDA", {{"CONCEPT:c_trade_secret:0", trade_secret}, {"CONCEPT:c_trade_secret:1", trade_secret * 0.75},
               {"A:nda", 1.4}}},
      {"standard", {{"CONCEPT:c_trade_secret:0", trade_secret}, {"CONCEPT:c_trade_secret:1", trade_secret * 0.75},
                    {"A:standard", 1.4}}},
      // "解雇" is listed twice under labour, so it counts twice.
      {"解雇", {{"CONCEPT:c_labor:0", (std::log(2.0) + 1.0) * 3.2},
                {"CONCEPT:c_labor:1", (std::log(2.0) + 1.0) * 3.2 * 0.75}, {"G:解雇", 1.0}}},
      {"res judicata", {{"CONCEPT:c_litigation:0", concept_one}, {"CONCEPT:c_litigation:1", concept_one * 0.75},
                        {"A:res", 1.4}, {"A:judicata", 1.4}}},
      {"res  judicata", {{"A:res", 1.4}, {"A:judicata", 1.4}}},
      // Counts add up over runs and words; tf 2 weighs ln 2 + 1.
      {"中文，中文字", {{"G:中文", std::log(2.0) + 1.0}, {"G:文字", 1.0}, {"G:中文字", 1.3}}},
      {"ab ab cd", {{"A:ab", (std::log(2.0) + 1.0) * 1.4}, {"A:cd", 1.4}}},
      // A word ends where a run begins, and the other way round.
      {"合同abc合同", {{"CONCEPT:c_contract:0", concept_one}, {"CONCEPT:c_contract:1", concept_one * 0.75},
                       {"G:合同", std::log(2.0) + 1.0}, {"A:abc", 1.4}}},
      // Full lower-casing: U+0130 becomes "i" and a combining dot, which
      // separates, so only "stanbul" is a word.
      {"\u0130stanbul", {{"A:stanbul", 1.4}}},
      {"ab\xff" "cd", {{"A:ab", 1.4}, {"A:cd", 1.4}}},
  };
  for (const auto& c : cases) expect_near_vector(local_tfidf_vector(c.text), from_features(c.features), c.text);
}

TEST(LocalVector, EveryVectorWithAFeatureHasUnitLength) {
  for (const char* text : {"ab", "甲方应于三日内付款", "借款合同 违约金 liquidated damages", "ラーメン"}) {
    double s = 0.0;
    for (float v : local_tfidf_vector(text)) s += static_cast<double>(v) * v;
    EXPECT_NEAR(s, 1.0, 1e-6) << text;
  }
}

TEST(DotF32, SizeRulesAndUnalignedBlobs) {
  const LocalVector v = local_tfidf_vector("甲方应于三日内付款");
  const VectorBytes bytes = vector_bytes(v);
  EXPECT_NEAR(dot_f32(v, bytes), 1.0, 1e-6);

  std::vector<unsigned char> longer(bytes.begin(), bytes.end());
  longer.insert(longer.end(), 4, 0);
  std::vector<unsigned char> shorter(bytes.begin(), bytes.end() - 4);
  EXPECT_EQ(dot_f32(v, longer), 0.0);   // 1,028 bytes
  EXPECT_EQ(dot_f32(v, shorter), 0.0);  // 1,020 bytes
  EXPECT_EQ(dot_f32({}, std::span<const unsigned char>()), 0.0);

  // Values read at an odd address, little-endian: 3.0f and 4.0f.
  const unsigned char raw[] = {0xAA, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x80, 0x40};
  const float q[] = {1.0f, 2.0f};
  EXPECT_EQ(dot_f32(q, std::span<const unsigned char>(raw + 1, 8)), 11.0);
}

TEST(VectorBytes, LittleEndianBucketZeroFirst) {
  LocalVector v{};
  v[0] = 1.0f;
  v[255] = -2.0f;
  const VectorBytes b = vector_bytes(v);
  EXPECT_EQ((std::vector<unsigned char>(b.begin(), b.begin() + 4)), (std::vector<unsigned char>{0, 0, 0x80, 0x3f}));
  EXPECT_EQ((std::vector<unsigned char>(b.end() - 4, b.end())), (std::vector<unsigned char>{0, 0, 0, 0xc0}));
}

// Texts of the golden file: the hand-worked cases, every character class,
// concepts in three languages, repeated grams and words, and real evidence
// lines. Common scripts only, so both sides' Unicode tables agree.
const std::vector<std::string>& golden_texts() {
  static const std::vector<std::string> texts = {
      "",
      "\u3000 \t",
      "ab",
      "a",
      "5",
      "中",
      "中文",
      "中文字",
      "ABC",
      "abc",
      "。，！",
      "abc中文def",
      "ラーメン",
      "ラ・メ",
      "NDA",
      "standard",
      "解雇",
      "res judicata",
      "İstanbul",
      "ΟΔΟΣ ΣΑΣ Contract",
      "甲方应于三日内付款",
      "借款合同 违约金 liquidated damages",
      "甲方于2023年3月15日向乙方转账人民币50,000元，乙方出具借条一张，约定年利率12%。",
      "双方签订《股权转让协议》，约定逾期付款的，按日万分之五支付违约金。",
      "原告诉称：被告拒不还款，请求判令被告偿还借款本金及利息，并承担诉讼费用。",
      "本合同自双方签字盖章之日起生效。合同合同合同",
      "株式会社は契約を解除し、損害賠償を請求した。",
      "Wire transfer of USD 12,000 under the Loan Agreement; the guarantor signed the NDA.",
      "微信聊天记录截图：\"明天把尾款打给你\"（2023-04-01 10:32）",
      "第3页 共12页",
  };
  return texts;
}

std::string golden_path() { return std::string(KM_SOURCE_ROOT) + "/tests/search/golden_vectors.json"; }

void write_golden_file() {
  std::ostringstream out;
  out << "{\"model_id\": " << Json(std::string(kLocalModelId)).dump() << ", \"dimensions\": " << kVectorDimensions
      << ", \"vectors\": [\n";
  const auto& texts = golden_texts();
  for (std::size_t t = 0; t < texts.size(); ++t) {
    const LocalVector v = local_tfidf_vector(texts[t]);
    out << "  {\"text\": " << Json(texts[t]).dump() << ", \"values\": [";
    // The shortest text that reads back as the same single-precision value.
    for (std::size_t i = 0; i < v.size(); ++i) out << (i ? ", " : "") << fmt::format("{}", v[i]);
    out << "]}" << (t + 1 < texts.size() ? "," : "") << "\n";
  }
  out << "]}\n";
  std::ofstream(golden_path(), std::ios::binary) << out.str();
}

TEST(GoldenVectors, EqualToTheLastBit) {
  if (std::getenv("KM_WRITE_GOLDEN_VECTORS") != nullptr) write_golden_file();
  std::ifstream in(golden_path(), std::ios::binary);
  ASSERT_TRUE(in) << golden_path();
  const Json doc = Json::parse(in);
  ASSERT_EQ(doc.at("model_id"), kLocalModelId);
  ASSERT_EQ(doc.at("dimensions"), kVectorDimensions);
  const auto& entries = doc.at("vectors");
  ASSERT_EQ(entries.size(), golden_texts().size()) << "a text was added here but not to the file";
  for (const auto& entry : entries) {
    const std::string text = entry.at("text");
    const LocalVector v = local_tfidf_vector(text);
    const auto& values = entry.at("values");
    ASSERT_EQ(values.size(), kVectorDimensions) << text;
    for (std::size_t i = 0; i < kVectorDimensions; ++i) {
      ASSERT_EQ(v[i], static_cast<float>(values[i].get<double>())) << text << " bucket " << i;
    }
  }
}

}  // namespace
}  // namespace km::semantic
