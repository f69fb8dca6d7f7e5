// The JSON merge and removal: what the user's file holds afterwards, what
// its backup holds, and the abort texts that leave it byte for byte as it
// was; plus the guarded rewrite (mode, links, another program writing).
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include "client_fixture.h"
#include "mcp/clients/client_locations.h"
#include "mcp/clients/config_files.h"
#include "mcp/clients/server_entries.h"

namespace km::mcp {
namespace {

namespace fs = std::filesystem;

// The merge tests share this one entry, and the golden files hold its text, so a change to the
// ordinary launch means new golden files.
const Json kEntry = stdio_server_entry(test::ordinary_launch());

// The user's own file: keys out of order, another server, nested settings,
// Chinese text and an escaped character.
constexpr std::string_view kUserFile = R"({
    "theme": "dark",
    "mcpServers": {"zeta": {"command": "z", "args": []}, "alpha": {"url": "http://127.0.0.1:1/mcp"}},
    "editor": {"tabSize": 4, "fonts": ["等线", "Menlo"], "empty": {}},
    "quote": "a\"b"
})";

// The sample's keys are out of order on purpose: the rewrite sorts them, so the user's values
// survive but the original layout remains only in the backup.
TEST(MergeJsonEntry, KeepsEverythingOfTheUsersFileSortedAndBacksItUp) {
  test::ClientHome h;
  h.file(".cursor/mcp.json", kUserFile);
  ASSERT_TRUE(merge_json_entry(h.home() / ".cursor/mcp.json", kEntry));
  const std::string merged = h.read(".cursor/mcp.json");
  EXPECT_EQ(merged, test::golden("merged_user_file.json", merged));
  EXPECT_EQ(h.read(".cursor/mcp.json.bak"), kUserFile);

  // A second install replaces the entry whole (a member added by hand inside
  // it is gone) and the backup is the file as it was just before.
  Json edited = parse_json(merged).value();
  // A merge that worked member by member would keep this note, so it tells replacing the entry
  // from updating it.
  edited["mcpServers"]["kestrelmound"]["note"] = "by hand";
  const std::string before_second = dump_pretty(edited);
  h.file(".cursor/mcp.json", before_second);
  ASSERT_TRUE(merge_json_entry(h.home() / ".cursor/mcp.json", kEntry));
  // Equality with the first result shows two things at once: the note is gone, and a repeated
  // install brings no other change.
  EXPECT_EQ(h.read(".cursor/mcp.json"), merged);
  // The backup is overwritten by each install. After the second one the user's original text is no
  // longer in it.
  EXPECT_EQ(h.read(".cursor/mcp.json.bak"), before_second);
}

