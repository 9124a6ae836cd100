// The sensor and device-status plugins through the real bridge: a page in the jsc engine
// calls them through their page modules, and a devices file plays the sensors.
#include <fstream>
#include <sstream>

#include "base/Version.h"
#include "plugins/accelerometer/MVLAccelerometer.h"
#include "plugins/battery/MVLBattery.h"
#include "plugins/compass/MVLCompass.h"
#include "plugins/device/MVLDevice.h"
#include "plugins/geolocation/MVLLocation.h"
#include "plugins/network-information/MVLConnection.h"
#include "scripted/Devices.h"
#include "scripted/ScriptedPorts.h"
#include "tests/core/bridge/HostFixture.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// SetUp copies these modules into the test app and adds a script tag for each, in this order,
// after mavrel.js. The page script requires the modules by name, so a new plugin under test needs
// an entry here as well as its require there.
constexpr std::string_view kModules[] = {"mavrel-geolocation.js",   "mavrel-compass.js",
                                         "mavrel-accelerometer.js", "mavrel-battery.js",
                                         "mavrel-device.js",        "mavrel-network.js"};

// `record(name)` answers callbacks that push [name, value] to `results`.
constexpr std::string_view kPageScript = R"(
  var geolocation = mavrel.require('mavrel/geolocation');
  var compass = mavrel.require('mavrel/compass');
  var accelerometer = mavrel.require('mavrel/accelerometer');
  var battery = mavrel.require('mavrel/battery');
  var device = mavrel.require('mavrel/device');
  var network = mavrel.require('mavrel/network');
  var exec = mavrel.require('mavrel/exec');
  function record(name) {
    return function (value) {
      results.push([name, value === undefined ? null : JSON.parse(JSON.stringify(value))]);
    };
  }
  function keptCallbacks() { return Object.keys(mavrel.callbacks).length; }
)";

// Times are milliseconds on each sensor's own timeline, and the last entries fall at 600. Later
// entries leave out fields on purpose: the second fix has no altitude, heading or speed, so a test
// can tell an absent value from a stale one. Changing a number here means changing the tests that
// compare against it.
constexpr std::string_view kDevices = R"({
  "position": {"authorization": "granted", "timeline": [
    {"at": 0, "latitude": 48.8584, "longitude": 2.2945, "altitude": 35, "accuracy": 5,
     "altitudeAccuracy": 3, "heading": 90, "speed": 1.2},
    {"at": 300, "latitude": 48.8590, "longitude": 2.2950, "accuracy": 5},
    {"at": 600, "latitude": 48.8600, "longitude": 2.2960, "accuracy": 8}]},
  "heading": {"timeline": [{"at": 0, "magneticHeading": 271.5, "trueHeading": 272.1,
                            "headingAccuracy": 2},
                           {"at": 300, "magneticHeading": 280, "headingAccuracy": 2}]},
  "acceleration": {"timeline": [{"at": 0, "x": 0, "y": 0, "z": -1},
                                {"at": 300, "x": 0.5, "y": 0, "z": 0}]},
  "battery": {"timeline": [{"at": 0, "level": 0.8, "state": "unplugged"},
                           {"at": 300, "level": 0.37, "state": "charging"}]},
  "network": {"timeline": [{"at": 0, "type": "wifi"}, {"at": 300, "type": "ethernet"},
                           {"at": 600, "type": "none"}]},
  "device": {"manufacturer": "Example", "model": "Phone 1", "version": "12"}
})";

