// The courtroom and session record commands through the browser host of the
// real program, as the court view calls them: entering and leaving, the
// record folder, transcripts saved and discarded, and Word minutes opened.
#include <gtest/gtest.h>

#include "test_support/serve_script.h"

namespace {

TEST(CourtRecordsBrowserHost, AHearingAndAMeetingLeaveTheirRecordsInTheCaseFolder) {
  km::test::run_serve_script("tests/court/scripts/court_records_round.py");
}

}  // namespace