TEST(MergeJsonEntry, StartsFromAnEmptyObjectOrAbortsLeavingTheFileAsItWas) {
  // This golden file is read directly and not through golden(), so a KM_UPDATE_GOLDEN run does not
  // refresh it here.
  const std::string only_entry = test::read_file(fs::path(KM_SOURCE_ROOT) / "tests/mcp/clients/golden/only_entry.json");
  struct Case {
    std::string name;
    std::optional<std::string> before;  // none: no file
    std::string error;                  // "": success; a prefix of the failure text
    std::string after;                  // the file afterwards ("" with an error: unchanged)
  };
  // White space alone counts as an empty object, and that includes the full-width space U+3000.
  // For "servers missing", substr(2) cuts the opening brace and line feed from the golden text so
  // that the "a" member can go in front, which works because "a" sorts before "mcpServers".
  // Comments, a trailing comma and a byte-order mark are refused as syntax errors, not tolerated.
  const Case cases[] = {
      {"missing file", std::nullopt, "", only_entry},
      {"only white space", " \n\t\u3000\n", "", only_entry},
      {"empty object", "{}", "", only_entry},
      {"servers missing", R"({"a":1})",
       "", "{\n  \"a\": 1,\n" + only_entry.substr(2)},
      {"root an array", "[1, 2]", "原配置文件根节点不是 JSON 对象，已中止写入", ""},
      {"root a string", "\"x\"", "原配置文件根节点不是 JSON 对象，已中止写入", ""},
      {"servers null", R"({"mcpServers": null})", "原配置中 mcpServers 字段不是对象，已中止写入", ""},
      {"servers an array", R"({"mcpServers": []})", "原配置中 mcpServers 字段不是对象，已中止写入", ""},
      {"broken", R"({"mcpServers": {"a": 1,}})", "原 JSON 配置文件语法有误，已中止写入以免覆盖: ", ""},
      {"comment", "// mine\n{}", "原 JSON 配置文件语法有误，已中止写入以免覆盖: ", ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", "原 JSON 配置文件语法有误，已中止写入以免覆盖: ", ""},
      {"not UTF-8", "{\"a\": \"\xC3\"}", "读取原配置失败: 文件不是有效的 UTF-8 文本", ""},
  };
  for (const auto& c : cases) {
    test::ClientHome h;
    const fs::path file = h.home() / ".gemini/settings.json";
    if (c.before) h.file(".gemini/settings.json", *c.before);
    auto done = merge_json_entry(file, kEntry);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << c.name << ": " << done.error().text;
      EXPECT_EQ(test::read_file(file), c.after) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      // Only the start is compared, because the syntax errors go on with details after the colon.
      EXPECT_TRUE(done.error().text.starts_with(c.error)) << c.name << ": " << done.error().text;
      // Every case with an error has a file to begin with, so the optional can be read without a
      // check.
      EXPECT_EQ(test::read_file(file), *c.before) << c.name;
    }
    // A file that existed and was read is backed up even when the merge
    // aborts; a missing one gets no backup.
    const bool read = c.before && c.error.find("读取") == std::string::npos;
    // The only expected text containing "读取" is the one for a failed read. The backup therefore
    // comes after the text is read and found to be UTF-8, but before it is parsed, so broken JSON
    // is backed up and invalid UTF-8 is not.
    EXPECT_EQ(fs::exists(h.home() / ".gemini/settings.json.bak"), read) << c.name;
    if (read) {
      EXPECT_EQ(h.read(".gemini/settings.json.bak"), *c.before) << c.name;
    }
  }
}

// The removal is more lenient than the merge about shape: a root array or a non-object mcpServers
// cannot hold the entry, so the edit succeeds and keeps the value.
TEST(RemoveJsonEntry, RemovesOnlyTheEntryAndRewritesEveryFileItReads) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string error;  // prefix
    std::string after;
  };
  // "never held it" is still rewritten, sorted and indented, so a removal can change the layout of
  // a file that had nothing to remove. The empty file is an error here, whereas the merge treats
  // it as an empty object.
  const Case cases[] = {
      {"entry and another server", R"({"x":true,"mcpServers":{"kestrelmound":{"command":"p"},"b":{}}})", "",
       "{\n  \"mcpServers\": {\n    \"b\": {}\n  },\n  \"x\": true\n}\n"},
      {"never held it", R"({"z":1,"a":[]})", "", "{\n  \"a\": [],\n  \"z\": 1\n}\n"},
      {"servers not an object", R"({"mcpServers":"s"})", "", "{\n  \"mcpServers\": \"s\"\n}\n"},
      {"root an array", "[]", "", "[]\n"},
      {"missing file", std::nullopt, "", ""},
      {"empty file", "", "原 JSON 配置解析失败: ", ""},
      {"broken", "{", "原 JSON 配置解析失败: ", ""},
  };
  for (const auto& c : cases) {
    test::ClientHome h;
    const fs::path file = h.home() / ".claude.json";
    if (c.before) h.file(".claude.json", *c.before);
    auto done = remove_json_entry(file);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << c.name << ": " << done.error().text;
      if (c.before) {
        EXPECT_EQ(test::read_file(file), c.after) << c.name;
      } else {
        // There is nothing to remove from a missing file, and the success must not leave a new one
        // behind.
        EXPECT_FALSE(fs::exists(file)) << c.name;
      }
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_TRUE(done.error().text.starts_with(c.error)) << c.name << ": " << done.error().text;
      EXPECT_EQ(test::read_file(file), *c.before) << c.name;
    }
    // The backup is made before parsing, so the two cases that fail with a parse error have one as
    // well.
    EXPECT_EQ(fs::exists(h.home() / ".claude.json.bak"), c.before.has_value()) << c.name;
  }
}

