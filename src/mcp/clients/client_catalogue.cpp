// The catalogue's fixed table, its snippets and flags, and the install,
// removal, install-all and start-up repair bodies over the config files.
#include "mcp/clients/client_catalogue.h"

#include <fmt/format.h>

#include "mcp/clients/config_files.h"

namespace km::mcp {

namespace fs = std::filesystem;

namespace {

// The snippet kinds of the catalogue.
enum class Snippet { kStandard, kTyped, kGeneric, kKimi, kCodex };
// Which command-line install line an entry offers.
enum class CliLine { kNone, kClaude, kCodex };

// One row of the fixed catalogue; the texts are shown as they are.
struct CatalogueRow {
  // The key that the path, detection and install functions below compare with; an id that none of
  // them handles gets no config path and false flags.
  std::string_view id;
  std::string_view name;
  std::string_view subtitle;
  std::string_view format;
  Snippet snippet;
  // Read by install_all_detected_clients as a filter. install_mcp_client_config does not look at
  // it and refuses a client only when it finds no target file for the id.
  bool can_auto_install;
  CliLine cli;
  std::vector<std::string_view> steps;
};

// The table is built on the first call and shared afterwards. Its order is the order of the
// clients in the catalogue and therefore also of the names that install_all_detected_clients
// reports. The string views point at literals, so they stay valid for the whole run.
const std::vector<CatalogueRow>& catalogue_rows() {
  static const std::vector<CatalogueRow> rows{
      {"workbuddy", "WorkBuddy", "腾讯 WorkBuddy 桌面智能体工作台", "json", Snippet::kStandard, true, CliLine::kNone,
       {"点击「一键连接」自动写入 WorkBuddy 全局 MCP 配置（~/.workbuddy/.mcp.json）。",
        "重启或新开 WorkBuddy 会话后，直接说出案件名称即可查阅对应案卷。"}},
      {"claude_desktop", "Claude Desktop", "Anthropic 桌面端原生 stdio MCP", "json", Snippet::kStandard, true,
       CliLine::kNone,
       {"点击「一键合并写入配置」或复制下方 JSON 合并到 claude_desktop_config.json 的 mcpServers 中。",
        "完全退出并重启 Claude Desktop（⌘Q 后重新打开），输入框下方出现工具图标即连接成功。",
        "提示：在对话框直接问「调用 kestrelmound 列出我当前授权的案件并核查银行流水」。"}},
      {"claude_code", "Claude Code", "Anthropic Claude Code", "json", Snippet::kStandard, true, CliLine::kClaude,
       {"点击「一键连接」自动完成接入。", "重新打开对话窗口即可直接查阅已授权的案件。"}},
      {"cursor", "Cursor", "Cursor AI 桌面版", "json", Snippet::kStandard, true, CliLine::kNone,
       {"点击「一键连接」自动写入配置。", "重新打开 Cursor 对话即可直接提问案件内容。"}},
      {"codex", "Codex / ChatGPT", "ChatGPT 桌面版 & OpenAI Codex", "toml", Snippet::kCodex, true, CliLine::kCodex,
       {"点击「一键连接」自动写入只读免审批配置（~/.codex/config.toml）。",
        "完全退出并重开 ChatGPT / Codex 即可无卡顿直接调阅已授权案件。"}},
      {"gemini_cli", "Gemini / Antigravity", "Google Gemini 桌面版、Antigravity 与 Gemini CLI", "json",
       Snippet::kStandard, true, CliLine::kNone,
       {"点击「一键连接」同时自动写入 ~/.gemini/config/mcp_config.json 与 ~/.gemini/settings.json。",
        "退出并重开 Gemini 或 Antigravity 后即可自动发现全部只读证据工具。"}},
      {"windsurf", "Windsurf", "Windsurf 桌面端", "json", Snippet::kStandard, true, CliLine::kNone,
       {"点击「一键连接」自动完成配置。", "刷新对话面板即可直接查阅已授权案件。"}},
      {"kimi_work", "Kimi 工作台", "Kimi Work 桌面端 & Kimi Code", "json", Snippet::kKimi, true, CliLine::kNone,
       {"点击「一键连接」同步写入 Kimi Work 桌面内核（kimi-desktop/daimon）与 Kimi Code 配置，并自动关闭工具延迟隐藏。",
        "Kimi Work 支持实时热加载，写入后直接在 Kimi 新开一个任务即可查阅已授权案件。"}},
      {"deepseek_harness", "DeepSeek Harness", "DeepSeek Agent Harness / CLI stdio MCP", "json", Snippet::kTyped,
       false, CliLine::kNone,
       {"在 DeepSeek Harness 的 MCP 配置文件中粘贴下方 mcpServers 片段，或直接启用上方「HTTP/局域网 MCP 服务」填入一条 URL。",
        "若使用图形表单添加，请依次复制底部「通用 stdio 拆分参数」中的 Command 与 Arguments。"}},
      {"generic_mcp", "Cherry Studio / Dify / 通用", "Cherry Studio、Dify、n8n 或其他兼容 MCP 客户端", "json",
       Snippet::kGeneric, false, CliLine::kNone,
       {"推荐：直接开启上方「网址模式（HTTP / SSE）」，只需粘贴一条 URL + Bearer Token 即可免路径接入。",
        "如需本机 stdio 接入，可在客户端「MCP 设置 → JSON 导入」粘贴下方配置。"}},
  };
  return rows;
}

// Both variables make a Python server use UTF-8 whatever the machine's locale, so Chinese text
// passes through stdio undamaged. The values are strings because environment variables are text.
Json python_env() { return Json{{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}}; }

// Returns {"mcpServers": {"kestrelmound": entry}} pretty-printed without a
// final line feed.
std::string json_snippet(const Json& entry) {
  Json doc = Json::object();
  // Indexing creates the inner "mcpServers" object on the way, so the entry ends up two levels
  // deep.
  doc["mcpServers"][std::string(kServerKey)] = entry;
  return dump_pretty(doc);
}

struct Snippets {
  std::string standard, typed, generic, kimi, codex;

