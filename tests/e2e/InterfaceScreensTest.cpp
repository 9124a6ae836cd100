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

#include "backends/gtk/Display.h"
#include "backends/gtk/GtkApplicationHost.h"
#include "backends/gtk/GtkPlatform.h"
#include "backends/gtk/GtkScreens.h"
#include "backends/gtk/GtkWebView.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "core/MVLPluginRegistry.h"
#include "core/MVLURLProtocol.h"
#include "core/MVLUserAgentUtil.h"
#include "core/MVLViewController.h"
#include "plugins/barcodescanner/MVLBarcodeScanner.h"
#include "plugins/console/MVLLogger.h"
#include "plugins/dialogs/MVLNotification.h"
#include "plugins/inappbrowser/MVLInAppBrowser.h"
#include "plugins/splashscreen/MVLSplashScreen.h"
#include "plugins/statusbar/MVLStatusBar.h"
#include "scripted/Devices.h"

namespace mavrel {
namespace {

// A ceiling for one wait rather than a delay. Where a test needs a plain pause, it passes a short
// duration and a condition that stays false.
constexpr auto kWait = std::chrono::seconds(30);

// Creates the missing parent directories first, because an output stream does not. A file already
// there is replaced, and binary mode keeps the bytes as given.
void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A real HTTP server on the loopback interface answering one page.
class LoopbackServer {
 public:
  // The handler gets `this` as its data, so the object must stay at one address for as long as the
  // server listens.
  explicit LoopbackServer(std::string page)
      : _page(std::move(page)), _server(soup_server_new(nullptr, nullptr)) {
    // A null path makes this the default handler for every request, which is why the path is
    // checked inside. The unary plus turns the captureless lambda into the plain function pointer
    // that libsoup stores.
    soup_server_add_handler(
        _server.get(), nullptr,
        +[](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer self) {
          const auto& page = static_cast<LoopbackServer*>(self)->_page;
          if (std::string_view(path) != "/page.html") {
            soup_server_message_set_status(message, 404, nullptr);
            return;
          }
          soup_server_message_set_status(message, 200, nullptr);
          // SOUP_MEMORY_COPY gives the response its own copy of the bytes, so sending it does not
          // depend on `_page`.
          soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, page.data(),
                                           page.size());
        },
        this, nullptr);
    soup_server_listen_local(_server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr);
    GSList* uris = soup_server_get_uris(_server.get());
    _port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    // The caller owns both the list and the URIs in it, so both are freed once the port is taken.
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~LoopbackServer() { soup_server_disconnect(_server.get()); }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/page.html", _port); }