// Both edits parse the whole file and write it out again, so a value the parser cannot hold
// exactly would be changed far away from the entry. Such files are refused, and the message names
// the number or key.
TEST(JsonEntryEdits, RefuseTextTheRewriteWouldNotGiveBackAsItWas) {
  struct Case {
    std::string name;
    std::string before;
    std::string reason;  // "": the edit goes ahead; else part of the refusal
  };
  // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit integer, and 1e400 is
  // beyond a double's range of about 1.8e308. Keys are compared per object, and an outer object's
  // keys must be remembered while an inner one is read. A syntax error outranks a lossy number or
  // repeated key found earlier, and too deep nesting outranks a syntax error. The root object
  // counts as one level: with 255 arrays it makes 256 and passes, with 300 it makes 301.
  const Case cases[] = {
      {"integer above 2^64", R"({"id": 18446744073709551616, "mcpServers": {}})", "18446744073709551616"},
      {"integer below -2^63", R"({"mcpServers": {}, "n": [-9223372036854775809]})", "-9223372036854775809"},
      {"number beyond a double", R"({"mcpServers": {}, "x": 1e400})", "1e400"},
      {"duplicate top-level key", R"({"theme": "dark", "theme": "light", "mcpServers": {}})", "\"theme\""},
      {"duplicate key deep inside",
       R"({"mcpServers": {"a": {"env": {"K": "1", "K": "2"}}}})", "\"K\""},
      {"largest unsigned and smallest signed", R"({"mcpServers": {}, "u": 18446744073709551615, "s": -9223372036854775808})",
       ""},
      {"same key in sibling objects", R"({"mcpServers": {"a": {"k": 1}, "b": {"k": 2}}, "k": 3})", ""},
      {"same key in the objects of an array", R"({"mcpServers": {}, "l": [{"k": 1}, {"k": 2}], "k": 3})", ""},
      {"key repeated after an object holding it", R"({"k": {"k": 1}, "mcpServers": {}, "k": 2})", "\"k\""},
      {"key repeated after a deeper member closed", R"({"mcpServers": {"a": {"x": {"y": 1}}, "b": 1, "a": 2}})",
       "\"a\""},
      {"lossy integer, then a syntax error", R"({"mcpServers": {}, "id": 18446744073709551616, "x": })",
       "syntax error"},
      {"repeated key, then a syntax error", R"({"mcpServers": {}, "t": 1, "t": 2,})", "syntax error"},
      {"nested too deep", R"({"mcpServers": {}, "x": )" + std::string(300, '[') + std::string(300, ']') + "}",
       "JSON 嵌套超过 256 层"},
      {"nested too deep past a syntax error",
       R"({"mcpServers": {},, "x": )" + std::string(300, '[') + std::string(300, ']') + "}", "JSON 嵌套超过 256 层"},
      {"nested 256 deep", R"({"mcpServers": {}, "x": )" + std::string(255, '[') + std::string(255, ']') + R"(, "k": 3})",
       ""},
  };
  for (const auto& c : cases) {
    for (const bool merge : {true, false}) {
      const std::string label = c.name + (merge ? " (merge)" : " (removal)");
      test::ClientHome h;
      const fs::path file = h.home() / ".cursor/mcp.json";
      h.file(".cursor/mcp.json", c.before);
      auto done = merge ? merge_json_entry(file, kEntry) : remove_json_entry(file);
      if (c.reason.empty()) {
        ASSERT_TRUE(done) << label << ": " << done.error().text;
        const std::string after = test::read_file(file);
        // One value stands for the whole file here: the largest unsigned integer in its own case,
        // and in the other passing cases the top-level "k": 3 that each of them holds.
        EXPECT_NE(after.find(c.name.starts_with("largest") ? "18446744073709551615" : "\"k\": 3"), std::string::npos)
            << label << ": " << after;
        continue;
      }
      ASSERT_FALSE(done) << label;
      // The two edits word the failure differently, but the reason after the prefix must appear in
      // both.
      const std::string prefix = merge ? "原 JSON 配置文件语法有误，已中止写入以免覆盖: " : "原 JSON 配置解析失败: ";
      EXPECT_TRUE(done.error().text.starts_with(prefix)) << label << ": " << done.error().text;
      EXPECT_NE(done.error().text.find(c.reason), std::string::npos) << label << ": " << done.error().text;
      // A refusal must leave the text exactly as it was, without even the sorting and indenting a
      // successful edit brings.
      EXPECT_EQ(test::read_file(file), c.before) << label;
    }
  }
}

