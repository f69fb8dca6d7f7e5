// Reads no more of an original than the preview shows: text kinds read their
// first 32 MiB only, a Word file at most one byte past its limit (so a file
// that grew after its size was taken is still refused), and CSV files are
// streamed by the sheet reader.
#include "native_doc/native_original.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "db/folders/case_folders.h"
#include "native_doc/text_decoding.h"
#include "native_doc/workbook.h"
#include "util/crypto.h"
#include "util/files.h"

namespace km::native_doc {

namespace {

// Returns at most `max_bytes` from the start of the file, or the system's
// error text. `expected_size` (the size the metadata gave) sizes the buffer
// once; a file that has grown since is still read to the bound.
Result<std::string> read_prefix(const std::filesystem::path& path, std::size_t max_bytes,
                                std::uint64_t expected_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(files::errno_text(errno));
  std::string out;
  // One byte past the expected end, so the end is seen without growing.
  std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, expected_size + 1));
  std::size_t used = 0;
  out.resize(std::max<std::size_t>(capacity, 1));
  while (used < max_bytes) {
    if (used == out.size()) out.resize(std::min(max_bytes, std::max<std::size_t>(out.size() * 2, 1 << 20)));
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(files::errno_text(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

// Collects the pretty text and stops the writer once it passes its bound.
struct PrettyTooLarge {};
class BoundedOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  BoundedOutput(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}
  void write_character(char c) override {
    if (out_.size() >= limit_) throw PrettyTooLarge{};
    out_.push_back(c);
  }
  void write_characters(const char* s, std::size_t length) override {
    if (length > limit_ - out_.size()) throw PrettyTooLarge{};
    out_.append(s, length);
  }

 private:
  std::string& out_;
  std::size_t limit_;
};

// Returns about how many values the JSON text holds: the separators and
// openers outside strings (at least one per value but the first of each
// container). Malformed text is counted too; the parser refuses it later.
std::size_t json_value_estimate(std::string_view text) {
  bool in_string = false;
  bool escaped = false;
  std::size_t n = 0;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case ',': case ':': case '[': case '{': ++n; break;
      default: break;
    }
  }
  return n;
}

Result<NativeDocPayload> text_payload(const std::filesystem::path& path, std::uint64_t size, std::string_view kind,
                                      std::string_view read_failure, bool is_json) {
  // One byte past the limit tells whether the file goes on after it.
  auto bytes = read_prefix(path, kMaxNativeTextBytes + 1, size);
  if (!bytes) return failf("{}: {}", read_failure, bytes.error().text);
  const bool cut = bytes->size() > kMaxNativeTextBytes;
  if (cut) bytes->resize(kMaxNativeTextBytes);
  DecodedText decoded = cut ? decode_native_text_start(*bytes) : decode_native_text(*bytes);
  bytes->clear();
  bytes->shrink_to_fit();
  NativeDocPayload p;
  p.kind = kind;
  p.text_content = is_json ? rewrite_json_text(std::move(decoded.text)) : std::move(decoded.text);
  p.line_count = count_lines(*p.text_content);
  p.encoding_label = std::move(decoded.encoding_label);
  return p;
}

Result<NativeDocPayload> docx_payload(const std::filesystem::path& path, std::uint64_t size) {
  auto too_large = [](std::uint64_t n) {
    return failf("Word 原件体积过大 ({:.1f} MB)", static_cast<double>(n) / 1048576.0);
  };
  if (size > kMaxDocxBytes) return too_large(size);
  auto bytes = read_prefix(path, kMaxDocxBytes + 1, size);
  if (!bytes) return failf("读取 Word 原件失败: {}", bytes.error().text);
  if (bytes->size() > kMaxDocxBytes) {
    std::error_code ec;
    const auto now = std::filesystem::file_size(path, ec);
    return too_large(ec ? bytes->size() : std::max<std::uint64_t>(now, bytes->size()));
  }
  NativeDocPayload p;
  p.kind = "docx";
  p.encoding_label = "OOXML";
  p.docx_base64 = crypto::base64_encode(*bytes);
  return p;
}

}  // namespace

