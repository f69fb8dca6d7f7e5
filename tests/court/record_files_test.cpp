// Session record folders and files: the folder name rules, the choice of the
// record folder, clean and free names, the transcript write with its
// reuse rules and a failing temporary write, the draft deletion's safety
// rule and the opener.
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/court/record_files.h"
#include "lib/court/record_folders.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace km::lib;
using km::test::read_file;
using km::test::TempDir;
using km::test::write_file;

TEST(RecordFolders, NameRules) {
  // Both questions are asked of each name, so a hearing folder must also not count as a meeting
  // folder, and the other way round.
  struct Case {
    const char* name;
    bool hearing;
    bool meeting;
  };
  // The last two long names differ by two characters around the length limit. It counts characters
  // and not bytes: the accepted name has 24 characters but 64 bytes in UTF-8. A number prefix also
  // has to be the right one, as 01_ and 10_ before the same words show.
  const Case cases[] = {
      {"09_庭审材料", true, false},
      {"09-Hearing bundle", true, false},
      {"09 期日", true, false},
      {"09_证据", false, false},           // number prefix without a hearing word
      {"09庭审", true, false},             // no separator, but a short name holding 庭审
      {"Hearing", true, false},            // exact names in lower case
      {"courtroom", true, false},
      {"  庭审记录  ", true, false},       // trimmed first
      {".庭审", false, false},             // hidden
      {"", false, false},
      {"2024年第一次庭审安排表及相关证据材料汇总清单附件", false, false},  // 26 characters
      {"2024年第一次庭审安排表及相关证据材料汇总清单", true, false},      // 24 characters
      {"01_client notes", false, true},
      {"10_client notes", false, false},
      {"Client Notes", false, true},
      {"01-会谈", false, true},
      {"打合せ記録", false, true},
      {"客户访谈资料", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_hearing_folder_name(c.name), c.hearing) << c.name;
    EXPECT_EQ(is_meeting_folder_name(c.name), c.meeting) << c.name;
  }
}

TEST(RecordFolders, CaseFolderNameAndMeetingMode) {
  EXPECT_EQ(record_case_folder_name("case_0123abcd-x"), "case_0123abcd-x");
  // Dots, slashes and Chinese characters are dropped, so the result is one plain folder name that
  // cannot climb out of its parent. If nothing is left, "default" is used.
  EXPECT_EQ(record_case_folder_name("../案件/1"), "1");
  EXPECT_EQ(record_case_folder_name("案件"), "default");
  EXPECT_TRUE(is_meeting_session_mode(std::string("  MEETING ")));
  EXPECT_FALSE(is_meeting_session_mode(std::string("court")));
  // No mode given means a court session.
  EXPECT_FALSE(is_meeting_session_mode(std::nullopt));
}

// One layout of the case's three folders and the choice expected from it. Under the temporary
// folder, p is the project, f the filing and m the local mirror folder.
struct FolderCase {
  const char* what;
  std::vector<std::string> mirror, filing, project;  // subfolders; none: folder absent
  bool mirror_bound, filing_bound, project_bound;
  std::optional<std::string> mode;
  std::string kind, target, label;  // target relative to the temporary folder
};