 private:
  std::string _page;
  // Declared after `_page`, so it is destroyed first and the page text outlives the server that
  // answers with it.
  GObjectPtr<SoupServer> _server;
  int _port = 0;
};

// Walks the tree depth first and appends a parent before its children. Widgets that are not mapped
// are left out, so a hidden dialog or browser does not count as shown.
void collectWithClass(GtkWidget* root, const char* name, std::vector<GtkWidget*>& found) {
  if (gtk_widget_has_css_class(root, name) && gtk_widget_get_mapped(root)) {
    found.push_back(root);
  }
  for (GtkWidget* child = gtk_widget_get_first_child(root); child;
       child = gtk_widget_get_next_sibling(child)) {
    collectWithClass(child, name, found);
  }
}

/// The shown widgets of every window that carry a style class.
std::vector<GtkWidget*> shownWithClass(const char* name) {
  std::vector<GtkWidget*> found;
  // The list of toplevels belongs to GTK and is not released here, but each item fetched from it
  // comes with a reference of its own, dropped after the walk. The pointers returned are therefore
  // borrowed: use them before the loop runs again, or take a reference.
  GListModel* windows = gtk_window_get_toplevels();
  for (unsigned i = 0; i < g_list_model_get_n_items(windows); ++i) {
    auto* window = static_cast<GtkWidget*>(g_list_model_get_item(windows, i));
    collectWithClass(window, name, found);
    g_object_unref(window);
  }
  return found;
}

/// The first button under `root` whose label is `text`.
GtkWidget* buttonLabelled(GtkWidget* root, std::string_view text) {
  if (GTK_IS_BUTTON(root)) {
    // The label is null for a button built around another child widget. Such a button is not a
    // match, but its children are still searched. The comparison is exact, including case.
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

/// The shown widget of a name in any window, or null.
GtkWidget* shownNamed(std::string_view name) {
  // A std::function, so that the lambda can call itself by name. GTK reports the type name for a
  // widget without a name of its own, so the comparison never meets null.
  const std::function<GtkWidget*(GtkWidget*)> find = [&](GtkWidget* root) -> GtkWidget* {
    if (gtk_widget_get_mapped(root) && name == gtk_widget_get_name(root)) {
      return root;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(root); child;
         child = gtk_widget_get_next_sibling(child)) {
      if (GtkWidget* found = find(child)) {
        return found;
      }
    }
    return nullptr;
  };
  GListModel* windows = gtk_window_get_toplevels();
  for (unsigned i = 0; i < g_list_model_get_n_items(windows); ++i) {
    auto* window = static_cast<GtkWidget*>(g_list_model_get_item(windows, i));
    GtkWidget* found = find(window);
    // The reference is dropped before the result is returned, so the widget found is borrowed and
    // lives only as long as its window keeps it.
    g_object_unref(window);
    if (found) {
      return found;
    }
  }
  return nullptr;
}

/// A PNG of one colour.
void writePicture(const std::filesystem::path& file, std::uint32_t rgb) {
  constexpr int kSide = 32;
  std::vector<std::uint8_t> pixels;
  // Three bytes a pixel in the order R8G8B8 expects, each cast keeping the low eight bits. For
  // 0xff0000 that is ff, 00, 00; a row takes 32 * 3 = 96 bytes and the picture 3072.
  for (int i = 0; i < kSide * kSide; ++i) {
    pixels.insert(pixels.end(),
                  {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                   static_cast<std::uint8_t>(rgb)});
  }
  // g_bytes_new copies the data, so the texture does not depend on the vector.
  g_autoptr(GBytes) bytes = g_bytes_new(pixels.data(), pixels.size());
  const GObjectPtr<GdkTexture> texture(
      gdk_memory_texture_new(kSide, kSide, GDK_MEMORY_R8G8B8, bytes, kSide * 3));
  gdk_texture_save_to_png(texture.get(), file.c_str());
}

/// The colour (0xRRGGBB) the widget shows at a point, as its window draws it.
std::uint32_t colourAt(GtkWidget* widget, int x, int y) {
  // Draws the widget off screen: a paintable records it into a snapshot, the snapshot becomes a
  // render node, and the window's own renderer turns that into a texture whose pixels can be read.
  // The widget must be in a realized window, and the point must lie inside what is drawn.
  const int width = gtk_widget_get_width(widget);
  const int height = gtk_widget_get_height(widget);
  const GObjectPtr<GdkPaintable> paintable(gtk_widget_paintable_new(widget));
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable.get(), snapshot, width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  // No node means the widget drew nothing. The value returned cannot be mistaken for a colour,
  // since a colour read below fits in 24 bits; the scanner test waits until it stops getting this
  // value.
  if (!node) {
    return 0xffffffff;
  }
  GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
  // With a null viewport the texture covers the node's own bounds, so a point is counted from the
  // corner of what was drawn. That is the widget's corner when it paints up to its edges.
  const GObjectPtr<GdkTexture> texture(gsk_renderer_render_texture(renderer, node, nullptr));
  gsk_render_node_unref(node);
  const int textureWidth = gdk_texture_get_width(texture.get());
  // Four bytes a pixel with no padding between rows, matching the stride given to the download.
  std::vector<std::uint8_t> data(static_cast<std::size_t>(textureWidth) *
                                 gdk_texture_get_height(texture.get()) * 4);
  gdk_texture_download(texture.get(), data.data(), static_cast<std::size_t>(textureWidth) * 4);
  // Cairo's ARGB32 in memory: blue, green, red, alpha.
  const std::uint8_t* pixel = &data[(static_cast<std::size_t>(y) * textureWidth + x) * 4];
  // The alpha byte is dropped. Bytes ff 00 00 ff in memory give 0x0000ff, pure blue.
  return (std::uint32_t{pixel[2]} << 16) | (std::uint32_t{pixel[1]} << 8) | pixel[0];
}

// Leaves room for slight shifts in rendering: 0xff0000 passes, while white and colourAt's "nothing
// drawn" value both fail on green.
bool isReddish(std::uint32_t rgb) {
  return ((rgb >> 16) & 0xff) > 200 && ((rgb >> 8) & 0xff) < 60 && (rgb & 0xff) < 60;
}

// Sets up an application directory, the platform and the host for each test; start() then writes
// the page and opens it in a window. The page reports back through log(), whose lines the log sink
// gathers in `_lines`, and the tests run the main loop until the line or widget they expect is
// there.
class InterfaceScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files. Whatever an earlier run left under the same name is removed first.
    _root = std::filesystem::temp_directory_path() /
            fmt::format("mavrel-e2e-ui-{}-{}", static_cast<long>(getpid()),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(_root);
    _app = _root / "app";
    writeFile(_app / "Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>org.mavrel.e2e</string>
</dict></plist>)");
    for (const std::string_view module :
         {"mavrel.js", "mavrel-dialogs.js", "mavrel-inappbrowser.js", "mavrel-screens.js",
          "mavrel-barcodescanner.js"}) {
      writeFile(_app / "www" / module,
                readFile(std::filesystem::path(MAVREL_PAGE_LIBRARY_DIR) / module));
    }
    // The sink captures `this`, so TearDown must replace it before the fixture is gone. Each line
    // is copied, as the view is only lent for the call.
    setLogSink([this](std::string_view line) { _lines.emplace_back(line); });
    auto& registry = MVLPluginRegistry::shared();
    // These names must equal the "ios-package" values in the config.xml that start() and the tests
    // write.
    registry.registerClass<MVLLogger>("MVLLogger");
    registry.registerClass<MVLNotification>("MVLNotification");
    registry.registerClass<MVLInAppBrowser>("MVLInAppBrowser");
    registry.registerClass<MVLSplashScreen>("MVLSplashScreen");
    registry.registerClass<MVLStatusBar>("MVLStatusBar");
    registry.registerClass<MVLBarcodeScanner>("MVLBarcodeScanner");
    auto platform = std::make_unique<GtkPlatform>(AppDirectories::under(_root / "data"),
                                                  GtkPlatform::Options{});
    // Taken before the move, since the unique_ptr is empty afterwards. The pointer is good until
    // TearDown installs a null platform.
    _platform = platform.get();
    installPlatform(std::move(platform));
    _host = std::make_unique<GtkApplicationHost>("");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test starts a page on a
    // host that did not register.
    ASSERT_TRUE(_host->registerOrForward(std::nullopt));
  }

  void TearDown() override {
    // The order matters: the controller goes before the host that shows its view, and the loop
    // then runs what they left queued while the platform is still installed. Only after that are
    // the shared registrations reset and the platform removed.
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
    // `features` lands inside the widget element after the fixed features, so it may carry
    // preferences as well as feature elements. Both files must be on disk before the controller is
    // created.
    writeFile(_app / "config.xml", fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<widget id="org.mavrel.e2e" version="1.0.0">
  <content src="index.html" />
  <feature name="Console"><param name="ios-package" value="MVLLogger" /></feature>
  <feature name="Notification"><param name="ios-package" value="MVLNotification" /></feature>
  <feature name="InAppBrowser"><param name="ios-package" value="MVLInAppBrowser" /></feature>
  {}
</widget>)",
                                               features));
    // Doubled braces in this template come out as single ones. `script` is an argument and is
    // copied as it is, so a caller's plain string needs no doubling.
    writeFile(_app / "www" / "index.html", fmt::format(R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><p>screens</p>
<script src="mavrel.js"></script><script src="mavrel-dialogs.js"></script>
<script src="mavrel-inappbrowser.js"></script><script src="mavrel-screens.js"></script>
<script src="mavrel-barcodescanner.js"></script>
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
    // The cast is to a reference, so a web view of another kind throws std::bad_cast instead of
    // passing on a null widget.
    _host->showWindow(_platform->gtkScreens().hostContent(
                          dynamic_cast<GtkWebView&>(*_controller->webView()).widget()),
                      "e2e", GtkScreens::windowTitlebar());
  }

  // Matches any part of a line, so a short prefix catches several messages: "scan " is found in
  // both "scan {" and "scan failed ".
  bool hasLine(std::string_view text) const {
    return std::any_of(_lines.begin(), _lines.end(),
                       [text](const std::string& line) { return line.find(text) != line.npos; });
  }
  // Counts lines rather than occurrences: a line holding the text twice counts once.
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
  // Nothing is removed during a test, so counts add up across page loads: after one reload "page
  // ready" stands at 2.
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
  ASSERT_TRUE(waitFor([] { return !shownWithClass("mavrel-dialog").empty(); })) << allLines();
  // One at a time: the prompt waits for the confirm.
  ASSERT_EQ(shownWithClass("mavrel-dialog").size(), 1u);
  // "No" is the second label and buttons are numbered from 1, hence the answer "confirm 2" below.
  GtkWidget* no = buttonLabelled(shownWithClass("mavrel-dialog")[0], "No");
  ASSERT_NE(no, nullptr);
  EXPECT_TRUE(buttonLabelled(shownWithClass("mavrel-dialog")[0], "Yes"));
  gtk_widget_activate(no);
  ASSERT_TRUE(waitForLine("confirm 2")) << allLines();
  // One open dialog is not enough to go on, because the confirm may still be there. "Cancel"
  // exists only on the prompt, so it tells the two apart.
  ASSERT_TRUE(waitFor([] {
    const auto open = shownWithClass("mavrel-dialog");
    return open.size() == 1 && buttonLabelled(open[0], "Cancel");
  }));
  gtk_widget_activate(buttonLabelled(shownWithClass("mavrel-dialog")[0], "OK"));
  ASSERT_TRUE(waitForLine("prompt {")) << allLines();
  // The raw string hands the page a backslash and an n, which JavaScript reads as a line break and
  // JSON.stringify escapes again. Quotes and the break must therefore survive the trip through the
  // dialog's entry.
  EXPECT_TRUE(hasLine(R"(prompt {"buttonIndex":1,"input1":"Ada \"A\" \n L"})")) << allLines();
  EXPECT_TRUE(waitFor([] { return shownWithClass("mavrel-dialog").empty(); }));
  EXPECT_EQ(count("confirm "), 1u);
}

TEST_F(InterfaceScreensTest, a_reload_closes_the_open_dialog_and_answers_nothing) {
  start(R"(
  log('page ready');
  notification.alert('Still there?', function (button) { log('alert ' + button); });
)");
  ASSERT_TRUE(waitFor([] { return !shownWithClass("mavrel-dialog").empty(); })) << allLines();
  GtkWidget* ok = buttonLabelled(shownWithClass("mavrel-dialog")[0], "OK");
  ASSERT_NE(ok, nullptr);
  // Holding a reference keeps the old button's address from being reused, so the pointer
  // comparison below really tells the old button from a new one.
  g_object_ref(ok);
  _controller->webView()->evaluate("location.reload()");
  ASSERT_TRUE(waitFor([&] { return count("page ready") == 2; })) << allLines();
  // The new page asked for its own dialog; the old one went unanswered.
  ASSERT_TRUE(waitFor([] { return shownWithClass("mavrel-dialog").size() == 1; }));
  EXPECT_NE(buttonLabelled(shownWithClass("mavrel-dialog")[0], "OK"), ok);
  g_object_unref(ok);
  gtk_widget_activate(buttonLabelled(shownWithClass("mavrel-dialog")[0], "OK"));
  ASSERT_TRUE(waitForLine("alert 1")) << allLines();
  // Leaves time for a late answer from the first dialog, which would raise the count to 2.
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(count("alert 1"), 1u) << allLines();
}

TEST_F(InterfaceScreensTest, the_browser_loads_a_page_answers_script_and_its_done_button_exits) {
  const LoopbackServer server(
      "<html><head><title>Loopback page</title></head><body><p>far away</p></body></html>");
  // This script goes through fmt::format itself to receive the address, so its braces are doubled
  // here, unlike in the other tests.
  start(fmt::format(R"(
  var ref = mavrel.require('mavrel/inappbrowser').open('{}', '_blank',
                                                      'toolbarposition=top,closebuttoncaption=Close');
  ['loadstart', 'loadstop', 'loaderror', 'exit'].forEach(function (type) {{
    ref.addEventListener(type, function (event) {{ log(type + ' ' + (event.url || '')); }});
  }});
  ref.addEventListener('loadstop', function () {{
    ref.executeScript({{code: 'document.title'}}, function (values) {{
      log('title ' + JSON.stringify(values));
    }});
  }});
)",
                    server.url()));
  // The title is asked for only in a loadstop listener registered after the logging one, so once
  // this line is there the loadstart and loadstop lines can be checked without waiting.
  ASSERT_TRUE(waitForLine("title [\"Loopback page\"]")) << allLines();
  EXPECT_TRUE(hasLine("loadstart " + server.url())) << allLines();
  EXPECT_TRUE(hasLine("loadstop " + server.url())) << allLines();
  const auto browsers = shownWithClass("mavrel-browser");
  ASSERT_EQ(browsers.size(), 1u);
  GtkWidget* close = buttonLabelled(browsers[0], "Close");
  ASSERT_NE(close, nullptr);
  gtk_widget_activate(close);
  // The space is part of the logged text: an event without a url is written as its type, a space
  // and nothing more.
  ASSERT_TRUE(waitForLine("exit ")) << allLines();
  EXPECT_TRUE(waitFor([] { return shownWithClass("mavrel-browser").empty(); }));
  EXPECT_EQ(count("loadstop "), 1u);
}

TEST_F(InterfaceScreensTest,
       the_splash_covers_the_page_until_hidden_and_the_header_bar_is_the_status_bar) {
  // The picture must exist before start(), as the splash is loaded with the page.
  // AutoHideSplashScreen is off so that it stays up until the script hides it.
  writePicture(_app / "Default.png", 0xff0000);
  start(R"(
  var bar = mavrel.require('mavrel/statusbar');
  bar.addEventListener('visibility', function (visible) { log('status bar visible ' + visible); });
  bar.addEventListener('tap', function () { log('status bar tapped'); });
  log('page ready');
)",
        R"(<feature name="SplashScreen"><param name="ios-package" value="MVLSplashScreen" />
             <param name="onload" value="true" /></feature>
           <feature name="StatusBar"><param name="ios-package" value="MVLStatusBar" />
             <param name="onload" value="true" /></feature>
           <preference name="AutoHideSplashScreen" value="false" />
           <preference name="StatusBarOverlaysWebView" value="false" />
           <preference name="StatusBarBackgroundColor" value="#0000ff" />)");
  GtkScreens& screens = _platform->gtkScreens();
  ASSERT_TRUE(waitForLine("status bar visible true")) << allLines();
  GtkWidget* splash = screens.splashWidget();
  ASSERT_NE(splash, nullptr);
  GtkWidget* header = screens.statusBarWidget();
  ASSERT_NE(header, nullptr);
  // A few frames for the window to draw what it holds.
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
  const int width = gtk_widget_get_width(splash);
  const int height = gtk_widget_get_height(splash);
  // Without a size there is no middle pixel to read, so the test stops here if layout has not
  // happened.
  ASSERT_GT(width, 0);
  EXPECT_TRUE(isReddish(colourAt(splash, width / 2, height / 2)));
  EXPECT_TRUE(gtk_widget_get_visible(header));
  // Read halfway across and four pixels above the bottom edge. The configured #0000ff must give a
  // blue byte of ff; the red byte is checked too because white also has full blue.
  const std::uint32_t strip =
      colourAt(header, gtk_widget_get_width(header) / 2, gtk_widget_get_height(header) - 4);
  EXPECT_EQ(strip & 0xff, 0xffu) << fmt::format("{:06x}", strip);
  EXPECT_LT((strip >> 16) & 0xff, 0x20u) << fmt::format("{:06x}", strip);
  // Not overlaying: the header bar is above the page, not over it.
  graphene_rect_t headerBounds;
  graphene_rect_t splashBounds;
  // Both bounds are computed against the same ancestor, so their y values can be compared. One
  // pixel of slack is allowed: under a header 40 high at y 0, the splash may start at 39 or lower.
  GtkWidget* content = gtk_widget_get_parent(gtk_widget_get_parent(header));
  ASSERT_TRUE(gtk_widget_compute_bounds(header, content, &headerBounds));
  ASSERT_TRUE(gtk_widget_compute_bounds(splash, content, &splashBounds));
  EXPECT_GE(splashBounds.origin.y, headerBounds.origin.y + headerBounds.size.height - 1);

