// The host's own screens in the real window: the time from the page's `open` to its loadstop in
// the in-app browser, beside a bare WebKitGTK web view loading the same loopback page in the same
// run, and the time from the window's first frame to the splash screen going on page load. Prints
// "name value unit" lines (medians of alternating rounds); an argument keeps only the figures
// whose names contain it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include "backends/gtk/Display.h"
#include "backends/gtk/GtkPlatform.h"
#include "backends/gtk/GtkScreens.h"
#include "backends/gtk/GtkWebView.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "core/MVLPluginRegistry.h"
#include "core/MVLViewController.h"
#include "plugins/console/MVLLogger.h"
#include "plugins/inappbrowser/MVLInAppBrowser.h"
#include "plugins/splashscreen/MVLSplashScreen.h"

namespace {

using namespace mavrel;
using Clock = std::chrono::steady_clock;

// Bounds each wait on the main loop, so a page that never answers cannot hang the run.
constexpr auto kStepTimeout = std::chrono::seconds(60);
constexpr int kRounds = 5;

// Set once from the command line. Left empty it is found at the start of any name, so everything
// runs.
std::string filter;
// The way back from the page: the log sink in main appends each line, benchBrowser clears the list
// before a round, and hasLine searches it.
std::vector<std::string> pageLines;

bool wanted(std::string_view name) {
  return name.find(filter) != std::string_view::npos;
}

// The views need not end in a null byte, hence the explicit lengths. Flushing shows each figure as
// soon as it is measured.
void print(std::string_view name, double value, std::string_view unit) {
  std::printf("%.*s %.3f %.*s\n", static_cast<int>(name.size()), name.data(), value,
              static_cast<int>(unit.size()), unit.data());
  std::fflush(stdout);
}

// Sorts its own copy, so the caller's order stays. Five values give index 2, the middle one; an
// even count gives the upper of the two middle values, and an empty list gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Creates missing parent folders first. The temporary stream closes at the end of its statement,
// so the file is complete on return.
void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string; no error is raised.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Has static storage, which lets the server hand it out as SOUP_MEMORY_STATIC without copying it.
constexpr std::string_view kSmallPage =
    "<!DOCTYPE html><html><head><title>small</title></head><body><h1>A small page</h1>"
    "<p>Served on the loopback interface.</p></body></html>";

/// Serves the small page on the loopback interface.
class LoopbackServer {
 public:
  LoopbackServer() : _server(soup_server_new(nullptr, nullptr)) {
    // With no path given the handler answers for every path, so url() can make up a new page name
    // for each round.
    soup_server_add_handler(
        _server.get(), nullptr,
        +[](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
          soup_server_message_set_status(message, 200, nullptr);
          soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC,
                                           kSmallPage.data(), kSmallPage.size());
        },
        nullptr, nullptr);
    soup_server_listen_local(_server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr);
    // The caller owns both the list and its URIs, so both are freed once the port is read. An
    // empty list leaves the port at 0.
    GSList* uris = soup_server_get_uris(_server.get());
    _port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  // Stops listening before the member pointer gives up its reference.
  ~LoopbackServer() { soup_server_disconnect(_server.get()); }
  std::string url(int round) const {
    // A path per round: no answer comes from a cache.
    return fmt::format("http://127.0.0.1:{}/page-{}.html", _port, round);
  }

