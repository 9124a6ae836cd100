// The demo run headless as `scripts/run-demo` runs it: no plugin action may hold the main thread
// long enough for a person to see the page stall.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "tests/support/Programs.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Far above what any action of the demo takes on a quiet machine (a few milliseconds), so that a
// busy machine's stretch of a short action is no failure, and below what a person notices.
constexpr double kMaxHoldMilliseconds = 50;

using mavrel::testing::ProgramRun;

/// The demo as `scripts/run-demo` runs it without a display, in a fresh home; without the upload
/// server, whose answer the demo reports and goes on.
ProgramRun runDemo(const fs::path& home) {
  const fs::path demo = fs::path(MAVREL_SOURCE_DIR) / "examples/demo";
  g_auto(GStrv) environment = mavrel::testing::environmentInHome(home);
  environment = g_environ_unsetenv(environment, "DISPLAY");
  environment = g_environ_unsetenv(environment, "WAYLAND_DISPLAY");
  return mavrel::testing::runProgram(
      {MAVREL_DEMO_EXECUTABLE, "run", "--headless", "--timeout", "120", "--devices",
       (demo / "devices.json").string(), demo.string()},
      environment);
}

// The actions of a finished run that held the main thread past the bound, each with its line.
std::map<std::string, std::string> slowActions(const ProgramRun& run) {
  // Each action times itself on the main thread; only those over the warning's threshold are
  // written.
  static const std::regex kWarning(R"(THREAD WARNING: \['([^']*)'\] took '([0-9.]+)' ms)");
  std::map<std::string, std::string> slow;
  for (auto line = std::sregex_iterator(run.output.begin(), run.output.end(), kWarning);
       line != std::sregex_iterator(); ++line) {
    if (std::strtod((*line)[2].str().c_str(), nullptr) > kMaxHoldMilliseconds) {
      slow.emplace((*line)[1], (*line)[0]);
    }
  }
  return slow;
}

TEST(DemoMainThread, no_action_of_the_demo_holds_the_main_thread) {
  mavrel::testing::TempDir dir;
  const auto first = runDemo(dir.path() / "first");
  ASSERT_EQ(first.exitCode, 0) << first.output;
  ASSERT_NE(first.output.find("Demo finished: every answer arrived."), std::string::npos)
      << first.output;
  const auto slow = slowActions(first);
  if (slow.empty()) {
    return;
  }
  // A busy machine may stop the process in the middle of a short action once; an action that
  // holds the main thread does it again.
  const auto second = runDemo(dir.path() / "second");
  ASSERT_EQ(second.exitCode, 0) << second.output;
  const auto again = slowActions(second);
  for (const auto& [action, line] : slow) {
    const auto repeated = again.find(action);
    EXPECT_EQ(repeated, again.end()) << line << "\n"
                                     << (repeated == again.end() ? "" : repeated->second) << "\n"
                                     << second.output;
  }
}

}  // namespace