// Each test builds an app in a temporary directory, starts the host through startWith, drives the
// page with run, and reads back what the callbacks pushed to the page's `results` array. Anything
// that shapes the app, such as the plist, the page or the devices, has to be in place before the
// host starts. TearDown then checks that no scripted sensor outlives the test.
class SensorPluginsTest : public testing::HostFixture {
 protected:
  // Builds the app but does not start it, so a test can still replace the plist or the page before
  // calling startWith.
  void SetUp() override {
    HostFixture::SetUp();
    // The registry is shared, and it is keyed by the class names that the config gives in its
    // ios-package params. A name registered here and one written below must match for a feature to
    // find its plugin.
    auto& registry = MVLPluginRegistry::shared();
    registry.registerClass<MVLLocation>("MVLLocation");
    registry.registerClass<MVLCompass>("MVLCompass");
    registry.registerClass<MVLAccelerometer>("MVLAccelerometer");
    registry.registerClass<MVLBattery>("MVLBattery");
    registry.registerClass<MVLDevice>("MVLDevice");
    registry.registerClass<MVLConnection>("MVLConnection");
    // The feature names are the service names the page passes to exec, such as 'Compass' or
    // 'Geolocation'. Echo is there for the test that needs a plain answer to mark a point in the
    // command order.
    writeConfig(R"(<widget>
      <feature name="Geolocation"><param name="ios-package" value="MVLLocation"/></feature>
      <feature name="Compass"><param name="ios-package" value="MVLCompass"/></feature>
      <feature name="Accelerometer"><param name="ios-package" value="MVLAccelerometer"/></feature>
      <feature name="Battery"><param name="ios-package" value="MVLBattery"/></feature>
      <feature name="Device"><param name="ios-package" value="MVLDevice"/></feature>
      <feature name="NetworkStatus"><param name="ios-package" value="MVLConnection"/></feature>
      <feature name="Echo"><param name="ios-package" value="MVLEcho"/></feature>
    </widget>)");
    // With this key present an undetermined authorization can be asked for. The test of the
    // missing key overwrites the file with an empty dict before it starts the host.
    writePlist(R"(<dict><key>NSLocationWhenInUseUsageDescription</key>
                  <string>Shows where you are.</string></dict>)");
    std::string scripts;
    // The copies go next to index.html under www, so that the script tags can name them by bare
    // file name.
    for (const auto module : kModules) {
      std::ifstream in(fs::path(MAVREL_PAGE_LIBRARY_DIR) / module);
      std::stringstream text;
      text << in.rdbuf();
      writeFile("www/" + std::string(module), text.str());
      scripts += "<script src=\"" + std::string(module) + "\"></script>";
    }
    // `results` is declared ahead of the page script because the functions made by record push to
    // it. The body script is the last one on the page, and the slow-start test relies on that when
    // it inserts code before the last closing script tag.
    dir.write("app/www/index.html", "<html><head><script src=\"mavrel.js\"></script>" + scripts +
                                        "</head><body><script>\nvar results = [];\n" +
                                        std::string(kPageScript) + "\n</script></body></html>");
  }

  // The base class tears down first, so sensors that live as long as the host or a plugin are gone
  // before the count. The reload test, for example, ends with the network notifier still running,
  // and it has to be gone by this check.
  void TearDown() override {
    HostFixture::TearDown();
    EXPECT_EQ(runningScriptedSensors(), 0);
  }

  /// Starts the host with a devices file (none when empty). Its timelines start with the page's
  /// "deviceready", so a test hears every entry after the first however slowly the page loaded.
  void startWith(std::string_view devices) {
    // An empty string stands for a machine with no devices file at all, which differs from "{}", a
    // file that describes no sensors.
    if (!devices.empty()) {
      jsc->devices().use(DevicesFile::parse(devices, dir.path() / "devices.json"));
    }
    startAndWaitForDeviceReady();
  }

  /// Runs the script and waits until `results` holds `count` entries.
  Json run(std::string_view script, std::size_t count) {
    // The count is the total since the page loaded, not the number of new entries, because
    // `results` is not emptied between calls. The battery test waits for 2 and then for 3 to get
    // one more status.
    eval(script);
    return waitForResults(count);
  }

  /// The entries of `results` of one name, their values only.
  Json valuesOf(const Json& results, std::string_view name) {
    // Starting from an empty array rather than a null value lets a test compare with Json::array()
    // when nothing of that name was heard.
    Json values = Json::array();
    for (const auto& entry : results) {
      if (entry[0] == name) {
        values.push_back(entry[1]);
      }
    }
    return values;
  }
};

// Position

TEST_F(SensorPluginsTest, a_position_watch_hears_the_timeline_in_order_and_stops_when_cleared) {
  // The three entries at 0, 300 and 600 arrive as three fixes, in file order. The second one
  // leaves out speed, and the page must then see null rather than the 1.2 of the fix before it.
  startWith(kDevices);
  const auto results =
      run("var id = geolocation.watchPosition(record('fix'), record('error'));", 3);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0][1]["coords"]["latitude"], 48.8584);
  EXPECT_EQ(results[0][1]["coords"]["altitude"], 35);
  EXPECT_EQ(results[0][1]["coords"]["altitudeAccuracy"], 3);
  EXPECT_EQ(results[0][1]["coords"]["heading"], 90);
  EXPECT_EQ(results[0][1]["coords"]["speed"], 1.2);
  EXPECT_EQ(results[1][1]["coords"]["latitude"], 48.8590);
  EXPECT_EQ(results[1][1]["coords"]["speed"], nullptr);
  EXPECT_EQ(results[2][1]["coords"]["accuracy"], 8);
  eval("geolocation.clearWatch(id);");
  // The clear is a command that the host handles on its loop, so the loop has to run dry before
  // the sensor count and the kept callbacks can be checked.
  runUntilIdle();
  EXPECT_EQ(runningScriptedSensors(), 0);
  EXPECT_EQ(eval("String(keptCallbacks())"), "0");
}

