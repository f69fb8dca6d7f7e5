// Pending verifications: the points of a page the import left open for the
// lawyer's look (a low-confidence reading, a seal over text), listed with
// their document, page and block, and the lawyer's verdict on one. Its own
// file because both the review list and the page reader list them.
//
//   db::PendingFilter f{.status = "pending"};
//   auto items = db::list_pending_verifications(conn, case_id, f, 500);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/core/records.h"
#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// Verdicts stored in `pending_verifications.status`; the schema's CHECK and
// the review view use the same three words.
inline constexpr std::string_view kPendingStatusPending = "pending";
inline constexpr std::string_view kPendingStatusConfirmed = "confirmed";
inline constexpr std::string_view kPendingStatusIgnored = "ignored";
// A status or category filter of this value filters nothing.
inline constexpr std::string_view kPendingFilterAll = "all";

// Row limits of the review list and of one page's list.
inline constexpr std::int64_t kReviewListLimit = 500;
inline constexpr std::int64_t kPageItemsLimit = 100;

// Optional filters; absent or empty adds no condition.
struct PendingFilter {
  OptText status;         // "all" filters nothing
  OptText item_category;  // "all" filters nothing
  OptText doc_id;         // taken literally ("all" is an id)
  OptText page_id;
};

// Returns the case's items matching `filter`, at most `limit` (none: no
// limit), pending first, then confirmed, then the rest, each by document
// title, page number and id. Runs on the caller's connection; any failure
// (an unreadable row included) is the database's message.
[[nodiscard]] Result<std::vector<PendingVerification>> list_pending_verifications(
    Connection& conn, std::string_view case_id, const PendingFilter& filter, std::optional<std::int64_t> limit);

// Stores the verdict and note (an absent note clears the stored one) and
// returns the item read back. Fails with "非法复核状态: {status}" before
// opening, the open text, "待核对项不存在: {id}", "Query returned no rows",
// "更新后未找到待核对项" or the database's message.
[[nodiscard]] Result<PendingVerification> update_pending_verification(const std::filesystem::path& db_path,
                                                                      std::string_view id,
                                                                      std::string_view status,
                                                                      const OptText& lawyer_note);

}  // namespace km::db
