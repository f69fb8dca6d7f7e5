// The remembered file digest.
#include "db/core/file_digest.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "db/core/hashes.h"

namespace km::db {

namespace fs = std::filesystem;

namespace {

// Whether the path's text has a run of separators or ends in one: only then
// does its key differ from its text.
bool needs_folding(std::string_view text) {
  if (text.size() > 1 && text.back() == '/') return true;
  return text.find("//") != std::string_view::npos;
}

// The path part of a key: the path's text with runs of separators made one,
// so spellings that differ only in their separators share an entry.
std::string folded(std::string_view text) {
  std::string key;
  key.reserve(text.size());
  for (char c : text) {
    if (c == '/' && !key.empty() && key.back() == '/') continue;
    key.push_back(c);
  }
  if (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

struct MemoKey {
  std::string path;
  FileStamp stamp;
};

// A key looked up without copying its path.
struct MemoKeyView {
  std::string_view path;
  FileStamp stamp;
};

bool same_stamp(const FileStamp& a, const FileStamp& b) {
  return a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

std::size_t mix(std::size_t h, unsigned __int128 v) {
  const auto low = static_cast<std::uint64_t>(v);
  const auto high = static_cast<std::uint64_t>(v >> 64);
  return h ^ (std::hash<std::uint64_t>{}(low ^ (high * 31)) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

struct MemoKeyHash {
  using is_transparent = void;
  std::size_t operator()(const MemoKeyView& k) const {
    std::size_t h = std::hash<std::string_view>{}(k.path);
    h = mix(h, k.stamp.size);
    h = mix(h, k.stamp.modified_ns);
    return mix(h, k.stamp.changed_ns);
  }
  std::size_t operator()(const MemoKey& k) const { return (*this)(MemoKeyView{k.path, k.stamp}); }
};

struct MemoKeyEqual {
  using is_transparent = void;
  static MemoKeyView view(const MemoKey& k) { return {k.path, k.stamp}; }
  static MemoKeyView view(const MemoKeyView& k) { return k; }
  bool operator()(const auto& a, const auto& b) const {
    const MemoKeyView x = view(a);
    const MemoKeyView y = view(b);
    // The stamps first: they tell most other files apart without comparing paths.
    return same_stamp(x.stamp, y.stamp) && x.path == y.path;
  }
};

// A digest is always 64 hex digits: kept in the entry itself, a look-up
// reads no memory of its own for it.
using MemoDigest = std::array<char, 64>;

struct Memo {
  std::mutex mu;
  std::unordered_map<MemoKey, MemoDigest, MemoKeyHash, MemoKeyEqual> entries;
};

Memo& memo() {
  static Memo* m = new Memo();  // never destroyed: worker threads may outlive main
  return *m;
}

}  // namespace

namespace {

unsigned __int128 ns_since_1970(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(t.tv_sec) * 1000000000u + static_cast<unsigned __int128>(t.tv_nsec);
}

}  // namespace

FileStamp file_stamp_of(const struct stat& st) {
  FileStamp stamp;
  stamp.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  stamp.modified_ns = ns_since_1970(st.st_mtim);
  stamp.changed_ns = ns_since_1970(st.st_ctim);
  return stamp;
}

std::optional<std::string> file_sha256_hex(const fs::path& path) {
  struct stat st {};
  // Following links, as the memo key names what the caller names. Anything
  // but a regular file is never opened (a FIFO would block a reader).
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_sha256_hex(path.native(), file_stamp_of(st));
}

std::optional<std::string> file_sha256_hex(std::string_view path, const FileStamp& stamp) {
  // Most paths are already in their key's form: looked up as they are.
  std::string folded_path;
  if (needs_folding(path)) folded_path = folded(path);
  const std::string_view key = folded_path.empty() ? path : std::string_view(folded_path);
  const bool remembered = stamp.modified_ns != 0;
  if (remembered) {
    std::lock_guard lock(memo().mu);
    if (auto it = memo().entries.find(MemoKeyView{key, stamp}); it != memo().entries.end()) {
      return std::string(it->second.data(), it->second.size());
    }
  }
  // file_sha256 checks again that what it opened is a regular file.
  auto digest = file_sha256(fs::path(path));
  if (!digest) return std::nullopt;
  if (remembered && digest->size() == MemoDigest{}.size()) {
    MemoDigest kept;
    std::copy(digest->begin(), digest->end(), kept.begin());
    std::lock_guard lock(memo().mu);
    auto& entries = memo().entries;
    if (entries.size() > kDigestMemoLimit) entries.clear();
    entries.insert_or_assign(MemoKey{std::string(key), stamp}, kept);
  }
  return digest;
}

std::size_t digest_memo_size() {
  std::lock_guard lock(memo().mu);
  return memo().entries.size();
}

void clear_digest_memo() {
  std::lock_guard lock(memo().mu);
  memo().entries.clear();
}

}  // namespace km::db