// An engine may take longer to start than the whole timeline lasts; a watch started once the
// page is ready hears every entry all the same.
TEST_F(SensorPluginsTest, a_watch_from_deviceready_hears_the_whole_timeline_after_a_slow_start) {
  // The page is edited on disk before the host starts, so the watch is made by the page's own
  // deviceready listener and not by a later eval, which could come too late for the first entry.
  const auto page = dir.path() / "app/www/index.html";
  std::ifstream in(page);
  std::stringstream text;
  text << in.rdbuf();
  std::string html = text.str();
  // The last closing tag belongs to the body script, so the listener lands after record and
  // geolocation are defined. The id goes on window so that the eval at the end of the test can
  // clear the watch.
  html.insert(html.rfind("</script>"),
              "document.addEventListener('deviceready', function () {\n"
              "  window.watch = geolocation.watchPosition(record('fix'), record('error'));\n"
              "});\n");
  dir.write("app/www/index.html", html);
  // startWith is not used here because the delay has to fall between handing over the devices and
  // starting the host.
  jsc->devices().use(DevicesFile::parse(kDevices, dir.path() / "devices.json"));
  bool slowStartOver = false;
  // 700 ms is longer than the timeline's last entry at 600. If the timelines ran from the moment
  // the file was handed over, the whole of it would be past before the page loaded.
  const auto slowStart =
      RunLoop::main().startTimer(std::chrono::milliseconds(700), [&] { slowStartOver = true; });
  ASSERT_TRUE(runUntil([&] { return slowStartOver; }));
  startAndWaitForDeviceReady();
  const auto fixes = valuesOf(waitForResults(3), "fix");
  ASSERT_EQ(fixes.size(), 3u) << results();
  EXPECT_EQ(fixes[0]["coords"]["latitude"], 48.8584);
  EXPECT_EQ(fixes[1]["coords"]["latitude"], 48.8590);
  EXPECT_EQ(fixes[2]["coords"]["latitude"], 48.8600);
  eval("geolocation.clearWatch(watch);");
  runUntilIdle();
}

// The options come first here and no callbacks are passed, so the answer comes through the
// returned promise. One fix is enough to answer, and the sensor must already be stopped when the
// page has it, although the timeline has two more entries.
TEST_F(SensorPluginsTest, a_single_position_stops_the_updates_after_it) {
  startWith(kDevices);
  const auto results =
      run("geolocation.getCurrentPosition({enableHighAccuracy: true}).then(record('fix'), "
          "record('error'));",
          1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0][0], "fix");
  EXPECT_EQ(results[0][1]["coords"]["latitude"], 48.8584);
  // The bound tells the unit and the origin: 1.6e12 milliseconds since 1970 falls in 2020. A time
  // in seconds, or an offset such as the entry's 0, would be far below it.
  EXPECT_GT(results[0][1]["timestamp"].get<double>(), 1.6e12);
  EXPECT_EQ(runningScriptedSensors(), 0);
}

// Both requests are made in one script, before the host can answer either. Equal values here
// include the timestamp, so the two answers come from one fix and not from two fixes at the same
// place.
TEST_F(SensorPluginsTest, requests_made_together_share_the_next_fix) {
  startWith(kDevices);
  const auto together = run(R"(
    geolocation.getCurrentPosition(record('first'), record('error'));
    geolocation.getCurrentPosition(record('second'), record('error'));
  )",
                            2);
  EXPECT_EQ(valuesOf(together, "error"), Json::array());
  ASSERT_EQ(valuesOf(together, "second").size(), 1u);
  EXPECT_EQ(valuesOf(together, "first"), valuesOf(together, "second"));
  EXPECT_EQ(runningScriptedSensors(), 0);
}

// The four entries are the watch's first fix, its next one, and the two fresh answers. The script
// spins until the clock has passed the last fix's millisecond, so a cached fix would carry a
// timestamp below `asked` and fail the comparison.
TEST_F(SensorPluginsTest, a_request_while_a_watch_runs_waits_for_a_fix_newer_than_the_last) {
  startWith(kDevices);
  run("var id = geolocation.watchPosition(record('watch'), record('error'));", 1);
  // Past the last fix's millisecond, so that a fresh fix can be told from it.
  const auto results = run(R"(
    var last = results[0][1].timestamp;
    while (Date.now() <= last) {}
    var asked = Date.now();
    geolocation.getCurrentPosition(record('fresh'), record('error'), {maximumAge: 0});
    geolocation.getCurrentPosition(record('fresh'), record('error'), {maximumAge: 0});
  )",
                           4);
  const auto fresh = valuesOf(results, "fresh");
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_GE(fresh[0]["timestamp"].get<double>(), std::stod(eval("String(asked)")));
  EXPECT_EQ(fresh[0], fresh[1]);
  EXPECT_EQ(valuesOf(results, "error"), Json::array());
  eval("geolocation.clearWatch(id);");
  runUntilIdle();
  EXPECT_EQ(runningScriptedSensors(), 0);
}

