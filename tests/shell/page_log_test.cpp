// What the page hands the shell for its log (a policy violation's sample
// quotes the page: a profile key, an access token, a path, a title) reaches
// standard error masked as the telemetry spool masks it, and escaped onto
// one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/dialogs.h"
#include "shell/page_bridge.h"
#include "shell/fake_host.h"

namespace km::shell {
namespace {

TEST(PageLog, AViolationReportIsMaskedBeforeItIsLogged) {
  test::FakeCommandHost router;
  ScriptedDialogs dialogs;
  test::RecordingWindow window;
  std::vector<std::string> lines;
  PageBridge bridge{router, dialogs, window, [&](const std::string& l) { lines.push_back(l); }};

  const std::string key = "sk-proj4f3c2a1b0e9d48c7";
  const std::string mcp = "km_mcp_4f3c2a1b0e9d48c7b6a5f4e3d2c1";
  const std::string refresh = "km_rt_0123456789abcdef";
  const Json report = {{"directive", "script-src-elem"},
                       {"blocked", "inline"},
                       {"sample", "k=" + key + " t=Bearer eyJhbGciOiJIUzI1NiJ9.e30 r=" + refresh + " m=" + mcp +
                                      "\n《张三借款合同》 /home/alice/证据/身份证.PNG"}};
  ASSERT_TRUE(lib::invoke_and_wait(bridge, kPolicyViolationCommand, report));
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  for (const std::string& secret : {key, mcp, refresh, std::string("eyJhbGciOiJIUzI1NiJ9"), std::string("张三"),
                                    std::string("alice")}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
  }
  EXPECT_EQ(line,
            "page policy violation: script-src-elem blocked inline k=[REDACTED_API_KEY] t=Bearer [REDACTED] "
            "r=[REDACTED_REFRESH_TOKEN] m=[REDACTED_MCP_TOKEN]\\n《<DOC>》 <LOCAL_PATH.png>");
}

TEST(PageLog, PageTextIsMaskedThenEscaped) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain\nline", "plain\\nline"},
      {"Bearer abc", "Bearer abc"},  // too short for a credential
      {"C:\\Users\\bob\\a.docx", "<LOCAL_PATH.docx>"},
      {std::string(1300, 'x'), std::string(1200, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_log_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace km::shell
