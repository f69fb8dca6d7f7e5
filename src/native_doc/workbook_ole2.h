// Reading streams out of OLE2 compound files: the container of legacy xls
// workbooks, and of Office Open packages that were encrypted. The file is
// read sector by sector; every chain (FAT, DIFAT, mini FAT, directory, each
// stream) is walked with a visited bitmap and checked indices, so a damaged
// or hostile file is refused instead of looping or reading past its end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace km::native_doc {

// Returns whether the file begins with the compound-file signature.
bool is_compound_file(const std::filesystem::path& path);

// For the ZIP-based formats: refuses a compound file, with "工作簿已加密"
// when it is an encrypted Office Open package (one holding "EncryptionInfo").
[[nodiscard]] Result<void> refuse_compound_file(const std::filesystem::path& path);

class CompoundFile {
 public:
  // Opens a compound file: checks its header, loads the FAT (through the
  // DIFAT), the mini FAT and the directory. Fails with "不是 OLE2 复合文档"
  // for another kind of file, or with the damage found.
  [[nodiscard]] static Result<CompoundFile> open(const std::filesystem::path& path);

  // Returns whether the root storage holds a stream of that name (ASCII
  // letters compared without case).
  bool has_stream(std::string_view name) const;

  // Reads a root stream whole; fails when it is missing, longer than `cap`
  // bytes, or its sector chain is damaged.
  [[nodiscard]] Result<std::string> read_stream(std::string_view name, std::uint64_t cap) const;

  struct Entry {
    std::string name;  // UTF-8
    std::uint8_t type = 0;
    std::uint32_t left = 0, right = 0, child = 0, start = 0;
    std::uint64_t size = 0;
  };

 private:
  struct File;
  const Entry* find(std::string_view name) const;
  [[nodiscard]] Result<std::vector<std::uint32_t>> chain(const std::vector<std::uint32_t>& table,
                                                         std::uint32_t start, std::uint64_t limit,
                                                         std::uint64_t max_len) const;
  [[nodiscard]] Result<std::string> read_sectors(const std::vector<std::uint32_t>& sectors,
                                                 std::uint64_t size) const;

  std::shared_ptr<File> file_;
  std::uint32_t sector_size_ = 512;
  std::uint64_t sector_count_ = 0;
  std::uint32_t mini_cutoff_ = 4096;
  std::vector<std::uint32_t> fat_, mini_fat_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> root_children_;
};

}  // namespace km::native_doc
