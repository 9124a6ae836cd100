// The splash screen and the status bar through the real bridge, with the scripted screens of the
// jsc backend.
#include <gmock/gmock.h>

#include "plugins/splashscreen/MVLSplashScreen.h"
#include "plugins/statusbar/MVLStatusBar.h"
#include "scripted/ScriptedScreens.h"
#include "tests/plugins/interface/InterfaceFixture.h"

namespace mavrel {
namespace {

using ::testing::ElementsAre;

// Fixture for tests that read what the scripted splash screen and status bar wrote to the device
// log. Both plugin classes are registered here because the features in useConfig name them through
// ios-package.
class Screens : public testing::InterfaceFixture {
 protected:
  void SetUp() override {
    InterfaceFixture::SetUp();
    MVLPluginRegistry::shared().registerClass<MVLSplashScreen>("MVLSplashScreen");
    MVLPluginRegistry::shared().registerClass<MVLStatusBar>("MVLStatusBar");
    useDevices("{}");
  }
  // Hides the base method of the same name and puts both features ahead of the test's preferences.
  // With onload true the plugins start without a call from the page, so a page that leaves the
  // status bar alone still gets its line in the log.
  void useConfig(std::string_view preferences = "") const {
    InterfaceFixture::useConfig(std::string(R"(
      <feature name="SplashScreen"><param name="ios-package" value="MVLSplashScreen"/>
        <param name="onload" value="true"/></feature>
      <feature name="StatusBar"><param name="ios-package" value="MVLStatusBar"/>
        <param name="onload" value="true"/></feature>)") +
                                std::string(preferences));
  }
  ScriptedScreens& screens() { return dynamic_cast<ScriptedScreens&>(currentPlatform().screens()); }
};

TEST_F(Screens, the_splash_covers_the_first_page_until_it_loads_and_stops_autorotation) {
  useConfig();
  writeFile("Default.png", "not read by the jsc engine");
  writeModulePage("results.push('ready');");
  start();
  EXPECT_TRUE(screens().splashVisible());
  EXPECT_FALSE(controller->shouldAutorotate());
  // The page's load ends after its scripts ran.
  EXPECT_TRUE(runUntil([&] { return !screens().splashVisible(); }));
  EXPECT_TRUE(controller->shouldAutorotate());
  // ElementsAre compares the whole log in order: the status bar appears while the splash is still
  // up, and a hide without fade preferences takes 0 ms.
  EXPECT_THAT(deviceLines(), ElementsAre(R"(splash screen shown: "Default.png" spinner gray)",
                                         "status bar: visible overlay background none dark",
                                         "splash screen hidden (fade 0 ms)"));
}

TEST_F(Screens, splash_preferences_keep_it_fade_it_and_name_its_picture) {
  struct Case {
    std::string preferences;
    std::string plist;
    std::vector<std::string> lines;
  };
  // Each case gives the preferences, the Info.plist and the splash lines to expect. A duration is
  // in seconds: 1 becomes 1000 ms, 1e12 stops at 10000 ms and "soon" counts as 0. The spinner
  // style whiteLarge is kept, while WHITE ends as gray. Launch.jpg was never written, and
  // ../Default finds no picture although Default.png exists.
  const std::vector<Case> cases = {
      {R"(<preference name="AutoHideSplashScreen" value="false"/>
          <preference name="ShowSplashScreenSpinner" value="no"/>)",
       "<dict/>",
       {R"(splash screen shown: "Default.png")", "page hides", "splash screen hidden (fade 0 ms)"}},
      {R"(<preference name="FadeSplashScreen" value="true"/>
          <preference name="FadeSplashScreenDuration" value="1"/>
          <preference name="TopActivityIndicator" value="whiteLarge"/>)",
       "<dict><key>UILaunchImageFile</key><string>Launch.jpg</string></dict>",
       {"splash screen shown: no picture spinner whiteLarge",
        "splash screen hidden (fade 1000 ms)"}},
      {R"(<preference name="FadeSplashScreen" value="yes"/>
          <preference name="FadeSplashScreenDuration" value="1e12"/>
          <preference name="TopActivityIndicator" value="WHITE"/>)",
       "<dict><key>UILaunchImageFile</key><string>../Default</string></dict>",
       {"splash screen shown: no picture spinner gray", "splash screen hidden (fade 10000 ms)"}},
      {R"(<preference name="FadeSplashScreen" value="true"/>
          <preference name="FadeSplashScreenDuration" value="soon"/>)",
       "<dict/>",
       {R"(splash screen shown: "Default.png" spinner gray)", "splash screen hidden (fade 0 ms)"}},
  };
  writeFile("Default.png", "picture");
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.preferences);
    log.clear();
    useConfig(expected.preferences);
    writePlist(expected.plist);
    // The page hides twice, yet each case expects one hidden line. In the first case
    // AutoHideSplashScreen is false, so this call is what takes the splash down; in the others it
    // finds nothing more to do.
    writeModulePage(R"(
      var splash = mavrel.require('mavrel/splashscreen');
      setTimeout(function () {
        console.log('page hides');
        splash.hide(); splash.hide();
        results.push('hidden');
      }, 50);)");
    startAndWaitForDeviceReady();
    waitForResults(1);
    runUntilIdle();
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
      if (line.starts_with("[device] splash")) {
        // Drops the nine characters of "[device] ".
        lines.push_back(line.substr(9));
      } else if (line.ends_with("page hides")) {
        lines.push_back("page hides");
      }
    }
    std::erase(lines, std::string("page hides"));
    auto wanted = expected.lines;
    std::erase(wanted, std::string("page hides"));
    EXPECT_EQ(lines, wanted);
    if (expected.plist != "<dict/>") {
      EXPECT_TRUE(log.containsPrefix("WARNING: The splashscreen image named "));
    }
    // The host goes away before the next case starts its own, and the loop then finishes what it
    // left behind.
    controller.reset();
    runUntilIdle();
  }
}

