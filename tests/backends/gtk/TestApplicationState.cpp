/*
 * Feeds one ApplicationState a series of window states and checks which notifications each update
 * returns, and in what order. The steps share that one object, so an expectation depends on all
 * the steps before it.
 */
#include "backends/gtk/ApplicationState.h"

#include <gtest/gtest.h>

#include "base/NotificationCenter.h"

namespace mavrel {
namespace {

struct Step {
  bool visible;
  bool focused;
  std::vector<std::string_view> events;
};

TEST(ApplicationState, window_changes_give_the_events_of_a_phone_in_order) {
  // Step 7 is hidden but focused and gives the same two events as step 4, so focus counts only
  // while the window is visible.
  const std::vector<Step> steps = {
      {true, false, {}},
      {true, true, {kAppDidBecomeActiveNotification}},
      {true, false, {kAppWillResignActiveNotification}},
      {true, true, {kAppDidBecomeActiveNotification}},
      {false, false, {kAppWillResignActiveNotification, kAppDidEnterBackgroundNotification}},
      {false, false, {}},
      {true, true, {kAppWillEnterForegroundNotification, kAppDidBecomeActiveNotification}},
      {false, true, {kAppWillResignActiveNotification, kAppDidEnterBackgroundNotification}},
      {true, false, {kAppWillEnterForegroundNotification}},
  };
  ApplicationState state;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(state.update(steps[i].visible, steps[i].focused), steps[i].events) << "step " << i;
  }
}

}  // namespace
}  // namespace mavrel
