// An app in a temporary folder, shown in the real window under Xvfb, for the screen tests; the
// host's and the page's log lines are kept for the test to read.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backends/gtk/GtkApplicationHost.h"
#include "backends/gtk/GtkPlatform.h"
#include "backends/gtk/GtkScreens.h"
#include "backends/gtk/GtkWebView.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "core/MVLURLProtocol.h"
#include "core/MVLUserAgentUtil.h"
#include "core/MVLViewController.h"
#include "scripted/Devices.h"
#include "tests/e2e/ShownWidgets.h"

namespace mavrel::e2e {

class WindowedAppTest : public ::testing::Test {
 protected:
  /// Makes the app's folder with the page modules of js/ it loads, and a platform and host for it.
  void openApp(std::string_view kind, std::initializer_list<std::string_view> modules) {
    _root = std::filesystem::temp_directory_path() /
            fmt::format("mavrel-e2e-{}-{}-{}", kind, static_cast<long>(getpid()),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(_root);
    _app = _root / "app";
    writeText(_app / "Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>org.mavrel.e2e</string>
</dict></plist>)");
    for (const std::string_view module : modules) {
      writeText(_app / "www" / module,
                readText(std::filesystem::path(MAVREL_PAGE_LIBRARY_DIR) / module));
    }
    setLogSink([this](std::string_view line) { _lines.emplace_back(line); });
    auto platform = std::make_unique<GtkPlatform>(AppDirectories::under(_root / "data"),
                                                  GtkPlatform::Options{});
    _platform = platform.get();
    installPlatform(std::move(platform));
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

  void useDevices(std::string_view json) {
    currentPlatform().devices().use(DevicesFile::parse(json, _root / "devices.json"));
  }

  /// Writes the app's config.xml with `features` (its <feature> elements) and its page, and
  /// shows it in the window.
  void showPage(std::string_view features, std::string_view page) {
    writeText(_app / "config.xml", fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<widget id="org.mavrel.e2e" version="1.0.0">
  <content src="index.html" />
{}
</widget>)",
                                               features));
    writeText(_app / "www" / "index.html", page);
    _controller = std::make_unique<MVLViewController>(Package(_app));
    _controller->viewDidLoad();
    _host->showWindow(_platform->gtkScreens().hostContent(
                          dynamic_cast<GtkWebView&>(*_controller->webView()).widget()),
                      "e2e", GtkScreens::windowTitlebar());
  }

  bool hasLine(std::string_view text) const { return count(text) > 0; }
  std::size_t count(std::string_view text) const {
    return std::count_if(_lines.begin(), _lines.end(),
                         [text](const std::string& line) { return line.find(text) != line.npos; });
  }
  bool waitFor(const std::function<bool()>& done) {
    // Labels change without any event of the loop: look every few milliseconds.
    const auto tick = RunLoop::main().startTimer(
        std::chrono::milliseconds(20), [] {}, true);
    return RunLoop::main().runUntil(done, std::chrono::seconds(30));
  }
  bool waitForLine(std::string_view text) {
    return waitFor([&] { return hasLine(text); });
  }
  /// Lets late answers arrive, so that the test can see there are none.
  void settle() {
    RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
  }
  std::string allLines() const {
    std::string all;
    for (const auto& line : _lines) {
      all += line + "\n";
    }
    return all;
  }

  std::filesystem::path _root;
  std::filesystem::path _app;
  std::vector<std::string> _lines;
  GtkPlatform* _platform = nullptr;
  std::unique_ptr<GtkApplicationHost> _host;
  std::unique_ptr<MVLViewController> _controller;
};

}  // namespace mavrel::e2e