TEST(RecordFolders, ChoiceOverTheCaseFolders) {
  // The rows fix the order of choice. Mirror, filing and project folder are searched in turn for a
  // matching subfolder, and if none has one, the first bound folder is used itself. Names sort by
  // bytes, so "Hearing" comes before "courtroom". For meetings a name with 笔录 wins even over one
  // that sorts earlier.
  const std::vector<FolderCase> cases = {
      {"09 first", {}, {}, {"09_庭审材料", "庭审"}, false, false, true, std::nullopt, "hearing_dir", "p/09_庭审材料",
       "庭审目录（09_庭审材料）"},
      {"sorted, upper case first", {}, {}, {"courtroom", "Hearing"}, false, false, true, std::nullopt, "hearing_dir",
       "p/Hearing", "庭审目录（Hearing）"},
      {"filing searched after the mirror", {"证据"}, {"庭审"}, {}, true, true, false, std::nullopt, "hearing_dir",
       "f/庭审", "庭审目录（庭审）"},
      {"mirror itself before the project folder", {"证据"}, {}, {"证据"}, true, false, true, std::nullopt,
       "project_dir", "m", "项目根目录（m）"},
      {"filing folder alone", {}, {"证据"}, {}, false, true, false, std::nullopt, "project_dir", "f",
       "项目根目录（f）"},
      {"meeting variant by mode", {}, {}, {"01_会谈", "庭审"}, false, false, true, std::string(" Meeting "),
       "meeting_dir", "p/01_会谈", "会谈目录（01_会谈）"},
      {"meeting preference: 笔录 first", {}, {}, {"01_client", "接待笔录"}, false, false, true,
       std::string("meeting"), "meeting_dir", "p/接待笔录", "会谈目录（接待笔录）"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Creates a bound folder with its subfolders and returns its path. An unbound one gives
    // nothing and is not created either.
    auto make = [&](const char* name, const std::vector<std::string>& subs, bool bound) -> std::optional<std::string> {
      if (!bound) return std::nullopt;
      fs::create_directories(dir.path() / name);
      for (const auto& s : subs) fs::create_directories(dir.path() / name / s);
      return (dir.path() / name).string();
    };
    CaseRecordFolders folders{.source_dir = make("p", c.project, c.project_bound),
                              .filing_dir = make("f", c.filing, c.filing_bound),
                              .local_mirror_dir = make("m", c.mirror, c.mirror_bound)};
    const auto t = resolve_session_record_dir(c.mode, "case_1", folders, dir.path() / "vault");
    EXPECT_EQ(t.target_kind, c.kind) << c.what;
    // The full path is compared, so the right kind found in the wrong folder fails too.
    EXPECT_EQ(t.target_dir, (dir.path() / c.target).string()) << c.what;
    EXPECT_EQ(t.display_label, c.label) << c.what;
    EXPECT_TRUE(t.has_bound_project_dir) << c.what;
  }
}

TEST(RecordFolders, LinksMissingFoldersAndTheVaultFallback) {
  TempDir dir;
  fs::create_directories(dir.path() / "p" / "证据");
  fs::create_directories(dir.path() / "elsewhere");
  // The link points outside the project folder; following it would put the records somewhere the
  // case was never bound to.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "p" / "庭审");
  // The trailing slash and spaces must be gone from the chosen path, as the comparison below
  // shows.
  CaseRecordFolders folders{.source_dir = (dir.path() / "p/").string() + "  "};
  // A link named like a hearing folder is no hearing folder.
  auto t = resolve_session_record_dir(std::nullopt, "c", folders, dir.path());
  EXPECT_EQ(t.target_kind, "project_dir");
  EXPECT_EQ(t.target_dir, (dir.path() / "p").string());

  // A bound folder that is gone is not usable; nothing is created by a choice.
  folders.source_dir = (dir.path() / "gone").string();
  t = resolve_session_record_dir(std::nullopt, "case_9", folders, dir.path());
  // The last value says that no project folder is bound, although the case does name one: a folder
  // that cannot be used counts as none.
  EXPECT_EQ(t, (CourtArchiveTarget{(dir.path() / "out/vault/court_records/case_9").string(), "vault_fallback",
                                   "本地卷宗暂存目录（未绑定项目文件夹）", false}));
  t = resolve_meeting_record_dir("案件", folders, dir.path());
  // Meetings get their own folder beside the court records, and the case id 案件 falls back to
  // "default" as in the folder name test.
  EXPECT_EQ(t.target_dir, (dir.path() / "out/vault/meeting_records/default").string());
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST(RecordFiles, CleanStems) {
  // Characters not allowed in file names and control characters become underscores, and dots and
  // underscores are then trimmed from the ends, so a path turns into a harmless single name. If
  // nothing is left, the default stem is used. The literals in the last row are split because a
  // hex escape would otherwise swallow the letter after it.
  const std::pair<std::string, std::string> cases[] = {
      {"  庭审记录_2025/03/01 10:30?  ", "庭审记录_2025_03_01 10_30"},
      {"...", "庭审速记与复盘"},
      {"   ", "庭审速记与复盘"},
      {"../../etc/passwd", "etc_passwd"},
      {".hidden", "hidden"},
      {"a\x01" "b\xc2\x85" "c", "a_b_c"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(sanitize_record_stem(in), want) << in;
  }
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "庭";
  std::string seventy_two;
  for (int i = 0; i < 72; ++i) seventy_two += "庭";
  // 72 of these characters take 216 bytes, so here the character limit applies and not the byte
  // budget.
  EXPECT_EQ(sanitize_record_stem(hundred), seventy_two);

  // Wide characters: the byte budget (231) binds before 72 characters, cut
  // between characters; "_999.docx" still makes a name the system takes.
  auto times = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::pair<std::string, std::string> wide[] = {
      {times("𠀀", 72), times("𠀀", 57)},                // 4 bytes each: 228
      {"a" + times("𠀀", 72), "a" + times("𠀀", 57)},    // 229: the 58th would cross
      {"abc" + times("𠀀", 72), "abc" + times("𠀀", 57)},  // 231 exactly
      {times("𠀀", 57) + ".𠀀", times("𠀀", 57)},        // the cut leaves a trailing dot: trimmed
      {times("a", 60) + times("庭", 12), times("a", 60) + times("庭", 12)},  // 96 bytes: kept
  };
  TempDir dir;
  for (const auto& [in, want] : wide) {
    const std::string got = sanitize_record_stem(in);
    EXPECT_EQ(got, want) << in.size();
    EXPECT_LE(got.size(), 231u);
    // 231 bytes and the nine of "_999.docx" make 240, within the 255 that common Linux file
    // systems allow for a name. Creating the file proves it.
    write_file(dir.path() / (got + "_999.docx"), "x");
  }
}

TEST(RecordFiles, ANameThatCannotBeLookedUpStopsWithItsOwnError) {
  TempDir dir;
  const auto target = CourtArchiveTarget{dir.path().string(), "project_dir", "x", true};
  // 80 characters are over the stem limit but are taken as they are: shortening is the job of
  // sanitize_record_stem and not of this function.
  auto wide = unique_record_path(target, std::string(80, 'a'), ".docx");
  ASSERT_TRUE(wide) << wide.error().text;
  // The long ending makes the lookup itself fail. If that failure were read as "name taken", the
  // search would go on to _2 and _3, which fail in the same way.
  auto failed = unique_record_path(target, "庭审记录", std::string(300, 'x'));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("检查归档文件名失败 (")) << failed.error().text;
  EXPECT_NE(failed.error().text.find("File name too long"), std::string::npos) << failed.error().text;
}

// A target made by hand, without the folder choice. The folder need not exist, as the first save
// creates it.
CourtArchiveTarget target_in(const fs::path& dir) {
  return CourtArchiveTarget{dir.string(), "project_dir", "项目根目录（x）", true};
}

TEST(RecordFiles, FreeNamesAndRepeatedSaves) {
  TempDir dir;
  const auto target = target_in(dir.path() / "rec");
  auto first = write_session_transcript(target, "庭审记录_0301", "庭审", std::nullopt);
  ASSERT_TRUE(first) << first.error().text;
  // The last value counts bytes: two Chinese characters of three bytes each.
  EXPECT_EQ(*first, (CourtTranscriptSaved{(dir.path() / "rec/庭审记录_0301.md").string(), target.target_dir,
                                          "project_dir", 6}));
  auto second = write_session_transcript(target, "庭审记录_0301", "", std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->saved_path, (dir.path() / "rec/庭审记录_0301_2.md").string());
  // An empty transcript is saved too, as a file of zero bytes with its own number.
  EXPECT_EQ(second->bytes_written, 0u);
  // The reused path is rewritten in place; nothing temporary stays behind.
  auto again = write_session_transcript(target, "ignored", "第二版\r\n", first->saved_path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->saved_path, first->saved_path);
  EXPECT_EQ(read_file(first->saved_path), "第二版\r\n");
  for (const auto& e : fs::directory_iterator(dir.path() / "rec")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".km_court_autosave_")) << e.path();
  }
  // A dangling link takes a name too: the next save never writes through it.
  fs::create_symlink(dir.path() / "nowhere.md", dir.path() / "rec/会谈记录_1.md");
  // A plain existence check follows the link, finds no target and would call the name free. The
  // link itself has to be looked at.
  auto linked = unique_record_path(target, "会谈记录_1", ".md");
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, dir.path() / "rec/会谈记录_1_2.md");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere.md"));
}

