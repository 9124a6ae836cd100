/*
 * Checks the process-wide user agent state, that is the lock on it and the stored default agent,
 * and the named timers. The user agent tests run against a fake platform whose folder lasts for
 * the whole test, so a second fake can stand for a relaunch that finds the earlier defaults.
 * Because the state under test is static, the fixture resets it before and after each test. Grants
 * and agents are checked by value, timers through their log lines.
 */
#include <gtest/gtest.h>

#include "base/FatalError.h"
#include "base/NotificationCenter.h"
#include "core/MVLTimer.h"
#include "core/MVLUserAgentUtil.h"
#include "tests/support/FakePlatform.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace mavrel {
namespace {

using testing::FakePlatform;

class UserAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static state outlives a test, so tokens would not start at 1 here without the reset.
    MVLUserAgentUtil::reset();
    install();
  }
  void TearDown() override {
    MVLUserAgentUtil::reset();
    installPlatform(nullptr);
  }
  // Puts a new fake in place of the current one, with its web view count back at 0. The reference
  // is taken before the move, because the unique pointer is empty afterwards.
  FakePlatform& install() {
    auto platform = std::make_unique<FakePlatform>(dir.path());
    auto& ref = *platform;
    installPlatform(std::move(platform));
    return ref;
  }
  // The cast holds only while the installed platform is the fake, which is so between SetUp and
  // TearDown.
  FakePlatform& platform() { return static_cast<FakePlatform&>(currentPlatform()); }
  testing::TempDir dir;
};

TEST_F(UserAgent, lock_tokens_are_granted_in_order) {
  testing::LogCapture log;
  std::vector<MVLUserAgentUtil::LockToken> granted;
  MVLUserAgentUtil::LockToken first = 0;
  MVLUserAgentUtil::LockToken second = 0;
  MVLUserAgentUtil::acquireLock([&](auto token) { first = token; });
  MVLUserAgentUtil::acquireLock([&](auto token) { second = token; });
  // A free lock is granted inside acquireLock itself. The second request waits, and its variable
  // stays 0 until the release.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  // The release sets the caller's token to 0 and hands the lock to the next waiter at once, with
  // the next number.
  MVLUserAgentUtil::releaseLock(first);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 2);
  EXPECT_TRUE(log.contains("Gave lock 2"));
  MVLUserAgentUtil::releaseLock(first);  // holds nothing: no effect
  MVLUserAgentUtil::releaseLock(second);
  MVLUserAgentUtil::LockToken third = 0;
  MVLUserAgentUtil::acquireLock([&](auto token) { third = token; });
  // The empty release above used up no number, so the third grant gets 3.
  EXPECT_EQ(third, 3);
}

TEST_F(UserAgent, a_wrong_token_stops_the_program) {
  MVLUserAgentUtil::LockToken held = 0;
  MVLUserAgentUtil::acquireLock([&](auto token) { held = token; });
  // The lock is held with token 1, so neither 7 nor the 9 below matches. The failed calls leave
  // the lock with its holder, which can still set the agent.
  MVLUserAgentUtil::LockToken wrong = 7;
  EXPECT_THROW(MVLUserAgentUtil::releaseLock(wrong), FatalError);
  testing::FakeWebView view;
  EXPECT_THROW(MVLUserAgentUtil::setUserAgent("x", 9, view), FatalError);
  MVLUserAgentUtil::setUserAgent("agent", held, view);
  EXPECT_EQ(view.userAgent, "agent");
}

TEST_F(UserAgent, default_agent_is_stored_and_asked_again_when_the_system_changes) {
  EXPECT_EQ(MVLUserAgentUtil::originalUserAgent(), "FakeAgent/1.0");
  EXPECT_EQ(platform().webViewsCreated, 1);
  EXPECT_EQ(platform().userDefaults().stringForKey("Mavrel-User-Agent-Version"),
            "x86_64 6.1 en_US");

  // A relaunch with the same system reads the stored agent without a web view.
  MVLUserAgentUtil::reset();
  // The new default would show up if a web view were asked, which the old agent and the count of 0
  // rule out.
  install().defaultAgent = "NewAgent/2.0";
  EXPECT_EQ(MVLUserAgentUtil::originalUserAgent(), "FakeAgent/1.0");
  EXPECT_EQ(platform().webViewsCreated, 0);

  // A changed locale clears the cache and the stored version no longer matches.
  platform().locale = "de_DE";
  NotificationCenter::shared().post(kLocaleDidChangeNotification);
  EXPECT_EQ(MVLUserAgentUtil::originalUserAgent(), "NewAgent/2.0");
  EXPECT_EQ(platform().webViewsCreated, 1);
}

TEST(Timer, names_are_case_insensitive_and_unknown_ones_only_log) {
  testing::LogCapture log;
  MVLTimer::clearAll();
  MVLTimer::start("Startup");
  MVLTimer::start("STARTUP");
  EXPECT_TRUE(log.contains("Timer called 'STARTUP' already exists."));
  MVLTimer::stop("startup");
  // The log line carries the name as first given, so the refused second start did not replace the
  // timer.
  EXPECT_TRUE(log.containsPrefix("[MVLTimer][Startup] "));
  MVLTimer::stop("startup");
  EXPECT_TRUE(log.contains("Timer called 'startup' does not exist."));
}

}  // namespace
}  // namespace mavrel
