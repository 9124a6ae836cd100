// The cost of a watch in the host: a scripted accelerometer gives a sample every millisecond, the
// page watches it at a 1 ms frequency through the accelerometer plugin and the bridge, in the
// jsc engine and, where the host has its GTK backend, in the real WebKitGTK web view on the fast
// lane and on WebKit's messages. Beside them, the same timeline heard by a bare watch in the host,
// without plugin or page. Prints "name value unit" lines: updates per second (at most 1000, one
// per sample) and the host's main-thread CPU time per update, over the whole run (in the jsc
// engine the page's work included; WebKit runs the page in a process of its own). An argument
// runs only the figures whose names contain it.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Log.h"
#include "bench/support/JscBenchApp.h"
#include "core/MVLPluginRegistry.h"
#include "core/MVLViewController.h"
#include "host/Platform.h"
#include "plugins/accelerometer/MVLAccelerometer.h"
#include "scripted/Devices.h"

#if MAVREL_BENCH_WINDOW
#include <unistd.h>

#include <gtk/gtk.h>

#include "backends/gtk/Display.h"
#include "backends/gtk/GtkPlatform.h"
#include "backends/gtk/GtkWebView.h"
#endif

namespace mavrel {
namespace {

constexpr int kSamples = 3000;
constexpr auto kTimeout = std::chrono::seconds(120);

constexpr std::string_view kFeature =
    R"(<feature name="Accelerometer"><param name="ios-package" value="MVLAccelerometer"/></feature>)";

constexpr std::string_view kPage = R"(<html><body>
<script src="mavrel.js"></script>
<script src="mavrel-accelerometer.js"></script>
<script>
var accelerometer = mavrel.require('mavrel/accelerometer');
var heard = 0;
var first = 0;
var last = 0;
var id = null;
var end = null;
// The watch under test, at 1 ms; a second one, that drops nothing, sees the last sample (x = 1 g)
// go by.
function watch() {
  id = accelerometer.watchAcceleration(function (a) {
    last = Date.now();
    if (++heard === 1) {
      first = last;
    }
  }, null, {frequency: 1});
  end = accelerometer.watchAcceleration(function (a) {
    if (a.x === -9.81) {
      accelerometer.clearWatch(id);
      accelerometer.clearWatch(end);
      window.close();
    }
  }, null, {frequency: 0});
}
document.addEventListener('deviceready', function () { window.ready = true; });
</script></body></html>)";

std::string filter;

// `path`: "lane", "page" ... as the figures name it; both of its figures come from one run.
bool wanted(std::string_view path) {
  const std::string name = "sensors.acceleration." + std::string(path);
  return (name + ".updates").find(filter) != std::string::npos ||
         (name + ".main_thread").find(filter) != std::string::npos;
}

[[noreturn]] void fail(std::string_view what) {
  std::fprintf(stderr, "bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

std::chrono::duration<double> threadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::string devicesFile() {
  Json timeline = Json::array();
  for (int at = 0; at < kSamples; ++at) {
    timeline.push_back({{"at", at},
                        {"x", at + 1 == kSamples ? 1.0 : 0.0},
                        {"y", at % 2 ? 0.1 : -0.1},
                        {"z", -1.0}});
  }
  return Json{{"acceleration", {{"timeline", timeline}}}}.dump();
}

struct Figures {
  double updatesPerSecond = 0;
  double cpuMicrosecondsPerUpdate = 0;
};

// The window's web view answers on a later turn, the jsc engine's at once.
std::string answerOf(WebView& webView, std::string_view script) {
  auto answer = std::make_shared<std::optional<std::string>>();
  webView.evaluate(script, [answer](std::string text) { *answer = std::move(text); });
  if (!RunLoop::main().runUntil([&answer] { return answer->has_value(); }, kTimeout)) {
    fail("the page did not answer");
  }
  return **answer;
}

// Heard by the page: each sample crosses the plugin and the bridge. The page has fired
// "deviceready".
Figures throughThePage(MVLViewController& host, const std::string& devices,
                       const std::filesystem::path& folder) {
  currentPlatform().devices().use(DevicesFile::parse(devices, folder));
  // The page's "deviceready" came before this timeline: its clock would wait for another forever.
  currentPlatform().devices().deviceReady();
  bool closed = false;
  host.onCloseRequested = [&closed] { closed = true; };
  const auto cpu = threadCpuTime();
  host.webView()->evaluate("watch()");
  if (!RunLoop::main().runUntil([&closed] { return closed; }, kTimeout)) {
    fail("the page's watch did not end");
  }
  const auto used = threadCpuTime() - cpu;
  host.onCloseRequested = {};
  // From the first sample the page heard to the last: the page's own start is not the watch's.
  const int heard = std::atoi(answerOf(*host.webView(), "String(heard)").c_str());
  const double span = std::atof(answerOf(*host.webView(), "String((last - first) / 1000)").c_str());
  if (heard == 0) {
    fail("the page heard no sample");
  }
  return {span > 0 ? (heard - 1) / span : 0, used.count() * 1e6 / heard};
}

// Heard by a bare watch of the timeline on the run loop.
Figures inTheHost(const std::string& devices, const std::filesystem::path& folder) {
  currentPlatform().devices().use(DevicesFile::parse(devices, folder));
  // No page here to fire "deviceready", which starts the timelines.
  currentPlatform().devices().deviceReady();
  int heard = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto cpu = threadCpuTime();
  const auto timeline = currentPlatform().devices().timeline("acceleration");
  bool ended = false;
  const auto watch = timeline->watch([&heard, &ended](const Json& entry) {
    ++heard;
    ended = entry.value("x", 0.0) == 1.0;
  });
  RunLoop::main().runUntil([&ended] { return ended; }, kTimeout);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  return {heard / wall.count(), (threadCpuTime() - cpu).count() * 1e6 / heard};
}

void print(std::string_view name, const Figures& figures) {
  std::printf("sensors.acceleration.%.*s.updates %.0f per s\n", static_cast<int>(name.size()),
              name.data(), figures.updatesPerSecond);
  std::printf("sensors.acceleration.%.*s.main_thread %.1f us per update\n",
              static_cast<int>(name.size()), name.data(), figures.cpuMicrosecondsPerUpdate);
  std::fflush(stdout);
}

// The host's complaints (a lane that closed, a page error) explain a figure that is off.
void logTrouble(std::string_view line) {
  if (line.starts_with("mavrel: ") || line.find("ERROR") != std::string_view::npos) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

#if MAVREL_BENCH_WINDOW

enum class Bridge { Lane, Messages };

// The watch page as the window loads it, with the page library the build generates.
std::filesystem::path windowedApp(const std::filesystem::path& folder, Bridge bridge) {
  const auto www = folder / "www";
  std::filesystem::create_directories(www);
  std::ofstream(folder / "config.xml")
      << "<widget id=\"org.mavrel.bench.sensors\">" << kFeature
      << (bridge == Bridge::Messages ? R"(<preference name="FastLane" value="false"/>)" : "")
      << "</widget>";
  std::ofstream(folder / "Info.plist")
      << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
      << "<key>CFBundleIdentifier</key><string>org.mavrel.bench.sensors</string></dict></plist>";
  std::ofstream(www / "index.html") << kPage;
  for (const auto* library : {"mavrel.js", "mavrel-accelerometer.js"}) {
    std::filesystem::copy_file(std::filesystem::path(MAVREL_PAGE_LIBRARY_DIR) / library,
                               www / library);
  }
  return folder;
}

Figures inTheWindow(const std::filesystem::path& app, Bridge bridge, const std::string& devices) {
  MVLViewController host{Package(app)};
  host.viewDidLoad();
  auto& webView = dynamic_cast<GtkWebView&>(*host.webView());
  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 800);
  gtk_window_set_child(GTK_WINDOW(window), webView.widget());
  gtk_window_present(GTK_WINDOW(window));
  bool ready = false;
  webView.setDeviceReadyHandler([&ready] { ready = true; });
  if (!RunLoop::main().runUntil([&ready] { return ready; }, kTimeout)) {
    fail("the window's page never fired deviceready");
  }
  // A lane that did not come up would give the figures of WebKit's messages under its name.
  const bool onLane = answerOf(webView, "String(typeof __mavrelLane === 'function')") == "true";
  if (onLane != (bridge == Bridge::Lane)) {
    fail(onLane ? "the page has a fast lane it was not to have" : "the page has no fast lane");
  }
  const auto figures = throughThePage(host, devices, app);
  webView.setDeviceReadyHandler({});
  gtk_window_set_child(GTK_WINDOW(window), nullptr);
  gtk_window_destroy(GTK_WINDOW(window));
  return figures;
}

// Both bridges of the real web view, each in an app of its own.
void inTheWindows(const std::string& devices) {
  const auto root =
      std::filesystem::temp_directory_path() / ("mavrel-bench-sensors-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  installPlatform(
      std::make_unique<GtkPlatform>(AppDirectories::under(root / "data"), GtkPlatform::Options{}));
  if (wanted("lane")) {
    print("lane", inTheWindow(windowedApp(root / "lane", Bridge::Lane), Bridge::Lane, devices));
  }
  if (wanted("message")) {
    print("message",
          inTheWindow(windowedApp(root / "message", Bridge::Messages), Bridge::Messages, devices));
  }
  installPlatform(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

#endif

}  // namespace
}  // namespace mavrel

int main(int argc, char** argv) {
  using namespace mavrel;
#if MAVREL_BENCH_WINDOW
  // Without a display this starts the program again under Xvfb: before any figure is taken.
  ensureDisplay(argc, argv);
  gtk_init();
#endif
  filter = argc > 1 ? argv[1] : "";
  setLogSink(logTrouble);
  MVLPluginRegistry::shared().registerClass<MVLAccelerometer>("MVLAccelerometer");
  const auto devices = devicesFile();
#if MAVREL_BENCH_WINDOW
  // The windows first: once a page has run in this process's own JavaScriptCore, a web view's
  // page never starts loading.
  inTheWindows(devices);
#endif
  if (!wanted("page") && !wanted("timeline")) {
    return 0;
  }
  bench::JscBenchApp app(std::string("<widget>").append(kFeature).append("</widget>"), kPage,
                         {"mavrel.js", "mavrel-accelerometer.js"});
  if (wanted("page")) {
    print("page", throughThePage(app.host(), devices, app.root()));
  }
  if (wanted("timeline")) {
    print("timeline", inTheHost(devices, app.root()));
  }
  return 0;
}
