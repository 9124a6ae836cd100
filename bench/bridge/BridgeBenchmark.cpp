// Bridge throughput in the jsc engine: echo round trips from the page (one at a time and
// 1,000 in flight), and parsing of a command batch that carries a 10 MB binary argument.
// Prints "name value unit" lines.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <glib.h>

#include "backends/jsc/JscPlatform.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "bench/support/JscBenchApp.h"
#include "core/JsonHelpers.h"
#include "core/MVLInvokedUrlCommand.h"
#include "core/MVLPluginRegistry.h"
#include "examples/echo/MVLEcho.h"

namespace mavrel {
namespace {

using Clock = std::chrono::steady_clock;

// `sequential` sends a call only from the previous call's answer. `pipelined` starts `inFlight`
// calls and lets each answer send one more until `total` are sent: with (100000, 1000), the loop
// sends 1,000 and the answers 99,000. Both reset `state` first, so one loaded page serves several
// runs, and close the window at the last answer.
constexpr std::string_view kBenchPage = R"(<html><body>
<script src="mavrel.js"></script>
<script>
var exec = mavrel.require('mavrel/exec');
var state = {done: false, calls: 0};
function sequential(total) {
  state = {done: false, calls: 0};
  function next() {
    if (state.calls === total) { state.done = true; window.close(); return; }
    exec(function () { state.calls++; next(); }, null, 'Echo', 'echo', ['ping']);
  }
  next();
}
function pipelined(total, inFlight) {
  state = {done: false, calls: 0};
  var sent = 0;
  function answered() {
    state.calls++;
    if (state.calls === total) { state.done = true; window.close(); return; }
    if (sent < total) { sent++; exec(answered, null, 'Echo', 'echo', ['ping']); }
  }
  for (; sent < inFlight && sent < total; sent++) exec(answered, null, 'Echo', 'echo', ['ping']);
}
document.addEventListener('deviceready', function () { window.ready = true; });
</script></body></html>)";

/// Calls per second of a page-driven run started by `script`.
double callsPerSecond(bench::JscBenchApp& app, std::string_view script, int calls) {
  // `calls` must equal the total written in `script`, as the rate is computed from it: 50,000
  // calls in 2 s give 25,000.
  const std::chrono::duration<double> elapsed = app.runUntilClosed(script);
  return calls / elapsed.count();
}

// Takes the best of five rounds, which leaves out slower ones disturbed by other load. The rate
// counts the bytes of the batch text, not those of the payload.
double batchParseMegabytesPerSecond() {
  Bytes payload(10 * 1000 * 1000);
  // The fixed seed gives the same payload on each run, so results compare.
  std::mt19937 random(7);
  for (auto& byte : payload) {
    byte = static_cast<std::uint8_t>(random());
  }
  const std::string batch =
      Json::array(
          {Json::array({"Echo1", "Echo", "echo", Json::array({arrayBufferValue(payload)})})})
          .dump();
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    auto parsed = parseCommandBatch(batch);
    // Moves the entry out of this round's parse result; `batch` itself stays intact for the next
    // round.
    auto command = MVLInvokedUrlCommand::commandFromJson(std::move((*parsed)[0].value));
    // Keeps the compiler from dropping work whose result is otherwise little used.
    benchmark::DoNotOptimize(command);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    // Checked after the clock is read, so the check adds nothing to the time.
    if (command->argumentAtIndex(0).get_binary().size() != payload.size()) {
      std::fprintf(stderr, "batch parse lost bytes\n");
    }
    best = std::max(best, batch.size() / 1e6 / elapsed.count());
  }
  return best;
}

}  // namespace
}  // namespace mavrel

int main() {
  using namespace mavrel;
  // Log lines are dropped, so they don't mix with the results.
  setLogSink([](std::string_view) {});
  {
    // The configuration below refers to the class by this registered name.
    MVLPluginRegistry::shared().registerClass<MVLEcho>("MVLEcho");
    bench::JscBenchApp app(
        R"(<widget><feature name="Echo"><param name="ios-package" value="MVLEcho"/></feature></widget>)",
        kBenchPage, {"mavrel.js"});
    // Runs on the same page as the measured runs; its rate is discarded.
    callsPerSecond(app, "sequential(2000)", 2000);  // warm-up
    const double sequential = callsPerSecond(app, "sequential(50000)", 50000);
    const double pipelined = callsPerSecond(app, "pipelined(100000, 1000)", 100000);
    std::printf("bridge.headless.sequential %.0f calls/s\n", sequential);
    std::printf("bridge.headless.pipelined %.0f calls/s\n", pipelined);
  }
  // The app's scope has ended by now, so it is destroyed before parsing is timed.
  std::printf("batch.parse.binary %.0f MB/s\n", batchParseMegabytesPerSecond());
  return 0;
}
