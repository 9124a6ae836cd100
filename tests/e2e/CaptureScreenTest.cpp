// The camera plugin's capture screen in the real window under Xvfb, over a devices file's
// GStreamer test pipeline: the person presses the screen's buttons.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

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
#include "images/PictureCodec.h"
#include "plugins/camera/MVLCamera.h"
#include "plugins/console/MVLLogger.h"
#include "services/gstreamer/GstCamera.h"
#include "tests/e2e/ShownWidgets.h"
#include "tests/e2e/WindowedAppTest.h"

namespace mavrel {
namespace {

using e2e::readText;
using e2e::shown;

// Drives the capture screen as a user would: start() loads a page that asks for one picture, the
// tests activate the screen's named buttons, and the page's logged lines tell what it was
// answered. start() must come before press(), since the screen belongs to the page's call. Checks
// that nothing more arrived, such as a second answer, stand after settle(), because a count taken
// at once could miss a late one.
class CaptureScreenTest : public e2e::WindowedAppTest {
 protected:
  void SetUp() override {
    openApp("camera", {"mavrel.js", "mavrel-camera.js"});
    MVLPluginRegistry::shared().registerClass<MVLLogger>("MVLLogger");
    MVLPluginRegistry::shared().registerClass<MVLCamera>("MVLCamera");
    // The 320 by 240 source fixes the sizes expected below: fitted into 160 by 160 it gives 160 by
    // 120, and its largest square is 240 by 240.
    useDevices(R"({"camera": {"pipeline": "videotestsrc ! video/x-raw,width=320,height=240"}})");
  }

  /// A page that asks for a picture with `options` at "deviceready" and logs the answer.
  void start(std::string_view options) {
    // fmt::format turns each doubled brace into a single one, and the lone {} takes `options`,
    // which lands in the script as a JavaScript object literal.
    showPage(R"(<feature name="Console"><param name="ios-package" value="MVLLogger" /></feature>
  <feature name="Camera"><param name="ios-package" value="MVLCamera" /></feature>)",
             fmt::format(R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><p>camera</p>
<script src="mavrel.js"></script><script src="mavrel-camera.js"></script>
<script>
var log = mavrel.require('mavrel/console').log;
document.addEventListener('deviceready', function () {{
  log('page ready');
  mavrel.require('mavrel/camera').getPicture(function (url) {{ log('picture ' + url); }},
      function (message) {{ log('failed ' + message); }}, {});
}});
</script></body></html>)",
                         options));
  }

  /// Waits for the preview to show frames, then presses a button of the screen.
  void press(std::string_view name) {
    // A failed ASSERT leaves only press(), not the calling test, which goes on to its next
    // statement without the button having been activated.
    ASSERT_TRUE(waitFor([&] { return e2e::previewing(name) != nullptr; })) << name << "\n"
                                                                           << allLines();
    gtk_widget_activate(shown(name));
  }

  /// The picture the page was given, by the file URL it logged.
  PictureInfo pictureAnswered() const {
    for (const auto& line : _lines) {
      if (const auto at = line.find("picture file://"); at != line.npos) {
        const auto url = Url::parse(line.substr(at + 8));
        const auto bytes = readText(url->filePath());
        const auto info = inspectPicture(Bytes(bytes.begin(), bytes.end()));
        EXPECT_TRUE(info) << info.error();
        return info ? *info : PictureInfo{};
      }
    }
    ADD_FAILURE() << "no picture answered\n" << allLines();
    return {};
  }
};

TEST_F(CaptureScreenTest, the_shutter_answers_the_picture_at_the_asked_size) {
  start("{targetWidth: 160, targetHeight: 160, quality: 90}");
  press("mavrel-capture-shutter");
  ASSERT_TRUE(waitForLine("picture file://")) << allLines();
  // Both sides shrink by one half, so the 4:3 shape is kept and 160 is a bound, not the height.
  EXPECT_EQ(pictureAnswered().storedSize, (PixelSize{160, 120}));
  ASSERT_TRUE(waitFor([] { return !shown("mavrel-capture"); }));
  settle();
  EXPECT_EQ(runningCameraPipelines(), 0);
  EXPECT_EQ(count("picture "), 1u);
}

TEST_F(CaptureScreenTest, the_crop_step_keeps_a_square) {
  start("{allowEdit: true}");
  press("mavrel-capture-shutter");
  ASSERT_TRUE(waitFor([] { return shown("mavrel-capture-use") != nullptr; })) << allLines();
  EXPECT_EQ(shown("mavrel-capture-shutter"), nullptr);
  // Activated without press(), which would wait for a live preview; the wait above has already
  // found the button.
  gtk_widget_activate(shown("mavrel-capture-use"));
  ASSERT_TRUE(waitForLine("picture file://")) << allLines();
  // No target size was asked, so the square keeps the camera's full shorter side.
  EXPECT_EQ(pictureAnswered().storedSize, (PixelSize{240, 240}));
}

TEST_F(CaptureScreenTest, cancel_answers_once_and_stops_the_camera) {
  start("{}");
  // Switching first makes cancel end a screen whose camera has been changed, not only started.
  press("mavrel-capture-switch");
  press("mavrel-capture-cancel");
  ASSERT_TRUE(waitForLine("failed no image selected")) << allLines();
  settle();
  EXPECT_EQ(count("failed "), 1u);
  EXPECT_EQ(shown("mavrel-capture"), nullptr);
  EXPECT_EQ(runningCameraPipelines(), 0);
}

TEST_F(CaptureScreenTest, a_reload_closes_the_screen_and_answers_nothing) {
  start("{}");
  ASSERT_TRUE(waitFor([] { return shown("mavrel-capture-shutter") != nullptr; })) << allLines();
  // The first call is still open here, with its screen showing.
  _controller->webView()->evaluate("location.reload()");
  // Lines of both loads are kept, so the second load's "page ready" brings the count to 2.
  ASSERT_TRUE(waitFor([&] { return count("page ready") == 2; })) << allLines();
  // The new page asked again: one screen, and the old call answered nothing.
  ASSERT_TRUE(waitFor([] { return shown("mavrel-capture-shutter") != nullptr; }));
  settle();
  EXPECT_EQ(e2e::shownNamed("mavrel-capture").size(), 1u);
  press("mavrel-capture-cancel");
  ASSERT_TRUE(waitForLine("failed no image selected")) << allLines();
  settle();
  // Two calls were made and one was cancelled; an answer to the first would make this 2.
  EXPECT_EQ(count("failed "), 1u) << allLines();
  EXPECT_EQ(count("picture "), 0u);
  EXPECT_EQ(runningCameraPipelines(), 0);
}

}  // namespace
}  // namespace mavrel