std::string rewrite_json_text(std::string text) {
  if (json_value_estimate(text) > kMaxPrettyJsonValues) return text;
  auto parsed = parse_json(text);  // refuses nesting past kMaxJsonDepth before building anything
  if (!parsed) return text;
  std::string pretty;
  try {
    nlohmann::detail::serializer<Json> writer(std::make_shared<BoundedOutput>(pretty, kMaxPrettyJsonBytes), ' ',
                                              Json::error_handler_t::replace);
    writer.dump(*parsed, true, false, 2);
  } catch (...) {
    return text;  // too large, or the writer failed: the text stays as it is
  }
  return pretty;
}

OrderedJson write_native_sheets_field(const std::optional<std::vector<NativeSheetData>>& sheets) {
  return write_native_sheets_field(std::optional<std::vector<NativeSheetData>>(sheets));
}

OrderedJson write_native_sheets_field(std::optional<std::vector<NativeSheetData>>&& sheets) {
  if (!sheets) return nullptr;
  OrderedJson a = OrderedJson::array();
  for (auto& s : *sheets) a.push_back(write_native_sheet(std::move(s)));
  return a;
}

OrderedJson write_native_line_count_field(const std::optional<std::uint64_t>& line_count) {
  if (!line_count) return nullptr;
  return *line_count;
}

OrderedJson to_json(const NativeDocPayload& p) { return to_json(NativeDocPayload(p)); }

OrderedJson to_json(NativeDocPayload&& p) {
  auto opt = [](std::optional<std::string>& v) { return v ? OrderedJson(std::move(*v)) : OrderedJson(nullptr); };
  OrderedJson j = OrderedJson::object();
  // The members live in a vector whose growth copies them (its key is const,
  // so an element cannot move): room for all nine first, or the Base64 text
  // would be copied by the members added after it.
  j.get_ref<OrderedJson::object_t&>().reserve(9);
  j["kind"] = std::move(p.kind);
  j["file_name"] = std::move(p.file_name);
  j["ext"] = std::move(p.ext);
  j["file_size"] = p.file_size;
  j["encoding_label"] = opt(p.encoding_label);
  j["docx_base64"] = opt(p.docx_base64);
  j["text_content"] = opt(p.text_content);
  j["line_count"] = write_native_line_count_field(p.line_count);
  j["sheets"] = write_native_sheets_field(std::move(p.sheets));
  return j;
}

Result<NativeDocPayload> load_native_file(const std::filesystem::path& path, std::string file_name,
                                          std::string ext) {
  struct ::stat meta {};
  if (::stat(path.c_str(), &meta) != 0) return failf("无法读取原件文件信息: {}", files::errno_text(errno));
  const auto size = static_cast<std::uint64_t>(meta.st_size);

  Result<NativeDocPayload> p = fail("");
  if (ext == "md" || ext == "markdown") {
    p = text_payload(path, size, "markdown", "读取 Markdown 原件失败", false);
  } else if (ext == "txt" || ext == "log" || ext == "json") {
    p = text_payload(path, size, "text", "读取文本原件失败", ext == "json");
  } else if (ext == "csv" || ext == "tsv") {
    auto csv = read_native_csv(path, ext);
    if (!csv) return std::unexpected(csv.error());
    p = NativeDocPayload{.kind = "spreadsheet"};
    p->encoding_label = std::move(csv->encoding_label);
    p->sheets = std::vector<NativeSheetData>{};
    p->sheets->push_back(std::move(csv->sheet));
  } else if (ext == "xls" || ext == "ods" || ext == "xlsx" || ext == "xlsm" || ext == "xlsb") {
    auto sheets = read_native_spreadsheet(path);
    if (!sheets) return std::unexpected(sheets.error());
    p = NativeDocPayload{.kind = "spreadsheet"};
    p->encoding_label = "Excel Workbook";
    p->sheets = std::move(*sheets);
  } else if (ext == "docx") {
    p = docx_payload(path, size);
  } else {
    return failf("该格式 (.{}) 不属于原生直读电子文档", ext);
  }
  if (!p) return p;
  p->file_name = std::move(file_name);
  p->ext = std::move(ext);
  p->file_size = size;
  return p;
}

Result<NativeDocPayload> load_native_original(const std::filesystem::path& db_path,
                                              const std::filesystem::path& vault_root, std::string_view case_id,
                                              std::string_view doc_id) {
  auto original = db::resolve_document_original(db_path, vault_root, case_id, doc_id);
  if (!original) return std::unexpected(original.error());
  return load_native_file(original->path, std::move(original->file_name), std::move(original->ext));
}

}  // namespace km::native_doc
