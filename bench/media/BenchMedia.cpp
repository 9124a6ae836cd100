// The sound plugin, with GStreamer playing into the sink that keeps time: the time from the page's
// play() (the startPlayingAudio action) to the running status at the page, for a local WAV file,
// in the jsc engine and in the real window (WebKitGTK, on Xvfb without a display), beside a
// bare playbin going from nothing to playing the same file; and the main thread's CPU time per
// second of playback, with and without the page asking for the position every 100 ms, beside a
// bare playbin asked for its position as often. Prints "name value unit" lines.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <gst/gst.h>
#include <gtk/gtk.h>

#include "backends/gtk/Display.h"
#include "backends/gtk/GtkPlatform.h"
#include "backends/gtk/GtkScreens.h"
#include "backends/gtk/GtkWebView.h"
#include "base/Log.h"
#include "bench/support/JscBenchApp.h"
#include "core/MVLPluginRegistry.h"
#include "core/MVLViewController.h"
#include "plugins/file/MVLFile.h"
#include "plugins/media/MVLSound.h"
#include "tests/plugins/media/SoundFiles.h"

namespace mavrel {
namespace {

// The median leaves the first round out, so this must stay at least 2. With 20 rounds it covers 19
// values.
constexpr int kRounds = 20;

constexpr std::string_view kConfig = R"(<widget id="org.mavrel.bench.media">
  <content src="index.html" />
  <feature name="Media"><param name="ios-package" value="MVLSound"/></feature>
  <feature name="File"><param name="ios-package" value="MVLFile"/></feature></widget>)";

// Each sound's callback writes the one window.state that prepare() sets to 0, so the host can
// watch a single variable. timedPlay() notes playedAt before play(), and the first running status
// (2) turns it into startTime and zeroes playedAt, so a later running status leaves the figure
// alone. prepare() releases the sound before it, which keeps one at a time.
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
  sound = new Media(src, null, null, function (state) {
    window.state = state;
    if (state === 2 && window.playedAt) {
      window.startTime = performance.now() - window.playedAt;
      window.playedAt = 0;
    }
  });
}
// The time to the running status, taken by the page itself (the window's engine).
function timedPlay() {
  window.startTime = null;
  window.playedAt = performance.now();
  sound.play();
}
function poll() {
  ticker = setInterval(function () { sound.getCurrentPosition(function () {}); }, 100);
}
function stopPolling() { clearInterval(ticker); }
document.addEventListener('deviceready', function () { window.ready = true; });
</script></body></html>)";

// The clock counts the calling thread alone, so GStreamer's own streaming threads stay out of the
// figure. Both readings must be taken on the main thread: a difference between two threads' clocks
// means nothing.
std::chrono::duration<double> threadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool waitForState(bench::JscBenchApp& app, int state) {
  // The timer does nothing itself; its wake-ups make the loop look at the page's state about every
  // millisecond, which is also how coarse the measured start time is.
  const auto tick = RunLoop::main().startTimer(
      std::chrono::milliseconds(1), [] {}, true);
  return RunLoop::main().runUntil(
      [&] { return app.eval("String(window.state)") == std::to_string(state); },
      std::chrono::seconds(30));
}

// Milliseconds from play() to the running status, one per round.
std::vector<double> startTimes(bench::JscBenchApp& app) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    app.eval("prepare('short.wav')");
    // Lets the work that prepare() left on the loop finish before the clock starts, so that the
    // round times play() and not the making of the sound.
    RunLoop::main().runUntilIdle();
    const auto start = std::chrono::steady_clock::now();
    app.eval("sound.play()");
    waitForState(app, 2);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    // The statuses that follow stop() are drained here, before the next prepare() sets the shared
    // window.state to 0; a late one would overwrite that 0.
    app.eval("sound.stop()");
    RunLoop::main().runUntilIdle();
  }
  return times;
}

// Main-thread CPU milliseconds per second of playing a 2-second sound.
double playbackCost(bench::JscBenchApp& app, bool polling) {
  app.eval("prepare('long.wav')");
  RunLoop::main().runUntilIdle();
  app.eval("sound.play()");
  waitForState(app, 2);
  if (polling) {
    app.eval("poll()");
  }
  // Both clocks start after the running status and after poll(), so the cost of starting the sound
  // is left out.
  const auto cpu = threadCpuTime();
  const auto start = std::chrono::steady_clock::now();
  // Without the 1 ms look of waitForState: the loop sleeps while nothing happens.
  RunLoop::main().runUntil([&] { return app.eval("String(window.state)") == "4"; },
                           std::chrono::seconds(30));
  // The wall time turns the CPU time into a rate: 0.030 s of CPU over 2.0 s of playing is 0.030 *
  // 1000 / 2.0 = 15 ms per second.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Called in the run without polling too: ticker is then still null, and clearInterval ignores
  // it.
  app.eval("stopPolling()");
  return (threadCpuTime() - cpu).count() * 1000 / seconds;
}