  // Returns a reference into this object, so the Snippets must outlive its use;
  // build_client_configs copies the text into each entry.
  const std::string& of(Snippet kind) const {
    switch (kind) {
      case Snippet::kStandard: return standard;
      case Snippet::kTyped: return typed;
      case Snippet::kGeneric: return generic;
      case Snippet::kKimi: return kimi;
      case Snippet::kCodex: return codex;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind lacks its case.
    return standard;
  }
};

// Builds the five texts once per catalogue, and each row then picks one by its kind. The standard,
// Kimi and Codex texts come from the same functions that install_mcp_client_config writes with, so
// a hand-pasted snippet and an automatic install carry the same entry. The typed and generic
// shapes exist only here, for the clients that are set up by hand.
Snippets build_snippets(const McpServerLaunch& launch) {
  Snippets s;
  s.standard = json_snippet(stdio_server_entry(launch));
  Json typed = Json::object();
  typed["args"] = launch.args;
  typed["command"] = launch.command;
  typed["cwd"] = launch.cwd;
  typed["env"] = python_env();
  typed["type"] = "stdio";
  s.typed = json_snippet(typed);
  // Unlike the typed entry, this one names no working directory and no transport type but states
  // that the server is enabled.
  Json generic = Json::object();
  generic["args"] = launch.args;
  generic["command"] = launch.command;
  generic["disabled"] = false;
  generic["env"] = python_env();
  s.generic = json_snippet(generic);
  s.kimi = json_snippet(kimi_stdio_server_entry(launch));
  s.codex = codex_toml_table(launch);
  return s;
}

bool any_exists(std::initializer_list<fs::path> paths) {
  for (const auto& p : paths) {
    if (path_exists(p)) return true;
  }
  return false;
}

// Chooses the one path shown for a client. Clients with several files have their own display rule
// and must be handled first, because single_file_client_target does not know their ids.
// "deepseek_harness" and "generic_mcp" match nothing and get no path.
std::optional<fs::path> config_path_of(const ClientEnvironment& env, std::string_view id) {
  if (id == "workbuddy") return workbuddy_display_config_path(env);
  if (id == "gemini_cli") return gemini_mcp_config_path(env);
  if (id == "kimi_work") return kimi_display_config_path(env);
  if (auto target = single_file_client_target(env, id)) return target->path;
  return std::nullopt;
}

// Looks for traces of the client on disk, without reading any config file, so a client counts as
// detected before it has an MCP configuration. Whether our entry is in it is a separate question,
// answered by installed().
bool detected(const ClientEnvironment& env, std::string_view id) {
  const fs::path& h = env.home;
  if (id == "workbuddy") {
    if (any_exists({h / ".workbuddy", h / ".codebuddy"})) return true;
    for (const auto& p : workbuddy_candidate_paths(env)) {
      if (path_or_parent_exists(p)) return true;
    }
    return false;
  }
  // The general rule at the end would also accept the parent of ~/.claude.json, which is the home
  // folder itself, and would report Claude Code on almost every machine. Only the file or
  // ~/.claude counts here.
  if (id == "claude_code") return any_exists({claude_code_config_path(env), h / ".claude"});
  if (id == "gemini_cli") return path_exists(h / ".gemini");
  if (id == "kimi_work") {
    if (any_exists({h / ".kimi-code", h / ".kimi"})) return true;
    // The desktop's folder, under the application-data folder or an earlier one.
    for (const auto& p : kimi_known_config_paths(env)) {
      // Climbs from the config file towards the root until it meets the "kimi-desktop" folder, six
      // levels above mcp.json. Paths without such a folder, like ~/.kimi/mcp.json, climb to the
      // end and add nothing. The two conditions stop at the root, which is its own parent, and at
      // the empty path that ends a relative one.
      for (fs::path d = p; !d.empty() && d != d.parent_path(); d = d.parent_path()) {
        if (d.filename() == "kimi-desktop") {
          if (path_exists(d)) return true;
          break;
        }
      }
    }
    return false;
  }
  if (auto target = single_file_client_target(env, id)) return path_or_parent_exists(target->path);
  return false;
}

// Tells whether the server entry is in place, by a rule that differs per client: one file is
// enough for WorkBuddy, Gemini needs all of its files, and Kimi's entries must also be current.
bool installed(const ClientEnvironment& env, std::string_view id) {
  if (id == "workbuddy") {
    for (const auto& p : workbuddy_candidate_paths(env)) {
      if (config_has_server_entry(p)) return true;
    }
    return false;
  }
  if (id == "gemini_cli") {
    for (const auto& p : gemini_config_paths(env)) {
      // One missing entry makes the flag false: with the entry in mcp_config.json but not in
      // settings.json, Gemini counts as not installed.
      if (!config_has_server_entry(p)) return false;
    }
    return true;
  }
  if (id == "kimi_work") return kimi_entries_current(env);
  if (auto target = single_file_client_target(env, id)) {
    // The Codex file is TOML and needs its own test; the JSON reader would fail to parse it and
    // report no entry.
    return target->format == ConfigFormat::kToml ? codex_has_server_table(target->path)
                                                 : config_has_server_entry(target->path);
  }
  return false;
}

// Runs `step` over `paths` in order and stops at the first failure.
Result<void> merge_into_each(const std::vector<fs::path>& paths, const Json& entry) {
  // Nothing is rolled back. If the second of three files fails, the first keeps its new entry, the
  // third is not touched and the caller gets the second file's error.
  for (const auto& p : paths) {
    if (auto merged = merge_json_entry(p, entry); !merged) return merged;
  }
  return {};
}

// Removes the entry from each existing file of `paths`, ignoring failures.
void remove_from_each(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    if (path_exists(p)) (void)remove_json_entry(p);
  }
}

}  // namespace

// Copies the launch, then turns each table row into a client entry. The flags are read from disk
// during this call, so they are a snapshot and go stale after an install or removal until the
// catalogue is built again.
McpClientConfigs build_client_configs(const McpServerLaunch& launch, const ClientEnvironment& env) {
  McpClientConfigs out;
  out.server_key = std::string(kServerKey);
  out.command = launch.command;
  out.args = launch.args;
  out.cwd = launch.cwd;
  out.db_path = launch.db_path;
  out.cli_command_line = cli_command_line(launch);
  const Snippets snippets = build_snippets(launch);
  for (const auto& row : catalogue_rows()) {
    McpClientEntry e;
    e.id = std::string(row.id);
    e.name = std::string(row.name);
    e.subtitle = std::string(row.subtitle);
    e.format = std::string(row.format);
    // Stays empty for clients without a known file. The path is converted for display and is not
    // meant for opening the file.
    if (auto p = config_path_of(env, row.id)) e.config_path = display_path(*p);
    e.config_snippet = snippets.of(row.snippet);
    for (const auto step : row.steps) e.steps.emplace_back(step);
    e.can_auto_install = row.can_auto_install;
    e.detected = detected(env, row.id);
    e.installed = installed(env, row.id);
    if (row.cli == CliLine::kClaude) e.cli_install_cmd = claude_install_line(launch);
    if (row.cli == CliLine::kCodex) e.cli_install_cmd = codex_install_line(launch);
    out.clients.push_back(std::move(e));
  }
  return out;
}

OrderedJson write_client_configs(const McpClientConfigs& configs) { return args::write_record(configs); }

Result<std::string> install_mcp_client_config(const McpServerLaunch& launch, const ClientEnvironment& env,
                                              std::string_view id) {
  // The three clients with several files come before the single-file lookup, which has no target
  // for their ids and would lead to the copy-by-hand refusal.
  if (id == "gemini_cli") {
    if (auto ok = merge_into_each(gemini_config_paths(env), stdio_server_entry(launch)); !ok) {
      return std::unexpected(ok.error());
    }
    return std::string(
        "✓ 已成功连接到 Gemini / Antigravity / Gemini CLI（已同步写入 ~/.gemini/config/mcp_config.json 与 "
        "settings.json）！请完全退出并重新打开一次 Gemini 或 Antigravity 即可直接调阅案件。");
  }
  if (id == "workbuddy") {
    // Writes only to the install targets, a narrower list than the candidates that removal goes
    // through, so no CodeBuddy file is created where ~/.codebuddy is absent.
    if (auto ok = merge_into_each(workbuddy_install_targets(env), stdio_server_entry(launch)); !ok) {
      return std::unexpected(ok.error());
    }
    return std::string(
        "✓ 已成功连接到 WorkBuddy！请重启或新开 WorkBuddy 对话窗口，直接说出案件名称即可查阅您勾选的案件。");
  }
  if (id == "kimi_work") {
    if (auto ok = merge_into_each(kimi_install_targets(env), kimi_stdio_server_entry(launch)); !ok) {
      return std::unexpected(ok.error());
    }
    return std::string(
        "✓ 已成功连接到 Kimi Work 桌面端与 Kimi Code（支持实时热加载，已关闭工具延迟隐藏）！现在直接在 Kimi Work "
        "新开一个任务即可查阅您勾选的案件。");
  }
  const auto target = single_file_client_target(env, id);
  // Reached by the clients set up by hand and by unknown ids; the text tells the user to paste the
  // JSON snippet instead.
  if (!target) return fail("该客户端请直接复制上方 JSON 配置粘贴到其 MCP 设置中");
  const auto written = target->format == ConfigFormat::kToml ? write_codex_table(target->path, codex_toml_table(launch))
                                                             : merge_json_entry(target->path, stdio_server_entry(launch));
  if (!written) return std::unexpected(written.error());
  // An entry an earlier build left elsewhere is brought up to date, so no
  // file names an old program; none is added where there was none.
  for (const auto& earlier : target->earlier_paths) {
    // The result is dropped because the client's current file has already been written, and that
    // file decides the answer.
    if (config_has_server_entry(earlier)) (void)merge_json_entry(earlier, stdio_server_entry(launch));
  }
  return fmt::format("✓ 已成功连接到 {0}！请退出并重新打开一次 {0}，即可直接在对话里查阅您勾选的案件。",
                     target->display_name);
}

// Removal searches wider lists than installation for WorkBuddy and Kimi, so it also finds entries
// in places that are no longer install targets, for example because a folder that marked them is
// gone.
Result<std::string> uninstall_mcp_client_config(const ClientEnvironment& env, std::string_view id) {
  if (id == "gemini_cli") {
    remove_from_each(gemini_config_paths(env));
    return std::string("已从 Gemini / Antigravity 配置中移除 kestrelmound 并清理后台守护（原文件已备份 .bak）");
  }
  if (id == "workbuddy") {
    remove_from_each(workbuddy_candidate_paths(env));
    return std::string("已从 WorkBuddy 配置中移除 kestrelmound（原文件已备份 .bak）");
  }
  if (id == "kimi_work") {
    remove_from_each(kimi_known_config_paths(env));
    return std::string("已从 Kimi Work / Kimi Code 配置中移除 kestrelmound（原文件已备份 .bak）");
  }
  const auto target = single_file_client_target(env, id);
  if (!target) return fail("该客户端不支持自动卸载，请在其设置中手动移除");
  // The current file decides success; if it fails, the function returns before the earlier files
  // are touched.
  const auto removed = target->format == ConfigFormat::kToml ? remove_codex_table(target->path)
                                                             : remove_json_entry(target->path);
  if (!removed) return std::unexpected(removed.error());
  for (const auto& earlier : target->earlier_paths) {
    if (config_has_server_entry(earlier)) (void)remove_json_entry(earlier);
  }
  return fmt::format("已从 {} 配置中移除 kestrelmound（原文件已备份 .bak）", target->display_name);
}

InstallAllResult install_all_detected_clients(const McpServerLaunch& launch, const ClientEnvironment& env) {
  InstallAllResult out;
  // The loop binds to a data member of the temporary, which keeps the whole catalogue alive until
  // the loop ends. All detection is finished before the first install, so folders created by one
  // install cannot make a later client count as detected.
  for (const auto& client : build_client_configs(launch, env).clients) {
    if (!client.can_auto_install || !client.detected) continue;
    auto done = install_mcp_client_config(launch, env, client.id);
    if (done) {
      out.installed.push_back(client.name);
    } else {
      // Pairs the catalogue name with the error, and the loop goes on to the next client.
      out.failed.push_back(client.name + ": " + done.error().text);
    }
  }
  return out;
}

OrderedJson write_install_all(const InstallAllResult& result) {
  OrderedJson out = OrderedJson::object();
  // Counts successes only: three installed and one failed give 3. The assignments stand in key
  // order because OrderedJson keeps the order of insertion.
  out["count"] = result.installed.size();
  out["failed"] = result.failed;
  out["installed"] = result.installed;
  return out;
}

void refresh_kimi_client_configs(const ClientEnvironment& env, const std::function<McpServerLaunch()>& launch) {
  bool ever_installed = false;
  // Searches every known Kimi file, not just the install targets, so an entry left in an earlier
  // location also shows that Kimi was once connected.
  for (const auto& p : kimi_known_config_paths(env)) {
    if (config_has_server_entry(p)) {
      ever_installed = true;
      break;
    }
  }
  // Two reasons to do nothing: Kimi was never connected, so no entry may be added unasked, or its
  // entries are already current. Returning here also avoids asking for the launch.
  if (!ever_installed || kimi_entries_current(env)) return;
  (void)install_mcp_client_config(launch(), env, "kimi_work");
}

}  // namespace km::mcp