  _controller->webView()->evaluate(
      "mavrel.require('mavrel/splashscreen').hide(); mavrel.require('mavrel/statusbar').hide();");
  ASSERT_TRUE(waitForLine("status bar visible false")) << allLines();
  ASSERT_TRUE(waitFor([&] { return screens.splashWidget() == nullptr; }));
  EXPECT_FALSE(gtk_widget_get_visible(header));
  _controller->webView()->evaluate(
      "mavrel.require('mavrel/statusbar').overlaysWebView(true); "
      "mavrel.require('mavrel/statusbar').show();");
  // The first "visible true" came at startup, so show() is proved only by the second.
  ASSERT_TRUE(waitFor([&] { return count("status bar visible true") == 2; })) << allLines();
  EXPECT_TRUE(gtk_widget_get_visible(header));
  EXPECT_TRUE(GTK_IS_OVERLAY(gtk_widget_get_parent(header)));
  // A click on the header bar is the status tap.
  const GObjectPtr<GListModel> controllers(gtk_widget_observe_controllers(header));
  for (unsigned i = 0; i < g_list_model_get_n_items(controllers.get()); ++i) {
    const GObjectPtr<GObject> controller(
        static_cast<GObject*>(g_list_model_get_item(controllers.get(), i)));
    // Emits the gesture's own signal, with no pointer involved: one press at (10, 10). The
    // coordinates must be written as doubles, because variadic arguments are not converted to the
    // type the signal expects.
    if (GTK_IS_GESTURE_CLICK(controller.get())) {
      g_signal_emit_by_name(controller.get(), "released", 1, 10.0, 10.0);
    }
  }
  EXPECT_TRUE(waitForLine("status bar tapped")) << allLines();
}

TEST_F(InterfaceScreensTest, a_splash_shown_while_one_fades_replaces_it) {
  writePicture(_app / "Default.png", 0xff0000);
  start(R"(
  window.splash = mavrel.require('mavrel/splashscreen');
  log('page ready');
)",
        R"(<feature name="SplashScreen"><param name="ios-package" value="MVLSplashScreen" />
             <param name="onload" value="true" /></feature>
           <preference name="AutoHideSplashScreen" value="false" />
           <preference name="FadeSplashScreen" value="true" />
           <preference name="FadeSplashScreenDuration" value="10" />)");
  GtkScreens& screens = _platform->gtkScreens();
  ASSERT_TRUE(waitForLine("page ready")) << allLines();
  GtkWidget* first = screens.splashWidget();
  ASSERT_NE(first, nullptr);
  _controller->webView()->evaluate("splash.hide(); log('hidden');");
  ASSERT_TRUE(waitForLine("hidden")) << allLines();
  // As soon as hide() is called the screens no longer report a splash, yet the fading widget is
  // still mapped in the window. The long fade keeps it there until show() is called.
  EXPECT_EQ(screens.splashWidget(), nullptr);
  EXPECT_EQ(shownWithClass("mavrel-splash").size(), 1u);
  _controller->webView()->evaluate("splash.show(); log('shown again');");
  ASSERT_TRUE(waitForLine("shown again")) << allLines();
  // The fading one is gone rather than lying under the new one for the rest of its fade.
  GtkWidget* second = screens.splashWidget();
  ASSERT_NE(second, nullptr);
  // Compares the widgets themselves, not just their number: a lone leftover from the first splash
  // would also give a size of 1.
  EXPECT_EQ(shownWithClass("mavrel-splash"), std::vector<GtkWidget*>{second});
}

