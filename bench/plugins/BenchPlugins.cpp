// An app's own plugin library in the jsc engine: the time to load it at start (the host's checked
// load through the app folder beside a bare dlopen of the same library), and the round trip of
// its echo beside the host's own Echo plugin in the same page, calls alternating in blocks.
// Prints "name value unit" lines.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "backends/jsc/JscPlatform.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "core/AppPlugins.h"
#include "core/MVLPluginRegistry.h"
#include "core/MVLViewController.h"
#include "examples/echo/MVLEcho.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Copies of the library for the load figures: each copy is a file of its own, so each loads.
constexpr int kCopies = 40;
constexpr int kCallsPerBlock = 10000;
constexpr int kBlocks = 20;

constexpr std::string_view kPage = R"(<html><body><script src="mavrel.js"></script><script>
var exec = mavrel.require('mavrel/exec');
window.times = {Echo: [], KitEcho: []};
function block(service, left, done) {
  var start = performance.now();
  function next() {
    if (left-- === 0) { window.times[service].push(performance.now() - start); done(); return; }
    exec(next, null, service, 'echo', ['ping']);
  }
  next();
}
function alternate(blocks) {
  if (blocks === 0) { window.close(); return; }
  var first = blocks % 2 ? 'Echo' : 'KitEcho', second = blocks % 2 ? 'KitEcho' : 'Echo';
  block(first, CALLS, function () {
    block(second, CALLS, function () { alternate(blocks - 1); });
  });
}
document.addEventListener('deviceready', function () { window.ready = true; });
</script></body></html>)";

void print(std::string_view name, double value, std::string_view unit) {
  std::printf("%.*s %.3f %.*s\n", static_cast<int>(name.size()), name.data(), value,
              static_cast<int>(unit.size()), unit.data());
  std::fflush(stdout);
}

void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// The first load of the library at start, as a run does it: config.xml read, file opened
/// beneath the app folder, checked, loaded and its classes registered.
double firstLoad(const fs::path& app) {
  fs::create_directories(app / "plugins");
  fs::copy_file(MAVREL_KIT_ECHO, app / "plugins/libkit_echo.so");
  write(app / "config.xml", R"(<widget>
  <feature name="Echo"><param name="ios-package" value="MVLEcho"/></feature>
  <feature name="KitEcho"><param name="ios-package" value="MVLKitEcho"/>
    <param name="library" value="plugins/libkit_echo.so"/></feature>
</widget>)");
  const auto start = Clock::now();
  loadAppPlugins(app);
  return millisecondsSince(start);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

/// Median milliseconds of a library's load at start through the host (config.xml read, checked,
/// loaded, classes offered), and of a bare dlopen of another copy, taken in turns.
std::pair<double, double> loadPerLibrary(const fs::path& root) {
  std::vector<double> checked;
  std::vector<double> bare;
  for (int copy = 0; copy < kCopies; ++copy) {
    const auto app = root / fmt::format("checked{}", copy);
    fs::create_directories(app / "plugins");
    fs::copy_file(MAVREL_KIT_ECHO, app / "plugins/libkit.so");
    // A class name of its own, so that the library is not refused before it loads.
    write(app / "config.xml", fmt::format("<widget><feature name=\"K\"><param name=\"ios-package\" "
                                          "value=\"MVLKit{}\"/><param name=\"library\" "
                                          "value=\"plugins/libkit.so\"/></feature></widget>",
                                          copy));
    const auto file = root / fmt::format("bare{}.so", copy);
    fs::copy_file(MAVREL_KIT_ECHO, file);
    const auto loadChecked = [&] {
      const auto start = Clock::now();
      loadAppPlugins(app);
      checked.push_back(millisecondsSince(start));
    };
    const auto loadBare = [&] {
      const auto start = Clock::now();
      void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle || !dlsym(handle, "mavrel_plugin_entry")) {
        std::fprintf(stderr, "mavrel-bench-plugins: %s\n", dlerror());
      }
      bare.push_back(millisecondsSince(start));
    };
    // Each goes first in every other turn.
    if (copy % 2 == 0) {
      loadChecked();
      loadBare();
    } else {
      loadBare();
      loadChecked();
    }
  }
  return {median(checked), median(bare)};
}

/// Microseconds per call of each plugin's echo (medians of their blocks), and the median of the
/// ratios of blocks run one after the other, which a busy machine slows alike.
struct EchoFigures {
  double app = 0;
  double builtIn = 0;
  double ratio = 0;
};

EchoFigures echoRoundTrips(const fs::path& appDir) {
  write(appDir / "www/index.html", kPage);
  fs::copy_file(fs::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel.js", appDir / "www/mavrel.js");
  MVLViewController host{Package(appDir)};
  host.viewDidLoad();
  const auto eval = [&host](std::string_view script) {
    std::string answer;
    host.webView()->evaluate(script, [&answer](std::string text) { answer = std::move(text); });
    return answer;
  };
  RunLoop::main().runUntil([&] { return eval("String(window.ready === true)") == "true"; },
                           std::chrono::seconds(10));
  bool closed = false;
  host.onCloseRequested = [&closed] { closed = true; };
  eval(fmt::format("var CALLS = {}; alternate({});", kCallsPerBlock, kBlocks));
  RunLoop::main().runUntil([&closed] { return closed; }, std::chrono::seconds(300));
  const auto blockTime = [&](std::string_view service, int block) {
    return std::stod(eval(fmt::format("String(window.times.{}[{}])", service, block)));
  };
  std::vector<double> app;
  std::vector<double> builtIn;
  std::vector<double> ratios;
  for (int block = 0; block < kBlocks; ++block) {
    app.push_back(blockTime("KitEcho", block) * 1000.0 / kCallsPerBlock);
    builtIn.push_back(blockTime("Echo", block) * 1000.0 / kCallsPerBlock);
    ratios.push_back(app.back() / builtIn.back());
  }
  return {median(app), median(builtIn), median(ratios)};
}

}  // namespace
}  // namespace mavrel

int main() {
  using namespace mavrel;
  setLogSink([](std::string_view line) {
    if (std::getenv("MAVREL_BENCH_LOG")) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  });
  g_autofree char* made = g_dir_make_tmp("mavrel-bench-plugins-XXXXXX", nullptr);
  const std::filesystem::path root = made;
  MVLPluginRegistry::shared().registerClass<MVLEcho>("MVLEcho");
  installPlatform(std::make_unique<JscPlatform>(AppDirectories::under(root / "home")));
  print("plugins.load.first", firstLoad(root / "app"), "ms");
  const auto echo = echoRoundTrips(root / "app");
  print("plugins.echo.app", echo.app, "us/call");
  print("plugins.echo.builtin", echo.builtIn, "us/call");
  print("plugins.echo.ratio", echo.ratio, "x");
  const auto [checked, bare] = loadPerLibrary(root / "load");
  print("plugins.load.checked", checked, "ms/library");
  print("plugins.load.dlopen", bare, "ms/library");
  installPlatform(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
