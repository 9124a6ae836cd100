/*
 * Runs the headless platform against a temporary root folder that each test gets fresh and loses
 * afterwards. The tests check that defaults outlast the platform object, that opening a URL is
 * refused until a handler is set, and that a web view runs scripts. Loading needs the main run
 * loop to turn, whereas evaluate is expected to answer before it returns.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <glib.h>

#include "PageFixture.h"
#include "platform/headless/HeadlessPlatform.h"

namespace mavrel::testing {
namespace {

class HeadlessPlatformTest : public ::testing::Test {
 protected:
  HeadlessPlatformTest() {
    // GLib replaces the X's with a unique ending and allocates the string; the path copies it
    // before it is freed.
    g_autofree char* dir = g_dir_make_tmp("mavrel-platform-XXXXXX", nullptr);
    root = dir;
  }
  ~HeadlessPlatformTest() override { std::filesystem::remove_all(root); }

  std::filesystem::path root;
};

TEST_F(HeadlessPlatformTest, user_defaults_live_in_the_preferences_folder) {
  {
    // The inner block destroys this platform first, so the second one can find the value only
    // through the folder.
    HeadlessPlatform platform(AppDirectories::under(root));
    platform.userDefaults().setString("MVLUUID", "abc");
    platform.userDefaults().synchronize();
    EXPECT_TRUE(std::filesystem::exists(platform.directories().preferences / "defaults.ini"));
  }
  HeadlessPlatform relaunched(AppDirectories::under(root));
  EXPECT_EQ(relaunched.userDefaults().stringForKey("MVLUUID"), "abc");
}

TEST_F(HeadlessPlatformTest, open_externally_logs_and_refuses_unless_scripted) {
  HeadlessPlatform platform(AppDirectories::under(root));
  const Url url = *Url::parse("tel:123");
  {
    LogCapture logged;
    EXPECT_FALSE(platform.openExternally(url));
    EXPECT_TRUE(logged.contains("Opening externally: tel:123"));
  }
  std::vector<std::string> opened;
  // The handler's true becomes the result of openExternally, which was false without one.
  platform.onOpenExternally = [&](const Url& target) {
    opened.push_back(target.absoluteString());
    return true;
  };
  EXPECT_TRUE(platform.openExternally(url));
  EXPECT_EQ(opened, std::vector<std::string>{"tel:123"});
}

TEST_F(HeadlessPlatformTest, web_views_run_pages_and_device_facts_are_the_machine_s) {
  HeadlessPlatform platform(AppDirectories::under(root));
  auto view = platform.createWebView();
  RecordingDelegate delegate;
  view->setDelegate(&delegate);
  view->loadHTMLString("<script>var answer = 6 * 7;</script>", std::nullopt);
  ASSERT_TRUE(
      RunLoop::main().runUntil([&] { return delegate.finishes == 1; }, std::chrono::seconds(5)));
  std::string answer;
  view->evaluate("answer", [&](std::string text) { answer = std::move(text); });
  EXPECT_EQ(answer, "42");
  EXPECT_EQ(platform.deviceModel(), machineModel());
  EXPECT_EQ(platform.systemVersion(), machineSystemVersion());
  EXPECT_EQ(platform.localeIdentifier(), machineLocaleIdentifier());
}

}  // namespace
}  // namespace mavrel::testing
