// The model probe: how the runner treats the script's exit and output, which
// endpoint and key the test and the discovery hand the probe (never a masked
// key; the hosted gateway's token for the hosted profile), and the real probe
// script against a fake OpenAI-compatible server on 127.0.0.1.
#include "sidecar/model_probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace km::sidecar {
namespace {

using km::test::read_file;
using km::test::write_file;

namespace fs = std::filesystem;

// Checks the probe in three layers. The runner tests put short inline scripts into a temporary
// vault and look at how exit code, stdout and stderr become a result. The request tests call
// test_probe_request and discover_probe_request on FakeSettings and compare the JSON document that
// would be sent. The script tests copy the real script into a vault, start a FakeServer and
// compare the probe's answer with the requests the server logged. There the server has to start
// first, because the stored base URL and the request both need its port.
const fs::path kPython = "/usr/bin/python3";

// A vault whose core/model_probe.py is the given script.
struct StubVault {
  // Has to stay above runtime: members are initialised in declaration order, and runtime's
  // initialiser reads tmp.path().
  km::test::TempDir tmp;
  ProbeRuntime runtime{tmp.path(), kPython};
  explicit StubVault(const std::string& script) { write_file(tmp.path() / kModelProbeScript, script); }
};

// Stored profiles: id -> key, and id -> base URL (every profile lives at
// kStoredBase unless `bases` says otherwise).
inline constexpr const char* kStoredBase = "http://127.0.0.1:8000/v1";

// Answers from plain maps that a test fills directly, so one object can be changed between two
// requests and the next call sees the change.
class FakeSettings final : public ProbeSettings {
 public:
  // std::less<> lets find take the string_view as it is, without building a std::string for each
  // lookup.
  std::map<std::string, std::string, std::less<>> keys;
  std::map<std::string, std::string, std::less<>> bases;
  // When set, hosted_gateway fails with exactly this text, as if nobody were signed in.
  std::optional<std::string> gateway_failure;
  // Mutable because hosted_gateway is const in the interface and still has to count its calls.
  mutable int gateway_calls = 0;
  // An id missing from keys yields an empty result even if bases has an entry for it. With only
  // keys["prof_a"] set, the answer is that key together with kStoredBase, so a test that sets no
  // base must send requests to that origin to get the key.
  state::StoredProfileKey stored_key(std::string_view id) const override {
    auto it = keys.find(id);
    if (it == keys.end()) return {};
    auto base = bases.find(id);
    return {it->second, base == bases.end() ? kStoredBase : base->second};
  }
  Result<state::HostedGatewayAccess> hosted_gateway() const override {
    // Counted before the failure check, so a refused call counts too.
    ++gateway_calls;
    if (gateway_failure) return fail(*gateway_failure);
    return state::HostedGatewayAccess{"https://api.kestrelmound.com/v1/llm", "tok-session"};
  }
};

// ---------------------------------------------------------------------------
// The runner

TEST(RunModelProbe, ExitAndOutputHandling) {
  struct Case {
    const char* label;
    std::string script;
    bool ok;
    std::string expect;  // the JSON text, or the error text
  };
  // Output comes before the exit code: JSON printed with exit 1 is still a success, and only exit
  // 3 with empty stdout turns stderr, trimmed, into the error. Empty stdout with exit 0 ends as a
  // parse error instead. The expected JSON has its keys sorted, so "error" precedes "ok" although
  // the script prints them the other way round.
  const std::vector<Case> cases = {
      {"answer and exit 0", "print('{\"ok\": true}')", true, R"({"ok":true})"},
      {"answer and exit 1 is still the answer", "import sys\nprint('{\"ok\": false, \"error\": \"x\"}')\nsys.exit(1)",
       true, R"({"error":"x","ok":false})"},
      {"blank lines around", "print()\nprint('  [1, 2]  ')\nprint()", true, "[1,2]"},
      {"exit 0 and nothing printed", "pass", false, "解析模型探测结果失败: "},
      {"exit 3, nothing printed, traceback", "import sys\nsys.stderr.write('\\n  Traceback: boom  \\n')\nsys.exit(3)",
       false, "模型探测失败: Traceback: boom"},
      {"not JSON quoted untrimmed", "print(' nope ')", false, "解析模型探测结果失败: "},
  };
  for (const auto& c : cases) {
    StubVault v(c.script);
    auto r = run_model_probe(v.runtime, Json::object());
    // The message picks dump() or error() by the result's state, since reading the wrong one of
    // the two is not allowed.
    ASSERT_EQ(r.has_value(), c.ok) << c.label << ": " << (r ? r->dump() : r.error().text);
    if (c.ok) {
      EXPECT_EQ(dump_compact(*r), c.expect) << c.label;
    } else {
      // Only the start is compared, because the JSON parser's own wording follows the prefix in
      // the parse errors.
      EXPECT_TRUE(r.error().text.starts_with(c.expect)) << c.label << ": " << r.error().text;
    }
  }
  // The error closes with the raw stdout in parentheses. Nothing printed gives "()", and print('
  // nope ') gives the word with both blanks and the newline that print adds, which shows that the
  // quote is not trimmed.
  StubVault empty("pass");
  EXPECT_TRUE(run_model_probe(empty.runtime, Json::object()).error().text.ends_with(" ()"));
  StubVault nope("print(' nope ')");
  EXPECT_TRUE(run_model_probe(nope.runtime, Json::object()).error().text.ends_with("( nope \n)"));
}

TEST(RunModelProbe, RequestArrivesCompactWithSortedKeys) {
  // The script sends back what it received on stdin and where it runs, so the checks below see the
  // child's side of the call.
  StubVault v(
      "import sys, json, os\n"
      "raw = sys.stdin.read()\n"
      "print(json.dumps({'raw': raw, 'cwd': os.getcwd(), 'utf8': os.environ.get('PYTHONUTF8'),"
      " 'enc': os.environ.get('PYTHONIOENCODING')}))\n");
  Json request = Json::object();
  request["zeta"] = "值";
  request["action"] = "test";
  auto r = run_model_probe(v.runtime, request);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["raw"], R"({"action":"test","zeta":"值"})");
  // getcwd reports the path with links resolved, so the temporary folder has to be made canonical
  // before the two can be equal.
  EXPECT_EQ(fs::path((*r)["cwd"].get<std::string>()), fs::canonical(v.tmp.path()));
  EXPECT_EQ((*r)["utf8"], "1");
  EXPECT_EQ((*r)["enc"], "utf-8");
}

