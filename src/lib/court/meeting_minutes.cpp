// The minutes document's texts and the run of the Word script.
#include "lib/court/meeting_minutes.h"

#include <system_error>

#include "lib/cases/case_hotwords.h"
#include "platform/process.h"
#include "util/text.h"

namespace km::lib {

namespace fs = std::filesystem;

std::string minutes_lawyer_name(const state::LawyerProfile& card) {
  // With the title "律师", the name "王律师" comes back unchanged, while "王" becomes "王 律师".
  const std::string name = text::trim_copy(card.lawyer_name);
  if (name.empty()) return "";
  const std::string title = text::trim_copy(card.lawyer_title);
  if (title.empty() || text::contains(name, title)) return name;
  return name + " " + title;
}

std::string minutes_location(const state::LawyerProfile& card) {
  const std::string address = text::trim_copy(card.law_firm_address);
  if (!address.empty()) return address;
  const std::string firm = text::trim_copy(card.law_firm_cn);
  return firm.empty() ? "" : firm + "会谈室";
}

fs::path minutes_script_path(const fs::path& vault_root) {
  return vault_root / kHotwordScriptFolder / kHotwordScriptName;
}

namespace {

// A script killed mid-write leaves its hidden temporary ".<name>.<hex>.part"
// beside the document; only those of this document's name go.
void remove_script_leftovers(const fs::path& docx_path) {
  const std::string prefix = "." + docx_path.filename().string() + ".";
  std::error_code ec;
  // Opening and advancing the iterator share `ec`, so a folder that is missing or can't be read
  // ends the loop quietly instead of throwing.
  for (fs::directory_iterator it(docx_path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The 5 is the length of ".part": something must stand between prefix and ending. For "a.docx"
    // the prefix is 8 bytes, so ".a.docx.part" (12, not above 13) is kept and ".a.docx.1f.part"
    // (15) goes on.
    if (!name.starts_with(prefix) || !name.ends_with(".part") || name.size() <= prefix.size() + 5) continue;
    std::error_code type_ec;
    // `is_regular_file` follows links, so a link to a regular file needs the second test to be
    // skipped.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::error_code gone;
    // The error is dropped: cleanup is best effort, and the caller still reports the timeout.
    fs::remove(it->path(), gone);
  }
}

}  // namespace

Result<void> write_minutes_docx(const MinutesScript& script, const MeetingMinutesDocument& document,
                                const fs::path& docx_path) {
  const fs::path path = minutes_script_path(script.vault_root);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return failf("未找到本地 Word 笔录排版引擎: {}", path.string());

  std::string input;
  // Serialising comes before the process is set up, so an exception here becomes a failed Result
  // with no script started.
  try {
    input = dump_compact(args::write_record(document));
  } catch (const std::exception& e) {
    return failf("序列化会谈笔录数据失败: {}", e.what());
  }

  // The script's own environment: PYTHONUTF8 alone (build_sidecar_command
  // would add PYTHONIOENCODING too), the vault as working folder.
  platform::Command cmd;
  cmd.program = script.python_path;
  cmd.args = {path.string(), kMinutesScriptFlag, "--output", docx_path.string()};
  cmd.working_dir = script.vault_root;
  cmd.set_env(platform::kPythonUtf8Var, "1");
  auto ran = platform::run_steps(std::move(cmd), {.stdin_document = std::move(input), .timeout = script.timeout});
  if (!ran) {
    if (ran.error().step == platform::RunStep::kStart) {
      return failf("启动 Word 会谈笔录生成进程失败: {}", ran.error().text);
    }
    return failf("等待 Word 会谈笔录生成失败: {}", ran.error().text);
  }
  // A run that hit the limit still comes back as a value, so it is tested before the exit status.
  if (ran->timed_out) {
    remove_script_leftovers(docx_path);
    return fail("等待 Word 会谈笔录生成失败: 超时");
  }
  // Checked ahead of the exit status: a script that closed its input early has not read the whole
  // document, even if it exits 0.
  if (ran->stdin_incomplete) return fail("传递会谈笔录内容失败: 子进程已关闭标准输入");
  if (!ran->status.success() || !fs::is_regular_file(docx_path, ec)) {
    // stderr can hold arbitrary bytes, so it is made valid UTF-8 before it enters the message.
    return failf("生成 Word《会谈笔录》失败: {}", text::trim(text::to_valid_utf8(ran->stderr_text)));
  }
  return {};
}

}  // namespace km::lib
