// Bridge throughput in the headless engine: echo round trips from the page (one at a time and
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

#include "core/JsonHelpers.h"
#include "core/MVLInvokedUrlCommand.h"
#include "core/MVLPluginRegistry.h"
#include "core/MVLViewController.h"
#include "examples/echo/MVLEcho.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/headless/HeadlessPlatform.h"

namespace mavrel {
namespace {

using Clock = std::chrono::steady_clock;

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

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class BenchApp {
 public:
  BenchApp() {
    g_autofree char* made = g_dir_make_tmp("mavrel-bench-XXXXXX", nullptr);
    _root = made;
    std::filesystem::create_directories(_root / "app" / "www");
    std::ofstream(_root / "app" / "config.xml")
        << R"(<widget><feature name="Echo"><param name="ios-package" value="MVLEcho"/></feature></widget>)";
    std::ofstream(_root / "app" / "www" / "index.html") << kBenchPage;
    std::ofstream(_root / "app" / "www" / "mavrel.js")
        << readFile(std::filesystem::path(MAVREL_SOURCE_DIR) / "js" / "mavrel.js");
    installPlatform(std::make_unique<HeadlessPlatform>(AppDirectories::under(_root / "home")));
    MVLPluginRegistry::shared().registerClass<MVLEcho>("MVLEcho");
    _host = std::make_unique<MVLViewController>(Package(_root / "app"));
    _host->viewDidLoad();
    RunLoop::main().runUntil([this] { return eval("String(window.ready === true)") == "true"; },
                             std::chrono::seconds(10));
  }
  ~BenchApp() {
    _host.reset();
    std::error_code ignored;
    std::filesystem::remove_all(_root, ignored);
  }

  std::string eval(std::string_view script) {
    std::string answer;
    _host->webView()->evaluate(script, [&answer](std::string text) { answer = std::move(text); });
    return answer;
  }

  /// Calls per second of a page-driven run started by `script`.
  double callsPerSecond(std::string_view script, int calls) {
    bool done = false;
    _host->onCloseRequested = [&done] { done = true; };
    const auto start = Clock::now();
    eval(script);
    RunLoop::main().runUntil([&done] { return done; }, std::chrono::seconds(120));
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    return calls / elapsed.count();
  }

 private:
  std::filesystem::path _root;
  std::unique_ptr<MVLViewController> _host;
};

double batchParseMegabytesPerSecond() {
  Bytes payload(10 * 1000 * 1000);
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
    auto command = MVLInvokedUrlCommand::commandFromJson(std::move((*parsed)[0]));
    benchmark::DoNotOptimize(command);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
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
  setLogSink([](std::string_view) {});
  {
    BenchApp app;
    app.callsPerSecond("sequential(2000)", 2000);  // warm-up
    const double sequential = app.callsPerSecond("sequential(50000)", 50000);
    const double pipelined = app.callsPerSecond("pipelined(100000, 1000)", 100000);
    std::printf("bridge.headless.sequential %.0f calls/s\n", sequential);
    std::printf("bridge.headless.pipelined %.0f calls/s\n", pipelined);
  }
  std::printf("batch.parse.binary %.0f MB/s\n", batchParseMegabytesPerSecond());
  return 0;
}
