#pragma once

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends/jsc/JscPlatform.h"
#include "backends/jsc/JscWebView.h"
#include "base/RunLoop.h"
#include "core/MVLCommandQueue.h"
#include "core/MVLPluginRegistry.h"
#include "core/MVLUserAgentUtil.h"
#include "core/MVLViewController.h"
#include "examples/echo/MVLEcho.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace mavrel::testing {

/// A plugin that records what reaches it, for tests.
class MVLProbe final : public MVLPlugin {
 public:
  explicit MVLProbe(WebView* webView) : MVLPlugin(webView) {
    addAction("record", [this](const MVLInvokedUrlCommand& command) {
      records.push_back(command.argumentAtIndex(0));
      sendPluginResult(
          MVLPluginResult::resultWithStatusMessageAsString(MVLCommandStatus::OK, "recorded"),
          command.callbackIdText());
    });
    addAction("slow", [this](const MVLInvokedUrlCommand& command) {
      records.push_back("slow");
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
      (void)command;
    });
    addAction("answerWith", [this](const MVLInvokedUrlCommand& command) {
      // [callbackId to answer, message]: lets a test send to any id.
      sendPluginResult(MVLPluginResult::resultWithStatusMessageAsString(
                           MVLCommandStatus::OK, command.argumentAtIndex(1, "").get<std::string>()),
                       command.argumentAtIndex(0, "").get<std::string>());
    });
    addAction("endHost", [this](const MVLInvokedUrlCommand&) {
      // Ends the host, and this plugin with it, while the action runs.
      auto end = std::move(onEndHost);
      if (end) {
        end();
      }
    });
    ++instances;
  }
  std::string_view className() const override { return "MVLProbe"; }
  void pluginInitialize() override {
    linkedAtInitialize = viewController() != nullptr && commandDelegate() != nullptr;
  }
  void onReset() override { ++resets; }
  bool shouldOverrideLoadWithRequest(const URLRequest& request, NavigationType) override {
    return request.url.host() == "probe.override";
  }

  std::vector<Json> records;
  std::function<void()> onEndHost;
  int resets = 0;
  bool linkedAtInitialize = false;
  static inline int instances = 0;
};

/// An application package in a temporary folder, a jsc platform and a host controller.
class HostFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kDefaultConfig = R"(<widget>
    <feature name="Echo"><param name="ios-package" value="MVLEcho"/></feature>
    <feature name="Probe"><param name="ios-package" value="MVLProbe"/></feature>
    <feature name="Ghost"><param name="ios-package" value="MVLNoSuchClass"/></feature>
    <access origin="https://allowed.example"/>
  </widget>)";

  void SetUp() override {
    MVLUserAgentUtil::reset();
    auto platform = std::make_unique<JscPlatform>(AppDirectories::under(dir.path() / "home"));
    jsc = platform.get();
    jsc->onOpenExternally = [this](const Url& url) {
      openedExternally.push_back(url.absoluteString());
      return url.scheme() == "mailto";
    };
    installPlatform(std::move(platform));
    MVLPluginRegistry::shared().registerClass<MVLEcho>("MVLEcho");
    MVLPluginRegistry::shared().registerClass<MVLProbe>("MVLProbe");
    writeConfig(kDefaultConfig);
    writePlist("<dict/>");
  }

  void TearDown() override {
    controller.reset();
    RunLoop::main().runUntilIdle();
    installPlatform(nullptr);
    MVLUserAgentUtil::reset();
  }

  std::filesystem::path appDir() const { return dir.path() / "app"; }
  void writeConfig(std::string_view xml) const { dir.write("app/config.xml", xml); }
  void writePlist(std::string_view dictionary) const {
    dir.write("app/Info.plist", std::string("<?xml version=\"1.0\"?><plist version=\"1.0\">") +
                                    std::string(dictionary) + "</plist>");
  }
  /// Writes a page of www/ that loads the bridge library before `body`'s scripts.
  void writePage(std::string_view name, std::string_view script) const {
    dir.write(std::filesystem::path("app/www") / name,
              std::string("<html><head><script src=\"mavrel.js\"></script></head><body>"
                          "<script>\nvar results = [];\n") +
                  std::string(script) + "\n</script></body></html>");
  }
  void writeFile(std::string_view relative, std::string_view content) const {
    dir.write(std::filesystem::path("app") / relative, content);
  }

  /// Creates the controller and loads its view; the page loads on later turns of the loop.
  MVLViewController& start() {
    copyBridgeLibrary();
    controller = std::make_unique<MVLViewController>(Package(appDir()));
    controller->viewDidLoad();
    return *controller;
  }

  /// Starts the host and waits for the page's "deviceready".
  MVLViewController& startAndWaitForDeviceReady() {
    start();
    EXPECT_TRUE(runUntil([this] { return eval("String(window.__ready === true)") == "true"; }));
    return *controller;
  }

  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return RunLoop::main().runUntil(done, timeout);
  }
  void runUntilIdle() { RunLoop::main().runUntilIdle(); }

  std::string eval(std::string_view script) {
    std::string answer;
    if (controller && controller->webView()) {
      controller->webView()->evaluate(script,
                                      [&answer](std::string text) { answer = std::move(text); });
    }
    return answer;
  }
  /// The page's `results` list; empty while no page is there.
  Json results() {
    const auto text = eval("typeof results === 'undefined' ? '[]' : JSON.stringify(results)");
    return text.empty() ? Json::array() : Json::parse(text);
  }
  /// Waits until the page's `results` holds at least `count` entries.
  Json waitForResults(std::size_t count) {
    runUntil([&] { return results().size() >= count; });
    return results();
  }

  JscWebView& webView() { return static_cast<JscWebView&>(*controller->webView()); }
  MVLProbe* probe() { return static_cast<MVLProbe*>(controller->getCommandInstance("Probe")); }

  TempDir dir;
  LogCapture log;
  JscPlatform* jsc = nullptr;
  std::unique_ptr<MVLViewController> controller;
  std::vector<std::string> openedExternally;

 private:
  void copyBridgeLibrary() const {
    std::ifstream in(std::filesystem::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel.js");
    std::stringstream library;
    library << in.rdbuf();
    // Pages of these tests mark "deviceready" in a global the fixture can poll.
    dir.write("app/www/mavrel.js", library.str() +
                                       "\ndocument.addEventListener('deviceready', function () { "
                                       "window.__ready = true; });\n");
  }
};

}  // namespace mavrel::testing
