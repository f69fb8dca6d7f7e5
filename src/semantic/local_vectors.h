// The local text vectoriser: signed, logarithmically weighted, hashed
// features of legal concepts, Chinese and Japanese character grams and ASCII
// words in 256 single-precision buckets, normalised to unit length. The
// case-processing tool's embedding job makes the stored block vectors by the
// same procedure (resources/runtime/core/semantic.py), so a query and a block
// of equal text get equal vectors; the golden file in tests/search holds the
// two sides together.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace km::semantic {

inline constexpr std::string_view kLocalModelId = "local-legal-tfidf-256";
inline constexpr std::size_t kVectorDimensions = 256;

using LocalVector = std::array<float, kVectorDimensions>;

// Returns the vector of a UTF-8 text; all zeros for a blank text or one
// without features. Pure: never fails, touches no shared state.
LocalVector local_tfidf_vector(std::string_view text);

// Returns the dot product of `query` and a stored vector (little-endian
// float32 values, read in place without alignment), summed in doubles in
// index order; 0.0 when the blob is not exactly 4 bytes per query value or
// the query is empty.
double dot_f32(std::span<const float> query, std::span<const unsigned char> blob);

// The stored form of a vector: each value as a little-endian IEEE 754
// single-precision float, bucket 0 first (1,024 bytes).
using VectorBytes = std::array<unsigned char, kVectorDimensions * 4>;
VectorBytes vector_bytes(const LocalVector& v);

// Where a feature text lands: the low 8 bits of its 64-bit FNV-1a hash, and
// whether bit 8 asks for the weight to be subtracted.
struct FeatureSlot {
  std::size_t bucket = 0;
  bool negative = false;
};
FeatureSlot feature_slot(std::string_view feature);

}  // namespace km::semantic
