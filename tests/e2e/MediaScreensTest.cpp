// Capture's sound recorder screen in the real window under Xvfb, pressed by the test as a person
// would, and answered from the devices file; the microphone is the devices file's GStreamer
// source.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backends/gtk/Display.h"
#include "backends/gtk/GtkApplicationHost.h"
#include "backends/gtk/GtkPlatform.h"
#include "backends/gtk/GtkScreens.h"
#include "backends/gtk/GtkWebView.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "core/MVLPluginRegistry.h"
#include "core/MVLURLProtocol.h"
#include "core/MVLUserAgentUtil.h"
#include "core/MVLViewController.h"
#include "host/Platform.h"
#include "plugins/console/MVLLogger.h"
#include "plugins/file/MVLFile.h"
#include "plugins/media/MVLCapture.h"
#include "services/gstreamer/GstCamera.h"
#include "tests/e2e/ShownWidgets.h"
#include "tests/e2e/WindowedAppTest.h"

namespace mavrel {
namespace {

using e2e::shown;
using e2e::shownWithClass;

// Opens the capture screens from page scripts, presses their widgets through GTK and reads the
// outcome as log lines of the form "label name type" or "label error code". A test first calls
// useDevices(), which needs the platform that SetUp installs, and then start(), whose page asks
// for the capture at deviceready. From there it turns the run loop until a mapped widget or a line
// shows up. The lookups give null or empty text while a screen is not up, which lets the waits
// poll before it opens and after it closes.
GtkWidget* recorderPart(const char* styleClass) {
  for (GtkWidget* recorder : shownWithClass("mavrel-recorder")) {
    std::vector<GtkWidget*> found;
    e2e::collectShown(
        recorder, [styleClass](GtkWidget* w) { return gtk_widget_has_css_class(w, styleClass); },
        found);
    // A recorder without a mapped match is passed over, so nullptr means that no shown recorder
    // has the part.
    if (!found.empty()) {
      return found.front();
    }
  }
  return nullptr;
}

std::string timerText() {
  GtkWidget* timer = recorderPart("numeric");
  return timer ? gtk_label_get_text(GTK_LABEL(timer)) : "";
}

class MediaScreensTest : public e2e::WindowedAppTest {
 protected:
  void SetUp() override {
    openApp("media", {"mavrel.js", "mavrel-capture.js"});
    auto& registry = MVLPluginRegistry::shared();
    // These names must equal the ios-package values that start() writes to config.xml.
    registry.registerClass<MVLLogger>("MVLLogger");
    registry.registerClass<MVLFile>("MVLFile");
    registry.registerClass<MVLCapture>("MVLCapture");
  }

  // `script` goes in as a format argument, so it keeps single braces while the page around it
  // doubles them. It runs inside the deviceready handler and may use answered() and failed(),
  // which return callbacks for a label.
  void start(std::string_view script) {
    showPage(R"(<feature name="Console"><param name="ios-package" value="MVLLogger" /></feature>
  <feature name="File"><param name="ios-package" value="MVLFile" /></feature>
  <feature name="Capture"><param name="ios-package" value="MVLCapture" /></feature>)",
             fmt::format(R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><p>media</p>
<script src="mavrel.js"></script><script src="mavrel-capture.js"></script>
<script>
var log = mavrel.require('mavrel/console').log;
function answered(label) {{
  return function (files) {{ log(label + ' ' + files[0].name + ' ' + files[0].type); }};
}}
function failed(label) {{ return function (e) {{ log(label + ' error ' + e.code); }}; }}
document.addEventListener('deviceready', function () {{
{}
}});
</script></body></html>)",
                         script));
  }
};