namespace km::args {

using km::mcp::McpClientConfigs;
using km::mcp::McpClientEntry;

// Binds each record key to its member; the spec is built once and then shared. A new member of
// McpClientEntry needs its own line here to become part of the record.
const RecordSpec<McpClientEntry>& RecordTraits<McpClientEntry>::spec() {
  using R = McpClientEntry;
  static const RecordSpec<R> s("McpClientEntry", {
      field("id", &R::id),
      field("name", &R::name),
      field("subtitle", &R::subtitle),
      field("format", &R::format),
      field("config_path", &R::config_path),
      field("config_snippet", &R::config_snippet),
      field("steps", &R::steps),
      field("can_auto_install", &R::can_auto_install),
      field("detected", &R::detected),
      field("installed", &R::installed),
      field("cli_install_cmd", &R::cli_install_cmd),
  });
  return s;
}

// Same scheme for the outer record; the items of "clients" are described by the McpClientEntry
// spec above.
const RecordSpec<McpClientConfigs>& RecordTraits<McpClientConfigs>::spec() {
  using R = McpClientConfigs;
  static const RecordSpec<R> s("McpClientConfigs", {
      field("server_key", &R::server_key),
      field("command", &R::command),
      field("args", &R::args),
      field("cwd", &R::cwd),
      field("db_path", &R::db_path),
      field("cli_command_line", &R::cli_command_line),
      field("clients", &R::clients),
  });
  return s;
}

}  // namespace km::args