// The scanner screen over the page, on cameras that are GStreamer pipelines.
class ScannerScreenTest : public InterfaceScreensTest {
 protected:
  static constexpr std::string_view kFeature =
      R"(<feature name="BarcodeScanner"><param name="ios-package" value="MVLBarcodeScanner" /></feature>)";
  // The scan starts by itself except when the address ends in "?again", which lets the reload test
  // come back to the same page without opening a second scanner.
  static constexpr std::string_view kScan = R"(
  window.scan = function () {
    mavrel.require('mavrel/barcodescanner').scan(function (result) {
      log('scan ' + JSON.stringify(result));
    }, function (message) { log('scan failed ' + message); });
  };
  if (location.search !== '?again') { scan(); }
  log('page ready');
)";

  /// A devices file with the camera; without `answers` the person at the window answers.
  void useCamera(std::string_view pipeline, std::string_view answers = {}) const {
    // Call this before start(), since the page scans as soon as it is ready. The pipeline is
    // dumped as JSON to be quoted and escaped, while `answers` must already be JSON and is added
    // after a comma. A pipeline `a ! b` without answers gives {"camera": {"pipeline": "a ! b"}}.
    currentPlatform().devices().use(DevicesFile::parse(
        fmt::format(R"({{"camera": {{"pipeline": {}}}{}}})",
                    nlohmann::json(std::string(pipeline)).dump(),
                    answers.empty() ? "" : fmt::format(R"(, "answers": {})", answers)),
        _root / "devices.json"));
  }
  /// A still of a QR code made by zxing-cpp's writer.
  static std::string qrPipeline() {
    // imagefreeze repeats the one decoded picture as an endless video stream, so the scanner gets
    // frames as it would from a camera.
    return fmt::format(
        "filesrc location={} ! pngdec ! imagefreeze",
        (std::filesystem::path(MAVREL_SOURCE_DIR) / "examples/demo/pictures/qr.png").string());
  }
  // A moving ball holds no code, so the scanner stays open until something cancels or closes it.
  static constexpr std::string_view kNoCode = "videotestsrc pattern=ball is-live=true";

  /// Waits for the screen with the camera's picture in its preview.
  bool waitForPreview() {
    return waitFor([] {
      // The preview widget can be shown before it has a picture, so both are required.
      GtkWidget* preview = shownNamed("mavrel-scanner-preview");
      return preview && gtk_picture_get_paintable(GTK_PICTURE(preview));
    });
  }
  // Returns nothing because ASSERT macros need a void function. A failure ends only this helper,
  // and the test that called it goes on.
  void click(std::string_view name) {
    GtkWidget* button = shownNamed(name);
    ASSERT_NE(button, nullptr) << name;
    gtk_widget_activate(button);
  }
  /// A few more turns of the loop, for answers that must not come.
  static void linger() {
    RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
  }
};

