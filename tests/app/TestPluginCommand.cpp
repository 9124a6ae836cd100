// `mavrel plugin add|remove|list` with built-in plugins and bad input, run as the program.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Runs the real program on an application that `mavrel create` makes anew in a temporary folder
// for each test, and judges it by exit code, output and the files left behind. SetUp keeps the
// bytes of the fresh config.xml in `original`, which the tests compare with at their end. Within a
// test the commands build on one another, since what one adds is there for the next, so their
// order matters.
class PluginCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto created = mavrel({"create", app().string()});
    // A fatal failure here keeps the test body from running on an application that was not made.
    ASSERT_EQ(created.exitCode, 0) << created.output;
    original = read(app() / "config.xml");
  }

  mavrel::testing::ProgramRun mavrel(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), MAVREL_EXECUTABLE);
    // g_auto frees the environment when the function returns, so it stays valid while the program
    // runs.
    g_auto(GStrv) environment = mavrel::testing::environmentInHome(dir.path() / "home");
    return mavrel::testing::runProgram(std::move(arguments), environment);
  }

  static std::string read(const fs::path& file) {
    // Read as raw bytes, since the comparisons are about exact contents. A file that cannot be
    // opened gives an empty string.
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path app() const { return dir.path() / "app"; }

  mavrel::testing::TempDir dir;
  std::string original;
};