TEST_F(MediaScreensTest, a_person_records_stops_and_is_done_and_the_page_gets_the_file) {
  useDevices(R"({"microphone": {"pipeline": "audiotestsrc"}})");
  start("navigator.device.capture.captureAudio(answered('audio'), failed('audio'));");
  ASSERT_TRUE(waitFor([] { return recorderPart("circular") != nullptr; })) << allLines();
  GtkWidget* done = recorderPart("suggested-action");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(timerText(), "0:00");
  // The round button starts the recording here and stops it when activated again below; Done stays
  // insensitive in between.
  gtk_widget_activate(recorderPart("circular"));
  ASSERT_TRUE(waitFor([] { return timerText() == "0:01"; })) << timerText();
  EXPECT_FALSE(gtk_widget_get_sensitive(done));
  EXPECT_TRUE(gtk_widget_get_visible(recorderPart("circular")));
  gtk_widget_activate(recorderPart("circular"));
  ASSERT_TRUE(waitFor([done] { return gtk_widget_get_sensitive(done); }));
  gtk_widget_activate(done);
  ASSERT_TRUE(waitForLine("audio audio_001.wav audio/wav")) << allLines();
  EXPECT_TRUE(waitFor([] { return shownWithClass("mavrel-recorder").empty(); }));
  // Counts a failure too, since "audio error 3" also contains "audio ", so the page got one answer
  // in total.
  EXPECT_EQ(count("audio "), 1u);
}

TEST_F(MediaScreensTest, done_without_recording_answers_nothing_captured) {
  useDevices(R"({"microphone": {"pipeline": "audiotestsrc"}})");
  start("navigator.device.capture.captureAudio(answered('audio'), failed('audio'));");
  ASSERT_TRUE(waitFor([] { return recorderPart("suggested-action") != nullptr; }));
  gtk_widget_activate(recorderPart("suggested-action"));
  ASSERT_TRUE(waitForLine("audio error 3")) << allLines();
  EXPECT_TRUE(waitFor([] { return shownWithClass("mavrel-recorder").empty(); }));
}

TEST_F(MediaScreensTest, the_devices_file_answers_the_shown_screen_and_a_second_one_is_busy) {
  // The scripted answer takes the person's place: 0.6 seconds, under the page's limit of 5, so the
  // first call ends by itself, while the second, made with the first still open, gets error 1.
  useDevices(R"({"microphone": {"pipeline": "audiotestsrc"},
                 "answers": [{"screen": "audioRecorder", "seconds": 0.6}]})");
  start(R"(
    navigator.device.capture.captureAudio(answered('first'), failed('first'), {duration: 5});
    navigator.device.capture.captureAudio(answered('second'), failed('second'));
  )");
  ASSERT_TRUE(waitForLine("second error 1")) << allLines();
  ASSERT_TRUE(waitForLine("first audio_001.wav audio/wav")) << allLines();
  EXPECT_TRUE(
      hasLine(R"([device] screen audioRecorder answered {"screen":"audioRecorder","seconds":0.6})"))
      << allLines();
  EXPECT_EQ(count("first "), 1u);
}

// The capture screens over a GStreamer test pipeline standing in for the camera.
constexpr std::string_view kCamera =
    R"({"camera": {"pipeline": "videotestsrc ! video/x-raw,width=160,height=120"}})";

std::string videoTimerText() {
  GtkWidget* timer = shown("mavrel-capture-timer");
  return timer ? gtk_label_get_text(GTK_LABEL(timer)) : "";
}

