// The Linux system and mount folders among the forbidden project folders:
// judged directly, and refused by create_case and set_case_source_dir with
// the forbidden-folder text before anything is written or created.
#include <gtest/gtest.h>

#include <cstdlib>

#include "db/cases/case_dirs.h"
#include "db/cases/folder_rules.h"
#include "lib/router/command_router.h"
#include "state/app_state.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace km::lib {
namespace {

namespace fs = std::filesystem;

// A temporary home and vault with a real router on top, so the rules can be tested both directly
// and through commands. The paths depend on dir, which is therefore declared first.
struct Fixture {
  km::test::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path vault = dir.path() / "vault";
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>();
  std::unique_ptr<CommandRouter> router;
  km::test::ScopedEnv env;

  Fixture() {
    fs::create_directories(home / ".local/share/Trash/files");
    fs::create_directories(home / "Desktop");
    // Redirects the home lookup, so the Trash and Desktop rows are judged against the temporary
    // home and not that of the user running the tests.
    env.home(home);
    // copy_file does not create folders, so this one has to exist before the schema is copied into
    // it.
    fs::create_directories(vault / "core");
    fs::copy_file(fs::path(KM_SOURCE_ROOT) / "resources/runtime/core/schema.sql", vault / "core" / "schema.sql");
    state->vault_root = vault;
    state::set_db_path(*state, vault / "out" / "vault" / "kestrelmound.db");
    RouterConfig config;
    config.state = state;  // no folder rules given: the built-in ones apply
    // The state is shared with the router, so it has to carry the vault and database paths before
    // commands are run.
    router = std::make_unique<CommandRouter>(std::move(config));
  }
  // Turns success and failure into one string, so a test can compare either with a single check.
  // The "error: " prefix keeps the two apart.
  std::string text(std::string_view name, const Json& args) {
    auto a = invoke_and_wait(*router, name, args);
    return a ? dump_compact(*a) : "error: " + a.error().text;
  }
};

TEST(SystemFolders, ForbiddenAndAllowedPaths) {
  Fixture f;
  // The depth decides. /etc and /usr are closed all the way down, /srv and /opt only themselves.
  // Under /media and /run/media the user folder and the drive are closed, but a folder on the
  // drive is open: /media/me/USB is refused, /media/me/USB/案件 is not. Network shares under gvfs
  // work the same way, with the share itself closed.
  const struct {
    std::string path;
    bool forbidden;
  } cases[] = {
      {"/", true},
      {"/home", true},
      {"/home/someone", true},
      {"/root", true},
      {"/media", true},
      {"/media/me", true},
      {"/media/me/USB", true},
      {"/mnt", true},
      {"/mnt/nas", true},
      {"/run/media", true},
      {"/run/media/me", true},
      {"/run/media/me/USB", true},
      {"/srv", true},
      {"/opt", true},
      {"/etc", true},
      {"/etc/ssl/private", true},
      {"/usr/local/cases", true},
      {"/bin", true},
      {"/sbin/x", true},
      {"/lib/x", true},
      {"/lib64/x", true},
      {"/boot/grub", true},
      {"/proc/self", true},
      {"/sys/kernel", true},
      {"/dev/shm/cases", true},
      {"/run", true},
      {"/run/lock/x", true},
      {"/run/user/0", true},
      {"/run/user/0/gvfs", true},
      {"/run/user/0/gvfs/smb-share:server=nas,share=c", true},
      {(f.home / ".local/share/Trash").string(), true},
      {(f.home / ".local/share/Trash/files/old").string(), true},
      // Folders a lawyer keeps cases in.
      {"/media/me/USB/案件", false},
      {"/run/media/me/USB/案件", false},
      {"/run/user/0/gvfs/smb-share:server=nas,share=c/案件", false},
      {"/mnt/nas/案件", false},
      {"/srv/cases", false},
      {"/opt/cases", false},
      {(f.home / "Desktop/案件A").string(), false},
      {(f.dir.path() / "projects/a").string(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::is_forbidden_project_folder(c.path, f.vault), c.forbidden) << c.path;
  }
}

TEST(SystemFolders, CaseCommandsRefuseThemBeforeWriting) {
  Fixture f;
  // Comparing with the complete text makes sure the refusal comes from the folder rule and not
  // from some other failure, such as a denied write to /etc.
  const std::string refused = std::string("error: ") + db::kForbiddenProjectFolderText;
  for (const char* folder : {"/etc", "/home", "/usr/share/cases", "/media/me", "/proc/self", "/dev/shm/x"}) {
    EXPECT_EQ(f.text("create_case", {{"name", "案"}, {"securityLevel", "byok"}, {"sourceDir", folder}}), refused)
        << folder;
  }
  // After six refusals the list is still empty, so no case was stored before its folder was
  // judged.
  EXPECT_EQ(f.text("list_cases", Json::object()), "[]");
  // /dev/shm is normally writable for ordinary users, so a folder created too early would really
  // appear here.
  EXPECT_FALSE(fs::exists("/dev/shm/x"));

  // The fixture makes only Desktop, not this subfolder. canonical() below throws on a missing
  // path, so the command must have created the folder by then.
  const fs::path allowed = f.home / "Desktop/案件A";
  auto created = invoke_and_wait(*f.router, "create_case",
                                 {{"name", "案"}, {"securityLevel", "byok"}, {"sourceDir", allowed.string()}});
  ASSERT_TRUE(created) << created.error().text;
  // The stored folder is the resolved path, which can differ from the given one when the temporary
  // folder lies behind a link.
  EXPECT_EQ((*created)["source_dir"], fs::canonical(allowed).string());
  const std::string id = (*created)["id"].get<std::string>();
  // The case already exists and has a good folder, so this checks that changing the folder later
  // goes through the same rule, again without creating anything.
  EXPECT_EQ(f.text("set_case_source_dir", {{"caseId", id}, {"sourceDir", "/etc/cases"}}), refused);
  EXPECT_FALSE(fs::exists("/etc/cases"));
}

}  // namespace
}  // namespace km::lib
