// A case database with two cases for the review and redaction stores and
// their commands' tests. Tests add the rows they need.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test_support/case_fixture.h"

namespace km::review_test {

class ReviewDb : public cases_test::CaseDb {
 public:
  ReviewDb() {
    exec(R"sql(
      INSERT INTO cases (id, name, security_level) VALUES ('case_1', '张三诉李四', 'byok');
      INSERT INTO cases (id, name, security_level) VALUES ('case_2', '另案', 'byok');
    )sql");
  }
};

}  // namespace km::review_test
