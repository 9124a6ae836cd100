// Reading a 20 MB file: into the page through the real bridge (as an ArrayBuffer and as a data
// URL), through the mvlfile URL handler, and straight from the disk. The jsc engine has no
// fetch, so the mvlfile figure calls the handler and reads the file it hands to the backend, as a
// backend streaming the answer would. Prints "name value unit" lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include "backends/jsc/JscPlatform.h"
#include "base/Log.h"
#include "base/RunLoop.h"
#include "bench/support/JscBenchApp.h"
#include "core/MVLPluginRegistry.h"
#include "host/RequestServing.h"
#include "plugins/file/MVLFile.h"

namespace mavrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFileSize = 20 * 1000 * 1000;
constexpr int kRounds = 5;

constexpr std::string_view kBenchPage = R"(<html><body>
<script src="mavrel.js"></script>
<script src="mavrel-file.js"></script>
<script>
var file = mavrel.require('mavrel/file');
var state = {done: false, size: 0};
function read(action) {
  state = {done: false, size: 0};
  file[action]('mvlfile://localhost/temporary/big.bin', 0, -1, function (value) {
    state.size = value.byteLength !== undefined ? value.byteLength : value.length;
    state.done = true;
    window.close();
  }, function (error) { state.done = true; state.error = error; window.close(); });
}
document.addEventListener('deviceready', function () { window.ready = true; });
</script></body></html>)";

double megabytesPerSecond(std::size_t bytes, Clock::duration elapsed) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

// Reads a whole file with plain system calls, as a backend streaming it would.
std::size_t readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  Bytes buffer(1 << 20);
  std::size_t total = 0;
  for (ssize_t count; (count = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    total += static_cast<std::size_t>(count);
    benchmark::DoNotOptimize(buffer.data());
  }
  ::close(fd);
  return total;
}

class BenchApp {
 public:
  BenchApp() {
    MVLPluginRegistry::shared().registerClass<MVLFile>("MVLFile");
    _app = std::make_unique<bench::JscBenchApp>(
        R"(<widget><feature name="File"><param name="ios-package" value="MVLFile"/>)"
        R"(<param name="onload" value="true"/></feature></widget>)",
        kBenchPage, std::initializer_list<std::string_view>{"mavrel.js", "mavrel-file.js"});
    Bytes content(kFileSize);
    std::mt19937 random(11);
    std::generate(content.begin(), content.end(),
                  [&random] { return static_cast<std::uint8_t>(random()); });
    _file = (_app->root() / "home" / "tmp" / "big.bin").string();
    std::ofstream(_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
  }
  /// The best MB/s of a few page reads of the file through an action.
  double pageRead(std::string_view action) {
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto elapsed = _app->runUntilClosed("read('" + std::string(action) + "')");
      if (const auto error = _app->eval("String(state.error)"); error != "undefined") {
        std::fprintf(stderr, "%s failed: %s\n", std::string(action).c_str(), error.c_str());
        return 0;
      }
      best = std::max(best, megabytesPerSecond(kFileSize, elapsed));
    }
    return best;
  }

  double fetch() {
    const auto handler = urlSchemeHandler("mvlfile");
    const auto url = Url::parse("mvlfile://localhost/temporary/big.bin");
    double best = 0;
    for (int round = 0; round < kRounds * 2; ++round) {
      const auto start = Clock::now();
      const auto response = handler(*url);
      const auto size = response.file ? readWhole(response.file->string()) : response.body.size();
      const auto elapsed = Clock::now() - start;
      if (response.status != 200 || size != kFileSize) {
        std::fprintf(stderr, "mvlfile fetch failed\n");
        return 0;
      }
      best = std::max(best, megabytesPerSecond(kFileSize, elapsed));
    }
    return best;
  }

  double disk() const {
    double best = 0;
    for (int round = 0; round < kRounds * 2; ++round) {
      const auto start = Clock::now();
      const auto size = readWhole(_file);
      best = std::max(best, megabytesPerSecond(size, Clock::now() - start));
    }
    return best;
  }

 private:
  std::unique_ptr<bench::JscBenchApp> _app;
  std::string _file;
};

}  // namespace
}  // namespace mavrel

int main() {
  using namespace mavrel;
  setLogSink([](std::string_view) {});
  BenchApp app;
  std::printf("file.read.arraybuffer %.1f MB/s\n", app.pageRead("readAsArrayBuffer"));
  std::printf("file.read.dataurl %.1f MB/s\n", app.pageRead("readAsDataURL"));
  std::printf("file.fetch.mvlfile %.1f MB/s\n", app.fetch());
  std::printf("file.read.disk %.1f MB/s\n", app.disk());
  return 0;
}