TEST_F(ScannerScreenTest, a_code_the_camera_sees_is_read_and_the_screen_goes) {
  useCamera(qrPipeline());
  start(kScan, kFeature);
  ASSERT_TRUE(waitForLine("scan {")) << allLines();
  EXPECT_TRUE(
      hasLine(R"(scan {"text":"https://mavrel.org/scanned","format":"QR_CODE","cancelled":0})"))
      << allLines();
  EXPECT_TRUE(waitFor([] { return !shownNamed("mavrel-scanner"); }));
  linger();
  // "scan " also matches "scan failed ", so this rules out a late failure as well as a second
  // result.
  EXPECT_EQ(count("scan "), 1u) << allLines();
}

TEST_F(ScannerScreenTest, the_screen_shows_the_preview_and_cancel_answers_once) {
  useCamera(kNoCode);
  start(kScan, kFeature);
  ASSERT_TRUE(waitForPreview()) << allLines();
  // The reticle's square over the preview, once drawn: its top edge, halfway across.
  GtkWidget* screen = shownNamed("mavrel-scanner");
  const int width = gtk_widget_get_width(screen);
  const int height = gtk_widget_get_height(screen);
  const int side = std::min(width, height);
  std::uint32_t edge = 0xffffffff;
  EXPECT_TRUE(waitFor([&] {
    // The reticle lies in a centred square as wide as the shorter side, its top edge 60/500 of the
    // way down. For 400 by 600 the side is 400, so y = 100 + 48 = 148 and x = 200. The wait covers
    // the time before anything is drawn.
    edge = colourAt(screen, width / 2, (height - side) / 2 + side * 60 / 500);
    return edge != 0xffffffff;
  }));
  const int red = (edge >> 16) & 0xff;
  const int green = (edge >> 8) & 0xff;
  const int blue = edge & 0xff;
  // Compares green with the other channels instead of with a fixed colour, so the picture showing
  // through the line does not upset the check.
  EXPECT_GT(green, red + 40) << std::hex << edge;
  EXPECT_GT(green, blue + 40) << std::hex << edge;
  EXPECT_TRUE(shownNamed("mavrel-scanner-flip"));
  // A camera switch goes on scanning with the other camera and answers nothing.
  click("mavrel-scanner-flip");
  linger();
  ASSERT_TRUE(waitForPreview()) << allLines();
  EXPECT_FALSE(hasLine("scan ")) << allLines();
  click("mavrel-scanner-cancel");
  ASSERT_TRUE(waitForLine("scan {")) << allLines();
  EXPECT_TRUE(hasLine(R"(scan {"text":"","format":"","cancelled":1})")) << allLines();
  EXPECT_TRUE(waitFor([] { return !shownNamed("mavrel-scanner"); }));
  linger();
  EXPECT_EQ(count("scan "), 1u) << allLines();
}

TEST_F(ScannerScreenTest, the_devices_files_answer_presses_cancel_on_the_shown_screen) {
  // The answer in the devices file takes the place of a click, so this test touches no widget and
  // needs only the logged lines.
  useCamera(kNoCode, R"([{"screen": "scanner", "cancel": true}])");
  start(kScan, kFeature);
  ASSERT_TRUE(waitForLine("scan {")) << allLines();
  EXPECT_TRUE(hasLine("[device] scanner shown")) << allLines();
  EXPECT_TRUE(hasLine(R"(scan {"text":"","format":"","cancelled":1})")) << allLines();
}

TEST_F(ScannerScreenTest, a_reload_closes_the_screen_and_answers_nothing) {
  useCamera(kNoCode);
  start(kScan, kFeature);
  ASSERT_TRUE(waitForPreview()) << allLines();
  // The query keeps the new page from scanning. With a plain reload a fresh scanner would open,
  // and the wait for the screen to go would say nothing about the old one.
  _controller->webView()->evaluate("location.href = 'index.html?again'");
  ASSERT_TRUE(waitFor([&] { return count("page ready") == 2; })) << allLines();
  EXPECT_TRUE(waitFor([] { return !shownNamed("mavrel-scanner"); }));
  linger();
  EXPECT_FALSE(hasLine("scan ")) << allLines();
}

}  // namespace
}  // namespace mavrel

int main(int argc, char** argv) {
  // Runs ahead of InitGoogleTest, so it gets the arguments while GoogleTest's flags are still
  // among them, and the display is dealt with before any test touches GTK.
  mavrel::ensureDisplay(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
