// The remembered file digest.
#include "db/core/file_digest.h"

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "db/core/hashes.h"

namespace km::db {

namespace fs = std::filesystem;

namespace {

// The path part of a key: the path's text with runs of separators made one,
// so spellings that differ only in their separators share an entry.
std::string path_key(const fs::path& path) {
  const std::string& text = path.native();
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
  std::uint64_t size = 0;
  unsigned __int128 modified_ns = 0;
  bool operator==(const MemoKey&) const = default;
};

struct MemoKeyHash {
  std::size_t operator()(const MemoKey& k) const {
    std::size_t h = std::hash<std::string>{}(k.path);
    h ^= std::hash<std::uint64_t>{}(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    const auto low = static_cast<std::uint64_t>(k.modified_ns);
    const auto high = static_cast<std::uint64_t>(k.modified_ns >> 64);
    h ^= std::hash<std::uint64_t>{}(low ^ (high * 31)) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

struct Memo {
  std::mutex mu;
  std::unordered_map<MemoKey, std::string, MemoKeyHash> entries;
};

Memo& memo() {
  static Memo* m = new Memo();  // never destroyed: worker threads may outlive main
  return *m;
}

}  // namespace

FileStamp file_stamp_of(const struct stat& st) {
  FileStamp stamp;
  stamp.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    stamp.modified_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                        static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  }
  return stamp;
}

std::optional<std::string> file_sha256_hex(const fs::path& path) {
  struct stat st {};
  // Following links, as the memo key names what the caller names. Anything
  // but a regular file is never opened (a FIFO would block a reader).
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_sha256_hex(path, file_stamp_of(st));
}

std::optional<std::string> file_sha256_hex(const fs::path& path, const FileStamp& stamp) {
  MemoKey key{path_key(path), stamp.size, stamp.modified_ns};
  const bool remembered = stamp.modified_ns != 0;
  if (remembered) {
    std::lock_guard lock(memo().mu);
    if (auto it = memo().entries.find(key); it != memo().entries.end()) return it->second;
  }
  // file_sha256 checks again that what it opened is a regular file.
  auto digest = file_sha256(path);
  if (!digest) return std::nullopt;
  if (remembered) {
    std::lock_guard lock(memo().mu);
    auto& entries = memo().entries;
    if (entries.size() > kDigestMemoLimit) entries.clear();
    entries.insert_or_assign(std::move(key), *digest);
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