// A rewrite that puts a new file in place of the old one loses the mode and any link unless it
// takes care of both, and these checks hold it to that.
TEST(GuardedRewrite, KeepsTheModeWritesThroughLinksAndMakesNewFilesPrivate) {
  test::ClientHome h;
  h.file(".cursor/mcp.json", "{}");
  ::chmod((h.home() / ".cursor/mcp.json").c_str(), 0600);
  h.file("dotfiles/claude.json", R"({"a":1})");
  ::chmod((h.home() / "dotfiles/claude.json").c_str(), 0640);
  // A relative link target is resolved from the folder of the link, which here is home.
  fs::create_symlink("dotfiles/claude.json", h.home() / ".claude.json");

  ASSERT_TRUE(merge_json_entry(h.home() / ".cursor/mcp.json", kEntry));
  EXPECT_EQ(test::mode_of(h.home() / ".cursor/mcp.json"), 0600u);
  // The backup holds the same contents as the private file, so it must not be readable by more
  // users than the original.
  EXPECT_EQ(test::mode_of(h.home() / ".cursor/mcp.json.bak"), 0600u);

  ASSERT_TRUE(merge_json_entry(h.home() / ".claude.json", kEntry));
  EXPECT_TRUE(fs::is_symlink(h.home() / ".claude.json"));
  EXPECT_TRUE(h.read("dotfiles/claude.json").find("kestrelmound") != std::string::npos);
  EXPECT_EQ(test::mode_of(h.home() / "dotfiles/claude.json"), 0640u);
  // The backup is named after the path the caller gave, so it lies beside the link and not beside
  // the link's target.
  EXPECT_EQ(h.read(".claude.json.bak"), R"({"a":1})");

  ASSERT_TRUE(merge_json_entry(h.home() / ".codeium/windsurf/mcp_config.json", kEntry));
  // There is no earlier mode to keep here, so the new file is readable and writable by its owner
  // only. The two missing folders above it are created on the way.
  EXPECT_EQ(test::mode_of(h.home() / ".codeium/windsurf/mcp_config.json"), 0600u);
  // No temporary file is left beside any of them.
  for (const auto& [rel, content] : test::files_under(h.home())) {
    // This runs after all three edits, so it covers the plain file, the linked one and the new
    // one.
    EXPECT_EQ(rel.find(".tmp-"), std::string::npos) << rel;
  }
}