// The window's page, evaluated without blocking: the answer comes on a later turn.
std::string evalIn(GtkWebView& webView, std::string_view script) {
  std::optional<std::string> answer;
  webView.evaluate(script, [&answer](std::string text) { answer = std::move(text); });
  RunLoop::main().runUntil([&] { return answer.has_value(); }, std::chrono::seconds(30));
  // No answer within 30 seconds gives an empty string. It differs from "null", so it also ends the
  // loop of looks in windowedStartTimes().
  return answer.value_or("");
}

// Milliseconds from play() to the running status, as the window's page measures them.
std::vector<double> windowedStartTimes(const std::filesystem::path& root) {
  installPlatform(std::make_unique<GtkPlatform>(AppDirectories::under(root / "window-home"),
                                                GtkPlatform::Options{}));
  std::vector<double> times;
  {
    // The block ends the controller's life before the platform is taken away below, with a run of
    // the loop between them for whatever the teardown left queued.
    MVLViewController controller{Package(root / "app")};
    controller.viewDidLoad();
    auto& webView = dynamic_cast<GtkWebView&>(*controller.webView());
    auto& platform = dynamic_cast<GtkPlatform&>(currentPlatform());
    GtkWidget* window = gtk_window_new();
    gtk_window_set_child(GTK_WINDOW(window), platform.gtkScreens().hostContent(webView.widget()));
    gtk_window_present(GTK_WINDOW(window));
    bool ready = false;
    webView.setDeviceReadyHandler([&ready] { ready = true; });
    RunLoop::main().runUntil([&ready] { return ready; }, std::chrono::seconds(30));
    for (int i = 0; i < kRounds; ++i) {
      // The closing 0 gives the script a plain number as its value, whatever the call before it
      // returns.
      evalIn(webView, "prepare('short.wav'); 0");
      evalIn(webView, "timedPlay(); 0");
      std::string answer = "null";
      // startTime stays null until the running status, so "null" means look again. The page's own
      // clock takes the time, so the pace of these looks does not enter the figure.
      for (int look = 0; look < 3000 && answer == "null"; ++look) {
        answer = evalIn(webView, "String(window.startTime)");
      }
      times.push_back(std::atof(answer.c_str()));
      evalIn(webView, "sound.stop(); 0");
    }
    // The handler holds a reference to ready, which is declared after the controller and so goes
    // away before it; the handler must be dropped first.
    webView.setDeviceReadyHandler({});
    evalIn(webView, "sound.release(); 0");
    gtk_window_destroy(GTK_WINDOW(window));
  }
  RunLoop::main().runUntilIdle();
  installPlatform(nullptr);
  return times;
}

// With sync on, the fakesink holds each buffer until its time on the pipeline's clock, so the file
// plays at its real speed; by default the sink takes the data as fast as it is decoded. The caller
// owns the element and must set it to the NULL state before the unref.
GstElement* barePlaybin(const std::filesystem::path& file) {
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", TRUE, nullptr);
  g_autofree char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  g_object_set(playbin, "uri", uri, "audio-sink", sink, nullptr);
  return playbin;
}

// Milliseconds from making a playbin for the file to its reaching the playing state.
std::vector<double> bareStartTimes(const std::filesystem::path& file) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    // The clock covers making the element as well, while startTimes() has its sound prepared
    // before its clock starts.
    const auto start = std::chrono::steady_clock::now();
    GstElement* playbin = barePlaybin(file);
    gst_element_set_state(playbin, GST_STATE_PLAYING);
    // The change to playing may finish later, on other threads, so this blocks until the pipeline
    // has reached the state, for 10 seconds at most.
    gst_element_get_state(playbin, nullptr, nullptr, 10 * GST_SECOND);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    gst_element_set_state(playbin, GST_STATE_NULL);
    gst_object_unref(playbin);
  }
  return times;
}