TEST(RecordFiles, WhichExistingPathsASaveMayRewrite) {
  TempDir dir;
  const fs::path rec = dir.path() / "rec";
  const auto target = target_in(rec);
  fs::create_directories(rec / "sub");
  write_file(rec / "notes.md", "律师自己的笔记");
  write_file(rec / "庭审记录_一审第一次开庭（律师手记）.md", "手记\r\n原样");
  write_file(dir.path() / "outside.md", "外部");
  fs::create_symlink(dir.path() / "outside.md", rec / "庭审记录_link.md");
  fs::create_directories(rec / "庭审记录_folder.md");
  struct Case {
    std::string existing;
    std::string written;  // relative to rec
  };
  // A refused path is no error: the text goes to the next free name for the stem instead. The rows
  // share one folder, so each number depends on the rows before it, and a row added in the middle
  // shifts those that follow.
  const Case cases[] = {
      {"  " + (rec / "庭审记录_new.md").string() + " ", "庭审记录_new.md"},  // accepted, created
      {(rec / "会谈记录_a.md").string(), "会谈记录_a.md"},
      {(rec / "notes.md").string(), "庭审记录_s.md"},                       // the lawyer's own file
      // The lawyer's own file with a transcript's name: not written by this run.
      {(rec / "庭审记录_一审第一次开庭（律师手记）.md").string(), "庭审记录_s_2.md"},
      {(rec / "庭审记录_x.MD").string(), "庭审记录_s_3.md"},                // upper-case ending
      {(rec / "庭审记录_x.txt").string(), "庭审记录_s_4.md"},
      {(rec / "sub/../庭审记录_y.md").string(), "庭审记录_s_5.md"},        // ".."
      {(dir.path() / "庭审记录_z.md").string(), "庭审记录_s_6.md"},         // another folder
      {(rec / "庭审记录_link.md").string(), "庭审记录_s_7.md"},             // a link
      {(rec / "庭审记录_folder.md").string(), "庭审记录_s_8.md"},           // a folder
      {"   ", "庭审记录_s_9.md"},
  };
  for (const auto& c : cases) {
    auto saved = write_session_transcript(target, "庭审记录_s", "新文本", c.existing);
    ASSERT_TRUE(saved) << c.existing << ": " << saved.error().text;
    EXPECT_EQ(saved->saved_path, (rec / c.written).string()) << c.existing;
  }
  // The new names alone do not prove that the old files were left alone, so their contents are
  // compared too.
  EXPECT_EQ(read_file(rec / "notes.md"), "律师自己的笔记");
  EXPECT_EQ(read_file(rec / "庭审记录_一审第一次开庭（律师手记）.md"), "手记\r\n原样");
  EXPECT_EQ(read_file(dir.path() / "outside.md"), "外部");
}

