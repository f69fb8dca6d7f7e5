// The compound-file reader: header, DIFAT, FAT, mini FAT, directory and
// stream chains, each bounded by the sectors the file really has.
#include "native_doc/workbook_ole2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "native_doc/workbook_binary.h"
#include "util/text.h"

namespace km::native_doc {

namespace {

constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Special sector numbers; every number from kMaxRegular up is no sector.
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kMaxRegular = 0xFFFFFFFA;
// Same value as `kFree`, but used for links between directory entries, not for sector numbers.
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
// Matches the shift of 6 that `open` insists on: 1 << 6 = 64.
constexpr std::uint32_t kMiniSectorSize = 64;
// These slots start at byte 76 and take 4 bytes each, so they end at 76 + 436 = 512, the end of
// the header.
constexpr std::size_t kHeaderDifat = 109;

constexpr const char* kNotCompound = "不是 OLE2 复合文档";

}  // namespace

// Owns the descriptor. It is held through a shared pointer, so it closes once the last holder is
// gone, including on an early return from `open`.
struct CompoundFile::File {
  int fd = -1;
  std::uint64_t size = 0;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  // Reads up to `n` bytes at `off`; a short read at the end of the file
  // leaves the rest zero (the last sector may be cut short).
  bool read_at(std::uint64_t off, char* buf, std::size_t n) const {
    std::memset(buf, 0, n);
    std::size_t done = 0;
    while (done < n) {
      // `pread` takes its own offset and leaves the file position alone, so the order of reads
      // doesn't matter.
      const ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(off + done));
      if (r < 0) return false;
      if (r == 0) break;
      done += static_cast<std::size_t>(r);
    }
    return true;
  }
};

bool is_compound_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[8] = {};
  const bool ok = ::pread(fd, head, 8, 0) == 8 && std::memcmp(head, kSignature, 8) == 0;
  ::close(fd);
  return ok;
}

// Success means the file is not a compound file and the caller may go on. A compound file fails
// either way; opening it only decides the message, as an encrypted workbook is wrapped in one with
// an "EncryptionInfo" stream.
Result<void> refuse_compound_file(const std::filesystem::path& path) {
  if (!is_compound_file(path)) return {};
  auto cf = CompoundFile::open(path);
  if (cf && cf->has_stream("EncryptionInfo")) return fail("工作簿已加密");
  return fail("不是 ZIP 文件: 这是 OLE2 复合文档");
}

// Follows `table` from `start`, where each entry holds the number of the next sector: with
// table[4] = 5 and table[5] the end mark, start 4 gives {4, 5}. It stops without error at
// `max_len`, so a result may be shorter than asked for but never longer.
Result<std::vector<std::uint32_t>> CompoundFile::chain(const std::vector<std::uint32_t>& table, std::uint32_t start,
                                                       std::uint64_t limit, std::uint64_t max_len) const {
  std::vector<std::uint32_t> out;
  const std::uint64_t bound = std::min<std::uint64_t>(limit, table.size());
  std::vector<bool> seen(bound, false);
  std::uint32_t id = start;
  while (out.size() < max_len) {
    // A free mark as the start means an empty chain. Later in the chain it is damage and fails the
    // range check below.
    if (id == kEndOfChain || (id == kFree && out.empty())) break;
    if (id >= kMaxRegular || id >= bound) return fail("扇区链指向文件之外");
    if (seen[id]) return fail("扇区链成环");
    seen[id] = true;
    out.push_back(id);
    id = table[id];
  }
  return out;
}

