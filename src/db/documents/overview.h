// The case overview: the case with its persons (exclusion tombstones left
// out), the seals found on its pages, its bank transactions with their total,
// and its document list, in one read. Also the person query and the three
// strict row readers, which the person edits reuse to answer a stored person.
//
//   auto o = db::get_case_overview(db_path, case_id);
//   // o->total_finance_cents: sum of every transaction's signed amount
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "db/core/records.h"
#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// --- The overview ----------------------------------------------------------

// Returns the case's overview. Fails with the open text, "案件不存在: {e}",
// the database's message (a row breaking the type rules included), or the
// document list's text. A total beyond the 64-bit range is held at the
// nearest limit rather than wrapping.
[[nodiscard]] Result<CaseOverview> get_case_overview(const std::filesystem::path& db_path, std::string_view case_id);

// Returns the exact sum of the amounts when it fits in 64 bits, else the
// nearest 64-bit limit; never overflows.
std::int64_t total_cents(const std::vector<FinanceTransaction>& transactions);

// --- Persons ---------------------------------------------------------------

// SELECT of the eleven CasePerson columns from `entities_persons p` joined
// with its first-seen document `d`; a WHERE clause follows.
extern const std::string_view person_select;

// --- Row readers (columns looked up by result name) -------------------------

// Returns the person; unreadable counterclaim or appellate roles read as
// absent and unreadable flags as false, any other bad column fails.
[[nodiscard]] Result<CasePerson> read_person_row(const Statement& row);
// Returns the seal, or the first bad column's error (is_cross_page strict).
[[nodiscard]] Result<CaseStamp> read_stamp_row(const Statement& row);
// Returns the transaction, or the first bad column's error (amount_cents
// must be an integer).
[[nodiscard]] Result<FinanceTransaction> read_transaction_row(const Statement& row);

}  // namespace km::db