TEST(RecordFiles, AFailedTemporaryWriteNeverTouchesTheSavedTranscript) {
  TempDir dir;
  const fs::path rec = dir.path() / "rec";
  const auto target = target_in(rec);
  auto first = write_session_transcript(target, "庭审记录_0301", "第一段\n第二段\n", std::nullopt);
  ASSERT_TRUE(first);
  // A temporary name that cannot be created (a folder is there): the write fails.
  fs::create_directories(rec / ".km_court_autosave_taken.tmp");
  const TempNamer taken = [] { return std::string(".km_court_autosave_taken.tmp"); };
  // Passing the name maker in lets the test fix the temporary name, so the collision is certain.
  auto failed = write_session_transcript(target, "x", "截断", first->saved_path, taken);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("写入庭审归档记录失败 (" + first->saved_path + "): ")) << failed.error().text;
  // The new text goes to the temporary file first, so a failure there leaves the old transcript
  // complete and not cut short.
  EXPECT_EQ(read_file(first->saved_path), "第一段\n第二段\n");
  // With no file there yet, the text is written directly instead.
  auto direct = write_session_transcript(target, "庭审记录_0302", "新", std::nullopt, taken);
  ASSERT_TRUE(direct) << direct.error().text;
  EXPECT_EQ(read_file(direct->saved_path), "新");
}

TEST(RecordFiles, AnUncreatableFolderIsReported) {
  TempDir dir;
  // An ordinary file where a parent folder is needed makes the creation fail whatever rights the
  // user has.
  write_file(dir.path() / "file", "x");
  const auto target = target_in(dir.path() / "file" / "rec");
  auto saved = write_session_transcript(target, "庭审记录_1", "x", std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text.starts_with("创建归档目录失败 (" + target.target_dir + "): ")) << saved.error().text;
}

