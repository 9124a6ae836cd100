// The cost of a watch in the host: a scripted accelerometer gives a sample every millisecond, the
// page watches it at a 1 ms frequency through the accelerometer plugin and the bridge, in the
// jsc engine. Beside it, the same timeline heard by a bare watch in the host, without plugin
// or page. Prints "name value unit" lines: updates per second (at most 1000, one per sample) and
// main-thread CPU time per update, over the whole run (the page's work included).
#include <time.h>

#include <chrono>
#include <cstdio>

#include "base/Log.h"
#include "bench/support/JscBenchApp.h"
#include "core/MVLPluginRegistry.h"
#include "host/Platform.h"
#include "plugins/accelerometer/MVLAccelerometer.h"
#include "scripted/Devices.h"

namespace mavrel {
namespace {

constexpr int kSamples = 3000;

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

Figures figures(int updates, std::chrono::duration<double> wall,
                std::chrono::duration<double> cpu) {
  return {updates / wall.count(), cpu.count() * 1e6 / updates};
}

// Heard by the page: each sample crosses the plugin and the bridge.
Figures throughThePage(bench::JscBenchApp& app, const std::string& devices) {
  currentPlatform().devices().use(DevicesFile::parse(devices, app.root()));
  // The page's "deviceready" came before this timeline: its clock would wait for another forever.
  currentPlatform().devices().deviceReady();
  const auto cpu = threadCpuTime();
  app.runUntilClosed("watch()");
  const auto used = threadCpuTime() - cpu;
  // From the first sample the page heard to the last: the page's own start is not the watch's.
  const int heard = std::stoi(app.eval("String(heard)"));
  const double span = std::stod(app.eval("String((last - first) / 1000)"));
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
  RunLoop::main().runUntil([&ended] { return ended; }, std::chrono::seconds(60));
  return figures(heard, std::chrono::steady_clock::now() - start, threadCpuTime() - cpu);
}

}  // namespace
}  // namespace mavrel

int main() {
  using namespace mavrel;
  setLogSink([](std::string_view) {});
  MVLPluginRegistry::shared().registerClass<MVLAccelerometer>("MVLAccelerometer");
  bench::JscBenchApp app(R"(<widget><feature name="Accelerometer"><param name="ios-package" )"
                         R"(value="MVLAccelerometer"/></feature></widget>)",
                         kPage, {"mavrel.js", "mavrel-accelerometer.js"});
  const auto devices = devicesFile();
  const auto page = throughThePage(app, devices);
  const auto host = inTheHost(devices, app.root());
  std::printf("sensors.acceleration.page.updates %.0f per s\n", page.updatesPerSecond);
  std::printf("sensors.acceleration.page.main_thread %.1f us per update\n",
              page.cpuMicrosecondsPerUpdate);
  std::printf("sensors.acceleration.timeline.updates %.0f per s\n", host.updatesPerSecond);
  std::printf("sensors.acceleration.timeline.main_thread %.1f us per update\n",
              host.cpuMicrosecondsPerUpdate);
  return 0;
}
