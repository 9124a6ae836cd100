// A plugin project from `mavrel plugin new`, built with CMake against the kit of the build tree
// and of an installed prefix, added to an app and called from its test page.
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

using Outcome = mavrel::testing::ProgramRun;

class PluginProject : public ::testing::Test {
 protected:
  Outcome run(std::vector<std::string> arguments) {
    g_auto(GStrv) environment = mavrel::testing::environmentInHome(dir.path() / "home");
    environment = g_environ_unsetenv(environment, "XDG_RUNTIME_DIR");
    return mavrel::testing::runProgram(std::move(arguments), environment);
  }

  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static void expectBothTestsPass(const Outcome& tested, const std::string& service) {
    EXPECT_EQ(tested.exitCode, 0) << tested.output;
    EXPECT_NE(tested.output.find("PASS " + service + ".echo answers its argument"),
              std::string::npos)
        << tested.output;
    EXPECT_NE(tested.output.find("PASS " + service + ".echoLater answers from a background thread"),
              std::string::npos)
        << tested.output;
    EXPECT_NE(tested.output.find("\n2 passed, 0 failed\n"), std::string::npos) << tested.output;
  }

  fs::path project() const { return dir.path() / "greeter"; }
  fs::path app() const { return dir.path() / "app"; }

  mavrel::testing::TempDir dir;
};

// `plugin add` builds the project itself, finding the kit through the hint `plugin new` wrote.
TEST_F(PluginProject, made_built_added_tested_and_removed_against_the_build_tree) {
  auto made = run({MAVREL_EXECUTABLE, "plugin", "new", project().string(), "--service", "Greeter"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  ASSERT_EQ(run({MAVREL_EXECUTABLE, "create", app().string()}).exitCode, 0);
  const auto before = read(app() / "config.xml");

  auto added = run({MAVREL_EXECUTABLE, "plugin", "add", app().string(), project().string()});
  ASSERT_EQ(added.exitCode, 0) << added.output;
  EXPECT_NE(added.output.find("<script src=\"greeter.js\"></script>"), std::string::npos)
      << added.output;
  EXPECT_NE(
      read(app() / "config.xml").find("<param name=\"library\" value=\"plugins/libgreeter.so\" />"),
      std::string::npos);
  EXPECT_EQ(read(app() / "www/greeter.js"), read(project() / "www/greeter.js"));
  EXPECT_TRUE(fs::exists(app() / "www/greeter.d.ts"));

  const auto listed = run({MAVREL_EXECUTABLE, "plugin", "list", app().string()});
  EXPECT_NE(listed.output.find("GreeterPlugin  own: plugins/libgreeter.so  0.1.0"),
            std::string::npos)
      << listed.output;

  auto checked = run({MAVREL_EXECUTABLE, "check", app().string()});
  EXPECT_EQ(checked.exitCode, 1);
  EXPECT_NE(checked.output.find("feature greeter is never called: no page in www/ loads its page "
                                "module greeter.js"),
            std::string::npos)
      << checked.output;

  fs::copy_file(project() / "www/test.html", app() / "www/test.html",
                fs::copy_options::overwrite_existing);
  checked = run({MAVREL_EXECUTABLE, "check", app().string()});
  EXPECT_EQ(checked.exitCode, 0) << checked.output;
  expectBothTestsPass(run({MAVREL_EXECUTABLE, "test", app().string()}), "Greeter");

  const auto removed = run({MAVREL_EXECUTABLE, "plugin", "remove", app().string(), "Greeter"});
  ASSERT_EQ(removed.exitCode, 0) << removed.output;
  EXPECT_EQ(read(app() / "config.xml"), before);
  EXPECT_FALSE(fs::exists(app() / "plugins"));
  EXPECT_FALSE(fs::exists(app() / "www/greeter.js"));
  EXPECT_FALSE(fs::exists(app() / "www/greeter.d.ts"));

  // A source that no longer builds: the compiler's words are shown and the app keeps its state.
  std::ofstream(project() / "src/GreeterPlugin.cpp", std::ios::app) << "\n#error half-written\n";
  const auto broken = run({MAVREL_EXECUTABLE, "plugin", "add", app().string(), project().string()});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_NE(broken.output.find("half-written"), std::string::npos) << broken.output;
  EXPECT_NE(broken.output.find("the app was not changed"), std::string::npos) << broken.output;
  EXPECT_EQ(read(app() / "config.xml"), before);
  EXPECT_FALSE(fs::exists(app() / "plugins"));
}

// The installed host writes projects that find its own kit without being told where, not the
// build tree's; the project is its own test app.
TEST_F(PluginProject, built_against_an_installed_prefix_and_tested_by_the_installed_host) {
  const auto prefix = dir.path() / "prefix";
  const auto installed = run({"cmake", "--install", MAVREL_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  const auto mavrel = (prefix / "bin/mavrel").string();

  // A service whose lower-case name is a reserved word of JavaScript, which the pages never use
  // as a name.
  ASSERT_EQ(run({mavrel, "plugin", "new", project().string(), "--service", "Switch"}).exitCode, 0);
  const auto build = (project() / "build").string();
  const auto configured = run({"cmake", "-S", project().string(), "-B", build});
  ASSERT_EQ(configured.exitCode, 0) << configured.output;
  EXPECT_NE(read(project() / "build/CMakeCache.txt")
                .find("Mavrel_DIR:PATH=" + (prefix / "lib/cmake/Mavrel").string()),
            std::string::npos);
  const auto built = run({"cmake", "--build", build});
  ASSERT_EQ(built.exitCode, 0) << built.output;

  expectBothTestsPass(run({mavrel, "test", project().string()}), "Switch");
}

}  // namespace