// Code 1 is the geolocation standard's denied permission and code 2 its unavailable position. In
// the timeline, the error "denied" maps to 1, while other texts map to 2 and are passed on as the
// message. The last case has no position section, which counts as location services being off.
TEST_F(SensorPluginsTest, position_errors_answer_their_codes) {
  const struct {
    std::string_view devices;
    int code;
    std::string_view message;
  } cases[] = {
      {R"({"position": {"authorization": "denied", "timeline": [{"at": 0, "latitude": 1}]}})", 1,
       ""},
      {R"({"position": {"authorization": "restricted"}})", 1,
       "Application's use of location services is restricted."},
      {R"({"position": {"authorization": "undetermined", "timeline": [{"at": 0, "latitude": 1}]},
          "answers": [{"screen": "permission", "allow": false}]})",
       1, ""},
      {R"({"position": {"timeline": [{"at": 0, "error": "denied"}]}})", 1, "denied"},
      {R"({"position": {"timeline": [{"at": 0, "error": "unknown"}]}})", 2, "unknown"},
      {R"({"position": {"timeline": [{"at": 0, "error": "the receiver broke"}]}})", 2,
       "the receiver broke"},
      {R"({"heading": {"timeline": []}})", 1, "Location services are disabled."},
  };
  for (const auto& error : cases) {
    SCOPED_TRACE(error.devices);
    startWith(error.devices);
    const auto results = run("geolocation.getCurrentPosition(record('fix'), record('error'));", 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0][0], "error");
    EXPECT_EQ(results[0][1]["code"], error.code);
    EXPECT_EQ(results[0][1]["message"], error.message);
    // Dropping the controller ends this case's host, so the next case starts a new one with its
    // own devices, and the loop is run dry so nothing of this case is left pending.
    controller.reset();
    runUntilIdle();
  }
}

// The first request meets the error at 0. The second is sent 400 ms later, after the entry at 300
// has come due, so it can be answered with a position. A plugin that remembered the failure would
// answer with the error again.
TEST_F(SensorPluginsTest, a_request_after_a_failure_tries_again) {
  startWith(R"({"position": {"timeline": [{"at": 0, "error": "the receiver broke"},
                                          {"at": 300, "latitude": 5, "longitude": 6}]}})");
  const auto failed = run("geolocation.getCurrentPosition(record('fix'), record('error'));", 1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0][0], "error");
  EXPECT_EQ(failed[0][1]["code"], 2);
  const auto later = run(R"(
    setTimeout(function () {
      geolocation.getCurrentPosition(record('fix'), record('error'));
    }, 400);)",
                         2);
  EXPECT_EQ(later[1][0], "fix") << later;
  EXPECT_EQ(later[1][1]["coords"]["latitude"], 5);
}

// The scripted answer to the permission screen stands in for the user. The refusing answer is
// covered among the error cases, where it gives code 1 with an empty message.
TEST_F(SensorPluginsTest, an_undetermined_authorization_is_asked_and_allowed) {
  startWith(R"({"position": {"authorization": "undetermined",
                             "timeline": [{"at": 0, "latitude": 10, "longitude": 20}]},
               "answers": [{"screen": "permission", "allow": true}]})");
  const auto results = run("geolocation.getCurrentPosition(record('fix'), record('error'));", 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0][0], "fix");
  EXPECT_EQ(results[0][1]["coords"]["longitude"], 20);
}

// The scripted user would allow the request, so a refusal can come only from the missing key. The
// single request and the watch must get the same error, and the log must carry the warning too.
TEST_F(SensorPluginsTest, without_a_usage_description_requests_are_refused_naming_the_key) {
  writePlist("<dict/>");
  startWith(R"({"position": {"authorization": "undetermined",
                             "timeline": [{"at": 0, "latitude": 10}]},
               "answers": [{"screen": "permission", "allow": true}]})");
  const auto results = run(R"(
    geolocation.getCurrentPosition(record('fix'), record('error'));
    var id = geolocation.watchPosition(record('fix'), record('watch error'));
  )",
                           2);
  // Json turns a list of pairs that start with strings into an object, so this is the error object
  // with its code and message. The array around it below also checks that the error came once.
  const Json refused = {
      {"code", 1},
      {"message",
       "Info.plist has no NSLocationWhenInUseUsageDescription, so the user cannot be asked for "
       "the position."}};
  EXPECT_EQ(valuesOf(results, "error"), Json::array({refused}));
  EXPECT_EQ(valuesOf(results, "watch error"), Json::array({refused}));
  EXPECT_TRUE(
      log.contains("[Warning] No NSLocationAlwaysUsageDescription or "
                   "NSLocationWhenInUseUsageDescription key is defined in the Info.plist "
                   "file."));
  eval("geolocation.clearWatch(id);");
  runUntilIdle();
  EXPECT_EQ(runningScriptedSensors(), 0);
}