// Returns the sectors' bytes joined in list order, cut to `size`; when the sectors hold less than
// `size`, the result is just that shorter.
Result<std::string> CompoundFile::read_sectors(const std::vector<std::uint32_t>& sectors, std::uint64_t size) const {
  std::string out;
  const std::uint64_t have = static_cast<std::uint64_t>(sectors.size()) * sector_size_;
  size = std::min(size, have);
  out.resize(static_cast<std::size_t>(have));
  // Runs of consecutive sectors are read in one call.
  std::size_t i = 0;
  while (i < sectors.size()) {
    // Sectors 7, 8, 9, 20 take two reads, one of three sectors and one of one. A run stops at
    // 2,048 sectors, which is 1 MiB with 512-byte sectors.
    std::size_t j = i + 1;
    while (j < sectors.size() && sectors[j] == sectors[j - 1] + 1 && j - i < 2048) ++j;
    // The header fills the place of one sector, hence the + 1: with 512-byte sectors, sector 3
    // starts at byte 2,048.
    const std::uint64_t off = (static_cast<std::uint64_t>(sectors[i]) + 1) * sector_size_;
    if (!file_->read_at(off, out.data() + i * sector_size_, (j - i) * sector_size_)) {
      return fail("读取扇区失败");
    }
    i = j;
  }
  out.resize(static_cast<std::size_t>(size));
  return out;
}

