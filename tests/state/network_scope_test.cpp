// Where endpoints lie: host extraction, scope, security levels and the
// mainland rule, one line per case.
#include "state/network_scope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace km::state {
namespace {

// Checks what is decided from an endpoint's URL alone: its host, the scope of that host, the
// security levels that accept it and whether it counts as mainland. Each test walks a table and
// names the URL when a row fails. HostCase is one row of the built-in host table; a tab-separated
// file in the source tree holds more rows with the same three columns and goes through the same
// two calls.
struct HostCase {
  const char* url;
  const char* host;
  const char* scope;
};

TEST(NetworkScope, HostAndScopeTable) {
  // The rows sit on both sides of each edge: 172.16 to 172.31 is private, 172.15 and 172.32 are
  // not. User info, port and brackets are dropped from the host. Without brackets, fe80::1 is cut
  // at its first colon, which leaves the public name fe80. The scheme may be missing or not http
  // at all.
  const HostCase cases[] = {
      {"http://LOCALHOST:8080/v1", "localhost", "loopback"},
      {"  https://user:pw@[::1]:443/x ", "::1", "loopback"},
      {"http://[0:0:0:0:0:0:0:1]:11434", "0:0:0:0:0:0:0:1", "loopback"},
      {"http://fe80::1/v1", "fe80", "public"},
      {"http://127.8.9.10/v1", "127.8.9.10", "loopback"},
      {"http://172.15.0.1", "172.15.0.1", "public"},
      {"http://172.16.0.1", "172.16.0.1", "private"},
      {"http://172.31.255.255", "172.31.255.255", "private"},
      {"http://172.32.0.1", "172.32.0.1", "public"},
      {"http://192.168.1.2", "192.168.1.2", "private"},
      {"http://192.169.0.1", "192.169.0.1", "public"},
      {"http://169.254.10.1", "169.254.10.1", "private"},
      {"http://10.1.2.3:8000/v1", "10.1.2.3", "private"},
      {"http://0.0.0.0", "0.0.0.0", "public"},
      {"http://[fd00::1]/v1", "fd00::1", "private"},
      {"http://[fe80::1]/v1", "fe80::1", "private"},
      {"http://[fec0::1]/v1", "fec0::1", "public"},
      {"http://[::ffff:10.0.0.1]/", "::ffff:10.0.0.1", "public"},
      {"http://gpu.lan:8000", "gpu.lan", "private"},
      {"http://box.local", "box.local", "private"},
      {"http://llm.internal/v1", "llm.internal", "private"},
      {"http://localhost.localdomain", "localhost.localdomain", "public"},
      {"ftp://10.0.0.1/x", "10.0.0.1", "private"},
      {"api.deepseek.com/v1", "api.deepseek.com", "public"},
      {"", "", "invalid"},
      {"http:///v1", "", "invalid"},
      // The authority ends at "?", "#" and "\" too: neither may smuggle a
      // suffix into the host.
      {"https://api.example.com?.cn", "api.example.com", "public"},
      {"http://203.0.113.5#.lan", "203.0.113.5", "public"},
      {"http://203.0.113.5\\.lan/v1", "203.0.113.5", "public"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
    // An empty host must give "invalid", not "public", since public endpoints are accepted by some
    // security levels.
    EXPECT_EQ(classify_network_scope(c.url), c.scope) << c.url;
  }
}

// The table the case scripts' and the engines' copies of the rule are held to
// as well: every line's host and scope.
TEST(NetworkScope, SharedGoldenTable) {
  std::ifstream table(std::string(KM_SOURCE_ROOT) + "/tests/test_support/network_scope_cases.tsv");
  // Stops here when the file cannot be opened; otherwise the loop would simply read no lines.
  ASSERT_TRUE(table) << "tests/test_support/network_scope_cases.tsv";
  int rows = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> cols;
    // Splits by hand so that empty cells survive: a line of two tabs and "invalid" gives an empty
    // URL, an empty host and the scope.
    for (std::size_t start = 0;;) {
      const auto tab = line.find('\t', start);
      // In the last cell tab is npos, so the count is huge and substr stops at the end of the
      // line.
      cols.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Must come before the cells are read, as a short row has no cols[2]. A stray tab at the end
    // makes a fourth cell and fails too.
    ASSERT_EQ(cols.size(), 3u) << line;
    EXPECT_EQ(url_host(cols[0]), cols[1]) << cols[0];
    EXPECT_EQ(classify_network_scope(cols[0]), cols[2]) << cols[0];
    ++rows;
  }
  // Guards against a table that opens but has been emptied or commented out; at least 21 rows must
  // have been checked.
  EXPECT_GT(rows, 20);
}

TEST(NetworkScope, SecurityLevels) {
  struct Case {
    const char* url;
    const char* level;
    bool allowed;
  };
  // byok and saas accept a public host, on_premise takes private and loopback ones, and local_only
  // takes loopback alone. Levels match exactly, so LOCAL_ONLY refuses even 127.0.0.1. A URL
  // without a host is refused under byok as well.
  const Case cases[] = {
      {"https://api.deepseek.com", "byok", true},  {"https://api.deepseek.com", "saas", true},
      {"https://api.deepseek.com", "on_premise", false},
      {"https://api.deepseek.com", "local_only", false},
      {"http://10.0.0.5/v1", "on_premise", true},  {"http://10.0.0.5/v1", "local_only", false},
      {"http://127.0.0.1:11434/v1", "local_only", true},
      {"http://127.0.0.1:11434/v1", "on_premise", true},
      {"http://127.0.0.1:11434/v1", "LOCAL_ONLY", false},
      {"", "byok", false},                         {"", "saas", false},
      {"https://api.deepseek.com", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profile_allowed_for_security_level(c.url, c.level), c.allowed) << c.url << " " << c.level;
  }
}

TEST(NetworkScope, MainlandEndpoints) {
  struct Case {
    const char* url;
    bool mainland;
  };
  // Loopback and private hosts count as mainland. Domains match whole or after a dot:
  // api.deepseek.com passes, notdeepseek.com does not. A .cn behind "?" or "#" is not part of the
  // host and does not count.
  const Case cases[] = {
      {"http://127.0.0.1:1234/v1", true},
      {"http://gpu.lan/v1", true},
      {"", false},
      {"https://open.bigmodel.cn/api", true},
      {"https://api.deepseek.com", true},
      {"https://deepseek.com", true},
      {"https://notdeepseek.com", false},
      {"https://dashscope.aliyuncs.com/compatible-mode/v1", true},
      {"https://api.openai.com/v1", false},
      {"https://api.kestrelmound.com/v1/llm", true},
      {"https://kestrelmound.com", true},
      {"https://api.example.com?.cn", false},
      {"https://api.example.com#x.cn", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_mainland_endpoint(c.url), c.mainland) << c.url;
}

}  // namespace
}  // namespace km::state