TEST(GuardedRewrite, ChainsOfLinksAreFollowedAndADanglingLinkStaysALink) {
  test::ClientHome h;
  h.file("store/real.json", R"({"b":2})");
  h.folder(".cursor");
  fs::create_symlink("store/real.json", h.home() / "store-link.json");
  // The target starts with "../" because it is resolved from .cursor. The chain runs from mcp.json
  // to store-link.json to store/real.json.
  fs::create_symlink("../store-link.json", h.home() / ".cursor/mcp.json");
  ASSERT_TRUE(merge_json_entry(h.home() / ".cursor/mcp.json", kEntry));
  EXPECT_TRUE(fs::is_symlink(h.home() / ".cursor/mcp.json"));
  // The link in the middle must survive too: following only one step would replace it with a plain
  // file.
  EXPECT_TRUE(fs::is_symlink(h.home() / "store-link.json"));
  EXPECT_TRUE(config_has_server_entry(h.home() / "store/real.json"));

  // A link to a folder that is gone: a clear failure, the link kept as it is.
  fs::create_symlink("../gone/x.json", h.home() / ".cursor/dangling.json");
  // The link's own folder exists, so this fails at the write and not at creating a folder, and the
  // message has the write prefix.
  auto done = merge_json_entry(h.home() / ".cursor/dangling.json", kEntry);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().text.starts_with("写入配置文件失败: ")) << done.error().text;
  EXPECT_TRUE(fs::is_symlink(h.home() / ".cursor/dangling.json"));
  // The missing folder of a link's target is not created, unlike the missing folders of an
  // ordinary path.
  EXPECT_FALSE(fs::exists(h.home() / "gone"));
}

TEST(GuardedRewrite, AFileChangedByAnotherProgramIsReadAgainOnceThenLeftToIt) {
  struct Case {
    std::string name;
    int changes;  // how many attempts another program writes during
    bool succeeds;
  };
  // There are two attempts, numbered 0 and 1. With one change, attempt 0 is disturbed and attempt
  // 1 goes through; with two changes both are disturbed and the merge gives up.
  const Case cases[] = {{"changed once", 1, true}, {"changed every time", 2, false}};
  for (const auto& c : cases) {
    test::ClientHome h;
    const fs::path file = h.home() / ".cursor/mcp.json";
    h.file(".cursor/mcp.json", R"({"mine":1})");
    int writes = 0;
    // The callback runs during each attempt, after the file was read and before it is replaced,
    // and plays the other program at the moment that matters.
    auto done = merge_json_entry(file, kEntry, [&](int attempt) {
      if (attempt >= c.changes) return;
      ++writes;
      test::write_file(file, "{\"theirs\":" + std::to_string(writes) + "}");
    });
    if (c.succeeds) {
      ASSERT_TRUE(done) << c.name;
      const Json doc = parse_json(test::read_file(file)).value();
      EXPECT_EQ(doc.value("theirs", 0), 1) << c.name;  // the other program's change is kept
      // The second attempt has to start from a fresh read. Merging into the text read first would
      // bring "mine" back and lose the other program's change.
      EXPECT_FALSE(doc.contains("mine")) << c.name;
      EXPECT_TRUE(doc["mcpServers"].contains("kestrelmound")) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error().text, "写入配置文件失败: 配置文件在写入期间被其他程序修改");
      // The number 2 shows that the callback wrote twice and that no third attempt followed, as
      // that one would have been undisturbed and succeeded.
      EXPECT_EQ(test::read_file(file), R"({"theirs":2})") << c.name;
    }
  }
  // A file that appears while a missing one is being created counts as a change too.
  test::ClientHome h;
  const fs::path file = h.home() / ".cursor/mcp.json";
  // Removing from a missing file creates nothing, so the merge below still starts without one.
  auto done = remove_json_entry(file);
  ASSERT_TRUE(done);
  // This callback ignores the attempt number and writes every time, so no attempt is left
  // undisturbed.
  auto created = merge_json_entry(file, kEntry, [&](int) { test::write_file(file, "{\"theirs\":true}"); });
  ASSERT_FALSE(created);
  EXPECT_EQ(test::read_file(file), "{\"theirs\":true}");
}