 private:
  GObjectPtr<SoupServer> _server;
  int _port = 0;
};

/// An application whose page opens URLs in the in-app browser on request and tells how long the
/// load took.
std::filesystem::path prepareApp(const std::filesystem::path& root) {
  const auto app = root / "app";
  writeFile(app / "Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>org.mavrel.bench.ui</string>
</dict></plist>)");
  writeFile(app / "config.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<widget id="org.mavrel.bench.ui" version="1.0.0">
  <content src="index.html" />
  <feature name="Console"><param name="ios-package" value="MVLLogger" /></feature>
  <feature name="InAppBrowser"><param name="ios-package" value="MVLInAppBrowser" /></feature>
  <feature name="SplashScreen"><param name="ios-package" value="MVLSplashScreen" />
    <param name="onload" value="true" /></feature>
</widget>)");
  // The page library comes from the source tree, so the benchmark runs the scripts as they stand
  // there.
  const std::filesystem::path js = std::filesystem::path(MAVREL_SOURCE_DIR) / "js";
  for (const std::string_view module : {"mavrel.js", "mavrel-inappbrowser.js"}) {
    writeFile(app / "www" / module, readFile(js / module));
  }
  // round(url) measures on the page's own clock and reports through the log. At loadstop it logs
  // "bench-result: " with the milliseconds and closes the browser; the exit event then logs
  // "bench-closed". benchBrowser depends on both texts and on this order.
  writeFile(app / "www" / "index.html", R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><p>bench</p>
<script src="mavrel.js"></script><script src="mavrel-inappbrowser.js"></script>
<script>
var log = mavrel.require('mavrel/console').log;
function round(url) {
  var started = performance.now();
  var ref = mavrel.require('mavrel/inappbrowser').open(url, '_blank', 'location=yes');
  ref.addEventListener('loadstop', function () {
    log('bench-result: ' + (performance.now() - started));
    ref.close();
  });
  ref.addEventListener('exit', function () { log('bench-closed'); });
}
</script></body></html>)");
  return app;
}

// Matches only at the start of a line, so a line that merely quotes the text does not count.
bool hasLine(std::string_view text) {
  return std::any_of(pageLines.begin(), pageLines.end(),
                     [text](const std::string& line) { return line.starts_with(text); });
}

// Each call builds a new platform over the same data folder, so what an earlier round stored there
// is still present.
std::unique_ptr<GtkPlatform> freshPlatform(const std::filesystem::path& root) {
  return std::make_unique<GtkPlatform>(AppDirectories::under(root / "data"),
                                       GtkPlatform::Options{});
}

// The window is already presented on return, and the caller has to destroy it.
GtkWidget* windowWith(GtkWidget* content) {
  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 800);
  gtk_window_set_child(GTK_WINDOW(window), content);
  gtk_window_present(GTK_WINDOW(window));
  return window;
}

/// From the window's first frame to the splash screen's hiding when the page has loaded.
double splashRound(const std::filesystem::path& root, const std::filesystem::path& app) {
  installPlatform(freshPlatform(root));
  auto& platform = dynamic_cast<GtkPlatform&>(currentPlatform());
  // Empty until the window draws; the tick callback writes here through a pointer, so it must
  // outlive the window.
  std::optional<Clock::time_point> firstFrame;
  double elapsed = 0;
  {
    // The inner block ends the controller's life before the platform it runs on is removed below.
    MVLViewController controller{Package(app)};
    controller.viewDidLoad();
    auto& webView = dynamic_cast<GtkWebView&>(*controller.webView());
    // hostContent puts the web view among the host's own screens, where the splash is shown.
    GtkWidget* window = windowWith(platform.gtkScreens().hostContent(webView.widget()));
    // GTK calls this on the window's frame clock. Returning G_SOURCE_REMOVE drops the callback
    // after its first call, so later frames do not move the start.
    gtk_widget_add_tick_callback(
        window,
        +[](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
          auto& first = *static_cast<std::optional<Clock::time_point>*>(data);
          first = first.value_or(Clock::now());
          return G_SOURCE_REMOVE;
        },
        &firstFrame, nullptr);
    GtkScreens& screens = platform.gtkScreens();
    // Asks for the first frame as well: a splash that is not up yet also counts as not visible and
    // would end the wait too early.
    RunLoop::main().runUntil([&] { return firstFrame && !screens.splashVisible(); }, kStepTimeout);
    elapsed = firstFrame ? millisecondsSince(*firstFrame) : 0;
    gtk_window_destroy(GTK_WINDOW(window));
  }
  installPlatform(nullptr);
  return elapsed;
}

// Uses the platform's network session, so both sides of the comparison load through the same one.
double bareRound(WebKitNetworkSession* session, const std::string& url) {
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, nullptr));
  GtkWidget* window = windowWith(GTK_WIDGET(view));
  bool finished = false;
  // The handler writes to a local variable, so it is disconnected before the function returns;
  // ending the web process could still cause signals.
  const auto handler = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, bool* done) {
        if (event == WEBKIT_LOAD_FINISHED) {
          *done = true;
        }
      }),
      &finished);
  // The view and its window exist by now, so their creation is not in this figure. The page's
  // clock starts before its open call and does include what open does.
  const auto started = Clock::now();
  webkit_web_view_load_uri(view, url.c_str());
  RunLoop::main().runUntil([&finished] { return finished; }, kStepTimeout);
  const double elapsed = millisecondsSince(started);
  g_signal_handler_disconnect(view, handler);
  // Keeps the round's web process from running on beside the next measurement.
  webkit_web_view_terminate_web_process(view);
  gtk_window_destroy(GTK_WINDOW(window));
  return elapsed;
}

