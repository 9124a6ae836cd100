// The load tracker turns frame, redirect and hash-change callbacks into one start and one finish
// per top-level page load.
#include <gtest/gtest.h>

#include "core/MVLWebViewDelegate.h"
#include "tests/support/FakeWebView.h"
#include "tests/support/LogCapture.h"

namespace mavrel {
namespace {

using testing::FakeWebView;
using testing::requestFor;

// Writes each notice to the owner down as one string, so a test can compare the whole sequence in
// order. The allow flag is the owner's answer to a navigation, and the question itself is not
// recorded.
struct RecordingDelegate final : WebViewDelegate {
  bool shouldStartLoad(WebView&, const URLRequest&, NavigationType) override { return allow; }
  void didStartLoad(WebView&) override { events.push_back("start"); }
  void didFinishLoad(WebView&) override { events.push_back("finish"); }
  void didFailLoad(WebView&, const WebError& error) override {
    events.push_back(fmt::format("fail {} {}", error.domain, error.code));
  }
  bool allow = true;
  std::vector<std::string> events;
};

class LoadTracking : public ::testing::Test {
 protected:
  // Gives the tracker's verdict on one request. A main document that differs from the URL makes it
  // a frame's request; left empty, the request is for the top-level page.
  bool navigate(std::string_view url, std::string_view mainDocument = {}) {
    return tracker.shouldStartLoad(view, requestFor(url, mainDocument), NavigationType::Other);
  }
  FakeWebView view;
  RecordingDelegate delegate;
  // Declared after the delegate it points to, so it is destroyed before it.
  MVLWebViewDelegate tracker{&delegate};
};

TEST_F(LoadTracking, page_with_two_frames_gives_one_start_and_one_finish) {
  const auto page = "file:///app/index.html";
  EXPECT_TRUE(navigate(page));
  tracker.didStartLoad(view);
  EXPECT_TRUE(navigate("file:///app/frame1.html", page));
  tracker.didStartLoad(view);
  EXPECT_TRUE(navigate("file:///app/frame2.html", page));
  tracker.didStartLoad(view);
  // Three loads are open, the page and two frames. The first two finishes only lower the count;
  // the third brings it to zero and is the one passed on.
  tracker.didFinishLoad(view);
  tracker.didFinishLoad(view);
  EXPECT_EQ(delegate.events, (std::vector<std::string>{"start"}));
  tracker.didFinishLoad(view);
  EXPECT_EQ(delegate.events, (std::vector<std::string>{"start", "finish"}));
  EXPECT_EQ(tracker.state(), MVLWebViewDelegate::State::Idle);
}

TEST_F(LoadTracking, hash_change_is_allowed_without_start_or_finish) {
  // The view already shows this page, so the navigation below differs only in its fragment. No
  // load callbacks will follow it, and a tracker that waited for them would be stuck outside Idle.
  view.current = requestFor("file:///app/index.html");
  view.href = "file:///app/index.html";
  EXPECT_TRUE(navigate("file:///app/index.html#section"));
  EXPECT_TRUE(delegate.events.empty());
  EXPECT_EQ(tracker.state(), MVLWebViewDelegate::State::Idle);
}

TEST_F(LoadTracking, redirect_during_a_load_is_no_second_start) {
  testing::LogCapture log;
  EXPECT_TRUE(navigate("https://a.example/"));
  tracker.didStartLoad(view);
  // With only the page's own load open, the new address is taken as a redirect without a log line.
  // Once a frame raises the count to 2, the next one is logged. Neither gives the owner a second
  // start.
  EXPECT_TRUE(navigate("https://b.example/"));
  EXPECT_TRUE(log.lines().empty());
  tracker.didStartLoad(view);  // a frame
  EXPECT_TRUE(navigate("https://c.example/"));
  EXPECT_TRUE(log.contains("MVLWebViewDelegate: Detected redirect when loadCount=2"));
  EXPECT_EQ(delegate.events, (std::vector<std::string>{"start"}));
}

TEST_F(LoadTracking, second_navigation_before_the_first_started_fails_the_first) {
  testing::LogCapture log;
  EXPECT_TRUE(navigate("https://a.example/"));
  // The first page has not started, so the tracker itself reports it as failed, under its own
  // domain with code 1, and waits for the second.
  EXPECT_TRUE(navigate("https://b.example/"));
  EXPECT_TRUE(log.contains("MVLWebViewDelegate: Navigation started when state=1"));
  // The web view's late cancellation belongs to the first page. It is passed on too, but must not
  // stop the second page's start and finish from being reported.
  tracker.didFailLoad(view, WebError{"NSURLErrorDomain", WebError::kCancelled, "cancelled"});
  tracker.didStartLoad(view);
  tracker.didFinishLoad(view);
  EXPECT_EQ(delegate.events,
            (std::vector<std::string>{"fail MVLWebViewDelegate 1", "fail NSURLErrorDomain -999",
                                      "start", "finish"}));
}

TEST_F(LoadTracking, cancelled_before_start_then_started_is_reported) {
  EXPECT_TRUE(navigate("https://a.example/"));
  tracker.didFailLoad(view, WebError{"NSURLErrorDomain", WebError::kCancelled, "cancelled"});
  // Cancelled is kept apart from Idle because a start may still arrive. From here it is reported,
  // whereas a start in Idle is ignored.
  EXPECT_EQ(tracker.state(), MVLWebViewDelegate::State::Cancelled);
  tracker.didStartLoad(view);
  EXPECT_EQ(delegate.events, (std::vector<std::string>{"fail NSURLErrorDomain -999", "start"}));
}

TEST_F(LoadTracking, refused_navigations_and_unloadable_frames) {
  delegate.allow = false;
  EXPECT_FALSE(navigate("https://a.example/"));
  // A refusal by the owner must leave no trace, or the next navigation would look like a second
  // one.
  EXPECT_EQ(tracker.state(), MVLWebViewDelegate::State::Idle);
  delegate.allow = true;
  // The owner allows everything again, so this refusal comes from the tracker: a frame with a
  // scheme it cannot load is stopped, while mailto is let through.
  EXPECT_FALSE(navigate("gopher://frame/", "file:///app/index.html"));
  EXPECT_TRUE(navigate("mailto:someone@example.com", "file:///app/index.html"));
  EXPECT_TRUE(delegate.events.empty());
}

TEST_F(LoadTracking, stray_callbacks_are_ignored_or_logged) {
  testing::LogCapture log;
  // Nothing was navigated, so both callbacks arrive in Idle and the owner hears of neither.
  tracker.didStartLoad(view);
  tracker.didFinishLoad(view);
  EXPECT_TRUE(delegate.events.empty());
  EXPECT_TRUE(navigate("https://a.example/"));
  // A navigation is now pending but has not started, so a finish is out of order and gets a log
  // line.
  tracker.didFinishLoad(view);
  EXPECT_TRUE(
      log.contains("MVLWebViewDelegate: Unexpected didFinish while waiting for load start."));
}

}  // namespace
}  // namespace mavrel