// Six entries are expected: five argument errors and the TypeError that is thrown for the missing
// callback. The two clearWatch calls name both of their callbacks 'ok', so an answer of either
// kind among the entries fails the test.
TEST_F(SensorPluginsTest,
       bad_position_arguments_get_clear_errors_and_unknown_watches_are_harmless) {
  startWith(kDevices);
  const auto results = run(R"(
    exec(record('ok'), record('bad accuracy'), 'Geolocation', 'getLocation', ['yes']);
    exec(record('ok'), record('bad id'), 'Geolocation', 'addWatch', [7, false]);
    exec(record('ok'), record('no id'), 'Geolocation', 'addWatch', []);
    exec(record('ok'), record('ok'), 'Geolocation', 'clearWatch', ['never made']);
    exec(record('ok'), record('ok'), 'Geolocation', 'clearWatch', [{}]);
    geolocation.getCurrentPosition(record('ok'), record('negative timeout'), {timeout: -1});
    geolocation.getCurrentPosition(record('ok'), record('text age'), {maximumAge: '5'});
    try { geolocation.watchPosition(); } catch (e) { results.push(['no callback', e.name]); }
  )",
                           6);
  for (const auto& entry : results) {
    SCOPED_TRACE(entry.dump());
    EXPECT_NE(entry[0], "ok");
    // The missing callback is caught in the page and pushes the exception's name, a string, so it
    // has no code or message to check.
    if (entry[0] != "no callback") {
      EXPECT_EQ(entry[1]["code"], 2);
      EXPECT_FALSE(entry[1]["message"].get<std::string>().empty());
    }
  }
  EXPECT_EQ(valuesOf(results, "no callback"), Json::parse(R"(["TypeError"])"));
}

TEST_F(SensorPluginsTest, a_watch_hears_one_sample_per_period_however_the_samples_jitter) {
  // One still sample from the devices file; the rest come through the host's own callback, each
  // up to 0.4 ms early or late, as a busy main loop hands them on.
  startWith(R"({"acceleration": {"timeline": [{"at": 0, "x": 0, "y": 0, "z": -1}]}})");
  // The watches only count, and leave `results` empty, so that the single 'heard' entry pushed
  // later is the one waited for.
  eval(R"(
    var every = 0, tenth = 0;
    accelerometer.watchAcceleration(function () { every++; }, null, {frequency: 1});
    accelerometer.watchAcceleration(function () { tenth++; }, null, {frequency: 10});
  )");
  // The still sample has to be heard before the script below looks for the accelerometer's
  // callback and notes the starting counts.
  runUntil([this] { return eval("String(every)") == "1"; });
  // The base lies 1e6 ms ahead, clear of the real sample's time. The offsets run from -0.4 to 0.4:
  // samples 0, 1 and 2 are stamped -0.4, 1.3 and 2.1 after the base, so the gaps are 1.7 and 0.8
  // for a nominal 1. Comparing each gap strictly with the period would drop samples.
  eval(R"(
    var stream = Object.keys(mavrel.callbacks).filter(function (id) {
      return id.indexOf('Accelerometer') === 0;
    })[0];
    var base = Date.now() + 1e6;
    var before = [every, tenth];
    for (var i = 0; i < 100; i++) {
      var sample = {x: 0, y: 0, z: -9.81, timestamp: base + i + ((i * 7) % 9 - 4) / 10};
      mavrel.callbackFromNative(stream, true, mavrel.callbackStatus.OK, [sample], true);
    }
    // After a pause, the next sample starts the periods again: no burst to catch up.
    mavrel.callbackFromNative(stream, true, mavrel.callbackStatus.OK,
                              [{x: 0, y: 0, z: 0, timestamp: base + 500}], true);
    mavrel.callbackFromNative(stream, true, mavrel.callbackStatus.OK,
                              [{x: 0, y: 0, z: 0, timestamp: base + 500.3}], true);
    results.push(['heard', [every - before[0], tenth - before[1]]]);
  )");
  const auto heard = valuesOf(waitForResults(1), "heard").at(0);
  // All 100 jittered samples are heard, and the one at 500 after the pause makes 101. The one at
  // 500.3 comes 0.3 ms later, well inside the 1 ms period, and is not heard.
  EXPECT_EQ(heard[0], 101);
  // The first period is the one that may come short: the first sample sets the phase.
  EXPECT_GE(heard[1], 11);
  EXPECT_LE(heard[1], 12);
}

