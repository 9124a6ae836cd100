// Reading a 20 MB file: into the page through the real bridge (as an ArrayBuffer and as a data
// URL), through the mvlfile URL handler, and straight from the disk. The headless engine has no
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

#include "core/MVLPluginRegistry.h"
#include "core/MVLViewController.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/URLSchemeHandlers.h"
#include "platform/headless/HeadlessPlatform.h"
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

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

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
    g_autofree char* made = g_dir_make_tmp("mavrel-bench-XXXXXX", nullptr);
    _root = made;
    const auto www = _root / "app" / "www";
    std::filesystem::create_directories(www);
    std::ofstream(_root / "app" / "config.xml")
        << R"(<widget><feature name="File"><param name="ios-package" value="MVLFile"/>)"
           R"(<param name="onload" value="true"/></feature></widget>)";
    std::ofstream(www / "index.html") << kBenchPage;
    const std::filesystem::path js = std::filesystem::path(MAVREL_SOURCE_DIR) / "js";
    std::ofstream(www / "mavrel.js") << readText(js / "mavrel.js");
    std::ofstream(www / "mavrel-file.js") << readText(js / "mavrel-file.js");
    installPlatform(std::make_unique<HeadlessPlatform>(AppDirectories::under(_root / "home")));
    MVLPluginRegistry::shared().registerClass<MVLFile>("MVLFile");
    _host = std::make_unique<MVLViewController>(Package(_root / "app"));
    _host->viewDidLoad();
    RunLoop::main().runUntil([this] { return eval("String(window.ready === true)") == "true"; },
                             std::chrono::seconds(10));
    Bytes content(kFileSize);
    std::mt19937 random(11);
    std::generate(content.begin(), content.end(),
                  [&random] { return static_cast<std::uint8_t>(random()); });
    _file = (_root / "home" / "tmp" / "big.bin").string();
    std::ofstream(_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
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

  /// The best MB/s of a few page reads of the file through an action.
  double pageRead(std::string_view action) {
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
      bool done = false;
      _host->onCloseRequested = [&done] { done = true; };
      const auto start = Clock::now();
      eval("read('" + std::string(action) + "')");
      RunLoop::main().runUntil([&done] { return done; }, std::chrono::seconds(120));
      const auto elapsed = Clock::now() - start;
      if (eval("String(state.error)") != "undefined") {
        std::fprintf(stderr, "%s failed: %s\n", std::string(action).c_str(),
                     eval("String(state.error)").c_str());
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
  std::filesystem::path _root;
  std::string _file;
  std::unique_ptr<MVLViewController> _host;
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