TEST_F(MediaScreensTest, a_person_records_a_video_and_the_page_gets_a_webm_file) {
  useDevices(kCamera);
  // The answer is logged only after getFormatData, so the line carries the picture size and
  // whether the duration passes 0.5 seconds.
  start(R"(navigator.device.capture.captureVideo(function (files) {
    files[0].getFormatData(function (data) {
      log('video ' + files[0].name + ' ' + files[0].type + ' ' + data.width + 'x' + data.height +
          ' ' + (data.duration > 0.5));
    }, failed('format'));
  }, failed('video'));)");
  // The button may be mapped before the first camera frame; previewing() waits until the preview
  // has a paintable as well.
  ASSERT_TRUE(waitFor([] { return e2e::previewing("mavrel-capture-record") != nullptr; }))
      << allLines();
  GtkWidget* record = shown("mavrel-capture-record");
  gtk_widget_activate(record);
  // Waiting for a whole second of recording is what makes the page's duration check come out true.
  ASSERT_TRUE(waitFor([] { return videoTimerText() == "0:01"; })) << videoTimerText();
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(record)), "Stop");
  EXPECT_FALSE(gtk_widget_get_sensitive(shown("mavrel-capture-switch")));
  gtk_widget_activate(record);
  // 160x120 is the size that kCamera's pipeline asks of videotestsrc.
  ASSERT_TRUE(waitForLine("video video_001.webm video/webm 160x120 true")) << allLines();
  EXPECT_TRUE(waitFor([] { return !shown("mavrel-video-capture"); }));
  EXPECT_EQ(runningCameraPipelines(), 0);
}

TEST_F(MediaScreensTest, the_shutter_answers_a_picture_and_cancel_answers_nothing_captured) {
  useDevices(kCamera);
  // The video screen is asked for inside the picture's success callback, so the two screens come
  // one after the other within a single page load.
  start(R"(navigator.device.capture.captureImage(function (files) {
    answered('image')(files);
    navigator.device.capture.captureVideo(answered('video'), failed('video'));
  }, failed('image'));)");
  ASSERT_TRUE(waitFor([] { return e2e::previewing("mavrel-capture-shutter") != nullptr; }))
      << allLines();
  gtk_widget_activate(shown("mavrel-capture-shutter"));
  ASSERT_TRUE(waitForLine("image photo_001.jpg image/jpeg")) << allLines();
  ASSERT_TRUE(waitFor([] { return e2e::previewing("mavrel-capture-record") != nullptr; }))
      << allLines();
  // Both presses happen without a turn of the loop between them, so the recording is cancelled as
  // it starts; the checks below expect no file left and no camera pipeline running.
  gtk_widget_activate(shown("mavrel-capture-record"));
  gtk_widget_activate(shown("mavrel-capture-cancel"));
  ASSERT_TRUE(waitForLine("video error 3")) << allLines();
  EXPECT_TRUE(waitFor([] { return !shown("mavrel-video-capture"); }));
  EXPECT_FALSE(
      std::filesystem::exists(currentPlatform().directories().temporary / "video_001.webm"));
  EXPECT_EQ(runningCameraPipelines(), 0);
}

TEST_F(MediaScreensTest, a_reload_closes_the_video_screen_and_answers_nothing) {
  useDevices(kCamera);
  start(R"(log('page ready');
    navigator.device.capture.captureVideo(answered('video'), failed('video'));)");
  ASSERT_TRUE(waitFor([] { return e2e::previewing("mavrel-capture-record") != nullptr; }))
      << allLines();
  gtk_widget_activate(shown("mavrel-capture-record"));
  _controller->webView()->evaluate("location.reload()");
  // The reloaded page runs the same script, so a second "page ready" comes with a second capture
  // request and a screen of its own.
  ASSERT_TRUE(waitFor([&] { return count("page ready") == 2; })) << allLines();
  ASSERT_TRUE(waitFor([] { return e2e::previewing("mavrel-capture-record") != nullptr; }));
  // A single screen means that the first page's screen went away with its page.
  EXPECT_EQ(e2e::shownNamed("mavrel-video-capture").size(), 1u);
  gtk_widget_activate(shown("mavrel-capture-cancel"));
  ASSERT_TRUE(waitForLine("video error 3")) << allLines();
  // The one line is the cancel of the new screen; an answer to the first page's call would make it
  // two.
  EXPECT_EQ(count("video "), 1u) << allLines();
  EXPECT_FALSE(
      std::filesystem::exists(currentPlatform().directories().temporary / "video_001.webm"));
}

}  // namespace
}  // namespace mavrel

int main(int argc, char** argv) {
  // Comes before any test makes a GTK widget, as GTK needs a display for that.
  mavrel::ensureDisplay(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
