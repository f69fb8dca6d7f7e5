// The case timeline: the events extracted from a case's documents, by date,
// optionally of one type and mentioning a person.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/core/records.h"
#include "db/core/sqlite.h"
#include "util/error.h"

namespace km::db {

// The most events one timeline answer holds (no paging).
inline constexpr std::size_t kTimelineLimit = 500;

// Returns the case's events, dated ones first by sort date and time, then the
// undated, at most 500. An event type filters unless it is absent, empty or
// exactly "all"; a person text (trimmed, when not blank) must occur in the
// stored person list or the summary, its LIKE wildcards taken literally.
Result<std::vector<TimelineEvent>> search_case_events(const std::filesystem::path& db_path,
                                                      const std::string& case_id,
                                                      const std::optional<std::string>& event_type,
                                                      const std::optional<std::string>& person);

// Reads one row of the timeline statement; `involved_persons` that is not a
// JSON array of strings reads as an empty list.
[[nodiscard]] Result<TimelineEvent> read_event_row(const Statement& row);

}  // namespace km::db
