// The `mavrel` command line.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "app/CommandLine.h"

namespace mavrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(CommandLine, timeouts_of_zero_or_beyond_counting_wait_forever) {
  struct Case {
    std::string text;
    milliseconds limit;
  };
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
  for (const std::string bad : {"-1", "ten", "5s", "-100000000000000000000"}) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(parseRunArguments({"--timeout", bad}, "app")))
        << bad;
  }
}

}  // namespace
}  // namespace mavrel
