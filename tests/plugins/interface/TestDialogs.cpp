// The dialogs, beep and vibration through the real bridge: a page in the jsc engine calls the
// plugins through their page modules; the devices file answers the dialogs.
#include <gmock/gmock.h>

#include "base/NotificationCenter.h"
#include "core/Notifications.h"
#include "plugins/dialogs/MVLNotification.h"
#include "plugins/vibration/MVLVibration.h"
#include "tests/plugins/interface/InterfaceFixture.h"

namespace mavrel {
namespace {

using ::testing::ElementsAre;

// Page script calls alert, confirm, prompt, beep and vibrate, and the tests check what comes back
// on two sides: the entries the page pushes into `results` and the "[device] " lines of the log.
// SetUp registers the plugin classes and writes the config before a page starts. A dialog test
// then queues its answers with useDevices, writes its page with writeModulePage, starts the host
// and waits. Dialogs use up the queued answers in order, so the order of calls in a page must
// match the order of the answers above it.
class Dialogs : public testing::InterfaceFixture {
 protected:
  void SetUp() override {
    InterfaceFixture::SetUp();
    // The registered names must equal the ios-package values in kFeatures, which useConfig writes
    // into the config.
    MVLPluginRegistry::shared().registerClass<MVLNotification>("MVLNotification");
    MVLPluginRegistry::shared().registerClass<MVLVibration>("MVLVibration");
    useConfig();
  }

  // Goes in front of a test's own script, which relies on `n` and `record`. record('alert')
  // returns a callback that pushes ["alert", value], so answers of several calls can be told
  // apart.
  static constexpr std::string_view kRecord = R"(
    var n = mavrel.require('mavrel/notification');
    function record(label) {
      return function (value) { results.push([label, value]); };
    })";
};

TEST_F(Dialogs, dialogs_show_one_at_a_time_in_order_and_answer_once_each) {
  useDevices(R"({"answers": [
    {"screen": "dialog", "button": 1},
    {"screen": "dialog", "button": 2},
    {"screen": "dialog", "button": 1, "text": "Ada"},
    {"screen": "dialog", "button": 2}]})");
  // All four calls are made in one go, so the later dialogs have to wait for the earlier ones. The
  // last prompt gives no title, labels or default text and falls back to "Prompt", OK and Cancel,
  // and an empty text; its answer has no "text" either, so input1 is that empty default.
  writeModulePage(std::string(kRecord) + R"(
    n.alert('Saved.', record('alert'), 'Files', 'Fine');
    n.confirm('Delete?', record('confirm'), 'Files', ['Yes', 'No']);
    n.prompt('Name?', record('prompt'), 'Who', ['OK', 'Cancel'], 'nobody');
    n.prompt('Again?', record('prompt default'));
  )");
  startAndWaitForDeviceReady();
  const auto answers = waitForResults(4);
  EXPECT_EQ(answers, Json::parse(R"([["alert", 1], ["confirm", 2],
    ["prompt", {"buttonIndex": 1, "input1": "Ada"}],
    ["prompt default", {"buttonIndex": 2, "input1": ""}]])"));
  // The strict turn of shown and answered lines is the proof that no dialog opens while another is
  // still up.
  EXPECT_THAT(
      deviceLines(),
      ElementsAre(
          R"(dialog shown: alert title "Files" message "Saved." buttons ["Fine"])",
          "dialog answered: button 1",
          R"(dialog shown: confirm title "Files" message "Delete?" buttons ["Yes","No"])",
          "dialog answered: button 2",
          R"(dialog shown: prompt title "Who" message "Name?" buttons ["OK","Cancel"] text "nobody")",
          R"(dialog answered: button 1 text "Ada")",
          R"(dialog shown: prompt title "Prompt" message "Again?" buttons ["OK","Cancel"] text "")",
          R"(dialog answered: button 2 text "")"));
}

TEST_F(Dialogs, a_dialog_without_a_usable_answer_closes_unanswered_and_the_next_one_shows) {
  // Each dialog uses up one entry, even one that does not fit: button 3 is beyond the two default
  // buttons, the picker entry belongs to another screen, 0 is no button, and the fourth cancels.
  // Only the fifth entry answers, and it meets the alert.
  useDevices(R"({"answers": [
    {"screen": "dialog", "button": 3},
    {"screen": "picker", "pick": "x.png"},
    {"screen": "dialog", "button": 0},
    {"screen": "dialog", "cancel": true},
    {"screen": "dialog", "button": 1}]})");
  writeModulePage(std::string(kRecord) + R"(
    n.confirm('beyond the buttons', record('beyond'));
    n.confirm('answer of another screen', record('other'));
    n.confirm('button zero', record('zero'));
    n.confirm('cancelled', record('cancelled'));
    n.alert('last', record('last'));
  )");
  startAndWaitForDeviceReady();
  // One result is enough to wait for: the alert is last in the queue, so by its answer the four
  // confirms before it have closed without calling back.
  const auto answers = waitForResults(1);
  EXPECT_EQ(answers, Json::parse(R"([["last", 1]])"));
  EXPECT_EQ(log.count("[device] dialog closed without an answer"), 4u);
}

