/*
 * Checks the jsc platform over a folder of its own: saved defaults, addresses handed to other
 * applications, web views and facts about the machine. The fixture makes the folder and removes
 * it, and each test builds its platform inside it. Building a second platform over the same folder
 * plays the part of a relaunch.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <glib.h>

#include "PageFixture.h"
#include "backends/jsc/JscPlatform.h"

namespace mavrel::testing {
namespace {

class JscPlatformTest : public ::testing::Test {
 protected:
  JscPlatformTest() {
    // The trailing X characters are replaced to give a unique name. The text is freed at the end
    // of the constructor, after root has taken its copy.
    g_autofree char* dir = g_dir_make_tmp("mavrel-platform-XXXXXX", nullptr);
    root = dir;
  }
  ~JscPlatformTest() override { std::filesystem::remove_all(root); }

  std::filesystem::path root;
};

TEST_F(JscPlatformTest, user_defaults_live_in_the_preferences_folder) {
  {
    JscPlatform platform(AppDirectories::under(root));
    platform.userDefaults().setString("MVLUUID", "abc");
    platform.userDefaults().synchronize();
    // Checked while the platform still lives, so it is synchronize() and not the destructor that
    // wrote the file.
    EXPECT_TRUE(std::filesystem::exists(platform.directories().preferences / "defaults.ini"));
  }
  JscPlatform relaunched(AppDirectories::under(root));
  EXPECT_EQ(relaunched.userDefaults().stringForKey("MVLUUID"), "abc");
}

TEST_F(JscPlatformTest, hand_overs_reach_the_desktop_only_in_runs_that_are_not_scripted) {
  struct Case {
    const char* label;
    bool desktop;   // a test plays the desktop's applications
    bool scripted;  // the run has a devices file
    bool reported;  // the hand-over is only reported, in the lines of every backend
  };
  const std::vector<Case> cases = {
      {"no desktop", false, false, true},
      {"no desktop, scripted", false, true, true},
      {"desktop", true, false, false},
      {"desktop, scripted", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    JscPlatform platform(AppDirectories::under(root));
    std::vector<std::string> opened;
    if (c.desktop) {
      platform.onOpenExternally = [&](const Url& target) {
        opened.push_back(target.absoluteString());
        // Returning false makes the source of the result visible: a hand-over that is only
        // reported gives true, as the expected column shows.
        return false;
      };
    }
    if (c.scripted) {
      // A file without any sections is enough to make the run scripted, and then the callback must
      // stay unused even though it is set.
      platform.devices().use(DevicesFile::parse("{}", root / "devices.json"));
    }
    LogCapture logged;
    EXPECT_EQ(platform.openExternally(*Url::parse("sms:+15550100")), c.reported);
    EXPECT_EQ(opened.empty(), c.reported);
    EXPECT_EQ(logged.contains("Opening externally: sms:+15550100"), c.reported);
    EXPECT_EQ(logged.contains("[device] handed to another application: sms:+15550100"), c.reported);
  }
}

TEST_F(JscPlatformTest, web_views_run_pages_and_device_facts_are_the_machine_s) {
  JscPlatform platform(AppDirectories::under(root));
  auto view = platform.createWebView();
  RecordingDelegate delegate;
  view->setDelegate(&delegate);
  view->loadHTMLString("<script>var answer = 6 * 7;</script>", std::nullopt);
  ASSERT_TRUE(
      RunLoop::main().runUntil([&] { return delegate.finishes == 1; }, std::chrono::seconds(5)));
  std::string answer;
  view->evaluate("answer", [&](std::string text) { answer = std::move(text); });
  // Read without turning the loop, so evaluate() must have called back before it returned.
  EXPECT_EQ(answer, "42");
  EXPECT_EQ(platform.deviceModel(), machineModel());
  EXPECT_EQ(platform.systemVersion(), machineSystemVersion());
  EXPECT_EQ(platform.localeIdentifier(), machineLocaleIdentifier());
}

}  // namespace
}  // namespace mavrel::testing
