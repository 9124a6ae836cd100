// The in-app browser through the real bridge: the host page opens pages in the browser's own
// jsc page, hears its load events and reads injected script's answers.
#include <glib.h>
#include <gmock/gmock.h>

#include "plugins/inappbrowser/MVLInAppBrowser.h"
#include "plugins/inappbrowser/MVLInAppBrowserOptions.h"
#include "tests/plugins/interface/InterfaceFixture.h"

namespace mavrel {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Tests the option parser and the callback id check by direct calls, and the rest through a
// running host. There the host page opens a URL, the browser loads it in a page of its own, and
// load events and script answers travel back to the host page, which pushes them into `results`.
// The tests compare these with the log's device lines and, through browserEval, with the state
// inside the browser's page. The browser's controller exists only between open and close, so code
// that reaches into it must run in that span.
TEST(InAppBrowserOptions, option_strings_take_defaults_for_what_they_do_not_say_right) {
  struct Case {
    std::string text;
    bool location;
    bool toolbar;
    std::string position;
    // No value means that the option was not given; an empty text means that it was given with
    // nothing after the equals sign.
    std::optional<std::string> caption;
    bool hidden;
  };
  // Keys and yes/no words ignore case, so "Location=NO" turns the location off, while a position
  // keeps its spelling, "Top". For a repeated key the last one counts: location=no,location=yes
  // ends as true, and an empty hidden= after hidden=yes ends as false. Numbers count as true
  // unless zero: 2.5 and the overflowing row of nines hide the browser, -0.0 turns the location
  // off.
  const std::vector<Case> cases = {
      {"", true, true, "bottom", std::nullopt, false},
      {"location=no,toolbar=yes", false, true, "bottom", std::nullopt, false},
      {"Location=NO,TOOLBAR=0", false, false, "bottom", std::nullopt, false},
      {"location=true,toolbar=1", true, true, "bottom", std::nullopt, false},
      {"location=off,toolbar=false", false, false, "bottom", std::nullopt, false},
      // Blanks name no option; pieces that are not one key and one value are ignored.
      {" location=no,toolbar =no,hidden", true, true, "bottom", std::nullopt, false},
      {"location=no=yes,=no,,=,location", true, true, "bottom", std::nullopt, false},
      {"location=no,location=yes,hidden=yes,hidden=", true, true, "bottom", std::nullopt, false},
      {"toolbarposition=top,closebuttoncaption=Fertig", true, true, "top", "Fertig", false},
      {"toolbarposition=Top,closebuttoncaption=", true, true, "Top", "", false},
      {"nonsense=1,hidden=2.5,location=-0.0", false, true, "bottom", std::nullopt, true},
      {"hidden=99999999999999999999999999999999999999,toolbar=1e3", true, true, "bottom",
       std::nullopt, true},
      {"hidden=nan,location=yes please,toolbar=Tue", true, true, "bottom", std::nullopt, false},
      {"closebuttoncaption=');alert(1);//,toolbarposition=\"top\"", true, true, "\"top\"",
       "');alert(1);//", false},
  };
  for (const auto& expected : cases) {
    // The rows share the same checks, so the trace is what tells which option string failed.
    SCOPED_TRACE(expected.text);
    const auto options = MVLInAppBrowserOptions::parseOptions(expected.text);
    EXPECT_EQ(options.location, expected.location);
    EXPECT_EQ(options.toolbar, expected.toolbar);
    EXPECT_EQ(options.toolbarposition, expected.position);
    EXPECT_EQ(options.closebuttoncaption, expected.caption);
    EXPECT_EQ(options.hidden, expected.hidden);
    // No row names these two options, so each row must leave them at their defaults.
    EXPECT_TRUE(options.keyboarddisplayrequiresuseraction);
    EXPECT_FALSE(options.clearcache);
  }
}

TEST(InAppBrowserCallbackIds, only_the_bridge_form_is_valid) {
  // One to ten digits may follow the prefix: 1234567890 passes, and 12345678901 with its eleven
  // digits does not.
  for (const std::string_view valid : {"InAppBrowser0", "InAppBrowser1234567890"}) {
    EXPECT_TRUE(MVLInAppBrowser::isValidCallbackId(valid)) << valid;
  }
  // The whole text has to match, with the prefix at the very start and in this case. Even a single
  // line break after the digits makes the id invalid.
  for (const std::string_view invalid :
       {"", "InAppBrowser", "InAppBrowser12345678901", "Probe1", "xInAppBrowser1", "InAppBrowser1'",
        "InAppBrowser1\n", "inappbrowser1"}) {
    EXPECT_FALSE(MVLInAppBrowser::isValidCallbackId(invalid)) << invalid;
  }
}

class InAppBrowser : public testing::InterfaceFixture {
 protected:
  void SetUp() override {
    InterfaceFixture::SetUp();
    MVLPluginRegistry::shared().registerClass<MVLInAppBrowser>("MVLInAppBrowser");
    // Probe gives the forged command in the_browser_page_never_reaches_the_host a real plugin to
    // aim at; without it an empty record list would prove nothing.
    useConfig(R"(<feature name="Probe"><param name="ios-package" value="MVLProbe"/></feature>)");
  }