TEST_F(Dialogs, bad_labels_and_default_texts_fail_clearly_and_odd_text_stays_text) {
  // The default text comes back as typed, quotes and line breaks included; nothing of it runs.
  useDevices(R"({"answers": [{"screen": "dialog", "button": 1},
                             {"screen": "dialog", "button": 1}]})");
  writeModulePage(std::string(kRecord) + R"(
    function fail(label) { return function (message) { results.push([label, 'fail', message]); }; }
    n.alert('m', record('alert number'), 't', 5, fail('alert number'));
    n.confirm('m', record('empty list'), 't', [], fail('empty list'));
    n.confirm('m', record('numbers'), 't', [1, 2], fail('numbers'));
    n.confirm('m', record('object'), 't', {a: 'b'}, fail('object'));
    n.prompt('m', record('default number'), 't', ['OK'], 7, fail('default number'));
    n.prompt('m', record('odd'), 't', ['OK'], '"\');window.__pwned=1;//\n<\/script>\u2028', fail('odd'));
    n.confirm({text: 1}, record('one label'), 2, 'Only', fail('one label'));
  )");
  startAndWaitForDeviceReady();
  const auto answers = waitForResults(7);
  ASSERT_EQ(answers.size(), 7u) << answers.dump();
  std::map<std::string, Json> byLabel;
  // Looked up by label, so the order in which failures and answers arrive does not matter. A
  // failure is [label, 'fail', message] with its text at index 2; an answer is [label, value] with
  // its value at index 1.
  for (const auto& answer : answers) {
    byLabel[answer[0]] = answer;
  }
  const std::string labels = "The button labels must be a list of one or more texts.";
  EXPECT_EQ(byLabel["alert number"][2], "The button label must be text.");
  EXPECT_EQ(byLabel["empty list"][2], labels);
  EXPECT_EQ(byLabel["numbers"][2], labels);
  EXPECT_EQ(byLabel["object"][2], labels);
  EXPECT_EQ(byLabel["default number"][2], "The default text must be text.");
  // The page writes <\/script> so that the HTML parser does not end the script element there;
  // JavaScript drops the backslash, hence the plain </script> here.
  EXPECT_EQ(byLabel["odd"][1]["input1"], "\"');window.__pwned=1;//\n</script>\u2028");
  EXPECT_EQ(byLabel["one label"][1], 1);
  EXPECT_EQ(eval("String(window.__pwned)"), "undefined");
  EXPECT_TRUE(log.contains(
      R"([device] dialog shown: prompt title "t" message "m" buttons ["OK"] text "\"');window.__pwned=1;//\n</script>\u2028")"));
  // A title or message that is not text is turned into text, 2 into "2" and the object into its
  // JSON, and a single label becomes a list of one button.
  EXPECT_TRUE(log.contains(
      R"([device] dialog shown: confirm title "2" message "{\"text\":1}" buttons ["Only"])"));
}

TEST_F(Dialogs, a_new_page_closes_the_open_dialog_and_answers_nothing) {
  useDevices(R"({"answers": [{"screen": "dialog", "button": 1}]})");
  writeModulePage(std::string(kRecord) + R"(
    n.confirm('first', record('first'));
    n.confirm('queued', record('queued'));
  )");
  startAndWaitForDeviceReady();
  // The answer comes on the turn after the dialog shows: the page goes in between.
  ASSERT_TRUE(runUntil([&] { return log.containsPrefix("[device] dialog shown: confirm"); }));
  ASSERT_FALSE(log.containsPrefix("[device] dialog answered"));
  // Posting the reset by hand leaves the old page loaded, so its `results` can still be read at
  // the end.
  NotificationCenter::shared().post(kPluginResetNotification, controller->webView(),
                                    controller->webView());
  // Gives a late answer or the queued dialog the chance to turn up before the checks that neither
  // did.
  runUntilIdle();
  EXPECT_FALSE(log.containsPrefix("[device] dialog answered"));
  EXPECT_EQ(log.count("[device] dialog shown: confirm title \"Confirm\" message \"first\" "
                      "buttons [\"OK\",\"Cancel\"]"),
            1u);
  EXPECT_FALSE(
      log.containsPrefix("[device] dialog shown: confirm title \"Confirm\" message \"queued\""));
  EXPECT_EQ(results(), Json::array());
}

TEST_F(Dialogs, beep_and_vibration_report_their_counts_and_lengths) {
  writeModulePage(R"(
    var n = mavrel.require('mavrel/notification');
    var v = mavrel.require('mavrel/vibration');
    n.beep(); n.beep(3); n.beep(0); n.beep('x'); n.beep(1e9); n.beep(-Infinity);
    v.vibrate(); v.vibrate(250); v.vibrate(1e12); v.vibrate(-4); v.vibrate('long');
    results.push('done');
  )");
  startAndWaitForDeviceReady();
  waitForResults(1);
  // 'done' only says that the page has made its calls, so the six beep and five vibration lines
  // are waited for separately.
  runUntil([&] { return deviceLines().size() >= 11; });
  EXPECT_THAT(
      deviceLines(),
      ElementsAre("beep 1", "beep 3", "beep 1", "beep 1", "beep 10", "beep 1", "vibration 400 ms",
                  "vibration 250 ms", "vibration 5000 ms", "vibration 400 ms", "vibration 400 ms"));
}

}  // namespace
}  // namespace mavrel
