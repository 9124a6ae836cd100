// The main loop's driver: long waits and failures of the work it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/FatalError.h"
#include "base/RunLoop.h"

namespace mavrel {
namespace {

using std::chrono::milliseconds;

TEST(RunLoop, waits_longer_than_the_toolkit_timer_counts_still_wait_for_the_condition) {
  auto& loop = RunLoop::main();
  bool done = false;
  loop.postDelayed(milliseconds(1000), [&] { done = true; });
  // 2^32 ms and a half second: a 32-bit timer would give up after half a second.
  EXPECT_TRUE(loop.runUntil([&] { return done; }, milliseconds((1LL << 32) + 500)));
  done = false;
  loop.post([&] { done = true; });
  EXPECT_TRUE(loop.runUntil([&] { return done; }, milliseconds::max()));
}

TEST(RunLoop, a_fatal_error_of_posted_work_is_thrown_by_the_driver) {
  auto& loop = RunLoop::main();
  loop.post([] { throw FatalError("stop here"); });
  try {
    loop.runUntil([] { return false; }, std::chrono::seconds(5));
    FAIL() << "no FatalError";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "stop here");
  }
  bool ran = false;
  loop.post([&] { ran = true; });
  EXPECT_TRUE(loop.runUntil([&] { return ran; }, std::chrono::seconds(5)));
}

TEST(RunLoop, work_after_posted_work_runs_once_this_turns_posted_work_ran) {
  auto& loop = RunLoop::main();
  std::string order;
  EXPECT_FALSE(loop.afterPostedWork([&] { order += "never"; }));
  loop.post([&] {
    EXPECT_TRUE(loop.afterPostedWork([&] { order += "after "; }));
    // Posted now: the next turn's.
    loop.post([&] { order += "next"; });
    order += "first ";
  });
  loop.post([&] { order += "second "; });
  EXPECT_TRUE(loop.runUntil([&] { return order.ends_with("next"); }, std::chrono::seconds(5)));
  EXPECT_EQ(order, "first second after next");
}

}  // namespace
}  // namespace mavrel