// Each watch is cleared in the same script that makes it, so the host gets start and stop commands
// back to back. The error callbacks do push to `results`, so finding only the 'done' entry at the
// end shows that none of the 3000 watches reported an error.
TEST_F(SensorPluginsTest, a_thousand_watches_started_and_cleared_leave_nothing_behind) {
  startWith(kDevices);
  eval(R"(
    for (var i = 0; i < 1000; ++i) {
      geolocation.clearWatch(geolocation.watchPosition(function () {}, record('error')));
      accelerometer.clearWatch(accelerometer.watchAcceleration(function () {}, record('error'),
                                                               {frequency: 1}));
      compass.clearWatch(compass.watchHeading(function () {}, record('error'), {filter: 1}));
    }
    results.push(['done', null]);
  )");
  // The 'done' entry is pushed as soon as the page's loop ends, while the host may still have
  // commands to handle. That is why a second wait, on the kept callbacks, follows.
  waitForResults(1);
  // The page's commands arrive in slices of the loop, their answers too.
  runUntil([this] { return eval("String(keptCallbacks())") == "0"; });
  EXPECT_EQ(eval("String(keptCallbacks())"), "0");
  EXPECT_EQ(runningScriptedSensors(), 0);
  EXPECT_EQ(results(), Json::parse(R"([["done", null]])"));
}

// Nothing is cleared by the page here: the reload alone has to stop the position, acceleration,
// heading and battery sensors.
TEST_F(SensorPluginsTest, watches_stop_when_the_page_reloads) {
  startWith(kDevices);
  eval(R"(
    geolocation.watchPosition(record('fix'));
    accelerometer.watchAcceleration(record('acceleration'), null, {frequency: 0});
    compass.watchHeading(record('heading'), null, {filter: 0});
    battery.start(record('battery'));
    network.getConnectionInfo(record('network'));
  )");
  waitForResults(5);
  EXPECT_GT(runningScriptedSensors(), 0);
  // The flag is lowered before the reload, so the wait below cannot be met by the old page, which
  // may still answer evals for a moment.
  eval("window.__ready = false; location.reload();");
  ASSERT_TRUE(runUntil([this] { return eval("String(window.__ready === true)") == "true"; }));
  runUntilIdle();
  // Only the network plugin's own notifier runs on: it lives as long as the plugin.
  EXPECT_EQ(runningScriptedSensors(), 1);
}

// Heading

TEST_F(SensorPluginsTest, a_heading_reading_and_a_filter_watch) {
  // The three entries are one reading and two for the watch. The heading moves from 271.5 to 280,
  // which is 8.5 degrees and well past the filter of 1, so the second entry is heard.
  startWith(kDevices);
  const auto results = run(R"(
    compass.getCurrentHeading().then(record('reading'));
    var id = compass.watchHeading(record('watch'), record('error'), {filter: 1});
  )",
                           3);
  const auto reading = valuesOf(results, "reading");
  ASSERT_EQ(reading.size(), 1u);
  EXPECT_EQ(reading[0]["magneticHeading"], 271.5);
  // The first entry in the devices file has a true heading of 272.1, yet this reading gives null
  // for it.
  EXPECT_EQ(reading[0]["trueHeading"], nullptr);
  EXPECT_EQ(reading[0]["headingAccuracy"], 2);
  const auto watch = valuesOf(results, "watch");
  ASSERT_EQ(watch.size(), 2u);
  EXPECT_EQ(watch[1]["magneticHeading"], 280);
  eval("compass.clearWatch(id);");
  EXPECT_TRUE(runUntil([] { return runningScriptedSensors() == 0; }));
}

// A watch with a frequency asks for a reading again and again instead of taking a stream. After 50
// answers the plugin's list of waiting readings must be empty, or it would grow for as long as a
// page polls.
TEST_F(SensorPluginsTest, polling_the_running_compass_keeps_no_answered_reading) {
  startWith(kDevices);
  const auto results =
      run("var id = compass.watchHeading(record('poll'), record('error'), {frequency: 1});", 50);
  EXPECT_EQ(valuesOf(results, "error"), Json::array());
  // The cast holds because the config maps the feature Compass to MVLCompass.
  auto* plugin = static_cast<MVLCompass*>(controller->getCommandInstance("Compass"));
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->waitingReadings(), 0u);
  eval("compass.clearWatch(id); exec(null, null, 'Compass', 'stopHeading', []);");
  EXPECT_TRUE(runUntil([] { return runningScriptedSensors() == 0; }));
}

