// The sound plugin in the headless engine, with GStreamer playing into the sink that keeps time:
// the time from the page's play() (the startPlayingAudio action) to the running status at the
// page, for a local WAV file; and the main thread's CPU time per second of playback, with and
// without the page asking for the position every 100 ms. Prints "name value unit" lines.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/support/HeadlessBenchApp.h"
#include "core/MVLPluginRegistry.h"
#include "platform/Log.h"
#include "plugins/file/MVLFile.h"
#include "plugins/media/MVLSound.h"
#include "tests/media/SoundFiles.h"

namespace mavrel {
namespace {

constexpr int kRounds = 20;

constexpr std::string_view kPage = R"(<html><body>
<script src="mavrel.js"></script>
<script src="mavrel-media.js"></script>
<script>
var Media = mavrel.require('mavrel/media');
var sound = null;
var ticker = null;
window.state = 0;
function prepare(src) {
  if (sound) { sound.release(); }
  window.state = 0;
  sound = new Media(src, null, null, function (state) { window.state = state; });
}
function poll() {
  ticker = setInterval(function () { sound.getCurrentPosition(function () {}); }, 100);
}
function stopPolling() { clearInterval(ticker); }
document.addEventListener('deviceready', function () { window.ready = true; });
</script></body></html>)";

std::chrono::duration<double> threadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool waitForState(bench::HeadlessBenchApp& app, int state) {
  const auto tick = RunLoop::main().startTimer(
      std::chrono::milliseconds(1), [] {}, true);
  return RunLoop::main().runUntil(
      [&] { return app.eval("String(window.state)") == std::to_string(state); },
      std::chrono::seconds(30));
}

// Milliseconds from play() to the running status, one per round.
std::vector<double> startTimes(bench::HeadlessBenchApp& app) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    app.eval("prepare('short.wav')");
    RunLoop::main().runUntilIdle();
    const auto start = std::chrono::steady_clock::now();
    app.eval("sound.play()");
    waitForState(app, 2);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    app.eval("sound.stop()");
    RunLoop::main().runUntilIdle();
  }
  return times;
}

// Main-thread CPU milliseconds per second of playing a 2-second sound.
double playbackCost(bench::HeadlessBenchApp& app, bool polling) {
  app.eval("prepare('long.wav')");
  RunLoop::main().runUntilIdle();
  app.eval("sound.play()");
  waitForState(app, 2);
  if (polling) {
    app.eval("poll()");
  }
  const auto cpu = threadCpuTime();
  const auto start = std::chrono::steady_clock::now();
  // Without the 1 ms look of waitForState: the loop sleeps while nothing happens.
  RunLoop::main().runUntil([&] { return app.eval("String(window.state)") == "4"; },
                           std::chrono::seconds(30));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  app.eval("stopPolling()");
  return (threadCpuTime() - cpu).count() * 1000 / seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
}  // namespace mavrel

int main() {
  using namespace mavrel;
  setLogSink([](std::string_view) {});
  MVLPluginRegistry::shared().registerClass<MVLSound>("MVLSound");
  MVLPluginRegistry::shared().registerClass<MVLFile>("MVLFile");
  bench::HeadlessBenchApp app(
      R"(<widget><feature name="Media"><param name="ios-package" value="MVLSound"/></feature>)"
      R"(<feature name="File"><param name="ios-package" value="MVLFile"/></feature></widget>)",
      kPage, {"mavrel.js", "mavrel-media.js"});
  testing::writeWavSeconds(app.root() / "app" / "www" / "short.wav", 0.5);
  testing::writeWavSeconds(app.root() / "app" / "www" / "long.wav", 2.0);
  const auto times = startTimes(app);
  const double quiet = playbackCost(app, false);
  const double polled = playbackCost(app, true);
  std::printf("media.start.first %.1f ms\n", times.front());
  std::printf("media.start.median %.1f ms\n", median({times.begin() + 1, times.end()}));
  std::printf("media.start.max %.1f ms\n", *std::max_element(times.begin() + 1, times.end()));
  std::printf("media.playback.main_thread %.2f ms per s\n", quiet);
  std::printf("media.playback.main_thread_with_position_every_100ms %.2f ms per s\n", polled);
  std::printf("media.position_updates.main_thread %.2f ms per s\n", polled - quiet);
  return 0;
}