// Builds the tables in the order they depend on each other: header fields, FAT, directory, mini
// FAT. The last two are chains in the FAT, so they can't be read before it.
Result<CompoundFile> CompoundFile::open(const std::filesystem::path& path) {
  auto file = std::make_shared<File>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) return failf("无法打开文件: {}", std::strerror(errno));
  struct stat st {};
  if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("无法打开文件: 不是普通文件");
  file->size = static_cast<std::uint64_t>(st.st_size);
  if (file->size < 512) return fail(kNotCompound);
  std::string head(512, '\0');
  if (!file->read_at(0, head.data(), head.size())) return fail("无法读取文件头");
  if (std::memcmp(head.data(), kSignature, 8) != 0) return fail(kNotCompound);
  if (bin::u16(head, 28) != 0xFFFE) return fail("OLE2 文件头损坏: 字节序标记无效");
  const std::uint16_t shift = bin::u16(head, 30);
  // The shift gives sectors of 512 or 4,096 bytes; no other size is accepted.
  if (shift != 9 && shift != 12) return fail("OLE2 文件头损坏: 扇区大小无效");
  if (bin::u16(head, 32) != 6) return fail("OLE2 文件头损坏: 小扇区大小无效");

  CompoundFile cf;
  cf.file_ = file;
  cf.sector_size_ = 1u << shift;
  if (file->size < cf.sector_size_) return fail("OLE2 文件过短");
  // Counts the sectors after the header, rounding up so that a cut-short last one counts. A file
  // of 1,300 bytes with 512-byte sectors has 788 bytes left, which makes 2.
  cf.sector_count_ = (file->size - cf.sector_size_ + cf.sector_size_ - 1) / cf.sector_size_;
  // Sector numbers are 32-bit: a larger file cannot be addressed anyway.
  cf.sector_count_ = std::min<std::uint64_t>(cf.sector_count_, kMaxRegular);
  cf.mini_cutoff_ = bin::u32(head, 56);
  const std::uint32_t entries_per_sector = cf.sector_size_ / 4;

  // FAT sector numbers: the header's 109, then the DIFAT chain. The FAT
  // needs no more sectors than it takes to describe the file, whatever the
  // header declares.
  const std::uint64_t fat_needed = (cf.sector_count_ + entries_per_sector - 1) / entries_per_sector;
  // A 512-byte sector holds 128 entries, so 1,000 sectors need 8 FAT sectors. A header declaring
  // more is held to 8; one declaring fewer is followed.
  const std::uint64_t fat_declared = std::min<std::uint64_t>(bin::u32(head, 44), fat_needed);
  std::vector<std::uint32_t> fat_sectors;
  std::vector<bool> used(cf.sector_count_, false);
  // Adds one FAT sector number, or returns false for a free slot or when enough have been taken.
  // That test comes first, so whatever fills the slots after the last needed one can't fail the
  // file.
  auto take = [&](std::uint32_t id) -> Result<bool> {
    if (fat_sectors.size() >= fat_declared || id == kFree) return false;
    if (id >= cf.sector_count_) return fail("FAT 扇区超出文件");
    if (used[id]) return fail("FAT 扇区重复");
    used[id] = true;
    fat_sectors.push_back(id);
    return true;
  };
  for (std::size_t i = 0; i < kHeaderDifat; ++i) {
    auto t = take(bin::u32(head, 76 + 4 * i));
    if (!t) return std::unexpected(t.error());
  }
  {
    std::uint32_t difat = bin::u32(head, 68);
    std::vector<bool> seen(cf.sector_count_, false);
    std::string sec(cf.sector_size_, '\0');
    while (difat != kEndOfChain && difat != kFree && fat_sectors.size() < fat_declared) {
      if (difat >= cf.sector_count_) return fail("DIFAT 扇区超出文件");
      if (seen[difat]) return fail("DIFAT 扇区链成环");
      seen[difat] = true;
      if (!file->read_at((static_cast<std::uint64_t>(difat) + 1) * cf.sector_size_, sec.data(), sec.size())) {
        return fail("读取扇区失败");
      }
      // The last entry of a DIFAT sector is the number of the next one, so 512-byte sectors give
      // 127 FAT numbers each.
      for (std::uint32_t i = 0; i + 1 < entries_per_sector; ++i) {
        auto t = take(bin::u32(sec, 4 * i));
        if (!t) return std::unexpected(t.error());
      }
      difat = bin::u32(sec, cf.sector_size_ - 4);
    }
  }
  if (fat_sectors.empty()) return fail("OLE2 文件缺少 FAT");
  {
    // `read_sectors` needs only `file_` and `sector_size_`, both set by now.
    auto raw = cf.read_sectors(fat_sectors, static_cast<std::uint64_t>(fat_sectors.size()) * cf.sector_size_);
    if (!raw) return std::unexpected(raw.error());
    cf.fat_.resize(raw->size() / 4);
    for (std::size_t i = 0; i < cf.fat_.size(); ++i) cf.fat_[i] = bin::u32(*raw, 4 * i);
  }

  // The directory.
  {
    // No length is taken from the header here; the chain's end mark decides, with the file's
    // sector count as the limit.
    auto dir = cf.chain(cf.fat_, bin::u32(head, 48), cf.sector_count_, cf.sector_count_);
    if (!dir) return failf("目录损坏: {}", dir.error().text);
    auto raw = cf.read_sectors(*dir, static_cast<std::uint64_t>(dir->size()) * cf.sector_size_);
    if (!raw) return std::unexpected(raw.error());
    const bool v3 = shift == 9;
    for (std::size_t at = 0; at + 128 <= raw->size(); at += 128) {
      const std::string_view e(raw->data() + at, 128);
      Entry entry;
      // The length is in bytes and includes the closing zero unit: 12 bytes give 5 characters. The
      // limit of 64 keeps the read inside the name field.
      const std::uint16_t name_bytes = std::min<std::uint16_t>(bin::u16(e, 64), 64);
      entry.name = bin::utf16le(e, 0, name_bytes >= 2 ? name_bytes / 2 - 1 : 0);
      entry.type = static_cast<std::uint8_t>(e[66]);
      entry.left = bin::u32(e, 68);
      entry.right = bin::u32(e, 72);
      entry.child = bin::u32(e, 76);
      entry.start = bin::u32(e, 116);
      // Version 3 files may leave garbage in the size's high half.
      entry.size = v3 ? bin::u32(e, 120) : bin::u64(e, 120);
      // Entries of every type are kept, since `left`, `right` and `child` are positions in this
      // list.
      cf.entries_.push_back(std::move(entry));
    }
  }
  // Later code uses `entries_[0]` as the root without checking again.
  if (cf.entries_.empty() || cf.entries_[0].type != 5) return fail("目录损坏: 缺少根存储");

  // The root's children: its red-black tree walked with a visited bitmap;
  // numbers outside the directory are skipped.
  {
    std::vector<bool> seen(cf.entries_.size(), false);
    // Only `left` and `right` are followed from here, so streams inside a sub-storage are not
    // found by name.
    std::vector<std::uint32_t> stack{cf.entries_[0].child};
    while (!stack.empty()) {
      const std::uint32_t i = stack.back();
      stack.pop_back();
      // Links are pushed unchecked and tested here, where `seen` also ends a loop in a damaged
      // tree.
      if (i == kNoStream || i >= cf.entries_.size() || seen[i]) continue;
      seen[i] = true;
      cf.root_children_.push_back(i);
      stack.push_back(cf.entries_[i].left);
      stack.push_back(cf.entries_[i].right);
    }
  }

  // The mini FAT.
  if (const std::uint32_t first = bin::u32(head, 60); first != kEndOfChain && first != kFree) {
    // A declared count of 0 is raised to 1, since the header does name a first sector.
    const std::uint64_t declared = std::max<std::uint64_t>(bin::u32(head, 64), 1);
    auto mf = cf.chain(cf.fat_, first, cf.sector_count_, std::min<std::uint64_t>(declared, cf.sector_count_));
    if (!mf) return failf("小扇区表损坏: {}", mf.error().text);
    auto raw = cf.read_sectors(*mf, static_cast<std::uint64_t>(mf->size()) * cf.sector_size_);
    if (!raw) return std::unexpected(raw.error());
    cf.mini_fat_.resize(raw->size() / 4);
    for (std::size_t i = 0; i < cf.mini_fat_.size(); ++i) cf.mini_fat_[i] = bin::u32(*raw, 4 * i);
  }
  return cf;
}

