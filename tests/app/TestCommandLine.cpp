// The `mavrel` command line.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/commands/TestCommand.h"

namespace mavrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Passes argument lists to parseRunArguments and parseTestArguments and checks which alternative
// comes back: parsed options or a UsageError. The options alternative is asserted before std::get
// reads it, so a wrong outcome ends the test with a failure instead of an exception. Fields are
// then compared one by one, and a timeout also goes through runTimeLimit, which turns the parsed
// seconds into the limit a run waits for.
TEST(CommandLine, timeouts_of_zero_or_beyond_counting_wait_forever) {
  struct Case {
    std::string text;
    milliseconds limit;
  };
  // 30 seconds become 30000 ms. 9223372036854775 seconds would be 9223372036854775000 ms, just 807
  // below the 64-bit maximum, and already counts as no limit. The last text does not fit 64 bits
  // at all and must still be accepted.
  const Case cases[] = {
      {"0", milliseconds::max()},
      {"30", milliseconds(30000)},
      {"9223372036854775", milliseconds::max()},
      {"9223372036854775807", milliseconds::max()},
      {"100000000000000000000", milliseconds::max()},
  };
  for (const auto& c : cases) {
    const auto request = parseRunArguments({"--timeout", c.text}, "app");
    ASSERT_TRUE(std::holds_alternative<RunOptions>(request)) << c.text;
    EXPECT_EQ(runTimeLimit(std::get<RunOptions>(request).timeout), c.limit) << c.text;
  }
  // The sign counts even where the number overflows: the long negative text is an error, while its
  // positive twin above means no limit.
  for (const std::string bad : {"-1", "ten", "5s", "-100000000000000000000"}) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(parseRunArguments({"--timeout", bad}, "app")))
        << bad;
  }
}

TEST(CommandLine, the_engine_is_webkit_unless_jsc_is_named) {
  struct Case {
    std::vector<std::string> arguments;
    Engine engine;
    bool headless;
  };
  const Case cases[] = {
      {{}, Engine::WebKit, false},
      {{"--headless"}, Engine::WebKit, true},
      {{"--engine", "webkit", "--headless"}, Engine::WebKit, true},
      {{"--engine", "jsc"}, Engine::JavaScriptCore, false},
  };
  for (const auto& c : cases) {
    const auto request = parseRunArguments(c.arguments, "app");
    ASSERT_TRUE(std::holds_alternative<RunOptions>(request));
    EXPECT_EQ(std::get<RunOptions>(request).engine, c.engine);
    EXPECT_EQ(std::get<RunOptions>(request).headless, c.headless);
  }
  // The first list spells out its type because nested braces alone give the loop nothing to
  // deduce. The last two cases use options that exist but do not go with jsc.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--engine"},
                                              {"--engine", "wpe"},
                                              {"--engine", "jsc", "--screenshot", "a.png"},
                                              {"--engine", "jsc", "--inspector"}}) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(parseRunArguments(bad, "app"))) << bad.back();
  }
}

TEST(CommandLine, keep_running_goes_on_after_the_picture_and_needs_one) {
  const auto request = parseRunArguments({"--keep-running", "--screenshot", "a.png"}, "app");
  ASSERT_TRUE(std::holds_alternative<RunOptions>(request));
  EXPECT_TRUE(std::get<RunOptions>(request).keepRunning);
  const auto plain = parseRunArguments({"--screenshot", "a.png"}, "app");
  ASSERT_TRUE(std::holds_alternative<RunOptions>(plain));
  EXPECT_FALSE(std::get<RunOptions>(plain).keepRunning);
  EXPECT_TRUE(std::holds_alternative<UsageError>(parseRunArguments({"--keep-running"}, "app")));
  EXPECT_NE(usageText().find("--keep-running"), std::string::npos);
}

TEST(CommandLine, data_needs_a_folder_in_run_and_test) {
  const auto run = parseRunArguments({"--data", "d"}, "app");
  ASSERT_TRUE(std::holds_alternative<RunOptions>(run));
  EXPECT_EQ(std::get<RunOptions>(run).dataDir, "d");
  const auto test = parseTestArguments({"app", "--data", "d"});
  ASSERT_TRUE(std::holds_alternative<TestOptions>(test));
  EXPECT_EQ(std::get<TestOptions>(test).dataDir, "d");
  // Both lists begin with the folder, so they suit either parser and the fault left is the missing
  // or empty value of --data.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"app", "--data"}, {"app", "--data", ""}}) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(parseRunArguments(bad, "app")));
    EXPECT_TRUE(std::holds_alternative<UsageError>(parseTestArguments(bad)));
  }
}

}  // namespace
}  // namespace mavrel
