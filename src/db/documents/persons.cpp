// Person edits. Each operation is a few single statements on one connection
// without a transaction: the extraction script may write persons in between,
// and every statement commits on its own.
#include "db/documents/persons.h"

#include <array>

#include "db/cases/cases.h"
#include "db/core/connection.h"
#include "db/core/internal/row_read.h"
#include "db/documents/overview.h"
#include "util/crypto.h"
#include "util/text.h"

namespace km::db {

namespace {

// The party roles; the person dialog and the extraction scripts use the same
// words.
constexpr std::array<std::string_view, 8> kPartyRoles = {
    "plaintiff", "defendant", "third_party", "legal_rep", "agent", "guarantor", "witness", "other"};

// Makes a blank field equal to an absent one: "  " becomes none, which is stored as NULL. The
// person id passes through here as well, so a blank id means that no particular row is being
// edited.
OptText trimmed_or_none(const OptText& v) {
  if (!v) return std::nullopt;
  std::string t = text::trim_copy(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// Shares person_select and read_person_row, so the column list and the row reader have to change
// together. The added WHERE relies on the select naming the persons table p.
Result<CasePerson> read_back(Connection& conn, std::string_view case_id, std::string_view person_id) {
  auto st = conn.prepare(std::string(person_select) + " WHERE p.id = ?1 AND p.case_id = ?2");
  if (!st) return std::unexpected(st.error());
  st->bind_all(person_id, case_id);
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return fail(kNoRowsText);
  return read_person_row(*st);
}

// The stored client mark of a person of the case; none when there is no such
// row or it cannot be read.
std::optional<std::int64_t> stored_client_mark(Connection& conn, std::string_view case_id,
                                               std::string_view person_id) {
  // A NULL mark reads as 0, which keeps it apart from none: a result of none tells the edit path
  // that there is no usable row.
  auto st = conn.prepare("SELECT COALESCE(is_our_client, 0) FROM entities_persons WHERE id = ?1 AND case_id = ?2");
  if (!st) return std::nullopt;
  st->bind_all(person_id, case_id);
  auto more = st->step();
  if (!more || !*more) return std::nullopt;
  auto v = st->int64(0);
  if (!v) return std::nullopt;
  return *v;
}

// Holds the row's id and the values that upsert_manual_person falls back on when the dialog leaves
// a field empty.
struct NamedPerson {
  std::string id;
  OptText id_card_or_code;
  OptText contact_info;
  std::int64_t is_our_client = 0;
};

// A person of the case stored under exactly this name (any role, tombstones
// included); none when there is none or the lookup fails.
std::optional<NamedPerson> find_by_name(Connection& conn, std::string_view case_id, std::string_view name) {
  // The name is compared exactly, so the caller has to pass it in the collapsed form in which
  // manual entries are stored.
  auto st = conn.prepare(
      "SELECT id, id_card_or_code, contact_info, COALESCE(is_our_client, 0) "
      "FROM entities_persons WHERE case_id = ?1 AND name = ?2 LIMIT 1");
  if (!st) return std::nullopt;
  st->bind_all(case_id, name);
  auto more = st->step();
  if (!more || !*more) return std::nullopt;
  auto id = st->text(0);
  auto card = st->opt_text(1);
  auto contact = st->opt_text(2);
  auto client = st->int64(3);
  if (!id || !card || !contact || !client) return std::nullopt;
  return NamedPerson{std::move(*id), std::move(*card), std::move(*contact), *client};
}

}  // namespace

// The match is exact, case included. "excluded" is not in the list: update_person_role tests for
// it separately, and upsert_manual_person refuses it.
bool is_party_role(std::string_view role) {
  for (std::string_view r : kPartyRoles) {
    if (r == role) return true;
  }
  return false;
}

Result<void> update_person_role(const std::filesystem::path& db_path, std::string_view case_id,
                                std::string_view person_id, std::string_view role) {
  const bool exclude = role == kPersonRoleExcluded;
  if (!exclude && !is_party_role(role)) return failf("不支持的主体角色类型: {}", role);
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  // Both branches lock the role, but excluding also clears the client mark, so the person drops
  // out of list_client_person_names. A party role leaves the mark as it was. The first statement
  // spells the role out, so its placeholders start with the person id, while the second starts
  // with the role.
  auto changed =
      exclude ? conn->execute("UPDATE entities_persons SET person_role = 'excluded', is_our_client = 0, "
                              "role_locked = 1 WHERE id = ?1 AND case_id = ?2",
                              person_id, case_id)
              : conn->execute("UPDATE entities_persons SET person_role = ?1, role_locked = 1 "
                              "WHERE id = ?2 AND case_id = ?3",
                              role, person_id, case_id);
  if (!changed) return failf("更新当事人角色失败: {}", changed.error().text);
  // Zero rows means that the id is unknown or belongs to another case.
  if (*changed == 0) return failf("未找到对应当事人记录: {}", person_id);
  return {};
}

Result<void> unlock_person_role(const std::filesystem::path& db_path, std::string_view case_id,
                                std::string_view person_id) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  // The current role has to be known before anything is written, because it decides between
  // deleting the row and just clearing its lock. The inner block ends the SELECT before that
  // write.
  OptText role;
  {
    auto st = conn->prepare("SELECT person_role FROM entities_persons WHERE id = ?1 AND case_id = ?2");
    // The lookup steps in this block answer with the same not-found text whether the row is
    // missing or the read itself fails.
    if (!st) return failf("未找到对应当事人记录: {}", person_id);
    st->bind_all(person_id, case_id);
    auto more = st->step();
    if (!more || !*more) return failf("未找到对应当事人记录: {}", person_id);
    auto v = st->opt_text(0);
    if (!v) return failf("未找到对应当事人记录: {}", person_id);
    role = std::move(*v);
  }
  if (role && *role == kPersonRoleExcluded) {
    // Unlocking a tombstone gives the person back to the extraction.
    auto r = conn->execute("DELETE FROM entities_persons WHERE id = ?1 AND case_id = ?2", person_id, case_id);
    if (!r) return failf("移除已屏蔽墓碑失败: {}", r.error().text);
    return {};
  }
  // The role keeps its current value; just the lock goes. A NULL role also ends up here. Unlocking
  // a role that is not locked succeeds and changes nothing.
  auto r = conn->execute("UPDATE entities_persons SET role_locked = 0 WHERE id = ?1 AND case_id = ?2", person_id,
                         case_id);
  if (!r) return failf("解除角色锁定失败: {}", r.error().text);
  return {};
}

// Changes the mark alone, leaving role and lock untouched, and on success returns the value passed
// in without reading the row again.
Result<bool> set_person_is_our_client(const std::filesystem::path& db_path, std::string_view case_id,
                                      std::string_view person_id, bool is_our_client) {
  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto changed = conn->execute("UPDATE entities_persons SET is_our_client = ?1 WHERE id = ?2 AND case_id = ?3",
                               is_our_client, person_id, case_id);
  if (!changed) return failf("更新我方代理当事人标记失败: {}", changed.error().text);
  if (*changed == 0) return failf("未找到对应当事人记录: {}", person_id);
  return is_our_client;
}

// Takes one of three ways: edit the row named by person_id, promote a row with the same name, or
// insert a new one. Each locks the role and sets stored_id, which the shared read-back at the end
// needs.
Result<CasePerson> upsert_manual_person(const std::filesystem::path& db_path, std::string_view case_id,
                                        const ManualPerson& person) {
  // The collapsed form serves both the lookup and the stored name, so two entries that differ just
  // in spacing end up on one row.
  const std::string name = text::collapse_white_space(person.name);
  if (name.empty()) return fail("主体名称不能为空");
  if (!is_party_role(person.person_role)) return failf("不支持的主体角色类型: {}", person.person_role);
  const OptText id_card = trimmed_or_none(person.id_card_or_code);
  const OptText contact = trimmed_or_none(person.contact_info);

  auto conn = open_db(db_path);
  if (!conn) return std::unexpected(conn.error());

  std::string stored_id;
  const OptText edit_id = trimmed_or_none(person.person_id);
  if (edit_id) {
    // Doubles as the existence check for the edit, which is why the UPDATE below does not look at
    // its change count.
    auto mark = stored_client_mark(*conn, case_id, *edit_id);
    if (!mark) return failf("未找到对应当事人记录: {}", *edit_id);
    // Tests presence before value: with a stored mark of 1, an absent choice keeps 1 and an
    // explicit false gives 0.
    const std::int64_t client = person.is_our_client ? (*person.is_our_client ? 1 : 0) : *mark;
    // An edit writes the fields as the dialog sent them, so an emptied id card or contact becomes
    // NULL here, unlike in the same-name branch below.
    auto r = conn->execute(
        "UPDATE entities_persons SET name = ?1, person_role = ?2, id_card_or_code = ?3, contact_info = ?4, "
        "is_our_client = ?5, role_locked = 1 WHERE id = ?6 AND case_id = ?7",
        name, person.person_role, id_card, contact, client, *edit_id, case_id);
    if (!r) return failf("更新主体信息失败: {}", r.error().text);
    stored_id = *edit_id;
  } else if (auto found = find_by_name(*conn, case_id, name)) {
    // The same name again: promote the existing row (a tombstone comes back)
    // and keep what the dialog left empty.
    const std::int64_t client = person.is_our_client ? (*person.is_our_client ? 1 : 0) : found->is_our_client;
    // Typed values win and blanks fall back to the row: with "123" stored, an empty id card leaves
    // "123" and "456" replaces it. The name is not written, since the row was found by it.
    auto r = conn->execute(
        "UPDATE entities_persons SET person_role = ?1, id_card_or_code = ?2, contact_info = ?3, "
        "is_our_client = ?4, role_locked = 1 WHERE id = ?5 AND case_id = ?6",
        person.person_role, id_card ? id_card : found->id_card_or_code, contact ? contact : found->contact_info,
        client, found->id, case_id);
    if (!r) return failf("提升已有主体角色失败: {}", r.error().text);
    stored_id = found->id;
  } else {
    // A manual person comes from no document, so first_seen_doc_id is NULL. With no earlier row to
    // take a mark from, an absent choice counts as not our client.
    stored_id = crypto::new_row_id("per_");
    const std::int64_t client = person.is_our_client.value_or(false) ? 1 : 0;
    auto r = conn->execute(
        "INSERT INTO entities_persons (id, case_id, name, id_card_or_code, person_role, contact_info, "
        "first_seen_doc_id, is_our_client, role_locked) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7, 1)",
        stored_id, case_id, name, id_card, person.person_role, contact, client);
    if (!r) return failf("新增主体失败: {}", r.error().text);
  }

  auto saved = read_back(*conn, case_id, stored_id);
  if (!saved) return failf("读取已保存主体失败: {}", saved.error().text);
  return saved;
}

// Has no error channel: if the database cannot be opened or queried the list is empty, and callers
// cannot tell that from a case without clients.
std::vector<std::string> list_client_person_names(const std::filesystem::path& db_path, std::string_view case_id) {
  std::vector<std::string> names;
  auto conn = open_db(db_path);
  if (!conn) return names;
  // The limit counts rows before blanks and repeats are dropped, so fewer than kMaxClientNames
  // names may come back even when more clients are stored.
  auto st = conn->prepare(
      "SELECT name FROM entities_persons WHERE case_id = ?1 AND is_our_client = 1 ORDER BY id ASC LIMIT ?2");
  if (!st) return names;
  st->bind_all(case_id, static_cast<std::int64_t>(kMaxClientNames));
  while (true) {
    // The end of the rows and a failed step both finish here, returning the names gathered so far.
    auto more = st->step();
    if (!more || !*more) return names;
    auto name = st->text(0);
    if (!name) continue;
    std::string trimmed = text::trim_copy(*name);
    if (trimmed.empty()) continue;
    bool seen = false;
    // Compares trimmed names and keeps the first occurrence, so the result follows id order. Rows
    // holding "甲" and " 甲" give one entry.
    for (const std::string& n : names) seen = seen || n == trimmed;
    if (!seen) names.push_back(std::move(trimmed));
  }
}

}  // namespace km::db