// Notification and Vibration share one page module: it stays while either feature needs it.
TEST_F(PluginCommand, built_ins_share_a_page_module_and_remove_gives_back_config_xml) {
  const auto dialogs = fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel-dialogs.js";
  // The name is given in lower case, yet the feature must be written as Notification.
  auto run = mavrel({"plugin", "add", app().string(), "notification"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("<script src=\"mavrel-dialogs.js\"></script>"), std::string::npos)
      << run.output;
  EXPECT_EQ(read(app() / "www/mavrel-dialogs.js"), read(dialogs));
  EXPECT_TRUE(fs::exists(app() / "www/mavrel-dialogs.d.ts"));
  const auto withNotification = read(app() / "config.xml");
  // The pattern runs on to the end tag of the root, so it also checks that the new feature comes
  // last.
  EXPECT_NE(withNotification.find("  <feature name=\"Notification\">\n    <param "
                                  "name=\"ios-package\" value=\"MVLNotification\" />\n  "
                                  "</feature>\n</widget>\n"),
            std::string::npos)
      << withNotification;

  // The shared module is already in www/ from the first plugin, and adding the second must succeed
  // all the same.
  ASSERT_EQ(mavrel({"plugin", "add", app().string(), "Vibration"}).exitCode, 0);
  run = mavrel({"plugin", "add", app().string(), "Notification"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("already"), std::string::npos) << run.output;

  run = mavrel({"plugin", "list", app().string()});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Notification"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(std::string("built-in  ") + MAVREL_VERSION), std::string::npos)
      << run.output;

  ASSERT_EQ(mavrel({"plugin", "remove", app().string(), "Notification"}).exitCode, 0);
  // Vibration is still in config.xml and needs the module, so it outlives the first removal. The
  // second removal takes both the script and its type declarations, but not mavrel.js, which
  // belongs to the application.
  EXPECT_TRUE(fs::exists(app() / "www/mavrel-dialogs.js"));
  run = mavrel({"plugin", "remove", app().string(), "Vibration"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_FALSE(fs::exists(app() / "www/mavrel-dialogs.js"));
  EXPECT_FALSE(fs::exists(app() / "www/mavrel-dialogs.d.ts"));
  EXPECT_TRUE(fs::exists(app() / "www/mavrel.js"));
  EXPECT_EQ(read(app() / "config.xml"), original);
}

TEST_F(PluginCommand, bad_input_is_refused_and_changes_nothing) {
  const auto noApp = dir.path() / "no-app";
  const auto notProject = dir.path() / "not-a-project";
  fs::create_directories(noApp);
  fs::create_directories(notProject / "src");
  // It looks like a project by its CMakeLists.txt and src folder, so that the missing config.xml
  // is what gets it refused.
  std::ofstream(notProject / "CMakeLists.txt") << "project(x)\n";
  // Writes a plugin project in which just the library path varies, and answers its folder.
  const auto project = [&](const std::string& name, const std::string& library) {
    dir.write(name + "/CMakeLists.txt", "project(x)\n");
    dir.write(name + "/config.xml",
              "<widget><feature name=\"X\"><param name=\"ios-package\" value=\"XPlugin\"/>"
              "<param name=\"library\" value=\"" +
                  library + "\"/></feature></widget>");
    return (dir.path() / name).string();
  };
  // config.xml in UTF-16, which the ASCII text of a new feature would break.
  std::string utf16 = "\xff\xfe";
  for (const char c :
       std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<widget>\n</widget>\n")) {
    // The braces append two chars, the letter and a zero byte, which a C string would drop. After
    // the mark ff fe this is little-endian UTF-16: '<' becomes 3c 00.
    utf16 += {c, '\0'};
  }
  const auto wideApp = dir.write("wide/config.xml", utf16).parent_path();
  // Left empty on purpose: the check below sees whether a refused add had already copied page
  // modules into it.
  fs::create_directories(wideApp / "www");
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string message;
  };
  // Console is refused because a created application already has it. The library ../libx.so points
  // out of its project. 9lives starts with a digit, Camera is the name of a built-in plugin, and
  // the last folder is the application itself, which is not empty.
  const Case cases[] = {
      {{"add", noApp.string(), "File"}, 2, "has no config.xml: it is no application folder"},
      {{"add", app().string(), "Teleporter"}, 1, "no built-in plugin has the feature Teleporter"},
      {{"add", app().string(), "Console"}, 1, "config.xml already has the feature Console"},
      {{"add", app().string(), notProject.string()},
       1,
       "is not a plugin project (as 'mavrel plugin new' makes): it has no config.xml"},
      {{"add", app().string(), project("outside", "../libx.so")},
       1,
       "its library ../libx.so is not a lib<name>.so inside it"},
      {{"remove", app().string(), "Camera"}, 1, "config.xml has no feature Camera"},
      {{"add", wideApp.string(), "File"}, 1, "config.xml could not be edited in place"},
      {{"add", app().string()}, 2, "needs an application folder and a plugin"},
      {{"new", (dir.path() / "p").string(), "--service", "9lives"}, 2, "is no identifier"},
      {{"new", (dir.path() / "p").string(), "--service", "Camera"}, 2, "built-in plugin"},
      {{"new", app().string(), "--service", "Serial"}, 2, "exists and is not an empty folder"},
  };
  for (const auto& refused : cases) {
    auto arguments = refused.arguments;
    arguments.insert(arguments.begin(), "plugin");
    const auto run = mavrel(arguments);
    EXPECT_EQ(run.exitCode, refused.exitCode) << run.output;
    EXPECT_NE(run.output.find(refused.message), std::string::npos) << run.output;
  }
  // One look after the whole table is enough, because a change made by any of the commands would
  // still be there.
  EXPECT_EQ(read(app() / "config.xml"), original);
  EXPECT_EQ(read(wideApp / "config.xml"), utf16);
  EXPECT_TRUE(fs::is_empty(wideApp / "www"));
  EXPECT_FALSE(fs::exists(app() / "plugins"));
  EXPECT_FALSE(fs::exists(dir.path() / "p"));

  // Libraries go into the app itself, never through a link out of it.
  fs::create_directories(dir.path() / "elsewhere");
  // The link can be made because the refusals above left no plugins folder; with one in place this
  // call would throw.
  fs::create_directory_symlink(dir.path() / "elsewhere", app() / "plugins");
  // This library path lies inside the project, unlike ../libx.so above, so it is the link that has
  // to stop the command.
  const auto linked = mavrel({"plugin", "add", app().string(), project("x", "build/libx.so")});
  EXPECT_EQ(linked.exitCode, 1);
  EXPECT_NE(linked.output.find("plugins/ of the app is a symbolic link"), std::string::npos)
      << linked.output;
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  EXPECT_EQ(read(app() / "config.xml"), original);
}

}  // namespace