TEST_F(Screens, the_status_bar_reports_visibility_and_taps_and_takes_colours) {
  useConfig(R"(<preference name="StatusBarOverlaysWebView" value="false"/>
               <preference name="StatusBarBackgroundColor" value="#FFF"/>
               <preference name="StatusBarStyle" value="LightContent"/>)");
  // The listeners are added before the timer starts the calls, so the first visibility report
  // comes ahead of 'done'. The reports for hide and show arrive after it.
  writeModulePage(R"(
    var bar = mavrel.require('mavrel/statusbar');
    bar.addEventListener('visibility', function (visible) { results.push(['visible', visible]); });
    bar.addEventListener('tap', function () { results.push(['tap']); });
    setTimeout(function () {
      bar.backgroundColorByHexString('#FF0000');
      bar.backgroundColorByHexString('#FFF');
      bar.backgroundColorByHexString('#GG0000');
      bar.backgroundColorByHexString(42);
      bar.backgroundColorByHexString('#FFFFFFFFFFFF');
      bar.backgroundColorByName('red');
      bar.backgroundColorByName('notacolour');
      bar.backgroundColorByName('clear');
      bar.overlaysWebView(true);
      bar.overlaysWebView(false);
      bar.styleDefault();
      bar.hide(); bar.hide(); bar.show();
      results.push(['done']);
    }, 20);)");
  startAndWaitForDeviceReady();
  // Four results are the first visibility report, 'done' and the reports of one hide and one show.
  // The tap waits for them so that its place at the end is certain.
  ASSERT_TRUE(runUntil([&] { return results().size() >= 4; })) << results().dump();
  currentPlatform().screens().onStatusBarTap();
  ASSERT_TRUE(runUntil([&] { return results().size() >= 5; }));
  EXPECT_EQ(results(), Json::parse(R"([["visible", true], ["done"], ["visible", false],
                                       ["visible", true], ["tap"]])"));
  std::vector<std::string> lines;
  for (const auto& line : deviceLines()) {
    if (line.starts_with("status bar")) {
      lines.push_back(line);
    }
  }
  // The first line shows the preference "#FFF" read as the number 0xfff, so it is #000fff and not
  // white. The twelve F digits saturate and show as #ffffff. An unknown colour name adds no line
  // between red and clear, and the second hide adds none after the first.
  EXPECT_THAT(lines, ElementsAre("status bar: visible strip background #000fff light",
                                 "status bar: visible strip background #ff0000 light",
                                 "status bar: visible strip background #000000 light",
                                 "status bar: visible strip background #000000 light",
                                 "status bar: visible strip background #ffffff light",
                                 "status bar: visible strip background #ff0000 light",
                                 // Clear is transparent, not black.
                                 "status bar: visible strip background #00000000 light",
                                 "status bar: visible overlay background #00000000 light",
                                 // The strip comes back with the last hex colour.
                                 "status bar: visible strip background #ffffff light",
                                 "status bar: visible strip background #ffffff dark",
                                 "status bar: hidden strip background #ffffff dark",
                                 "status bar: visible strip background #ffffff dark"));
}

TEST_F(Screens, a_new_page_stops_status_bar_events_until_it_is_ready) {
  useConfig();
  writeModulePage("results.push('ready');");
  startAndWaitForDeviceReady();
  waitForResults(1);
  auto& bar = static_cast<MVLStatusBar&>(*controller->getCommandInstance("StatusBar"));
  // Called directly in place of a page change. The loop runs until idle before the results are
  // compared, so that an event still on its way to the page would show up.
  bar.onReset();
  currentPlatform().screens().onStatusBarTap();
  runUntilIdle();
  EXPECT_EQ(results(), Json::parse(R"(["ready"])"));
}

TEST(StatusBarColors, hex_texts_read_up_to_the_first_non_digit_and_saturate) {
  EXPECT_EQ(MVLStatusBar::colorOfHexString("#FF0000"), 0xff0000u);
  // Three digits are not widened as in CSS: "#FFF" is 0x000fff.
  EXPECT_EQ(MVLStatusBar::colorOfHexString("#FFF"), 0xfffu);
  EXPECT_EQ(MVLStatusBar::colorOfHexString("#12zz34"), 0x12u);
  EXPECT_EQ(MVLStatusBar::colorOfHexString("#"), 0u);
  // Fifteen digits don't fit 32 bits, so the value sticks at the maximum instead of wrapping.
  EXPECT_EQ(MVLStatusBar::colorOfHexString("#123456789ABCDEF"), 0xffffffffu);
  EXPECT_EQ(MVLStatusBar::colorNamed("red"), StatusBarColor{0xff0000});
  // Clear has the value of black and differs in its second member, 0. The outer parentheses keep
  // the macro from splitting its argument at the comma inside the braces.
  EXPECT_EQ(MVLStatusBar::colorNamed("clear"), (StatusBarColor{0x000000, 0}));
  EXPECT_EQ(MVLStatusBar::colorNamed("Red"), std::nullopt);
}

}  // namespace
}  // namespace mavrel
