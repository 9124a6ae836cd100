// The host's own screens in the real window under Xvfb: dialogs, the in-app browser, the splash
// screen and the header bar that stands for the status bar.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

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
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/gtk/Display.h"
#include "platform/gtk/GtkApplicationHost.h"
#include "platform/gtk/GtkPlatform.h"
#include "platform/gtk/GtkScreens.h"
#include "platform/gtk/GtkWebView.h"
#include "plugins/console/MVLLogger.h"
#include "plugins/dialogs/MVLNotification.h"

namespace mavrel {
namespace {

constexpr auto kWait = std::chrono::seconds(30);

void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The visible windows that carry a style class.
std::vector<GtkWidget*> windowsWithClass(const char* name) {
  std::vector<GtkWidget*> found;
  GListModel* windows = gtk_window_get_toplevels();
  for (unsigned i = 0; i < g_list_model_get_n_items(windows); ++i) {
    auto* window = static_cast<GtkWidget*>(g_list_model_get_item(windows, i));
    if (gtk_widget_has_css_class(window, name) && gtk_widget_get_visible(window)) {
      found.push_back(window);
    }
    g_object_unref(window);
  }
  return found;
}

/// The first button under `root` whose label is `text`.
GtkWidget* buttonLabelled(GtkWidget* root, std::string_view text) {
  if (GTK_IS_BUTTON(root)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(root));
    if (label && text == label) {
      return root;
    }
  }
  for (GtkWidget* child = gtk_widget_get_first_child(root); child;
       child = gtk_widget_get_next_sibling(child)) {
    if (GtkWidget* found = buttonLabelled(child, text)) {
      return found;
    }
  }
  return nullptr;
}

class InterfaceScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _root = std::filesystem::temp_directory_path() /
            fmt::format("mavrel-e2e-ui-{}-{}", static_cast<long>(getpid()),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(_root);
    _app = _root / "app";
    writeFile(_app / "Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>org.mavrel.e2e</string>
</dict></plist>)");
    for (const std::string_view module : {"mavrel.js", "mavrel-dialogs.js"}) {
      writeFile(_app / "www" / module,
                readFile(std::filesystem::path(MAVREL_SOURCE_DIR) / "js" / module));
    }
    setLogSink([this](std::string_view line) { _lines.emplace_back(line); });
    auto& registry = MVLPluginRegistry::shared();
    registry.registerClass<MVLLogger>("MVLLogger");
    registry.registerClass<MVLNotification>("MVLNotification");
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

  /// Starts the host on a page whose `script` runs at "deviceready", with `log(text)` at hand.
  void start(std::string_view script, std::string_view features = "") {
    writeFile(_app / "config.xml", fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<widget id="org.mavrel.e2e" version="1.0.0">
  <content src="index.html" />
  <feature name="Console"><param name="ios-package" value="MVLLogger" /></feature>
  <feature name="Notification"><param name="ios-package" value="MVLNotification" /></feature>
  {}
</widget>)",
                                               features));
    writeFile(_app / "www" / "index.html", fmt::format(R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><p>screens</p>
<script src="mavrel.js"></script><script src="mavrel-dialogs.js"></script>
<script>
var log = mavrel.require('mavrel/console').log;
var notification = mavrel.require('mavrel/notification');
document.addEventListener('deviceready', function () {{
{}
}});
</script></body></html>)",
                                                       script));
    _controller = std::make_unique<MVLViewController>(Package(_app));
    _controller->viewDidLoad();
    _host->showWindow(_platform->gtkScreens().hostContent(
                          dynamic_cast<GtkWebView&>(*_controller->webView()).widget()),
                      "e2e", GtkScreens::windowTitlebar());
  }

  bool hasLine(std::string_view text) const {
    return std::any_of(_lines.begin(), _lines.end(),
                       [text](const std::string& line) { return line.find(text) != line.npos; });
  }
  std::size_t count(std::string_view text) const {
    return std::count_if(_lines.begin(), _lines.end(),
                         [text](const std::string& line) { return line.find(text) != line.npos; });
  }
  bool waitFor(const std::function<bool()>& done) { return RunLoop::main().runUntil(done, kWait); }
  bool waitForLine(std::string_view text) {
    return waitFor([&] { return hasLine(text); });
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

TEST_F(InterfaceScreensTest, a_dialog_answers_the_button_clicked_and_the_next_one_follows) {
  start(R"(
  notification.confirm('Delete?', function (button) { log('confirm ' + button); }, 'Files',
                       ['Yes', 'No']);
  notification.prompt('Name?', function (answer) { log('prompt ' + JSON.stringify(answer)); },
                      'Who', ['OK', 'Cancel'], 'Ada "A" \n L');
)");
  ASSERT_TRUE(waitFor([] { return !windowsWithClass("mavrel-dialog").empty(); })) << allLines();
  // One at a time: the prompt waits for the confirm.
  ASSERT_EQ(windowsWithClass("mavrel-dialog").size(), 1u);
  GtkWidget* no = buttonLabelled(windowsWithClass("mavrel-dialog")[0], "No");
  ASSERT_NE(no, nullptr);
  EXPECT_TRUE(buttonLabelled(windowsWithClass("mavrel-dialog")[0], "Yes"));
  gtk_widget_activate(no);
  ASSERT_TRUE(waitForLine("confirm 2")) << allLines();
  ASSERT_TRUE(waitFor([] {
    const auto open = windowsWithClass("mavrel-dialog");
    return open.size() == 1 && buttonLabelled(open[0], "Cancel");
  }));
  gtk_widget_activate(buttonLabelled(windowsWithClass("mavrel-dialog")[0], "OK"));
  ASSERT_TRUE(waitForLine("prompt {")) << allLines();
  EXPECT_TRUE(hasLine(R"(prompt {"buttonIndex":1,"input1":"Ada \"A\" \n L"})")) << allLines();
  EXPECT_TRUE(waitFor([] { return windowsWithClass("mavrel-dialog").empty(); }));
  EXPECT_EQ(count("confirm "), 1u);
}

TEST_F(InterfaceScreensTest, a_reload_closes_the_open_dialog_and_answers_nothing) {
  start(R"(
  log('page ready');
  notification.alert('Still there?', function (button) { log('alert ' + button); });
)");
  ASSERT_TRUE(waitFor([] { return !windowsWithClass("mavrel-dialog").empty(); })) << allLines();
  GtkWidget* ok = buttonLabelled(windowsWithClass("mavrel-dialog")[0], "OK");
  ASSERT_NE(ok, nullptr);
  g_object_ref(ok);
  _controller->webView()->evaluate("location.reload()");
  ASSERT_TRUE(waitFor([&] { return count("page ready") == 2; })) << allLines();
  // The new page asked for its own dialog; the old one went unanswered.
  ASSERT_TRUE(waitFor([] { return windowsWithClass("mavrel-dialog").size() == 1; }));
  EXPECT_NE(buttonLabelled(windowsWithClass("mavrel-dialog")[0], "OK"), ok);
  g_object_unref(ok);
  gtk_widget_activate(buttonLabelled(windowsWithClass("mavrel-dialog")[0], "OK"));
  ASSERT_TRUE(waitForLine("alert 1")) << allLines();
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(count("alert 1"), 1u) << allLines();
}

}  // namespace
}  // namespace mavrel

int main(int argc, char** argv) {
  mavrel::ensureDisplay(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
