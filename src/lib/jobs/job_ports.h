// What the job commands need of the case-analysis runner: registering and
// starting one analysis as a job (cancelling goes to the state's one job
// registry). A small interface, so the command is built and tested before
// (and independently of) the runner.
#pragma once

#include <string>

#include "util/error.h"

namespace km::lib {

struct AnalysisRequest;

class AnalysisService {
 public:
  virtual ~AnalysisService() = default;
  // Registers and starts a case analysis; returns its "anm_…" id at once, or
  // the failure text ("不支持的分析动作: {action}", "案件不存在: {id}", routing).
  [[nodiscard]] virtual Result<std::string> start_case_analysis(const AnalysisRequest& req) = 0;
};

}  // namespace km::lib