// A missing heading section gives code 20 and a failing sensor gives code 0, without the text from
// the file. The two bad filters differ by path: the page module answers with an error object,
// while a direct exec reaches the host's own check, which answers with a plain string. That is why
// the expected error is a Json value.
TEST_F(SensorPluginsTest, heading_errors_answer_their_codes) {
  const struct {
    std::string_view devices;
    std::string_view script;
    Json error;
  } cases[] = {
      {"{}", "compass.getCurrentHeading(record('ok'), record('error'));",
       Json{{"code", 20}, {"message", ""}}},
      {R"({"heading": {"timeline": [{"at": 0, "error": "calibration lost"}]}})",
       "compass.getCurrentHeading(record('ok'), record('error'));",
       Json{{"code", 0}, {"message", ""}}},
      {kDevices, "compass.watchHeading(record('ok'), record('error'), {filter: -1});",
       Json{{"code", 0}, {"message", "filter must be a number of degrees, not negative"}}},
      {kDevices, "exec(record('ok'), record('error'), 'Compass', 'watchHeadingFilter', [{}]);",
       "The filter must be a number of degrees, not negative."},
  };
  for (const auto& error : cases) {
    SCOPED_TRACE(error.script);
    startWith(error.devices);
    const auto results = run(error.script, 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0][0], "error");
    EXPECT_EQ(results[0][1], error.error);
    eval("exec(null, null, 'Compass', 'stopHeading', []);");
    controller.reset();
    runUntilIdle();
  }
}

// Acceleration

TEST_F(SensorPluginsTest, acceleration_is_streamed_in_metres_per_second_squared) {
  // The file gives multiples of standard gravity, and the plugin scales them by 9.81 with the sign
  // turned: z of -1 becomes 9.81, and x of 0.5 becomes -4.905. A frequency of 0 lets both samples
  // through.
  startWith(kDevices);
  const auto results =
      run("var id = accelerometer.watchAcceleration(record('sample'), record('error'), "
          "{frequency: 0});",
          2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0][1]["z"], 9.81);
  EXPECT_EQ(results[1][1]["x"], -4.905);
  eval("accelerometer.clearWatch(id);");
  runUntilIdle();
  EXPECT_EQ(runningScriptedSensors(), 0);
  EXPECT_EQ(eval("String(keptCallbacks())"), "0");
}

TEST_F(SensorPluginsTest, without_an_accelerometer_each_request_fails_once) {
  // The file is present but has no acceleration section. One request takes callbacks and the other
  // a promise, and both must fail with the same text.
  startWith("{}");
  const auto results = run(R"(
    accelerometer.getCurrentAcceleration(record('sample'), record('error'));
    accelerometer.getCurrentAcceleration().then(record('sample'), record('error'));
  )",
                           2);
  const Json notAvailable = "The accelerometer is not available.";
  EXPECT_EQ(results, Json::array({Json{"error", notAvailable}, Json{"error", notAvailable}}));
  // A later request asks the host again rather than waiting on the failed stream.
  const auto again = run(R"(
    accelerometer.getCurrentAcceleration(record('sample'), record('error'));
    exec(null, null, 'Accelerometer', 'stop', []);
    exec(record('echo'), null, 'Echo', 'echo', ['after stop']);
  )",
                         4);
  EXPECT_EQ(again[2], Json({"error", notAvailable}));
  EXPECT_EQ(again[3], Json({"echo", "after stop"}));
  EXPECT_EQ(eval("String(keptCallbacks())"), "0");
}

// Both commands are sent from one script, so the stop arrives before a sample has been taken. The
// start's callback still gets an answer, with zeros for the axes and for the timestamp.
TEST_F(SensorPluginsTest, stop_right_after_start_sends_one_reading_of_zeros) {
  startWith(kDevices);
  const auto results = run(R"(
    exec(record('reading'), null, 'Accelerometer', 'start', []);
    exec(null, null, 'Accelerometer', 'stop', []);
  )",
                           1);
  EXPECT_EQ(results[0][1], Json::parse(R"({"x": 0, "y": 0, "z": 0, "timestamp": 0})"));
}

TEST_F(SensorPluginsTest, negative_or_text_frequencies_get_clear_errors_and_start_nothing) {
  startWith(kDevices);
  const auto results = run(R"(
    accelerometer.watchAcceleration(record('ok'), record('acceleration'), {frequency: -1});
    accelerometer.watchAcceleration(record('ok'), record('acceleration'), {frequency: 'often'});
    compass.watchHeading(record('ok'), function (e) { results.push(['heading', e.message]); },
                         {frequency: -5});
    try { accelerometer.watchAcceleration(); } catch (e) { results.push(['no callback', e.name]); }
  )",
                           4);
  // The TypeError is first although its call is last in the script: it is thrown at once, while
  // the argument errors reach their callbacks later.
  EXPECT_EQ(results, Json::parse(R"([
    ["no callback", "TypeError"],
    ["acceleration", "frequency must be a number of milliseconds, not negative"],
    ["acceleration", "frequency must be a number of milliseconds, not negative"],
    ["heading", "frequency must be a number of milliseconds, not negative"]])"));
  EXPECT_EQ(runningScriptedSensors(), 0);
}

// Battery, network, device

