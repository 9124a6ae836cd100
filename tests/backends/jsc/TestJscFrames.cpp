/*
 * Checks how the jsc web view loads, asks about, isolates and removes the frames of a page. Each
 * test writes its documents into a folder, loads a page and then compares the delegate's event
 * list, the logged console lines and values read back with eval. The order of the events carries
 * most of the meaning, so whole sequences are compared. Changes to a frame's source are decided on
 * a later turn, so the loop has to turn before such events are read.
 */
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "PageFixture.h"

namespace mavrel::testing {
namespace {

using ::testing::ElementsAre;

class JscFramesTest : public PageTest {
 protected:
  // Builds the text the delegate records for one question. The main address is fixed to index.html
  // without a fragment, so it only fits pages loaded from there. In these tests type 5 goes with
  // loads set off by a source address, and 0 with navigation through location; mainFrame tells who
  // set the load off, not where it happens.
  std::string ask(const std::string& target, int type, bool mainFrame) {
    return fmt::format("ask {} main={} type={} mainFrame={}", target,
                       url("index.html").absoluteString(), type, mainFrame);
  }
};

TEST_F(JscFramesTest, two_frames_load_inside_the_page_load) {
  write("a.html", "<script>console.log('frame a ran');</script>");
  write("b.html", "<script>console.log('frame b ran');</script>");
  LogCapture logged;
  ASSERT_TRUE(loadPage(R"html(<body>
<iframe id="a" src="a.html"></iframe>
<script>
  var trace = [];
  document.getElementById('a').onload = () => trace.push('a loaded');
  var b = document.createElement('iframe');
  b.addEventListener('load', () => trace.push('b loaded'));
  b.src = 'b.html';
  document.body.appendChild(b);
  window.onload = () => trace.push('page loaded');
</script></body>)html"));

  const std::string page = url("index.html").absoluteString();
  // The three finishes come last: both frames have been asked about and started before the first
  // document finishes. The frames' questions carry mainFrame=true because the top page, by markup
  // or by script, gave them their addresses.
  EXPECT_THAT(delegate.events,
              ElementsAre(fmt::format("ask {0} main={0} type=5 mainFrame=true", page), "start",
                          ask(url("a.html").absoluteString(), 5, true), "start",
                          ask(url("b.html").absoluteString(), 5, true), "start", "finish", "finish",
                          "finish"));
  // The page's own load event has to wait for both frames, including the one its script added.
  EXPECT_EQ(eval("trace.join()"), "a loaded,b loaded,page loaded");
  EXPECT_TRUE(logged.contains("[page] frame a ran"));
  EXPECT_TRUE(logged.contains("[page] frame b ran"));
}

TEST_F(JscFramesTest, a_page_that_embeds_itself_nests_once) {
  LogCapture logged;
  ASSERT_TRUE(loadPage(R"html(<body><iframe src="index.html#again"></iframe>
<script>console.log('document at ' + location.hash);</script></body>)html"));
  // Whole lines are counted, so the top document, whose hash is empty, and the nested one, whose
  // hash is "#again", are told apart. The nested copy holds the same iframe again, and that third
  // level is the one refused with an error.
  EXPECT_EQ(std::count(logged.lines.begin(), logged.lines.end(), "[page] document at "), 1);
  EXPECT_EQ(std::count(logged.lines.begin(), logged.lines.end(), "[page] document at #again"), 1);
  EXPECT_TRUE(logged.contains("[page] ERROR: frame not loaded: " +
                              url("index.html", "#again").absoluteString()));
}

TEST_F(JscFramesTest, a_frame_cannot_reach_the_top_page) {
  // Must be set before the load so that the page gets a message bridge at all; otherwise a blocked
  // frame would prove nothing.
  view.setScriptMessageHandler([](std::string) { FAIL() << "a frame posted a message"; });
  write("foreign.html", R"html(<script>
  var secret = 'frame';
  console.log('frame sees', parent === window, top === window, typeof window.webkit,
              typeof topSecret, location.pathname.split('/').pop());
  try { parent.webkit.messageHandlers.mavrel.postMessage('injected'); }
  catch (e) { console.log('frame blocked'); }
</script>)html");
  LogCapture logged;
  ASSERT_TRUE(loadPage(R"html(<script>
  var topSecret = 'top';
  var f = document.createElement('iframe');
  f.src = 'foreign.html';
  document.body.appendChild(f);
</script>)html"));
  // Messages are delivered on later turns, so one that slipped through would only now reach the
  // failing handler.
  RunLoop::main().runUntilIdle();
  // In the frame, parent and top are the frame's own window. Reaching for the bridge through
  // parent therefore meets an undefined webkit and throws, which the script reports as blocked.
  EXPECT_TRUE(logged.contains("[page] frame sees true true undefined undefined foreign.html"));
  EXPECT_TRUE(logged.contains("[page] frame blocked"));
  EXPECT_EQ(eval("typeof secret"), "undefined");
  EXPECT_EQ(eval("typeof window.webkit.messageHandlers.mavrel.postMessage"), "function");
}

TEST_F(JscFramesTest, navigations_of_a_frame_itself_are_not_initiated_by_the_main_frame) {
  delegate.decide = [](const URLRequest& request) { return request.url.scheme() != "qix"; };
  write("nested.html", "<p></p>");
  write("frame.html", R"html(<script>
  location.hash = 'h';
  var nested = document.createElement('iframe');
  nested.src = 'nested.html';
  document.body.appendChild(nested);
  setTimeout(() => { location.href = 'qix://ready'; });
</script>)html");
  ASSERT_TRUE(loadPage(R"html(<iframe src="frame.html"></iframe>)html"));
  // The address is changed from a timer, so this question may come after the page has finished and
  // needs a wait of its own.
  ASSERT_TRUE(runUntil([&] { return delegate.requests.back().url.scheme() == "qix"; }));

  const std::string frame = url("frame.html").absoluteString();
  // The first two events belong to the top page and are skipped. Only the first question left has
  // mainFrame=true; the hash change, the nested frame and the final address all come from the
  // frame's own script. The hash change and the refused address have no start after them.
  EXPECT_THAT(std::vector(delegate.events.begin() + 2, delegate.events.end()),
              ElementsAre(ask(frame, 5, true), "start", ask(frame + "#h", 0, false),
                          ask(url("nested.html").absoluteString(), 5, false), "start", "finish",
                          "finish", "finish", ask("qix://ready", 0, false)));
}

TEST_F(JscFramesTest, frame_src_changes_are_asked_in_order_and_refusal_stops_them) {
  delegate.decide = [](const URLRequest& request) { return request.url.scheme() != "qix"; };
  ASSERT_TRUE(loadPage(R"html(<script>
  var bridge = document.createElement('iframe');
  bridge.style.display = 'none';
  bridge.onload = () => { window.bridgeLoaded = true; };
  document.documentElement.appendChild(bridge);
</script>)html"));
  delegate.events.clear();
  // Property and attribute must have the same effect, and the second address must not swallow the
  // first: each one is a separate question.
  eval("bridge.src = 'qix://one'; bridge.setAttribute('src', 'qix://two');");
  EXPECT_TRUE(delegate.events.empty()) << "decided on a later turn";
  RunLoop::main().runUntilIdle();
  EXPECT_THAT(delegate.events, ElementsAre(ask("qix://one", 5, true), ask("qix://two", 5, true)));
  // The flag was not set, so neither adding the frame without an address nor the two refusals
  // fired its load event.
  EXPECT_EQ(eval("window.bridgeLoaded"), "");
}

TEST_F(JscFramesTest, frames_that_cannot_load_fail_and_the_page_still_finishes) {
  const struct {
    const char* src;
    std::vector<std::string> frameEvents;
  } cases[] = {
      {"missing.html", {"start", "fail -1100"}},
      {"https://example.com/", {"start", "fail -1002"}},
      {"mailto:someone@example.com", {"fail -1002"}},
  };
  for (const auto& c : cases) {
    delegate.events.clear();
    ASSERT_TRUE(loadPage(fmt::format("<iframe src='{}'></iframe>", c.src))) << c.src;
    // The four fixed events are the page's question and start, the frame's question, and the
    // page's finish. A missing file adds a start and a failure, which makes six. The size has to
    // be settled first, because the slice below relies on it.
    ASSERT_EQ(delegate.events.size(), 4 + c.frameEvents.size()) << c.src;
    EXPECT_EQ(std::vector(delegate.events.begin() + 3, delegate.events.end() - 1), c.frameEvents)
        << c.src;
    EXPECT_EQ(delegate.events.back(), "finish") << c.src;
  }
}

TEST_F(JscFramesTest, a_removed_frame_stops_running) {
  write("ticking.html", "<script>setInterval(() => console.log('tick'), 5);</script>");
  ASSERT_TRUE(loadPage(R"html(<iframe id="f" src="ticking.html"></iframe>)html"));
  LogCapture logged;
  // The waiting timer belongs to the top page and lasts ten periods of the frame's 5 ms interval,
  // long enough for a surviving interval to log something.
  eval(
      "var f = document.getElementById('f'); f.parentNode.removeChild(f);"
      "setTimeout(() => { window.done = true; }, 50);");
  ASSERT_TRUE(runUntilPageDone());
  EXPECT_FALSE(logged.contains("tick"));
}

}  // namespace
}  // namespace mavrel::testing