// Main-thread CPU milliseconds per second of a bare playbin playing the file, asked for its
// position every 100 ms.
double barePlaybackCost(const std::filesystem::path& file) {
  GstElement* playbin = barePlaybin(file);
  gst_element_set_state(playbin, GST_STATE_PLAYING);
  gst_element_get_state(playbin, nullptr, nullptr, 10 * GST_SECOND);
  g_autoptr(GstBus) bus = gst_element_get_bus(playbin);
  bool ended = false;
  const auto cpu = threadCpuTime();
  const auto start = std::chrono::steady_clock::now();
  const auto poll = RunLoop::main().startTimer(
      std::chrono::milliseconds(100),
      [&] {
        gint64 position = 0;
        gst_element_query_position(playbin, GST_FORMAT_TIME, &position);
        // The pop returns null at once when no end-of-stream message waits, so the timer does not
        // block the loop. The end is noticed at a tick, up to about 100 ms after it was posted.
        g_autoptr(GstMessage) end = gst_bus_pop_filtered(bus, GST_MESSAGE_EOS);
        ended = ended || end;
      },
      true);
  RunLoop::main().runUntil([&] { return ended; }, std::chrono::seconds(30));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cost = (threadCpuTime() - cpu).count() * 1000 / seconds;
  gst_element_set_state(playbin, GST_STATE_NULL);
  gst_object_unref(playbin);
  return cost;
}

// Needs at least one value. It sorts its own copy, so the caller's order stays. Index size / 2 is
// the middle of 19 values (9) and the upper of the two middle ones of an even count.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
}  // namespace mavrel

int main(int argc, char** argv) {
  using namespace mavrel;
  // This may start the program again under Xvfb, so it stands before any file is made, and before
  // gtk_init(), which needs a display.
  ensureDisplay(argc, argv);
  gtk_init();
  setLogSink([](std::string_view) {});
  MVLPluginRegistry::shared().registerClass<MVLSound>("MVLSound");
  MVLPluginRegistry::shared().registerClass<MVLFile>("MVLFile");
  g_autofree char* made = g_dir_make_tmp("mavrel-bench-media-XXXXXX", nullptr);
  const std::filesystem::path root = made;
  const auto www = root / "app" / "www";
  std::filesystem::create_directories(www);
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before a page loads them.
  std::ofstream(root / "app" / "config.xml") << kConfig;
  std::ofstream(root / "app" / "Info.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>org.mavrel.bench.media</string>
</dict></plist>)";
  std::ofstream(www / "index.html") << kPage;
  for (const char* library : {"mavrel.js", "mavrel-media.js"}) {
    std::filesystem::copy_file(std::filesystem::path(MAVREL_SOURCE_DIR) / "js" / library,
                               www / library);
  }
  testing::writeWavSeconds(www / "short.wav", 0.5);
  testing::writeWavSeconds(www / "long.wav", 2.0);
  // The window first: after a jsc host in the same process, the window's page never loads.
  const auto windowed = windowedStartTimes(root);
  std::vector<double> times;
  double quiet = 0;
  double polled = 0;
  {
    // This host lives in a block of its own, so that it is gone before the bare playbin is
    // measured on the same thread.
    bench::JscBenchApp app(kConfig, kPage, {"mavrel.js", "mavrel-media.js"});
    for (const char* sound : {"short.wav", "long.wav"}) {
      std::filesystem::copy_file(www / sound, app.root() / "app" / "www" / sound);
    }
    times = startTimes(app);
    quiet = playbackCost(app, false);
    polled = playbackCost(app, true);
  }
  const auto bare = bareStartTimes(root / "app" / "www" / "short.wav");
  const double bareCost = barePlaybackCost(root / "app" / "www" / "long.wav");
  const auto rest = [](const std::vector<double>& all) {
    return median({all.begin() + 1, all.end()});
  };
  const double peer = rest(bare);
  std::printf("media.start.first %.1f ms\n", times.front());
  std::printf("media.start.median %.1f ms (%.2fx a bare playbin)\n", rest(times),
              rest(times) / peer);
  std::printf("media.start.max %.1f ms\n", *std::max_element(times.begin() + 1, times.end()));
  std::printf("media.start.windowed.first %.1f ms\n", windowed.front());
  std::printf("media.start.windowed.median %.1f ms (%.2fx a bare playbin)\n", rest(windowed),
              rest(windowed) / peer);
  std::printf("media.start.bare_playbin.median %.1f ms\n", peer);
  std::printf("media.playback.main_thread %.2f ms per s\n", quiet);
  std::printf("media.playback.main_thread_with_position_every_100ms %.2f ms per s\n", polled);
  // The two runs differ in poll() alone, so the difference is the cost of about ten position
  // requests a second. Noise between the runs can make it negative.
  std::printf("media.position_updates.main_thread %.2f ms per s\n", polled - quiet);
  std::printf(
      "media.bare_playbin.main_thread_with_position_every_100ms %.2f ms per s "
      "(the host: %.2fx)\n",
      bareCost, bareCost > 0 ? polled / bareCost : 0.0);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