// The status at start and the timeline's first entry are one reading, heard once.
TEST_F(SensorPluginsTest, battery_is_heard_at_start_and_at_changes_and_stop_sends_a_last_status) {
  // The level goes from a fraction to a percentage, 0.8 to 80 and 0.37 to 37. The stop has no
  // callback of its own: the last status comes through the one given to start, which is why the
  // third entry is also named 'battery'.
  startWith(kDevices);
  const auto results = run("battery.start(record('battery'));", 2);
  EXPECT_EQ(results, Json::parse(R"([["battery", {"isPlugged": false, "level": 80}],
                                     ["battery", {"isPlugged": true, "level": 37}]])"));
  const auto last = run("battery.stop();", 3);
  EXPECT_EQ(last[2], Json::parse(R"(["battery", {"isPlugged": true, "level": 37}])"));
  EXPECT_EQ(runningScriptedSensors(), 0);
}

// Five entries come in: one answer to the promise, three types for the callback, and the offline
// event. The event must come before the listener hears "none", so a page that reacts to the type
// is already told it is offline.
TEST_F(SensorPluginsTest, network_changes_are_heard_and_go_offline) {
  startWith(kDevices);
  const auto results = run(R"(
    document.addEventListener('offline', function () { results.push(['event', 'offline']); });
    network.getConnectionInfo().then(record('now'));
    network.getConnectionInfo(record('type'));
  )",
                           5);
  EXPECT_EQ(valuesOf(results, "now"), Json::parse(R"(["wifi"])"));
  EXPECT_EQ(valuesOf(results, "type"), Json::parse(R"(["wifi", "ethernet", "none"])"));
  EXPECT_EQ(results[4], Json::parse(R"(["type", "none"])"));
  EXPECT_EQ(results[3], Json::parse(R"(["event", "offline"])"));
}

// The seven entries are three types for each of the two listeners and one answer to the promise.
// The promise's value depends on when it was asked, so just its count is checked. The first run
// waits for both listeners to be answered, so the later request meets them already in place.
TEST_F(SensorPluginsTest, asking_for_the_type_keeps_every_change_listener) {
  startWith(kDevices);
  run("network.getConnectionInfo(record('first')); network.getConnectionInfo(record('second'));",
      2);
  const auto results = run("network.getConnectionInfo().then(record('now'));", 7);
  const auto everyType = Json::parse(R"(["wifi", "ethernet", "none"])");
  EXPECT_EQ(valuesOf(results, "first"), everyType);
  EXPECT_EQ(valuesOf(results, "second"), everyType);
  EXPECT_EQ(valuesOf(results, "now").size(), 1u);
  // One callback of the host, whoever listens.
  EXPECT_EQ(eval("String(keptCallbacks())"), "1");
}

// The manufacturer, model and version come from the file, while the platform and the uuid, which
// the file does not give, come from the machine. A uuid in its usual text form has 36 characters,
// 32 digits and 4 hyphens, and it must be the same in both answers.
TEST_F(SensorPluginsTest, device_info_is_the_machines_with_the_files_overrides) {
  startWith(kDevices);
  const auto results =
      run("device.getInfo().then(record('info')); device.getInfo(record('info'));", 2);
  const auto& info = results[0][1];
  EXPECT_EQ(info["manufacturer"], "Example");
  EXPECT_EQ(info["model"], "Phone 1");
  EXPECT_EQ(info["version"], "12");
  EXPECT_EQ(info["platform"], "Linux");
  EXPECT_EQ(info["mavrel"], kMavrelVersion);
  EXPECT_EQ(info["uuid"].get<std::string>().size(), 36u);
  EXPECT_EQ(results[1][1]["uuid"], info["uuid"]);
}

// Without a devices file

TEST_F(SensorPluginsTest, without_devices_each_sensor_answers_as_a_machine_without_it) {
  // The empty string leaves the host without a devices file. Five entries are expected, one per
  // plugin called: position and heading answer with the codes for a missing sensor, while network,
  // device and battery still succeed.
  startWith("");
  const auto results = run(R"(
    geolocation.getCurrentPosition(record('position'), record('position error'));
    compass.getCurrentHeading(record('heading'), record('heading error'));
    network.getConnectionInfo(record('network'));
    device.getInfo(function (info) { results.push(['platform', info.platform]); });
    battery.start(record('battery'));
  )",
                           5);
  EXPECT_EQ(valuesOf(results, "position error")[0]["code"], 1);
  EXPECT_EQ(valuesOf(results, "heading error")[0]["code"], 20);
  EXPECT_EQ(valuesOf(results, "network"), Json::parse(R"(["none"])"));
  EXPECT_EQ(valuesOf(results, "platform"), Json::parse(R"(["Linux"])"));
  // A battery that never changes is still heard once, as unknown.
  EXPECT_EQ(valuesOf(results, "battery"), Json::parse(R"([{"isPlugged": false, "level": null}])"));
}

}  // namespace
}  // namespace mavrel