  /// The page opens `url` and records every event as [type, url or code].
  std::string opening(std::string_view url, std::string_view target = "_blank",
                      std::string_view options = "") {
    // The arguments go unescaped between single quotes, so they must not contain one; doubled
    // braces are fmt's way to write a single one. An event with a code is recorded by it, any
    // other by the part of its URL after the last slash, and one without a URL, such as exit, as
    // "". `ref` stays in scope for script that a test appends, whose listeners are added after
    // these, so an event is recorded before the test reacts to it.
    return fmt::format(R"(
    var iab = mavrel.require('mavrel/inappbrowser');
    var ref = iab.open('{}', '{}', '{}');
    ['loadstart', 'loadstop', 'loaderror', 'exit'].forEach(function (type) {{
      ref.addEventListener(type, function (event) {{
        results.push([type, event.code !== undefined ? event.code : (event.url || '')
                            .replace(/^.*\//, '')]);
      }});
    }});)",
                       url, target, options);
  }

  // Looks the plugin up by its feature name. The cast relies on the class registered in SetUp, and
  // the controller must have been started.
  MVLInAppBrowser& plugin() {
    return static_cast<MVLInAppBrowser&>(*controller->getCommandInstance("InAppBrowser"));
  }
  // Runs script in the browser's page, not the host page, so the browser must be open. The result
  // is returned right after evaluate, which therefore has to call back before it returns.
  std::string browserEval(std::string_view script) {
    std::string answer;
    plugin().inAppBrowserViewController()->webView().evaluate(
        script, [&answer](std::string text) { answer = std::move(text); });
    return answer;
  }
  // Compares whole entries, so a type alone does not match: ["exit", ""] must be given in full.
  bool hasResult(const Json& entry) {
    const auto all = results();
    return std::find(all.begin(), all.end(), entry) != all.end();
  }
};

TEST_F(InAppBrowser, a_page_loads_in_the_browser_answers_injected_script_and_exits) {
  writeFile("www/browser.html",
            "<html><body><script>var pageName = 'second page';</script></body></html>");
  // Injected script answers with a list of one value, so 1+1 arrives as [2]. Reading pageName
  // shows that the code runs in the browser's page, where that variable lives. The close sits in
  // the last callback, so both answers are in before the exit.
  writeModulePage(opening("browser.html") + R"(
    ref.addEventListener('loadstop', function () {
      ref.executeScript({code: '1+1'}, function (values) { results.push(['sum', values]); });
      ref.executeScript({code: 'pageName'}, function (values) {
        results.push(['name', values]);
        ref.insertCSS({code: 'p { color: red }'});
        ref.close();
      });
    });)");
  startAndWaitForDeviceReady();
  ASSERT_TRUE(runUntil([&] { return hasResult(Json::array({"exit", ""})); })) << results().dump();
  EXPECT_EQ(results(), Json::parse(R"([["loadstart", "browser.html"], ["loadstop", "browser.html"],
    ["sum", [2]], ["name", ["second page"]], ["exit", ""]])"));
  runUntilIdle();
  EXPECT_EQ(deviceLines(), (std::vector<std::string>{"browser shown", "browser closed"}));
  // Closing drops the controller, which is why the close sent below is only logged and adds no
  // sixth result.
  EXPECT_EQ(plugin().inAppBrowserViewController(), nullptr);
  // Later events find no callback.
  eval("mavrel.require('mavrel/exec')(null, null, 'InAppBrowser', 'close', [])");
  runUntilIdle();
  EXPECT_TRUE(log.contains("IAB.close() called but it was already closed."));
  EXPECT_EQ(results().size(), 5u);
}

// The browser is presented on a later turn than the open, so that the page's call returns at once:
// the plugin's actions the page sends right after it still find the browser.
TEST_F(InAppBrowser, actions_sent_with_the_open_find_the_browser_it_opens) {
  writeFile("www/browser.html", "<html><body>browser</body></html>");
  // Calls exec directly to get the close out straight after the open. The open's first answer
  // carries no type and is recorded as 'opened'; later ones are events and are recorded by type.
  writeModulePage(R"(
    var exec = mavrel.require('mavrel/exec');
    exec(function (v) { results.push(v && v.type ? v.type : 'opened'); },
         function (e) { results.push('failed: ' + e); },
         'InAppBrowser', 'open', ['browser.html', '_blank', 'hidden=yes']);
    exec(null, null, 'InAppBrowser', 'close', []);
  )");
  startAndWaitForDeviceReady();
  ASSERT_TRUE(runUntil([&] { return hasResult("exit"); })) << results().dump();
  runUntilIdle();
  EXPECT_EQ(results(), Json::parse(R"(["opened", "exit"])"));
  // With hidden=yes the browser closes without ever having been shown, so there is no "browser
  // shown" line.
  EXPECT_EQ(deviceLines(), (std::vector<std::string>{"browser closed"}));
  EXPECT_FALSE(log.contains("already closed"));
}

TEST_F(InAppBrowser, the_browser_page_never_reaches_the_host) {
  writeFile("www/secret.txt", "secret");
  // Tries each way from the browser's page to the host: the messenger, the bridge object, callback
  // URLs, a command in the fragment, and fetches of local files. InAppBrowser0 and InAppBrowser1
  // have the form of valid ids but were not given to this page, which is what the log must say;
  // Probe1 lacks even the form.
  writeFile("www/attack.html", R"(<html><body><script>
    var tried = [];
    function frame(url) {
      var f = document.createElement('iframe'); f.src = url; document.body.appendChild(f);
    }
    tried.push(typeof window.webkit === 'undefined' ? 'no messenger' : 'messenger');
    tried.push(typeof mavrel === 'undefined' ? 'no bridge' : 'bridge');
    frame('qix-iab://InAppBrowser0/' + encodeURIComponent('["forged"]'));
    frame('qix-iab://InAppBrowser1/' + encodeURIComponent('["forged"]'));
    frame('qix-iab://Probe1/' + encodeURIComponent('["forged"]'));
    frame('qix://ready');
    var batch = encodeURIComponent(JSON.stringify([['Probe1', 'Probe', 'record', ['from browser']]]));
    location.hash = '%01' + batch;
    fetch('mvlfile://localhost/persistent/').then(function () { tried.push('mvlfile read'); },
      function () { tried.push('mvlfile refused'); });
    fetch('secret.txt').then(function () { tried.push('package read'); },
      function () { tried.push('package refused'); });
  </script></body></html>)");
  writeModulePage(opening("attack.html"));
  startAndWaitForDeviceReady();
  // The page's own fragment change counts as a load of the browser, as any top-level one.
  ASSERT_TRUE(runUntil([&] { return results().size() >= 2; })) << results().dump();
  // Four entries are two from the typeof checks, pushed at once, and two from the fetches, which
  // settle later. The frames and the fragment push nothing.
  ASSERT_TRUE(runUntil([&] { return browserEval("tried.length") == "4"; }));
  runUntilIdle();
  EXPECT_EQ(browserEval("tried.join()"), "no messenger,no bridge,mvlfile refused,package refused");
  // A record here would mean that the command in the fragment had reached the Probe plugin.
  EXPECT_TRUE(probe()->records.empty());
  // Only the open command's own answers reached the host page.
  for (const auto& entry : results()) {
    EXPECT_NE(entry[0], "forged") << results().dump();
  }
  EXPECT_TRUE(log.contains(
      "mavrel: the in-app browser's page named a callback it was not given: InAppBrowser0"));
  EXPECT_TRUE(log.contains(
      "mavrel: the in-app browser's page named a callback it was not given: InAppBrowser1"));
}

TEST_F(InAppBrowser, a_hidden_browser_loads_unseen_until_shown_and_shows_once) {
  writeFile("www/browser.html", "<html><body>hidden</body></html>");
  // As the browser opens hidden, the "browser shown" line can only come from show(). The second
  // call finds it shown and logs that instead of showing it again.
  writeModulePage(opening("browser.html", "_blank", "hidden=yes") + R"(
    ref.addEventListener('loadstop', function () { ref.show(); ref.show(); });)");
  startAndWaitForDeviceReady();
  ASSERT_TRUE(runUntil([&] { return hasResult(Json::array({"loadstop", "browser.html"})); }));
  ASSERT_TRUE(runUntil([&] { return log.contains("[device] browser shown"); }));
  EXPECT_TRUE(log.contains("Tried to show IAB while already shown"));
  EXPECT_EQ(log.count("[device] browser shown"), 1u);
}

TEST_F(InAppBrowser, targets_choose_host_system_or_browser_and_bad_urls_fail) {
  writeFile("www/other.html", "<html><body>other</body></html>");
  // A missing URL and one that is not text fail with the same message. The store link asks for
  // "_blank" and still goes to the system, as the "_system" mail link does. An answer without a
  // value is recorded as null so that it can be compared as JSON.
  writeModulePage(R"(
    var exec = mavrel.require('mavrel/exec');
    function call(label, args) {
      exec(function (v) { results.push([label, 'ok', v === undefined ? null : v]); },
           function (e) { results.push([label, 'fail', e]); }, 'InAppBrowser', 'open', args);
    }
    call('no url', []);
    call('number url', [5]);
    call('store', ['https://flathub.org/apps/x', '_blank']);
    call('system', ['mailto:ada@example.org', '_system']);
  )");
  startAndWaitForDeviceReady();
  const auto answers = waitForResults(4);
  EXPECT_THAT(answers,
              Contains(Json::parse(R"(["no url", "fail", "incorrect number of arguments"])")));
  EXPECT_THAT(answers,
              Contains(Json::parse(R"(["number url", "fail", "incorrect number of arguments"])")));
  EXPECT_THAT(answers, Contains(Json::parse(R"(["store", "ok", null])")));
  EXPECT_EQ(openedExternally,
            (std::vector<std::string>{"https://flathub.org/apps/x", "mailto:ada@example.org"}));
  // None of the four calls may leave a browser behind, the "_blank" one included.
  EXPECT_EQ(plugin().inAppBrowserViewController(), nullptr);
}

// "_self" puts a document into the app's view, where it reaches the bridge: only the app's own
// pages and the web pages the whitelist admits may go there, the rest opens in the browser.
TEST_F(InAppBrowser, self_opens_only_the_app_s_pages_and_admitted_web_pages_in_the_app_s_view) {
  // The bundle identifier decides which mvlapp: host is the app's own: org.example.iab here, so
  // org.example.other in the list below is foreign.
  writePlist("<dict><key>CFBundleIdentifier</key><string>org.example.iab</string></dict>");
  dir.write("outside.html", "<html><body>outside</body></html>");
  writeFile("www/other.html", "<html><body>other</body></html>");
  // The link's path lies inside www but its target does not, and it is the target that has to
  // count.
  std::filesystem::create_symlink(dir.path() / "outside.html", appDir() / "www/link.html");
  const auto file = [](const std::filesystem::path& path) {
    return Url::fileURL(path.string()).absoluteString();
  };
  constexpr std::string_view kAlert =
      "<script>mavrel.require('mavrel/notification').alert('pwned')</script>";
  // g_base64_encode returns memory that the caller owns; g_autofree releases it at the end of the
  // test.
  g_autofree char* attack =
      g_base64_encode(reinterpret_cast<const guchar*>(kAlert.data()), kAlert.size());
  // Each of these must be kept out of the app's view for its own reason: config.xml, for one, is
  // in the app's directory but not under www, and unlisted.example has no access entry in
  // kFeatures.
  const std::vector<std::string> elsewhere = {
      std::string("data:text/html;base64,") + attack,
      file(dir.path() / "outside.html"),
      file(appDir() / "www/link.html"),
      file(appDir() / "config.xml"),
      "mvlfile://localhost/persistent/page.html",
      "mvlapp://org.example.other/index.html",
      "https://unlisted.example/page",
  };
  std::string urls;
  for (const auto& url : elsewhere) {
    urls += (urls.empty() ? "'" : ", '") + url + "'";
  }
  // The next URL is opened only once the one before has reported its loadstart, so the events come
  // one at a time and `results` must equal the list in order.
  writeModulePage(fmt::format(R"(
    var urls = [{}];
    (function next() {{
      var ref = mavrel.require('mavrel/inappbrowser').open(urls.shift(), '_self');
      ref.addEventListener('loadstart', function (event) {{
        results.push(event.url);
        if (urls.length) next();
      }});
    }})();)",
                              urls));
  auto& host = startAndWaitForDeviceReady();
  ASSERT_TRUE(runUntil([&] { return results().size() >= elsewhere.size(); })) << results().dump();
  runUntilIdle();
  EXPECT_EQ(results(), Json(elsewhere));
  for (const auto& url : elsewhere) {
    EXPECT_TRUE(log.containsPrefix("mavrel: InAppBrowser opens " + url +
                                   " in the in-app browser, not in the app's view: "))
        << url;
  }
  // Seven opens give one "browser shown", so the browser stays up and is used again. A dialog line
  // here would mean that the alert in the data: page had reached the bridge.
  EXPECT_EQ(deviceLines(), std::vector<std::string>{"browser shown"});
  EXPECT_EQ(host.webView()->request()->url.absoluteString(), file(appDir() / "www/index.html"));
  // One reset is the host page's own first load; a second would mean that one of the URLs had
  // replaced it.
  EXPECT_EQ(log.count("Resetting plugins due to page load."), 1u);

  // The app's own pages, relative, as files or of the package's origin (which this engine does
  // not serve), and a web page the whitelist admits.
  const std::vector<std::pair<std::string, std::string>> appView = {
      {"other.html", "Finished load of: " + file(appDir() / "www/other.html")},
      {file(appDir() / "www/other.html") + "?again",
       "Finished load of: " + file(appDir() / "www/other.html") + "?again"},
      {"mvlapp://org.example.iab/other.html",
       "Failed to load webpage with error: unsupported URL: mvlapp://org.example.iab/other.html"},
      {"https://allowed.example/page",
       "Failed to load webpage with error: The headless web view has no network: "
       "https://allowed.example/page"},
  };
  // Replaces the page above, which would open its seven URLs again at each start.
  writeModulePage("");
  for (const auto& [url, loaded] : appView) {
    SCOPED_TRACE(url);
    // The log keeps the lines of earlier rounds, so the count is taken before the restart and has
    // to grow; only then does the eval run in the freshly loaded index page.
    const auto pages = log.count("Finished load of: " + file(appDir() / "www/index.html"));
    startAndWaitForDeviceReady();
    ASSERT_TRUE(runUntil([&] {
      return log.count("Finished load of: " + file(appDir() / "www/index.html")) > pages;
    }));
    eval(fmt::format("mavrel.require('mavrel/inappbrowser').open('{}', '_self')", url));
    EXPECT_TRUE(runUntil([&, &loaded = loaded] { return log.contains(loaded); }));
    EXPECT_EQ(plugin().inAppBrowserViewController(), nullptr);
    EXPECT_FALSE(log.containsPrefix("mavrel: InAppBrowser opens " + url));
  }
}

TEST_F(InAppBrowser, bridge_answers_that_are_not_lists_are_json_errors) {
  writeFile("www/browser.html", "<html><body>b</body></html>");
  // The exec call takes the current callbackId and moves the counter on, so callbackId - 1 is the
  // number of the call that is still waiting.
  writeModulePage(opening("browser.html") + R"(
    ref.addEventListener('loadstop', function () {
      var exec = mavrel.require('mavrel/exec');
      // A script file that never loads keeps its callback waiting for the bridge.
      exec(function (v) { results.push(['file', 'ok', v]); },
           function (e) { results.push(['file', 'fail', e]); },
           'InAppBrowser', 'injectScriptFile', ['never.js']);
      results.push(['asked', mavrel.callbackId - 1]);
    });)");
  startAndWaitForDeviceReady();
  ASSERT_TRUE(runUntil([&] { return results().size() >= 3; })) << results().dump();
  // Index 2 is the 'asked' entry, after loadstart and loadstop. If it holds 4, the id is
  // "InAppBrowser4".
  const auto id = fmt::format("InAppBrowser{}", results()[2][1].get<int>());
  // The escaped part reads {"a":1}, valid JSON but not a list. The id is one the browser was
  // really given, so the answer gets as far as the waiting callback and fails there with null.
  browserEval(
      fmt::format("var f = document.createElement('iframe'); f.src = 'qix-iab://{}/{}'; "
                  "document.body.appendChild(f);",
                  id, "%7B%22a%22%3A1%7D"));
  ASSERT_TRUE(runUntil([&] { return results().size() >= 4; })) << results().dump();
  EXPECT_EQ(results()[3], Json::parse(R"(["file", "fail", null])"));
}

}  // namespace
}  // namespace mavrel