// Looks among the root's children only, ignoring ASCII case. The pointer leads into `entries_`, so
// it must not outlive this object.
const CompoundFile::Entry* CompoundFile::find(std::string_view name) const {
  for (const std::uint32_t i : root_children_) {
    if (text::iequals_ascii(entries_[i].name, name)) return &entries_[i];
  }
  return nullptr;
}

bool CompoundFile::has_stream(std::string_view name) const {
  const Entry* e = find(name);
  return e && e->type == 2;
}

// Reads a whole stream into memory. The size is held against `cap` before any sector is read, and
// `mini_cutoff_` decides whether the start number refers to the FAT or the mini FAT.
Result<std::string> CompoundFile::read_stream(std::string_view name, std::uint64_t cap) const {
  const Entry* e = find(name);
  if (!e || e->type != 2) return failf("缺少流 {}", name);
  if (e->size > cap) return failf("流 {} 过大", name);
  if (e->size == 0) return std::string();
  if (e->size >= mini_cutoff_) {
    auto sectors = chain(fat_, e->start, sector_count_, (e->size + sector_size_ - 1) / sector_size_);
    if (!sectors) return failf("流 {} 损坏: {}", name, sectors.error().text);
    return read_sectors(*sectors, e->size);
  }
  // A small stream lives in the mini stream, which the root entry holds.
  const Entry& root = entries_[0];
  // The mini stream is itself an ordinary FAT chain. It is read in full on each call for a small
  // stream.
  auto root_sectors = chain(fat_, root.start, sector_count_, (root.size + sector_size_ - 1) / sector_size_);
  if (!root_sectors) return failf("小扇区流损坏: {}", root_sectors.error().text);
  auto mini = read_sectors(*root_sectors, root.size);
  if (!mini) return std::unexpected(mini.error());
  // Only whole mini sectors count. As `chain` refuses numbers from this bound up, the copy below
  // stays inside `mini`.
  const std::uint64_t mini_count = mini->size() / kMiniSectorSize;
  auto sectors = chain(mini_fat_, e->start, mini_count, (e->size + kMiniSectorSize - 1) / kMiniSectorSize);
  if (!sectors) return failf("流 {} 损坏: {}", name, sectors.error().text);
  std::string out;
  out.reserve(sectors->size() * kMiniSectorSize);
  for (const std::uint32_t s : *sectors) out.append(mini->data() + static_cast<std::size_t>(s) * kMiniSectorSize, kMiniSectorSize);
  // Drops the padding of the last mini sector: a stream of 130 bytes takes 3 of them, 192 bytes,
  // and is cut back to 130.
  out.resize(std::min<std::uint64_t>(out.size(), e->size));
  return out;
}

}  // namespace km::native_doc