void benchBrowser(const std::filesystem::path& root, const std::filesystem::path& app) {
  // Declared first, so it is destroyed last and the pages can load until all views are gone.
  const LoopbackServer server;
  installPlatform(freshPlatform(root));
  auto& platform = dynamic_cast<GtkPlatform&>(currentPlatform());
  std::vector<double> browser;
  std::vector<double> bare;
  {
    MVLViewController controller{Package(app)};
    controller.viewDidLoad();
    auto& webView = dynamic_cast<GtkWebView&>(*controller.webView());
    bool ready = false;
    webView.setDeviceReadyHandler([&ready] { ready = true; });
    GtkWidget* window = windowWith(platform.gtkScreens().hostContent(webView.widget()));
    RunLoop::main().runUntil([&ready] { return ready; }, kStepTimeout);
    // Alternating rounds share the warm-up of the network process fairly; the first of each
    // is a warm-up.
    for (int round = 0; round <= kRounds; ++round) {
      // An old "bench-closed" would end the next wait at once.
      pageLines.clear();
      // The browser takes the even page numbers and the bare view the odd ones: round 3 loads
      // page-6 and page-7, so no URL is used twice.
      webView.evaluate(fmt::format("round('{}')", server.url(2 * round)));
      RunLoop::main().runUntil([] { return hasLine("bench-closed"); }, kStepTimeout);
      const auto result = std::find_if(pageLines.begin(), pageLines.end(), [](const auto& line) {
        return line.starts_with("bench-result: ");
      });
      const double bareTime = bareRound(platform.networkSession(), server.url(2 * round + 1));
      // Both times are kept or dropped together, so the two medians cover the same rounds.
      if (round > 0 && result != pageLines.end()) {
        // 14 is the length of "bench-result: "; the rest of the line is the number.
        browser.push_back(std::stod(result->substr(14)));
        bare.push_back(bareTime);
      }
    }
    // The handler refers to the local ready, so it is removed before that variable goes.
    webView.setDeviceReadyHandler({});
    gtk_window_destroy(GTK_WINDOW(window));
  }
  installPlatform(nullptr);
  const double browserMedian = median(browser);
  const double bareMedian = median(bare);
  print("ui.browser.open_to_loadstop", browserMedian, "ms");
  print("ui.bare_webview.load", bareMedian, "ms");
  print("ui.browser.ratio_to_bare", bareMedian > 0 ? browserMedian / bareMedian : 0, "x");
}

}  // namespace

int main(int argc, char** argv) {
  ensureDisplay(argc, argv);
  filter = argc > 1 ? argv[1] : "";
  gtk_init();
  // The process number keeps two runs at the same time out of each other's folder.
  const auto root = std::filesystem::temp_directory_path() /
                    fmt::format("mavrel-bench-ui-{}", static_cast<long>(getpid()));
  std::filesystem::create_directories(root);
  // Installed before any page runs, since the results arrive as log lines. Errors go to stderr,
  // which leaves stdout to the figures.
  setLogSink([](std::string_view line) {
    pageLines.emplace_back(line);
    if (line.find("ERROR") != std::string_view::npos) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  });
  auto& registry = MVLPluginRegistry::shared();
  // The names must equal the ios-package values in the config.xml that prepareApp writes.
  registry.registerClass<MVLLogger>("MVLLogger");
  registry.registerClass<MVLInAppBrowser>("MVLInAppBrowser");
  registry.registerClass<MVLSplashScreen>("MVLSplashScreen");
  const auto app = prepareApp(root);

  // Both figures come out of the same alternating rounds, so asking for either runs them all.
  if (wanted("ui.browser") || wanted("ui.bare")) {
    benchBrowser(root, app);
  }
  if (wanted("ui.splash")) {
    std::vector<double> splash;
    // As in benchBrowser, pass 0 is a warm-up and is left out.
    for (int round = 0; round <= kRounds; ++round) {
      const double elapsed = splashRound(root, app);
      if (round > 0) {
        splash.push_back(elapsed);
      }
    }
    print("ui.splash.first_frame_to_hide", median(splash), "ms");
  }
  // Lets work still queued on the main loop finish before the folder is removed.
  RunLoop::main().runUntilIdle();
  std::error_code error;
  // With an error code a failed clean-up does not throw, so it cannot spoil a finished run.
  std::filesystem::remove_all(root, error);
  return 0;
}