TEST(RunModelProbe, MissingScriptOrInterpreter) {
  km::test::TempDir tmp;
  // An empty vault: the script is looked for before anything is started, and the error names the
  // full path that was tried.
  auto r = run_model_probe({tmp.path(), kPython}, Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "未找到模型探测脚本: " + (tmp.path() / "core/model_probe.py").string());
  // Here the script exists, so the missing interpreter is the only thing that can fail. The
  // system's own reason follows the prefix and is left unchecked.
  StubVault v("print(1)");
  auto s = run_model_probe({v.tmp.path(), v.tmp.path() / "no-python"}, Json::object());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text.starts_with("启动模型探测进程失败: ")) << s.error().text;
}

// ---------------------------------------------------------------------------
// What the test and the discovery send

TEST(TestProbeRequest, KeyChoice) {
  // No base is stored for prof_a, so it gets kStoredBase. That is the origin of the request below,
  // which is why the stored key may be used at all in these cases.
  FakeSettings settings;
  settings.keys["prof_a"] = "sk-stored-a";
  struct Case {
    const char* label;
    std::optional<std::string> profile_id;
    std::optional<std::string> api_key;
    std::string expect_key;
  };
  // A typed key wins once trimmed. A masked, blank or absent key falls back to the stored one, and
  // without a known profile the result is an empty string, not the masked text. The blank case
  // ends in U+3000, the ideographic space, so trimming has to cover more than ASCII blanks.
  const std::vector<Case> cases = {
      {"typed key, trimmed", "prof_a", " sk-typed ", "sk-typed"},
      {"masked key: the stored one", "prof_a", "sk-s••••ed-a", "sk-stored-a"},
      {"masked key without profile", std::nullopt, "sk-s••••ed-a", ""},
      {"blank key: the stored one", "prof_a", " \u3000", "sk-stored-a"},
      {"no key: the stored one", "prof_a", std::nullopt, "sk-stored-a"},
      {"unknown profile", "prof_gone", std::nullopt, ""},
      {"nothing at all", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The fields are, in order: profile id, base URL, API key, vision model, text model and the
    // vision switch. The last two are optional and left out here.
    TestProfileRequest r{c.profile_id, " http://127.0.0.1:8000/v1 ", c.api_key, "vl", std::nullopt, std::nullopt};
    auto doc = test_probe_request(r, settings);
    ASSERT_TRUE(doc) << c.label;
    EXPECT_EQ((*doc)["api_key"], c.expect_key) << c.label;
    EXPECT_EQ((*doc)["base_url"], " http://127.0.0.1:8000/v1 ") << c.label;  // as sent
  }
  // With the optional fields absent, the document still has every key: api_key and llm_model
  // become "" and test_vision becomes true.
  TestProfileRequest r{std::nullopt, "http://x/v1", std::nullopt, "vl", std::nullopt, std::nullopt};
  EXPECT_EQ(dump_compact(*test_probe_request(r, settings)),
            R"({"action":"test","api_key":"","base_url":"http://x/v1","llm_model":"","test_vision":true,"vlm_model":"vl"})");
  r.llm_model = "txt";
  r.test_vision = false;
  EXPECT_EQ((*test_probe_request(r, settings))["test_vision"], false);
  EXPECT_EQ((*test_probe_request(r, settings))["llm_model"], "txt");
  // Covers every request built in this test: a profile that is not hosted must not cause a gateway
  // call, even when no key is found.
  EXPECT_EQ(settings.gateway_calls, 0);
}

TEST(TestProbeRequest, HostedGateway) {
  FakeSettings settings;
  // A key stored under the hosted profile must lose to the session token, which the api_key check
  // below would show.
  settings.keys["prof_kestrelmound_saas"] = "never-sent";
  struct Case {
    std::optional<std::string> profile_id;
    std::string base_url;
    bool hosted;
  };
  // Either the profile id or the URL is enough: the first row is hosted despite its local URL, the
  // second despite its other profile. Blanks around the URL are dropped, but a slash at its end or
  // different letter case, in the URL or in the id, makes the row an ordinary one.
  const std::vector<Case> cases = {
      {"prof_kestrelmound_saas", "http://127.0.0.1/v1", true},
      {"prof_other", "  https://gw.example.com/v1/llm  ", true},
      {std::nullopt, "https://gw.example.com/v1/llm/", false},
      {std::nullopt, "https://gw.example.com/V1/LLM", false},
      {"PROF_KESTRELMOUND_SAAS", "http://127.0.0.1/v1", false},
  };
  for (const auto& c : cases) {
    TestProfileRequest r{c.profile_id, c.base_url, "sk-typed", "vl", std::nullopt, std::nullopt};
    EXPECT_EQ(is_hosted_test(r), c.hosted) << c.base_url;
    auto doc = test_probe_request(r, settings);
    ASSERT_TRUE(doc);
    if (c.hosted) {
      // Both the address and the key are replaced: the typed URL and the typed "sk-typed" are
      // dropped for a hosted test.
      EXPECT_EQ((*doc)["base_url"], "https://api.kestrelmound.com/v1/llm");
      EXPECT_EQ((*doc)["api_key"], "tok-session");
    } else {
      EXPECT_EQ((*doc)["api_key"], "sk-typed");
    }
  }
  // Without a session the test fails with the gateway's text and no probe runs
  // (the script here does not even exist).
  settings.gateway_failure = "使用「隼丘官方内置算力」请先点击左下角账号图标登录账号";
  km::test::TempDir tmp;
  TestProfileRequest r{"prof_kestrelmound_saas", "", std::nullopt, "vl", std::nullopt, std::nullopt};
  // Shows the order of the steps too. If the script were looked for first, the error would be the
  // one about the missing script and not the gateway's text, which is passed on unchanged.
  auto res = test_model_profile({tmp.path(), kPython}, settings, r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text, *settings.gateway_failure);
}

TEST(DiscoverProbeRequest, CustomEndpointAndStoredKey) {
  FakeSettings settings;
  settings.keys["prof_a"] = "sk-a";
  settings.bases["prof_a"] = "http://h/v1";
  // An absent URL is sent as null but an absent key as "", so the two fields do not share one way
  // of saying "none".
  EXPECT_EQ(dump_compact(discover_probe_request(std::nullopt, std::nullopt, settings)),
            R"({"action":"discover","custom_api_key":"","custom_base_url":null})");
  EXPECT_EQ(dump_compact(discover_probe_request(std::string("http://h/v1"), std::string("prof_a"), settings)),
            R"({"action":"discover","custom_api_key":"sk-a","custom_base_url":"http://h/v1"})");
  EXPECT_EQ(discover_probe_request(std::nullopt, std::string("prof_gone"), settings)["custom_api_key"], "");
  // The stored key is for the profile's own address only.
  EXPECT_EQ(discover_probe_request(std::string("http://h:8080/v1"), std::string("prof_a"), settings)["custom_api_key"],
            "");
  // Without a URL in the request there is no origin to match with the profile's, so the key is
  // held back although the profile has one.
  EXPECT_EQ(discover_probe_request(std::nullopt, std::string("prof_a"), settings)["custom_api_key"], "");
}

// A stored key goes only to its profile's origin: scheme, host and port,
// compared normalised; a key typed into the request goes where it says.
TEST(TestProbeRequest, StoredKeyOnlyForItsProfilesOrigin) {
  // One row is a profile's stored address, the address in the request, and whether the stored key
  // may go along.
  struct Case {
    const char* stored_base;
    const char* request_base;
    bool sent;
  };
  // Scheme and host ignore letter case, an absent port counts as 443 for https and 80 for http,
  // and path, query and fragment play no part. Text before "@" is user information and not the
  // host, while "?" already ends the host part. Equal strings are not enough: two empty or two
  // unparsable addresses have no origin and do not match. For IPv6 the port is what follows the
  // closing bracket.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8000/v1", "http://127.0.0.1:8000/v1", true},
      {"http://127.0.0.1:8000/v1", " http://127.0.0.1:8000/v1/ ", true},
      {"http://127.0.0.1:8000/v1", "HTTP://127.0.0.1:8000/other/path?q#f", true},
      {"https://API.Example.com/v1", "https://api.example.com:443/compatible", true},
      {"http://lan-box/v1", "http://LAN-BOX:80", true},
      {"https://api.example.com/v1", "http://api.example.com/v1", false},      // plain http typed
      {"https://api.example.com/v1", "https://api.example.com.evil.io/v1", false},
      {"https://api.example.com/v1", "https://api.example.com:8443/v1", false},
      {"http://127.0.0.1:8000/v1", "http://127.0.0.1:8001/v1", false},
      {"https://api.example.com/v1", "https://api.example.com@evil.io/v1", false},
      {"https://api.example.com/v1", "https://evil.io\\@api.example.com/v1", false},
      {"https://api.example.com/v1", "https://evil.io?@api.example.com/v1", false},
      {"https://api.example.com/v1", "api.example.com/v1", false},            // no scheme
      {"https://api.example.com/v1", "ftp://api.example.com/v1", false},
      {"https://api.example.com/v1", "", false},
      {"", "", false},
      {"not a url", "not a url", false},
      {"http://[::1]:9000/v1", "http://[::1]:9000", true},
      {"http://[::1]:9000/v1", "http://[::2]:9000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored_base) + " <- " + c.request_base);
    FakeSettings settings;
    settings.keys["prof_a"] = "sk-stored";
    settings.bases["prof_a"] = c.stored_base;
    // The masked key forces the fallback to the stored one, so the origin rule decides the
    // outcome.
    TestProfileRequest masked{"prof_a", c.request_base, "sk-s••••ored", "vl", std::nullopt, std::nullopt};
    EXPECT_EQ((*test_probe_request(masked, settings))["api_key"], c.sent ? "sk-stored" : "");
    // Discovery must give the same verdict as the model test for each row; a change to the rule
    // has to reach both.
    EXPECT_EQ(discover_probe_request(std::string(c.request_base), std::string("prof_a"), settings)["custom_api_key"],
              c.sent ? "sk-stored" : "");
    // A key given in the request is the caller's own: used as given.
    TestProfileRequest typed{"prof_a", c.request_base, "sk-typed", "vl", std::nullopt, std::nullopt};
    EXPECT_EQ((*test_probe_request(typed, settings))["api_key"], "sk-typed");
  }
}

// ---------------------------------------------------------------------------
// The real probe script against a fake server

class FakeServer {
 public:
  // Starts the server and learns its port from the first line it prints. Any failure on the way
  // leaves port_ at 0, which is why each test asserts a non-zero port before it goes on.
  FakeServer(const fs::path& log, const std::string& key) {
    platform::Command cmd = platform::build_sidecar_command(kPython);
    cmd.args = {(fs::path(KM_SOURCE_ROOT) / "tests/sidecar/fake_openai_server.py").string(), key, log.string()};
    cmd.stdin_mode = platform::Stdio::kPipe;
    cmd.stdout_mode = platform::Stdio::kPipe;
    // Inherited, so that a Python traceback from the server appears in the test's own output.
    cmd.stderr_mode = platform::Stdio::kInherit;
    auto started = platform::spawn(cmd);
    if (!started) return;
    child_ = std::move(*started);
    // Held open for the object's whole life; closing it is how the destructor asks the server to
    // end.
    stdin_ = child_->take_stdin();
    platform::LineReader lines(child_->take_stdout());
    auto first = lines.next_line();
    // Two levels: first is false on a read error, and *first is empty when the output ended
    // without a line.
    if (first && *first) port_ = std::stoi(**first);
  }
  // Closes stdin, gives the server five seconds to leave, then kills it and waits again so that no
  // dead child stays behind. An error from wait_for is mapped to "no status" and so also leads to
  // the kill. child_ is null if the start failed.
  ~FakeServer() {
    stdin_.close();
    if (child_ && !child_->wait_for(std::chrono::seconds(5)).value_or(std::nullopt)) {
      child_->kill();
      (void)child_->wait();
    }
  }
  int port() const { return port_; }
  // Usable only after port() was found to be non-zero.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  std::unique_ptr<platform::Child> child_;
  platform::StdinPipe stdin_;
  int port_ = 0;
};

// A vault with a copy of the real script. As in StubVault, tmp must be declared first, since
// runtime and log are both built from its path.
struct RealProbe {
  km::test::TempDir tmp;
  ProbeRuntime runtime{tmp.path() / "vault", kPython};
  fs::path log = tmp.path() / "requests.jsonl";
  RealProbe() {
    write_file(runtime.vault_root / kModelProbeScript,
               read_file(fs::path(KM_SOURCE_ROOT) / "resources/runtime/core/model_probe.py"));
  }
  // Reads the log afresh on each call and returns everything since the server started, so counts
  // add up over several probes in one test. A log that does not exist yet gives an empty list.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
};

TEST(ModelProbeScript, TestsTextAndVisionModels) {
  RealProbe p;
  FakeServer server(p.log, "sk-good-0123456789");
  ASSERT_NE(server.port(), 0);
  FakeSettings settings;
  settings.keys["prof_x"] = "sk-good-0123456789";
  settings.bases["prof_x"] = server.base_url();
  // The key is sent masked, as a form showing a stored key would send it; the log must then show
  // the full stored key.
  TestProfileRequest req{"prof_x", server.base_url(), "sk-g••••6789", "qwen2.5-vl-7b-instruct",
                         "deepseek-text", std::nullopt};
  auto r = test_model_profile(p.runtime, settings, req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["ok"], true) << r->dump();
  EXPECT_EQ((*r)["text_ok"], true);
  EXPECT_EQ((*r)["text_model"], "deepseek-text");
  EXPECT_EQ((*r)["vision_ok"], true);
  EXPECT_EQ((*r)["vision_model"], "qwen2.5-vl-7b-instruct");
  EXPECT_TRUE((*r)["text_elapsed_ms"].is_number_unsigned());
  EXPECT_EQ((*r)["allowed_security_levels"], Json::parse(R"(["saas","byok","local_only","on_premise"])"));
  const auto seen = p.requests();
  // One request per model, text first and vision second. The indexes below depend on that order.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) EXPECT_EQ(s["auth"], "Bearer sk-good-0123456789");
  EXPECT_EQ(seen[0]["body"]["model"], "deepseek-text");
  EXPECT_EQ(seen[1]["body"]["model"], "qwen2.5-vl-7b-instruct");
  EXPECT_EQ(seen[1]["body"]["messages"][0]["content"][1]["type"], "image_url");

  // Without a vision test only the text model is asked, and vision_ok is null.
  req.test_vision = false;
  // With no text model named, the vision model is used for the text question as well. That adds
  // one request to the two already logged, hence three in the end.
  req.llm_model.reset();
  r = test_model_profile(p.runtime, settings, req);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_TRUE((*r)["vision_ok"].is_null());
  EXPECT_EQ((*r)["text_model"], "qwen2.5-vl-7b-instruct");
  EXPECT_EQ(p.requests().size(), 3u);
}

TEST(ModelProbeScript, RefusedKeyIsReportedWithoutTheKey) {
  RealProbe p;
  FakeServer server(p.log, "sk-right-key-000");
  ASSERT_NE(server.port(), 0);
  FakeSettings settings;
  // The profile is absent and the key is typed, so nothing stored can take its place; vision is
  // off, so only the text question is asked.
  TestProfileRequest req{std::nullopt, server.base_url(), "sk-wrong-key-999", "llava:13b", std::nullopt, false};
  auto r = test_model_profile(p.runtime, settings, req);
  // A refusal by the endpoint is still an answer: the call succeeds and the failure is in "ok" and
  // "text_error".
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["text_ok"], false);
  const std::string err = (*r)["text_error"].get<std::string>();
  EXPECT_TRUE(err.starts_with("HTTP 401")) << err;
  // Searches the whole answer and not just text_error, so the key may not turn up in any other
  // field either.
  EXPECT_EQ(r->dump().find("sk-wrong-key-999"), std::string::npos) << r->dump();
}

TEST(ModelProbeScript, DiscoversTheCustomEndpoint) {
  RealProbe p;
  FakeServer server(p.log, "sk-disc");
  ASSERT_NE(server.port(), 0);
  FakeSettings settings;
  settings.keys["prof_lan"] = "sk-disc";
  settings.bases["prof_lan"] = server.base_url();
  auto r = discover_local_models(p.runtime, settings, server.base_url(), std::string("prof_lan"));
  ASSERT_TRUE(r) << r.error().text;
  const Json& endpoints = (*r)["endpoints"];
  ASSERT_TRUE(endpoints.is_array());
  const Json* custom = nullptr;
  // The list may hold other endpoints besides the server, and whether they are reachable depends
  // on the machine. So each entry is checked for its keys only, and the one under test is found by
  // its base URL.
  for (const auto& e : endpoints) {
    for (const char* key : {"label", "base_url", "provider", "reachable", "elapsed_ms", "models"}) {
      EXPECT_TRUE(e.contains(key)) << key;
    }
    // Points into r, which stays alive and unchanged to the end of the test.
    if (e["base_url"] == server.base_url()) custom = &e;
  }
  ASSERT_NE(custom, nullptr) << r->dump();
  EXPECT_EQ((*custom)["reachable"], true);
  EXPECT_EQ((*custom)["provider"], "custom");
  ASSERT_EQ((*custom)["models"].size(), 3u);
  std::map<std::string, bool> vision;
  for (const auto& m : (*custom)["models"]) vision[m["id"]] = m["is_vision_hint"];
  EXPECT_TRUE(vision["qwen2.5-vl-7b-instruct"]);
  EXPECT_TRUE(vision["llava:13b"]);
  EXPECT_FALSE(vision["deepseek-text"]);
  // The stored key went to the custom endpoint only.
  for (const auto& s : p.requests()) EXPECT_EQ(s["auth"], "Bearer sk-disc");
}

// An endpoint (or a proxy before it) that quotes the key back, in a 200
// answer that is not JSON, in a JSON error cut to length, in model names or in
// a refusal: no text the probe answers holds the key in any common form.
TEST(ModelProbeScript, KeyQuotedBackIsMaskedInEveryAnswer) {
  const std::string key = "sk-ECHO/key+0123456789abcdef";  // "/" and "+" change under quoting
  RealProbe p;
  FakeServer server(p.log, key);
  ASSERT_NE(server.port(), 0);
  const std::string root = "http://127.0.0.1:" + std::to_string(server.port());
  FakeSettings settings;
  settings.keys["prof_echo"] = key;
  // "/" becomes %2F and "+" becomes %2B in a URL, and JSON may write "/" as "\/". A mask that
  // looks only for the plain key would miss these, so each spelling is searched for.
  const std::vector<std::string> forms = {key, "sk-ECHO%2Fkey%2B0123456789abcdef", "sk-ECHO\\/key",
                                          "c2stRUNITy9rZXkrMDEyMzQ1Njc4OWFiY2RlZg=="};
  // ASSERT_TRUE leaves only this lambda when it fails, not the test, so callers must check r
  // themselves before they read it.
  auto expect_masked = [&](const Result<Json>& r, const std::string& what) {
    ASSERT_TRUE(r) << what << ": " << r.error().text;
    const std::string text = dump_compact(*r);
    for (const auto& form : forms) EXPECT_EQ(text.find(form), std::string::npos) << what << ": " << text;
    // No leading piece of the key either (a cut text keeps its start).
    EXPECT_EQ(text.find("sk-ECHO"), std::string::npos) << what << ": " << text;
    // The mask has to be present: an answer that quotes nothing back would pass the searches above
    // without testing anything.
    EXPECT_NE(text.find("••••"), std::string::npos) << what << ": " << text;
  };
  for (const char* mode : {"/echo-html/v1", "/echo-error/v1", "/echo-refuse/v1"}) {
    // The path selects how the server answers. The stored base moves along with it, and no key is
    // typed at first, so the stored key is the one sent.
    settings.bases["prof_echo"] = root + mode;
    TestProfileRequest req{"prof_echo", root + mode, std::nullopt, "deepseek-text", std::nullopt, false};
    auto r = test_model_profile(p.runtime, settings, req);
    expect_masked(r, mode);
    if (r) {
      EXPECT_EQ((*r)["text_ok"], false) << mode;
    }
    // The typed key is masked the same way.
    req.api_key = key;
    expect_masked(test_model_profile(p.runtime, settings, req), std::string(mode) + " typed");
  }
  settings.bases["prof_echo"] = root + "/echo-models/v1";
  auto r = discover_local_models(p.runtime, settings, root + "/echo-models/v1", std::string("prof_echo"));
  expect_masked(r, "model names");
  // The key did reach the endpoint: what came back was masked, not avoided.
  bool sent = false;
  // Any request in the log will do, as the log covers all the probes above.
  for (const auto& s : p.requests()) sent = sent || s["auth"] == "Bearer " + key;
  EXPECT_TRUE(sent);
}

// The check itself is a Python script that gets the folder of the probe's source as its argument.
// Its exit code is the verdict, and both output streams are shown when it is not zero.
TEST(ModelProbeScript, KeyNeverFollowsARedirectToAnotherOrigin) {
  platform::Command cmd = platform::build_sidecar_command(kPython);
  cmd.args = {(fs::path(KM_SOURCE_ROOT) / "tests/sidecar/probe_redirect_check.py").string(),
              (fs::path(KM_SOURCE_ROOT) / "resources/runtime/core").string()};
  auto out = platform::run(cmd, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_TRUE(out->status.success()) << out->stdout_text << out->stderr_text;
}

}  // namespace
}  // namespace km::sidecar
