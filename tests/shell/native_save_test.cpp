// The graph's HTML export in the real window: the page hands its text to
// the shell, GTK's own save dialog asks where, and the shell writes the file
// the lawyer chose. Needs a display: run under Xvfb (`shell.native_save_xvfb`);
// without one it is skipped.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "shell/fake_host.h"
#include "shell/page_bridge.h"
#include "shell/window_host.h"
#include "test_support/temp_dir.h"

namespace km::shell {
namespace {

// Runs the GTK loop until `done` or about ten seconds have passed.
template <class Pred>
bool iterate_until(Pred done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(10 * 1000);
  }
  return done();
}

// The file chooser the save opened, once it is on the screen.
GtkWidget* open_chooser() {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    auto* w = GTK_WIDGET(t->data);
    if (GTK_IS_FILE_CHOOSER(w) && gtk_widget_get_visible(w)) found = w;
  }
  g_list_free(tops);
  return found;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct NativeSave : ::testing::Test {
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
};

TEST_F(NativeSave, TheChosenFileGetsThePageTextAndCancelWritesNothing) {
  test::FakeCommandHost router;
  test::RecordingWindow window;
  auto dialogs = make_native_dialogs();
  PageBridge bridge(router, *dialogs, window);
  ::km::test::TempDir dir;
  const std::string html = "<!DOCTYPE html>\n<h1>案件关系图谱</h1>\n";

  // Table: what the lawyer does in the dialog, the answer expected.
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "cancelled");
    std::optional<lib::CommandAnswer> answer;
    bridge.invoke(kSaveTextFileCommand, {{"defaultPath", (dir.path() / "张三_关系图谱.html").string()}, {"contents", html}},
                  [&](lib::CommandAnswer a) { answer = std::move(a); });
    ASSERT_TRUE(iterate_until([] { return open_chooser() != nullptr; })) << "the save dialog never showed";
    GtkWidget* chooser = open_chooser();
    // The proposed name is the page's; the lawyer keeps the folder and names the file.
    gchar* proposed = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
    EXPECT_STREQ(proposed, "张三_关系图谱.html");
    g_free(proposed);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dir.path().c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "chosen.html");
    // The dialog reads the folder before it takes a name: let it settle, then press its button.
    iterate_until([&] {
      gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
      const bool there = folder && dir.path() == folder;
      g_free(folder);
      return there;
    });
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    ASSERT_NE(button, nullptr);
    gtk_button_clicked(GTK_BUTTON(button));
    ASSERT_TRUE(iterate_until([&] { return answer.has_value(); })) << "no answer after the dialog closed";
    ASSERT_TRUE(*answer) << answer->error().text;
    if (accept) {
      EXPECT_EQ(dump_compact(**answer), Json((dir.path() / "chosen.html").string()).dump());
      EXPECT_EQ(file_text(dir.path() / "chosen.html"), html);
      std::filesystem::remove(dir.path() / "chosen.html");
    } else {
      EXPECT_EQ(dump_compact(**answer), "null");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "only the chosen file is ever written";
    iterate_until([] { return open_chooser() == nullptr; });
  }
}

}  // namespace
}  // namespace km::shell
