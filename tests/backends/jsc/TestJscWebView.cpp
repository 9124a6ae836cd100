/*
 * Checks the jsc web view from both sides: what the host sees through the delegate, handlers and
 * getters, and what a page's scripts see of their environment. Most tests load a page, run scripts
 * in it with eval and compare the returned text, the logged lines or the delegate's events. eval
 * answers at once, whereas loads, posted messages and navigation to another page take effect on
 * later turns, so the tests turn the main loop until a count or a flag in the page is reached. A
 * load that succeeds shows up as a question, a start and a finish.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "PageFixture.h"

namespace mavrel::testing {
namespace {

using ::testing::ElementsAre;

class JscWebViewTest : public PageTest {};

TEST_F(JscWebViewTest, scripts_run_in_document_order_then_content_loaded_then_load) {
  write("js/second.js", "trace.push('second:' + document.readyState);");
  // Besides the order, the page holds what must not run or must not stop the rest: a script inside
  // a comment, one with a type that is not a script, one that throws, and one with its tag in
  // capitals.
  const Url page = write("index.html", R"html(<!DOCTYPE html>
<html><head>
<script>
  var trace = ['first:' + document.readyState];
  document.addEventListener('DOMContentLoaded', () => trace.push('dom:' + document.readyState));
  window.addEventListener('DOMContentLoaded', () => trace.push('dom-bubbled'));
  window.addEventListener('load', () => trace.push('load:' + document.readyState));
</script>
<script src="js/second.js"></script>
<!-- <script>trace.push('commented out');</script> -->
<script type="text/template">trace.push('template');</script>
<script>throw new Error('third fails');</script>
<SCRIPT>trace.push('fourth');</SCRIPT>
</head><body onload="trace.push('body-onload')"></body></html>)html");
  LogCapture logged;

  view.loadRequest(requestFor(page));
  EXPECT_EQ(delegate.starts, 0) << "the load starts on a later turn";
  ASSERT_TRUE(runUntil([&] { return delegate.finishes == 1; }));

  // Neither the commented nor the template script left a trace, and the one that threw did not
  // stop the fourth. The event on the document bubbles up to the window, and the load listener
  // from the head runs before the body's onload attribute.
  EXPECT_EQ(eval("trace.join()"),
            "first:loading,second:loading,fourth,dom:interactive,dom-bubbled,load:complete,"
            "body-onload");
  EXPECT_EQ(eval("document.readyState"), "complete");
  EXPECT_THAT(delegate.events, ElementsAre(fmt::format("ask {0} main={0} type=5 mainFrame=true",
                                                       page.absoluteString()),
                                           "start", "finish"));
  // The position counts from the top of the document and not from the script element: with the
  // doctype as 1, the throwing script stands at 12.
  EXPECT_TRUE(
      logged.contains("[page] ERROR: Error: third fails at " + page.absoluteString() + ":12"));
  EXPECT_EQ(view.currentURL(), page.absoluteString());
  ASSERT_TRUE(view.request());
  // Asserted just above, because before a page has been accepted there is no request to look into.
  EXPECT_EQ(view.request()->url, page);
}

TEST_F(JscWebViewTest, evaluate_answers_the_text_of_the_last_value) {
  EXPECT_EQ(eval("1 + 1"), "") << "no page yet";
  ASSERT_TRUE(loadPage("<p>empty</p>"));
  LogCapture logged;
  // Undefined, null, an exception, a syntax error and a toString that throws all answer with an
  // empty text. A caller cannot tell them from an empty string by the answer alone; the log holds
  // the difference.
  const struct {
    const char* script;
    const char* answer;
  } cases[] = {
      {"'text'", "text"},
      {"1 + 1", "2"},
      {"1.5", "1.5"},
      {"true", "true"},
      {"false", "false"},
      {"undefined", ""},
      {"null", ""},
      {"[1, 'a']", "1,a"},
      {"({})", "[object Object]"},
      {"'é😀'", "é😀"},
      {"var x = 3; x * 2", "6"},
      {"", ""},
      {"throw new Error('boom')", ""},
      {"syntax error (", ""},
      {"({toString() { throw 1; }})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eval(c.script), c.answer) << c.script;
  }
  // Errors in evaluated text are logged the same way as errors in the page's own scripts.
  EXPECT_TRUE(logged.contains("[page] ERROR: Error: boom"));
  EXPECT_TRUE(logged.contains("[page] ERROR: SyntaxError"));
}

TEST_F(JscWebViewTest, console_prints_one_line_per_call) {
  ASSERT_TRUE(loadPage("<p></p>"));
  // Objects are printed as JSON. One that contains itself has no JSON form and falls back to its
  // plain text. A line break inside a message is written as a backslash and an n, which keeps each
  // call on one line.
  const struct {
    const char* script;
    const char* line;
  } cases[] = {
      {"console.log('a', 1, {b: [2]}, null, undefined)", "[page] a 1 {\"b\":[2]} null undefined"},
      {"console.info('i')", "[page] INFO: i"},
      {"console.warn('w')", "[page] WARN: w"},
      {"console.error(new TypeError('bad'))", "[page] ERROR: TypeError: bad"},
      {"console.debug('d')", "[page] DEBUG: d"},
      {"console.log('two\\nlines')", "[page] two\\nlines"},
      {"alert('hello')", "[page] alert: hello"},
      {"var o = {}; o.self = o; console.log(o)", "[page] [object Object]"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case lets the comparison prove that the call gave exactly one line.
    LogCapture logged;
    eval(c.script);
    EXPECT_THAT(logged.lines, ElementsAre(c.line)) << c.script;
  }
  LogCapture logged;
  // A million characters must come out as a single line below 20000 bytes that says how much was
  // left out.
  eval("console.log('x'.repeat(1000000))");
  ASSERT_EQ(logged.lines.size(), 1u);
  EXPECT_LT(logged.lines[0].size(), 20000u);
  EXPECT_NE(logged.lines[0].find("more bytes"), std::string::npos);
}

TEST_F(JscWebViewTest, page_environment_answers_like_a_browser) {
  // The query and fragment are added to the address after the file is written. They must not take
  // part in finding the file, yet the page has to see them in location.
  ASSERT_TRUE(load(
      *Url::parse(write("dir/page.html", "<div id='out'></div>").absoluteString() + "?q=1#top")));
  const std::string pageURL = url("dir/page.html", "?q=1#top").absoluteString();
  // The cases run in order in one page and build on each other: the element with the id "made" is
  // added by one and removed by a later one, and the array m is filled by microtasks after its
  // script has answered "queued", so the following case reads "1,2".
  const struct {
    const char* script;
    std::string answer;
  } cases[] = {
      {"window === globalThis && self === window && top === window && parent === window", "true"},
      {"location.href", pageURL},
      {"String(location)", pageURL},
      {"location.protocol + location.search + location.hash", "file:?q=1#top"},
      {"location.pathname.endsWith('/dir/page.html')", "true"},
      {"location.origin", "file://"},
      {"document.URL === location.href", "true"},
      {"navigator.userAgent", view.defaultUserAgent()},
      {"typeof navigator.language", "string"},
      {"var e = document.createEvent('Events'); e.initEvent('ping', true, true);"
       "var got; document.addEventListener('ping', (ev) => { got = ev.type + ev.bubbles; });"
       "document.dispatchEvent(e); got",
       "pingtrue"},
      {"var c; window.addEventListener('x', (e) => { c = e.detail.n; });"
       "window.dispatchEvent(new CustomEvent('x', {detail: {n: 7}})); c",
       "7"},
      {"var n = 0, f = () => n++; document.addEventListener('y', f); "
       "document.addEventListener('y', f);"
       "document.dispatchEvent(new Event('y')); document.removeEventListener('y', f);"
       "document.dispatchEvent(new Event('y')); n",
       "1"},
      {"var ce = document.createEvent('CustomEvent'); ce.initCustomEvent('z', false, false, 5); "
       "ce.detail",
       "5"},
      {"document.getElementById('out') === document.getElementById('out')", "true"},
      {"document.getElementById('out').textContent = 'done'; "
       "document.getElementById('out').textContent",
       "done"},
      {"var d = document.createElement('div'); d.id = 'made'; d.setAttribute('data-x', 'y');"
       "document.body.appendChild(d); d.appendChild(document.createTextNode('t'));"
       "document.getElementById('made') === d && d.getAttribute('data-x') + d.textContent",
       "yt"},
      {"var s = document.createElement('span'); s.innerHTML = '<b>bold</b>'; s.textContent",
       "bold"},
      {"document.body.removeChild(document.getElementById('made')).parentNode", ""},
      {"[document.head.tagName, document.body.tagName, document.documentElement.tagName].join()",
       "HEAD,BODY,HTML"},
      {"btoa('Mavrel\\u00ff') + ' ' + atob('TWF2cmVs')", "TWF2cmVs/w== Mavrel"},
      {"try { btoa('\\u0100'); 'no' } catch (e) { 'throws' }", "throws"},
      {"var m = []; queueMicrotask(() => m.push(1)); Promise.resolve().then(() => m.push(2)); "
       "'queued'",
       "queued"},
      {"m.join()", "1,2"},
      {"new Uint8Array([1, 2]).length + JSON.stringify({a: 1})", "2{\"a\":1}"},
  };
  // Some answers hide a small proof. The same listener added twice counts once and, after one
  // removal, not at all, so n stays 1. The seven characters given to btoa become twelve, the last
  // two of them padding.
  for (const auto& c : cases) {
    EXPECT_EQ(eval(c.script), c.answer) << c.script;
  }
}

TEST_F(JscWebViewTest, timers_run_in_order_with_their_arguments) {
  // Two timeouts and an interval end at times that are not fixed against each other, so both the
  // late timeout and the last tick call finish(), and whichever comes second marks the page done.
  // Arguments after the delay are handed to the callback.
  ASSERT_TRUE(loadPage(R"html(<script>
  var order = [];
  var ticks = [];
  const finish = () => { window.done = order.length === 2 && ticks.length === 3; };
  setTimeout((a, b) => { order.push(a + b); finish(); }, 20, 'late', '!');
  setTimeout((a) => order.push(a), 0, 'soon');
  var cancelled = setTimeout(() => order.push('cancelled'), 0);
  clearTimeout(cancelled);
  var interval = setInterval((prefix) => {
    ticks.push(prefix + ticks.length);
    if (ticks.length === 3) { clearInterval(interval); finish(); }
  }, 1, 'tick');
</script>)html"));
  ASSERT_TRUE(runUntilPageDone());
  // Gives an interval that was not really cleared, or a cancelled timeout, one more chance to show
  // up in the lists.
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(eval("order.join()"), "soon,late!");
  EXPECT_EQ(eval("ticks.join()"), "tick0,tick1,tick2");
}

TEST_F(JscWebViewTest, timers_of_a_replaced_page_never_fire) {
  ASSERT_TRUE(loadPage(R"html(<script>
  setTimeout(() => console.log('stale timeout'), 30);
  setInterval(() => console.log('stale interval'), 5);
</script>)html"));
  LogCapture logged;
  ASSERT_TRUE(
      load(write("next.html", "<script>setTimeout(() => { window.done = true; }, 100);</script>")));
  // The old page may still log while the next one is loading. Only the lines from here on, with
  // the new page in place, must be free of it.
  const auto linesBefore = logged.lines.size();
  // The new page waits 100 ms, longer than the old 30 ms timeout and twenty periods of the old
  // interval.
  ASSERT_TRUE(runUntilPageDone());
  const std::vector<std::string> after(logged.lines.begin() + linesBefore, logged.lines.end());
  EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const std::string& line) {
    return line.find("stale") != std::string::npos;
  }));
}

TEST_F(JscWebViewTest, window_close_calls_the_close_handler_on_a_later_turn) {
  int closes = 0;
  view.setCloseHandler([&] { ++closes; });
  ASSERT_TRUE(loadPage("<p></p>"));
  eval("window.close()");
  // The handler must not run inside the script that asked for the close.
  EXPECT_EQ(closes, 0);
  ASSERT_TRUE(runUntil([&] { return closes == 1; }));
}

TEST_F(JscWebViewTest, messages_arrive_in_order_after_the_posting_script_returns) {
  std::vector<std::string> messages;
  std::vector<std::string> seenByHandler;
  view.setScriptMessageHandler([&](std::string message) {
    messages.push_back(std::move(message));
    // The handler evaluates in the page that sent the message. It reads "yes" only if the posting
    // script has already run to its end, because that script sets the value after its last post.
    seenByHandler.push_back(eval("window.afterPosting"));
  });
  ASSERT_TRUE(loadPage("<p></p>"));
  // All three messages are posted in one script and must keep their order. The object arrives as
  // JSON text, while the strings arrive unchanged and without quotes.
  eval(R"html(const handler = window.webkit.messageHandlers.mavrel;
    handler.postMessage('one'); handler.postMessage({n: 2}); handler.postMessage('three');
    window.afterPosting = 'yes';)html");
  EXPECT_TRUE(messages.empty());
  ASSERT_TRUE(runUntil([&] { return messages.size() == 3; }));
  EXPECT_THAT(messages, ElementsAre("one", R"json({"n":2})json", "three"));
  EXPECT_THAT(seenByHandler, ElementsAre("yes", "yes", "yes"));

  // The messenger is set up along with a page, so a new load is needed before the removed handler
  // shows.
  view.setScriptMessageHandler({});
  ASSERT_TRUE(loadPage("<p></p>"));
  EXPECT_EQ(eval("typeof window.webkit"), "undefined") << "no handler, no messenger";
}

TEST_F(JscWebViewTest, loads_that_cannot_be_read_fail_with_a_clear_error) {
  ASSERT_TRUE(loadPage("<script>var first = 'kept';</script>"));
  // A missing file and a web address are started before they fail, which gives three events:
  // question, start, failure. The unknown scheme fails without a start and gives two.
  const struct {
    std::string url;
    long code;
    bool starts;
  } cases[] = {
      {url("missing.html").absoluteString(), -1100, true},
      {"http://example.com/", -1002, true},
      {"qix://ready", -1002, false},
  };
  for (const auto& c : cases) {
    delegate.events.clear();
    delegate.failures.clear();
    // True here although the load fails, so the helper reports that a load has ended and not that
    // it succeeded.
    ASSERT_TRUE(load(*Url::parse(c.url))) << c.url;
    ASSERT_EQ(delegate.failures.size(), 1u) << c.url;
    EXPECT_EQ(delegate.failures[0].code, c.code) << c.url;
    EXPECT_FALSE(delegate.failures[0].description.empty());
    EXPECT_EQ(delegate.events.size(), c.starts ? 3u : 2u) << c.url;
    // A failed load must leave the current document and its variables in place.
    EXPECT_EQ(eval("first"), "kept") << "the old page stays";
  }
}

TEST_F(JscWebViewTest, refused_load_does_nothing) {
  delegate.decide = [](const URLRequest&) { return false; };
  view.loadRequest(requestFor(write("index.html", "<script>window.ran = true;</script>")));
  RunLoop::main().runUntilIdle();
  // The question is the only event: a refusal is neither a start nor a failure, and it leaves the
  // view without a request or a page.
  EXPECT_EQ(delegate.events.size(), 1u);
  EXPECT_FALSE(view.request());
  EXPECT_EQ(eval("window.ran"), "");
}

TEST_F(JscWebViewTest, a_second_load_before_the_first_starts_cancels_it) {
  view.loadRequest(requestFor(write("a.html", "<script>window.page = 'a';</script>")));
  // No loop turn lies between the two calls, so the first load has been asked about but not
  // started.
  view.loadRequest(requestFor(write("b.html", "<script>window.page = 'b';</script>")));
  ASSERT_TRUE(runUntil([&] { return delegate.finishes == 1; }));
  // The second load is asked about before the first one is reported as cancelled, so the events
  // begin with the question for a.html, the question for b.html and then the failure with -999.
  EXPECT_EQ(delegate.events[1],
            fmt::format("ask {0} main={0} type=5 mainFrame=true", url("b.html").absoluteString()));
  EXPECT_EQ(delegate.events[2], "fail -999");
  EXPECT_EQ(eval("window.page"), "b");
}

TEST_F(JscWebViewTest, hash_change_asks_and_fires_hashchange_without_a_load) {
  ASSERT_TRUE(loadPage(R"html(<script>
  var changes = [];
  window.addEventListener('hashchange', (e) => changes.push(e.newURL.split('#')[1]));
</script>)html"));
  delegate.events.clear();
  // Refuses by fragment, which lets one page show both an accepted and a refused change.
  delegate.decide = [](const URLRequest& request) { return request.url.fragment() != "refused"; };
  const std::string page = url("index.html").absoluteString();

  // Unlike a navigation to another page, a new hash is asked about and applied within the same
  // script, so it can be read back straight away. Its escapes stay as written.
  EXPECT_EQ(eval("location.hash = '%01abc'; location.hash"), "#%01abc") << "set at once";
  EXPECT_EQ(eval("location.hash = 'refused'; location.hash"), "#%01abc");
  // The timer marks the page done on a later turn, so the hashchange events have been delivered
  // before the list is read. The trailing 1 is simply the value the evaluation answers with.
  EXPECT_EQ(eval("location.href = '#second'; setTimeout(() => { window.done = true; }); 1"), "1");
  ASSERT_TRUE(runUntilPageDone());

  // The question already shows the new fragment in the main address as well, even for the change
  // that is then refused. No start or finish follows.
  EXPECT_THAT(
      delegate.events,
      ElementsAre(fmt::format("ask {0}#%01abc main={0}#%01abc type=0 mainFrame=true", page),
                  fmt::format("ask {0}#refused main={0}#refused type=0 mainFrame=true", page),
                  fmt::format("ask {0}#second main={0}#second type=0 mainFrame=true", page)));
  // Two events for three attempts, as the refused one fires nothing.
  EXPECT_EQ(eval("changes.join()"), "%01abc,second");
  EXPECT_EQ(view.currentURL(), page + "#second");
  EXPECT_EQ(view.request()->url.absoluteString(), page) << "the page's request stays";
}

TEST_F(JscWebViewTest, location_navigation_loads_a_new_page_and_history_follows) {
  const Url first = write("index.html", "<script>window.page = 'first';</script>");
  const Url second = write("second.html", "<script>window.page = 'second';</script>");
  ASSERT_TRUE(load(first));
  // Only the events are emptied. The count of finishes goes on from the first load, which is why
  // the waits below look for 2, 3 and 4.
  delegate.events.clear();

  eval("location.href = 'second.html'");
  EXPECT_EQ(delegate.events.size(), 0u) << "decided on a later turn";
  ASSERT_TRUE(runUntil([&] { return delegate.finishes == 2; }));
  EXPECT_THAT(delegate.events, ElementsAre(fmt::format("ask {0} main={0} type=0 mainFrame=true",
                                                       second.absoluteString()),
                                           "start", "finish"));
  EXPECT_EQ(eval("page"), "second");
  EXPECT_TRUE(view.canGoBack());
  EXPECT_FALSE(view.canGoForward());

  view.goBack();
  ASSERT_TRUE(runUntil([&] { return delegate.finishes == 3; }));
  EXPECT_EQ(eval("page"), "first");
  EXPECT_EQ(delegate.requests.back().url, first);
  // Each full load adds three events. The first navigation fills places 0 to 2, so the question
  // for going back is at 3 and the one for the reload at 6.
  EXPECT_NE(delegate.events[3].find("type=2"), std::string::npos);
  EXPECT_TRUE(view.canGoForward());

  // Taken before the reload to show that the same request is used again and not a new one for the
  // same address.
  const auto serial = view.request()->serial;
  eval("location.reload()");
  ASSERT_TRUE(runUntil([&] { return delegate.finishes == 4; }));
  EXPECT_NE(delegate.events[6].find("type=3"), std::string::npos);
  EXPECT_EQ(view.request()->serial, serial) << "a reload keeps the page's request";
}

TEST_F(JscWebViewTest, html_string_runs_with_scripts_relative_to_its_base) {
  write("lib/util.js", "var util = 'loaded';");
  // No file page.html has to exist: the base only supplies the folder from which "lib/util.js" is
  // found.
  view.loadHTMLString("<script src='lib/util.js'></script><script>var seen = util;</script>",
                      Url::fileURL((root / "page.html").string()));
  ASSERT_TRUE(runUntil([&] { return delegate.finishes == 1; }));
  EXPECT_EQ(eval("seen"), "loaded");

  // Without a base the page has no place of its own and reports about:blank.
  view.loadHTMLString("<script>var bare = location.href;</script>", std::nullopt);
  ASSERT_TRUE(runUntil([&] { return delegate.finishes == 2; }));
  EXPECT_EQ(eval("bare"), "about:blank");
}

TEST_F(JscWebViewTest, user_agent_applies_to_later_loads) {
  EXPECT_NE(view.defaultUserAgent().find("Mavrel-Headless"), std::string::npos);
  ASSERT_TRUE(loadPage("<p></p>"));
  view.setUserAgent("Custom/1.0 (42)");
  // The running page keeps the user agent it was loaded with; the new one shows only after the
  // next load.
  EXPECT_EQ(eval("navigator.userAgent"), view.defaultUserAgent());
  ASSERT_TRUE(loadPage("<p></p>"));
  EXPECT_EQ(eval("navigator.userAgent"), "Custom/1.0 (42)");
}

TEST_F(JscWebViewTest, settings_and_scroll_values_are_recorded) {
  view.setSetting("scalesPageToFit", true);
  view.setSetting("gapBetweenPages", 2.5);
  view.setScrollBounces(false);
  view.setNormalDecelerationRate();
  view.setBackgroundColor(0x00000000);
  // Values keep their kind, a flag or a number, and are found by name. A name that was not set
  // gives nothing instead of a default.
  EXPECT_EQ(view.settingValue("scalesPageToFit"), WebViewSetting(true));
  EXPECT_EQ(view.settingValue("gapBetweenPages"), WebViewSetting(2.5));
  EXPECT_FALSE(view.settingValue("pageLength"));
  EXPECT_FALSE(view.scrollBounces());
  EXPECT_TRUE(view.normalDecelerationRate());
  EXPECT_EQ(view.backgroundColor(), 0u);
}

TEST_F(JscWebViewTest, can_handle_file_data_about_and_web_schemes_only) {
  // Being able to handle an address does not promise a page: http is accepted here although such a
  // load fails in the test of unreadable addresses above.
  for (const char* yes :
       {"file:///x", "data:text/html,x", "about:blank", "http://a/", "https://a/"}) {
    EXPECT_TRUE(view.canHandleRequest(requestFor(*Url::parse(yes)))) << yes;
  }
  for (const char* no : {"qix://ready", "mailto:a@b.c", "mvlfile://x"}) {
    EXPECT_FALSE(view.canHandleRequest(requestFor(*Url::parse(no)))) << no;
  }
}

}  // namespace
}  // namespace mavrel::testing

namespace mavrel::testing {
namespace {

TEST_F(JscWebViewTest, scripts_added_by_the_page_load_later_and_delay_the_load_event) {
  write("plugin.js", "var plugin = 'ready';");
  // Scripts added by another script do not run on the spot, so plugin is still undefined when the
  // adding script ends. The load event waits for both of them, and the missing file counts as
  // settled once its error handler has run.
  ASSERT_TRUE(loadPage(R"html(<script>
  var trace = [];
  var s = document.createElement('script');
  s.src = 'plugin.js';
  s.onload = () => trace.push('loaded:' + plugin);
  document.head.appendChild(s);
  var missing = document.createElement('script');
  missing.src = 'missing.js';
  missing.onerror = () => trace.push('error');
  document.head.appendChild(missing);
  trace.push('appended:' + typeof plugin);
  window.addEventListener('load', () => trace.push('load'));
</script>)html"));
  EXPECT_EQ(eval("trace.join()"), "appended:undefined,loaded:ready,error,load");
}

TEST_F(JscWebViewTest, odd_input_from_the_page_is_logged_not_fatal) {
  std::vector<std::string> messages;
  view.setScriptMessageHandler(
      [&](std::string message) { messages.push_back(std::move(message)); });
  ASSERT_TRUE(loadPage("<p></p>"));
  // Started after the load so that only the odd input below can be responsible for the lines.
  LogCapture logged;
  eval("location.href = 'http://[broken'");
  eval("document.body.appendChild(document.createElement('iframe')).src = 'http://[x'");
  // Messages have no length limit at this size, unlike console lines, which are cut. An undefined
  // value still counts as a message and arrives as an empty text.
  eval("window.webkit.messageHandlers.mavrel.postMessage('y'.repeat(5000000))");
  eval("window.webkit.messageHandlers.mavrel.postMessage(undefined)");
  // The second timer is given as text and comes after one that throws. It can mark the page done
  // only if the exception stops neither the timers nor the loop.
  eval(
      "setTimeout(() => { throw new RangeError('in timer'); }); setTimeout('window.done = true', "
      "1)");
  ASSERT_TRUE(runUntilPageDone());
  EXPECT_TRUE(logged.contains("[page] ERROR: cannot navigate to \"http://[broken\""));
  EXPECT_TRUE(logged.contains("[page] ERROR: cannot load frame \"http://[x\""));
  EXPECT_TRUE(logged.contains("[page] ERROR: RangeError: in timer"));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].size(), 5000000u);
  EXPECT_EQ(messages[1], "");
}

}  // namespace
}  // namespace mavrel::testing

namespace mavrel::testing {
namespace {

// Result calls of the bridge take a shortcut past the compiler; they must answer exactly as if
// they had been evaluated, and anything that only looks like one must still be evaluated.
TEST_F(JscWebViewTest, bridge_result_calls_answer_as_if_evaluated) {
  ASSERT_TRUE(loadPage(R"(<script>
    var calls = [];
    var mavrel = {require: function (id) { return {nativeCallback: function (id, s, m, k) {
      calls.push([id, s, m, k]); return 'answer:' + calls.length; }}; }};
  </script>)"));
  // The first case carries a quote inside its JSON, and the fourth a space before the closing
  // bracket. The last one is no valid script: it must answer with an empty text and must not call
  // the function.
  const struct {
    const char* script;
    const char* answer;
  } cases[] = {
      {R"(mavrel.require('mavrel/exec').nativeCallback('Id.1_a-b',1,{"a":[1,"x'y"]},0))",
       "answer:1"},
      {R"(mavrel.require('mavrel/exec').nativeCallback('Id2',-9,"a,b",1))", "answer:2"},
      {R"(mavrel.require('mavrel/exec').nativeCallback('Id3',1,null,0))", "answer:3"},
      {R"(mavrel.require('mavrel/exec').nativeCallback('Id4',1,[1,2],0) )", "answer:4"},
      {R"(mavrel.require('mavrel/exec').nativeCallback('Id5',1,not json,0))", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eval(c.script), c.answer) << c.script;
  }
  // Written out as JSON to show the kinds as well: -9 stays a number, null stays null, and the
  // lists stay lists. Only four calls were recorded, so the broken fifth did not get through.
  EXPECT_EQ(eval("JSON.stringify(calls)"),
            R"([["Id.1_a-b",1,{"a":[1,"x'y"]},0],["Id2",-9,"a,b",1],["Id3",1,null,0],)"
            R"(["Id4",1,[1,2],0]])");
  ASSERT_TRUE(loadPage("<p>no bridge here</p>"));
  // In a page without the bridge the call has nothing to reach. It must end like any failed
  // evaluation, with an empty text.
  EXPECT_EQ(eval(R"(mavrel.require('mavrel/exec').nativeCallback('Id',1,null,0))"), "");
}

}  // namespace
}  // namespace mavrel::testing