// Replacing a file by renaming needs write permission on its folder only, so the file's own
// read-only mode has to be respected separately.
TEST(GuardedRewrite, AFileMadeReadOnlyIsLeftAsItIs) {
  struct Case {
    std::string name;
    std::string rel;
    // One signature for all four edits lets the loop below treat the JSON and Codex writers alike.
    std::function<Result<void>(const fs::path&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"JSON install", ".cursor/mcp.json", [](const fs::path& p) { return merge_json_entry(p, kEntry); },
       "写入配置文件失败: "},
      {"JSON removal", ".cursor/mcp.json", [](const fs::path& p) { return remove_json_entry(p); }, "写入配置失败: "},
      {"Codex install", ".codex/config.toml",
       [](const fs::path& p) { return write_codex_table(p, codex_toml_table(test::ordinary_launch())); },
       "写入 ~/.codex/config.toml 失败: "},
      {"Codex removal", ".codex/config.toml", [](const fs::path& p) { return remove_codex_table(p); },
       "写入 config.toml 失败: "},
  };
  // The same JSON line also serves as config.toml. The Codex edits work line by line and find no
  // server table in it, so they get as far as the write, whose error is expected here.
  const std::string before = R"({"mcpServers": {"kestrelmound": {"command": "old"}}})";
  for (const auto& c : cases) {
    test::ClientHome h;
    const fs::path file = h.home() / c.rel;
    h.file(c.rel, before);
    ::chmod(file.c_str(), 0444);
    auto done = c.edit(file);
    ASSERT_FALSE(done) << c.name;
    EXPECT_TRUE(done.error().text.starts_with(c.error)) << c.name << ": " << done.error().text;
    EXPECT_EQ(test::read_file(file), before) << c.name;
    // The edit must not clear the read-only mode to get its write through, nor leave it cleared
    // after failing.
    EXPECT_EQ(test::mode_of(file), 0444u) << c.name;
  }
}

TEST(GuardedRewrite, ALinkPointedElsewhereDuringTheRewriteIsFollowedAgain) {
  struct Case {
    std::string name;
    int relinks;  // how many attempts another program points the link elsewhere during
    bool succeeds;
  };
  // Relinked once, the link goes from a to b during attempt 0, and attempt 1 writes b. Relinked
  // every time, it goes on to c during attempt 1, and the merge gives up.
  const Case cases[] = {{"relinked once", 1, true}, {"relinked every time", 2, false}};
  for (const auto& c : cases) {
    test::ClientHome h;
    h.file("store/a.json", R"({"a":1})");
    h.file("store/b.json", R"({"b":1})");
    h.file("store/c.json", R"({"c":1})");
    const fs::path link = h.home() / ".claude.json";
    fs::create_symlink("store/a.json", link);
    const char* next_targets[] = {"store/b.json", "store/c.json"};
    auto done = merge_json_entry(link, kEntry, [&](int attempt) {
      // The guard also keeps the index into next_targets within its two elements, since relinks is
      // at most 2.
      if (attempt >= c.relinks) return;
      // Creating a link fails when the name is taken, so the old one is removed first.
      fs::remove(link);
      fs::create_symlink(next_targets[attempt], link);
    });
    // By the time of the write the link no longer points at a.json, so this file must stay
    // untouched in both cases. Writing to the target resolved at the start would fail here.
    EXPECT_EQ(h.read("store/a.json"), R"({"a":1})") << c.name;
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
    if (c.succeeds) {
      ASSERT_TRUE(done) << c.name << ": " << done.error().text;
      EXPECT_TRUE(config_has_server_entry(h.home() / "store/b.json")) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error().text, "写入配置文件失败: 配置文件在写入期间被其他程序修改");
      // Neither later target may hold the entry after a failure, so the link is checked before
      // each write and not only after it.
      EXPECT_EQ(h.read("store/b.json"), R"({"b":1})") << c.name;
      EXPECT_EQ(h.read("store/c.json"), R"({"c":1})") << c.name;
    }
  }
}

// A folder that cannot be created has its own message, distinct from the one for a failed write.
TEST(GuardedRewrite, UnwritableFolderGivesTheFolderText) {
  // A file where the folder should be (permissions would not stop root).
  test::ClientHome h;
  h.file(".codeium", "a file where the folder should be");
  auto done = merge_json_entry(h.home() / ".codeium/windsurf/mcp_config.json", kEntry);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().text.starts_with("创建配置目录失败: ")) << done.error().text;
  // The file in the way belongs to the user and must not be removed to make room for the folder.
  EXPECT_EQ(h.read(".codeium"), "a file where the folder should be");
}

}  // namespace
}  // namespace km::mcp
