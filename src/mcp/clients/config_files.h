// Reading and rewriting the AI clients' configuration files without losing
// anything of the user's: every change holds one process-wide lock, copies
// the file to "<name>.bak" first, writes through a temporary file renamed
// into place with the file's own mode, writes a linked file at its target,
// and notices a file another program changed meanwhile (read again once,
// else abort). A file that cannot be understood is never rewritten.
//
//   if (auto ok = mcp::merge_json_entry(cursor_file, mcp::stdio_server_entry(launch)); !ok) show(ok.error().text);
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace km::mcp {

// The largest client file read; larger ones are refused ("文件过大") and
// left alone.
inline constexpr std::size_t kMaxConfigBytes = 64u * 1024u * 1024u;

// The detail of a rewrite refused because the file changed under it twice.
inline constexpr std::string_view kChangedDuringWriteText = "配置文件在写入期间被其他程序修改";

// Returns the file's whole text when it is a regular file of at most
// kMaxConfigBytes holding valid UTF-8; fails with the system's text,
// "不是常规文件", "文件过大" or "文件不是有效的 UTF-8 文本".
[[nodiscard]] Result<std::string> read_config_text(const std::filesystem::path& path);

// Returns `path` with every link of its last component followed (relative
// targets taken from the link's folder), the path itself when it is no link.
std::filesystem::path resolve_final_link(const std::filesystem::path& path);

// Called once per attempt after the new text is written to its temporary
// file and before the file is checked and replaced; tests change the file
// there to play another program writing at the same moment.
using BeforeReplace = std::function<void(int attempt)>;

// --- JSON files -----------------------------------------------------------------
// Sets "mcpServers"."kestrelmound" of the JSON file at `path` to `entry`,
// creating the file (and its folders) when missing; the whole file is
// written back pretty-printed with sorted keys and a final line feed. Fails
// with the install texts ("创建配置目录失败: …", "读取原配置失败: …", "原 JSON
// 配置文件语法有误，已中止写入以免覆盖: …", "原配置文件根节点不是 JSON 对象，已中止写入",
// "原配置中 mcpServers 字段不是对象，已中止写入", "写入配置文件失败: …").
[[nodiscard]] Result<void> merge_json_entry(const std::filesystem::path& path, const Json& entry,
                                            const BeforeReplace& before_replace = {});
// Removes "mcpServers"."kestrelmound" from the JSON file at `path` and writes
// it back in the same form whether or not it held the entry; a missing file
// is no failure. Fails with "读取配置失败: …", "原 JSON 配置解析失败: …" or
// "写入配置失败: …".
[[nodiscard]] Result<void> remove_json_entry(const std::filesystem::path& path,
                                             const BeforeReplace& before_replace = {});

// --- The Codex TOML file --------------------------------------------------------
// The refusal of a Codex file whose kept lines would still define the
// program's table (a header with a comment after it, a dotted key under
// [mcp_servers]); "{}" is that line. The file is left as it is.
inline constexpr std::string_view kCodexLeftoverText =
    "config.toml 中仍有无法自动替换的 kestrelmound 配置，已中止写入以免损坏文件，请手动删除该行后重试: {}";

// Returns the lines of `text` without the program's own table, its
// sub-tables and everything up to the next foreign header, joined by line
// feeds (carriage returns of the line ends dropped). No TOML parsing.
std::string filter_codex_lines(std::string_view text);
// Returns whether one line of the Codex file, trimmed, is exactly the
// program's table header. An unreadable file: false.
bool codex_has_server_table(const std::filesystem::path& path);
// Replaces the program's table in the Codex file at `path` with `table`,
// placed at the end after one empty line; creates the file and its folder
// when missing. Fails with "创建 .codex 目录失败: …", "读取 config.toml 失败: …",
// kCodexLeftoverText or "写入 ~/.codex/config.toml 失败: …".
[[nodiscard]] Result<void> write_codex_table(const std::filesystem::path& path, std::string_view table,
                                             const BeforeReplace& before_replace = {});
// Removes the program's table from the Codex file at `path`; a missing file
// is no failure. Fails with "读取 config.toml 失败: …", kCodexLeftoverText or
// "写入 config.toml 失败: …".
[[nodiscard]] Result<void> remove_codex_table(const std::filesystem::path& path,
                                              const BeforeReplace& before_replace = {});

}  // namespace km::mcp
