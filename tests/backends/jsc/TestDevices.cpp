/*
 * Checks the scripted devices from text to effect: a JSON text is parsed into sections, a
 * section's timeline plays its entries on the main run loop, and the list of answers is handed out
 * to screens one by one. Devices joins these steps: use() installs a parsed file, deviceReady()
 * lets its timelines run on, and answer() takes the next answer from the queue. The timeline tests
 * depend on real time, so they turn the loop until a count is reached instead of sleeping. Logged
 * lines are part of the expected behaviour and are compared as whole texts.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>

#include "PageFixture.h"
#include "base/RunLoop.h"
#include "scripted/Devices.h"

namespace mavrel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Turns the exception of a failed parse into its message, and a parse that succeeds into an empty
// text. An empty text contains none of the expected fragments, so a faulty file that loads by
// mistake fails its case. Any other kind of exception passes through and fails the whole test.
std::string loadError(std::string_view text) {
  try {
    DevicesFile::parse(text, "ci/devices.json");
  } catch (const DevicesFileError& error) {
    return error.what();
  }
  return "";
}

TEST(DevicesFile, faults_name_the_file_the_section_and_what_was_expected) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The messages are fragments, so a case may leave out the file name or stop partway through a
  // list of accepted values. Positions count from 0 and name the entry at which the fault shows:
  // with times 5 and then 1, the fault is reported for timeline[1].
  const std::vector<Case> cases = {
      {R"({"position": )", "ci/devices.json: not JSON: parse error at line 1"},
      {R"([1, 2])", "ci/devices.json: expected a JSON object of device sections"},
      {R"({"battery": []})", R"(section "battery": expected an object)"},
      {R"({"battery": {"timeline": {}}})", R"(section "battery": timeline: expected a list)"},
      {R"({"battery": {"timeline": [{"level": 0.5}]}})",
       R"(section "battery": timeline[0].at: expected milliseconds)"},
      {R"({"battery": {"timeline": [{"at": 0, "level": 2}]}})",
       R"(timeline[0].level: expected a number from 0 to 1, or null)"},
      {R"({"network": {"timeline": [{"at": 0, "type": "5g"}]}})",
       R"(section "network": timeline[0].type: expected "wifi", "ethernet")"},
      {R"({"acceleration": {"timeline": [{"at": 5, "x": 0}, {"at": 1, "x": 1}]}})",
       R"(timeline[1].at: expected states in order of time)"},
      {R"({"position": {"timeline": [{"at": 0, "latitude": "48.8"}]}})",
       R"(timeline[0].latitude: expected a number or null)"},
      {R"({"position": {"timeline": [{"at": 0, "lattitude": 48.8}]}})",
       R"(timeline[0].lattitude: expected one of the keys at, error, latitude)"},
      {R"({"position": {"authorization": "yes"}})",
       R"(section "position": authorization: expected "granted")"},
      {R"({"camera": {"frames": "a.png"}})",
       R"(section "camera": frames: expected a list of texts)"},
      {R"({"contacts": {"records": [1]}})", R"(records: expected a list of objects)"},
      {R"({"device": {"model": 7}})", R"(section "device": model: expected a text)"},
      {R"({"answers": {}})", R"(section "answers": expected a list of answers)"},
      {R"({"answers": [{"button": 1}]})", R"(section "answers": [0]: expected an object with)"},
  };
  for (const auto& c : cases) {
    // The input is added to the failure text because all cases share this one statement.
    EXPECT_THAT(loadError(c.text), HasSubstr(c.message)) << c.text;
  }
}

TEST(DevicesFile, the_documented_example_loads_and_unknown_sections_are_pointed_out) {
  // The capture has to exist before the parse, since the warning about the unknown section is
  // logged while parsing.
  testing::LogCapture log;
  // The last key is misspelt on purpose: an unknown section costs one log line and must not keep
  // the other sections from loading.
  const auto file = DevicesFile::parse(R"({
    "position": {"authorization": "granted", "timeline": [
      {"at": 0, "latitude": 48.8584, "longitude": 2.2945, "altitude": 35, "accuracy": 5,
       "altitudeAccuracy": 3, "heading": 90, "speed": 1.2},
      {"at": 200, "error": "lost the satellites"}]},
    "battery": {"timeline": [{"at": 0, "level": null, "state": "unknown"}]},
    "device": {"manufacturer": "Example", "model": "Phone 1", "version": "12"},
    "camera": {"authorization": "granted", "frames": ["pictures/qr.png"]},
    "contacts": {"records": [{"name": {"givenName": "Ada"}}]},
    "answers": [{"screen": "dialog", "button": 2}, {"cancel": true}],
    "positon": {}
  })",
                                       "/ci/app/devices.json");
  EXPECT_TRUE(log.contains(R"(mavrel: /ci/app/devices.json: unknown section "positon" ignored)"));
  // A relative path is taken from the folder of the devices file, not from the working directory:
  // "/ci/app/devices.json" and "pictures/qr.png" give "/ci/app/pictures/qr.png".
  EXPECT_EQ(file->resolve("pictures/qr.png"), "/ci/app/pictures/qr.png");
  // A section that is absent comes back as a null pointer, so this has to stop the test before the
  // next line dereferences it.
  ASSERT_NE(file->section("device"), nullptr);
  EXPECT_EQ(file->section("device")->at("model"), "Phone 1");
  EXPECT_EQ(file->section("microphone"), nullptr);
}

TEST(Timeline, a_watch_hears_the_state_in_effect_then_each_later_entry_in_order) {
  // The start lies 10 ms in the past, so the entries at 0 and 5 are already due and the later of
  // them, v = 2, is in effect. The entries at 30 and 60 follow roughly 20 and 50 ms from now.
  const Timeline timeline(Json::parse(R"([{"at": 0, "v": 1}, {"at": 5, "v": 2},
                                          {"at": 30, "v": 3}, {"at": 60, "v": 4}])"),
                          std::chrono::steady_clock::now() - 10ms);
  ASSERT_NE(timeline.current(), nullptr);
  EXPECT_EQ(timeline.current()->at("v"), 2);
  std::vector<int> heard;
  // The returned handle must be kept for as long as entries are wanted, because destroying it ends
  // the watch. The first call brings the entry in effect, so v = 1, already replaced, is not
  // heard.
  const auto watch = timeline.watch([&heard](const Json& entry) { heard.push_back(entry["v"]); });
  // Five seconds is only the limit for a slow machine; the wait ends as soon as the third entry
  // has arrived.
  ASSERT_TRUE(RunLoop::main().runUntil([&heard] { return heard.size() == 3; }, 5s));
  EXPECT_EQ(heard, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(timeline.current()->at("v"), 4);
}

TEST(Timeline, a_dropped_watch_hears_nothing_more_and_leaves_no_timer) {
  const Timeline timeline(Json::parse(R"([{"at": 0}, {"at": 20}])"),
                          std::chrono::steady_clock::now());
  int heard = 0;
  for (int i = 0; i < 1000; ++i) {
    // Each handle dies at the end of its own pass, before the loop has turned once. Even the entry
    // that is due at once must therefore not reach the counter.
    const auto dropped = timeline.watch([&heard](const Json&) { ++heard; });
  }
  // The only entry lies 100 seconds ahead, so no state is in effect yet and current() has nothing
  // to point to.
  const Timeline early(Json::parse(R"([{"at": 100000}])"), std::chrono::steady_clock::now());
  EXPECT_EQ(early.current(), nullptr);
  bool later = false;
  // Waits well past the entry at 20 ms, so a timer left behind by one of the thousand watches
  // would have fired by the time the counter is read.
  RunLoop::main().postDelayed(60ms, [&later] { later = true; });
  ASSERT_TRUE(RunLoop::main().runUntil([&later] { return later; }, 5s));
  EXPECT_EQ(heard, 0);
  // No source of the dropped watches is left to wake the loop.
  EXPECT_FALSE(g_main_context_pending(nullptr));
}

// Lets the loop run past the end of every timeline of these tests.
void letTimePass() {
  bool over = false;
  const auto timer = RunLoop::main().startTimer(60ms, [&over] { over = true; });
  // A fatal assertion in a helper leaves only the helper: the calling test is marked as failed but
  // goes on with its next statement.
  ASSERT_TRUE(RunLoop::main().runUntil([&over] { return over; }, 5s));
}

TEST(Timeline, before_deviceready_every_device_reads_its_first_entry_and_the_rest_follow_it) {
  Devices devices;
  // No entry is at 0 here. The first one, at 10, still counts as the state in effect while the
  // timeline is being held.
  devices.use(DevicesFile::parse(R"({"battery": {"timeline": [{"at": 10, "level": 0.1},
      {"at": 20, "level": 0.2}, {"at": 30, "level": 0.3}]}})",
                                 "devices.json"));
  const auto battery = devices.timeline("battery");
  std::vector<double> heard;
  int heardByDropped = 0;
  const auto watch =
      battery->watch([&heard](const Json& entry) { heard.push_back(entry["level"]); });
  {
    // This watch is gone before the timeline starts, and deviceReady() must not bring it back to
    // life; its counter is checked once all entries have played.
    const auto dropped = battery->watch([&heardByDropped](const Json&) { ++heardByDropped; });
  }
  // The 60 ms are twice the time of the last entry. A timeline that ran before deviceReady() would
  // have reached 0.3 by now instead of staying at 0.1.
  letTimePass();
  EXPECT_EQ(heard, std::vector<double>{0.1});
  EXPECT_EQ(battery->current()->at("level"), 0.1);

  devices.deviceReady();
  ASSERT_TRUE(RunLoop::main().runUntil([&heard] { return heard.size() == 3; }, 5s));
  EXPECT_EQ(heard, (std::vector<double>{0.1, 0.2, 0.3}));
  // A later page's "deviceready" starts nothing again.
  devices.deviceReady();
  // Gives a wrongly restarted timeline the time to play its entries again, which would raise the
  // count above 3.
  letTimePass();
  EXPECT_EQ(heard.size(), 3u);
  EXPECT_EQ(heardByDropped, 0);
  EXPECT_EQ(battery->current()->at("level"), 0.3);
}

TEST(Devices, answers_go_to_screens_in_order_and_mismatches_cancel) {
  testing::LogCapture log;
  Devices devices;
  EXPECT_FALSE(devices.hasAnswers());
  // Asking before any file is in use is allowed. It cancels the screen and accounts for the first
  // of the expected log lines.
  EXPECT_FALSE(devices.answer("dialog"));
  // Each call to answer() uses up the front entry, whether it fits or not. Here the dialog gets
  // button 2, the next dialog uses up the picker's entry, the third takes its own cancel, the
  // camera takes the cancel that names no screen, and the permission gets the last entry.
  devices.use(DevicesFile::parse(R"({"answers": [
      {"screen": "dialog", "button": 2},
      {"screen": "picker", "pick": "a.png"},
      {"screen": "dialog", "cancel": true},
      {"cancel": true},
      {"screen": "permission", "allow": true}]})",
                                 "devices.json"));
  EXPECT_TRUE(devices.hasAnswers());
  const auto first = devices.answer("dialog");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("button"), 2);
  EXPECT_FALSE(devices.answer("dialog"));  // the picker's answer: cancelled, and used up
  EXPECT_FALSE(devices.answer("dialog"));
  EXPECT_FALSE(devices.answer("camera"));
  EXPECT_TRUE(devices.answer("permission"));
  EXPECT_FALSE(devices.answer("permission"));
  // Seven calls give exactly seven lines. The whole list is compared, so an extra or missing line
  // fails as well as a wrong one.
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "[device] screen dialog cancelled: no answer left",
                R"([device] screen dialog answered {"screen":"dialog","button":2})",
                "[device] screen dialog cancelled: the next answer is for picker",
                "[device] screen dialog cancelled",
                "[device] screen camera cancelled",
                R"([device] screen permission answered {"screen":"permission","allow":true})",
                "[device] screen permission cancelled: no answer left",
            }));
}

// A test that leaves one of its answers, or gives one of the wrong kind, shifts nothing of what
// later screens read.
TEST(Devices, a_tests_own_answers_come_first_and_those_it_leaves_are_dropped) {
  testing::LogCapture log;
  Devices devices;
  devices.use(DevicesFile::parse(R"({"answers": [{"screen": "contactPicker", "pick": 0},
                                                 {"screen": "dialog", "button": 1}]})",
                                 "devices.json"));
  devices.addTestAnswers("first", Json::parse(R"([{"screen": "dialog", "button": 2}])"));
  // A second call under the same test name adds to the queue and does not replace it: the dialog
  // answer is still there to be read, and this camera answer is the one later reported as unused.
  devices.addTestAnswers("first", Json::parse(R"([{"screen": "camera", "take": true}])"));
  EXPECT_EQ(devices.answer("dialog")->at("button"), 2);
  devices.endTestAnswers();
  // Three refused forms: an object instead of a list, an entry with neither a screen nor a cancel,
  // and null. Each is logged and adds nothing, so the next screen reads the first answer of the
  // file.
  for (const char* refused : {R"({"screen": "dialog"})", R"([{"button": 1}])", "null"}) {
    devices.addTestAnswers("second", Json::parse(refused));
  }
  EXPECT_EQ(devices.answer("contactPicker")->at("pick"), 0);
  devices.endTestAnswers();
  devices.addTestAnswers("third", Json::parse(R"([{"screen": "picker", "pick": "a.png"}])"));
  // The picker's entry belongs to the test, so the mismatch uses up that one. The file's dialog
  // answer stays in place and is read after the test's answers have ended.
  EXPECT_FALSE(devices.answer("dialog"));
  // Nothing is left over at this point, so ending the answers logs no line about unused ones.
  devices.endTestAnswers();
  EXPECT_EQ(devices.answer("dialog")->at("button"), 1);
  EXPECT_EQ(
      log.lines,
      (std::vector<std::string>{
          R"([device] screen dialog answered {"screen":"dialog","button":2})",
          R"([device] answers left unused by test "first": [{"screen":"camera","take":true}])",
          R"(mavrel: answers of test "second" ignored: expected a list of answers)",
          R"(mavrel: answers of test "second" ignored: [0]: expected an object with "screen" or "cancel": true)",
          R"(mavrel: answers of test "second" ignored: expected a list of answers)",
          R"([device] screen contactPicker answered {"screen":"contactPicker","pick":0})",
          "[device] screen dialog cancelled: the next answer is for picker",
          R"([device] screen dialog answered {"screen":"dialog","button":1})",
      }));
}

TEST(Devices, held_answers_wait_for_the_release_and_keep_their_order) {
  Devices devices;
  std::vector<std::string> read;
  // Makes a callback that notes its name when run, so the vector shows both which callbacks ran
  // and in what order. The name is captured by value because the callback outlives this call.
  const auto reading = [&read](std::string name) {
    return [&read, name] { read.push_back(name); };
  };
  devices.whenAnswering(reading("before the hold"));
  EXPECT_TRUE(read.empty());  // never on the caller's turn
  devices.holdAnswers();
  devices.whenAnswering(reading("dialog"));
  devices.whenAnswering(reading("scanner"));
  // Callbacks may also come from another thread. Joining at once fixes this one's place behind the
  // dialog and the scanner, so the expected order does not depend on scheduling.
  std::thread([&] { devices.whenAnswering(reading("permission")); }).join();
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(read, std::vector<std::string>{"before the hold"});

  devices.releaseAnswers();
  // Added after the release but before the loop turns, so it shows that newcomers queue behind the
  // callbacks that were held.
  devices.whenAnswering(reading("after the release"));
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(read, (std::vector<std::string>{"before the hold", "dialog", "scanner", "permission",
                                            "after the release"}));

  // A new run starts unheld and forgets what an earlier one held.
  devices.holdAnswers();
  devices.whenAnswering(reading("of the earlier run"));
  // Installing a file, even none, drops the callbacks held so far and lifts the hold. The later
  // release then finds nothing to bring back.
  devices.use(nullptr);
  devices.whenAnswering(reading("of the new run"));
  devices.releaseAnswers();
  RunLoop::main().runUntilIdle();
  EXPECT_EQ(read.back(), "of the new run");
  // Five names from the first part and one from the new run; a seventh would be the forgotten
  // callback.
  EXPECT_EQ(read.size(), 6u);
}

TEST(Devices, only_the_sections_of_the_file_are_scripted) {
  Devices devices;
  EXPECT_FALSE(devices.scripts("battery"));
  // A device without a section gets no timeline at all, not an empty one, so callers must test the
  // result before using it.
  EXPECT_FALSE(devices.timeline("battery"));
  devices.use(DevicesFile::parse(R"({"battery": {"timeline": [{"at": 0, "level": 0.5}]}})",
                                 "devices.json"));
  EXPECT_TRUE(devices.scripts("battery"));
  EXPECT_FALSE(devices.scripts("network"));
  const auto battery = devices.timeline("battery");
  ASSERT_TRUE(battery && battery->current());
  EXPECT_EQ(battery->current()->at("level"), 0.5);
}

}  // namespace
}  // namespace mavrel
