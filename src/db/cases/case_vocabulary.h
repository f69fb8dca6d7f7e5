// The fixed value lists that classify a case (security level, practice area,
// trial stage, client side, client party role, value source, filing profile)
// and the rules that turn what the front end sends into the stored value.
// Pure functions, apart from the store, so every rule is testable on its own;
// only the case operations in cases.h call them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace km::db {

// The stored identifiers. The front end maps each one to its own label and
// the schema's CHECK constraints list the same values; keep all three in step.
inline constexpr std::string_view kSecurityLocalOnly = "local_only";
inline constexpr std::string_view kPracticeGeneral = "general";
inline constexpr std::string_view kPracticeNonLitigation = "non_litigation";
inline constexpr std::string_view kStageFirstInstance = "first_instance";
inline constexpr std::string_view kStageNonLitigation = "non_litigation";
inline constexpr std::string_view kClientSideNa = "na";
inline constexpr std::string_view kSourceAuto = "auto";
inline constexpr std::string_view kSourceManual = "manual";

// The lists in display order (the order the refusal texts name them in).
std::span<const std::string_view> security_levels();
std::span<const std::string_view> practice_areas();
std::span<const std::string_view> client_sides();

// --- Checks --------------------------------------------------------------
// Each returns the stored value as a constant text (never a copy of the
// input) or the one refusal text of its field.

// Returns the security level when `value` equals one of the four levels byte
// for byte (untrimmed); fails with "不支持的保密级别: {value}".
[[nodiscard]] Result<std::string_view> check_security_level(std::string_view value);

// Returns the practice area: absent or blank gives "general"; fails with
// "不支持的业务类型: {v}（可选：{list}）" ({v} trimmed).
[[nodiscard]] Result<std::string_view> normalize_practice_area(std::optional<std::string_view> value);

// Returns the trial stage to store: "non_litigation" whatever is sent in a
// non-litigation case; absent or blank gives "first_instance"; aliases map to
// their stage. Fails with "不支持的审级/程序阶段: {v}" ({v} trimmed).
[[nodiscard]] Result<std::string_view> normalize_trial_stage(std::optional<std::string_view> value,
                                                             std::string_view practice_area);

// Returns the client side: absent, blank or "na" gives "na"; fails with
// "不支持的我方立场: {v}（可选：{list}）" ({v} trimmed).
[[nodiscard]] Result<std::string_view> normalize_client_side(std::optional<std::string_view> value);

// Returns the client side that `role` (trimmed by the caller; "" for none)
// and the sent client side give together: "na" in a non-litigation case; the
// side a listed role implies (the sent side is then not looked at); else the
// client-side check of the sent side, with its refusal.
[[nodiscard]] Result<std::string_view> normalize_client_party_role(
    std::string_view role, std::optional<std::string_view> client_side, std::string_view practice_area);

// Returns the side a listed role implies, or none for a role outside the list.
std::optional<std::string_view> implied_client_side(std::string_view role);

// Returns "manual" for a value that is "manual" after trimming and ASCII
// lower-casing, "auto" for anything else (absence included). Never fails.
std::string_view normalize_value_source(std::optional<std::string_view> value);

// Returns the filing profile a trial stage implies when the lawyer gives
// none: "arbitration", "labor_arbitration", "administrative", or none.
std::optional<std::string_view> filing_profile_for_stage(std::string_view trial_stage);

}  // namespace km::db
