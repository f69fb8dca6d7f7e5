// The group operations. Rename and delete change `case_groups` and `cases`
// in one transaction; set and create write one row each.
#include "db/cases/case_groups.h"

#include <set>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "util/text.h"

namespace km::db {

namespace {

// Assigns cases to named groups and edits the list of groups, trimming names before they are
// compared or written. A name is known through its row in `case_groups` or through the text a case
// carries, and list_case_groups brings the two together. That function may insert rows, so it
// writes as well as reads. Create, rename and delete return its result from the connection they
// opened, after any transaction of theirs has committed.
constexpr const char* kNameBlank = "分组名称不能为空";
constexpr const char* kNameTooLong = "分组名称请控制在 48 个字符以内";
// A name that already has a row counts as success with nothing written, so callers need no
// existence check first.
constexpr const char* kInsertGroup = "INSERT OR IGNORE INTO case_groups (name, sort_order) VALUES (?1, ?2)";

// Counts characters, not bytes: 48 Chinese characters pass although they take 144 bytes in UTF-8.
bool too_long(std::string_view name) { return text::scalar_count(name) > kMaxGroupNameChars; }

// The position after the last group; 0 when it cannot be read.
std::int64_t next_sort_order(Connection& conn) {
  // MAX over an empty table is NULL, so COALESCE gives -1 and the first group gets 0; with a
  // highest position of 4 the result is 5.
  auto st = conn.prepare("SELECT COALESCE(MAX(sort_order), -1) + 1 FROM case_groups");
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  return st->int64_or(0, 0);
}

// Steps a list statement, handing each readable first column to `take`;
// stops quietly at the first stepping failure.
template <typename F>
void each_name(Connection& conn, const char* sql, F take) {
  auto st = conn.prepare(sql);
  if (!st) return;
  while (true) {
    auto row = st->step();
    if (!row || !*row) return;
    auto name = st->text(0);
    // An unreadable name is skipped and the loop goes on, while a failed step ends it.
    if (!name) continue;
    take(*name);
  }
}

}  // namespace

Result<CaseSummary> set_case_group(const std::filesystem::path& db_path, std::string_view case_id,
                                   const std::optional<std::string>& group_name) {
  // Absent and blank both become the empty string, which is what the case row then stores for "no
  // group".
  const std::string group = group_name ? text::trim_copy(*group_name) : std::string();
  if (too_long(group)) return fail(kNameTooLong);
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  if (!group.empty()) {
    // A group that exists keeps its position; a failure here only costs the order.
    (void)conn->execute(kInsertGroup, group, next_sort_order(*conn));
  }
  auto changed = conn->execute("UPDATE cases SET group_name = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                               group, case_id);
  if (!changed) return failf("设置案件分组失败: {}", changed.error().text);
  // SQLite counts matched rows even when the value stays the same, so zero means that no case has
  // this id.
  if (*changed == 0) return failf("案件不存在: {}", case_id);
  return read_case_summary(*conn, case_id);
}

std::vector<std::string> list_case_groups(Connection& conn) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  each_name(conn,
            "SELECT name FROM case_groups WHERE TRIM(name) != '' ORDER BY sort_order ASC, created_at ASC, name ASC",
            [&](const std::string& raw) {
              std::string name = text::trim_copy(raw);
              // Two stored names that differ only in outer whitespace show once, at the position
              // of the first.
              if (name.empty() || seen.contains(name)) return;
              seen.insert(name);
              // The move comes last because it empties `name`, which `seen` has to copy first.
              out.push_back(std::move(name));
            });
  // Names only cases carry join the table at the end, in the order found.
  std::vector<std::string> adopted;
  each_name(conn,
            "SELECT DISTINCT TRIM(group_name) FROM cases WHERE group_name IS NOT NULL AND TRIM(group_name) != '' "
            "ORDER BY group_name ASC",
            [&](const std::string& raw) {
              std::string name = text::trim_copy(raw);
              if (name.empty() || seen.contains(name)) return;
              // Recording the name here also stops a second spelling from the same query being
              // adopted twice.
              seen.insert(name);
              adopted.push_back(std::move(name));
            });
  // Written after the SELECT is done, so the inserts never run under an open
  // read of the same table.
  for (std::string& name : adopted) {
    (void)conn.execute(kInsertGroup, name, static_cast<std::int64_t>(out.size()));
    // Growing `out` moves the next position on: with three names listed, two adopted ones are
    // written with 3 and 4. The name is returned even if its insert failed.
    out.push_back(std::move(name));
  }
  return out;
}

Result<std::vector<std::string>> create_case_group(const std::filesystem::path& db_path, std::string_view name) {
  const std::string group = text::trim_copy(name);
  if (group.empty()) return fail(kNameBlank);
  if (too_long(group)) return fail(kNameTooLong);
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto inserted = conn->execute(kInsertGroup, group, next_sort_order(*conn));
  if (!inserted) return failf("创建案件分组失败: {}", inserted.error().text);
  return list_case_groups(*conn);
}

Result<std::vector<std::string>> rename_case_group(const std::filesystem::path& db_path, std::string_view old_name,
                                                   std::string_view new_name) {
  const std::string from = text::trim_copy(old_name);
  const std::string to = text::trim_copy(new_name);
  if (from.empty() || to.empty()) return fail(kNameBlank);
  // Only the new name is measured, so a stored name over the limit can still be renamed to a
  // shorter one.
  if (too_long(to)) return fail(kNameTooLong);
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  if (from == to) return list_case_groups(*conn);

  auto txn = Transaction::begin(*conn);
  if (!txn) return std::unexpected(txn.error());
  // Stays 0 when the old name has no row or its position cannot be read; the rename goes on either
  // way.
  std::int64_t position = 0;
  {
    auto st = conn->prepare("SELECT sort_order FROM case_groups WHERE name = ?1");
    if (st) {
      st->bind(1, from);
      auto row = st->step();
      if (row && *row) position = st->int64_or(0, 0);
    }
  }
  // If the target name already has a row, that row and its own position stay, and `position` is
  // not used.
  if (auto r = conn->execute(kInsertGroup, to, position); !r) return failf("重命名分组失败: {}", r.error().text);
  if (auto r = conn->execute("DELETE FROM case_groups WHERE name = ?1", from); !r) {
    return failf("清理旧分组失败: {}", r.error().text);
  }
  // The cases must change along with the group row, or the next listing would adopt the old name
  // again from them.
  if (auto r = conn->execute(
          "UPDATE cases SET group_name = ?1, updated_at = CURRENT_TIMESTAMP WHERE TRIM(group_name) = ?2", to, from);
      !r) {
    return failf("更新案件分组失败: {}", r.error().text);
  }
  if (auto r = txn->commit(); !r) return std::unexpected(r.error());
  return list_case_groups(*conn);
}

Result<std::vector<std::string>> delete_case_group(const std::filesystem::path& db_path, std::string_view name) {
  const std::string group = text::trim_copy(name);
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  // Has to come before the UPDATE below, whose TRIM comparison with an empty name would match
  // cases that are already ungrouped.
  if (group.empty()) return list_case_groups(*conn);

  auto txn = Transaction::begin(*conn);
  if (!txn) return std::unexpected(txn.error());
  // Deleting no row is not an error, so a name that only cases carry is still cleared from them.
  if (auto r = conn->execute("DELETE FROM case_groups WHERE name = ?1", group); !r) {
    return failf("删除分组失败: {}", r.error().text);
  }
  if (auto r = conn->execute(
          "UPDATE cases SET group_name = '', updated_at = CURRENT_TIMESTAMP WHERE TRIM(group_name) = ?1", group);
      !r) {
    return failf("重置组内案件为未分组失败: {}", r.error().text);
  }
  if (auto r = txn->commit(); !r) return std::unexpected(r.error());
  return list_case_groups(*conn);
}

}  // namespace km::db
