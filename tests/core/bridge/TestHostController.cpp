// The host controller: start page, preferences, user agent, plugins, navigation policy, page and
// application events, opened URLs and rotation, with a real page in the jsc engine.
#include "tests/core/bridge/HostFixture.h"
#include "tests/support/FakeWebView.h"

#include "base/FatalError.h"
#include "core/InstanceIdentifier.h"
#include "core/MVLCommandDelegateImpl.h"
#include "core/Notifications.h"
#include "ports/ScreenAnswers.h"

namespace mavrel {
namespace {

using testing::HostFixture;

// Runs the host against small configs and pages and checks what it decides, logs and passes on. A
// typical test writes its config and page first, since start() reads them, then starts the host
// and acts on it through page script, posted notifications or direct calls. Outcomes come back
// through the page's results array, the captured log, the list of externally opened URLs and the
// web view's settings. The notification center, the plugin instance counter and the controller
// count belong to the process, so tests reset them or compare relative values.
class HostController : public HostFixture {};

// Asks the policy directly, as if a link had been clicked, without loading anything. A false
// answer can still have an effect: the URL may have been handed to another application by then.
bool navigationAllowed(MVLViewController& host, std::string_view url) {
  const auto request = testing::requestFor(url, url);
  return host.shouldStartLoad(*host.webView(), request, NavigationType::LinkClicked);
}

// Both failures surface as an exception from start(). The first try block also pins the exact
// message, and the second config leaves its tags unclosed.
TEST_F(HostController, missing_or_malformed_config_stops_start_up) {
  std::filesystem::remove(appDir() / "config.xml");
  try {
    start();
    FAIL();
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(),
                 "ERROR: config.xml does not exist. Please run "
                 "mavrel-ios/bin/mavrel_plist_to_config_xml path/to/project.");
  }
  writeConfig("<widget>\n<feature>");
  EXPECT_THROW(start(), FatalError);
}

// The query and fragment must be split from the file name to find start.html on disk, yet still be
// there when the page reads its location: "?x=1 #top".
TEST_F(HostController, start_page_keeps_query_and_fragment) {
  writeConfig(R"(<widget><content src="start.html?x=1#top"/></widget>)");
  writePage("start.html", "results.push(location.search + ' ' + location.hash);");
  startAndWaitForDeviceReady();
  EXPECT_EQ(results(), Json::array({"?x=1 #top"}));
  EXPECT_TRUE(runUntil([&] { return log.containsPrefix("Finished load of: file://"); }));
}

TEST_F(HostController, missing_start_page_shows_the_message_inline) {
  writeConfig(R"(<widget><content src="nowhere.html"/></widget>)");
  start();
  EXPECT_TRUE(log.contains("ERROR: Start Page at 'www/nowhere.html' was not found."));
  // The load gets time to finish before the flag is read. The wait's own result is not checked.
  runUntil([&] { return log.containsPrefix("Finished load of:"); });
  EXPECT_FALSE(controller->loadFromString());  // the inline page was let through once
}

// The message travels in the error page's query, so the page decodes it to get the spaces and
// quotes back before comparing.
TEST_F(HostController, missing_start_page_goes_to_the_error_url) {
  writeConfig(R"(<widget><content src="nowhere.html"/>
    <preference name="ErrorUrl" value="error.html"/></widget>)");
  writePage("error.html", "results.push(decodeURIComponent(location.search));");
  startAndWaitForDeviceReady();
  EXPECT_EQ(results(),
            Json::array({"?error=ERROR: Start Page at 'www/nowhere.html' was not found."}));
}

// Covers good, odd and absent values together. "TopToBottom" maps to 2, the unknown "sideways"
// falls back to 0, and " 2.5px" is read as 2.5 despite the leading space and the unit.
TEST_F(HostController, preferences_reach_the_web_view) {
  writeConfig(R"(<widget>
    <preference name="PaginationMode" value="TopToBottom"/>
    <preference name="PaginationBreakingMode" value="sideways"/>
    <preference name="GapBetweenPages" value=" 2.5px"/>
    <preference name="DisallowOverscroll" value="true"/>
    <preference name="UIWebViewDecelerationSpeed" value="fast"/></widget>)");
  writePage("index.html", "");
  start();
  auto& view = webView();
  EXPECT_EQ(view.settingValue("paginationMode"), WebViewSetting(2));
  EXPECT_EQ(view.settingValue("paginationBreakingMode"), WebViewSetting(0));
  EXPECT_EQ(view.settingValue("gapBetweenPages"), WebViewSetting(2.5));
  // This setting, scalesPageToFit and the backup key below are not in the config, so these are the
  // values used when a preference is absent.
  EXPECT_EQ(view.settingValue("mediaPlaybackRequiresUserAction"), WebViewSetting(true));
  EXPECT_EQ(view.settingValue("scalesPageToFit"), WebViewSetting(false));
  EXPECT_FALSE(view.scrollBounces());
  EXPECT_FALSE(view.normalDecelerationRate());
  EXPECT_EQ(controller->settingForKey("BACKUPWEBSTORAGE"), "cloud");
}

// UIWebViewBounce set to false stops bouncing just as DisallowOverscroll set to true does. With no
// deceleration preference the normal rate stays.
TEST_F(HostController, media_playback_requirement_can_be_lifted) {
  writeConfig(R"(<widget><preference name="MediaPlaybackRequiresUserAction" value="false"/>
    <preference name="UIWebViewBounce" value="false"/></widget>)");
  writePage("index.html", "");
  start();
  EXPECT_EQ(webView().settingValue("mediaPlaybackRequiresUserAction"), WebViewSetting(false));
  EXPECT_FALSE(webView().scrollBounces());
  EXPECT_TRUE(webView().normalDecelerationRate());
}

TEST_F(HostController, user_agent_carries_a_process_count_or_the_appended_text) {
  writePage("index.html", "results.push(navigator.userAgent);");
  startAndWaitForDeviceReady();
  const auto agent = results()[0].get<std::string>();
  // The suffix is the controller's number in parentheses, for example " (3)" when identity() is 3.
  EXPECT_TRUE(agent.ends_with(fmt::format(" ({})", controller->identity()))) << agent;
  EXPECT_EQ(agent, controller->userAgent());
  // Servers see the user agent: it must not tell them where the process keeps the controller.
  const auto address = reinterpret_cast<std::intptr_t>(controller.get());
  EXPECT_EQ(agent.find(std::to_string(address)), std::string::npos) << agent;
  // Read before the reset, because the controller is gone afterwards. The next one must get the
  // following number, which shows that the count is per controller and not per start of the
  // process.
  const auto first = controller->identity();
  controller.reset();

  writeConfig(R"(<widget><preference name="AppendUserAgent" value="MyApp/2"/>
    <preference name="OverrideUserAgent" value="Base/1"/></widget>)");
  start();
  // Appended text takes the place of the number: the result is "Base/1 MyApp/2" with no
  // parentheses after it.
  EXPECT_EQ(controller->userAgent(), "Base/1 MyApp/2");
  EXPECT_EQ(controller->identity(), first + 1);
}

// Both spellings must give the same pointer, since a second instance would split the plugin's
// state. The probe records during its initialization whether its links were already set, and
// dispose() must clear all three of them.
TEST_F(HostController, plugins_are_shared_across_service_name_case_and_linked_before_init) {
  writePage("index.html", "");
  start();
  auto* plugin = controller->getCommandInstance("Probe");
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(controller->getCommandInstance("PROBE"), plugin);
  EXPECT_TRUE(static_cast<testing::MVLProbe*>(plugin)->linkedAtInitialize);
  EXPECT_EQ(controller->getCommandInstance("unmapped"), nullptr);
  plugin->dispose();
  EXPECT_EQ(plugin->webView(), nullptr);
  EXPECT_EQ(plugin->viewController(), nullptr);
  EXPECT_EQ(plugin->commandDelegate(), nullptr);
}

TEST_F(HostController, startup_plugins_are_created_in_order_and_timed) {
  // Onload is asked for twice, as an attribute and as a param of its own. The plugin must still be
  // created just once.
  writeConfig(R"(<widget>
    <feature name="Probe"><param name="ios-package" value="MVLProbe" onload="true"/>
      <param name="onload" value="true"/></feature></widget>)");
  writePage("index.html", "");
  // The counter is static and may hold instances from earlier tests, so it is cleared right before
  // start().
  testing::MVLProbe::instances = 0;
  start();
  EXPECT_EQ(testing::MVLProbe::instances, 1);
  EXPECT_TRUE(log.containsPrefix("[MVLTimer][TotalPluginStartup] "));
  EXPECT_TRUE(log.containsPrefix("[MVLTimer][probe] "));
}

TEST_F(HostController, resets_reach_only_plugins_of_their_own_web_view) {
  writePage("index.html", "");
  startAndWaitForDeviceReady();
  auto* probe = this->probe();
  const int before = probe->resets;
  // The last argument names the sender. The address of a local variable is no web view, so the
  // probe must ignore this reset.
  NotificationCenter::shared().post(kPluginResetNotification, nullptr, &before);
  EXPECT_EQ(probe->resets, before);
  // A real page load resets the probe through its own web view, and the count must go up by
  // exactly one.
  eval("location.href = 'index.html?again'");
  runUntil([&] { return probe->resets == before + 1; });
  EXPECT_EQ(probe->resets, before + 1);
  EXPECT_TRUE(log.contains("Resetting plugins due to page load."));
}

TEST_F(HostController, navigation_policy) {
  writePage("index.html", "");
  auto& host = startAndWaitForDeviceReady();
  // Drops the start-up lines, so the rejection found below comes from this test's own navigations.
  log.clear();
  // A refusal has two forms here. about:blank and probe.override are just refused, while tel,
  // mailto and custom-app are refused and also opened outside, as the list at the end shows.
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {"about:blank", false},
      {"tel:+123", false},
      {"data:text/html,hi", true},
      {"file:///anything.html", true},
      {"https://allowed.example/page", true},
      {"https://probe.override/", false},
      {"mailto:a@example.com", false},
      {"custom-app://open", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigationAllowed(host, c.url), c.allowed) << c.url;
  }
  // An unlisted https address is refused and logged, but not passed to another application: it is
  // missing from the list below.
  EXPECT_FALSE(navigationAllowed(host, "https://evil.example/x"));
  EXPECT_TRUE(log.contains("ERROR whitelist rejection: url='https://evil.example/x'"));
  EXPECT_EQ(openedExternally,
            (std::vector<std::string>{"tel:+123", "mailto:a@example.com", "custom-app://open"}));
}

// Matching the whitelist is not enough to load a URL. With origin "*" the https page is allowed,
// but mailto, sms and tel still go out.
TEST_F(HostController, a_whitelist_of_every_scheme_still_hands_over_what_the_view_cannot_load) {
  writeConfig(R"(<widget><access origin="*"/></widget>)");
  writePage("index.html", "");
  auto& host = startAndWaitForDeviceReady();
  for (const std::string url : {"mailto:a@example.com", "sms:+15550100", "tel:+123"}) {
    EXPECT_FALSE(navigationAllowed(host, url)) << url;
  }
  EXPECT_TRUE(navigationAllowed(host, "https://anywhere.example/"));
  EXPECT_EQ(openedExternally,
            (std::vector<std::string>{"mailto:a@example.com", "sms:+15550100", "tel:+123"}));
}

TEST_F(HostController, unopenable_urls_are_handed_to_the_plugins) {
  writePage("index.html", "");
  auto& host = startAndWaitForDeviceReady();
  std::vector<std::string> handed;
  // The handler writes into `handed` by reference. Declared after it, the observation is destroyed
  // first.
  auto observation = NotificationCenter::shared().addObserver(
      kPluginHandleOpenURLNotification, nullptr, [&](const Notification& notification) {
        handed.push_back(std::any_cast<Url>(notification.object).absoluteString());
      });
  EXPECT_FALSE(navigationAllowed(host, "custom-app://open"));
  EXPECT_FALSE(navigationAllowed(host, "mailto:a@example.com"));
  // Both URLs were refused, but just the custom scheme is offered to the plugins; mailto is not.
  EXPECT_EQ(handed, std::vector<std::string>{"custom-app://open"});
}

TEST_F(HostController, only_the_page_itself_hands_urls_to_other_applications) {
  // Frames, those the page made as well as those that navigate themselves, try to open URLs of
  // other applications; only the page's own navigation goes out, and none reaches handleOpenURL.
  writeFile(
      "www/frame.html",
      "<html><body><script>location.href = 'custom-app://pay?to=frame';</script></body></html>");
  // frame.html loads and then navigates itself, while the other two frames start at a foreign URL.
  // The timers run at 50 and 100 ms, which fixes the order of the page's own two navigations.
  writePage("index.html", R"(
    function handleOpenURL(url) { results.push(url); }
    document.addEventListener('deviceready', function () {
      ['frame.html', 'custom-app://pay?to=child', 'mailto:child@example.com'].forEach(function (src) {
        var frame = document.createElement('iframe');
        frame.src = src;
        document.body.appendChild(frame);
      });
      setTimeout(function () { location.href = 'mailto:page@example.com'; }, 50);
      setTimeout(function () { location.href = 'custom-app://pay?to=page'; }, 100);
    });)");
  startAndWaitForDeviceReady();
  ASSERT_TRUE(runUntil([&] { return openedExternally.size() >= 2; }));
  // frame.html has to load before its script runs, so its refusal can come later than the page's
  // navigations. The idle run after it lets any stray hand-over show up before the list is
  // compared.
  runUntil([&] {
    return log.count(
               "mavrel: a frame's navigation to custom-app://pay?to=frame is "
               "not handed to other applications.") == 1;
  });
  runUntilIdle();
  EXPECT_EQ(openedExternally,
            (std::vector<std::string>{"mailto:page@example.com", "custom-app://pay?to=page"}));
  for (const std::string url :
       {"custom-app://pay?to=frame", "custom-app://pay?to=child", "mailto:child@example.com"}) {
    EXPECT_TRUE(log.contains("mavrel: a frame's navigation to " + url +
                             " is not handed to other applications."))
        << url;
  }
  // Shows that the page's handleOpenURL does work. Since the result is exactly this one URL, none
  // of the earlier navigations had reached it.
  NotificationCenter::shared().post(kPluginHandleOpenURLNotification,
                                    *Url::parse("custom-app://from-outside"));
  EXPECT_EQ(waitForResults(1), Json::array({"custom-app://from-outside"}));
}

// The results are first read without waiting, so the handlers for resign and pause must have run
// inside post(). The later two may arrive on a following turn, hence the wait.
TEST_F(HostController, application_events_reach_the_page) {
  writePage("index.html", R"(
    ['resign', 'pause', 'resume', 'active'].forEach(function (type) {
      document.addEventListener(type, function () { results.push(type); });
    });)");
  startAndWaitForDeviceReady();
  auto& center = NotificationCenter::shared();
  center.post(kAppWillResignActiveNotification);
  center.post(kAppDidEnterBackgroundNotification);
  // The first two run at once, before the application is suspended.
  EXPECT_EQ(results(), Json::array({"resign", "pause"}));
  center.post(kAppWillEnterForegroundNotification);
  center.post(kAppDidBecomeActiveNotification);
  EXPECT_EQ(waitForResults(4), Json::array({"resign", "pause", "resume", "active"}));
}

// A true answer means the purge may go ahead. One plugin with a pending operation turns it to
// false, and the log names that plugin by its class, not by its service name.
TEST_F(HostController, memory_warnings_wait_for_pending_plugin_work) {
  writePage("index.html", "");
  start();
  auto* probe = this->probe();
  EXPECT_TRUE(controller->didReceiveMemoryWarning());
  probe->setHasPendingOperation(true);
  EXPECT_FALSE(controller->didReceiveMemoryWarning());
  EXPECT_TRUE(
      log.contains("Plugin 'MVLProbe' has a pending operation, memory purge is delayed "
                   "for didReceiveMemoryWarning."));
}

// One file lies in a subfolder, so the cleaning must reach below the top level. The folder itself
// has to survive, because is_empty throws for a path that does not exist.
TEST_F(HostController, termination_empties_the_temporary_folder) {
  writePage("index.html", "");
  start();
  const auto& temporary = currentPlatform().directories().temporary;
  dir.write(temporary / "a" / "b.txt", "x");
  dir.write(temporary / "c.txt", "y");
  NotificationCenter::shared().post(kAppWillTerminateNotification);
  EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

TEST_F(HostController, opened_url_waits_for_the_page_then_arrives_at_once) {
  writePage("index.html", "function handleOpenURL(url) { results.push(url); }");
  // start() is not followed by a wait for deviceready, so the first URL is posted while the page
  // may not be able to take it yet and has to be kept.
  start();
  NotificationCenter::shared().post(kPluginHandleOpenURLNotification,
                                    *Url::parse("mavreldemo://first?a=%22b%22"));
  EXPECT_EQ(waitForResults(1).size(), 1u);
  NotificationCenter::shared().post(kPluginHandleOpenURLNotification,
                                    *Url::parse("mavreldemo://second"));
  const auto urls = waitForResults(2);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_TRUE(urls[0].get<std::string>().starts_with("mavreldemo://first?a="));
  EXPECT_EQ(urls[1], "mavreldemo://second");
  // Gives a repeated delivery the chance to appear: the kept URL must not be sent again once the
  // page is ready.
  runUntilIdle();
  EXPECT_EQ(results().size(), 2u);
}

// Each orientation is a bit: portrait is 1 << 1 = 2 and landscape left is 1 << 4 = 16, so the
// package gives 18. The unknown "Sideways" adds nothing. Once the page defines its own function,
// its answer replaces the package's list: accepting just 90 degrees gives 8, landscape right.
TEST_F(HostController, rotation_follows_the_page_or_the_package) {
  writePlist(R"(<dict><key>UISupportedInterfaceOrientations</key><array>
    <string>UIInterfaceOrientationPortrait</string><string>Sideways</string>
    <string>UIInterfaceOrientationLandscapeLeft</string></array></dict>)");
  writePage("index.html", "");
  auto& host = startAndWaitForDeviceReady();
  unsigned mask = 0;
  // The mask is compared on the next line, so the callback has to run before the call returns.
  host.supportedInterfaceOrientations([&](unsigned m) { mask = m; });
  EXPECT_EQ(mask, 2u | 16u);
  eval("window.shouldRotateToOrientation = function (angle) { return angle === 90; }");
  host.supportedInterfaceOrientations([&](unsigned m) { mask = m; });
  EXPECT_EQ(mask, 8u);
}

TEST_F(HostController, resources_are_found_under_the_web_folder_only) {
  writePage("index.html", "");
  writeFile("www/img/a.png", "png");
  writeFile("secret.txt", "outside www");
  auto& delegate = *start().commandDelegate();
  EXPECT_EQ(delegate.pathForResource("img/a.png"), appDir() / "www" / "img" / "a.png");
  for (const char* path : {"img/missing.png", "../secret.txt", "img/../../secret.txt",
                           "/etc/hostname", "../../../../etc/hostname", ""}) {
    EXPECT_FALSE(delegate.pathForResource(path)) << path;
  }
}

// Placed unescaped in a single-quoted string, this text would close the string and the call, then
// run results.push. The alert must show it whole and results must stay empty.
TEST_F(HostController, alert_text_cannot_break_out_of_its_string) {
  writePage("index.html", "");
  startAndWaitForDeviceReady();
  controller->javascriptAlert("it's \"fine\"'); results.push('injected'); ('");
  runUntil([&] { return log.containsPrefix("[page] alert: "); });
  EXPECT_TRUE(log.contains("[page] alert: it's \"fine\"'); results.push('injected'); ('"));
  EXPECT_EQ(results(), Json::array());
}

TEST_F(HostController, instance_identifier_survives_a_relaunch) {
  const auto first = uniqueAppInstanceIdentifier();
  EXPECT_EQ(first.size(), 36u);
  // A new platform object over the same home folder plays the part of the relaunch. The identifier
  // must not change with that object.
  installPlatform(std::make_unique<JscPlatform>(AppDirectories::under(dir.path() / "home")));
  EXPECT_EQ(uniqueAppInstanceIdentifier(), first);
}

TEST_F(HostController, plugins_reach_the_hosts_services_through_the_command_delegate) {
  writePage("index.html", "");
  auto& host = start();
  auto& delegate = *host.commandDelegate();
  // Addresses are compared, not contents: plugins must get the platform's own objects and not
  // copies.
  EXPECT_EQ(&delegate.directories(), &jsc->directories());
  EXPECT_EQ(&delegate.screens(), &jsc->screens());
  EXPECT_EQ(&delegate.screenAnswers(), static_cast<ScreenAnswers*>(&jsc->devices()));
  EXPECT_EQ(delegate.orientationDelegate(), &host);
  // No "File" feature: no file systems for the other plugins.
  EXPECT_EQ(delegate.fileSystems(), nullptr);
  // The setting has three states. False blocks rotation, and nullopt takes the override away, so
  // the host's own answer, true here, counts again.
  delegate.setEnabledAutorotation(false);
  EXPECT_FALSE(host.shouldAutorotate());
  delegate.setEnabledAutorotation(std::nullopt);
  EXPECT_TRUE(host.shouldAutorotate());
}

TEST_F(HostController, package_pages_are_told_apart_from_other_urls) {
  // The identifier has a capital A while the page URLs below use lower case, so the match must
  // ignore case.
  writePlist("<dict><key>CFBundleIdentifier</key><string>org.example.App</string></dict>");
  writePage("index.html", "");
  writeFile("secret.txt", "outside www");
  // Keeps the delegate beyond the controller's life for the last check, where it must answer false
  // once the controller is gone.
  const auto delegate = start().commandDelegate();
  const auto www = Url::fileURL((appDir() / "www").string()).absoluteString();
  const struct {
    std::string url;
    bool isPackagePage;
  } cases[] = {
      {"mvlapp://org.example.app/index.html", true},
      {"mvlapp://org.example.other/index.html", false},
      // This backend loads the package's pages from their files.
      {www + "/index.html", true},
      {www + "/missing.html", false},
      {www + "/../secret.txt", false},
      {"https://example.org/index.html", false},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(delegate->isPackagePage(*Url::parse(testCase.url)), testCase.isPackagePage)
        << testCase.url;
  }
  // The package URL is turned into the file's URL, with the query and fragment carried over:
  // "?q#f" is still at the end.
  const auto file =
      delegate->packageFileURL(*Url::parse("mvlapp://org.example.app/index.html?q#f"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->absoluteString(), www + "/index.html?q#f");
  EXPECT_FALSE(delegate->packageFileURL(*Url::parse("https://example.org/index.html")));
  controller.reset();
  EXPECT_FALSE(delegate->isPackagePage(*Url::parse("mvlapp://org.example.app/index.html")));
}

}  // namespace
}  // namespace mavrel