TEST(RecordFiles, DraftDeletionSafetyRule) {
  TempDir dir;
  const fs::path rec = dir.path() / "rec";
  fs::create_directories(rec / "sub");
  write_file(dir.path() / "outside.md", "x");
  // Has the right name but lies outside the record folder, so that the folder rule is tested apart
  // from the name rule.
  write_file(dir.path() / "庭审记录_0301.md", "x");
  for (const char* name : {"庭审记录_0301.md", "会谈记录_1.md", "会谈录音_1.mp3", "会谈录音_2.wav", "notes.md",
                           "会谈录音_3.md", "庭审记录_4.MD", "sub/庭审记录_5.md"}) {
    write_file(rec / name, "x");
  }
  fs::create_symlink(dir.path() / "outside.md", rec / "庭审记录_link.md");
  const std::string d = rec.string();
  struct Case {
    std::string path;
    std::optional<bool> deleted;  // none: refused
  };
  // True means deleted, false that there was nothing to delete, and an empty value that the path
  // was refused with an error. The rows run in order on the same files, so the second row finds
  // its file gone because of the first. A recording's prefix needs a recording's ending, which is
  // why 会谈录音_3.md is refused.
  const Case cases[] = {
      {d + "/庭审记录_0301.md", true},
      {d + "/庭审记录_0301.md", false},  // gone already
      {" " + d + "/会谈记录_1.md ", true},
      {d + "/会谈录音_1.mp3", true},
      {d + "/会谈录音_2.wav", true},
      {d + "/会谈录音_missing.wav", false},
      {"", false},
      {"   ", false},
      {d + "/notes.md", std::nullopt},
      {d + "/会谈录音_3.md", std::nullopt},
      {d + "/庭审记录_4.MD", std::nullopt},
      {d + "/sub/庭审记录_5.md", std::nullopt},
      {d + "/sub/../庭审记录_0301.md", std::nullopt},
      {(dir.path() / "庭审记录_0301.md").string(), std::nullopt},
      {d + "/庭审记录_link.md", true},  // the link goes, not what it names
  };
  for (const auto& c : cases) {
    auto r = delete_session_draft(d, c.path);
    if (c.deleted) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text;
      EXPECT_EQ(*r, *c.deleted) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().text, kDraftRefusal);
    }
  }
  // A refusal must also leave the file in place, which the error text alone does not show.
  for (const char* kept : {"notes.md", "会谈录音_3.md", "庭审记录_4.MD", "sub/庭审记录_5.md"}) {
    EXPECT_TRUE(fs::exists(rec / kept)) << kept;
  }
  // The target of the deleted link is still there, so the link was removed without being followed.
  EXPECT_TRUE(fs::exists(dir.path() / "outside.md"));
  EXPECT_TRUE(fs::exists(dir.path() / "庭审记录_0301.md"));
}

TEST(RecordFiles, TheOpenerGetsTheDocumentAsItsOneArgument) {
  TempDir dir;
  const fs::path log = dir.path() / "opened.log";
  const fs::path opener = dir.path() / "opener";
  // Logs the number of arguments and the first one. A path split at its characters would give a
  // count other than 1.
  write_file(opener, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + log.string() + "'\nexit \"${KM_TEST_EXIT:-0}\"\n");
  fs::permissions(opener, fs::perms::owner_all);
  // The name holds characters that a shell would act on; the log has to show it whole and
  // unchanged.
  const fs::path doc = dir.path() / "会谈笔录_a&b^c;$(touch x).docx";
  write_file(doc, "docx");
  ASSERT_TRUE(open_with_default_app(opener, doc.string()));
  EXPECT_EQ(read_file(log), "1|" + doc.string() + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "x"));

  auto missing = open_with_default_app(opener, (dir.path() / "none.docx").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "目标文件不存在: " + (dir.path() / "none.docx").string());

  // An opener that runs but exits with an error gets its own text, different from the one for an
  // opener that cannot be started at all.
  const fs::path failing = dir.path() / "failing";
  write_file(failing, "#!/bin/sh\nexit 3\n");
  fs::permissions(failing, fs::perms::owner_all);
  auto refused = open_with_default_app(failing, doc.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "系统未能启动默认 Word / WPS 程序");

  auto unstartable = open_with_default_app(dir.path() / "no-opener", doc.string());
  ASSERT_FALSE(unstartable);
  EXPECT_TRUE(unstartable.error().text.starts_with("调用 Windows 默认程序打开 Word 文档失败: "));
}

}  // namespace
