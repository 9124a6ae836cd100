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

#include "core/MVLPluginRegistry.h"
#include "core/MVLURLProtocol.h"
#include "core/MVLUserAgentUtil.h"
#include "core/MVLViewController.h"
#include "images/PictureCodec.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/gtk/GtkApplicationHost.h"
#include "platform/gtk/GtkPlatform.h"
#include "platform/gtk/GtkScreens.h"
#include "platform/gtk/GtkWebView.h"
#include "platform/media/GstCamera.h"
#include "plugins/camera/MVLCamera.h"
#include "plugins/console/MVLLogger.h"
#include "tests/e2e/ShownWidgets.h"

namespace mavrel {
namespace {

constexpr auto kWait = std::chrono::seconds(30);

using e2e::readText;
using e2e::shown;
using e2e::writeText;

class CaptureScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _root = std::filesystem::temp_directory_path() /
            fmt::format("mavrel-e2e-camera-{}-{}", static_cast<long>(getpid()),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(_root);
    _app = _root / "app";
    writeText(_app / "Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>org.mavrel.e2e</string>
</dict></plist>)");
    for (const std::string_view module : {"mavrel.js", "mavrel-camera.js"}) {
      writeText(_app / "www" / module,
                readText(std::filesystem::path(MAVREL_SOURCE_DIR) / "js" / module));
    }
    setLogSink([this](std::string_view line) { _lines.emplace_back(line); });
    MVLPluginRegistry::shared().registerClass<MVLLogger>("MVLLogger");
    MVLPluginRegistry::shared().registerClass<MVLCamera>("MVLCamera");
    auto platform = std::make_unique<GtkPlatform>(AppDirectories::under(_root / "data"),
                                                  GtkPlatform::Options{});
    _platform = platform.get();
    installPlatform(std::move(platform));
    writeText(_root / "devices.json",
              R"({"camera": {"pipeline": "videotestsrc ! video/x-raw,width=320,height=240"}})");
    _platform->devices().use(DevicesFile::load(_root / "devices.json"));
    _host = std::make_unique<GtkApplicationHost>("");
    ASSERT_TRUE(_host->registerOrForward(std::nullopt));
  }

  void TearDown() override {
    _controller.reset();
    _host.reset();
    RunLoop::main().runUntilIdle();
    MVLURLProtocol::reset();
    MVLUserAgentUtil::reset();
    installPlatform(nullptr);
    setLogSink({});
    std::filesystem::remove_all(_root);
  }

  /// A page that asks for a picture with `options` at "deviceready" and logs the answer.
  void start(std::string_view options) {
    writeText(_app / "config.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<widget id="org.mavrel.e2e" version="1.0.0">
  <content src="index.html" />
  <feature name="Console"><param name="ios-package" value="MVLLogger" /></feature>
  <feature name="Camera"><param name="ios-package" value="MVLCamera" /></feature>
</widget>)");
    writeText(_app / "www" / "index.html", fmt::format(R"(<!DOCTYPE html>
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
    _controller = std::make_unique<MVLViewController>(Package(_app));
    _controller->viewDidLoad();
    _host->showWindow(_platform->gtkScreens().hostContent(
                          dynamic_cast<GtkWebView&>(*_controller->webView()).widget()),
                      "e2e", GtkScreens::windowTitlebar());
  }

  /// Waits for the preview to show frames, then presses a button of the screen.
  void press(std::string_view name) {
    ASSERT_TRUE(waitFor([&] {
      GtkWidget* preview = shown("mavrel-capture-preview");
      return preview && gtk_picture_get_paintable(GTK_PICTURE(preview)) && shown(name);
    })) << name
        << "\n"
        << allLines();
    gtk_widget_activate(shown(name));
  }

  std::size_t count(std::string_view text) const {
    return std::count_if(_lines.begin(), _lines.end(),
                         [text](const std::string& line) { return line.find(text) != line.npos; });
  }
  bool waitFor(const std::function<bool()>& done) { return RunLoop::main().runUntil(done, kWait); }
  bool waitForLine(std::string_view text) {
    return waitFor([&] { return count(text) > 0; });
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
  std::string allLines() const {
    std::string all;
    for (const auto& line : _lines) {
      all += line + "\n";
    }
    return all;
  }
  void settle() {
    RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
  }

  std::filesystem::path _root;
  std::filesystem::path _app;
  std::vector<std::string> _lines;
  GtkPlatform* _platform = nullptr;
  std::unique_ptr<GtkApplicationHost> _host;
  std::unique_ptr<MVLViewController> _controller;
};

TEST_F(CaptureScreenTest, the_shutter_answers_the_picture_at_the_asked_size) {
  start("{targetWidth: 160, targetHeight: 160, quality: 90}");
  press("mavrel-capture-shutter");
  ASSERT_TRUE(waitForLine("picture file://")) << allLines();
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
  gtk_widget_activate(shown("mavrel-capture-use"));
  ASSERT_TRUE(waitForLine("picture file://")) << allLines();
  EXPECT_EQ(pictureAnswered().storedSize, (PixelSize{240, 240}));
}

TEST_F(CaptureScreenTest, cancel_answers_once_and_stops_the_camera) {
  start("{}");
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
  _controller->webView()->evaluate("location.reload()");
  ASSERT_TRUE(waitFor([&] { return count("page ready") == 2; })) << allLines();
  // The new page asked again: one screen, and the old call answered nothing.
  ASSERT_TRUE(waitFor([] { return shown("mavrel-capture-shutter") != nullptr; }));
  settle();
  EXPECT_EQ(e2e::shownNamed("mavrel-capture").size(), 1u);
  press("mavrel-capture-cancel");
  ASSERT_TRUE(waitForLine("failed no image selected")) << allLines();
  settle();
  EXPECT_EQ(count("failed "), 1u) << allLines();
  EXPECT_EQ(count("picture "), 0u);
  EXPECT_EQ(runningCameraPipelines(), 0);
}

}  // namespace
}  // namespace mavrel
